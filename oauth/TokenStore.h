#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>

// Where the refresh tokens of the accounts that sign in with OAuth2 are kept: never a file. The
// desktop's Secret Service answers later, so every call reports back through a callback.
class TTokenStore
{
  public:
    // value is nullopt when the store could not be asked (error says why), empty when it holds
    // nothing for key.
    using TReadDone = std::function<void(const std::optional<QByteArray> &value, const QString &error)>;
    // error is empty when the value was kept.
    using TWriteDone = std::function<void(const QString &error)>;

    virtual ~TTokenStore() = default;
    virtual void Read(const QByteArray &key, TReadDone done) = 0;
    virtual void Write(const QByteArray &key, const QByteArray &value, TWriteDone done) = 0;
    virtual void Remove(const QByteArray &key) = 0;
};

// Keeps the tokens in memory for as long as the program runs: the store where no Secret Service
// answers, and the one most tests use.
class TMemoryTokenStore : public TTokenStore
{
  public:
    void Read(const QByteArray &key, TReadDone done) override { done(m_values.value(key), QString()); }
    void Write(const QByteArray &key, const QByteArray &value, TWriteDone done) override
    {
        m_values.insert(key, value);
        done(QString());
    }
    void Remove(const QByteArray &key) override { m_values.remove(key); }

  private:
    QHash<QByteArray, QByteArray> m_values;
};

#pragma once

#include "oauth/TokenStore.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

namespace QKeychain {
class Job;
}

// Refresh tokens in the desktop's Secret Service, through QtKeychain. Where no Secret Service
// answers, a token is kept in memory for this run only and the write reports why: nothing of it
// ever goes to a file. Every question to the Secret Service is answered within the wait given,
// whichever event loop the program runs on.
class TKeychainTokenStore : public TTokenStore
{
  public:
    // Long enough for a keyring that starts on demand; a check waits no longer than this.
    static constexpr int DefaultWaitMs = 15000;

    explicit TKeychainTokenStore(const QString &service = QStringLiteral("Tarnwick"),
                                 int waitMs = DefaultWaitMs);

    void Read(const QByteArray &key, TReadDone done) override;
    void Write(const QByteArray &key, const QByteArray &value, TWriteDone done) override;
    void Remove(const QByteArray &key) override;

  private:
    // Starts job; answer gets the finished job, or nullptr once the wait is over without one.
    void Run(QKeychain::Job *job, std::function<void(QKeychain::Job *)> answer);

    QString m_service;
    int m_waitMs;
    // Answers that come after the store is gone go nowhere.
    QObject m_answers;
    QHash<QByteArray, QByteArray> m_memory; // tokens the Secret Service would not take
};

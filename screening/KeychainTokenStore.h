#pragma once

#include "screening/TokenStore.h"

#include <QHash>
#include <QString>

// Refresh tokens in the desktop's Secret Service, through QtKeychain. Where no Secret Service
// answers, a token is kept in memory for this run only and the write reports why: nothing of it
// ever goes to a file.
class TKeychainTokenStore : public TTokenStore
{
  public:
    explicit TKeychainTokenStore(const QString &service = QStringLiteral("Tarnwick"));

    void Read(const QByteArray &key, TReadDone done) override;
    void Write(const QByteArray &key, const QByteArray &value, TWriteDone done) override;
    void Remove(const QByteArray &key) override;

  private:
    QString m_service;
    QHash<QByteArray, QByteArray> m_memory; // tokens the Secret Service would not take
};

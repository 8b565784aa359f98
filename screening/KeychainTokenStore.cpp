/*
 * Reads, writes and removes refresh tokens through QtKeychain jobs under one service name. Each
 * call starts an asynchronous job that deletes itself when done and reports through the callback.
 * A token the keychain refused to write is kept in m_memory, which Read consults first and which a
 * later successful Write or any Remove clears.
 */
#include "screening/KeychainTokenStore.h"

#include <qt6keychain/keychain.h>

TKeychainTokenStore::TKeychainTokenStore(const QString &service) : m_service(service) {}

void TKeychainTokenStore::Read(const QByteArray &key, TReadDone done)
{
    // A token kept in memory after a failed write is answered at once, without asking the
    // keychain.
    if (m_memory.contains(key))
        return done(m_memory.value(key), QString());
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(QString::fromUtf8(key));
    // An entry that is not found reads as an empty token rather than an error; any other failure
    // gives nullopt with the reason.
    QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job *finished) {
        auto *read = static_cast<QKeychain::ReadPasswordJob *>(finished);
        if (read->error() == QKeychain::NoError)
            done(read->binaryData(), QString());
        else if (read->error() == QKeychain::EntryNotFound)
            done(QByteArray(), QString());
        else
            done(std::nullopt, read->errorString());
    });
    job->start();
}

void TKeychainTokenStore::Write(const QByteArray &key, const QByteArray &value, TWriteDone done)
{
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(QString::fromUtf8(key));
    job->setBinaryData(value);
    QObject::connect(job, &QKeychain::Job::finished, job, [this, key, value, done](QKeychain::Job *finished) {
        if (finished->error() == QKeychain::NoError) {
            // Once the keychain holds the token, a memory copy would shadow it in Read, so it
            // goes.
            m_memory.remove(key);
            return done(QString());
        }
        m_memory.insert(key, value);
        done(QStringLiteral("no Secret Service keeps the sign-in (%1): it lasts until Tarnwick quits")
                 .arg(finished->errorString()));
    });
    job->start();
}

void TKeychainTokenStore::Remove(const QByteArray &key)
{
    // The memory copy goes at once; the keychain deletion is not awaited and its outcome is not
    // reported.
    m_memory.remove(key);
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(QString::fromUtf8(key));
    job->start();
}

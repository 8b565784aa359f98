#include "oauth/KeychainTokenStore.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QLibrary>
#include <QPointer>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <memory>
#include <utility>

namespace {
// g_main_context_iteration(context, may_block), resolved from the GLib QtKeychain already loads,
// so building needs no GLib headers.
using TIterate = int (*)(void *context, int mayBlock);

TIterate Iterate()
{
    static const auto iterate = reinterpret_cast<TIterate>(
        QLibrary::resolve(QStringLiteral("glib-2.0"), 0, "g_main_context_iteration"));
    return iterate;
}

// libsecret answers through GLib's default main context. The program runs on Qt's own loop (see
// app/EventLoopChoice.h), which never turns that context, so it is turned here, without blocking,
// while a question to the Secret Service is open. On Qt's GLib loop the loop turns it itself.
class TGLibTurner
{
  public:
    static constexpr int IntervalMs = 10;
    // Sources dispatched in one turn at most, so a busy context cannot hold up the window.
    static constexpr int MaxDispatches = 64;

    static void Hold()
    {
        if (s_holds++ > 0 || !Needed())
            return;
        if (!s_timer) {
            s_timer = new QTimer(QCoreApplication::instance());
            s_timer->setInterval(IntervalMs);
            QObject::connect(s_timer, &QTimer::timeout, [] {
                for (int i = 0; i < MaxDispatches && Iterate()(nullptr, 0); ++i) {
                }
            });
        }
        s_timer->start();
    }
    static void Release()
    {
        if (--s_holds == 0 && s_timer)
            s_timer->stop();
    }

  private:
    static bool Needed()
    {
        const QAbstractEventDispatcher *loop = QAbstractEventDispatcher::instance();
        return Iterate() && QCoreApplication::instance() && loop && !loop->inherits("QEventDispatcherGlib");
    }
    static inline int s_holds = 0;
    static inline QPointer<QTimer> s_timer;
};

QString NoAnswer(int waitMs)
{
    return QStringLiteral("the Secret Service did not answer within %1 seconds").arg(qMax(1, waitMs / 1000));
}
} // namespace

TKeychainTokenStore::TKeychainTokenStore(const QString &service, int waitMs)
    : m_service(service), m_waitMs(waitMs)
{
}

void TKeychainTokenStore::Run(QKeychain::Job *job, std::function<void(QKeychain::Job *)> answer)
{
    struct TState
    {
        bool Answered = false;
        bool Turning = true;
    };
    auto state = std::make_shared<TState>();
    const auto stopTurning = [state] {
        if (std::exchange(state->Turning, false))
            TGLibTurner::Release();
    };
    TGLibTurner::Hold();
    // libsecret keeps a plain pointer to the job until it answers, so a job is deleted only once
    // it has finished, never when the wait is given up.
    job->setAutoDelete(true);
    // Never QtKeychain's fallback to a settings file in clear.
    job->setInsecureFallback(false);
    QObject::connect(job, &QKeychain::Job::finished, job, [stopTurning](QKeychain::Job *) { stopTurning(); });
    QObject::connect(job, &QKeychain::Job::finished, &m_answers, [state, answer](QKeychain::Job *finished) {
        if (!std::exchange(state->Answered, true))
            answer(finished);
    });
    QTimer::singleShot(m_waitMs, &m_answers, [state, answer] {
        if (!std::exchange(state->Answered, true))
            answer(nullptr);
    });
    // A Secret Service that never answers is not waited on for ever: its late answer, if any,
    // comes while a later question is open.
    QTimer::singleShot(m_waitMs, job, stopTurning);
    job->start();
}

void TKeychainTokenStore::Read(const QByteArray &key, TReadDone done)
{
    if (m_memory.contains(key))
        return done(m_memory.value(key), QString());
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    job->setKey(QString::fromUtf8(key));
    Run(job, [done, waitMs = m_waitMs](QKeychain::Job *finished) {
        if (!finished)
            return done(std::nullopt, NoAnswer(waitMs));
        switch (finished->error()) {
        case QKeychain::NoError:
            return done(static_cast<QKeychain::ReadPasswordJob *>(finished)->binaryData(), QString());
        case QKeychain::EntryNotFound:
            return done(QByteArray(), QString());
        case QKeychain::AccessDenied:
        case QKeychain::AccessDeniedByUser:
            // A locked keyring the user did not open: the token may well be there.
            return done(std::nullopt, finished->errorString());
        default:
            // No Secret Service, or none reachable: none kept a token, so the account signs in
            // anew and the write then says how long that lasts.
            return done(QByteArray(), QString());
        }
    });
}

void TKeychainTokenStore::Write(const QByteArray &key, const QByteArray &value, TWriteDone done)
{
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setKey(QString::fromUtf8(key));
    job->setBinaryData(value);
    Run(job, [this, key, value, done, waitMs = m_waitMs](QKeychain::Job *finished) {
        if (finished && finished->error() == QKeychain::NoError) {
            m_memory.remove(key);
            return done(QString());
        }
        m_memory.insert(key, value);
        done(QStringLiteral("no Secret Service keeps the sign-in (%1): it lasts until Tarnwick quits")
                 .arg(finished ? finished->errorString() : NoAnswer(waitMs)));
    });
}

void TKeychainTokenStore::Remove(const QByteArray &key)
{
    m_memory.remove(key);
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(QString::fromUtf8(key));
    Run(job, [](QKeychain::Job *) {});
}

#include "app/SingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <unistd.h>

namespace {
constexpr char ShowRequest[] = "show\n";
constexpr int RetryMs = 100;
} // namespace

TSingleInstance::TSingleInstance(const QString &dataFolder, QObject *parent)
    : QObject(parent), m_lock(QDir(dataFolder).filePath(QLatin1String(LockFile)))
{
    // Only a dead owner makes the lock stale, however long a Tarnwick runs.
    m_lock.setStaleLockTime(0);
    const QByteArray folder = QDir(dataFolder).absolutePath().toUtf8();
    m_serverName = QStringLiteral("tarnwick-%1-%2")
                       .arg(::getuid())
                       .arg(QString::fromLatin1(
                           QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(16)));
}

TSingleInstance::~TSingleInstance() = default;

TSingleInstance::TStart TSingleInstance::Start()
{
    const QDeadlineTimer deadline(HandOverMs);
    while (true) {
        if (m_lock.tryLock(0)) {
            m_server = new QLocalServer(this);
            m_server->setSocketOptions(QLocalServer::UserAccessOption);
            // A socket left by a start that crashed; the lock says nobody owns it now.
            QLocalServer::removeServer(m_serverName);
            connect(m_server, &QLocalServer::newConnection, this, &TSingleInstance::ReadRequest);
            // Without the socket a later start cannot hand over, but this one still works.
            m_server->listen(m_serverName);
            return TStart::First;
        }
        if (m_lock.error() != QLockFile::LockFailedError)
            return TStart::First; // a folder where no lock can be made: run as before, unguarded
        QLocalSocket socket;
        socket.connectToServer(m_serverName);
        if (socket.waitForConnected(RetryMs)) {
            socket.write(ShowRequest);
            if (socket.waitForBytesWritten(HandOverMs)) {
                socket.waitForDisconnected(RetryMs);
                return TStart::HandedOver;
            }
        }
        if (deadline.hasExpired())
            return TStart::NoAnswer;
        // The owner may be between taking the lock and listening.
        QThread::msleep(RetryMs);
    }
}

void TSingleInstance::ReadRequest()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine() && socket->bytesAvailable() < qint64(sizeof ShowRequest))
                return;
            // Only one request exists; anything else is dropped with the connection.
            if (socket->readLine(sizeof ShowRequest) == ShowRequest)
                Q_EMIT ShowRequested();
            socket->disconnectFromServer();
        });
    }
}

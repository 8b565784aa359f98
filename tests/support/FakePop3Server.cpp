#include "FakePop3Server.h"

#include "TestCertificates.h"

#include <QFile>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

namespace {

const QByteArray Unexpected = "-ERR unexpected command\r\n";
// A scripted dialogue has short lines; a peer that sends more without a line end is broken or hostile.
constexpr qsizetype MaxLineLength = 64 * 1024;

bool startsWithCommand(const QByteArray &line, const QByteArray &prefix)
{
    return line.size() >= prefix.size() && line.left(prefix.size()).compare(prefix, Qt::CaseInsensitive) == 0;
}

QByteArray withoutLineEnd(QByteArray line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

} // namespace

FakePop3Server::FakePop3Server(QObject *parent) : QTcpServer(parent) {}

FakePop3Server::~FakePop3Server()
{
    close();
    for (Connection *connection : std::as_const(m_connections)) {
        connection->socket->disconnect(this);
        connection->socket->abort();
        delete connection;
    }
}

bool FakePop3Server::setCertificate(const TestCertificates &certificates, QString *error)
{
    return setCertificate(certificates.serverCertificateFile(), certificates.serverKeyFile(), error);
}

bool FakePop3Server::setCertificate(const QString &certificateFile, const QString &keyFile, QString *error)
{
    QFile certificate(certificateFile);
    QFile key(keyFile);
    if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1 or %2").arg(certificateFile, keyFile);
        return false;
    }
    m_certificate = QSslCertificate(&certificate, QSsl::Pem);
    const QByteArray keyBytes = key.readAll();
    m_key = QSslKey(keyBytes, QSsl::Ec, QSsl::Pem);
    if (m_key.isNull())
        m_key = QSslKey(keyBytes, QSsl::Rsa, QSsl::Pem);
    if (m_certificate.isNull() || m_key.isNull()) {
        *error =
            QStringLiteral("%1 or %2 holds no usable PEM certificate or key").arg(certificateFile, keyFile);
        return false;
    }
    return true;
}

void FakePop3Server::expect(const QByteArray &commandPrefix, const QByteArray &reply, After after)
{
    m_script.append({commandPrefix, reply, after});
}

void FakePop3Server::answerAlways(const QByteArray &commandPrefix, const QByteArray &reply, After after)
{
    m_standing.append({commandPrefix, reply, after});
}

void FakePop3Server::clearAnswers()
{
    m_script.clear();
    m_standing.clear();
}

bool FakePop3Server::start(QString *error)
{
    if (listen(QHostAddress::LocalHost, 0))
        return true;
    *error = QStringLiteral("the fake POP3 server cannot listen: ") + errorString();
    return false;
}

QList<QByteArray> FakePop3Server::receivedEncrypted() const
{
    QList<QByteArray> lines;
    for (const ReceivedLine &entry : m_received)
        if (entry.encrypted)
            lines.append(entry.line);
    return lines;
}

void FakePop3Server::incomingConnection(qintptr descriptor)
{
    auto *connection = new Connection;
    connection->socket = new QSslSocket(this);
    if (!connection->socket->setSocketDescriptor(descriptor)) {
        m_errors.append(connection->socket->errorString());
        delete connection->socket;
        delete connection;
        return;
    }
    ++m_connectionCount;
    m_connections.append(connection);
    QSslSocket *socket = connection->socket;
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);
    socket->setProtocol(m_tlsProtocol);
    // Peers are test clients on loopback; the server asks for no client certificate.
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    connect(socket, &QSslSocket::readyRead, this, [this, connection] { onReadyRead(connection); });
    connect(socket, &QSslSocket::encrypted, this, [this, connection] {
        m_tlsEstablished = true;
        if (m_implicitTls)
            connection->socket->write(m_greeting);
    });
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            m_errors.append(socket->errorString());
    });
    connect(socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
        for (const QSslError &error : errors)
            m_errors.append(error.errorString());
    });
    connect(socket, &QSslSocket::disconnected, this, [this, connection] { drop(connection); });
    if (m_implicitTls)
        socket->startServerEncryption();
    else
        socket->write(m_greeting);
}

void FakePop3Server::drop(Connection *connection)
{
    if (!m_connections.removeOne(connection))
        return;
    connection->socket->disconnect(this);
    connection->socket->deleteLater();
    delete connection;
}

void FakePop3Server::onReadyRead(Connection *connection)
{
    connection->buffer += connection->socket->readAll();
    for (qsizetype end = connection->buffer.indexOf('\n'); end >= 0; end = connection->buffer.indexOf('\n')) {
        const QByteArray line = withoutLineEnd(connection->buffer.left(end + 1));
        connection->buffer.remove(0, end + 1);
        if (connection->tlsPending) {
            // Sent in plain text after STLS: a client must never do that, and it is never answered.
            m_received.append({line, false, false});
            continue;
        }
        answer(connection, line);
        if (!m_connections.contains(connection))
            return; // closed by the script
    }
    if (connection->buffer.size() > MaxLineLength) {
        m_errors.append(QStringLiteral("a line longer than %1 bytes").arg(MaxLineLength));
        connection->socket->abort();
    }
}

void FakePop3Server::answer(Connection *connection, const QByteArray &line)
{
    const bool encrypted = connection->socket->isEncrypted();
    const Step *step = nullptr;
    if (connection->nextStep < m_script.size() &&
        startsWithCommand(line, m_script.at(connection->nextStep).prefix)) {
        step = &m_script.at(connection->nextStep++);
    } else {
        for (const Step &standing : std::as_const(m_standing))
            if (startsWithCommand(line, standing.prefix)) {
                step = &standing;
                break;
            }
    }
    m_received.append({line, encrypted, step != nullptr});
    if (!step) {
        m_unexpected.append(line);
        connection->socket->write(Unexpected);
        return;
    }
    connection->socket->write(step->reply);
    switch (step->after) {
    case After::Nothing:
        break;
    case After::StartTls:
        startTls(connection);
        break;
    case After::Close:
        connection->socket->disconnectFromHost();
        break;
    }
}

void FakePop3Server::startTls(Connection *connection)
{
    // The reply goes out in plain text first; the handshake then waits for the client's hello.
    connection->socket->flush();
    connection->tlsPending = true;
    connect(connection->socket, &QSslSocket::encrypted, this, [this, connection] {
        connection->tlsPending = false;
        if (!m_sentOnceTlsIsUp.isEmpty())
            connection->socket->write(m_sentOnceTlsIsUp);
    });
    connection->socket->startServerEncryption();
}

#pragma once

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <functional>

// An OAuth2 token endpoint on a free loopback port: one code and one refresh token at a time, each
// good once (the refresh token rotates); anything else is answered invalid_grant. It is the
// authorize endpoint too: a browser's GET is sent back to the redirect address at once, with the
// code, or with access_denied where the user is to say no.
class TokenEndpoint : public QObject
{
  public:
    QString challenge; // as the authorize request carried it
    QString redirectUri;
    QByteArray code = "code-1";
    QByteArray refreshToken = "rt-1";
    // What the refresh tokens it hands out begin with.
    QByteArray refreshPrefix = "rt-";
    int serial = 1;
    // Makes the access tokens it hands out; "at-" and a serial number without it.
    std::function<QByteArray()> mint;
    QList<QUrlQuery> requests;
    bool denies = false;
    int authorizations = 0;

    TokenEndpoint()
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString Url() const { return QStringLiteral("http://127.0.0.1:%1/token").arg(server.serverPort()); }
    QString AuthorizeUrl() const
    {
        return QStringLiteral("http://127.0.0.1:%1/authorize").arg(server.serverPort());
    }

  private:
    QTcpServer server;

    void Read(QTcpSocket *socket)
    {
        QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
        socket->setProperty("buffer", buffer);
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        if (buffer.startsWith("GET "))
            return Authorize(socket, buffer.left(buffer.indexOf("\r\n")).split(' ').value(1));
        qsizetype length = 0;
        for (const QByteArray &line : buffer.left(end).split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        if (buffer.size() < end + 4 + length)
            return;
        const QUrlQuery form(QString::fromUtf8(buffer.mid(end + 4, length)));
        requests.append(form);
        QJsonObject answer;
        const QString grant = form.queryItemValue(QStringLiteral("grant_type"));
        const QByteArray verifier = form.queryItemValue(QStringLiteral("code_verifier")).toLatin1();
        const QByteArray computed =
            QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        bool ok = false;
        if (grant == QLatin1String("authorization_code")) {
            ok = !code.isEmpty() && form.queryItemValue(QStringLiteral("code")).toLatin1() == code &&
                 QString::fromLatin1(computed) == challenge &&
                 form.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded) == redirectUri;
            if (ok)
                code.clear(); // a code is good once
        } else if (grant == QLatin1String("refresh_token")) {
            ok = form.queryItemValue(QStringLiteral("refresh_token")).toLatin1() == refreshToken;
        }
        ok = ok && form.queryItemValue(QStringLiteral("client_id")) == QLatin1String("tarnwick-test");
        QByteArray status = "200 OK";
        if (ok) {
            ++serial;
            refreshToken = refreshPrefix + QByteArray::number(serial);
            answer.insert(QStringLiteral("access_token"),
                          QString::fromLatin1(mint ? mint() : "at-" + QByteArray::number(serial)));
            answer.insert(QStringLiteral("refresh_token"), QString::fromLatin1(refreshToken));
            answer.insert(QStringLiteral("expires_in"), 3599);
            answer.insert(QStringLiteral("token_type"), QStringLiteral("Bearer"));
        } else {
            status = "400 Bad Request";
            answer.insert(QStringLiteral("error"), QStringLiteral("invalid_grant"));
        }
        const QByteArray body = QJsonDocument(answer).toJson(QJsonDocument::Compact);
        socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    void Authorize(QTcpSocket *socket, const QByteArray &target)
    {
        ++authorizations;
        const QUrlQuery query(QUrl(QString::fromLatin1(target)));
        challenge = query.queryItemValue(QStringLiteral("code_challenge"));
        redirectUri = query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
        QUrlQuery back;
        if (denies)
            back.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
        else
            back.addQueryItem(QStringLiteral("code"), QString::fromLatin1(code));
        back.addQueryItem(QStringLiteral("state"), query.queryItemValue(QStringLiteral("state")));
        QUrl location(redirectUri);
        location.setQuery(back);
        socket->write("HTTP/1.1 302 Found\r\nLocation: " + location.toEncoded() +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
    }
};

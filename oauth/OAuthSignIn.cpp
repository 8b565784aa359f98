/*
 * Runs the browser sign-in and the token endpoint requests. OAuthTokenRequest posts a form to the
 * token endpoint and turns the JSON answer into a TOAuthTokenResult. TOAuthSignIn uses it once it
 * has the code. Start checks the provider, listens on a loopback port, makes the verifier and
 * state, opens the browser and arms the timer. Accept and Read then collect the redirect, and
 * Exchange trades the code and verifier for tokens. m_done ensures that only one of Finished or
 * Failed is emitted, however the timeout, refused redirects and the endpoint's answer interleave.
 */
#include "oauth/OAuthSignIn.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace {
// Seconds an access token lives when the provider does not say.
constexpr int DefaultLifetimeSecs = 3600;
// Longest wait for the token endpoint's answer.
constexpr int TokenRequestTimeoutMs = 30 * 1000;

QByteArray Base64Url(const QByteArray &bytes)
{
    // URL-safe alphabet without padding, so the text goes into a query or form unescaped.
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Unguessable text of n random bytes, from the system's source.
QByteArray RandomText(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    // Fills n/4 32-bit words: 48 bytes become 12 words and encode to 64 characters; 16 bytes give
    // 22.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), n / 4);
    return Base64Url(bytes);
}

QByteArray FormEncoded(const QList<QPair<QByteArray, QByteArray>> &form)
{
    QByteArray body;
    for (const auto &[key, value] : form) {
        if (!body.isEmpty())
            body += '&';
        // Both key and value are percent-encoded from UTF-8, so a space becomes "%20" and "&" or
        // "=" inside a value cannot split the form.
        body += QUrl::toPercentEncoding(QString::fromUtf8(key)) + '=' +
                QUrl::toPercentEncoding(QString::fromUtf8(value));
    }
    return body;
}

QByteArray Page(int status, const QByteArray &reason, const QByteArray &text)
{
    const QByteArray html =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tarnwick</title></head>"
        "<body><p>" +
        text + "</p></body></html>";
    // Content-Length tells the browser where the page ends; "Connection: close" matches the
    // disconnect that follows each answer.
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
           "Content-Length: " +
           QByteArray::number(html.size()) + "\r\n\r\n" + html;
}
} // namespace

namespace OAuthTokenRequest {

bool IsSafeEndpoint(const QUrl &url)
{
    if (url.scheme() == QLatin1String("https"))
        return true;
    return url.scheme() == QLatin1String("http") && QHostAddress(url.host()).isLoopback();
}

TOAuthTokenResult Parse(int status, const QByteArray &body, const QString &networkError)
{
    TOAuthTokenResult result;
    // A body that is not a JSON object yields an empty object, so every lookup below falls back to
    // its default.
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    const QByteArray access = json.value(QLatin1String("access_token")).toString().toUtf8();
    if (status == 200 && !access.isEmpty()) {
        result.Ok = true;
        result.AccessToken = access;
        result.RefreshToken = json.value(QLatin1String("refresh_token")).toString().toUtf8();
        // A missing expires_in gives 3600 seconds; zero or negative values are replaced by 3600 as
        // well.
        const int lifetime = json.value(QLatin1String("expires_in")).toInt(DefaultLifetimeSecs);
        result.Expiry =
            QDateTime::currentDateTimeUtc().addSecs(lifetime > 0 ? lifetime : DefaultLifetimeSecs);
        return result;
    }
    const QString error = json.value(QLatin1String("error")).toString();
    result.InvalidGrant = error == QLatin1String("invalid_grant");
    // The provider's own error is preferred, then the network error, then a generic text with the
    // status; the description is capped at 200 characters.
    if (!error.isEmpty()) {
        const QString description = json.value(QLatin1String("error_description")).toString();
        result.Error = QStringLiteral("the provider answered %1").arg(error);
        if (!description.isEmpty())
            result.Error += QStringLiteral(" (%1)").arg(description.left(200));
    } else if (!networkError.isEmpty()) {
        result.Error = networkError;
    } else {
        result.Error = QStringLiteral("the provider's answer holds no token (HTTP status %1)").arg(status);
    }
    return result;
}

void Post(QNetworkAccessManager *network, const TOAuthProvider &provider,
          const QList<QPair<QByteArray, QByteArray>> &form, QObject *context, TDone done)
{
    const QUrl url(provider.TokenUrl);
    // Fails before anything is sent. The queued call runs done from the event loop, never inside
    // Post, so callers see the same order as for a real reply.
    if (!IsSafeEndpoint(url)) {
        TOAuthTokenResult result;
        result.Error = QStringLiteral("the token endpoint %1 is not https").arg(url.toDisplayString());
        QMetaObject::invokeMethod(
            context, [done, result] { done(result); }, Qt::QueuedConnection);
        return;
    }
    QList<QPair<QByteArray, QByteArray>> fields = form;
    // Every request carries the client id; the secret only when one is configured.
    fields.append({"client_id", provider.ClientId.toUtf8()});
    if (!provider.ClientSecret.isEmpty())
        fields.append({"client_secret", provider.ClientSecret.toUtf8()});
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    request.setRawHeader("Accept", "application/json");
    // Redirects are not followed, so a form holding a code or refresh token is never re-sent to
    // another address; the 3xx answer then parses as a failure without a token.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The mail client waits for this answer; a provider that does not answer must not hold it.
    request.setTransferTimeout(TokenRequestTimeoutMs);
    QNetworkReply *reply = network->post(request, FormEncoded(fields));
    // context is the connection's receiver, so done is dropped if context is destroyed first;
    // deleteLater only defers deletion, so reading the reply afterwards is still valid.
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, done] {
        reply->deleteLater();
        // The status is 0 when no HTTP response arrived, for example on a timeout.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QString networkError =
            reply->error() == QNetworkReply::NoError ? QString() : reply->errorString();
        done(Parse(status, reply->readAll(), networkError));
    });
}

void Refresh(QNetworkAccessManager *network, const TOAuthProvider &provider, const QByteArray &refreshToken,
             QObject *context, TDone done)
{
    // Only the grant fields are added here; Post appends the client id and secret.
    Post(network, provider, {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}}, context,
         std::move(done));
}

} // namespace OAuthTokenRequest

TOAuthSignIn::TOAuthSignIn(const TOAuthProvider &provider, QNetworkAccessManager *network, TOpenUrl openUrl,
                           QObject *parent)
    : QObject(parent), m_provider(provider), m_network(network), m_openUrl(std::move(openUrl)),
      m_server(new QTcpServer(this))
{
    // The timeout goes through Fail, which does nothing once m_done is set, so a timer that fires
    // after the sign-in has ended is harmless.
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this,
            [this] { Fail(QStringLiteral("the sign-in in the browser was not finished in time")); });
    connect(m_server, &QTcpServer::newConnection, this, &TOAuthSignIn::Accept);
}

TOAuthSignIn::~TOAuthSignIn() = default;

QByteArray TOAuthSignIn::Challenge(const QByteArray &verifier)
{
    // SHA-256 of the verifier text in unpadded base64url: the S256 challenge.
    return Base64Url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256));
}

bool TOAuthSignIn::Start(QString *error)
{
    // Every check runs before listen, so no port is opened for a provider that cannot work.
    if (!m_provider.Usable()) {
        *error = QStringLiteral("no client id is set for this account in settings.ini");
        return false;
    }
    const QUrl authorize(m_provider.AuthorizeUrl);
    if (!OAuthTokenRequest::IsSafeEndpoint(authorize) ||
        !OAuthTokenRequest::IsSafeEndpoint(QUrl(m_provider.TokenUrl))) {
        *error = QStringLiteral("the sign-in addresses in settings.ini must begin with https://");
        return false;
    }
    // Port 0 lets the system pick a free port, which then goes into the redirect address.
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        *error = QStringLiteral("cannot listen on 127.0.0.1: %1").arg(m_server->errorString());
        return false;
    }
    // Built once and sent unchanged both in the authorize address and in the exchange, since the
    // two must match.
    m_redirectUri = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_server->serverPort()));
    m_verifier = RandomText(48); // 64 characters, within RFC 7636's 43 to 128
    m_state = RandomText(16);
    // Starting from the configured address keeps any query items it already carries.
    QUrlQuery query(authorize);
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("client_id"), m_provider.ClientId);
    query.addQueryItem(QStringLiteral("redirect_uri"), RedirectUri().toString());
    query.addQueryItem(QStringLiteral("scope"), m_provider.Scope);
    query.addQueryItem(QStringLiteral("state"), QString::fromLatin1(m_state));
    query.addQueryItem(QStringLiteral("code_challenge"), QString::fromLatin1(Challenge(m_verifier)));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    m_authorizeUrl = authorize;
    m_authorizeUrl.setQuery(query);
    // A browser that cannot be opened closes the listener again before Start returns false.
    if (!m_openUrl(m_authorizeUrl)) {
        StopListening();
        *error = QStringLiteral("cannot open the web browser");
        return false;
    }
    // The timer runs only after the browser was opened.
    m_timeout.start(SignInTimeoutMs);
    return true;
}

void TOAuthSignIn::Accept()
{
    // Drains every pending connection; each socket deletes itself once it disconnects.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
    }
}

void TOAuthSignIn::Read(QTcpSocket *socket)
{
    // Each socket's state lives in its own properties: the bytes so far and whether it has been
    // answered. Data after the answer is ignored.
    if (socket->property("answered").toBool())
        return;
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    // The cap covers all data gathered so far; the connection is dropped without any page.
    if (request.size() > MaxRequest) {
        socket->abort();
        return;
    }
    socket->setProperty("request", request);
    // Only the headers are needed; the request is handled once the blank line after them has come.
    if (!request.contains("\r\n\r\n"))
        return;
    socket->setProperty("answered", true);
    const auto answer = [socket](const QByteArray &page) {
        socket->write(page);
        socket->disconnectFromHost();
    };
    // "GET /?code=…&state=… HTTP/1.1"
    const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
    const QUrl target(QString::fromLatin1(words.value(1)));
    // Anything else, such as a request for "/favicon.ico", or any visit after the sign-in has
    // ended, gets a 404.
    if (words.value(0) != "GET" || target.path() != QLatin1String("/") || m_done)
        return answer(Page(404, "Not Found", "Not found."));
    const QUrlQuery query(target);
    // A redirect with another state was not started here (RFC 6749, 10.12).
    if (query.queryItemValue(QStringLiteral("state")).toLatin1() != m_state)
        return answer(Page(400, "Bad Request", "This sign-in was not started by Tarnwick."));
    const QString error = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
    const QByteArray code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).toUtf8();
    // The listener closes on the first request with the right state, whether it carries a code or
    // an error.
    StopListening();
    if (!error.isEmpty() || code.isEmpty()) {
        answer(Page(200, "OK", "Tarnwick was not signed in. You can close this window."));
        // The user's own "no" in the browser reads as such.
        if (error == QLatin1String("access_denied"))
            return Fail(QStringLiteral("access was not granted in the web browser (access_denied)"));
        return Fail(QStringLiteral("the provider refused the sign-in: %1")
                        .arg(error.isEmpty() ? QStringLiteral("no code") : error.left(100)));
    }
    // The browser gets its page before the exchange, so it never waits on the token endpoint.
    answer(Page(200, "OK", "Tarnwick is signing in. You can close this window."));
    Exchange(code);
}

void TOAuthSignIn::Exchange(const QByteArray &code)
{
    OAuthTokenRequest::Post(m_network, m_provider,
                            {{"grant_type", "authorization_code"},
                             {"code", code},
                             {"redirect_uri", RedirectUri().toString().toUtf8()},
                             {"code_verifier", m_verifier}},
                            this, [this](const TOAuthTokenResult &result) {
                                // If the timeout fired during the exchange, Failed has already
                                // gone out and this answer is dropped.
                                if (m_done)
                                    return;
                                m_done = true;
                                m_timeout.stop();
                                if (result.Ok)
                                    Q_EMIT Finished(result);
                                else
                                    Q_EMIT Failed(result.Error);
                            });
}

void TOAuthSignIn::StopListening()
{
    // One redirect only: the port is given up as soon as it has come.
    m_server->close();
}

// The timer and the redirect's error both end here; m_done makes any second call a no-op.
void TOAuthSignIn::Fail(const QString &reason)
{
    if (m_done)
        return;
    m_done = true;
    m_timeout.stop();
    StopListening();
    Q_EMIT Failed(reason);
}

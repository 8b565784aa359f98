#include "base/ListUpdates.h"

#include "base/AtomicWrite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <filesystem>
#include <system_error>

#include <utility>

namespace {
constexpr int HttpOk = 200;
constexpr int HttpMultipleChoices = 300;

// Asks the system for the proxy of each request, as the desktop's other programs do, without
// changing the process-wide default that other network users of the program rely on.
class TSystemProxyFactory : public QNetworkProxyFactory
{
  public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        return systemProxyForQuery(query);
    }
};

bool SuccessStatus(const QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= HttpOk && status < HttpMultipleChoices;
}

// Replaces target with source in one step: there is never a moment without a list file.
bool ReplaceFile(const QString &source, const QString &target)
{
    std::error_code error;
    std::filesystem::rename(QFileInfo(source).filesystemFilePath(), QFileInfo(target).filesystemFilePath(),
                            error);
    return !error;
}
} // namespace

struct TListUpdates::TDownload
{
    QNetworkReply *Reply = nullptr;
    QTimer *Deadline = nullptr;
    // The body so far; it reaches the download file whole, through the one atomic write.
    QByteArray Body;
    bool Started = false;
    QString DownloadPath;
    QString ListFile;
    qint64 Length = -1; // the announced Content-Length
    qint64 Written = 0;
    bool Failed = false;
};

TListUpdates::TListUpdates(const QString &programFolder, QObject *parent)
    : QObject(parent), m_programFolder(programFolder), m_manager(new QNetworkAccessManager(this))
{
    m_manager->setProxyFactory(new TSystemProxyFactory);
}

TListUpdates::~TListUpdates()
{
    // Abandoned downloads leave no partial download file behind.
    for (TDownload *download : std::as_const(m_downloads)) {
        disconnect(download->Reply, nullptr, this, nullptr);
        download->Reply->abort();
        delete download->Reply;
        Discard(download);
        delete download;
    }
}

QUrl TListUpdates::ServerUrl(const QByteArray &setting, QString *error)
{
    const QString text = QString::fromUtf8(setting).trimmed();
    if (text.isEmpty())
        return {};
    const QUrl url(text.contains(QLatin1String("://")) ? text : QStringLiteral("http://") + text,
                   QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool valid =
        url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
        !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment();
    if (!valid) {
        if (error)
            *error =
                QStringLiteral("Updates/Server is not a host, host:port or http(s) address: %1").arg(text);
        return {};
    }
    QUrl base = url;
    QString path = base.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    base.setPath(path);
    return base;
}

bool TListUpdates::Start(const QByteArray &server, QString *error)
{
    QString why;
    const QUrl base = ServerUrl(server, &why);
    if (base.isEmpty()) {
        if (error)
            *error = why;
        return why.isEmpty();
    }
    StartDownload(base, VirusListPath, VirusDownloadFile, "vlist.txt");
    StartDownload(base, DnsblListPath, DnsblDownloadFile, "dnsbl.txt");
    return true;
}

int TListUpdates::Running() const
{
    return m_downloads.size();
}

void TListUpdates::StartDownload(const QUrl &base, const char *path, const char *downloadFile,
                                 const char *listFile)
{
    // A download of this list still running (a second start) is left to finish.
    for (const TDownload *running : std::as_const(m_downloads)) {
        if (running->ListFile == QLatin1String(listFile))
            return;
    }
    QUrl url = base;
    url.setPath(base.path() + QLatin1String(path));
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "*/*");
    // The body must arrive as the server sent it: the length check counts the bytes on the wire.
    request.setRawHeader("Accept-Encoding", "identity");
    // Always a fresh copy, from us and from any cache on the way.
    request.setRawHeader("Cache-Control", "no-cache");
    request.setRawHeader("Pragma", "no-cache");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

    auto *download = new TDownload;
    download->DownloadPath = QDir(m_programFolder).filePath(QString::fromLatin1(downloadFile));
    download->ListFile = QString::fromLatin1(listFile);
    download->Reply = m_manager->get(request);
    download->Deadline = new QTimer(download->Reply);
    download->Deadline->setSingleShot(true);
    m_downloads.append(download);

    connect(download->Reply, &QIODevice::readyRead, this, [this, download] {
        if (ReadBody(download))
            return;
        // A reply with an error status ends by itself (Qt reports its own error for it, and a
        // second one by abort() is refused); any other is aborted at once. The deadline bounds both.
        if (SuccessStatus(download->Reply))
            download->Reply->abort();
        else
            download->Reply->readAll();
    });
    connect(download->Reply, &QNetworkReply::finished, this, [this, download] { Finished(download); });
    connect(download->Deadline, &QTimer::timeout, download->Reply, &QNetworkReply::abort);
    download->Deadline->start(TransferLimitMs);
}

bool TListUpdates::ReadBody(TDownload *download)
{
    if (download->Failed)
        return false;
    if (!download->Started) {
        bool known = false;
        download->Length = download->Reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        // An error page, a body of unknown length or one no list comes near must never become a list.
        if (!SuccessStatus(download->Reply) || !known || download->Length < 0 ||
            download->Length > MaxListBytes) {
            download->Failed = true;
            return false;
        }
        download->Started = true;
        download->Body.reserve(download->Length);
    }
    const QByteArray bytes = download->Reply->readAll();
    download->Written += bytes.size();
    if (download->Written > download->Length)
        download->Failed = true;
    else
        download->Body += bytes;
    return !download->Failed;
}

bool TListUpdates::Complete(TDownload *download)
{
    QNetworkReply *reply = download->Reply;
    if (download->Failed || reply->error() != QNetworkReply::NoError)
        return false;
    bool known = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    // An empty body never raised readyRead; an empty list is still a list.
    if (!SuccessStatus(reply) || !known || length != download->Written || length > MaxListBytes)
        return false;
    return WriteFileAtomic(download->DownloadPath, std::exchange(download->Body, QByteArray()));
}

void TListUpdates::Finished(TDownload *download)
{
    download->Deadline->stop();
    if (download->Reply->bytesAvailable() > 0)
        ReadBody(download);
    const bool complete = Complete(download);
    m_downloads.removeOne(download);
    disconnect(download->Reply, nullptr, this, nullptr);
    download->Reply->deleteLater();
    const QString listPath = QDir(m_programFolder).filePath(download->ListFile);
    // Renamed over the list, never deleted first: a failed rename keeps the old list, and the
    // download stays beside it.
    if (complete && ReplaceFile(download->DownloadPath, listPath)) {
        const QString listFile = download->ListFile;
        delete download;
        Q_EMIT ListUpdated(listFile);
        return;
    }
    const QString listFile = download->ListFile;
    delete download;
    Q_EMIT UpdateFailed(listFile);
}

void TListUpdates::Discard(TDownload *download)
{
    // Nothing reached the download file yet.
    download->Body.clear();
}

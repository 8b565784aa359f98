#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Fetches fresh copies of the virus subject list and the blocklist zone list from the update
// server at start-up. Each download goes to its own file beside the list and, when it is whole,
// is renamed over the list; anything less leaves the list as it was and says nothing.
class TListUpdates : public QObject
{
    Q_OBJECT
  public:
    static constexpr char VirusListPath[] = "/tarnwick/vlist.txt";
    static constexpr char DnsblListPath[] = "/tarnwick/dnsbl.txt";
    static constexpr char VirusDownloadFile[] = "vlist1.txt";
    static constexpr char DnsblDownloadFile[] = "dnsbl1.txt";
    // The text the status bar's first panel shows after a list was replaced.
    static constexpr char UpdatedText[] = "Virus database has been updated.";
    static constexpr int DefaultTransferLimitMs = 60 * 1000;
    // A body longer than this is no list (the lists are a few kilobytes); it is not downloaded.
    static constexpr qint64 MaxListBytes = 16 * 1024 * 1024;

    explicit TListUpdates(const QString &programFolder, QObject *parent = nullptr);
    ~TListUpdates() override;

    // The server's base address from the Updates/Server setting: "host", "host:port", or an
    // http:// or https:// URL whose path the list paths are appended to. An empty setting gives
    // an empty URL and no error; a setting that is no such address gives an error text.
    static QUrl ServerUrl(const QByteArray &setting, QString *error = nullptr);

    // Starts both downloads at once and returns; an empty server downloads nothing. Returns false
    // with an error text when the setting is no server address.
    bool Start(const QByteArray &server, QString *error = nullptr);
    // Downloads still running.
    int Running() const;

    // Longest time one download may take, from its start to its last byte.
    int TransferLimitMs = DefaultTransferLimitMs;

  Q_SIGNALS:
    // The list file (a name in the program folder) was replaced by a complete download.
    void ListUpdated(const QString &listFile);
    // A download ended without replacing its list (for logs and tests; nothing is shown).
    void UpdateFailed(const QString &listFile);

  private:
    struct TDownload;

    void StartDownload(const QUrl &base, const char *path, const char *downloadFile, const char *listFile);
    // Keeps what arrived; false once the download cannot count.
    bool ReadBody(TDownload *download);
    void Finished(TDownload *download);
    bool Complete(TDownload *download);
    void Discard(TDownload *download);

    QString m_programFolder;
    QNetworkAccessManager *m_manager;
    QList<TDownload *> m_downloads;
};

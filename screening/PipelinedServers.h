#pragma once

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

// The mail servers that answered two commands sent together in turn (the pipelining probe), kept
// in the data folder across runs, so that a later check sends its listing at once instead of
// testing the server again. The checks of the groups of header requests still vouch for every
// pairing, and a server that fails one is forgotten.
class TPipelinedServers : public QObject
{
    Q_OBJECT
  public:
    // One server a line, as "host:port".
    static constexpr char FileName[] = "pipelining.txt";
    // A file larger than this is not ours: nothing is remembered.
    static constexpr qsizetype MaxFileSize = 256 * 1024;

    explicit TPipelinedServers(const QString &folder, QObject *parent = nullptr);

    // The server ("host:port" as the gateway names it) as it is kept: the host in lower case.
    // Empty when the text is no host and port of the safe form (then nothing is kept of it).
    static QByteArray Key(const QString &server);

    bool Contains(const QString &server) const;
    void Remember(const QString &server);
    void Forget(const QString &server);

  Q_SIGNALS:
    // The file could not be written; what is known holds for this run.
    void SaveFailed(const QString &reason);

  private:
    void Load();
    void Save();

    QString m_path;
    QSet<QByteArray> m_servers;
};

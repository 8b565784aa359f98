#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalServer;

// One Tarnwick per data folder. The first start holds a lock file there and listens on a local
// socket that only its user can reach; a later start asks it to show its window and ends, so it
// neither fails on the busy POP3 port nor runs twice over the same files.
class TSingleInstance : public QObject
{
    Q_OBJECT
  public:
    static constexpr char LockFile[] = "tarnwick.lock";
    // How long a later start waits for the first to answer (it may still be starting up).
    static constexpr int HandOverMs = 5000;

    enum class TStart
    {
        First,
        HandedOver,
        NoAnswer,
    };

    explicit TSingleInstance(const QString &dataFolder, QObject *parent = nullptr);
    ~TSingleInstance() override;

    // First: this start owns the folder and now listens for later starts. HandedOver: another
    // start owns it and was asked to show its window. NoAnswer: another start owns it but did not
    // answer in time.
    TStart Start();
    // The local socket's name: one per user and data folder.
    QString ServerName() const { return m_serverName; }

  Q_SIGNALS:
    // A later start asked this one to show its window.
    void ShowRequested();

  private:
    void ReadRequest();

    QLockFile m_lock;
    QString m_serverName;
    QLocalServer *m_server = nullptr;
};

#pragma once

// The process watcher of the undo tool: a snapshot of the current user's processes from /proc,
// taken every PollInterval while polling, with events when the number of processes grows or shrinks.

#include <QByteArray>
#include <QList>
#include <QObject>

#include <sys/types.h>

class QTimer;

// One process of a snapshot: its id, the file name of its executable, and its start time, which
// together with the id names one process, as the system gives ended processes' ids to new ones.
struct TProcessEntry
{
    pid_t th32ProcessID = 0;
    QByteArray szExeFile;
    QByteArray StartTime;
};

class TRunningProcs : public QObject
{
    Q_OBJECT
  public:
    static constexpr int PollInterval = 100;
    // A process that is still there this long after SIGTERM gets SIGKILL.
    static constexpr int KillGraceMs = 2000;

    explicit TRunningProcs(QObject *owner = nullptr);
    ~TRunningProcs() override;

    bool Polling() const { return m_polling; }
    void SetPolling(bool polling);
    // The number of processes in the last snapshot; 0 before the first.
    int Count() const { return int(m_processes.size()); }
    // Record i (from 1) of the last snapshot; an empty record past Count.
    TProcessEntry Processes(int i) const;

    // Takes a snapshot and fires OnCreatedProcess or OnTerminatedProcess when the count changed.
    void Refresh();
    // Sends SIGTERM, and SIGKILL when the same process is still there after KillGraceMs. On success
    // refreshes and fires OnTerminatedProcess. A pid of the last snapshot names the process recorded
    // there: when that one has ended and its id went to another process, nothing is sent.
    bool KillProcess(pid_t pid);
    // The same for a recorded process: nothing is sent unless it is still the process with that
    // start time.
    bool KillProcess(const TProcessEntry &process);

    // The current user's live processes, in /proc order, zombies left out.
    static QList<TProcessEntry> Snapshot();
    // The executable's path from /proc/<pid>/exe, else the process name from comm.
    static QByteArray ExeFileOf(pid_t pid);

  Q_SIGNALS:
    void OnCreatedProcess(QObject *Sender);
    void OnTerminatedProcess(QObject *Sender);

  private:
    QTimer *m_timer;
    bool m_polling = false;
    QList<TProcessEntry> m_processes;
};

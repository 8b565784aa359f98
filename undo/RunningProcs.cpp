#include "undo/RunningProcs.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <climits>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray ProcFolder = "/proc/";
// What the kernel appends to the link of an executable that was replaced or removed since it started.
const QByteArray DeletedMark = " (deleted)";
// The start time is field 22 of /proc/<pid>/stat; the fields after the command name start at 3.
constexpr int StartTimeField = 22;
constexpr int FirstFieldAfterName = 3;

QByteArray ReadSmallFile(const QByteArray &path)
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and parentheses.
QList<QByteArray> StatFields(pid_t pid)
{
    const QByteArray stat = ReadSmallFile(ProcFolder + QByteArray::number(pid) + "/stat");
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return {};
    return stat.sliced(close + 1).simplified().split(' ');
}

// State and start time together tell a live process apart from a zombie and from a new process
// that got the same id.
bool LiveProcess(pid_t pid, QByteArray *startTime)
{
    const QList<QByteArray> fields = StatFields(pid);
    if (fields.size() <= StartTimeField - FirstFieldAfterName)
        return false;
    if (startTime)
        *startTime = fields[StartTimeField - FirstFieldAfterName];
    const QByteArray &state = fields[0];
    return state != "Z" && state != "X" && state != "x";
}

} // namespace

TRunningProcs::TRunningProcs(QObject *owner) : QObject(owner), m_timer(new QTimer(this))
{
    m_timer->setInterval(PollInterval);
    connect(m_timer, &QTimer::timeout, this, &TRunningProcs::Refresh);
}

TRunningProcs::~TRunningProcs()
{
    m_timer->stop();
}

void TRunningProcs::SetPolling(bool polling)
{
    m_polling = polling;
    if (polling)
        m_timer->start();
    else
        m_timer->stop();
}

TProcessEntry TRunningProcs::Processes(int i) const
{
    return i >= 1 && i <= Count() ? m_processes[i - 1] : TProcessEntry();
}

void TRunningProcs::Refresh()
{
    const int before = Count();
    m_processes = Snapshot();
    if (Count() > before)
        Q_EMIT OnCreatedProcess(this);
    else if (Count() < before)
        Q_EMIT OnTerminatedProcess(this);
}

bool TRunningProcs::KillProcess(pid_t pid)
{
    for (const TProcessEntry &process : std::as_const(m_processes)) {
        if (process.th32ProcessID == pid)
            return KillProcess(process);
    }
    // An id the watcher has not recorded names whatever process holds it now.
    TProcessEntry process{pid, {}, {}};
    return pid > 0 && LiveProcess(pid, &process.StartTime) && KillProcess(process);
}

bool TRunningProcs::KillProcess(const TProcessEntry &process)
{
    const pid_t pid = process.th32ProcessID;
    const QByteArray startTime = process.StartTime;
    QByteArray nowStartTime;
    if (pid <= 0 || startTime.isEmpty() || !LiveProcess(pid, &nowStartTime) || nowStartTime != startTime ||
        ::kill(pid, SIGTERM) != 0)
        return false;
    QTimer::singleShot(KillGraceMs, this, [pid, startTime] {
        QByteArray nowStartTime;
        if (LiveProcess(pid, &nowStartTime) && nowStartTime == startTime)
            ::kill(pid, SIGKILL);
    });
    Refresh();
    Q_EMIT OnTerminatedProcess(this);
    return true;
}

QList<TProcessEntry> TRunningProcs::Snapshot()
{
    QList<TProcessEntry> processes;
    const uid_t user = ::getuid();
    const QStringList entries =
        QDir(QFile::decodeName(ProcFolder)).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &entry : entries) {
        bool isNumber = false;
        const pid_t pid = pid_t(entry.toInt(&isNumber));
        if (!isNumber || pid <= 0)
            continue;
        struct stat info;
        const QByteArray folder = ProcFolder + entry.toLatin1();
        QByteArray startTime;
        if (::stat(folder.constData(), &info) != 0 || info.st_uid != user || !LiveProcess(pid, &startTime))
            continue;
        processes.append({pid, ExeFileOf(pid), startTime});
    }
    return processes;
}

QByteArray TRunningProcs::ExeFileOf(pid_t pid)
{
    const QByteArray folder = ProcFolder + QByteArray::number(pid);
    QByteArray target(PATH_MAX, '\0');
    const ssize_t length = ::readlink((folder + "/exe").constData(), target.data(), size_t(target.size()));
    if (length > 0 && length < target.size()) {
        target.truncate(length);
        if (target.endsWith(DeletedMark))
            target.chop(DeletedMark.size());
        return target;
    }
    QByteArray comm = ReadSmallFile(folder + "/comm");
    if (comm.endsWith('\n'))
        comm.chop(1);
    return comm;
}

// The process watcher over /proc with real processes, inside the test's own PID namespace: what a
// snapshot holds, when the count events fire, and how a process is ended.

#include "support/PrivatePids.h"
#include "undo/RunningProcs.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {
// Upper bound, in milliseconds, for every wait below on a child process to start, print or finish:
// ten seconds.
constexpr int WaitMs = 10000;
// More than the hundred processes a fixed table would hold.
constexpr int ManyProcesses = 120;

// Takes a fresh Snapshot on each call and returns true at the first entry whose th32ProcessID is
// pid. When exeFile is given it receives that entry's szExeFile; if the pid is absent it is left
// untouched and the result is false.
bool InSnapshot(pid_t pid, QByteArray *exeFile = nullptr)
{
    for (const TProcessEntry &entry : TRunningProcs::Snapshot()) {
        if (entry.th32ProcessID == pid) {
            if (exeFile)
                *exeFile = entry.szExeFile;
            return true;
        }
    }
    return false;
}
} // namespace

class TestRunningProcs : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Runs before each test. REQUIRE_PRIVATE_PIDS gates the test on running in its own PID
    // namespace, and the shared temporary directory must exist for the renamed executable.
    void init()
    {
        REQUIRE_PRIVATE_PIDS();
        QVERIFY(m_dir.isValid());
    }

    void snapshotNamesEachExecutable()
    {
        // A copy of /bin/sleep under another name shows that szExeFile comes from the running
        // process's own executable path. It is compared in full, after QFile::encodeName.
        const QString tarnwick = m_dir.filePath(QStringLiteral("tarnwick"));
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), tarnwick));
        QProcess process;
        process.start(tarnwick, {QStringLiteral("60")});
        QVERIFY(process.waitForStarted(WaitMs));

        QByteArray exeFile;
        QVERIFY(InSnapshot(pid_t(process.processId()), &exeFile));
        QCOMPARE(exeFile, QFile::encodeName(tarnwick));
        // This test is process 1 of its namespace, and listed too.
        QVERIFY(InSnapshot(::getpid()));
        process.kill();
        QVERIFY(process.waitForFinished(WaitMs));
        // After waitForFinished the child has been reaped, so /proc no longer lists its pid.
        QVERIFY(!InSnapshot(pid_t(process.processId())));
    }

    void countEventsFollowTheNumberOfProcesses()
    {
        TRunningProcs procs;
        QSignalSpy created(&procs, &TRunningProcs::OnCreatedProcess);
        QSignalSpy terminated(&procs, &TRunningProcs::OnTerminatedProcess);
        // Count stays at zero until the first Refresh.
        QCOMPARE(procs.Count(), 0);

        procs.Refresh();
        QVERIFY(procs.Count() >= 1);
        // The first Refresh raises the count from zero to every listed process, yet fires
        // OnCreatedProcess only once. The events follow changes in the count, not each process,
        // and their argument is the watcher itself.
        QCOMPARE(created.size(), 1);
        QCOMPARE(created.first().first().value<QObject *>(), &procs);
        const int before = procs.Count();
        // A Refresh that finds the same number of processes fires neither event.
        procs.Refresh();
        QCOMPARE(created.size(), 1);
        QCOMPARE(terminated.size(), 0);

        QProcess sleeper;
        sleeper.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        QVERIFY(sleeper.waitForStarted(WaitMs));
        procs.Refresh();
        QCOMPARE(procs.Count(), before + 1);
        QCOMPARE(created.size(), 2);
        // Processes is indexed from 1 to Count, as noCapOnTheNumberOfProcesses loops over it.
        // Index Count() + 1 yields an empty entry: pid 0 and no name.
        QCOMPARE(procs.Processes(procs.Count() + 1).th32ProcessID, pid_t(0));
        QVERIFY(procs.Processes(procs.Count() + 1).szExeFile.isEmpty());

        sleeper.kill();
        QVERIFY(sleeper.waitForFinished(WaitMs));
        procs.Refresh();
        // Back to the earlier count: one OnTerminatedProcess, and no further OnCreatedProcess.
        QCOMPARE(procs.Count(), before);
        QCOMPARE(terminated.size(), 1);
        QCOMPARE(created.size(), 2);
    }

    void pollingRefreshesOnItsOwn()
    {
        TRunningProcs procs;
        QSignalSpy created(&procs, &TRunningProcs::OnCreatedProcess);
        procs.SetPolling(true);
        QVERIFY(procs.Polling());
        // With polling on, refreshes happen without any Refresh call. The first poll moves the
        // count off zero and so fires OnCreatedProcess.
        QVERIFY(created.wait(WaitMs));
        procs.SetPolling(false);
        QProcess sleeper;
        sleeper.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        QVERIFY(sleeper.waitForStarted(WaitMs));
        // With polling off, three poll intervals pass after a new process starts and no second
        // OnCreatedProcess arrives.
        QTest::qWait(3 * TRunningProcs::PollInterval);
        QCOMPARE(created.size(), 1);
        sleeper.kill();
        sleeper.waitForFinished(WaitMs);
    }

    void noCapOnTheNumberOfProcesses()
    {
        QProcess many;
        // The shell puts ManyProcesses sleeps in the background and prints only after its loop, so
        // waitForReadyRead returns once all 120 run. Its TERM trap kills them when terminate()
        // ends the test.
        many.start(
            QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("trap 'kill $(jobs -p); exit' TERM; i=0; "
                                                  "while [ $i -lt %1 ]; do sleep 60 & i=$((i+1)); done; "
                                                  "echo started; wait")
                                       .arg(ManyProcesses)});
        QVERIFY(many.waitForReadyRead(WaitMs));
        QProcess last;
        last.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        QVERIFY(last.waitForStarted(WaitMs));

        TRunningProcs procs;
        procs.Refresh();
        // The count exceeds 120, since the shell and this test are listed along with the sleeps.
        QVERIFY(procs.Count() > ManyProcesses);
        bool found = false;
        // The process started after the 120 must still be found among entries 1 to Count.
        for (int i = 1; i <= procs.Count(); ++i)
            found = found || procs.Processes(i).th32ProcessID == pid_t(last.processId());
        QVERIFY(found);
        last.kill();
        last.waitForFinished(WaitMs);
        many.terminate();
        QVERIFY(many.waitForFinished(WaitMs));
    }

    void killEndsWithSigterm()
    {
        QProcess sleeper;
        sleeper.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        QVERIFY(sleeper.waitForStarted(WaitMs));
        TRunningProcs procs;
        QSignalSpy terminated(&procs, &TRunningProcs::OnTerminatedProcess);
        // KillProcess returns true for a live process, and OnTerminatedProcess has fired at least
        // once by the time it returns.
        QVERIFY(procs.KillProcess(pid_t(sleeper.processId())));
        QVERIFY(terminated.size() >= 1);
        QVERIFY(sleeper.waitForFinished(WaitMs));
        // QProcess reports death by a signal as CrashExit, with the signal number as exit code, so
        // SIGTERM ended it.
        QCOMPARE(sleeper.exitStatus(), QProcess::CrashExit);
        QCOMPARE(sleeper.exitCode(), SIGTERM);
        // The same pid, once reaped, makes KillProcess return false.
        QVERIFY(!procs.KillProcess(pid_t(sleeper.processId())));
    }

    void killFollowsWithSigkillAfterGrace()
    {
        // A shell that ignores SIGTERM, waiting on its input.
        QProcess stubborn;
        stubborn.start(QStringLiteral("/bin/sh"),
                       {QStringLiteral("-c"), QStringLiteral("trap '' TERM; echo ready; read line")});
        QVERIFY(stubborn.waitForReadyRead(WaitMs));
        TRunningProcs procs;
        QVERIFY(procs.KillProcess(pid_t(stubborn.processId())));
        // KillProcess returns before the process is gone: one poll interval later the shell, which
        // ignores SIGTERM, is still running.
        QTest::qWait(TRunningProcs::PollInterval);
        QCOMPARE(stubborn.state(), QProcess::Running);
        // Within WaitMs it ends, and the exit code shows that SIGKILL followed on its own.
        QTRY_VERIFY_WITH_TIMEOUT(stubborn.state() == QProcess::NotRunning, WaitMs);
        QCOMPARE(stubborn.exitStatus(), QProcess::CrashExit);
        QCOMPARE(stubborn.exitCode(), SIGKILL);
    }

    void killSparesTheNextHolderOfARecordedId()
    {
        QProcess first;
        first.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        QVERIFY(first.waitForStarted(WaitMs));
        const pid_t pid = pid_t(first.processId());
        TRunningProcs procs;
        // This Refresh records the first process's pid together with its start time.
        procs.Refresh();
        // A start time counts in ticks of 10 ms, and no real system hands an id out again within one.
        QTest::qWait(50);
        first.kill();
        QVERIFY(first.waitForFinished(WaitMs));

        // The namespace hands out the recorded process's id again, to a process started later.
        QFile lastPid(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
        QVERIFY2(lastPid.open(QIODevice::WriteOnly), qPrintable(lastPid.errorString()));
        // Writing pid - 1 makes the namespace give pid to the next fork, which the QCOMPARE below
        // confirms.
        QVERIFY(lastPid.write(QByteArray::number(pid - 1)) > 0);
        lastPid.close();
        QProcess second;
        second.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        QVERIFY(second.waitForStarted(WaitMs));
        QCOMPARE(pid_t(second.processId()), pid);

        // The recorded entry and the new holder share the pid but not the start time, so
        // KillProcess refuses. The second process then survives three poll intervals.
        QVERIFY(!procs.KillProcess(pid));
        QVERIFY(!second.waitForFinished(3 * TRunningProcs::PollInterval));
        second.kill();
        QVERIFY(second.waitForFinished(WaitMs));
    }

  private:
    // Holds the renamed copy of /bin/sleep. QTest runs every slot on one object, so the directory
    // is shared by the tests and removed when the object is destroyed.
    QTemporaryDir m_dir;
};

// A QCoreApplication main: the signal spies, QTest::qWait and the polling need its event loop.
QTEST_GUILESS_MAIN(TestRunningProcs)
#include "TestRunningProcs.moc"

// One Tarnwick per data folder, with real processes: a second start of the real program asks the
// first to show its window and ends with status 0, and the first goes on serving.

#include "app/SingleInstance.h"
#include "support/ProgramFolder.h"

#include <QProcess>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {
constexpr int WaitMs = 10000;
// Path of the built program, pasted together from a build-time macro; init copies it into each
// test's folder, and that copy is the one the tests start.
const QString Program = QStringLiteral(TARNWICK_BINARY_DIR "/tarnwick");

// Child processes get the test's own environment plus QT_QPA_PLATFORM=offscreen, so the real
// program can make its window with no display.
QProcessEnvironment Offscreen()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// Listening on port 0 lets the system pick an unused loopback port, which is freed when probe goes
// out of scope; 0 means no port could be had.
quint16 FreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Retries until WaitMs runs out, each time with a fresh socket, 200 ms to connect and 1 s for
// data; true only when the first line is exactly the gateway's banner, so it tells when the
// started program is serving.
bool Greets(quint16 port)
{
    return QTest::qWaitFor(
        [port] {
            QTcpSocket client;
            client.connectToHost(QHostAddress::LocalHost, port);
            return client.waitForConnected(200) && client.waitForReadyRead(1000) &&
                   client.readLine() == "+OK POP3 Gateway ready\r\n";
        },
        WaitMs);
}
} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Runs before each test function, so every test has a new folder with its own copy of the
    // program.
    void init()
    {
        m_folder = std::make_unique<ProgramFolder>();
        QVERIFY(QFile::copy(Program, m_folder->FilePath(QStringLiteral("tarnwick"))));
    }

    void cleanup() { m_folder.reset(); }

    void secondStartHandsOverToTheFirst()
    {
        // The test process itself is the first instance for the folder; the real program started
        // next has to find it and hand over.
        TSingleInstance first(m_folder->Path());
        QCOMPARE(first.Start(), TSingleInstance::TStart::First);
        QSignalSpy shows(&first, &TSingleInstance::ShowRequested);

        QProcess second;
        second.setProcessEnvironment(Offscreen());
        second.start(m_folder->FilePath(QStringLiteral("tarnwick")), {});
        // shows.wait runs the event loop, which the in-process first instance needs to take the
        // request; waitForFinished does not run it, so it comes second.
        QVERIFY(shows.wait(WaitMs));
        QVERIFY(second.waitForFinished(WaitMs));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(shows.size(), 1);
    }

    // Both instances are real processes here; a free gateway port lets Greets tell when the first
    // is serving.
    void realProgramRunsOnceAndKeepsServing()
    {
        const quint16 port = FreePort();
        QVERIFY(port != 0);
        m_folder->SetGatewayPort(QByteArray::number(port));
        QProcess first;
        first.setProcessEnvironment(Offscreen());
        first.start(m_folder->FilePath(QStringLiteral("tarnwick")), {});
        QVERIFY(first.waitForStarted(WaitMs));
        QVERIFY(Greets(port));

        QProcess second;
        second.setProcessEnvironment(Offscreen());
        // "-shortcut" on its own start opens the help and usage dialogs; as a second start it must
        // still only hand over and exit with 0.
        second.start(m_folder->FilePath(QStringLiteral("tarnwick")), {QStringLiteral("-shortcut")});
        QVERIFY(second.waitForFinished(WaitMs));
        QCOMPARE(second.exitCode(), 0);
        const QByteArray said = second.readAllStandardError();
        // Any "tarnwick:" text on the second start's standard error fails the test, and that text
        // is shown in the failure message.
        QVERIFY2(!said.contains("tarnwick:"), said.constData());
        QCOMPARE(first.state(), QProcess::Running);
        QVERIFY(Greets(port));

        // After a normal end the first program must exit with 0 and leave no lock file in the
        // folder.
        first.terminate();
        QVERIFY(first.waitForFinished(WaitMs));
        QCOMPARE(first.exitCode(), 0);
        QVERIFY(!QFile::exists(m_folder->FilePath(QLatin1String(TSingleInstance::LockFile))));
    }

    void lockOfADeadStartIsTakenOver()
    {
        // A lock file as a crashed start leaves it: a process id that no longer runs.
        QProcess gone;
        // "true" exits at once, which yields a real process id that no longer runs.
        gone.start(QStringLiteral("true"), {});
        QVERIFY(gone.waitForStarted(WaitMs));
        const qint64 deadPid = gone.processId();
        QVERIFY(gone.waitForFinished(WaitMs));
        // The lock holds the process id, the program name and the host name, one per line; with a
        // dead id on this host the new instance takes the lock over.
        QVERIFY(m_folder->Write(QLatin1String(TSingleInstance::LockFile),
                                QByteArray::number(deadPid) + "\ntarnwick\n" +
                                    QSysInfo::machineHostName().toUtf8() + "\n"));
        TSingleInstance instance(m_folder->Path());
        QCOMPARE(instance.Start(), TSingleInstance::TStart::First);
    }

    // Each folder has its own server name, so both instances are First.
    void foldersDoNotShareAnInstance()
    {
        ProgramFolder other;
        TSingleInstance first(m_folder->Path());
        TSingleInstance second(other.Path());
        QCOMPARE(first.Start(), TSingleInstance::TStart::First);
        QCOMPARE(second.Start(), TSingleInstance::TStart::First);
        QVERIFY(first.ServerName() != second.ServerName());
    }

  private:
    std::unique_ptr<ProgramFolder> m_folder;
};

QTEST_MAIN(TestSingleInstance)
#include "TestSingleInstance.moc"

// The real programs: tarnwick refuses to start without a display in one clear line; started
// offscreen from a program folder, or installed with its data in the user's configuration
// folder, it greets a mail client on its configured port; all three answer --help and --version
// on a console.

#include "support/EndToEnd.h"
#include "support/ProgramFolder.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {
// One upper bound shared by every wait in these tests: process start and finish, the compositor's
// socket, and the greeting loop.
constexpr int WaitMs = 10000;
const QString Program = QStringLiteral(TARNWICK_BINARY_DIR "/tarnwick");

// The system picks an unused port for port 0, and the probe closes it when it goes out of scope.
// The program can then bind that port. A result of 0 means listening failed, and every caller
// rejects it.
quint16 FreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// The first line a mail client gets on the port, once the program listens.
QByteArray Greeting(quint16 port)
{
    // Retries whole connection attempts until a line arrives or WaitMs runs out. Each try waits
    // 200 ms to connect and 1 s for data. The program may not listen yet at first, so refused
    // connections just lead to the next try.
    QByteArray greeting;
    // The flag goes unused because a timeout leaves greeting empty, and the caller's exact
    // comparison then fails and shows it.
    [[maybe_unused]] const bool greeted = QTest::qWaitFor(
        [&] {
            QTcpSocket client;
            client.connectToHost(QHostAddress::LocalHost, port);
            if (!client.waitForConnected(200) || !client.waitForReadyRead(1000))
                return false;
            greeting = client.readLine();
            return true;
        },
        WaitMs);
    return greeting;
}

// A missing or unreadable file gives an empty array. A file the program should have written but
// did not then fails the comparison against its non-empty default.
QByteArray ReadBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Drops the X11, Wayland and forced-platform variables so no display can be found. Callers add
// back only what their case needs.
QProcessEnvironment WithoutDisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    return env;
}
} // namespace

class TestProgram : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Expects an ordinary exit rather than a crash, a non-zero code, and exactly one newline on
    // standard error. That one line must mention the display.
    void noDisplaySaysSoAndExits()
    {
        QProcess tarnwick;
        tarnwick.setProcessEnvironment(WithoutDisplay());
        tarnwick.start(Program, {});
        QVERIFY(tarnwick.waitForFinished(WaitMs));
        QCOMPARE(tarnwick.exitStatus(), QProcess::NormalExit);
        QVERIFY(tarnwick.exitCode() != 0);
        const QByteArray message = tarnwick.readAllStandardError();
        QCOMPARE(message.count('\n'), 1);
        QVERIFY2(message.contains("display"), message.constData());
    }

    // The copy runs from a fresh folder, so it reads that folder's gateway port. The offscreen
    // platform lets the window start with no display at all.
    void startsListeningFromItsProgramFolder()
    {
        ProgramFolder folder;
        QVERIFY(QFile::copy(Program, folder.FilePath("tarnwick")));
        const quint16 port = FreePort();
        QVERIFY(port != 0);
        folder.SetGatewayPort(QByteArray::number(port));
        QProcess tarnwick;
        QProcessEnvironment env = WithoutDisplay();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        tarnwick.setProcessEnvironment(env);
        tarnwick.start(folder.FilePath("tarnwick"), {});
        QVERIFY(tarnwick.waitForStarted(WaitMs));

        // The greeting is compared whole, including the CRLF ending.
        QCOMPARE(Greeting(port), QByteArray("+OK POP3 Gateway ready\r\n"));
        // Only the greeting matters here, so the program is killed rather than asked to stop.
        tarnwick.kill();
        tarnwick.waitForFinished(WaitMs);
    }

    // Under a Wayland compositor (weston, headless) the program starts on Wayland and serves.
    void startsUnderAWaylandCompositor()
    {
        const QString weston = QStandardPaths::findExecutable(QStringLiteral("weston"));
        if (weston.isEmpty())
            E2E_SKIP(QStringLiteral("weston is not installed"));
        // The runtime directory is made owner-only, as an XDG runtime directory is expected to be.
        QTemporaryDir runtime;
        QVERIFY(
            QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString socket = QStringLiteral("tarnwick-test");
        QProcess compositor;
        QProcessEnvironment compositorEnv = WithoutDisplay();
        compositorEnv.insert("XDG_RUNTIME_DIR", runtime.path());
        compositor.setProcessEnvironment(compositorEnv);
        // Merging the channels lets readAll show everything weston printed in the failure message.
        compositor.setProcessChannelMode(QProcess::MergedChannels);
        compositor.start(weston, {"--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0"});
        QVERIFY(compositor.waitForStarted(WaitMs));
        // The program starts only once the socket file exists. Before that there is nothing to
        // connect to.
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(runtime.filePath(socket)), compositor.readAll().constData(),
                                  WaitMs);

        ProgramFolder folder;
        QVERIFY(QFile::copy(Program, folder.FilePath("tarnwick")));
        const quint16 port = FreePort();
        QVERIFY(port != 0);
        folder.SetGatewayPort(QByteArray::number(port));
        QProcess tarnwick;
        QProcessEnvironment env = WithoutDisplay();
        // No fallback: a program that cannot speak Wayland here fails to start.
        env.insert("QT_QPA_PLATFORM", "wayland");
        env.insert("WAYLAND_DISPLAY", socket);
        // Same runtime directory and socket name as the compositor, so the program finds exactly
        // this weston.
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        tarnwick.setProcessEnvironment(env);
        tarnwick.start(folder.FilePath("tarnwick"), {});
        QVERIFY(tarnwick.waitForStarted(WaitMs));
        QCOMPARE(Greeting(port), QByteArray("+OK POP3 Gateway ready\r\n"));
        // Still running after serving shows that the Wayland connection held.
        QCOMPARE(tarnwick.state(), QProcess::Running);
        // terminate plus a checked finish expects an orderly shutdown. The program stops before
        // its compositor does.
        tarnwick.terminate();
        QVERIFY(tarnwick.waitForFinished(WaitMs));
        compositor.terminate();
        QVERIFY(compositor.waitForFinished(WaitMs));
    }

    // An installed layout (bin/ beside share/tarnwick/) that holds no lists beside the executable:
    // the first start fills the user's configuration folder and serves from there.
    void installedCopySeedsTheUsersFolder()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString bin = root.filePath(QStringLiteral("prefix/bin"));
        // cleanPath folds any ".." in the relative path, so the defaults folder lands where the
        // layout places it relative to bin.
        const QString shared = QDir::cleanPath(bin + QStringLiteral("/" TARNWICK_DEFAULTS_RELATIVE));
        QVERIFY(QDir().mkpath(bin) && QDir().mkpath(shared));
        QVERIFY(QFile::copy(Program, bin + QStringLiteral("/tarnwick")));
        // The defaults shipped in the build become the installed shared data. Their file list also
        // drives the comparison after the run.
        const QDir defaults(QStringLiteral(TARNWICK_DEFAULTS_DIR));
        for (const QString &name : defaults.entryList(QDir::Files))
            QVERIFY(QFile::copy(defaults.filePath(name), shared + QLatin1Char('/') + name));
        // The user's own settings are already there; the lists are not.
        const QString data = root.filePath(QStringLiteral("config/tarnwick"));
        QVERIFY(QDir().mkpath(data));
        const quint16 port = FreePort();
        QVERIFY(port != 0);
        {
            // The inner scope closes both files, flushing them to disk before the program starts
            // and reads them.
            QFile settings(data + QStringLiteral("/settings.ini"));
            QVERIFY(settings.open(QIODevice::WriteOnly));
            settings.write("[Gateway]\nPort=" + QByteArray::number(port) + "\n[Dnsbl]\nServer=127.0.0.1:1\n");
            QFile options(data + QStringLiteral("/options.txt"));
            QVERIFY(options.open(QIODevice::WriteOnly));
            options.write("N\r\n");
        }

        QProcess tarnwick;
        QProcessEnvironment env = WithoutDisplay();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // With XDG_CONFIG_HOME set to root/config, the program's configuration folder resolves to
        // data. Pointing HOME into root keeps the real home out of the run.
        env.insert("XDG_CONFIG_HOME", root.filePath(QStringLiteral("config")));
        env.insert("HOME", root.filePath(QStringLiteral("home")));
        tarnwick.setProcessEnvironment(env);
        tarnwick.start(bin + QStringLiteral("/tarnwick"), {});
        QVERIFY(tarnwick.waitForStarted(WaitMs));

        QCOMPARE(Greeting(port), QByteArray("+OK POP3 Gateway ready\r\n"));
        tarnwick.kill();
        tarnwick.waitForFinished(WaitMs);
        // Each seeded file must match its default byte for byte. A file left unwritten reads as
        // empty and fails.
        for (const char *name :
             {"vlist.txt", "sublist.txt", "senlist.txt", "reclist.txt", "dnsbl.txt", "tarnwick.html"})
            QCOMPARE(ReadBytes(data + QLatin1Char('/') + QLatin1String(name)),
                     ReadBytes(defaults.filePath(QLatin1String(name))));
        // bin must hold only the executable, proving nothing was seeded beside it.
        QCOMPARE(QDir(bin).entryList(QDir::Files), QStringList{QStringLiteral("tarnwick")});
    }

    // Three programs times three options gives nine rows. For example, the row "untarn --version"
    // expects "untarn ", then TARNWICK_VERSION, then a newline.
    void helpAndVersionOnAConsole_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("option");
        QTest::addColumn<QByteArray>("expected");
        for (const char *name : {"tarnwick", "untarn", "tarnreg"}) {
            const QString path = QStringLiteral(TARNWICK_BINARY_DIR "/") + QLatin1String(name);
            QTest::addRow("%s --help", name) << path << QStringLiteral("--help") << QByteArray("Usage: ");
            QTest::addRow("%s -h", name) << path << QStringLiteral("-h") << QByteArray("Usage: ");
            QTest::addRow("%s --version", name)
                << path << QStringLiteral("--version") << QByteArray(name) + " " TARNWICK_VERSION "\n";
        }
    }

    // Runs with no display to show that these options are answered on a console without a window.
    // Each must exit 0, put the expected prefix on standard output, and leave standard error
    // empty.
    void helpAndVersionOnAConsole()
    {
        QFETCH(QString, program);
        QFETCH(QString, option);
        QFETCH(QByteArray, expected);
        QProcess process;
        process.setProcessEnvironment(WithoutDisplay());
        process.start(program, {option});
        QVERIFY(process.waitForFinished(WaitMs));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QByteArray out = process.readAllStandardOutput();
        QVERIFY2(out.startsWith(expected), out.constData());
        QCOMPARE(process.readAllStandardError(), QByteArray());
    }

    // The registry command's own switches are not taken for --help or --version.
    void tarnregKeepsItsSwitches()
    {
        // "-s" must be taken as tarnreg's own switch. It then lacks its FILE, so tarnreg exits
        // with code 2 and the usage text on standard error. Nothing appears on standard output, as
        // it would for help.
        QProcess process;
        process.start(QStringLiteral(TARNWICK_BINARY_DIR "/tarnreg"), {QStringLiteral("-s")});
        QVERIFY(process.waitForFinished(WaitMs));
        QCOMPARE(process.exitCode(), 2);
        QVERIFY(process.readAllStandardOutput().isEmpty());
        QVERIFY(process.readAllStandardError().startsWith("usage: tarnreg /s FILE"));
    }
};

// The test itself needs no GUI. Only the programs it launches look for a display.
QTEST_GUILESS_MAIN(TestProgram)
#include "TestProgram.moc"

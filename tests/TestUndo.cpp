// The undo tool with real processes, inside the test's own PID namespace: the built untarn ends a
// running tarnwick by itself, and "Continue" has the real tarnreg restore, byte for byte, every
// account value that the setup dialog changed.

#include "accounts/ClientBackup.h"
#include "accounts/widgets/SetupDialog.h"
#include "support/PrivatePids.h"
#include "support/ProgramFolder.h"
#include "support/RegFixture.h"
#include "undo/RunningProcs.h"
#include "undo/widgets/UndoBox.h"
#include "undo/widgets/UndoWindow.h"
#include "widgets/Dialogs.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {
constexpr int WaitMs = 10000;
// untarn's first poll comes about 100 ms after its window; this leaves room for a loaded machine.
constexpr int EndsTarnwickWithinMs = 5000;
const QString Tarnwick = QStringLiteral(TARNWICK_BINARY_DIR "/tarnwick");
const QString Untarn = QStringLiteral(TARNWICK_BINARY_DIR "/untarn");
const QByteArray AccountsKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Account Manager\\Accounts";

QProcessEnvironment Offscreen()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}
} // namespace

class TestUndo : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { QGuiApplication::setQuitOnLastWindowClosed(false); }

    void init()
    {
        // Every test but the name table has a watcher that ends each Tarnwick it sees.
        if (QTest::currentTestFunction() != QLatin1String("tarnwickIsMatchedByFileName"))
            REQUIRE_PRIVATE_PIDS();
        for (const QString &program : {Tarnwick, Untarn, RegFixture::Tarnreg()})
            QVERIFY2(QFile::exists(program), qPrintable(program));
        m_store = std::make_unique<RegFixture>();
        m_program = std::make_unique<ProgramFolder>();
        QVERIFY(QFile::copy(Tarnwick, m_program->FilePath(QStringLiteral("tarnwick"))));
        // The undo tool's own folder, with a blank in its path, holds the backup and tarnreg.
        QVERIFY(QDir(m_store->Folder()).mkdir(QStringLiteral("program folder")));
        m_undoFolder = m_store->Folder() + QStringLiteral("/program folder");
        QVERIFY(QFile::copy(RegFixture::Tarnreg(), m_undoFolder + QStringLiteral("/tarnreg")));
        UndoBox::SetHandler([this](const QString &text) { m_boxes.append(text); });
        Dialogs::SetMessageHandler([](Dialogs::TBoxKind, const QString &) {});
    }

    void cleanup()
    {
        UndoBox::SetHandler({});
        Dialogs::SetMessageHandler({});
        m_boxes.clear();
        m_program.reset();
        m_store.reset();
    }

    void tarnwickIsMatchedByFileName_data()
    {
        QTest::addColumn<QByteArray>("exeFile");
        QTest::addColumn<bool>("matched");

        QTest::newRow("full path") << QByteArray("/opt/tarnwick/tarnwick") << true;
        QTest::newRow("lower case name from comm") << QByteArray("tarnwick") << true;
        QTest::newRow("capitals") << QByteArray("/x/TARNWICK") << true;
        QTest::newRow("mixed case") << QByteArray("/x/TarnWick") << true;
        QTest::newRow("the undo tool itself") << QByteArray("/opt/tarnwick/untarn") << false;
        QTest::newRow("another file name") << QByteArray("/x/tarnwick2") << false;
        QTest::newRow("Windows name") << QByteArray("/x/tarnwick.exe") << false;
        QTest::newRow("folder named tarnwick") << QByteArray("/tarnwick/sleep") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void tarnwickIsMatchedByFileName()
    {
        QFETCH(QByteArray, exeFile);
        QFETCH(bool, matched);
        QCOMPARE(Undo::TForm2::IsTarnwick(exeFile), matched);
    }

    void untarnEndsRunningTarnwick()
    {
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        const QByteArray accounts = m_store->Export(AccountsKey);
        QProcess tarnwick;
        StartTarnwick(tarnwick);
        // Another program is left alone.
        QProcess other;
        other.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        QVERIFY(other.waitForStarted(WaitMs));

        QProcess untarn;
        untarn.setProcessEnvironment(Offscreen());
        QElapsedTimer clock;
        clock.start();
        untarn.start(Untarn, {});
        QVERIFY(untarn.waitForStarted(WaitMs));
        QVERIFY2(tarnwick.waitForFinished(EndsTarnwickWithinMs), qPrintable(untarn.readAllStandardError()));
        qInfo("tarnwick ended %lld ms after untarn started", clock.elapsed());
        // Tarnwick ends cleanly on SIGTERM, through its event loop.
        QCOMPARE(tarnwick.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tarnwick.exitCode(), 0);
        QCOMPARE(other.state(), QProcess::Running);
        QCOMPARE(untarn.state(), QProcess::Running);

        // Ended without "Continue": no account changes.
        untarn.terminate();
        QVERIFY(untarn.waitForFinished(WaitMs));
        QCOMPARE(m_store->Export(AccountsKey), accounts);
        other.kill();
        other.waitForFinished(WaitMs);
    }

    void continueRestoresEveryChangedValue()
    {
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        const QByteArray before = m_store->Export(AccountsKey);
        {
            TForm2 setup(m_undoFolder);
            setup.open();
            QTest::mouseClick(setup.Button1, Qt::LeftButton);
        }
        QVERIFY(m_store->Export(AccountsKey) != before);
        QProcess tarnwick;
        StartTarnwick(tarnwick);

        Undo::TForm2 window(m_undoFolder);
        window.show();
        QCOMPARE(window.windowTitle(), QStringLiteral("Undo Modification"));
        QCOMPARE(window.Button1->text(), QStringLiteral("Continue"));
        // The window's watcher runs in this event loop, so the wait must keep it turning.
        QTRY_VERIFY_WITH_TIMEOUT(tarnwick.state() == QProcess::NotRunning, EndsTarnwickWithinMs);
        QCOMPARE(tarnwick.exitStatus(), QProcess::NormalExit);

        QTest::mouseClick(window.Button1, Qt::LeftButton);
        // The import runs without blocking the window; it closes once tarnreg has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), WaitMs);
        QVERIFY(m_boxes.isEmpty());
        QVERIFY(!window.RunningProcs1->Polling());
        // Work had no user name before the setup; the backup's deletion line takes the created one away.
        QCOMPARE(m_store->Export(AccountsKey), before);
    }

    void tarnwickPastTheHundredthProcessIsEnded()
    {
        QProcess many;
        many.start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("trap 'kill $(jobs -p); exit' TERM; i=0; "
                                                         "while [ $i -lt 120 ]; do sleep 60 & i=$((i+1)); "
                                                         "done; echo started; wait")});
        QVERIFY(many.waitForReadyRead(WaitMs));
        // A cheap stand-in with Tarnwick's file name, started last.
        const QString standIn = m_undoFolder + QStringLiteral("/tarnwick");
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), standIn));
        QProcess tarnwick;
        tarnwick.start(standIn, {QStringLiteral("60")});
        QVERIFY(tarnwick.waitForStarted(WaitMs));

        Undo::TForm2 window(m_undoFolder);
        QTRY_VERIFY_WITH_TIMEOUT(tarnwick.state() == QProcess::NotRunning, EndsTarnwickWithinMs);
        QCOMPARE(tarnwick.exitCode(), SIGTERM);
        QVERIFY(window.RunningProcs1->Count() > 100);
        many.terminate();
        QVERIFY(many.waitForFinished(WaitMs));
    }

    void refreshDuringTheWalkStartsNoSecondWalk()
    {
        Undo::TForm2 window(m_undoFolder);
        window.RunningProcs1->SetPolling(false);
        // A stand-in with Tarnwick's file name that outlives SIGTERM, so the kill's refresh still
        // lists it.
        const QString standIn = m_undoFolder + QStringLiteral("/tarnwick");
        QVERIFY(QFile::copy(QStringLiteral("/bin/sh"), standIn));
        QProcess tarnwick;
        tarnwick.start(standIn,
                       {QStringLiteral("-c"), QStringLiteral("trap '' TERM; echo ready; read line")});
        QVERIFY(tarnwick.waitForReadyRead(WaitMs));
        {
            const QSignalBlocker quiet(window.RunningProcs1);
            window.RunningProcs1->Refresh();
        }
        // Started after the table the walk runs over: the kill's refresh finds one process more.
        QProcess other;
        other.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        QVERIFY(other.waitForStarted(WaitMs));
        QSignalSpy created(window.RunningProcs1, &TRunningProcs::OnCreatedProcess);
        QSignalSpy terminated(window.RunningProcs1, &TRunningProcs::OnTerminatedProcess);

        window.ProcsChange();
        QCOMPARE(created.size(), 1);
        // One kill, one event: the stand-in was signalled once.
        QCOMPARE(terminated.size(), 1);
        QCOMPARE(tarnwick.state(), QProcess::Running);
        QCOMPARE(other.state(), QProcess::Running);
        tarnwick.kill();
        other.kill();
        QVERIFY(tarnwick.waitForFinished(WaitMs));
        QVERIFY(other.waitForFinished(WaitMs));
    }

    void continueWithoutBackupSaysSo()
    {
        Undo::TForm2 window(m_undoFolder);
        window.show();
        QTest::mouseClick(window.Button1, Qt::LeftButton);
        QCOMPARE(m_boxes.size(), 1);
        QVERIFY2(m_boxes.first().contains(QStringLiteral("no account was restored")),
                 qPrintable(m_boxes.first()));
        QVERIFY(m_boxes.first().contains(m_undoFolder + QStringLiteral("/accounts.bck")));
        QVERIFY(window.isVisible());
        QVERIFY(window.Button1->isEnabled());
        QVERIFY(window.RunningProcs1->Polling());
    }

    void continueWhenTarnregFailsSaysSo()
    {
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        const QByteArray before = m_store->Export(AccountsKey);
        QFile backup(m_undoFolder + QStringLiteral("/accounts.bck"));
        QVERIFY(backup.open(QIODevice::WriteOnly));
        backup.write("not a registry file\r\n");
        backup.close();

        Undo::TForm2 window(m_undoFolder);
        window.show();
        QTest::mouseClick(window.Button1, Qt::LeftButton);
        QVERIFY(!window.Button1->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(m_boxes.size(), 1, WaitMs);
        QVERIFY2(m_boxes.first().startsWith(QStringLiteral("The accounts were not restored.")),
                 qPrintable(m_boxes.first()));
        QVERIFY(window.isVisible());
        QVERIFY(window.Button1->isEnabled());
        QCOMPARE(m_store->Export(AccountsKey), before);
    }

    // The mail clients' files come back byte for byte with their modes, and without a registry
    // backup the window closes as well.
    void continueRestoresClientFiles()
    {
        QTemporaryDir home;
        const QString rc = home.filePath(QStringLiteral(".fetchmailrc"));
        const QByteArray original = "poll pop.example.org protocol pop3 user \"gina\"\r\n";
        QString error;
        QVERIFY(ClientBackup::WriteFileAtomic(rc, original, 0600, &error));
        TClientBackup backup(m_undoFolder);
        QVERIFY2(backup.Save(rc, &error), qPrintable(error));
        QVERIFY(ClientBackup::WriteFileAtomic(rc, "poll localhost\n", 0644, &error));

        Undo::TForm2 window(m_undoFolder);
        window.show();
        QTest::mouseClick(window.Button1, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), WaitMs);
        QVERIFY2(m_boxes.isEmpty(), qPrintable(m_boxes.join(QLatin1Char('\n'))));
        QFile restored(rc);
        QVERIFY(restored.open(QIODevice::ReadOnly));
        QCOMPARE(restored.readAll(), original);
        QCOMPARE(ClientBackup::ModeOf(rc), 0600u);
    }

    void continueWhileClawsMailRunsWritesNothing()
    {
        QTemporaryDir home;
        const QString accountrc = home.filePath(QStringLiteral("accountrc"));
        QString error;
        QVERIFY(ClientBackup::WriteFileAtomic(accountrc, "[Account: 1]\n", 0600, &error));
        TClientBackup backup(m_undoFolder);
        QVERIFY(backup.Save(accountrc, &error));
        QVERIFY(ClientBackup::WriteFileAtomic(accountrc, "changed\n", 0600, &error));
        // A process by Claws Mail's name is all the check looks for.
        const QString fake = home.filePath(QStringLiteral("claws-mail"));
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), fake));
        QProcess claws;
        claws.start(fake, {QStringLiteral("60")});
        QVERIFY(claws.waitForStarted(WaitMs));

        Undo::TForm2 window(m_undoFolder);
        window.show();
        QTest::mouseClick(window.Button1, Qt::LeftButton);
        QCOMPARE(m_boxes.size(), 1);
        QVERIFY2(m_boxes.first().startsWith(QStringLiteral("Claws Mail is running.")),
                 qPrintable(m_boxes.first()));
        QVERIFY(window.isVisible());
        QFile file(accountrc);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("changed\n"));
        claws.kill();
        claws.waitForFinished(WaitMs);
    }

  private:
    void StartTarnwick(QProcess &tarnwick)
    {
        tarnwick.setProcessEnvironment(Offscreen());
        tarnwick.start(m_program->FilePath(QStringLiteral("tarnwick")), {});
        QVERIFY(tarnwick.waitForStarted(WaitMs));
        // Up long enough to have its window; a Tarnwick that ended by itself would prove nothing.
        QVERIFY(!tarnwick.waitForFinished(500));
    }

    std::unique_ptr<RegFixture> m_store;
    std::unique_ptr<ProgramFolder> m_program;
    QString m_undoFolder;
    QStringList m_boxes;
};

QTEST_MAIN(TestUndo)
#include "TestUndo.moc"

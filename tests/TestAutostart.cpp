// "Start with the desktop": the XDG autostart entry written and removed through the Options menu,
// and checked by the desktop's own validator.

#include "app/Autostart.h"
#include "app/MainWindow.h"
#include "support/FileSizeLimit.h"
#include "support/ProgramFolder.h"
#include "widgets/Dialogs.h"

#include <QAction>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {
// Checks the autostart entry: its Exec line is quoted for any program path, the desktop's
// validator accepts it, the Options menu action writes and removes it, a Hidden=true entry counts
// as off, and a write that fails leaves no file behind. Before each test, init points
// XDG_CONFIG_HOME at a fresh temporary folder, so Autostart::EntryPath resolves inside it, and
// routes message boxes into m_boxes instead of showing them. cleanup detaches the handler and
// deletes the folder, so no entry carries over from one test to the next.
QByteArray ReadBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// desktop-file-validate's verdict on an entry: empty when it has nothing to say.
QByteArray Validate(const QString &path)
{
    // Only standard output is read. A nonzero exit code appends "(failed)", so a failure that
    // prints nothing still gives a non-empty result. A tool that cannot start or runs past 10
    // seconds returns text that names the error, so the comparison with an empty array fails with
    // a readable reason.
    QProcess validator;
    validator.start(QStringLiteral("desktop-file-validate"), {path});
    if (!validator.waitForFinished(10000))
        return "desktop-file-validate did not run: " + validator.errorString().toUtf8();
    return validator.readAll() + (validator.exitCode() == 0 ? QByteArray() : QByteArray("(failed)"));
}
} // namespace

class TestAutostart : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Forms are created and destroyed during tests, and closing the last window must not make the
    // application quit.
    void initTestCase() { QGuiApplication::setQuitOnLastWindowClosed(false); }

    void init()
    {
        m_config = std::make_unique<QTemporaryDir>();
        QVERIFY(m_config->isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->path()));
        Dialogs::SetMessageHandler([this](Dialogs::TBoxKind, const QString &text) { m_boxes.append(text); });
    }

    void cleanup()
    {
        Dialogs::SetMessageHandler({});
        m_boxes.clear();
        // Deleting the QTemporaryDir removes the folder with any entry in it. XDG_CONFIG_HOME
        // keeps pointing at the deleted path until the next init replaces it.
        m_config.reset();
    }

    void entryIsValidForAnyProgramPath_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("exec");
        // Each row gives the program path and the exact Exec line expected. A plain path stays
        // unquoted, a path with a blank is wrapped in double quotes, and the third row expects the
        // reserved characters escaped inside quotes and the percent sign doubled.
        QTest::newRow("installed") << QStringLiteral("/usr/bin/tarnwick")
                                   << QByteArray("Exec=/usr/bin/tarnwick\n");
        QTest::newRow("blank in the path is quoted") << QStringLiteral("/home/me/my apps/tarnwick")
                                                     << QByteArray("Exec=\"/home/me/my apps/tarnwick\"\n");
        QTest::newRow("reserved characters are escaped")
            << QStringLiteral("/opt/$x\\\"y%/tarnwick")
            << QByteArray("Exec=\"/opt/\\\\$x\\\\\\\\\\\\\"y%%/tarnwick\"\n");
    }

    void entryIsValidForAnyProgramPath()
    {
        QFETCH(QString, program);
        QFETCH(QByteArray, exec);
        QString error;
        QVERIFY2(Autostart::SetEnabled(true, program, &error), qPrintable(error));
        const QByteArray entry = ReadBytes(Autostart::EntryPath());
        QVERIFY2(entry.contains(exec), entry.constData());
        // For every row the validator must print nothing and exit with zero.
        QCOMPARE(Validate(Autostart::EntryPath()), QByteArray());
    }

    void menuWritesAndRemovesTheEntry()
    {
        ProgramFolder folder;
        // The form reads whether the entry exists when it is constructed, so with no entry yet the
        // action starts unticked.
        TForm1 form(folder.Path(), {});
        QCOMPARE(Autostart::EntryPath(),
                 m_config->filePath(QStringLiteral("autostart/org.example.Tarnwick.desktop")));
        QVERIFY(!form.StartWithDesktop1->isChecked());

        // The action is checkable. Each trigger flips the tick and writes or removes the entry.
        // Writing uses the running test binary's own path.
        form.StartWithDesktop1->trigger();
        QVERIFY(form.StartWithDesktop1->isChecked());
        QVERIFY(Autostart::IsEnabled());
        QVERIFY(ReadBytes(Autostart::EntryPath())
                    .contains("Exec=" + QFile::encodeName(QCoreApplication::applicationFilePath())));

        form.StartWithDesktop1->trigger();
        QVERIFY(!form.StartWithDesktop1->isChecked());
        QVERIFY(!QFile::exists(Autostart::EntryPath()));
        // Neither the write nor the removal may raise a message box.
        QCOMPARE(m_boxes, QStringList());

        // A later start shows the tick of an entry that is there.
        QString error;
        // The entry is written straight through Autostart, with no menu involved. A form built
        // afterwards must show the tick.
        QVERIFY(Autostart::SetEnabled(true, QStringLiteral("/usr/bin/tarnwick"), &error));
        TForm1 again(folder.Path(), {});
        QVERIFY(again.StartWithDesktop1->isChecked());
    }

    void entrySwitchedOffByTheDesktopCountsAsOff()
    {
        QString error;
        QVERIFY(Autostart::SetEnabled(true, QStringLiteral("/usr/bin/tarnwick"), &error));
        QFile entry(Autostart::EntryPath());
        // Hidden=true is appended after the lines SetEnabled wrote, and IsEnabled must then report
        // off even though the file exists.
        QVERIFY(entry.open(QIODevice::Append));
        entry.write("Hidden=true\n");
        entry.close();
        QVERIFY(!Autostart::IsEnabled());
    }

    void fullDiskLeavesNoCutEntry()
    {
        QString error;
        {
            // The limit exists only inside this block, so the checks that follow run without it.
            const FileSizeLimit diskFull(16);
            QVERIFY(!Autostart::SetEnabled(true, QStringLiteral("/usr/bin/tarnwick"), &error));
        }
        // The error must start with the entry path followed by ": ", which leaves room for a
        // reason after it.
        QVERIFY2(error.startsWith(QStringLiteral("Cannot create file ") + Autostart::EntryPath() +
                                  QStringLiteral(": ")),
                 qPrintable(error));
        QVERIFY(!QFile::exists(Autostart::EntryPath()));
        QVERIFY(!Autostart::IsEnabled());
    }

    void failureIsShownAndTheTickFollowsTheDisk()
    {
        // A file where the autostart folder should be: the entry cannot be written.
        QFile blocker(m_config->filePath(QStringLiteral("autostart")));
        // A plain file named autostart stands where the folder must be created, so writing the
        // entry fails.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        ProgramFolder folder;
        TForm1 form(folder.Path(), {});
        form.StartWithDesktop1->trigger();
        // After the failed write the tick must match the disk, which means unticked. The single
        // box shows the path with no ": reason" suffix.
        QVERIFY(!form.StartWithDesktop1->isChecked());
        QCOMPARE(m_boxes, QStringList{QStringLiteral("Cannot create file ") + Autostart::EntryPath()});
    }

  private:
    std::unique_ptr<QTemporaryDir> m_config;
    QStringList m_boxes;
};

QTEST_MAIN(TestAutostart)
#include "TestAutostart.moc"

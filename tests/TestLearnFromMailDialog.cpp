// "Learn from my mail…", offscreen: the folders listed with their labels, the user's own folders
// added, a run with its progress and its closing text, Cancel, and the ways in: the Options menu
// and the offer at the end of a successful setup.

#include "accounts/widgets/SetupDialog.h"
#include "app/MainWindow.h"
#include "learning/widgets/LearnFromMailDialog.h"
#include "support/ProgramFolder.h"
#include "support/RegFixture.h"
#include "support/SetupDialogRun.h"
#include "widgets/Dialogs.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <memory>

namespace {
// One wait serves every step here, whether a run finishing or a poll on progress; sixty seconds
// lets the 40000-message mbox make headway on a slow machine.
constexpr int WaitMs = 60000;

QString Fixture(const char *name)
{
    return QStringLiteral(TARNWICK_TEST_DATA "/learning/") + QLatin1String(name);
}

// Creates the parent folders first, so a nested path such as .thunderbird/p/Mail/Local
// Folders/Inbox is written in one call; false if the folders, the open or a short write fail.
bool Write(const QString &path, const QByteArray &bytes)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Builds a folder the way a scan of a mail client would present it: the name gets the "Local
// Folders/" prefix and the client defaults to Thunderbird, which makes the row read "Thunderbird:
// Local Folders/Inbox". MailFolders::Propose, given the bare name, sets the label and the tick
// that the first test expects: Inbox wanted and ticked, Junk unwanted and ticked, Trash unticked.
TMailFolder Folder(const char *name, TFolderFormat format,
                   const QString &client = QStringLiteral("Thunderbird"))
{
    TMailFolder folder;
    folder.Path = Fixture(name);
    folder.Format = format;
    folder.Client = client;
    folder.Name = QStringLiteral("Local Folders/") + QLatin1String(name);
    MailFolders::Propose(&folder, QLatin1String(name));
    return folder;
}

// The label combo box sits as an item widget in column 1 of the row; qobject_cast gives null if
// that cell holds anything else.
QComboBox *LabelOf(const TLearnFromMailDialog &dialog, int row)
{
    return qobject_cast<QComboBox *>(dialog.FolderList->itemWidget(dialog.FolderList->topLevelItem(row), 1));
}

// Each message is roughly 480 to 490 bytes, so 40000 of them make close to 19 MB, enough that a
// run is still going when Cancel or close is clicked.
QByteArray BigMbox(int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += "From - Mon Dec 14 09:12:01 2026\nFrom: sender" + QByteArray::number(i) +
                 "@example.org\nSubject: number " + QByteArray::number(i) + "\n\n" + QByteArray(400, 'b') +
                 "\n\n";
    return bytes;
}

// A Thunderbird profile in home whose Local Folders hold an inbox and a junk folder.
bool MakeThunderbird(const QString &home)
{
    const QDir h(home);
    const QByteArray message = "From - Mon Dec 14 09:12:01 2026\nFrom: a@example.org\nSubject: hi\n\nbody\n";
    // profiles.ini points at the relative profile p, and prefs.js declares a local server named
    // Local Folders whose [ProfD] path resolves inside that profile; Inbox and Junk are
    // one-message mbox files, which later give two listed folders and the lessons false then true.
    return Write(h.filePath(QStringLiteral(".thunderbird/profiles.ini")),
                 "[Profile0]\nPath=p\nIsRelative=1\n") &&
           Write(h.filePath(QStringLiteral(".thunderbird/p/prefs.js")),
                 "user_pref(\"mail.server.server2.type\", \"none\");\n"
                 "user_pref(\"mail.server.server2.name\", \"Local Folders\");\n"
                 "user_pref(\"mail.server.server2.directory-rel\", \"[ProfD]Mail/Local Folders\");\n") &&
           Write(h.filePath(QStringLiteral(".thunderbird/p/Mail/Local Folders/Inbox")), message) &&
           Write(h.filePath(QStringLiteral(".thunderbird/p/Mail/Local Folders/Junk")), message);
}
} // namespace

class TestLearnFromMailDialog : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Dialogs are shown and closed across tests, and closing the last visible one must not set the
    // application quitting while later tests still wait on its event loop.
    void initTestCase() { QGuiApplication::setQuitOnLastWindowClosed(false); }

    void listsFoldersWithTheirLabels()
    {
        // The sink is empty because this test never starts a run; it checks only the list, the
        // ticks and the Start button.
        TLearnFromMailDialog dialog({Folder("Inbox", TFolderFormat::Mbox),
                                     Folder("Junk", TFolderFormat::Mbox),
                                     Folder("Trash", TFolderFormat::Mbox)},
                                    {});
        dialog.show();
        QCOMPARE(dialog.FolderList->topLevelItemCount(), 3);
        QCOMPARE(dialog.FolderList->topLevelItem(0)->text(0),
                 QStringLiteral("Thunderbird: Local Folders/Inbox"));
        QCOMPARE(dialog.FolderList->topLevelItem(0)->checkState(0), Qt::Checked);
        QCOMPARE(LabelOf(dialog, 0)->currentText(), QLatin1String(TLearnFromMailDialog::WantedText));
        QCOMPARE(dialog.FolderList->topLevelItem(1)->checkState(0), Qt::Checked);
        QCOMPARE(LabelOf(dialog, 1)->currentText(), QLatin1String(TLearnFromMailDialog::UnwantedText));
        // Trash holds both kinds: listed, but not ticked.
        QCOMPARE(dialog.FolderList->topLevelItem(2)->checkState(0), Qt::Unchecked);
        // Folders(true) returns only the ticked rows, so Trash is left out: 2 of 3.
        QCOMPARE(dialog.Folders(true).size(), 2);
        QVERIFY(dialog.StartButton->isEnabled());
        // Unticking every row must disable Start, because a run needs at least one folder.
        dialog.FolderList->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
        dialog.FolderList->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
        QVERIFY(!dialog.StartButton->isEnabled());
    }

    void addsTheUsersOwnFolders()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // With no folders proposed, the status says so and Start stays disabled until a folder is
        // added.
        TLearnFromMailDialog dialog({}, {});
        QVERIFY(dialog.StatusLabel->text().contains(QLatin1String("No mail folders")));
        QVERIFY(!dialog.StartButton->isEnabled());
        const QString notes = dir.filePath(QStringLiteral("notes.txt"));
        QVERIFY(Write(notes, "Shopping list\n"));
        // A plain text file is refused; the message names it with native separators and no row is
        // added.
        QVERIFY(!dialog.AddFolder(notes));
        QVERIFY(dialog.StatusLabel->text().startsWith(QDir::toNativeSeparators(notes) +
                                                      QStringLiteral(" is neither an mbox file")));
        QCOMPARE(dialog.FolderList->topLevelItemCount(), 0);
        QVERIFY(QFile::copy(Fixture("Junk"), dir.filePath(QStringLiteral("Spam"))));
        // The format comes from what is on disk: an mbox file, a maildir and an MH folder are each
        // accepted.
        QVERIFY(dialog.AddFolder(dir.filePath(QStringLiteral("Spam"))));
        QVERIFY(dialog.AddFolder(Fixture("maildir")));
        QVERIFY(dialog.AddFolder(Fixture("mh")));
        // The same folder twice is listed once.
        QVERIFY(dialog.AddFolder(Fixture("mh/../mh")));
        // Three rows in the order they were added: the second path to mh returned true yet added
        // no row.
        const QList<TMailFolder> folders = dialog.Folders(true);
        QCOMPARE(folders.size(), 3);
        QCOMPARE(folders[0].Format, TFolderFormat::Mbox);
        QVERIFY(folders[0].Unwanted);
        QCOMPARE(folders[1].Format, TFolderFormat::Maildir);
        QVERIFY(!folders[1].Unwanted);
        QCOMPARE(folders[2].Format, TFolderFormat::MH);
        QVERIFY(dialog.StartButton->isEnabled());
    }

    void learnsWithProgressAndTellsTheCounts()
    {
        QList<QPair<QByteArray, bool>> lessons;
        // The maildir comes from another client, Evolution; Broken is read alongside the good
        // folders, and its bad messages count as skipped.
        TLearnFromMailDialog dialog({Folder("Inbox", TFolderFormat::Mbox),
                                     Folder("Junk", TFolderFormat::Mbox),
                                     Folder("maildir", TFolderFormat::Maildir, QStringLiteral("Evolution")),
                                     Folder("Broken", TFolderFormat::Mbox)},
                                    [&lessons](const QByteArray &block, bool unwanted) {
                                        lessons.append({block, unwanted});
                                    });
        dialog.show();
        // The user says the maildir holds unwanted mail.
        LabelOf(dialog, 2)->setCurrentIndex(1);
        // The spy is made before the click so the finish signal cannot be missed.
        QSignalSpy finished(&dialog, &TLearnFromMailDialog::LearningFinished);
        // The click starts the run at once: Cancel takes the place of Close, and Start and the
        // folder list are disabled, so labels cannot change mid-run.
        QTest::mouseClick(dialog.StartButton, Qt::LeftButton);
        QVERIFY(dialog.IsRunning());
        QCOMPARE(dialog.CancelButton->text(), QStringLiteral("Cancel"));
        QVERIFY(!dialog.StartButton->isEnabled());
        QVERIFY(!dialog.FolderList->isEnabled());
        QVERIFY(finished.wait(WaitMs));
        // Inbox 3 plus Broken 2 gives 5 wanted; Junk 1 plus the relabelled maildir 2 gives 3
        // unwanted, 8 in all; Broken's 4 bad messages are skipped, and Junk's copy of an Inbox
        // message is learned once.
        QCOMPARE(dialog.StatusLabel->text(),
                 QStringLiteral(
                     "Learned from 8 messages: 5 wanted, 3 unwanted. 4 messages skipped: unreadable, or "
                     "not mail. 1 message found in more than one folder, learned once."));
        // At the end the bar is full, the button reads Close again and Start is re-enabled for
        // another run.
        QCOMPARE(dialog.ProgressBar->value(), dialog.ProgressBar->maximum());
        QCOMPARE(dialog.CancelButton->text(), QStringLiteral("Close"));
        QVERIFY(dialog.StartButton->isEnabled());
        QCOMPARE(lessons.size(), 8);
        // The sink's own tally must match the dialog's: 3 of the 8 calls carry unwanted.
        int unwanted = 0;
        for (const auto &[block, isUnwanted] : lessons)
            unwanted += isUnwanted;
        QCOMPARE(unwanted, 3);
    }

    void cancelStopsTheRun()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString mbox = dir.filePath(QStringLiteral("Archive"));
        QVERIFY(Write(mbox, BigMbox(40000)));
        int learned = 0;
        TLearnFromMailDialog dialog({}, [&learned](const QByteArray &, bool) { ++learned; });
        dialog.show();
        QVERIFY(dialog.AddFolder(mbox));
        QTest::mouseClick(dialog.StartButton, Qt::LeftButton);
        // The wait lasts until at least one message has been learned and the bar has a range and a
        // value, so the cancel lands mid-run, not before the first slice.
        QTRY_VERIFY_WITH_TIMEOUT(learned > 0, WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.ProgressBar->maximum() > 0 && dialog.ProgressBar->value() > 0,
                                 WaitMs);
        QVERIFY(dialog.IsRunning());
        // Cancel stops the run right away, before the function returns: the dialog stays open and
        // shows what was learned so far.
        QTest::mouseClick(dialog.CancelButton, Qt::LeftButton);
        QVERIFY(!dialog.IsRunning());
        QVERIFY(dialog.isVisible());
        const int atCancel = learned;
        QVERIFY(atCancel < 40000);
        // The status text uses the singular for exactly one message.
        const QString messages =
            atCancel == 1 ? QStringLiteral("1 message") : QStringLiteral("%1 messages").arg(atCancel);
        QCOMPARE(
            dialog.StatusLabel->text(),
            QStringLiteral("Stopped. Learned from %1: %2 wanted, 0 unwanted.").arg(messages).arg(atCancel));
        QCOMPARE(dialog.CancelButton->text(), QStringLiteral("Close"));
        // A 100 ms wait lets any queued slice run; an unchanged count shows none was left.
        QTest::qWait(100);
        QCOMPARE(learned, atCancel);
        // Closing while a run goes on stops it too.
        QTest::mouseClick(dialog.StartButton, Qt::LeftButton);
        // Start works again after a cancel, and the new run must pass the earlier count before the
        // close.
        QTRY_VERIFY_WITH_TIMEOUT(learned > atCancel, WaitMs);
        dialog.close();
        QVERIFY(!dialog.IsRunning());
        const int atClose = learned;
        QTest::qWait(100);
        QCOMPARE(learned, atClose);
    }

    void optionsMenuOpensItWithTheWindowsSink()
    {
        RegFixture store;
        QVERIFY(MakeThunderbird(QDir::homePath()));
        ProgramFolder folder;
        TForm1 form(folder.Path(), QStringList());
        QList<bool> lessons;
        // The window's sink is replaced, so the lessons from the menu's dialog land in this list.
        form.LearnSink = [&lessons](const QByteArray &, bool unwanted) { lessons.append(unwanted); };
        QCOMPARE(form.LearnFromMail1->text(), QStringLiteral("Learn from my mail…"));
        // The action opens the dialog as a child of the window, which findChild then locates.
        form.LearnFromMail1->trigger();
        auto *dialog = form.findChild<TLearnFromMailDialog *>();
        QVERIFY(dialog && dialog->isVisible());
        // A second click brings the open dialog forward.
        form.LearnFromMail1->trigger();
        QCOMPARE(form.findChildren<TLearnFromMailDialog *>().size(), 1);
        // The two rows are the profile's Inbox and Junk, and the lessons arrive in that order:
        // wanted, then unwanted.
        QCOMPARE(dialog->FolderList->topLevelItemCount(), 2);
        QSignalSpy finished(dialog, &TLearnFromMailDialog::LearningFinished);
        QTest::mouseClick(dialog->StartButton, Qt::LeftButton);
        QVERIFY(finished.wait(WaitMs));
        QCOMPARE(lessons, (QList<bool>{false, true}));
    }

    void setupOffersToLearn_data()
    {
        QTest::addColumn<bool>("withFolders");
        QTest::addColumn<bool>("answer");
        QTest::newRow("Yes opens the dialog") << true << true;
        QTest::newRow("No leaves it shut") << true << false;
        // With no mail folders found, setup asks nothing, even though the answer would be yes.
        QTest::newRow("Nothing to learn from, no question") << false << true;
    }
    void setupOffersToLearn()
    {
        QFETCH(bool, withFolders);
        QFETCH(bool, answer);
        RegFixture store;
        QVERIFY(store.Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        if (withFolders)
            QVERIFY(MakeThunderbird(QDir::homePath()));
        ProgramFolder folder;
        TForm1 form(folder.Path(), QStringList());
        QStringList questions;
        // The handler stands in for the question box: it records each question and returns the
        // row's answer.
        Dialogs::SetQuestionHandler([&](const QString &text) {
            questions << text;
            return answer;
        });
        const TSetupDialogRun run = RunSetupDialog(&form);
        // The handler is cleared here because its lambda refers to this test's locals.
        Dialogs::SetQuestionHandler({});
        QVERIFY(run.Accepted);
        QCOMPARE(questions, withFolders ? QStringList{QLatin1String(TForm2::LearnOffer)} : QStringList());
        auto *dialog = form.findChild<TLearnFromMailDialog *>();
        // A dialog exists only when folders were found and the answer was yes.
        QCOMPARE(dialog != nullptr, withFolders && answer);
        if (dialog)
            QCOMPARE(dialog->FolderList->topLevelItemCount(), 2);
    }
};

QTEST_MAIN(TestLearnFromMailDialog)
#include "TestLearnFromMailDialog.moc"

// The main window after start-up: hiding and ending, the tray menu, notifications, the menus and
// the reaction to a mail client that hangs up.

#include "accounts/widgets/SetupDialog.h"
#include "app/AboutBox.h"
#include "app/MSNPopUp.h"
#include "app/MainWindow.h"
#include "review/widgets/BlockListEditor.h"
#include "screening/Settings.h"
#include "support/FileSizeLimit.h"
#include "support/FormState.h"
#include "support/ProgramFolder.h"
#include "support/RegFixture.h"
#include "widgets/Dialogs.h"

#include <QListWidget>

#include <QAction>
#include <QFrame>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

namespace {
// Upper bound in milliseconds for every wait on the event loop, the socket and the exit guard, so
// a step that hangs fails the test instead of blocking the run.
constexpr int WaitMs = 5000;

using Box = QPair<Dialogs::TBoxKind, QString>;
} // namespace

// Each slot runs against a fresh TForm1 built by init() inside its own ProgramFolder; message
// boxes and opened links go to recording handlers instead of the screen, so tests check m_boxes
// and m_urls.
class TestMainWindow : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // As in the program: closing a window never ends it, only "Exit" does.
    void initTestCase() { QGuiApplication::setQuitOnLastWindowClosed(false); }

    // Runs before every test. The handlers are installed before the form is built, so a box raised
    // while the form is being constructed is recorded as well.
    void init()
    {
        Dialogs::SetMessageHandler([this](Dialogs::TBoxKind kind, const QString &text) {
            m_boxes.append({kind, text});
        });
        Dialogs::SetOpenUrlHandler([this](const QUrl &url) { m_urls.append(url); });
        m_folder = std::make_unique<ProgramFolder>();
        // The form gets the folder's path and no arguments; the gateway must already be active,
        // since later tests connect to its listening port and ask it for TLS plans.
        m_form = std::make_unique<TForm1>(m_folder->Path(), QStringList());
        QVERIFY(m_form->MailGateway1->Active());
    }

    // The form is reset before the folder whose path it was given, and the handlers are cleared so
    // nothing can append to the lists once a test is over.
    void cleanup()
    {
        m_form.reset();
        m_folder.reset();
        Dialogs::SetMessageHandler({});
        Dialogs::SetOpenUrlHandler({});
        m_boxes.clear();
        m_urls.clear();
    }

    // Straight after construction only pnlIlkGorunum shows, Panel1 is hidden, the button stays
    // disabled and no account name is shown yet.
    void startsWithIntroductionAndDisabledButton()
    {
        QVERIFY(m_form->pnlIlkGorunum->isVisibleTo(m_form.get()));
        QVERIFY(!m_form->Panel1->isVisibleTo(m_form.get()));
        QVERIFY(!m_form->Button1->isEnabled());
        QVERIFY(m_form->lblAccount->text().isEmpty());
        QCOMPARE(m_form->ProgressBar1->maximum(), 100);
        QCOMPARE(m_form->windowTitle(), QStringLiteral("Tarnwick"));
    }

    // close() returning false means the close was refused; the window goes to the tray and the
    // gateway keeps listening.
    void closeButtonOnlyHides()
    {
        m_form->ShowMainWindow();
        QVERIFY(Shown(*m_form));
        QVERIFY(!m_form->close());
        QVERIFY(HiddenToTray(*m_form));
        QVERIFY(m_form->MailGateway1->Active());
    }

    // Exit is queued with a zero-delay timer so it fires only once exec() is running; a return of
    // 0 shows Exit ended the loop, while the guard's exit code 1 after WaitMs marks a hang.
    void exitEndsTheProgram()
    {
        QTimer::singleShot(0, m_form->Exit1, &QAction::trigger);
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        guard.start(WaitMs);
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(!m_form->isVisible());
    }

    // Each row pairs a tray activation reason, stored as int for the data column, with whether it
    // must bring the window up.
    void trayShowsAndHides_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("shows");

        QTest::newRow("single click shows") << int(QSystemTrayIcon::Trigger) << true;
        QTest::newRow("double click shows") << int(QSystemTrayIcon::DoubleClick) << true;
        QTest::newRow("right click only opens the menu") << int(QSystemTrayIcon::Context) << false;
    }

    void trayShowsAndHides()
    {
        QFETCH(int, reason);
        QFETCH(bool, shows);
        // The signal is emitted as the tray icon itself would emit it; whatever state the row
        // leaves, the Show and Hide menu actions must still work afterwards.
        Q_EMIT m_form->CoolTrayIcon1->activated(QSystemTrayIcon::ActivationReason(reason));
        QCOMPARE(Shown(*m_form), shows);

        m_form->Show1->trigger();
        QVERIFY(Shown(*m_form));
        m_form->Hide1->trigger();
        QVERIFY(HiddenToTray(*m_form));
    }

    void sessionEndDisablesButtonAndNotifies()
    {
        // The button is enabled first so the test can see the end of the session turn it off.
        m_form->Button1->setEnabled(true);
        m_form->MSNPopUp1->Title = QStringLiteral("alice");
        m_form->MSNPopUp1->Text = QStringLiteral("3 new messages");
        m_form->MSNPopUp1->ScrollSpeed = m_form->MSNPopUp1->Height;
        {
            // The client connects to the gateway and waits for its first line; leaving the block
            // destroys the socket and so hangs up, like a mail client dropping the connection.
            QTcpSocket client;
            client.connectToHost(QHostAddress::LocalHost, m_form->MailGateway1->ListeningPort());
            QVERIFY(QTest::qWaitFor([&client] { return client.canReadLine(); }, WaitMs));
        }
        // The button is turned off asynchronously, hence the polling; the hang-up must produce
        // exactly one notification and no message box.
        QTRY_VERIFY_WITH_TIMEOUT(!m_form->Button1->isEnabled(), WaitMs);
        QCOMPARE(m_form->MSNPopUp1->PopUps().size(), 1);
        QVERIFY(m_boxes.isEmpty());
    }

    void notificationsSlideAwayAfterRemoveCheckedUntilTheNextList()
    {
        // After the button click a notification stays for a TimeOut of 1.
        m_form->Button1Click();
        QCOMPARE(m_form->MSNPopUp1->TimeOut, 1);
        // A new session and its listing change the texts, not how long they stay.
        Q_EMIT m_form->Screening->SessionEvent(TScreeningEvent::SessionStarted, QString());
        Q_EMIT m_form->Screening->SessionEvent(TScreeningEvent::ListingStarted, QString());
        QCOMPARE(m_form->MSNPopUp1->Text,
                 QStringLiteral("Checking possible viruses, spams and blocked messages from the server..."));
        QCOMPARE(m_form->MSNPopUp1->TimeOut, 1);
        // Only ListPrepared restores the longer TForm1::ListPreparedTimeOut.
        Q_EMIT m_form->Screening->SessionEvent(TScreeningEvent::ListPrepared, QString());
        QCOMPARE(m_form->MSNPopUp1->TimeOut, TForm1::ListPreparedTimeOut);
        // The notifications are closed before cleanup tears the form down.
        m_form->MSNPopUp1->ClosePopUps();
    }

    void notificationClickShowsWindow()
    {
        // Relies on the form starting hidden in the tray.
        QVERIFY(HiddenToTray(*m_form));
        m_form->MSNPopUp1->ScrollSpeed = m_form->MSNPopUp1->Height;
        m_form->MSNPopUp1->ShowPopUp();
        QWidget *popup = m_form->MSNPopUp1->PopUps().value(0);
        QVERIFY(popup);
        // A left click on the first notification must show the window and dismiss every
        // notification.
        QTest::mouseClick(popup, Qt::LeftButton);
        QVERIFY(Shown(*m_form));
        QVERIFY(m_form->MSNPopUp1->PopUps().isEmpty());
    }

    void aboutBoxClosesWithOk()
    {
        // The about box is looked up as a child of the form; after OK it is accepted and then
        // removed, which QTRY_VERIFY polls for.
        m_form->About1->trigger();
        auto *about = m_form->findChild<TAboutBox *>();
        QVERIFY(about && about->isVisible());
        QCOMPARE(about->windowTitle(), QStringLiteral("About"));
        QTest::mouseClick(about->OKButton, Qt::LeftButton);
        QCOMPARE(about->result(), int(QDialog::Accepted));
        QTRY_VERIFY(!m_form->findChild<TAboutBox *>());
    }

    // Each row pairs the objectName of an Options action with the class name the opened editor
    // must have.
    void optionsItemsOpenAFreshEditor_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QByteArray>("editorClass");
        QTest::newRow("Blocked Subjects") << QStringLiteral("Blocked1") << QByteArray("TfrmSubjects");
        QTest::newRow("Blocked Senders") << QStringLiteral("BlockedSenders1") << QByteArray("TfrmSenders");
        QTest::newRow("Blocked Recipients")
            << QStringLiteral("BlockedRecipientsTofield1") << QByteArray("TfrmRecipients");
    }
    void optionsItemsOpenAFreshEditor()
    {
        QFETCH(QString, action);
        QFETCH(QByteArray, editorClass);
        m_form->findChild<QAction *>(action)->trigger();
        TBlockListEditor *editor = nullptr;
        // Several editors can be children of the form at once, so the visible one is taken; if
        // more than one were visible, the last one found would win.
        for (TBlockListEditor *candidate : m_form->findChildren<TBlockListEditor *>()) {
            if (candidate->isVisible())
                editor = candidate;
        }
        QVERIFY(editor);
        QCOMPARE(QByteArray(editor->metaObject()->className()), editorClass);
        QVERIFY(m_boxes.isEmpty());
        // Removing every entry empties the in-memory list at once.
        for (int i = 0; i < editor->CheckListBox1->count(); ++i)
            editor->CheckListBox1->item(i)->setCheckState(Qt::Checked);
        editor->btnUnlistClick();
        // Picks the form's list for the editor class; the recipients list is used for any class
        // other than the first two.
        const TStringList &list = editorClass == "TfrmSubjects"  ? m_form->Lists.BlockedSubjects
                                  : editorClass == "TfrmSenders" ? m_form->Lists.BlockedSenders
                                                                 : m_form->Lists.BlockedRecipients;
        // Checked right after btnUnlistClick and before OK, so the removal does not wait for the
        // dialog to close.
        QCOMPARE(list, TStringList());
        // OK must hide the editor, again polled.
        editor->btnOKClick();
        QTRY_VERIFY(!editor->isVisible());
    }

    void setupWizardOpensSetupDialog()
    {
        // The store is filled from a data file, and the dialog is expected to list exactly one
        // entry from it.
        RegFixture store;
        QVERIFY(store.Import(RegFixture::DataFile(QStringLiteral("express-localhost.reg"))));
        m_form->SetupWizard1->trigger();
        auto *setup = m_form->findChild<TForm2 *>();
        QVERIFY(setup && setup->isVisible());
        QCOMPARE(setup->windowTitle(), QStringLiteral("Modification Needed"));
        QCOMPARE(setup->CheckListBox1->count(), 1);
        // A second click brings the open dialog forward instead of opening another.
        m_form->SetupWizard1->trigger();
        QCOMPARE(m_form->findChildren<TForm2 *>().size(), 1);
        // Button2 closes the dialog; afterwards options.txt holds Y with a CRLF line end, no box
        // was shown and the gateway still listens.
        QTest::mouseClick(setup->Button2, Qt::LeftButton);
        QTRY_VERIFY(!m_form->findChild<TForm2 *>());
        QCOMPARE(m_folder->Read(QStringLiteral("options.txt")), QByteArray("Y\r\n"));
        QVERIFY(m_boxes.isEmpty());
        QVERIFY(m_form->MailGateway1->Active());
    }

    // A server's own TLS, written by the setup while Tarnwick runs, holds from the next check on.
    void setupDialogServerTlsReachesTheGateway()
    {
        // The store stays empty here; the server's TLS setting is written straight to the folder
        // while the dialog is open, as a write from outside would be.
        RegFixture store;
        m_form->SetupWizard1->trigger();
        auto *setup = m_form->findChild<TForm2 *>();
        QVERIFY(setup);
        QVERIFY(TSettings::SaveServerTls(
            m_folder->Path(), ServerTlsKey(QStringLiteral("pop.example.org"), 1995), TUpstreamTls::Implicit));
        QTest::mouseClick(setup->Button2, Qt::LeftButton);
        QTRY_VERIFY(!m_form->findChild<TForm2 *>());
        // The host lookup ignores case, so POP.example.org finds the entry saved for
        // pop.example.org; port 110 has no entry and falls back to StartTls.
        QCOMPARE(m_form->MailGateway1->PlanFor(QStringLiteral("POP.example.org"), 1995), TTlsPlan::Implicit);
        QCOMPARE(m_form->MailGateway1->PlanFor(QStringLiteral("pop.example.org"), 110), TTlsPlan::StartTls);
    }

    // Rows give settings.ini before the save, whether file writes are capped, and the exact bytes
    // expected afterwards: a new section appended after a blank line, an entry replaced in place
    // with its neighbours kept, or the old file left byte for byte.
    void serverTlsEntryGoesThroughTheAtomicWrite_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<bool>("diskFull");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("a new section below the user's own lines")
            << QByteArray("; mine\n[Gateway]\nPort=0\n") << false
            << QByteArray("; mine\n[Gateway]\nPort=0\n\n[UpstreamServers]\npop.example.org%3A995=implicit\n");
        QTest::newRow("an entry replaced in its section, the next section kept")
            << QByteArray("[UpstreamServers]\npop.example.org%3A995=starttls\nother%3A110=starttls\n[Gateway]"
                          "\nPort=0\n")
            << false
            << QByteArray("[UpstreamServers]\npop.example.org%3A995=implicit\nother%3A110=starttls\n[Gateway]"
                          "\nPort=0\n");
        QTest::newRow("a full disk keeps the old file")
            << QByteArray("[Gateway]\nPort=0\n") << true << QByteArray("[Gateway]\nPort=0\n");
    }
    void serverTlsEntryGoesThroughTheAtomicWrite()
    {
        QFETCH(QByteArray, before);
        QFETCH(bool, diskFull);
        QFETCH(QByteArray, after);
        QVERIFY(m_folder->Write(QStringLiteral("settings.ini"), before));
        const QString key = ServerTlsKey(QStringLiteral("pop.example.org"), 995);
        bool saved = false;
        {
            // A cap of 4 bytes is below the size of the file written in that row, so the save
            // cannot complete; the optional lives only inside the block, so the cap is gone before
            // the file is read back.
            std::optional<FileSizeLimit> limit;
            if (diskFull)
                limit.emplace(rlim_t(4));
            saved = TSettings::SaveServerTls(m_folder->Path(), key, TUpstreamTls::Implicit);
        }
        // The save must report failure exactly when capped, and the file on disk must then still
        // match the original.
        QCOMPARE(saved, !diskFull);
        QCOMPARE(m_folder->Read(QStringLiteral("settings.ini")), after);
        // On success the entry must also survive a full Load of the settings.
        if (!diskFull)
            QCOMPARE(TSettings::Load(m_folder->Path()).ServerTls.value(key), TUpstreamTls::Implicit);
    }

    void webAddressLabelOpensMakerSite()
    {
        // The window is shown so the label can take the click; the link goes to the recording
        // handler, which must hold exactly MakerWebAddress.
        m_form->ShowMainWindow();
        QTest::mouseClick(m_form->Label3, Qt::LeftButton);
        QCOMPARE(m_urls, QList<QUrl>{QUrl(QString::fromLatin1(TForm1::MakerWebAddress))});
    }

  private:
    std::unique_ptr<ProgramFolder> m_folder;
    std::unique_ptr<TForm1> m_form;
    // Every message box raised during the current test, with its kind and text.
    QList<Box> m_boxes;
    QList<QUrl> m_urls;
};

// QTEST_MAIN creates the application object the widgets need and whose exec() exitEndsTheProgram
// runs.
QTEST_MAIN(TestMainWindow)
#include "TestMainWindow.moc"

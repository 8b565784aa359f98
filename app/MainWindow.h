#pragma once

#include "base/DataFiles.h"
#include "gateway/MailGateway.h"
#include "learning/LearnFromMail.h"
#include "review/BlockCommands.h"
#include "review/widgets/HSListView.h"
#include "screening/Screening.h"

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <exception>

class QAction;
class QFrame;
class QMenu;
class QProgressBar;
class QPushButton;
class QStatusBar;
class QSystemTrayIcon;
class QTreeView;
class TBlockListEditor;
class TForm2;
class TfrmUsage;
class TLearnFromMailDialog;
class TListUpdates;
class TReviewContextMenu;
class TDesktopNotifier;
class TMSNPopUp;

// A label that reacts to a left click, drawn as a web link.
class TLinkLabel : public QLabel
{
    Q_OBJECT
  public:
    explicit TLinkLabel(const QString &text, QWidget *parent = nullptr);

  Q_SIGNALS:
    void Click();

  protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};

// Tarnwick's main window: header, review area, legend, status bar, tray icon and notifications.
// It owns the gateway and the in-memory lists from start-up until the program ends.
class TForm1 : public QMainWindow
{
    Q_OBJECT
  public:
    static constexpr char ShortcutOption[] = "-shortcut";
    static constexpr char HelpFile[] = "tarnwick.html";
    static constexpr char MakerWebAddress[] = "https://tarnwick.example.org/";
    // Seconds the "list prepared" notification stays: until the user clicks or closes it.
    static constexpr int ListPreparedTimeOut = 1000000;

    // Runs the start-up sequence. programFolder holds the data files; arguments are the
    // command-line arguments without the program name.
    TForm1(const QString &programFolder, const QStringList &arguments, QWidget *parent = nullptr);
    ~TForm1() override;

    // The tray icon's two operations. Where no system tray exists, hiding minimises instead, so
    // the window stays reachable through the task bar.
    void ShowMainWindow();
    void HideMainWindow();
    bool TrayAvailable() const { return m_trayAvailable; }

    void Show1Click();
    void Hide1Click();
    void Exit1Click();
    void About1Click();
    void SetupWizard1Click();
    void Blocked1Click();
    void BlockedSenders1Click();
    void BlockedRecipientsTofield1Click();
    // Options, "Start with the desktop": writes or removes the XDG autostart entry.
    void StartWithDesktop1Click();
    // Options, "Learn from my mail…": the local folders of the user's mail clients, learned through
    // LearnSink.
    void LearnFromMail1Click();
    // Signs the account in with its OAuth2 provider, in the browser.
    void SignIn(const QByteArray &accountText);
    // The three editors that start-up creates hidden, right after this window.
    void CreateHiddenEditors();
    void Label3Click();
    void MSNPopUp1Click();
    void MailGateway1SessionClosed(TMailGateway *Sender, quint16 Error);
    void MailGateway1Error(QObject *Sender);
    // "Remove Checked".
    void Button1Click();

    // Folder of the data files, with a trailing separator.
    QString ProgramFolder;
    // First line of options.txt, read once at start-up.
    QByteArray ShowSetupDialog;
    // VirusSubjects, BlockedSubjects, BlockedSenders, BlockedRecipients and DnsblZones.
    TScreeningLists Lists;
    // The gateway hooks: relay, listing prefetch and classification.
    TScreening *Screening;

    TMailGateway *MailGateway1;
    TMSNPopUp *MSNPopUp1;
    // The desktop's notification service, unless settings.ini asks for the sliding notices only.
    TDesktopNotifier *DesktopNotifier1 = nullptr;
    QSystemTrayIcon *CoolTrayIcon1;
    QMenu *PopupMenu1;
    QAction *Show1;
    QAction *Hide1;
    QAction *Exit1;
    QAction *About1;
    QAction *SetupWizard1;
    QAction *Blocked1;
    QAction *BlockedSenders1;
    QAction *BlockedRecipientsTofield1;
    QAction *StartWithDesktop1;
    QAction *LearnFromMail1;
    // Where the header blocks learned from the user's folders go: the classifier's trainer. Without
    // one the dialog only counts them.
    TLearnSink LearnSink;

    QFrame *Panel3;
    TLinkLabel *Label3;
    QLabel *lblAccount;
    THSListView *HSListView1;
    QFrame *pnlIlkGorunum;
    QProgressBar *ProgressBar1;
    QFrame *Panel1;
    QPushButton *Button1;
    QStatusBar *StatusBar1;
    QLabel *StatusPanel0;
    QLabel *StatusNotes;
    TReviewContextMenu *PopupMenu2;
    TListUpdates *ListUpdates1;

  protected:
    // FormClose: only "Exit" closes the window; any other close hides it.
    void closeEvent(QCloseEvent *event) override;
    // Minimising hides the window to the tray.
    void changeEvent(QEvent *event) override;

  private:
    void FormCreate();
    // Start-up from the options on, once the usage dialog has closed: opens the setup dialog when
    // the mail client is not yet set up.
    void FinishStartup();
    // The rest of the start-up, once the setup dialog has closed.
    void StartupAfterSetup();
    void LoadLists();
    void OpenGateway();

    void CreateMenus();
    void CreateTray();
    QFrame *CreateHeader();
    QFrame *CreateIntroduction();
    QFrame *CreateLegendPanel();

    // Runs a user-action handler; an error it raises is shown in the error box.
    void Guarded(void (TForm1::*handler)());
    void ShowException(const std::exception &e);
    void ConnectScreening();
    void ApplyNotification(const QColor &color1, const QColor &color2, const QString &text);
    void ScreeningEvent(TScreeningEvent event, const QString &reason);
    void OpenEditor(TBlockListEditor *editor);
    void BlockListChanged(TBlockKind kind, const TStringList &entries);
    void ShowStatus(const QString &text);
    QAction *AddAction(QWidget *menu, const QString &text, const char *name, void (TForm1::*handler)());

    bool m_shortcut;
    bool m_trayAvailable;
    bool m_exitRequested = false;
    QPointer<TfrmUsage> m_usage;
    QPointer<TForm2> m_setup;
    QPointer<TLearnFromMailDialog> m_learn;
};

/*
 * The main window builds the mail gateway, the screening, the notifications and the review list.
 * It then runs start-up as a chain of non-blocking steps: FormCreate, optionally the usage dialog,
 * FinishStartup, optionally the setup dialog, and StartupAfterSetup, which loads the lists and
 * opens the gateway. The screening's signals drive the list, the progress bar, the Remove Checked
 * button and the notification texts. Menu, tray and click handlers run through Guarded, which
 * turns a std::exception into an error box. Closing the window only hides it. The program quits
 * only through Exit.
 */
#include "app/MainWindow.h"

#include "accounts/MailClientFolders.h"
#include "accounts/untAccounts.h"
#include "accounts/widgets/SetupDialog.h"
#include "app/AboutBox.h"
#include "app/Autostart.h"
#include "app/DesktopNotifier.h"
#include "app/MSNPopUp.h"
#include "app/Usage.h"
#include "base/ListUpdates.h"
#include "learning/widgets/LearnFromMailDialog.h"
#include "oauth/KeychainTokenStore.h"
#include "oauth/LocalPassword.h"
#include "oauth/OAuthTokens.h"
#include "review/widgets/BlockListEditor.h"
#include "review/widgets/ReviewContextMenu.h"
#include "screening/DnsblResolver.h"
#include "screening/Settings.h"
#include "widgets/Dialogs.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

// Resources live in the static GUI library; the linker keeps them only when referenced.
static void InitResources()
{
    // This must run before any ":/tarnwick/" path is loaded, which is why the constructor calls it
    // first.
    Q_INIT_RESOURCE(tarnwick);
}

namespace {
constexpr int WindowWidth = 702;
constexpr int WindowHeight = 460;
constexpr int WindowBorder = 5;
constexpr int HeaderHeight = 49;
constexpr int ProgramIconSize = 32;
constexpr int ProgressBarHeight = 17;
// This is only the starting range. ProgressChanged replaces both ends on every update.
constexpr int ProgressMaximum = 100;
constexpr int LegendPanelHeight = 120;
constexpr int LegendIconSize = 16;
const QColor Maroon(0x80, 0x00, 0x00);
const QColor DarkRed(0xA0, 0x00, 0x00);
const QColor LegendBackground(250, 250, 250);
const QColor LinkColor(Qt::blue);

// Category pictures in the legend's order, with their texts.
struct TLegendLine
{
    // Picks the picture ":/tarnwick/categoryN.png". The array's order, not this number, sets the
    // order of the rows.
    int Category;
    const char *Text;
};
constexpr TLegendLine LegendLines[] = {
    {0, "possible virused messages,"},
    {1, "spam messages"},
    {2, "useful messages"},
    {5, "messages from blocked senders"},
    {4, "messages of blocked subjects (From: field)"},
    {6, "messages of blocked recipients (To: field)"},
    {7, "spam learned from your earlier decisions"},
};

// An invalid colour, the default, leaves the label's palette as it is.
QLabel *WrappedLabel(const QString &text, QWidget *parent, const QColor &color = QColor())
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    if (color.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }
    return label;
}

// Builds a new frame on each call, with one row per LegendLines entry: a fixed-size icon, and text
// in the stretching column. The introduction and the legend panel each get their own copy.
QFrame *CreateLegend(QWidget *parent)
{
    auto *legend = new QFrame(parent);
    auto *layout = new QGridLayout(legend);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setVerticalSpacing(0);
    int row = 0;
    for (const TLegendLine &line : LegendLines) {
        auto *icon = new QLabel(legend);
        icon->setPixmap(QPixmap(QStringLiteral(":/tarnwick/category%1.png").arg(line.Category)));
        icon->setFixedSize(LegendIconSize, LegendIconSize);
        layout->addWidget(icon, row, 0);
        layout->addWidget(new QLabel(QString::fromLatin1(line.Text), legend), row, 1);
        ++row;
    }
    layout->setColumnStretch(1, 1);
    return legend;
}
} // namespace

TLinkLabel::TLinkLabel(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    QFont linkFont = font();
    linkFont.setUnderline(true);
    setFont(linkFont);
    QPalette linkPalette = palette();
    linkPalette.setColor(QPalette::WindowText, LinkColor);
    setPalette(linkPalette);
    setCursor(Qt::PointingHandCursor);
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent *event)
{
    // A release outside the label, after the press was dragged away, emits nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT Click();
}

// ProgramFolder always gets a trailing slash, so file names can be appended directly; "/opt/t"
// becomes "/opt/t/". Shortcut mode is on only when the first argument equals ShortcutOption.
TForm1::TForm1(const QString &programFolder, const QStringList &arguments, QWidget *parent)
    : QMainWindow(parent),
      ProgramFolder(programFolder.endsWith(QLatin1Char('/')) ? programFolder
                                                             : programFolder + QLatin1Char('/')),
      m_shortcut(!arguments.isEmpty() && arguments.first() == QLatin1String(ShortcutOption)),
      m_trayAvailable(QSystemTrayIcon::isSystemTrayAvailable())
{
    InitResources();
    setWindowTitle(QString::fromLatin1(Dialogs::ApplicationTitle));
    setWindowIcon(QIcon(QStringLiteral(":/tarnwick/tarnwick.png")));

    // The gateway comes first because the screening attaches to it at once.
    MailGateway1 = new TMailGateway(this);
    connect(MailGateway1, &TMailGateway::OnSessionClosed, this,
            [this](quint16 error) { MailGateway1SessionClosed(MailGateway1, error); });
    connect(MailGateway1, &TMailGateway::OnError, this, &TForm1::MailGateway1Error);
    connect(MailGateway1, &TMailGateway::OnShowMessage, this,
            [this](TMailGateway::TMessageKind kind, const QString &text) {
                Dialogs::ShowMessage(this,
                                     kind == TMailGateway::TMessageKind::Error ? Dialogs::TBoxKind::Error
                                                                               : Dialogs::TBoxKind::Plain,
                                     text);
            });

    Screening = new TScreening(ProgramFolder, Lists, this);
    Screening->Attach(MailGateway1);

    // The popup must exist before CreateMenus, whose StoreFailed handler writes to it.
    MSNPopUp1 = new TMSNPopUp(this);
    connect(MSNPopUp1, &TMSNPopUp::Click, this, [this] { Guarded(&TForm1::MSNPopUp1Click); });

    // CreateMenus uses Screening->Tokens(), so the screening must already exist.
    CreateMenus();
    CreateTray();

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(WindowBorder, WindowBorder, WindowBorder, WindowBorder);
    layout->addWidget(CreateHeader());

    lblAccount = new QLabel(central);
    lblAccount->setObjectName(QStringLiteral("lblAccount"));
    lblAccount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(lblAccount);

    // The introduction panel lies over the review list until the first mail check.
    auto *listArea = new QWidget(central);
    auto *listLayout = new QGridLayout(listArea);
    listLayout->setContentsMargins(0, 0, 0, 0);
    HSListView1 = new THSListView(listArea);
    listLayout->addWidget(HSListView1, 0, 0);
    // Both widgets share grid cell (0, 0) and overlap. SessionStarted hides the introduction to
    // uncover the list.
    listLayout->addWidget(CreateIntroduction(), 0, 0);
    pnlIlkGorunum->raise();
    layout->addWidget(listArea, 1);

    ProgressBar1 = new QProgressBar(central);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setRange(0, ProgressMaximum);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setFixedHeight(ProgressBarHeight);
    layout->addWidget(ProgressBar1);

    // Button1 is created inside the legend panel, so this has to come before ConnectScreening
    // wires its clicked signal.
    layout->addWidget(CreateLegendPanel());
    setCentralWidget(central);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    // The first panel belongs to the list updates; other notes go beside it, so none overwrites it.
    StatusPanel0 = new QLabel(StatusBar1);
    StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
    StatusNotes = new QLabel(StatusBar1);
    StatusNotes->setObjectName(QStringLiteral("StatusNotes"));
    StatusBar1->addWidget(StatusPanel0);
    StatusBar1->addWidget(StatusNotes, 1);
    setStatusBar(StatusBar1);

    // The menu gets pointers into Lists, so its block commands change the screening's lists
    // directly. ListChanged then asks the screening to reread them.
    PopupMenu2 = new TReviewContextMenu(
        HSListView1, ProgramFolder,
        TBlockLists{&Lists.BlockedSubjects, &Lists.BlockedSenders, &Lists.BlockedRecipients}, this);
    connect(PopupMenu2, &TReviewContextMenu::ListChanged, this, [this] { Screening->ListsChanged(); });
    ListUpdates1 = new TListUpdates(ProgramFolder, this);
    connect(ListUpdates1, &TListUpdates::ListUpdated, this,
            [this] { StatusPanel0->setText(QString::fromLatin1(TListUpdates::UpdatedText)); });

    ConnectScreening();
    resize(WindowWidth, WindowHeight);
    // After the resize, the window's centre is moved onto the centre of the primary screen's work
    // area.
    move(QGuiApplication::primaryScreen()->availableGeometry().center() - rect().center());

    // FormCreate runs last, once every widget and connection it relies on exists.
    FormCreate();
}

TForm1::~TForm1()
{
    // The gateway closes its sessions as it goes, while the screening is still whole; the window,
    // half destroyed by then, hears nothing of it.
    MailGateway1->disconnect(this);
    // The gateway is deleted here, before QObject's teardown of the children, while the screening
    // it calls into is still whole.
    delete MailGateway1;
    // A usage dialog still open would otherwise finish the start-up of a dying window.
    delete m_usage.data();
}

void TForm1::CreateMenus()
{
    About1 = AddAction(menuBar(), QStringLiteral("About"), "About1", &TForm1::About1Click);
    SetupWizard1 =
        AddAction(menuBar(), QStringLiteral("Setup Wizard"), "SetupWizard1", &TForm1::SetupWizard1Click);
    QMenu *options = menuBar()->addMenu(QStringLiteral("Options"));
    options->setObjectName(QStringLiteral("Options1"));
    Blocked1 = AddAction(options, QStringLiteral("Blocked Subjects"), "Blocked1", &TForm1::Blocked1Click);
    BlockedSenders1 = AddAction(options, QStringLiteral("Blocked Senders (From: field)"), "BlockedSenders1",
                                &TForm1::BlockedSenders1Click);
    BlockedRecipientsTofield1 =
        AddAction(options, QStringLiteral("Blocked Recipients (To: field)"), "BlockedRecipientsTofield1",
                  &TForm1::BlockedRecipientsTofield1Click);
    LearnFromMail1 = AddAction(options, QStringLiteral("Learn from my mail…"), "LearnFromMail1",
                               &TForm1::LearnFromMail1Click);
    options->addSeparator();
    StartWithDesktop1 = options->addAction(QStringLiteral("Start with the desktop"));
    StartWithDesktop1->setObjectName(QStringLiteral("StartWithDesktop1"));
    StartWithDesktop1->setCheckable(true);
    // The tick is read from the autostart state on disk at start-up, not kept in the settings.
    StartWithDesktop1->setChecked(Autostart::IsEnabled());
    connect(StartWithDesktop1, &QAction::triggered, this,
            [this] { Guarded(&TForm1::StartWithDesktop1Click); });
    // Accounts whose provider takes no password sign in here, in the browser.
    QAction *signIn = options->addAction(QStringLiteral("Sign in…"));
    signIn->setObjectName(QStringLiteral("SignIn1"));
    connect(signIn, &QAction::triggered, this, [this] {
        auto *ask = new QInputDialog(this);
        ask->setAttribute(Qt::WA_DeleteOnClose);
        ask->setWindowTitle(QStringLiteral("Sign in"));
        ask->setLabelText(
            QStringLiteral("The account to sign in, as your email client logs in (account#server):"));
        connect(ask, &QInputDialog::textValueSelected, this,
                [this](const QString &text) { SignIn(text.trimmed().toUtf8()); });
        ask->open();
    });
    // The password a client logs in with to an OAuth2 account: the next login's becomes it.
    QAction *resetPassword = options->addAction(QStringLiteral("Reset local password…"));
    resetPassword->setObjectName(QStringLiteral("ResetLocalPassword1"));
    connect(resetPassword, &QAction::triggered, this, [this] {
        auto *ask = new QInputDialog(this);
        ask->setAttribute(Qt::WA_DeleteOnClose);
        ask->setWindowTitle(QStringLiteral("Reset local password"));
        ask->setLabelText(QStringLiteral("The account whose password to reset (account#server):"));
        connect(ask, &QInputDialog::textValueSelected, this, [this](const QString &text) {
            const QByteArray account = text.trimmed().toUtf8();
            // A false result means the stored password file could not be removed, so the box names
            // the file's path.
            if (Screening->ResetLocalPassword(account))
                ShowStatus(
                    QStringLiteral("The next password your email client logs in to %1 with becomes its "
                                   "password in Tarnwick.")
                        .arg(text.trimmed()));
            else
                Dialogs::ShowMessage(this, Dialogs::TBoxKind::Error,
                                     QStringLiteral("Cannot remove %1.")
                                         .arg(QDir::toNativeSeparators(
                                             LocalPassword::PathOf(Screening->ProgramFolder(), account))));
        });
        ask->open();
    });
    connect(Screening->Tokens(), &TOAuthTokens::SignInNeeded, this,
            [this](const QByteArray &, const QString &why) { ShowStatus(why); });
    Screening->Tokens()->SetStore(std::make_unique<TKeychainTokenStore>());
    // Without a Secret Service the sign-in ends with the program: the user hears so at once, in a
    // notification the first time (each renewal writes again) and in the status bar every time.
    connect(Screening->Tokens(), &TOAuthTokens::StoreFailed, this,
            [this, told = false](const QString &why) mutable {
                QString text = why;
                // The first letter is raised and a full stop added: "no keyring" becomes "No
                // keyring." An empty reason shows as just ".".
                if (!text.isEmpty())
                    text[0] = text.at(0).toUpper();
                text += QLatin1Char('.');
                ShowStatus(text);
                if (std::exchange(told, true))
                    return;
                MSNPopUp1->Title = QStringLiteral("Tarnwick");
                MSNPopUp1->Text = text;
                MSNPopUp1->ShowPopUp();
            });
    // A client's login to an account without a sign-in opens the browser too.
    Screening->Tokens()->SetBrowser([](const QUrl &url) {
        Dialogs::OpenUrl(url);
        return true;
    });
    connect(Screening->Tokens(), &TOAuthTokens::SignInFinished, this,
            [this](const QByteArray &accountText, bool ok, const QString &why) {
                const QString account = QString::fromUtf8(accountText);
                ShowStatus(ok ? QStringLiteral("Signed in to %1.").arg(account)
                              : QStringLiteral("Sign-in to %1 failed: %2.").arg(account, why));
            });
}

void TForm1::SignIn(const QByteArray &accountText)
{
    const QString account = QString::fromUtf8(accountText);
    QString error;
    // A refusal to start is shown as a box. A started sign-in reports its end later through
    // SignInFinished.
    if (!Screening->Tokens()->StartSignIn(accountText, &error)) {
        Dialogs::ShowMessage(this, Dialogs::TBoxKind::Error,
                             QStringLiteral("Sign-in to %1 failed: %2.").arg(account, error));
        return;
    }
    ShowStatus(QStringLiteral("Finish the sign-in to %1 in your web browser.").arg(account));
}

void TForm1::StartWithDesktop1Click()
{
    QString error;
    // By the time triggered fires, the action has already toggled, so isChecked() is the state the
    // user asked for.
    if (!Autostart::SetEnabled(StartWithDesktop1->isChecked(), QCoreApplication::applicationFilePath(),
                               &error))
        Dialogs::ShowMessage(this, Dialogs::TBoxKind::Error, error);
    // The tick shows what is on disk, also after a failure.
    StartWithDesktop1->setChecked(Autostart::IsEnabled());
}

void TForm1::CreateTray()
{
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Show1 = AddAction(PopupMenu1, QStringLiteral("Show"), "Show1", &TForm1::Show1Click);
    Hide1 = AddAction(PopupMenu1, QStringLiteral("Hide"), "Hide1", &TForm1::Hide1Click);
    Exit1 = AddAction(PopupMenu1, QStringLiteral("Exit"), "Exit1", &TForm1::Exit1Click);

    // The icon is always created but shown only when a tray exists. Without one, HideMainWindow
    // minimises instead.
    CoolTrayIcon1 = new QSystemTrayIcon(QIcon(QStringLiteral(":/tarnwick/tray.png")), this);
    CoolTrayIcon1->setObjectName(QStringLiteral("CoolTrayIcon1"));
    CoolTrayIcon1->setContextMenu(PopupMenu1);
    connect(CoolTrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A single or double click shows the window. A context click opens PopupMenu1
                // through setContextMenu.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    Guarded(&TForm1::Show1Click);
            });
    if (m_trayAvailable)
        CoolTrayIcon1->show();
}

QFrame *TForm1::CreateHeader()
{
    Panel3 = new QFrame(this);
    Panel3->setObjectName(QStringLiteral("Panel3"));
    Panel3->setFixedHeight(HeaderHeight);
    auto *layout = new QHBoxLayout(Panel3);
    layout->setContentsMargins(0, 0, 0, 0);

    auto *icon = new QLabel(Panel3);
    icon->setPixmap(QPixmap(QStringLiteral(":/tarnwick/tarnwick.png")));
    icon->setFixedSize(ProgramIconSize, ProgramIconSize);
    auto *logo = new QLabel(Panel3);
    logo->setPixmap(QPixmap(QStringLiteral(":/tarnwick/logo.png")));
    layout->addWidget(icon);
    layout->addWidget(logo);
    layout->addStretch();

    auto *more = new QVBoxLayout;
    more->setSpacing(0);
    more->addStretch();
    more->addWidget(new QLabel(QStringLiteral("More software are available at "), Panel3));
    Label3 = new TLinkLabel(QString::fromLatin1(MakerWebAddress), Panel3);
    Label3->setObjectName(QStringLiteral("Label3"));
    connect(Label3, &TLinkLabel::Click, this, [this] { Guarded(&TForm1::Label3Click); });
    more->addWidget(Label3);
    more->addStretch();
    layout->addLayout(more);
    return Panel3;
}

QFrame *TForm1::CreateIntroduction()
{
    pnlIlkGorunum = new QFrame(this);
    pnlIlkGorunum->setObjectName(QStringLiteral("pnlIlkGorunum"));
    pnlIlkGorunum->setFrameStyle(QFrame::Box | QFrame::Plain);
    pnlIlkGorunum->setAutoFillBackground(true);
    QPalette white = pnlIlkGorunum->palette();
    white.setColor(QPalette::Window, Qt::white);
    pnlIlkGorunum->setPalette(white);

    auto *layout = new QVBoxLayout(pnlIlkGorunum);
    // The empty label works as a spacer above the first paragraph.
    layout->addWidget(new QLabel(QString(), pnlIlkGorunum));
    layout->addWidget(
        WrappedLabel(QStringLiteral("Virus and spam filtering software which can remove unwanted "
                                    "emails without downloading them on the client side before "
                                    "checking."),
                     pnlIlkGorunum));
    layout->addWidget(WrappedLabel(
        QStringLiteral(
            "Email filtering software which sits behind an email client such as Outlook Express. It "
            "wakes up when the client starts checking email messages from the account and lists "
            "messages classifying them in the following categories :"),
        pnlIlkGorunum));

    QFrame *pnlRenkler = CreateLegend(pnlIlkGorunum);
    pnlRenkler->setObjectName(QStringLiteral("pnlRenkler"));
    pnlRenkler->setAutoFillBackground(true);
    QPalette legendPalette = pnlRenkler->palette();
    legendPalette.setColor(QPalette::Window, LegendBackground);
    pnlRenkler->setPalette(legendPalette);
    layout->addWidget(pnlRenkler);

    layout->addWidget(WrappedLabel(
        QStringLiteral(
            "Selected messages are removed from the remote account. In other words, viruses and spams "
            "do not pass through the local machine instead they are totally removed from the server. "
            "Other useful messages pass through the software to the email client (i.e Outlook "
            "Express) providing a neat and clean environment for your important archives."),
        pnlIlkGorunum));
    layout->addWidget(WrappedLabel(QStringLiteral("IMPORTANT: If existing, please disable email scanning of "
                                                  "anti-virus installed, so that Tarnwick can check emails."),
                                   pnlIlkGorunum, Maroon));
    layout->addStretch();
    return pnlIlkGorunum;
}

QFrame *TForm1::CreateLegendPanel()
{
    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    // The fixed height is why the remove warning shares a row with the button below.
    Panel1->setFixedHeight(LegendPanelHeight);
    auto *layout = new QHBoxLayout(Panel1);
    layout->setContentsMargins(0, 0, 0, 0);

    auto *left = new QFrame(Panel1);
    left->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    auto *leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(4, 2, 4, 2);
    leftLayout->setSpacing(0);
    leftLayout->addWidget(new QLabel(QStringLiteral("Emails listed above are classified as follows:"), left));
    leftLayout->addWidget(CreateLegend(left));
    leftLayout->addStretch();

    auto *right = new QFrame(Panel1);
    right->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    auto *rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(4, 2, 4, 2);
    rightLayout->addWidget(
        WrappedLabel(QStringLiteral("Emails to be removed from email account at the server are "
                                    "checked as default. Please check the emails you want to "
                                    "remove. You may sort the list by clicking on appropriate "
                                    "column title."),
                     right));
    // The warning and its button share a row, so every line fits the panel's fixed height.
    auto *removeRow = new QHBoxLayout;
    removeRow->addWidget(
        WrappedLabel(QStringLiteral("The button \"Remove checked\" will REMOVE checked emails "
                                    "previewed from the server and will allow email client to "
                                    "RECEIVE emails unchecked."),
                     right, DarkRed),
        1);
    Button1 = new QPushButton(QStringLiteral("Remove Checked"), right);
    Button1->setObjectName(QStringLiteral("Button1"));
    QFont bold = Button1->font();
    bold.setBold(true);
    Button1->setFont(bold);
    // The button stays disabled until the screening signals ReviewReady.
    Button1->setEnabled(false);
    removeRow->addWidget(Button1, 0, Qt::AlignBottom);
    rightLayout->addLayout(removeRow);

    layout->addWidget(left);
    layout->addWidget(right, 1);
    // The panel stays hidden until a session starts, when the introduction gives way to it.
    Panel1->hide();
    return Panel1;
}

QAction *TForm1::AddAction(QWidget *menu, const QString &text, const char *name, void (TForm1::*handler)())
{
    auto *action = new QAction(text, this);
    action->setObjectName(QString::fromLatin1(name));
    // Every action built here runs its handler through Guarded, so a thrown std::exception becomes
    // an error box instead of escaping the event loop.
    connect(action, &QAction::triggered, this, [this, handler] { Guarded(handler); });
    menu->addAction(action);
    return action;
}

void TForm1::FormCreate()
{
    // Both downloads run in the background; a finished one is read by the list loading below.
    QString updatesError;
    // A failure to start the update download only leaves a status note. Start-up goes on either
    // way.
    if (!ListUpdates1->Start(TSettings::Load(ProgramFolder).UpdatesServer, &updatesError))
        ShowStatus(QStringLiteral("Updates/Server in settings.ini: %1").arg(updatesError));
    if (!m_shortcut) {
        FinishStartup();
        return;
    }
    // In shortcut mode, the help file opens in the desktop's viewer before the usage dialog
    // appears.
    Dialogs::OpenUrl(QUrl::fromLocalFile(ProgramFolder + QLatin1String(HelpFile)));
    // Shown without a nested event loop; the start-up goes on when the dialog closes.
    m_usage = new TfrmUsage(this);
    m_usage->setAttribute(Qt::WA_DeleteOnClose);
    m_usage->setWindowModality(Qt::ApplicationModal);
    connect(m_usage, &TfrmUsage::SetupRequested, this, [this] { Guarded(&TForm1::SetupWizard1Click); });
    // finished fires whether the dialog is accepted or rejected, so start-up always continues.
    connect(m_usage, &QDialog::finished, this, &TForm1::FinishStartup);
    m_usage->show();
}

void TForm1::FinishStartup()
{
    // The options are stored on the window, and ClientSetupNeeded decides from them whether setup
    // must run first.
    ShowSetupDialog = DataFiles::ReadOptions(ProgramFolder);
    if (untAccounts::ClientSetupNeeded(ShowSetupDialog)) {
        Guarded(&TForm1::SetupWizard1Click);
        // m_setup is null here if the wizard threw before creating its dialog. Start-up then goes
        // on at once instead of waiting.
        if (m_setup) {
            // Without a nested event loop: the start-up goes on when the dialog closes.
            connect(m_setup, &QDialog::finished, this, &TForm1::StartupAfterSetup);
            return;
        }
    }
    StartupAfterSetup();
}

void TForm1::StartupAfterSetup()
{
    try {
        Button1->setEnabled(false);
        // If a required list fails to load, the exception skips OpenGateway, so no client is
        // served. The error is shown and the window is still shown or hidden below.
        LoadLists();
        // Opened last, so no mail client is served while a start-up dialog is open.
        OpenGateway();
    } catch (const std::exception &e) {
        ShowException(e);
    }
    // A shortcut start opens the window. A normal start goes straight to the tray, or to
    // minimised.
    if (m_shortcut)
        ShowMainWindow();
    else
        HideMainWindow();
}

void TForm1::LoadLists()
{
    const auto path = [this](const char *name) { return ProgramFolder + QLatin1String(name); };
    // These four lists have no catch here, so a failure ends StartupAfterSetup's try block.
    Lists.VirusSubjects = DataFiles::LoadList(path(DataFiles::VirusListFile));
    Lists.BlockedSubjects = DataFiles::LoadList(path(DataFiles::SubjectListFile));
    Lists.BlockedSenders = DataFiles::LoadList(path(DataFiles::SenderListFile));
    Lists.BlockedRecipients = DataFiles::LoadList(path(DataFiles::RecipientListFile));
    try {
        Lists.DnsblZones = DataFiles::LoadList(path(DataFiles::DnsblListFile));
    } catch (const std::exception &) {
        // Without a zone list, classification simply makes no blocklist queries.
        Lists.DnsblZones.clear();
    }
    // The screening rereads the lists only once all five are assigned.
    Screening->ListsChanged();
}

void TForm1::OpenGateway()
{
    const TSettings settings = TSettings::Load(ProgramFolder);
    MailGateway1->Addr = settings.GatewayAddr;
    MailGateway1->Port = settings.GatewayPort;
    // Seconds become milliseconds, so 30 s gives 30000 ms. The DNSBL timeout is already in
    // milliseconds and is copied as is.
    Screening->Times.AnswerTimeoutMs = settings.AnswerTimeoutSec * 1000;
    Screening->Times.KeepAliveMs = settings.KeepAliveSec * 1000;
    Screening->Times.AnswerDeadlineMs = settings.AnswerDeadlineSec * 1000;
    Screening->Times.DnsblDeadlineMs = settings.DnsblTimeoutMs;
    Screening->RemoveMode = settings.RemoveMode;
    Screening->Pipelining = settings.Pipelining;
    // Learning starts before Learner() is read for the sink below.
    Screening->StartLearning(settings.Learning);
    // With learning off, nothing offers to learn.
    LearnFromMail1->setEnabled(settings.Learning.Enabled);
    if (settings.Learning.Enabled) {
        // A message is named by its header's digest, so learning the same folder again changes
        // nothing.
        LearnSink = [learner = QPointer<TLearner>(Screening->Learner())](const QByteArray &header,
                                                                         bool unwanted) {
            // The QPointer makes the sink do nothing once the learner is gone. The key is "mail\n"
            // followed by the header's 64-character hex SHA-256.
            if (learner)
                learner->Train("mail\n" +
                                   QCryptographicHash::hash(header, QCryptographicHash::Sha256).toHex(),
                               header, unwanted);
        };
    }
    // The notifier is made at most once. With the setting off, notices keep using the sliding
    // window.
    if (settings.DesktopNotifications && !DesktopNotifier1) {
        DesktopNotifier1 = new TDesktopNotifier(QDBusConnection::sessionBus(), this);
        MSNPopUp1->UseDesktopNotifier(DesktopNotifier1);
    }
    Screening->Resolver()->SetTimeoutMs(settings.DnsblTimeoutMs);
    QString dnsError;
    // A bad DNSBL server only leaves a status note. The gateway still opens.
    if (!Screening->Resolver()->SetServer(settings.DnsblServer, &dnsError))
        ShowStatus(QStringLiteral("Dnsbl/Server in settings.ini: %1").arg(dnsError));
    MailGateway1->UpstreamTls = settings.UpstreamTls;
    MailGateway1->ServerTls = settings.ServerTls;
    if (!settings.UpstreamTlsUnknown.isEmpty())
        ShowStatus(QStringLiteral("Tls in the [Upstream] section of settings.ini is \"%1\"; "
                                  "auto applies (the values are auto, implicit, starttls and off).")
                       .arg(QString::fromUtf8(settings.UpstreamTlsUnknown)));
    QList<QSslCertificate> caCertificates;
    if (!settings.UpstreamCaFile.isEmpty()) {
        QString caError;
        // A CA file error shows a box, and the gateway then opens with whatever list came back.
        caCertificates = settings.LoadUpstreamCaFile(ProgramFolder, &caError);
        if (!caError.isEmpty())
            Dialogs::ShowMessage(this, Dialogs::TBoxKind::Error,
                                 QStringLiteral("CaFile in the [Upstream] section of settings.ini: %1.\n\n"
                                                "Mail servers are checked against the system's certificate "
                                                "authorities only, so a self-signed server will be refused.")
                                     .arg(caError));
    }
    // This is always called, so without a CaFile the gateway gets an empty list.
    MailGateway1->SetUpstreamCaCertificates(caCertificates);
    QString errorText;
    // A non-empty errorText is shown as a plain box, with advice to change the port in
    // settings.ini.
    MailGateway1->Open(errorText);
    if (!errorText.isEmpty())
        Dialogs::ShowMessage(this, Dialogs::TBoxKind::Plain,
                             errorText +
                                 QStringLiteral("\n\nTo listen on another port, set Port in the [Gateway] "
                                                "section of %1 and start Tarnwick again.")
                                     .arg(ProgramFolder + QLatin1String(TSettings::FileName)));
}

void TForm1::Guarded(void (TForm1::*handler)())
{
    // Only std::exception is caught. Any other thrown type passes through.
    try {
        (this->*handler)();
    } catch (const std::exception &e) {
        ShowException(e);
    }
}

void TForm1::ShowException(const std::exception &e)
{
    QString text = QString::fromStdString(e.what());
    // A full stop is added only if missing: "Disk full" becomes "Disk full.".
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    Dialogs::ShowMessage(this, Dialogs::TBoxKind::Error, text);
}

void TForm1::ShowMainWindow()
{
    // showNormal brings the window back from both hidden and minimised. raise and activateWindow
    // then put it in front.
    showNormal();
    raise();
    activateWindow();
}

void TForm1::HideMainWindow()
{
    // Without a tray, a hidden window would have no icon to bring it back, so it is minimised
    // instead.
    if (m_trayAvailable)
        hide();
    else
        showMinimized();
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // Only Exit sets this flag. Every other close, such as the title bar's button, is refused and
    // hides the window.
    if (m_exitRequested) {
        event->accept();
        QCoreApplication::quit();
        return;
    }
    event->ignore();
    HideMainWindow();
}

void TForm1::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Hidden from the queue: hiding inside the state change confuses some window managers.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && m_trayAvailable)
        QMetaObject::invokeMethod(this, &TForm1::HideMainWindow, Qt::QueuedConnection);
}

void TForm1::Show1Click()
{
    ShowMainWindow();
}

void TForm1::Hide1Click()
{
    HideMainWindow();
}

void TForm1::Exit1Click()
{
    // The flag is set before close() so that closeEvent accepts and quits.
    m_exitRequested = true;
    close();
}

void TForm1::About1Click()
{
    auto *box = new TAboutBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
}

void TForm1::SetupWizard1Click()
{
    // Only one setup dialog exists at a time. A second request raises the open one.
    if (m_setup) {
        m_setup->raise();
        return;
    }
    // Over the usage dialog when it is open, so the setup dialog is not hidden behind it.
    m_setup = new TForm2(ProgramFolder, m_usage ? static_cast<QWidget *>(m_usage) : this);
    m_setup->setAttribute(Qt::WA_DeleteOnClose);
    // The setup moves a rewritten account's TLS into settings.ini; the next check must use it.
    connect(m_setup, &QDialog::finished, this,
            [this] { MailGateway1->ServerTls = TSettings::Load(ProgramFolder).ServerTls; });
    // The learn request is wired only if learning is on when the dialog is made.
    if (LearnFromMail1->isEnabled())
        connect(m_setup, &TForm2::LearnFromMailRequested, this,
                [this] { Guarded(&TForm1::LearnFromMail1Click); });
    m_setup->open();
}

void TForm1::LearnFromMail1Click()
{
    // Only one learn dialog exists at a time. A closed one deletes itself and the next click
    // builds it again.
    if (!m_learn) {
        m_learn = new TLearnFromMailDialog(MailClientFolders::DetectForUser(), LearnSink, this);
        m_learn->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_learn->show();
    m_learn->raise();
    m_learn->activateWindow();
}

void TForm1::OpenEditor(TBlockListEditor *editor)
{
    // A fresh editor each time, so it shows the file as block commands have left it.
    editor->setAttribute(Qt::WA_DeleteOnClose);
    // Saving in the editor updates Lists through BlockListChanged.
    connect(editor, &TBlockListEditor::ListChanged, this, &TForm1::BlockListChanged);
    editor->open();
}

void TForm1::Blocked1Click()
{
    OpenEditor(new TfrmSubjects(ProgramFolder, this));
}

void TForm1::BlockedSenders1Click()
{
    OpenEditor(new TfrmSenders(ProgramFolder, this));
}

void TForm1::BlockedRecipientsTofield1Click()
{
    OpenEditor(new TfrmRecipients(ProgramFolder, this));
}

void TForm1::BlockListChanged(TBlockKind kind, const TStringList &entries)
{
    // An entry removed in an editor stops ticking mail at once, not only after the next start.
    TStringList &list = kind == TBlockKind::Subject  ? Lists.BlockedSubjects
                        : kind == TBlockKind::Sender ? Lists.BlockedSenders
                                                     : Lists.BlockedRecipients;
    list = entries;
    Screening->ListsChanged();
}

void TForm1::CreateHiddenEditors()
{
    // They read their files once; a missing file is reported here, during start-up.
    for (TBlockListEditor *editor :
         {static_cast<TBlockListEditor *>(new TfrmSubjects(ProgramFolder, this)),
          static_cast<TBlockListEditor *>(new TfrmSenders(ProgramFolder, this)),
          static_cast<TBlockListEditor *>(new TfrmRecipients(ProgramFolder, this))})
        editor->hide();
}

void TForm1::ShowStatus(const QString &text)
{
    // Only the notes label changes, so the list-update text in StatusPanel0 stays.
    StatusNotes->setText(text);
}

void TForm1::Label3Click()
{
    Dialogs::OpenUrl(QUrl(QString::fromLatin1(MakerWebAddress)));
}

void TForm1::MSNPopUp1Click()
{
    ShowMainWindow();
}

void TForm1::MailGateway1SessionClosed(TMailGateway *, quint16)
{
    // The ended session's rows went with it; another session's review may still be waiting.
    if (!Screening->ReviewPending())
        Button1->setEnabled(false);
    // Shows whatever Title and Text the screening events last set, such as the text of a check
    // that was cancelled.
    MSNPopUp1->ShowPopUp();
}

void TForm1::Button1Click()
{
    lblAccount->clear();
    // Every later notification stays one second until some event sets TimeOut again, as
    // ListPrepared does.
    MSNPopUp1->TimeOut = 1;
    MSNPopUp1->ClosePopUps();
    // If the removal does not go ahead, the window stays open and the button stays enabled, so the
    // user can try again.
    if (!Screening->RemoveChecked())
        return;
    HideMainWindow();
    Button1->setEnabled(false);
}

// This only sets the fields. The caller, or a later ShowPopUp, decides when the notice is shown.
void TForm1::ApplyNotification(const QColor &color1, const QColor &color2, const QString &text)
{
    MSNPopUp1->GradientColor1 = color1;
    MSNPopUp1->GradientColor2 = color2;
    MSNPopUp1->Title = QStringLiteral("Tarnwick");
    MSNPopUp1->Text = text;
}

void TForm1::ScreeningEvent(TScreeningEvent event, const QString &reason)
{
    switch (event) {
    // This case, ListingStarted and Cancelled only prepare the text. It is shown when the session
    // closes.
    case TScreeningEvent::SessionStarted:
        pnlIlkGorunum->hide();
        Panel1->show();
        ApplyNotification(QColor(255, 250, 250), QColor(250, 240, 240),
                          QStringLiteral("Connecting to the email account..."));
        return;
    case TScreeningEvent::ListingStarted:
        MSNPopUp1->Title = QStringLiteral("Tarnwick");
        MSNPopUp1->Text =
            QStringLiteral("Checking possible viruses, spams and blocked messages from the server...");
        return;
    case TScreeningEvent::ListPrepared:
        ApplyNotification(
            QColor(250, 240, 240), QColor(250, 160, 160),
            QStringLiteral("New email list has been prepared. Please CLICK HERE to see new email "
                           "messages summary."));
        // It stays until clicked or closed.
        MSNPopUp1->TimeOut = ListPreparedTimeOut;
        MSNPopUp1->ShowPopUp();
        return;
    case TScreeningEvent::NotScreened:
        MSNPopUp1->Text =
            QStringLiteral("The new messages were not screened: %1. Your email client receives them "
                           "unchanged.")
                .arg(reason);
        MSNPopUp1->ShowPopUp();
        return;
    case TScreeningEvent::Cancelled:
        MSNPopUp1->Text = QStringLiteral("The mail check was cancelled: %1.").arg(reason);
        return;
    case TScreeningEvent::HeldUnproven: {
        const QString text =
            Screening->RemoveMode == TRemoveMode::Hide
                ? QStringLiteral("Your email client was shown an empty mailbox: %1, so Tarnwick could not "
                                 "tell your held messages from the rest. Nothing was deleted; the next check "
                                 "tries again.")
                      .arg(reason)
                : QStringLiteral("Your email client could not download any message: %1, so Tarnwick could "
                                 "not tell your held messages from the rest. Nothing was deleted; the next "
                                 "check tries again.")
                      .arg(reason);
        ShowStatus(text);
        MSNPopUp1->Text = text;
        MSNPopUp1->ShowPopUp();
        return;
    }
    case TScreeningEvent::Held: {
        // The client could not wait; the user's review goes on without it.
        const QString text =
            QStringLiteral("Your email client has received its messages without the review (%1). "
                           "Tick what to remove and press Remove Checked: it applies at the next check.")
                .arg(reason);
        ShowStatus(text);
        MSNPopUp1->Text = text;
        MSNPopUp1->ShowPopUp();
        return;
    }
    case TScreeningEvent::HeldUnreviewed: {
        const QString text =
            QStringLiteral("Your email client has received its messages without the review (%1). They "
                           "come up for review at this account's next check.")
                .arg(reason);
        ShowStatus(text);
        MSNPopUp1->Text = text;
        MSNPopUp1->ShowPopUp();
        return;
    }
    case TScreeningEvent::Decided:
        // The screening's reason is shown as the whole text, unchanged.
        MSNPopUp1->Text = reason;
        MSNPopUp1->ShowPopUp();
        return;
    case TScreeningEvent::SignInNeeded: {
        const QString text = QStringLiteral("Your email client could not log in: %1.").arg(reason);
        ShowStatus(text);
        MSNPopUp1->Text = text;
        MSNPopUp1->ShowPopUp();
        return;
    }
    }
}

void TForm1::ConnectScreening()
{
    // The view gets the rows once at start-up, then again on each OnScreenChanged and ReviewReady.
    HSListView1->SetRows(Screening->ReviewedRows());
    connect(Button1, &QPushButton::clicked, this, [this] { Guarded(&TForm1::Button1Click); });
    connect(Screening, &TScreening::SessionEvent, this, &TForm1::ScreeningEvent);
    connect(Screening, &TScreening::OnScreenChanged, this, [this] {
        HSListView1->SetRows(Screening->ReviewedRows());
        // Once nothing is on screen, the account name is cleared with it.
        if (!Screening->AnythingOnScreen())
            lblAccount->clear();
    });
    connect(Screening, &TScreening::AccountShown, lblAccount, &QLabel::setText);
    connect(Screening, &TScreening::ProgressChanged, this, [this](int minimum, int maximum, int position) {
        // Both ends of the range are set on every update, so the screening can change its scale in
        // the middle of a check.
        ProgressBar1->setRange(minimum, maximum);
        ProgressBar1->setValue(position);
    });
    connect(Screening, &TScreening::ReviewReady, this, [this](TReviewModel *) {
        HSListView1->SetRows(Screening->ReviewedRows());
        // A ready review enables removal and brings the window to the front, from the tray if need
        // be.
        Button1->setEnabled(true);
        ShowMainWindow();
    });
    connect(Screening, &TScreening::ReviewClosed, this, [this] { Button1->setEnabled(false); });
    connect(Screening, &TScreening::StatusMessage, this, &TForm1::ShowStatus);
}

void TForm1::MailGateway1Error(QObject *)
{
    // Socket errors on client connections need no answer: the session closes by itself.
}

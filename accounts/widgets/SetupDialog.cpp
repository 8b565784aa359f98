/*
 * Builds the setup dialog that shows the registry store's POP3 accounts and the Linux mail
 * clients' accounts in one checkable list, and points the ticked ones at the local gateway. The
 * constructor lays out three panels and calls FormCreate, which fills the list so that item i is
 * AccountKeys[i] and the items after those follow ClientAccounts in order. A click walks the
 * registry accounts through ChangeAccountsFrom, which can pause on a message box and resume at the
 * next index. It then runs ChangeClientAccounts, shows the restart warning and ends in
 * OfferLearning. Every close passes through done, which writes the options file.
 */
#include "accounts/widgets/SetupDialog.h"

#include "accounts/ClientBackup.h"
#include "accounts/MailClientFolders.h"
#include "base/Bytes.h"
#include "base/DataFiles.h"
#include "gateway/MailGateway.h"
#include "screening/Settings.h"
#include "widgets/Dialogs.h"

#include <QCheckBox>
#include <QDir>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMetaMethod>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {
// Every label made by NewLabel has this fixed width, which sets how wide the panels and so the
// dialog become.
constexpr int TextWidth = 420;
constexpr int ListHeight = 90;
// Port assumed when the settings give none that ResolvePort accepts; the manual instructions and
// the clients' rewrite both fall back to it.
constexpr quint16 DefaultPop3Port = 110;

QLabel *NewLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Plain text: "<servername>" is part of the instructions, not a tag.
    label->setTextFormat(Qt::PlainText);
    label->setFixedWidth(TextWidth);
    return label;
}

// Moves the label into a sunken box frame with a layout of its own and returns the frame, which
// the caller then adds to its panel's layout.
QFrame *NewBevel(QLabel *label, QWidget *parent)
{
    auto *bevel = new QFrame(parent);
    bevel->setFrameStyle(QFrame::Box | QFrame::Sunken);
    auto *layout = new QVBoxLayout(bevel);
    label->setParent(bevel);
    layout->addWidget(label);
    return bevel;
}
} // namespace

TForm2::TForm2(const QString &programFolder, QWidget *parent)
    : QDialog(parent), m_programFolder(programFolder)
{
    setWindowTitle(QStringLiteral("Modification Needed"));

    // Panel3 holds the bold heading, Panel1 the automatic change, and Panel2 the manual
    // instructions with the close row; they are stacked in that order.
    Panel3 = new QFrame(this);
    Panel3->setObjectName(QStringLiteral("Panel3"));
    Label1 =
        NewLabel(QStringLiteral("In order to use the software, a modification is needed in your settings "
                                "of your email client software"),
                 Panel3);
    Label1->setObjectName(QStringLiteral("Label1"));
    QFont bold = Label1->font();
    bold.setBold(true);
    Label1->setFont(bold);
    Label1->setWordWrap(true);
    (new QVBoxLayout(Panel3))->addWidget(Label1);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Label2 = NewLabel(QStringLiteral("Change settings automatically to your email client software \n"
                                     "*Outlook 98\n*Outlook 2000\n*Outlook Express"),
                      Panel1);
    Label2->setObjectName(QStringLiteral("Label2"));
    CheckListBox1 = new QListWidget(Panel1);
    CheckListBox1->setObjectName(QStringLiteral("CheckListBox1"));
    CheckListBox1->setFixedHeight(ListHeight);
    Button1 = new QPushButton(QStringLiteral("Change Settings Automatically"), Panel1);
    Button1->setObjectName(QStringLiteral("Button1"));
    connect(Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
    auto *panel1Layout = new QVBoxLayout(Panel1);
    panel1Layout->addWidget(NewBevel(Label2, Panel1));
    panel1Layout->addWidget(CheckListBox1);
    panel1Layout->addWidget(Button1);

    Panel2 = new QFrame(this);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    // A gateway on any port but POP3's own is found only when the client is told the port.
    const quint16 port = TMailGateway::ResolvePort(TSettings::Load(programFolder).GatewayPort.trimmed())
                             .value_or(DefaultPop3Port);
    // For example, a gateway port of 1110 adds the line "POP3 Server Port    : 1110" between the
    // server and account lines, while port 110 adds nothing.
    const QString portLine =
        port == DefaultPop3Port ? QString() : QStringLiteral("POP3 Server Port    : %1\n").arg(port);
    Label3 = NewLabel(
        QStringLiteral("To change manually POP3 settings of email account in your client software :\n"
                       "\n"
                       "If the original settings are:\n"
                       "POP3 Server Name   : <servername>\n"
                       "POP3 Account Name: <accountname>\n"
                       "\n"
                       "These settings must be replaced by:\n"
                       "POP3 Server Name   : localhost\n") +
            portLine + QStringLiteral("POP3 Account Name: <accountname>#<servername>"),
        Panel2);
    // The first line is longer than the dialog is wide: it wraps instead of being cut.
    Label3->setWordWrap(true);
    Label3->setObjectName(QStringLiteral("Label3"));
    chkmodification = new QCheckBox(QStringLiteral("Do not show this dialog again"), Panel2);
    chkmodification->setObjectName(QStringLiteral("chkmodification"));
    Button2 = new QPushButton(QStringLiteral("&Close"), Panel2);
    Button2->setObjectName(QStringLiteral("Button2"));
    connect(Button2, &QPushButton::clicked, this, &TForm2::Button2Click);
    auto *bottomRow = new QHBoxLayout;
    bottomRow->addWidget(chkmodification);
    bottomRow->addStretch();
    bottomRow->addWidget(Button2);
    auto *panel2Layout = new QVBoxLayout(Panel2);
    panel2Layout->addWidget(NewBevel(Label3, Panel2));
    panel2Layout->addLayout(bottomRow);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Panel3);
    layout->addWidget(Panel1);
    layout->addWidget(Panel2);
    // The dialog fits its visible panels, so it shrinks when the automatic part is hidden.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // FormCreate runs after the layout exists because it fills CheckListBox1 and may hide Panel1.
    FormCreate();

    adjustSize();
    // adjustSize comes first so that rect() already has the final size when the dialog is centred
    // on the primary screen's available area.
    move(QGuiApplication::primaryScreen()->availableGeometry().center() - rect().center());
}

// Fills the list in two parts. First come the registry store's accounts, kept only when they have
// a POP3 server. Then come the mail clients' accounts found under the home and config folders. The
// list must stay in step with AccountKeys and ClientAccounts, because later steps find accounts by
// item index.
void TForm2::FormCreate()
{
    m_store = untAccounts::DetectAccountStore();
    QByteArray names;
    untAccounts::ListAccounts(m_store, &AccountKeys, &names);
    // One display name per key: with three keys and two name lines, the third item gets empty
    // text; lines beyond the number of keys are dropped.
    TStringList lines = DataFiles::SplitLines(names);
    lines.resize(AccountKeys.size());
    for (const QByteArray &name : lines) {
        auto *item = new QListWidgetItem(Bytes::DisplayText(name), CheckListBox1);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        // Every item starts unticked; only those that pass the POP3 server test below end up
        // ticked.
        item->setCheckState(Qt::Unchecked);
    }
    // Accounts without a POP3 server are no POP3 accounts; the next one moves into the freed place.
    for (int i = 0; i < CheckListBox1->count();) {
        if (untAccounts::GetAccountValue(m_store, AccountKeys[i], untAccounts::Pop3Server).isEmpty()) {
            // Item and key are removed together, so index i still names the same account in both
            // lists.
            delete CheckListBox1->takeItem(i);
            AccountKeys.removeAt(i);
        } else {
            CheckListBox1->item(i)->setCheckState(Qt::Checked);
            ++i;
        }
    }
    // An unset, empty or relative XDG_CONFIG_HOME falls back to ~/.config.
    QString xdgConfig = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!QDir::isAbsolutePath(xdgConfig))
        xdgConfig = QDir::home().filePath(QStringLiteral(".config"));
    ClientAccounts = ClientConfigs::Detect(QDir::homePath(), xdgConfig);
    for (const TClientAccount &account : ClientAccounts) {
        QString text = QStringLiteral("%1: %2 (%3)")
                           .arg(ClientConfigs::KindName(account.Kind), account.Account,
                                QString::fromUtf8(account.Server));
        // Appended after the registry items, so ClientAccounts[i] is item AccountKeys.size() + i.
        auto *item = new QListWidgetItem(CheckListBox1);
        // An account on Tarnwick already is shown, and left as it is.
        if (account.OnTarnwick) {
            text = QStringLiteral("%1: %2 (through Tarnwick already)")
                       .arg(ClientConfigs::KindName(account.Kind), account.Account);
            item->setFlags(Qt::ItemIsEnabled);
        } else {
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Checked);
        }
        item->setText(text);
    }
    // With nothing to change automatically, the button is disabled and all of Panel1 is hidden,
    // leaving only the heading and the manual instructions.
    if (CheckListBox1->count() == 0) {
        Button1->setEnabled(false);
        Panel1->hide();
    }
}

void TForm2::Button1Click()
{
    // The store is detected again at the click, so the writes go to the store that holds the
    // default account now rather than when the dialog opened.
    m_store = untAccounts::DetectAccountStore();
    // Until the walk ends, a second click would rewrite accounts twice.
    Button1->setEnabled(false);
    ChangeAccountsFrom(0);
}

// Unticked items are passed over. An account whose server is already localhost gets a message box
// and the walk returns; closing the box calls this again at i + 1. Button1 stays disabled
// throughout the walk and is enabled again only when a step fails.
void TForm2::ChangeAccountsFrom(int index)
{
    for (int i = index; i < AccountKeys.size(); ++i) {
        QListWidgetItem *item = CheckListBox1->item(i);
        if (item->checkState() != Qt::Checked)
            continue;
        const QByteArray &account = AccountKeys[i];
        const QByteArray server = untAccounts::GetAccountValue(m_store, account, untAccounts::Pop3Server);
        const QByteArray user = untAccounts::GetAccountValue(m_store, account, untAccounts::Pop3UserName);
        // Rewriting this account again would turn a user name such as "ann#pop.host" into
        // "ann#pop.host#localhost", so it is only reported as unmodified.
        if (server == untAccounts::Localhost) {
            Dialogs::ShowMessage(this, Dialogs::TBoxKind::Plain, QLatin1String(NotModified) + item->text(),
                                 [this, i] { ChangeAccountsFrom(i + 1); });
            return;
        }
        QString error;
        bool changed = false;
        // The new user name keeps the old server: user "ann" on "pop.example.net" becomes
        // "ann#pop.example.net" on localhost.
        try {
            // The account is saved to the backup first; then both values change in one write.
            changed = untAccounts::SetAccountValues(m_store, account,
                                                    {{untAccounts::Pop3Server, untAccounts::Localhost},
                                                     {untAccounts::Pop3UserName, user + '#' + server}},
                                                    m_programFolder, &error);
        } catch (const EFileError &e) {
            // A backup file that cannot be read or written arrives as an exception rather than a
            // false return; its text is shown like any other failure.
            error = QString::fromStdString(e.what());
        }
        if (!changed) {
            // Neither a missing backup nor a failed write changes anything: this and the later
            // accounts stay as they are, the dialog stays open, and no restart is asked for.
            if (error.isEmpty())
                error = QStringLiteral("The settings of %1 were not changed").arg(item->text());
            // The user can retry. Accounts rewritten before this one stay rewritten, and a retry
            // reports them as not modified.
            Button1->setEnabled(true);
            Dialogs::ShowMessage(this, Dialogs::TBoxKind::Error, error + QLatin1Char('.'));
            return;
        }
    }
    // Reached only when every ticked registry account was rewritten or skipped; only the client
    // accounts' success leads on to the restart warning.
    QStringList notices;
    if (!ChangeClientAccounts(&notices)) {
        Button1->setEnabled(true);
        return;
    }
    // The restart warning comes first, then any OAuth2 and Thunderbird notices, separated by blank
    // lines; closing the box goes on to OfferLearning.
    notices.prepend(QLatin1String(ChangedWarning));
    Dialogs::ShowMessage(this, Dialogs::TBoxKind::Warning, notices.join(QStringLiteral("\n\n")),
                         [this] { OfferLearning(); });
}

// Returns true with nothing done when no client account is ticked. Otherwise it stops at the first
// account that fails and returns false. The accounts before that one stay rewritten, and their
// notices are never shown because the caller returns.
bool TForm2::ChangeClientAccounts(QStringList *notices)
{
    QList<TClientAccount> ticked;
    QStringList files;
    for (int i = 0; i < ClientAccounts.size(); ++i) {
        // The client items follow the registry items, hence the offset by AccountKeys.size().
        const QListWidgetItem *item = CheckListBox1->item(int(AccountKeys.size()) + i);
        if (ClientAccounts[i].OnTarnwick || item->checkState() != Qt::Checked)
            continue;
        ticked.append(ClientAccounts[i]);
        files += ClientConfigs::FilesOf(ClientAccounts[i]);
    }
    if (ticked.isEmpty())
        return true;
    // A client that runs writes its settings back when it exits, over the rewritten ones.
    const QString running = ClientBackup::RunningClient(files);
    if (!running.isEmpty()) {
        Dialogs::ShowMessage(
            this, Dialogs::TBoxKind::Error,
            (QStringLiteral("%1 is running. Close it, then press \"Change Settings Automatically\" "
                            "again: it writes its settings back when it exits.")
                 .arg(running) +
             QLatin1Char(' ') + ClientBackup::HowToClose(running))
                .trimmed());
        return false;
    }
    const TSettings settings = TSettings::Load(m_programFolder);
    TGatewayPlace gateway;
    // A gateway bound to one address is reached there; one on every address through localhost.
    const QByteArray addr = settings.GatewayAddr.trimmed();
    if (!addr.isEmpty() && addr != "0.0.0.0" && addr != "::")
        gateway.Host = addr;
    gateway.Port = TMailGateway::ResolvePort(settings.GatewayPort.trimmed()).value_or(DefaultPop3Port);
    TClientBackup backup(m_programFolder);
    bool thunderbird = false;
    for (const TClientAccount &account : ticked) {
        QString error;
        bool saved = true;
        // Through the && the first file that fails to save leaves saved false, and no later file
        // of the account is saved.
        for (const QString &file : ClientConfigs::FilesOf(account))
            saved = saved && backup.Save(file, &error);
        // The upstream side keeps the account's TLS before the client stops using it.
        if (saved)
            if (const std::optional<QByteArray> tls = ClientConfigs::ServerTlsValue(account.Security))
                saved = TSettings::SaveServerTls(
                    m_programFolder, ServerTlsKey(QString::fromUtf8(account.Server), account.Port),
                    *ParseServerTls(*tls));
        if (!saved || !ClientConfigs::Rewrite(account, gateway, &error)) {
            // A failed TLS save sets no error text, so an empty error gets this default message
            // naming the settings file.
            if (error.isEmpty())
                error = QStringLiteral("The security of %1 could not be saved in %2")
                            .arg(QString::fromUtf8(account.Server), QLatin1String(TSettings::FileName));
            Dialogs::ShowMessage(this, Dialogs::TBoxKind::Error,
                                 QStringLiteral("%1: %2 was not changed.\n\n%3")
                                     .arg(ClientConfigs::KindName(account.Kind), account.Account, error));
            return false;
        }
        // The Thunderbird notice is added once, however many of its accounts changed.
        thunderbird = thunderbird || account.Kind == TClientKind::Thunderbird;
        if (account.OAuth2)
            notices->append(QString::fromLatin1(OAuthNotice)
                                .arg(account.Account, QString::fromUtf8(account.Server),
                                     ClientConfigs::KindName(account.Kind)));
    }
    if (thunderbird)
        notices->append(QLatin1String(ThunderbirdNotice));
    return true;
}

void TForm2::OfferLearning()
{
    // With no slot connected to LearnFromMailRequested, or no local mail folders found, the dialog
    // just closes as accepted.
    if (!isSignalConnected(QMetaMethod::fromSignal(&TForm2::LearnFromMailRequested)) ||
        MailClientFolders::DetectForUser().isEmpty()) {
        accept();
        return;
    }
    // The answer arrives in the callback; the dialog is accepted either way, and after the signal
    // when the answer is yes.
    Dialogs::Ask(this, QLatin1String(LearnOffer), [this](bool yes) {
        if (yes)
            Q_EMIT LearnFromMailRequested();
        accept();
    });
}

void TForm2::Button2Click()
{
    reject();
}

void TForm2::done(int result)
{
    // FormClose runs before QDialog::done, so the options are written before the dialog hides and
    // reports its result.
    FormClose();
    QDialog::done(result);
}

// Stores whether "Do not show this dialog again" is ticked in the options file in the program
// folder.
void TForm2::FormClose()
{
    // AccountKeys goes with the dialog, which its opener deletes once it is closed.
    DataFiles::WriteOptions(m_programFolder, chkmodification->isChecked());
}

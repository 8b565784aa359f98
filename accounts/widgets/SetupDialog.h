#pragma once

#include <QByteArray>
#include <QDialog>
#include <QList>
#include <QString>

#include "accounts/ClientConfigs.h"
#include "accounts/untAccounts.h"

class QCheckBox;
class QFrame;
class QLabel;
class QListWidget;
class QPushButton;

// The setup dialog: lists the mail client's POP3 accounts, ticked, and rewrites the ticked ones to
// fetch their mail through Tarnwick on localhost, after saving each to the backup file. It also
// shows how to make the change by hand, and every close writes options.txt.
class TForm2 : public QDialog
{
    Q_OBJECT
  public:
    TForm2(const QString &programFolder, QWidget *parent = nullptr);

    static constexpr char ChangedWarning[] =
        "Warning! You must restart your email client software in order to use settings in Tarnwick";
    static constexpr char NotModified[] = "No modification was done to ";

    static constexpr char ThunderbirdNotice[] =
        "Thunderbird asks once for the password of each changed account, because its saved login belongs "
        "to the old server and user name. Enter the account's own password and tick \"Use Password Manager "
        "to remember this password\" (an account that signed in with OAuth2 gets a new password instead, as "
        "said above).";
    static constexpr char OAuthNotice[] =
        "%1 signed in to %2 with OAuth2, which no mail client can do through Tarnwick. Sign in to the "
        "account in Tarnwick (Options, Sign in...; the README's \"Providers that take no password\" "
        "says how to set it up), then give %3 a new password for it: Tarnwick keeps the first one as "
        "the account's local password, and it never reaches the provider.";

    static constexpr char LearnOffer[] =
        "Tarnwick can learn which mail you want and which you do not from the mail already in your email "
        "client's folders. Only the headers are read; nothing in the folders is changed.\n\nLearn from "
        "your mail now?";

    // The key names of the listed accounts; entry i belongs to item i of CheckListBox1.
    QList<QByteArray> AccountKeys;
    // The Linux mail clients' accounts, listed after the registry's: entry i belongs to item
    // AccountKeys.size() + i.
    QList<TClientAccount> ClientAccounts;

    QFrame *Panel3;
    QLabel *Label1;
    QFrame *Panel1;
    QLabel *Label2;
    QListWidget *CheckListBox1;
    QPushButton *Button1;
    QFrame *Panel2;
    QLabel *Label3;
    QCheckBox *chkmodification;
    QPushButton *Button2;

    // "Change Settings Automatically".
    void Button1Click();
    // "&Close".
    void Button2Click();

  Q_SIGNALS:
    // After a successful setup, the user said yes to learning from the mail already there.
    void LearnFromMailRequested();

  protected:
    // Every way of closing passes here: FormClose, then the close itself.
    void done(int result) override;

  private:
    void FormCreate();
    // Rewrites the ticked accounts from item index on; a message box pauses the walk, which goes on
    // when the box is closed.
    void ChangeAccountsFrom(int index);
    void FormClose();
    // Offers to learn from the client's local folders, when there are any and someone listens.
    void OfferLearning();
    // Rewrites the ticked accounts of the Linux mail clients, each file saved to the backup first.
    // False, after telling the user why, when a client runs or a file could not be saved or written.
    bool ChangeClientAccounts(QStringList *notices);

    QString m_programFolder;
    TAccountStore m_store = asNone;
};

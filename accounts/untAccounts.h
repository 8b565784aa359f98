#pragma once

// The mail client's account store: which client's store holds the default account, its accounts,
// single values of an account, and the rewrite of a value after the account was saved to the
// backup file. All paths are under HKEY_CURRENT_USER. Reads never raise: anything missing is empty.

#include <QByteArray>
#include <QList>
#include <QString>

enum TAccountStore : quint8
{
    asNone,
    asOutlook98,
    asOutlook2000,
    asOutlookExpress
};

namespace untAccounts {

inline constexpr char BackupFile[] = "accounts.bck";
inline constexpr char DefaultMailAccount[] = "Default Mail Account";
inline constexpr char SmtpDisplayName[] = "SMTP Display Name";
inline constexpr char AccountName[] = "Account Name";
inline constexpr char Pop3Server[] = "POP3 Server";
inline constexpr char Pop3UserName[] = "POP3 User Name";
inline constexpr char Localhost[] = "localhost";
// Tested when no manager key names a default account.
inline constexpr char FirstAccountKey[] = "00000001";
// Account key names are at least this long; shorter ones address no account.
inline constexpr int MinAccountKeyLength = 8;
// "Default Mail Account" and "SMTP Display Name" are read into a buffer of this size; a longer
// value counts as missing.
inline constexpr int ShortTextBufferSize = 2049;

// The store's manager key, and its accounts key below it; empty for asNone.
QByteArray ManagerKey(TAccountStore store);
QByteArray AccountsKey(TAccountStore store);

QByteArray GetDefaultAccount(TAccountStore store);
// The store whose account key of the default account has a non-empty "SMTP Display Name";
// Outlook 2000 wins over Outlook 98, which wins over Outlook Express.
TAccountStore DetectAccountStore();
// The text of a string value of the account; empty when missing or of another type.
QByteArray GetAccountValue(TAccountStore store, const QByteArray &account, const QByteArray &valueName);
// The account key names in enumeration order, and their display names, one line (ended by CR LF)
// per key, empty for a key without one.
void ListAccounts(TAccountStore store, QList<QByteArray> *keys, QByteArray *names);
// One string value to write to an account.
struct TAccountValue
{
    QByteArray Name;
    QByteArray Text;
};

// Saves the account key, with its subkeys, to accounts.bck in programFolder unless the file holds it
// already, then writes the values, all in one change of the store: all of them or none. A value the
// saved account did not have gets a deletion line in the backup, so that importing the backup takes
// it away again. Throws EFileError when the backup cannot be read or written; the values are then
// left as they were. False, with the reason in *error, when the store could not be written, and when
// there is no account to write to (no store, or a key name too short).
bool SetAccountValues(TAccountStore store, const QByteArray &account, const QList<TAccountValue> &values,
                      const QString &programFolder, QString *error = nullptr);
// SetAccountValues with one value.
bool SetAccountValue(TAccountStore store, const QByteArray &account, const QByteArray &valueName,
                     const QByteArray &text, const QString &programFolder, QString *error = nullptr);
// The start-up test: true when the default account's "POP3 Server" is not exactly "localhost" and
// showSetupDialog is not exactly "N".
bool ClientSetupNeeded(const QByteArray &showSetupDialog);

} // namespace untAccounts

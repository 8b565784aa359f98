#include "accounts/untAccounts.h"

#include "accounts/MiniReg.h"
#include "accounts/RegStore.h"
#include "accounts/regexpo.h"

#include "review/DataFiles.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace untAccounts {
namespace {

constexpr Registry::TRootKey Root = Registry::HKEY_CURRENT_USER;

// A value read the way the two detection values are: whatever its type, up to its first zero byte,
// and missing when longer than the buffer.
QByteArray ReadShortText(const QByteArray &keyPath, const QByteArray &valueName)
{
    TRegKey key;
    if (!key.OpenRead(Root, keyPath))
        return {};
    QByteArray buffer(ShortTextBufferSize, '\0');
    quint32 size = 0;
    if (!key.QueryValueData(valueName, buffer.data(), quint32(buffer.size()), nullptr, &size))
        return {};
    buffer.truncate(qsizetype(size));
    const qsizetype zero = buffer.indexOf('\0');
    return zero < 0 ? buffer : buffer.first(zero);
}

bool HoldsAccount(TAccountStore store, const QByteArray &account)
{
    return !ReadShortText(AccountsKey(store) + '\\' + account, SmtpDisplayName).isEmpty();
}

bool IsAccountKey(TAccountStore store, const QByteArray &account)
{
    return store != asNone && account.size() >= MinAccountKeyLength;
}

// A value that the account did not have when it was backed up gets a deletion line at the end of
// the account's own values in the backup, so that importing the backup removes it again: otherwise
// an undo would leave a created "POP3 User Name" of "#<server>" behind and the login would fail.
// The line never follows the section header directly, where it would make the key count as unsaved.
void RecordNewValue(const QString &backupFile, const QByteArray &keyPath, const QByteArray &valueName)
{
    QFile file(backupFile);
    if (!file.open(QIODevice::ReadOnly))
        throw EFileError(
            QStringLiteral("Cannot open file %1").arg(QDir::toNativeSeparators(backupFile)).toStdString());
    QList<QByteArray> lines = DataFiles::SplitLines(file.readAll());
    file.close();
    const QByteArray section = "[" + Registry::RootName(Root) + "\\" + keyPath + "]";
    // The name part and "=" as the writer puts them: the line of an empty string less its two quotes.
    const QByteArray namePart = regexpo::ValueLines({valueName, Registry::REG_SZ, QByteArray(1, '\0')}, false)
                                    .constFirst()
                                    .chopped(2);
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != section || lines[i + 1].contains("=-"))
            continue;
        qsizetype end = i + 1;
        while (end < lines.size() && !lines[end].isEmpty()) {
            if (lines[end].startsWith(namePart))
                return;
            ++end;
        }
        if (end == i + 1)
            return;
        lines.insert(end, namePart + "-");
        QSaveFile out(backupFile);
        const QByteArray bytes = regexpo::JoinRegLines(lines);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
            throw EFileError(QStringLiteral("Cannot create file %1")
                                 .arg(QDir::toNativeSeparators(backupFile))
                                 .toStdString());
        return;
    }
}

} // namespace

QByteArray ManagerKey(TAccountStore store)
{
    switch (store) {
    case asOutlook98:
        return "Software\\Microsoft\\Office\\8.0\\Outlook\\OMI Account Manager";
    case asOutlook2000:
        return "Software\\Microsoft\\Office\\Outlook\\OMI Account Manager";
    case asOutlookExpress:
        return "Software\\Microsoft\\Internet Account Manager";
    case asNone:
        break;
    }
    return {};
}

QByteArray AccountsKey(TAccountStore store)
{
    return store == asNone ? QByteArray() : ManagerKey(store) + "\\Accounts";
}

QByteArray GetDefaultAccount(TAccountStore store)
{
    if (store == asNone)
        return {};
    return ReadShortText(ManagerKey(store), DefaultMailAccount);
}

TAccountStore DetectAccountStore()
{
    QByteArray account;
    for (TAccountStore store : {asOutlook98, asOutlook2000, asOutlookExpress}) {
        account = GetDefaultAccount(store);
        if (!account.isEmpty())
            break;
    }
    if (account.isEmpty())
        account = FirstAccountKey;
    // Later tests override earlier ones.
    TAccountStore result = asNone;
    for (TAccountStore store : {asOutlookExpress, asOutlook98, asOutlook2000}) {
        if (HoldsAccount(store, account))
            result = store;
    }
    return result;
}

QByteArray GetAccountValue(TAccountStore store, const QByteArray &account, const QByteArray &valueName)
{
    if (!IsAccountKey(store, account))
        return {};
    QByteArray text;
    MiniReg::ReadRegText(Root, AccountsKey(store) + '\\' + account + '\\' + valueName, &text);
    return text;
}

void ListAccounts(TAccountStore store, QList<QByteArray> *keys, QByteArray *names)
{
    keys->clear();
    names->clear();
    if (store == asNone)
        return;
    QByteArray subkeys;
    if (!MiniReg::ListRegSubkeys(Root, AccountsKey(store), &subkeys) || subkeys.isEmpty())
        return;
    *keys = subkeys.split('\n');
    for (QByteArray &key : *keys) {
        if (key.endsWith('\r'))
            key.chop(1);
        QByteArray name;
        MiniReg::ReadRegText(Root, AccountsKey(store) + '\\' + key + '\\' + AccountName, &name);
        *names += name + "\r\n";
    }
}

void SetAccountValue(TAccountStore store, const QByteArray &account, const QByteArray &valueName,
                     const QByteArray &text, const QString &programFolder)
{
    if (!IsAccountKey(store, account))
        return;
    const QByteArray keyPath = AccountsKey(store) + '\\' + account;
    // The backup keeps the account as it was before Tarnwick first changed it.
    const QString backupFile = QDir(programFolder).filePath(QLatin1String(BackupFile));
    regexpo::SaveKeyToRegFile(Root, keyPath + '\\', backupFile, true);
    RecordNewValue(backupFile, keyPath, valueName);
    MiniReg::WriteRegText(Root, keyPath + '\\' + valueName, text);
}

bool ClientSetupNeeded(const QByteArray &showSetupDialog)
{
    // The option decides alone when it is "N", so the store is not read then.
    if (showSetupDialog == "N")
        return false;
    const TAccountStore store = DetectAccountStore();
    return GetAccountValue(store, GetDefaultAccount(store), Pop3Server) != Localhost;
}

} // namespace untAccounts

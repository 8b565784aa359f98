#include "accounts/untAccounts.h"

#include "accounts/MiniReg.h"
#include "accounts/RegImport.h"
#include "accounts/RegStore.h"
#include "accounts/Registry.h"
#include "accounts/regexpo.h"

#include "base/DataFiles.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace untAccounts {
namespace {

constexpr Registry::TRootKey Root = Registry::HKEY_CURRENT_USER;
// Stands between a section header and deletion lines when the key had no values of its own.
constexpr char NewValuesComment[] = "; Values that Tarnwick added, removed again on import:";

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

bool SameKey(const QList<QByteArray> &a, const QList<QByteArray> &b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const QByteArray &x, const QByteArray &y) { return Registry::SameName(x, y); });
}

// Values that the account did not have when it was backed up get deletion lines at the end of the
// account's own values in the backup, so that importing the backup removes them again: otherwise an
// undo would leave a created "POP3 User Name" of "#<server>" behind and the login would fail. What the
// backup holds is read as the importer reads it, names compared as the store compares them.
void RecordNewValues(const QString &backupFile, const QByteArray &keyPath, const QList<TAccountValue> &values)
{
    QFile file(backupFile);
    if (!file.open(QIODevice::ReadOnly))
        throw EFileError(
            QStringLiteral("Cannot open file %1").arg(QDir::toNativeSeparators(backupFile)).toStdString());
    const QByteArray bytes = file.readAll();
    file.close();
    // A backup that cannot be imported restores nothing either way; the undo tool says so.
    const std::optional<QList<TRegImportOp>> ops = RegImport::Parse(bytes);
    const std::optional<QList<QByteArray>> key = Registry::SplitKeyPath(keyPath);
    if (!ops || !key)
        return;
    QList<QByteArray> missing;
    for (const TAccountValue &value : values) {
        const auto names = [&value](const QByteArray &name) { return Registry::SameName(name, value.Name); };
        const bool saved = std::any_of(ops->begin(), ops->end(), [&](const TRegImportOp &op) {
            return (op.Kind == TRegImportOp::ikSetValue || op.Kind == TRegImportOp::ikDeleteValue) &&
                   SameKey(op.Key, *key) && names(op.Value.Name);
        });
        if (!saved && std::none_of(missing.begin(), missing.end(), names))
            missing.append(value.Name);
    }
    if (missing.isEmpty())
        return;

    regexpo::TRegFileLines backup = regexpo::DecodeRegFile(bytes);
    QList<QByteArray> &lines = backup.Lines;
    const QByteArray section =
        regexpo::FileLine("[" + Registry::RootName(Root) + "\\" + keyPath + "]", backup.Utf16);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The block that the writer counts as the saved key.
        if (lines[i] != section || (i + 1 < lines.size() && regexpo::IsDeletionLine(lines[i + 1])))
            continue;
        qsizetype end = i + 1;
        while (end < lines.size() && !lines[end].isEmpty())
            ++end;
        QList<QByteArray> added;
        // A deletion line right after the section header would make the key count as not saved.
        if (end == i + 1)
            added.append(NewValuesComment);
        for (const QByteArray &name : std::as_const(missing)) {
            // The name part and "=" as the writer puts them: the line of an empty string less its quotes.
            const QByteArray namePart =
                regexpo::ValueLines({name, Registry::REG_SZ, QByteArray(1, '\0')}, false)
                    .constFirst()
                    .chopped(2);
            added.append(namePart + '-');
        }
        for (const QByteArray &line : std::as_const(added))
            lines.insert(end++, regexpo::FileLine(line, backup.Utf16));
        if (!Registry::WritePrivateFile(backupFile, regexpo::EncodeRegFile(backup)))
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

bool SetAccountValues(TAccountStore store, const QByteArray &account, const QList<TAccountValue> &values,
                      const QString &programFolder, QString *error)
{
    if (!IsAccountKey(store, account))
        return false;
    const QByteArray keyPath = AccountsKey(store) + '\\' + account;
    const std::optional<QList<QByteArray>> key = Registry::SplitKeyPath(keyPath);
    if (!key)
        return false;
    // The backup keeps the account as it was before Tarnwick first changed it.
    const QString backupFile = QDir(programFolder).filePath(QLatin1String(BackupFile));
    regexpo::SaveKeyToRegFile(Root, keyPath + '\\', backupFile, true);
    RecordNewValues(backupFile, keyPath, values);
    // One change of the store, so that an account is never left half rewritten: a server of
    // "localhost" with the old user name would count as set up and never be mended.
    return TRegStore::Update(
        [&](TRegNode &root) {
            TRegNode &node = root.Create(*key);
            for (const TAccountValue &value : values)
                node.SetValue(value.Name, Registry::REG_SZ, value.Text + '\0');
            return true;
        },
        error);
}

bool SetAccountValue(TAccountStore store, const QByteArray &account, const QByteArray &valueName,
                     const QByteArray &text, const QString &programFolder, QString *error)
{
    return SetAccountValues(store, account, {{valueName, text}}, programFolder, error);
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

// The account store and the small registry routines under it, over fixture stores imported with the
// real tarnreg: which client's store is detected, the listing, single values, the start-up test and
// the rewrite of a value behind its backup.

#include "accounts/MiniReg.h"
#include "accounts/RegStore.h"
#include "accounts/regexpo.h"
#include "accounts/untAccounts.h"
#include "base/DataFiles.h"
#include "support/RegFixture.h"

#include <QFileInfo>
#include <QStringEncoder>
#include <QTest>

#include <memory>
#include <unistd.h>

using namespace Registry;

namespace {
// The key whose whole export the rewrite tests compare before and after, so a restored backup must
// bring back every account under it, not only the one written.
const QByteArray ExpressAccounts = "Software\\Microsoft\\Internet Account Manager\\Accounts";
// Account 00000001: the default account in HomeStore and DisplayNameOfSize, and the account that
// every SetAccountValue call here writes.
const QByteArray HomeKey = ExpressAccounts + "\\00000001";

// The section line of that key as a REGEDIT4 file spells it; the subkey row below chops its
// closing bracket to append "\\Extra]".
const QByteArray HomeSection = "[HKEY_CURRENT_USER\\" + HomeKey + "]";
// Read and write for the owner alone; the store's folder must also carry ExeOwner, which the owner
// needs to enter it.
constexpr QFile::Permissions OwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

// Empty bytes when the file cannot be opened, so a backup that was never written compares as empty
// instead of stopping the test here.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when the file opens and every byte goes out; a short write counts as failure.
bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The owner, group and other bits of a file, as the file system holds them.
QFile::Permissions Mode(const QString &path)
{
    // The User flags give the running user's own access, which for files the tests create repeat
    // the owner bits; they are masked so the result compares with OwnerOnly whoever runs the
    // tests.
    return QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
}

// A REGEDIT4 file of the lines, each ended by CR LF.
QByteArray Reg(const QList<QByteArray> &lines)
{
    // For example {"REGEDIT4", ""} gives "REGEDIT4\r\n\r\n": an empty line becomes the blank line
    // that separates sections.
    QByteArray text;
    for (const QByteArray &line : lines)
        text += line + "\r\n";
    return text;
}

// A version 5 file in UTF-16 with its byte order mark, as the registry editor writes it.
QByteArray Utf16Reg(const QString &text)
{
    // FF FE is the little-endian byte order mark; backupRestoresTheAccount checks that a rewritten
    // backup still starts with it.
    QStringEncoder encoder(QStringEncoder::Utf16LE);
    return "\xFF\xFE" + QByteArray(encoder.encode(text));
}

// Home's key as the default account of Outlook Express with these values.
QByteArray HomeStore(const QList<QByteArray> &values)
{
    // The values follow HomeSection, so each lands in the account's key; an empty entry ends that
    // block with a blank line, so that further sections can follow it.
    return Reg(QList<QByteArray>{"REGEDIT4", "",
                                 "[HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Account Manager]",
                                 "\"Default Mail Account\"=\"00000001\"", "", HomeSection} +
               values);
}

// A store whose default Outlook Express account has a "SMTP Display Name" of size bytes.
QByteArray DisplayNameOfSize(int size)
{
    // Every byte but the last is "41," followed by a continuation backslash and CR LF, and the
    // last is 00: size 3 gives "41,\" CR LF "41,\" CR LF "00", two bytes of 41 and a terminating
    // zero.
    QByteArray hex;
    for (int i = 0; i < size; ++i)
        hex += i == size - 1 ? "00" : "41,\\\r\n";
    return "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Account Manager]\r\n"
           "\"Default Mail Account\"=\"00000001\"\r\n\r\n[HKEY_CURRENT_USER\\" +
           HomeKey + "]\r\n\"SMTP Display Name\"=hex:" + hex + "\r\n";
}
} // namespace

// Each test gets a fresh fixture store from init and loses it in cleanup, so no test or data row
// sees another's writes.
class TestAccounts : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void init()
    {
        // Every fixture goes through tarnreg, so the whole test stops here, with its path in the
        // message, when it is missing.
        QVERIFY2(QFile::exists(RegFixture::Tarnreg()), qPrintable(RegFixture::Tarnreg()));
        m_store = std::make_unique<RegFixture>();
    }
    void cleanup() { m_store.reset(); }

    // The store travels as an int: an empty fixture means nothing is imported; defaultAccount is
    // what GetDefaultAccount returns for the expected store; setupNeeded is ClientSetupNeeded's
    // answer for any option but "N".
    void detection_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<int>("store");
        QTest::addColumn<QByteArray>("defaultAccount");
        QTest::addColumn<bool>("setupNeeded");

        QTest::newRow("no mail client: no store, setup needed")
            << QString() << int(asNone) << QByteArray() << true;
        QTest::newRow("Outlook Express on localhost")
            << "express-localhost.reg" << int(asOutlookExpress) << QByteArray("00000001") << false;
        QTest::newRow("Outlook 98") << "outlook98.reg" << int(asOutlook98) << QByteArray("00000001") << true;
        QTest::newRow("Outlook 2000")
            << "outlook2000.reg" << int(asOutlook2000) << QByteArray("00000001") << true;
        QTest::newRow("Outlook 2000 wins over Outlook Express")
            << "express-and-outlook2000.reg" << int(asOutlook2000) << QByteArray("00000001") << false;
        QTest::newRow("no default account: 00000001 is tested, but no default means setup")
            << "no-default-first-account.reg" << int(asOutlookExpress) << QByteArray() << true;
        QTest::newRow("no default account and no 00000001: no store")
            << "no-default-second-account.reg" << int(asNone) << QByteArray() << true;
        QTest::newRow("empty SMTP Display Name does not count")
            << "empty-display-name.reg" << int(asNone) << QByteArray() << true;
        QTest::newRow("Outlook 98's default is tested in the Outlook Express store")
            << "default-from-outlook98.reg" << int(asOutlookExpress) << QByteArray("00000001") << true;
        QTest::newRow("binary SMTP Display Name counts, binary POP3 Server reads empty")
            << "binary-values.reg" << int(asOutlookExpress) << QByteArray("00000001") << true;
        QTest::newRow("LOCALHOST in capitals is not set up")
            << "capital-localhost.reg" << int(asOutlookExpress) << QByteArray("00000001") << true;
        QTest::newRow("account key name under 8 characters has no values")
            << "short-account-key.reg" << int(asOutlookExpress) << QByteArray("0001") << true;
        QTest::newRow("zero-byte server string reads empty")
            << "zero-byte-server.reg" << int(asOutlookExpress) << QByteArray("00000001") << true;
    }

    void detection()
    {
        QFETCH(QString, fixture);
        QFETCH(int, store);
        QFETCH(QByteArray, defaultAccount);
        QFETCH(bool, setupNeeded);
        // With no fixture the store stays as the fixture object made it, which is the
        // no-mail-client case.
        if (!fixture.isEmpty())
            QVERIFY(m_store->Import(RegFixture::DataFile(fixture)));

        QCOMPARE(int(untAccounts::DetectAccountStore()), store);
        // The default account is read from the store the row expects, so a wrong detection fails
        // on the line above, not here.
        QCOMPARE(untAccounts::GetDefaultAccount(TAccountStore(store)), defaultAccount);
        QCOMPARE(untAccounts::ClientSetupNeeded("Y"), setupNeeded);
        // The option compares exactly too: only "N" keeps the dialog shut.
        QCOMPARE(untAccounts::ClientSetupNeeded("n"), setupNeeded);
        // "N" gives false on every row, even with no store and no default account.
        QVERIFY(!untAccounts::ClientSetupNeeded("N"));
    }

    void detectionBufferLimit_data()
    {
        // The two rows bracket the size of the value buffer: one byte more turns a found store
        // into none.
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("store");

        QTest::newRow("2049 bytes fit the buffer") << 2049 << int(asOutlookExpress);
        QTest::newRow("2050 bytes count as missing") << 2050 << int(asNone);
    }

    void detectionBufferLimit()
    {
        QFETCH(int, size);
        QFETCH(int, store);
        // The generated text is imported directly instead of a fixture file.
        QVERIFY(m_store->ImportText(DisplayNameOfSize(size)));
        QCOMPARE(int(untAccounts::DetectAccountStore()), store);
    }

    void accountValues_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<int>("store");
        QTest::addColumn<QByteArray>("account");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("expected");

        // Every row that finds nothing expects empty bytes: GetAccountValue gives no answer that
        // tells a failure from an empty value.
        QTest::newRow("string value")
            << "setup-accounts.reg" << int(asOutlookExpress) << QByteArray("00000001")
            << QByteArray("POP3 Server") << QByteArray("pop.home.example");
        QTest::newRow("backslashes kept")
            << "setup-accounts.reg" << int(asOutlookExpress) << QByteArray("00000001") << QByteArray("Path")
            << QByteArray("C:\\Mail\\Home");
        QTest::newRow("number value is no text")
            << "setup-accounts.reg" << int(asOutlookExpress) << QByteArray("00000001")
            << QByteArray("POP3 Port") << QByteArray();
        QTest::newRow("missing value")
            << "setup-accounts.reg" << int(asOutlookExpress) << QByteArray("00000003")
            << QByteArray("POP3 User Name") << QByteArray();
        // The value exists in the Outlook Express key, but asking the Outlook 98 store for it
        // still yields nothing.
        QTest::newRow("other store") << "setup-accounts.reg" << int(asOutlook98) << QByteArray("00000001")
                                     << QByteArray("POP3 Server") << QByteArray();
        QTest::newRow("no store") << "setup-accounts.reg" << int(asNone) << QByteArray("00000001")
                                  << QByteArray("POP3 Server") << QByteArray();
        QTest::newRow("binary value") << "binary-values.reg" << int(asOutlookExpress)
                                      << QByteArray("00000001") << QByteArray("POP3 Server") << QByteArray();
        QTest::newRow("short key name") << "short-account-key.reg" << int(asOutlookExpress)
                                        << QByteArray("0001") << QByteArray("POP3 Server") << QByteArray();
    }

    // One lookup per row: the fixture is imported, then GetAccountValue must return the expected
    // bytes.
    void accountValues()
    {
        QFETCH(QString, fixture);
        QFETCH(int, store);
        QFETCH(QByteArray, account);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, expected);
        QVERIFY(m_store->Import(RegFixture::DataFile(fixture)));
        QCOMPARE(untAccounts::GetAccountValue(TAccountStore(store), account, value), expected);
    }

    void listingKeepsEnumerationOrder()
    {
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("three-accounts.reg"))));
        // Both outputs start as "stale" to show that ListAccounts replaces them and never appends.
        QList<QByteArray> keys{"stale"};
        QByteArray names = "stale";
        untAccounts::ListAccounts(asOutlookExpress, &keys, &names);
        QCOMPARE(keys, (QList<QByteArray>{"00000003", "00000001", "00000002"}));
        // One name per key in the same order, each ended by CR LF; the account listed second has
        // no name, hence the empty line.
        QCOMPARE(names, QByteArray("Third listed first\r\n\r\nLast\r\n"));

        // Stores other than Outlook Express list nothing and clear both outputs, although they
        // were just filled.
        for (TAccountStore store : {asNone, asOutlook98}) {
            untAccounts::ListAccounts(store, &keys, &names);
            QVERIFY(keys.isEmpty());
            QVERIFY(names.isEmpty());
        }
    }

    // The backup made by the first write must survive the second unchanged, holding the values as
    // they were before any write.
    void backupKeepsSettingsFromBeforeFirstWrite()
    {
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        const QString backup = m_store->Folder() + QStringLiteral("/accounts.bck");

        untAccounts::SetAccountValue(asOutlookExpress, "00000001", "POP3 Server", "localhost",
                                     m_store->Folder());
        // Taken after the first write only, so the comparison further down shows that the second
        // write left the backup alone.
        const QByteArray first = ReadFile(backup);
        QCOMPARE(untAccounts::GetAccountValue(asOutlookExpress, "00000001", "POP3 Server"),
                 QByteArray("localhost"));
        untAccounts::SetAccountValue(asOutlookExpress, "00000001", "POP3 Server", "second",
                                     m_store->Folder());
        QCOMPARE(untAccounts::GetAccountValue(asOutlookExpress, "00000001", "POP3 Server"),
                 QByteArray("second"));

        QCOMPARE(ReadFile(backup), first);
        const QByteArray section = "[HKEY_CURRENT_USER\\" + HomeKey + "]\r\n";
        // The section appears once, so the second write appended nothing.
        QCOMPARE(first.count(section), 1);
        QVERIFY(first.startsWith("REGEDIT4\r\n\r\n" + section));
        QVERIFY(first.contains("\"POP3 Server\"=\"pop.home.example\"\r\n"));
        // In the REGEDIT4 text a backslash is doubled, so the path C:\Mail\Home is written with
        // two backslashes at each separator.
        QVERIFY(first.contains("\"Path\"=\"C:\\\\Mail\\\\Home\"\r\n"));
        // The account's subkey is saved too, with its values, directly after its section line.
        QVERIFY(first.contains("[HKEY_CURRENT_USER\\" + HomeKey + "\\Extra]\r\n\"Note\""));
    }

    // A value created by the setup has no old text to restore, so the backup records its deletion
    // with "=-"; importing the backup must then remove it.
    void createdValueIsDeletedByTheBackup()
    {
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        const QByteArray before = m_store->Export("HKEY_CURRENT_USER\\" + ExpressAccounts);
        untAccounts::SetAccountValue(asOutlookExpress, "00000001", "New Value", "x", m_store->Folder());
        untAccounts::SetAccountValue(asOutlookExpress, "00000001", "POP3 Server", "localhost",
                                     m_store->Folder());
        // A later write of the same created value must not add a second deletion line.
        untAccounts::SetAccountValue(asOutlookExpress, "00000001", "New Value", "y", m_store->Folder());
        QCOMPARE(untAccounts::GetAccountValue(asOutlookExpress, "00000001", "New Value"), QByteArray("y"));

        // One deletion line, after the account's own values and before its subkey's block.
        const QByteArray backup = ReadFile(m_store->Folder() + QStringLiteral("/accounts.bck"));
        QCOMPARE(backup.count("\"New Value\"=-"), 1);
        // The deletion line ends the account's own values, before the blank line and the Extra
        // subkey's section.
        QVERIFY(
            backup.contains("\"Path\"=\"C:\\\\Mail\\\\Home\"\r\n\"New Value\"=-\r\n\r\n[HKEY_CURRENT_USER\\" +
                            HomeKey + "\\Extra]"));
        // Importing the backup must turn the store back into its exact export from before the
        // three writes.
        QVERIFY(m_store->Import(m_store->Folder() + QStringLiteral("/accounts.bck")));
        QCOMPARE(m_store->Export("HKEY_CURRENT_USER\\" + ExpressAccounts), before);
    }

    // Each row gives a store to import and, when not empty, a backup already on disk before the
    // setup writes.
    void backupRestoresTheAccount_data()
    {
        QTest::addColumn<QByteArray>("store");
        QTest::addColumn<QByteArray>("oldBackup");

        // The setup writes "POP3 Server" and "POP3 User Name" while the store spells them in
        // another case; restoring must still reproduce the store's original export.
        QTest::newRow("the store's value name in another case than the setup's")
            << HomeStore({"\"Account Name\"=\"Home\"", "\"POP3 server\"=\"pop.home.example\"",
                          "\"pop3 user name\"=\"alice\""})
            << QByteArray();
        QTest::newRow("key without values, last in the backup") << HomeStore({}) << QByteArray();
        // The account key holds no values but has a subkey; chopped(1) drops the closing bracket
        // of HomeSection to build the subkey's section line.
        QTest::newRow("key without values, before its subkey")
            << HomeStore({"", HomeSection.chopped(1) + "\\Extra]", "\"Note\"=\"x\""}) << QByteArray();
        // Text inside a value that contains "=-" must not be taken for a deletion line.
        QTest::newRow("first value's text holds =-")
            << HomeStore({"\"Account Name\"=\"a =- b\"", "\"POP3 Server\"=\"pop.home.example\""})
            << QByteArray();
        // Another account saved earlier in UTF-16, with a name beyond Latin-1 that the store holds in
        // UTF-8, as the importer puts it there.
        const QString other = QStringLiteral(
            "[HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Account Manager\\Accounts\\00000002]\r\n"
            "\"Account Name\"=\"B\u00FCcher \u2713\"\r\n\"POP3 Server\"=\"pop.other.example\"\r\n");
        // The store holds both accounts, the second in UTF-8 after a blank line; the old backup
        // holds only the second, in UTF-16 with a version 5 header.
        QTest::newRow("backup in UTF-16 from before")
            << HomeStore({"\"POP3 Server\"=\"pop.home.example\"", "\"POP3 User Name\"=\"alice\"", ""}) +
                   other.toUtf8()
            << Utf16Reg(QLatin1String(regexpo::HeaderVersion5) + QStringLiteral("\r\n\r\n") + other);
    }

    void backupRestoresTheAccount()
    {
        QFETCH(QByteArray, store);
        QFETCH(QByteArray, oldBackup);
        QVERIFY(m_store->ImportText(store));
        const QString backup = m_store->Folder() + QStringLiteral("/accounts.bck");
        // Written before any setup write, so it is the backup the setup finds and must extend.
        if (!oldBackup.isEmpty())
            QVERIFY(WriteFile(backup, oldBackup));
        const QByteArray before = m_store->Export("HKEY_CURRENT_USER\\" + ExpressAccounts);
        // An empty export would match an empty export after restoring and prove nothing.
        QVERIFY(!before.isEmpty());

        // The values that the setup writes, one after the other.
        untAccounts::SetAccountValue(asOutlookExpress, "00000001", "POP3 Server", "localhost",
                                     m_store->Folder());
        untAccounts::SetAccountValue(asOutlookExpress, "00000001", "POP3 User Name", "alice#pop.home.example",
                                     m_store->Folder());
        QCOMPARE(untAccounts::GetAccountValue(asOutlookExpress, "00000001", "POP3 User Name"),
                 QByteArray("alice#pop.home.example"));
        // A backup that was UTF-16 before stays UTF-16 after the setup adds to it.
        if (!oldBackup.isEmpty())
            QVERIFY(ReadFile(backup).startsWith("\xFF\xFE"));

        // Importing the backup must undo both writes and leave the exact export from before.
        QVERIFY(m_store->Import(backup));
        QCOMPARE(m_store->Export("HKEY_CURRENT_USER\\" + ExpressAccounts), before);
    }

    void accountDataIsForItsOwnerOnly()
    {
        // tarnreg makes the store's folder and the store.
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        const QString store = TRegStore::FilePath();
        // The folder must be enterable by its owner, so it needs ExeOwner besides read and write,
        // with no group or other bits.
        QCOMPARE(Mode(QFileInfo(store).absolutePath()), OwnerOnly | QFile::ExeOwner);
        QCOMPARE(Mode(store), OwnerOnly);
        QFile::Permissions lockMode;
        // The lock file's mode is read from inside the update, while that update is in progress.
        QVERIFY(TRegStore::Update([&lockMode, &store](TRegNode &) {
            lockMode = Mode(store + QStringLiteral(".lock"));
            return true;
        }));
        QCOMPARE(lockMode, OwnerOnly);

        // A backup left readable by all from before is written back for its owner only.
        const QString backup = m_store->Folder() + QStringLiteral("/accounts.bck");
        QVERIFY(WriteFile(backup, "REGEDIT4\r\n"));
        // Group and other may read this backup before the write.
        QVERIFY(QFile::setPermissions(backup, OwnerOnly | QFile::ReadGroup | QFile::ReadOther));
        untAccounts::SetAccountValue(asOutlookExpress, "00000001", "POP3 Server", "localhost",
                                     m_store->Folder());
        // The write leaves the backup and the store readable and writable by the owner only.
        QCOMPARE(Mode(backup), OwnerOnly);
        QCOMPARE(Mode(store), OwnerOnly);
        // A stricter mode stays; only root can still write such a file.
        if (::geteuid() == 0) {
            QVERIFY(QFile::setPermissions(store, QFile::ReadOwner));
            untAccounts::SetAccountValue(asOutlookExpress, "00000001", "POP3 Server", "second",
                                         m_store->Folder());
            QCOMPARE(untAccounts::GetAccountValue(asOutlookExpress, "00000001", "POP3 Server"),
                     QByteArray("second"));
            QCOMPARE(Mode(store), QFile::ReadOwner);
        }
    }

    // The backup folder does not exist, so writing the backup fails with EFileError and the server
    // value keeps its old text.
    void valueStaysWhenBackupFails()
    {
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))));
        const QString missingFolder = m_store->Folder() + QStringLiteral("/no such folder");
        QVERIFY_THROWS_EXCEPTION(EFileError,
                                 untAccounts::SetAccountValue(asOutlookExpress, "00000001", "POP3 Server",
                                                              "localhost", missingFolder));
        QCOMPARE(untAccounts::GetAccountValue(asOutlookExpress, "00000001", "POP3 Server"),
                 QByteArray("pop.home.example"));
    }

    // A key name under eight characters and the asNone store both write nothing: the Software
    // export stays equal and no backup file appears.
    void shortKeyOrNoStoreWritesNothing()
    {
        QVERIFY(m_store->Import(RegFixture::DataFile(QStringLiteral("short-account-key.reg"))));
        const QByteArray before = m_store->Export("HKEY_CURRENT_USER\\Software");
        untAccounts::SetAccountValue(asOutlookExpress, "0001", "POP3 Server", "x", m_store->Folder());
        untAccounts::SetAccountValue(asNone, "00000001", "POP3 Server", "x", m_store->Folder());
        QCOMPARE(m_store->Export("HKEY_CURRENT_USER\\Software"), before);
        QVERIFY(!QFile::exists(m_store->Folder() + QStringLiteral("/accounts.bck")));
    }

    // Positions count from 1 and 0 means absent: "a\\b\\c" holds backslashes at 2 and 4, and the
    // last one gives 4.
    void lastCharPos_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("position");

        QTest::newRow("absent") << QByteArray("abc") << 0;
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("first") << QByteArray("\\abc") << 1;
        QTest::newRow("last of several") << QByteArray("a\\b\\c") << 4;
        QTest::newRow("at the end") << QByteArray("ab\\") << 3;
    }

    void lastCharPos()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, position);
        QCOMPARE(MiniReg::LastCharPos('\\', text), position);
    }

    void valuePaths()
    {
        // The last backslash separates key and value name; a path ending in one is the default value.
        QVERIFY(MiniReg::WriteRegText(HKEY_CURRENT_USER, "Software\\T\\Name", "named"));
        QVERIFY(MiniReg::WriteRegText(HKEY_CURRENT_USER, "Software\\T\\", "default"));
        TRegKey key;
        QVERIFY(key.OpenRead(HKEY_CURRENT_USER, "Software\\T"));
        // Text values are stored with their terminating zero, hence six bytes for "named" and
        // eight for "default"; ReadRegText returns the text without that zero.
        QCOMPARE(key.Value("Name")->Data, QByteArray("named", 6));
        QCOMPARE(key.Value("")->Data, QByteArray("default", 8));
        QByteArray text = "stale";
        QVERIFY(MiniReg::ReadRegText(HKEY_CURRENT_USER, "Software\\T\\", &text));
        QCOMPARE(text, QByteArray("default"));

        // Without a backslash there is no key, so nothing is read or written.
        QVERIFY(!MiniReg::WriteRegText(HKEY_CURRENT_USER, "NoBackslash", "x"));
        QVERIFY(!MiniReg::ReadRegText(HKEY_CURRENT_USER, "NoBackslash", &text));
        // A failed read empties the output instead of leaving "stale".
        QVERIFY(text.isEmpty());
        // Another type than asked for fails and hands out nothing.
        QVERIFY(
            MiniReg::WriteRegData(HKEY_CURRENT_USER, "Software\\T\\Number", REG_DWORD, QByteArray(4, '\1')));
        QByteArray data = "stale";
        QVERIFY(!MiniReg::ReadRegData(HKEY_CURRENT_USER, "Software\\T\\Number", REG_SZ, &data));
        QVERIFY(data.isEmpty());
        QVERIFY(MiniReg::ReadRegData(HKEY_CURRENT_USER, "Software\\T\\Number", REG_DWORD, &data));
        QCOMPARE(data, QByteArray(4, '\1'));
        // A string of zero bytes reads as empty text.
        QVERIFY(MiniReg::WriteRegData(HKEY_CURRENT_USER, "Software\\T\\Empty", REG_SZ, QByteArray()));
        text = "stale";
        QVERIFY(MiniReg::ReadRegText(HKEY_CURRENT_USER, "Software\\T\\Empty", &text));
        QVERIFY(text.isEmpty());
    }

    // Two subkeys and two values are created in an order that is not alphabetical.
    void listNames()
    {
        QVERIFY(MiniReg::WriteRegText(HKEY_CURRENT_USER, "Software\\L\\B\\v", "1"));
        QVERIFY(MiniReg::WriteRegText(HKEY_CURRENT_USER, "Software\\L\\A\\v", "1"));
        QVERIFY(MiniReg::WriteRegText(HKEY_CURRENT_USER, "Software\\L\\second", "2"));
        QVERIFY(MiniReg::WriteRegText(HKEY_CURRENT_USER, "Software\\L\\first", "1"));
        QByteArray text;
        QVERIFY(MiniReg::ListRegSubkeys(HKEY_CURRENT_USER, "Software\\L", &text));
        // Subkeys come back in creation order, not sorted, joined by CR LF without a trailing one.
        QCOMPARE(text, QByteArray("B\r\nA"));
        QVERIFY(MiniReg::ListRegNames(HKEY_CURRENT_USER, "Software\\L", &text, false));
        // Value names also come back in creation order and joined the same way.
        QCOMPARE(text, QByteArray("second\r\nfirst"));
        QVERIFY(MiniReg::ListRegNames(HKEY_CURRENT_USER, "Software\\L\\A", &text, true));
        QVERIFY(text.isEmpty());
        text = "stale";
        // Listing a key that does not exist fails and clears the output.
        QVERIFY(!MiniReg::ListRegSubkeys(HKEY_CURRENT_USER, "Software\\Missing", &text));
        QVERIFY(text.isEmpty());
    }

  private:
    // Replaced in init and released in cleanup, so each test starts from an empty store.
    std::unique_ptr<RegFixture> m_store;
};

// The tests run without a GUI application object.
QTEST_GUILESS_MAIN(TestAccounts)
#include "TestAccounts.moc"

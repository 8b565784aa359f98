/*
 * Tests the export of stored registry keys as REGEDIT-style text: which header each version code
 * gets, how backslashes are doubled, and how AddKeyToRegLines merges a key's block into lines a
 * file already holds. Each writerRules row is checked twice. It runs once on in-memory lines split
 * by DataFiles::SplitLines and joined by JoinRegLines, and once through SaveKeyToRegFile on a real
 * file after the store has been filled with the same Hive tree. init gives every test function and
 * data row a fresh temporary directory and points XDG_CONFIG_HOME into it, so no store or export
 * file carries over between runs.
 */
#include "accounts/RegStore.h"
#include "accounts/regexpo.h"
#include "base/DataFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Registry;

// Qt Test object: each private slot is a test function run by QTEST_GUILESS_MAIN, with init called
// before each one and before each data row.
class TestRegExport : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void versionCodeAndHeader();
    void doubleBackslashes_data();
    void doubleBackslashes();
    void writerRules_data();
    void writerRules();
    void saveKeyToRegFile();
    void fileErrors_data();
    void fileErrors();

  private:
    // Replaced in init before every run; the QTemporaryDir it replaces is destroyed and removes
    // its folder.
    std::unique_ptr<QTemporaryDir> m_dir;
};

namespace {

// Lines of an export file, each ended by CR LF.
QByteArray Reg(std::initializer_list<QByteArray> lines)
{
    // Every line, the last one included, ends in CR LF, so Reg({"REGEDIT4"}) is the header plus
    // one line break and no empty line after it.
    QByteArray text;
    for (const QByteArray &line : lines)
        text += line + "\r\n";
    return text;
}

// Gives the bytes 0, 1, 2 and so on up to count - 1, so a hex dump of Bytes(27) runs from 00 to 1A
// and the place where a hex line wraps can be read off the expected text.
QByteArray Bytes(int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += char(i);
    return bytes;
}

// Appends the terminating zero that stored text values carry; Text("") is one zero byte, unlike
// the empty QByteArray used for NoBytes.
QByteArray Text(const char *text)
{
    return QByteArray(text) + '\0';
}

// Builds one subkey under Software\Test per writerRules case, each holding just the values that
// row exports; the tree is handed out as a shared const node so the line-level check cannot change
// it.
std::shared_ptr<const TRegNode> Hive()
{
    TRegNode root;
    TRegNode &base = root.Create({"Software", "Test"});
    base.Create({"Plain"}).SetValue("Account Name", REG_SZ, Text("Home"));
    // Create on the existing Plain path has to return the same node, since the expected Plain
    // block lists both values under one section.
    base.Create({"Plain"}).SetValue("POP3 Server", REG_SZ, Text("localhost"));
    base.Create({"Empty"});
    base.Create({"Default"}).SetValue("", REG_SZ, Text("x"));
    base.Create({"Slash"}).SetValue("a\\b", REG_SZ, Text("c\\d"));
    base.Create({"Quote"}).SetValue("say \"hi\\\"", REG_SZ, Text("\"q\""));
    base.Create({"EmptyText"}).SetValue("e", REG_SZ, Text(""));
    base.Create({"Dword"}).SetValue("n", REG_DWORD, QByteArray("\x1a\0\0\0", 4));
    // Read little-endian, these bytes give FFFFFFFE, which is printed as an unsigned hex dword,
    // not as a negative number.
    base.Create({"Negative"}).SetValue("n", REG_DWORD, QByteArray("\xfe\xff\xff\xff", 4));
    base.Create({"Bin3"}).SetValue("b", REG_BINARY, QByteArray("\x01\xa2\xff", 3));
    // 26, 27 and 52 bytes sit on both sides of the points where exported hex lines wrap.
    base.Create({"Bin26"}).SetValue("b", REG_BINARY, Bytes(26));
    base.Create({"Bin27"}).SetValue("b", REG_BINARY, Bytes(27));
    base.Create({"Bin52"}).SetValue("b", REG_BINARY, Bytes(52));
    base.Create({"BinEmpty"}).SetValue("b", REG_BINARY, QByteArray());
    base.Create({"Expand"}).SetValue("x", REG_EXPAND_SZ, Text("ab"));
    // 26 letters plus the zero are 27 characters; widened they no longer fit the first hex line.
    base.Create({"Expand27"}).SetValue("x", REG_EXPAND_SZ, QByteArray(26, 'a') + '\0');
    // Type 7 is passed as a bare number, so it takes the generic hex(7) form.
    base.Create({"Multi"}).SetValue("m", 7, QByteArray("a\0\0", 3));
    base.Create({"BigType"}).SetValue("t", 0x1A, QByteArray("\x7f", 1));
    // Text values without a trailing zero, with no bytes, with a line break or with a dword of the
    // wrong size are cases the writer must dump as raw hex.
    base.Create({"NoZero"}).SetValue("s", REG_SZ, QByteArray("abc"));
    base.Create({"NoBytes"}).SetValue("s", REG_SZ, QByteArray());
    base.Create({"LineBreak"}).SetValue("s", REG_SZ, Text("a\r\nb"));
    base.Create({"ShortDword"}).SetValue("n", REG_DWORD, QByteArray("\x01", 1));
    // Name and text hold non-ASCII bytes, which must be written unchanged.
    base.Create({"Latin1"}).SetValue("caf\xe9", REG_SZ, Text("\xe9t\xe9"));
    // Tree has its own value, a two-level branch B\C and a bare D, to check depth-first order and
    // the withSubkeys switch.
    TRegNode &tree = base.Create({"Tree"});
    tree.SetValue("v", REG_DWORD, QByteArray("\x01\0\0\0", 4));
    tree.Create({"B", "C"}).SetValue("c", REG_SZ, Text("3"));
    tree.Create({"D"});
    return std::make_shared<const TRegNode>(std::move(root));
}

// A file that cannot be opened reads as empty, so it compares like an empty file.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when the file opened and every byte was written.
bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The version-5 header is taken from regexpo itself, so the tests do not spell it out.
const QByteArray V5 = regexpo::HeaderVersion5;

} // namespace

void TestRegExport::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The store read by TRegStore lives under this config folder, so it starts out absent in every
    // run.
    qputenv("XDG_CONFIG_HOME", m_dir->filePath(QStringLiteral("config")).toLocal8Bit());
}

void TestRegExport::versionCodeAndHeader()
{
    // Code 7 maps to REGEDIT4, matching the header that newly created files get in writerRules;
    // only codes 5 and 6 get the version-5 header.
    QCOMPARE(regexpo::WindowsVersionCode(), 7);
    const QList<QByteArray> expected = {"REGEDIT4", "REGEDIT4", "REGEDIT4", "REGEDIT4",
                                        "REGEDIT4", V5,         V5,         "REGEDIT4"};
    for (int code = 0; code <= 7; ++code)
        QCOMPARE(regexpo::HeaderForVersion(code), expected[code]);
}

void TestRegExport::doubleBackslashes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("doubled");
    QTest::newRow("none") << QByteArray("abc") << QByteArray("abc");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("one inside") << QByteArray("a\\b") << QByteArray("a\\\\b");
    // Each backslash is doubled on its own: backslash, a, two backslashes becomes two backslashes,
    // a, four backslashes.
    QTest::newRow("at both ends and in a row") << QByteArray("\\a\\\\") << QByteArray("\\\\a\\\\\\\\");
}

void TestRegExport::doubleBackslashes()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, doubled);
    QCOMPARE(regexpo::DoubleBackslashes(text), doubled);
}

void TestRegExport::writerRules_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("withSubkeys");
    QTest::addColumn<QByteArray>("after");

    // An exported key is a block: an empty line, the section line, then one line per value in the
    // order the values were set.
    const QByteArray plainBlock = Reg({"", "[HKEY_CURRENT_USER\\Software\\Test\\Plain]",
                                       "\"Account Name\"=\"Home\"", "\"POP3 Server\"=\"localhost\""});
    QTest::newRow("new file: REGEDIT4 header, empty line, section, values")
        << false << QByteArray() << QByteArray("Software\\Test\\Plain") << true
        << Reg({"REGEDIT4"}) + plainBlock;
    QTest::newRow("trailing backslash gives the same section")
        << false << QByteArray() << QByteArray("Software\\Test\\Plain\\") << true
        << Reg({"REGEDIT4"}) + plainBlock;
    // The section line already being present stops the write, so the file stays byte for byte the
    // same.
    QTest::newRow("saved already: unchanged")
        << true << Reg({"REGEDIT4"}) + plainBlock << QByteArray("Software\\Test\\Plain") << true
        << Reg({"REGEDIT4"}) + plainBlock;
    // A new block goes directly after the first line, ahead of older blocks, not at the end.
    QTest::newRow("second key goes directly after the header")
        << true << Reg({"REGEDIT4"}) + plainBlock << QByteArray("Software\\Test\\Default") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Default]", "@=\"x\""}) + plainBlock;
    // Here the line after the section, "old"=-, makes the section not count as saved, so a new
    // block is inserted above it.
    QTest::newRow("section followed by a deletion line is not saved")
        << true << Reg({"REGEDIT4", "[HKEY_CURRENT_USER\\Software\\Test\\Default]", "\"old\"=-"})
        << QByteArray("Software\\Test\\Default") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Default]", "@=\"x\"",
                "[HKEY_CURRENT_USER\\Software\\Test\\Default]", "\"old\"=-"});
    const QByteArray textWithDash =
        Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Default]", "@=\"a =- b\""});
    // Unlike the row above, =- inside quoted value text does not stop the section from counting as
    // saved.
    QTest::newRow("section followed by a value whose text holds =- is saved")
        << true << textWithDash << QByteArray("Software\\Test\\Default") << true << textWithDash;
    // A section with no line after it does not count as saved, so the key's block is added above
    // it.
    QTest::newRow("section as the last line is not saved")
        << true << Reg({"REGEDIT4", "[HKEY_CURRENT_USER\\Software\\Test\\Empty]"})
        << QByteArray("Software\\Test\\Empty") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Empty]",
                "[HKEY_CURRENT_USER\\Software\\Test\\Empty]"});
    // The section text inside a comment line, followed by another line, already counts as saved,
    // so nothing is added.
    QTest::newRow("section text anywhere in a line counts, case-sensitive")
        << true
        << Reg({"REGEDIT4", "; [HKEY_CURRENT_USER\\Software\\Test\\Empty]", "x",
                "[hkey_current_user\\Software\\Test\\Default]", "y"})
        << QByteArray("Software\\Test\\Empty") << true
        << Reg({"REGEDIT4", "; [HKEY_CURRENT_USER\\Software\\Test\\Empty]", "x",
                "[hkey_current_user\\Software\\Test\\Default]", "y"});
    // An existing file with no bytes splits into no lines and gets the header like a new file.
    QTest::newRow("existing empty file gets a header")
        << true << QByteArray() << QByteArray("Software\\Test\\Empty") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Empty]"});
    // The header ends in a lone CR and the first comment in a lone LF; both split lines, and every
    // line is written back with CR LF.
    QTest::newRow("lone CR and LF lines are read, CR LF written")
        << true << QByteArray("REGEDIT4\r; a\n; b\r\n") << QByteArray("Software\\Test\\Empty") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Empty]", "; a", "; b"});
    // A key missing from the tree adds no block, yet the header is still written.
    QTest::newRow("missing key adds nothing")
        << false << QByteArray() << QByteArray("Software\\Test\\Missing") << true << Reg({"REGEDIT4"});
    QTest::newRow("key without values: empty line and section only")
        << false << QByteArray() << QByteArray("Software\\Test\\Empty") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Empty]"});
    QTest::newRow("backslashes of name and text doubled")
        << false << QByteArray() << QByteArray("Software\\Test\\Slash") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Slash]", "\"a\\\\b\"=\"c\\\\d\""});
    QTest::newRow("double quotes get a backslash")
        << false << QByteArray() << QByteArray("Software\\Test\\Quote") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Quote]",
                "\"say \\\"hi\\\\\\\"\"=\"\\\"q\\\"\""});
    QTest::newRow("empty text") << false << QByteArray() << QByteArray("Software\\Test\\EmptyText") << true
                                << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\EmptyText]",
                                        "\"e\"=\"\""});
    // Bytes are written as stored, with no change of encoding.
    QTest::newRow("text bytes as stored")
        << false << QByteArray() << QByteArray("Software\\Test\\Latin1") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Latin1]", "\"caf\xe9\"=\"\xe9t\xe9\""});
    // Dwords take eight upper-case hex digits.
    QTest::newRow("dword of 26") << false << QByteArray() << QByteArray("Software\\Test\\Dword") << true
                                 << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Dword]",
                                         "\"n\"=dword:0000001A"});
    QTest::newRow("negative dword") << false << QByteArray() << QByteArray("Software\\Test\\Negative") << true
                                    << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Negative]",
                                            "\"n\"=dword:FFFFFFFE"});
    QTest::newRow("binary") << false << QByteArray() << QByteArray("Software\\Test\\Bin3") << true
                            << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Bin3]",
                                    "\"b\"=hex:01,A2,FF"});
    // An empty binary value leaves nothing after hex:.
    QTest::newRow("empty binary") << false << QByteArray() << QByteArray("Software\\Test\\BinEmpty") << true
                                  << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\BinEmpty]",
                                          "\"b\"=hex:"});
    // The first hex line holds at most 26 bytes, each written as two upper-case digits and a
    // comma.
    QTest::newRow("26 bytes fit one line")
        << false << QByteArray() << QByteArray("Software\\Test\\Bin26") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Bin26]",
                "\"b\"=hex:00,01,02,03,04,05,06,07,08,09,0A,0B,0C,0D,0E,0F,10,11,12,13,14,15,16,17,18,19"});
    // A 27th byte moves to a continuation line; the line before ends with a comma and a backslash.
    QTest::newRow("27 bytes take two lines")
        << false << QByteArray() << QByteArray("Software\\Test\\Bin27") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Bin27]",
                "\"b\"=hex:00,01,02,03,04,05,06,07,08,09,0A,0B,0C,0D,0E,0F,10,11,12,13,14,15,16,17,18,19,\\",
                "1A"});
    // Continuation lines hold 25 bytes each: 26 + 25 = 51, so the 52nd byte, 33, stands alone on a
    // third line.
    QTest::newRow("25 bytes on each further line")
        << false << QByteArray() << QByteArray("Software\\Test\\Bin52") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Bin52]",
                "\"b\"=hex:00,01,02,03,04,05,06,07,08,09,0A,0B,0C,0D,0E,0F,10,11,12,13,14,15,16,17,18,19,\\",
                "1A,1B,1C,1D,1E,1F,20,21,22,23,24,25,26,27,28,29,2A,2B,2C,2D,2E,2F,30,31,32,\\", "33"});
    // Under the version-5 header expandable text is widened to two bytes per character: ab and its
    // zero give 61,00,62,00,00,00.
    QTest::newRow("expandable text in a version 5 file is widened")
        << true << Reg({V5}) << QByteArray("Software\\Test\\Expand") << true
        << Reg({V5, "", "[HKEY_CURRENT_USER\\Software\\Test\\Expand]", "\"x\"=hex(2):61,00,62,00,00,00"});
    // Widened, 27 characters are 54 bytes, yet the first line breaks after 26 characters (52
    // bytes), leaving the zero character's two bytes for the next line, so the limit counts
    // characters.
    QTest::newRow("widened continuation counts characters")
        << true << Reg({V5}) << QByteArray("Software\\Test\\Expand27") << true
        << Reg({V5, "", "[HKEY_CURRENT_USER\\Software\\Test\\Expand27]",
                "\"x\"=hex(2):" + QByteArray("61,00,").repeated(26) + "\\", "00,00"});
    // Under REGEDIT4 the same value keeps its stored bytes, 61,62,00.
    QTest::newRow("expandable text under REGEDIT4 is raw hex(2)")
        << false << QByteArray() << QByteArray("Software\\Test\\Expand") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Expand]", "\"x\"=hex(2):61,62,00"});
    QTest::newRow("other type: hex(7) raw bytes")
        << false << QByteArray() << QByteArray("Software\\Test\\Multi") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Multi]", "\"m\"=hex(7):61,00,00"});
    // The type number is printed in lower-case hex inside hex(...), while the data bytes stay
    // upper case.
    QTest::newRow("type number in lower-case hex")
        << false << QByteArray() << QByteArray("Software\\Test\\BigType") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\BigType]", "\"t\"=hex(1a):7F"});
    // Text without a final zero cannot be written as quoted text and come back the same, so it is
    // dumped as hex(1).
    QTest::newRow("text without terminating zero stays exact")
        << false << QByteArray() << QByteArray("Software\\Test\\NoZero") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\NoZero]", "\"s\"=hex(1):61,62,63"});
    QTest::newRow("text of no bytes stays exact")
        << false << QByteArray() << QByteArray("Software\\Test\\NoBytes") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\NoBytes]", "\"s\"=hex(1):"});
    // A line break inside text would split the value over lines, so the value goes out as hex(1)
    // on one line.
    QTest::newRow("text with a line break stays one line")
        << false << QByteArray() << QByteArray("Software\\Test\\LineBreak") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\LineBreak]",
                "\"s\"=hex(1):61,0D,0A,62,00"});
    // A dword value that is not four bytes long is dumped as hex(4) with its actual bytes.
    QTest::newRow("dword of another size stays exact")
        << false << QByteArray() << QByteArray("Software\\Test\\ShortDword") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\ShortDword]", "\"n\"=hex(4):01"});
    // Subkeys follow their parent depth first, in the order they were created, each as its own
    // block, including B and D, which hold no values.
    QTest::newRow("subkeys depth first after the key")
        << false << QByteArray() << QByteArray("Software\\Test\\Tree") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Tree]", "\"v\"=dword:00000001", "",
                "[HKEY_CURRENT_USER\\Software\\Test\\Tree\\B]", "",
                "[HKEY_CURRENT_USER\\Software\\Test\\Tree\\B\\C]", "\"c\"=\"3\"", "",
                "[HKEY_CURRENT_USER\\Software\\Test\\Tree\\D]"});
    QTest::newRow("without subkeys") << false << QByteArray() << QByteArray("Software\\Test\\Tree") << false
                                     << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Test\\Tree]",
                                             "\"v\"=dword:00000001"});
    // The key is found regardless of case, but the section line uses the path as passed, not the
    // stored spelling.
    QTest::newRow("key path spelt in another case: section as passed")
        << false << QByteArray() << QByteArray("software\\test\\DEFAULT") << true
        << Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\software\\test\\DEFAULT]", "@=\"x\""});
}

void TestRegExport::writerRules()
{
    QFETCH(bool, fileExists);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, key);
    QFETCH(bool, withSubkeys);
    QFETCH(QByteArray, after);

    // An absent or empty file must give no lines; that is the case in which the writer adds the
    // header itself.
    QList<QByteArray> lines = DataFiles::SplitLines(before);
    QCOMPARE(lines.isEmpty(), !fileExists || before.isEmpty());
    // The shared Hive tree is passed in, so this step does not touch the store.
    regexpo::AddKeyToRegLines(lines, HKEY_CURRENT_USER, Hive(), key, withSubkeys);
    QCOMPARE(regexpo::JoinRegLines(lines), after);

    // The same through the file and the store.
    QVERIFY(TRegStore::Update([](TRegNode &root) {
        // SaveKeyToRegFile takes no tree, so the store is filled with the same Hive tree first.
        root = *Hive();
        return true;
    }));
    const QString fileName = m_dir->filePath(QStringLiteral("accounts.bck"));
    // Without fileExists no file is made and SaveKeyToRegFile creates it; the file name repeats,
    // but each row has a fresh directory.
    if (fileExists)
        QVERIFY(WriteFile(fileName, before));
    regexpo::SaveKeyToRegFile(HKEY_CURRENT_USER, key, fileName, withSubkeys);
    QCOMPARE(ReadFile(fileName), after);
}

void TestRegExport::saveKeyToRegFile()
{
    const QString fileName = m_dir->filePath(QStringLiteral("accounts.bck"));
    // The trailing backslash and the missing key are checked together: the file still gets its
    // header.
    regexpo::SaveKeyToRegFile(HKEY_CURRENT_USER, "Software\\Missing\\", fileName, true);
    QCOMPARE(ReadFile(fileName), Reg({"REGEDIT4"})); // written also when nothing was added

    // The key is written through a handle, so the export sees values set by TRegKey in the same
    // process.
    TRegKey key;
    QVERIFY(key.OpenWrite(HKEY_CURRENT_USER, "Software\\Acct\\00000001"));
    QVERIFY(key.SetValue("POP3 Server", REG_SZ, Text("pop.example.org")));
    regexpo::SaveKeyToRegFile(HKEY_CURRENT_USER, "Software\\Acct\\00000001\\", fileName, true);
    const QByteArray first = Reg({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Acct\\00000001]",
                                  "\"POP3 Server\"=\"pop.example.org\""});
    QCOMPARE(ReadFile(fileName), first);

    // The first saved state stays: a later save of the changed key adds nothing.
    QVERIFY(key.SetValue("POP3 Server", REG_SZ, Text("localhost")));
    regexpo::SaveKeyToRegFile(HKEY_CURRENT_USER, "Software\\Acct\\00000001\\", fileName, true);
    QCOMPARE(ReadFile(fileName), first);

    // Other roots hold nothing to save.
    regexpo::SaveKeyToRegFile(HKEY_LOCAL_MACHINE, "Software\\Acct\\00000001", fileName, true);
    QCOMPARE(ReadFile(fileName), first);
}

void TestRegExport::fileErrors_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    // %1 is filled in fileErrors with the path in native separators; the folder row fails on
    // reading, the missing-folder row on creating.
    QTest::newRow("file cannot be read (a folder)") << "folder"
                                                    << "Cannot open file %1";
    QTest::newRow("file cannot be written (no such folder)") << "missing/accounts.bck"
                                                             << "Cannot create file %1";
}

void TestRegExport::fileErrors()
{
    QFETCH(QString, name);
    QFETCH(QString, message);
    // The folder is made in every row; in the first row it is itself the target, which cannot be
    // opened as a file.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("folder")));
    TRegKey key;
    // Creates the key, so the export has something to write when it reaches the file.
    QVERIFY(key.OpenWrite(HKEY_CURRENT_USER, "Software\\Acct"));
    const QString fileName = m_dir->filePath(name);
    try {
        regexpo::SaveKeyToRegFile(HKEY_CURRENT_USER, "Software\\Acct", fileName, true);
        QFAIL("no error");
    } catch (const EFileError &error) {
        QCOMPARE(QString::fromStdString(error.what()), message.arg(QDir::toNativeSeparators(fileName)));
    }
    // The writer must not create the missing parent folder.
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("missing"))));
}

QTEST_GUILESS_MAIN(TestRegExport)
#include "TestRegExport.moc"

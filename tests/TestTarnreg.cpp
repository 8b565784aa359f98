// The importer and the tarnreg command, run as the real program where the process matters.
#include "accounts/RegImport.h"
#include "accounts/RegStore.h"
#include "support/FileSizeLimit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Registry;

namespace {

// The tarnreg path is fixed at build time from TARNWICK_BINARY_DIR; init() checks that the file
// exists before each test, so a missing build fails at once instead of failing inside Run().
const QString Tarnreg = QStringLiteral(TARNWICK_BINARY_DIR "/tarnreg");
// Set in a copy of this test program that only writes values, to race a second writer.
constexpr char WriterVariable[] = "TESTTARNREG_WRITER";
// Each writer process sets this many values. concurrentWritersLoseNothing expects exactly 2 * 100
// from the two writers, plus the import values.
constexpr int WriterValues = 100;
// 120000 ms is two minutes. Run() kills tarnreg after this and returns -1, which matches none of
// the expected exit codes 0, 1 or 2.
constexpr int ProcessTimeoutMs = 120000;

// Appends a zero byte, so Text("1") is the two bytes '1', 0, the form the tests expect string data
// to take in the store.
QByteArray Text(const char *text)
{
    // QByteArray(const char *) stops at the first zero byte, so Text() cannot carry data with
    // zeros inside; roundTrip builds such data with explicit sizes.
    return QByteArray(text) + '\0';
}

// Returns an empty array when the file cannot be opened, so a missing file and an empty file
// compare equal.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// WriteOnly truncates an existing file. The result is true only if every byte was written.
bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The store text without its header and comment lines.
QByteArray Body(const TRegNode &tree)
{
    // The lines kept are rejoined with LF, so each expected store in importSyntax_data ends every
    // line with "\n".
    QByteArray body;
    for (const QByteArray &line : TRegStore::Format(tree).split('\n')) {
        // Drops blank lines, '#' comments and the line starting with "tarnwick-registry". What
        // remains is only the key and value lines, which can be compared across runs.
        if (!line.isEmpty() && !line.startsWith('#') && !line.startsWith("tarnwick-registry"))
            body += line + '\n';
    }
    return body;
}

// The fixture every import and malformed-file case starts from. Its Body() is the `old` text in
// importSyntax_data.
TRegNode OldTree()
{
    TRegNode root;
    // Create() makes every missing key on the path, which is why Body() also lists a bare
    // "Software" key. It returns the deepest one, Software\Old.
    TRegNode &old = root.Create({"Software", "Old"});
    old.SetValue("keep", REG_SZ, Text("1"));
    old.SetValue("drop", REG_SZ, Text("2"));
    // The value with an empty name is the key's default value, which the .reg syntax writes as @.
    old.SetValue("", REG_SZ, Text("default"));
    // Makes both Child and Grandchild under Old, so deleting Child must also remove a deeper key.
    old.Create({"Child", "Grandchild"});
    return root;
}

// Runs in a child copy of this program. Each iteration opens the key afresh, so every value is a
// separate write that can race tarnreg. Names run from prefix+"0" to prefix+"99", and the data is
// four bytes each equal to i.
int RunWriter(const QByteArray &prefix)
{
    for (int i = 0; i < WriterValues; ++i) {
        TRegKey key;
        // The first failed open or write returns 1. The parent sees it as the writer's exit code
        // and fails the test.
        if (!key.OpenWrite(HKEY_CURRENT_USER, "Software\\Race") ||
            !key.SetValue(prefix + QByteArray::number(i), REG_DWORD, QByteArray(4, char(i))))
            return 1;
    }
    return 0;
}

} // namespace

class TestTarnreg : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Runs before each test function. Each test gets its own temporary folder and its own
    // XDG_CONFIG_HOME inside it, and the child processes inherit both.
    void init();
    void importSyntax_data();
    void importSyntax();
    void malformedFileChangesNothing_data();
    void malformedFileChangesNothing();
    void importsUtf16Version5File();
    void roundTrip();
    void exportReplacesFile();
    void exportOnAFullDiskKeepsTheOldFile();
    void exportAndUsageErrors_data();
    void exportAndUsageErrors();
    void concurrentWritersLoseNothing();

  private:
    // Returns tarnreg's exit code, or -1 on timeout, failure to start, or crash. errorText, when
    // given, receives everything written to standard error.
    int Run(const QStringList &arguments, QByteArray *errorText = nullptr);
    QString FilePath(const QString &name) const { return m_dir->filePath(name); }

    // Replaced in init(), which deletes the previous test's temporary folder with everything in
    // it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestTarnreg::init()
{
    // Reports the expected path if tarnreg was not built.
    QVERIFY2(QFile::exists(Tarnreg), qPrintable(Tarnreg));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Set in this process's environment, so every QProcess started later, tarnreg and the writers
    // alike, inherits it. The whole-store export in exportReplacesFile expects only the key that
    // test wrote, which relies on this fresh folder.
    qputenv("XDG_CONFIG_HOME", FilePath(QStringLiteral("config")).toLocal8Bit());
}

int TestTarnreg::Run(const QStringList &arguments, QByteArray *errorText)
{
    QProcess process;
    process.start(Tarnreg, arguments);
    // waitForFinished also returns false when the program could not be started.
    if (!process.waitForFinished(ProcessTimeoutMs)) {
        process.kill();
        // Waits again after kill() so the killed process is reaped before the QProcess is
        // destroyed.
        process.waitForFinished();
        return -1;
    }
    if (errorText)
        *errorText = process.readAllStandardError();
    // A crash yields -1 rather than whatever exit code QProcess reports after an abnormal end.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Each row is a .reg file and the Body() expected after applying it to OldTree(), checked
// in-process without running tarnreg.
void TestTarnreg::importSyntax_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("store");

    // Equals Body(OldTree()): rows that only add keys expect it unchanged at the front.
    const QByteArray old =
        "key \"Software\"\nkey \"Software\" \"Old\"\n  \"keep\" sz \"1\"\n  \"drop\" sz \"2\"\n"
        "  \"\" sz \"default\"\nkey \"Software\" \"Old\" \"Child\"\n"
        "key \"Software\" \"Old\" \"Child\" \"Grandchild\"\n";
    QTest::newRow("header only changes nothing") << QByteArray("REGEDIT4\r\n") << old;
    // Hex digits of binary data come back upper case (a2 becomes A2). The dword 0000001A is kept
    // as 0x0000001A.
    QTest::newRow("text, default, dword, binary")
        << QByteArray("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\New]\r\n\"s\"=\"text\"\r\n@=\"def\"\r\n"
                      "\"n\"=dword:0000001A\r\n\"b\"=hex:01,a2,FF\r\n")
        << old +
               "key \"Software\" \"New\"\n  \"s\" sz \"text\"\n  \"\" sz \"def\"\n  \"n\" dword 0x0000001A\n"
               "  \"b\" binary hex:01,A2,FF\n";
    // The lone CR after the comment and between the two values ends a line just as LF and CR LF
    // do.
    QTest::newRow("LF, CR and CR LF line ends; comments; blank lines")
        << QByteArray("REGEDIT4\n; comment\r[HKEY_CURRENT_USER\\Software\\New]\r\n\n   "
                      "\r\n\"a\"=\"1\"\r\"b\"=\"2\"\n")
        << old + "key \"Software\" \"New\"\n  \"a\" sz \"1\"\n  \"b\" sz \"2\"\n";
    QTest::newRow("escaped backslashes and quotes")
        << QByteArray(
               "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\New]\n\"a\\\\b \\\"q\\\"\"=\"C:\\\\dir\\\\\"\n")
        << old + "key \"Software\" \"New\"\n  \"a\\\\b \\\"q\\\"\" sz \"C:\\\\dir\\\\\"\n";
    // A trailing backslash joins the next line, and leading blanks or tabs of that line are
    // dropped; 01,02 then 03,04 then 05 become one value of five bytes.
    QTest::newRow("continuation lines, indented")
        << QByteArray(
               "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\New]\n\"b\"=hex:01,02,\\\n  03,04,\\\r\n\t05\n")
        << old + "key \"Software\" \"New\"\n  \"b\" binary hex:01,02,03,04,05\n";
    // hex(7) keeps type 7 as a number. HEX(1A) becomes type 26, since 0x1A = 26. hex(2):61,62,00
    // shows as expand_sz "ab". hex(1):61 stays sz but shows as hex, as it has no terminating zero.
    // The short DWORD:1a is padded to 0x0000001A.
    QTest::newRow("hex(N) keeps type and bytes; empty hex; short dword")
        << QByteArray(
               "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\New]\n\"m\"=hex(7):61,00,00\n\"e\"=hex(2):61,62,00\n"
               "\"t\"=HEX(1A):7f\n\"z\"=hex:\n\"d\"=DWORD:1a\n\"s\"=hex(1):61\n")
        << old + "key \"Software\" \"New\"\n  \"m\" 7 hex:61,00,00\n  \"e\" expand_sz \"ab\"\n  \"t\" 26 "
                 "hex:7F\n"
                 "  \"z\" binary hex:\n  \"d\" dword 0x0000001A\n  \"s\" sz hex:61\n";
    // In a version 5 file, hex(2) bytes are UTF-16 pairs: 61,00 e9,00 00,00 narrow to 'a', 0xE9
    // and the terminator, shown as "a\xE9".
    QTest::newRow("hex(2) of a version 5 byte file is narrowed")
        << QByteArray("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\New]\r\n"
                      "\"e\"=hex(2):61,00,e9,00,00,00\r\n\"s\"=\"caf\xe9\"\r\n")
        << old + "key \"Software\" \"New\"\n  \"e\" expand_sz \"a\\xE9\"\n  \"s\" sz \"caf\\xE9\"\n";
    // Deleting Child takes Grandchild with it, and deleting the absent key Software\Nothing is not
    // an error.
    QTest::newRow("delete a key with its subkeys")
        << QByteArray("REGEDIT4\n[-HKEY_CURRENT_USER\\Software\\Old\\Child]\n[-HKEY_CURRENT_"
                      "USER\\Software\\Nothing]\n")
        << QByteArray("key \"Software\"\nkey \"Software\" \"Old\"\n  \"keep\" sz \"1\"\n  \"drop\" sz \"2\"\n"
                      "  \"\" sz \"default\"\n");
    // "DROP" removes the value named drop, @=- removes the default, and deleting the absent value
    // is accepted silently.
    QTest::newRow("delete values, default included")
        << QByteArray("REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Old]\n\"DROP\"=-\n@=-\n\"absent\"=-\n")
        << QByteArray(
               "key \"Software\"\nkey \"Software\" \"Old\"\n  \"keep\" sz \"1\"\n"
               "key \"Software\" \"Old\" \"Child\"\nkey \"Software\" \"Old\" \"Child\" \"Grandchild\"\n");
    // Root and key names match without case, and a trailing backslash in the key path is accepted.
    // The changed value keeps its stored name "keep" and its first place, while its type becomes
    // dword.
    QTest::newRow("names without case; a change keeps the place")
        << QByteArray("REGEDIT4\n[hkey_current_user\\SOFTWARE\\old\\]\n\"KEEP\"=dword:00000002\n")
        << QByteArray("key \"Software\"\nkey \"Software\" \"Old\"\n  \"keep\" dword 0x00000002\n  \"drop\" "
                      "sz \"2\"\n"
                      "  \"\" sz \"default\"\nkey \"Software\" \"Old\" \"Child\"\n"
                      "key \"Software\" \"Old\" \"Child\" \"Grandchild\"\n");
    // Values of the root itself show as a bare "key" line placed before all other keys.
    QTest::newRow("values of the root itself")
        << QByteArray("REGEDIT4\n[HKEY_CURRENT_USER]\n\"r\"=\"1\"\n") << "key\n  \"r\" sz \"1\"\n" + old;
    // Deleting and re-creating Old in one file leaves only the new value: Child and the old values
    // are gone.
    QTest::newRow("delete then create again")
        << QByteArray("REGEDIT4\n[-HKEY_CURRENT_USER\\Software\\Old]\n[HKEY_CURRENT_USER\\Software\\Old]"
                      "\n\"n\"=\"x\"\n")
        << QByteArray("key \"Software\"\nkey \"Software\" \"Old\"\n  \"n\" sz \"x\"\n");
    QTest::newRow("blanks around = and after the data")
        << QByteArray("REGEDIT4  \n[HKEY_CURRENT_USER\\Software\\New]  \n\"a\" = \"1\"  \n@= dword:1\n")
        << old + "key \"Software\" \"New\"\n  \"a\" sz \"1\"\n  \"\" dword 0x00000001\n";
}

// On a parse failure, the message names the line and reason from TRegImportError.
void TestTarnreg::importSyntax()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, store);
    TRegImportError error;
    const std::optional<QList<TRegImportOp>> ops = RegImport::Parse(file, &error);
    QVERIFY2(ops.has_value(), qPrintable(QStringLiteral("line %1: %2").arg(error.Line).arg(error.Reason)));
    TRegNode tree = OldTree();
    // Apply() runs only after Parse() has accepted the whole file.
    RegImport::Apply(tree, *ops);
    QCOMPARE(Body(tree), store);
}

void TestTarnreg::malformedFileChangesNothing_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("message");

    // Every file first has good lines that would change the store.
    const QByteArray good = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Old]\r\n\"keep\"=\"changed\"\r\n";
    QTest::newRow("no header") << QByteArray("[HKEY_CURRENT_USER\\Software\\Old]\n\"keep\"=\"x\"\n")
                               << "line 1: not a registry file";
    QTest::newRow("empty file") << QByteArray() << "line 1: not a registry file";
    QTest::newRow("other root") << good + "[HKEY_LOCAL_MACHINE\\Software]\r\n"
                                << "line 5: only keys under HKEY_CURRENT_USER can be imported";
    QTest::newRow("unknown root") << good + "[HKEY_SOMETHING\\Software]\r\n"
                                  << "line 5: unknown root key";
    QTest::newRow("value before any key")
        << QByteArray("REGEDIT4\n\"a\"=\"1\"\n") << "line 2: a value before any key";
    QTest::newRow("value after a deleted key")
        << good + "[-HKEY_CURRENT_USER\\Software\\X]\r\n\"a\"=\"1\"\r\n"
        << "line 6: a value before any key";
    QTest::newRow("key line without ]") << good + "[HKEY_CURRENT_USER\\Software\r\n"
                                        << "line 5: a key line must end";
    // The doubled backslash gives an empty key name between Software and X.
    QTest::newRow("empty key name") << good + "[HKEY_CURRENT_USER\\Software\\\\X]\r\n"
                                    << "line 5: bad key path";
    QTest::newRow("deleting the root") << good + "[-HKEY_CURRENT_USER]\r\n"
                                       << "line 5: HKEY_CURRENT_USER itself";
    QTest::newRow("unknown escape") << good + "\"a\"=\"C:\\dir\"\r\n"
                                    << "line 5: a backslash in a quoted text";
    QTest::newRow("unterminated text") << good + "\"a\"=\"abc\r\n"
                                       << "line 5: missing closing double quote";
    QTest::newRow("text after the text") << good + "\"a\"=\"abc\" x\r\n"
                                         << "line 5: text after the closing";
    QTest::newRow("missing =") << good + "\"a\" \"abc\"\r\n"
                               << "line 5: missing \"=\"";
    // Nine digits, one more than a dword's eight, is rejected, while fewer are padded.
    QTest::newRow("dword of 9 digits") << good + "\"a\"=dword:000000001\r\n"
                                       << "line 5: dword: needs";
    QTest::newRow("dword not hexadecimal") << good + "\"a\"=dword:0000000g\r\n"
                                           << "line 5: dword: needs";
    QTest::newRow("hex byte of 3 digits") << good + "\"a\"=hex:123\r\n"
                                          << "line 5: hexadecimal data";
    QTest::newRow("empty hex byte") << good + "\"a\"=hex:01,,02\r\n"
                                    << "line 5: hexadecimal data";
    QTest::newRow("hex( without )") << good + "\"a\"=hex(2:01\r\n"
                                    << "line 5: hex( needs";
    QTest::newRow("unknown data") << good + "\"a\"=str:abc\r\n"
                                  << "line 5: unknown value data";
    QTest::newRow("bad line after a continuation") << good + "\"a\"=hex:01,\\\r\n  02\r\nnonsense\r\n"
                                                   << "line 7: not a key, a value or a comment";
    QTest::newRow("file ends inside a continuation") << good + "\"a\"=hex:01,\\\r\n"
                                                     << "line 5: the file ends inside a continued value";
    // hex(2) data in a version 5 file is read as two-byte units, and three bytes is not a whole
    // number of them.
    QTest::newRow("odd widened text in a version 5 file")
        << QByteArray(
               "Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\A]\r\n\"e\"=hex(2):61,00,00\r\n")
        << "line 3: hex(2) data of a version 5 file";
}

// Seeds the store, records its file bytes, then imports the bad file. The store file must be byte
// for byte unchanged, so the good lines before the error must not have been applied.
void TestTarnreg::malformedFileChangesNothing()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, message);
    // Update() commits the tree only when the callback returns true.
    QVERIFY(TRegStore::Update([](TRegNode &root) {
        root = OldTree();
        return true;
    }));
    const QByteArray before = ReadFile(TRegStore::FilePath());
    const QString fileName = FilePath(QStringLiteral("bad.reg"));
    QVERIFY(WriteFile(fileName, file));

    QByteArray errorText;
    QCOMPARE(Run({QStringLiteral("/s"), fileName}, &errorText), 1);
    QVERIFY2(errorText.startsWith(("tarnreg: " + fileName + ": " + message).toLocal8Bit()),
             errorText.constData());
    // Exactly one newline: tarnreg prints one message and nothing else.
    QCOMPARE(errorText.count('\n'), 1);
    QCOMPARE(ReadFile(TRegStore::FilePath()), before);
}

// Runs tarnreg on a file starting with the bytes FF FE, followed by the text as UTF-16 units of
// two bytes each.
void TestTarnreg::importsUtf16Version5File()
{
    const QString text = QStringLiteral("Windows Registry Editor Version 5.00\r\n\r\n"
                                        "[HKEY_CURRENT_USER\\Software\\Unicode\\Caf\u00e9]\r\n"
                                        "\"Name\"=\"caf\u00e9\"\r\n"
                                        "\"Euro\"=\"5 \u20ac\"\r\n"
                                        "\"Path\"=hex(2):25,00,e9,00,ac,20,00,00\r\n"
                                        "\"Count\"=dword:00000003\r\n");
    QByteArray file("\xff\xfe");
    file.append(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    const QString fileName = FilePath(QStringLiteral("unicode.reg"));
    QVERIFY(WriteFile(fileName, file));
    QByteArray errorText;
    QCOMPARE(Run({QStringLiteral("/s"), fileName}, &errorText), 0);
    QVERIFY(errorText.isEmpty());

    TRegKey key;
    QVERIFY(key.OpenRead(HKEY_CURRENT_USER, "Software\\Unicode\\Caf\xe9"));
    QCOMPARE(key.Value("Name")->Data, Text("caf\xe9"));        // fits Latin-1: one byte a character
    QCOMPARE(key.Value("Euro")->Data, Text("5 \xe2\x82\xac")); // does not: UTF-8
    // The hex(2) units 25,00 e9,00 ac,20 are '%', U+00E9 and U+20AC. The euro sign does not fit
    // Latin-1, so the whole string, é included, is stored as UTF-8.
    QCOMPARE(key.Value("Path")->Data, Text("%\xc3\xa9\xe2\x82\xac"));
    QCOMPARE(key.Value("Path")->Type, REG_EXPAND_SZ);
    // A dword is stored as four bytes, lowest first: 3 becomes 03 00 00 00.
    QCOMPARE(key.Value("Count")->Data, QByteArray("\x03\0\0\0", 4));

    // A UTF-16 file must carry the version 5 header.
    const QString old = QStringLiteral("REGEDIT4\r\n");
    QByteArray oldFile("\xff\xfe");
    oldFile.append(reinterpret_cast<const char *>(old.utf16()), old.size() * 2);
    QVERIFY(WriteFile(fileName, oldFile));
    QCOMPARE(Run({QStringLiteral("/s"), fileName}, &errorText), 1);
    QVERIFY2(errorText.contains("line 1: a UTF-16 file must start with"), errorText.constData());
}

// Writes values covering every edge of the export syntax, exports them, damages the store, imports
// the export, and exports again. Both the two files and the store must match what was there
// before.
void TestTarnreg::roundTrip()
{
    {
        TRegKey key;
        QVERIFY(key.OpenWrite(HKEY_CURRENT_USER, "Software\\Round"));
        QVERIFY(key.SetValue("", REG_SZ, Text("default")));
        QVERIFY(key.SetValue("back\\slash \"quoted\" name", REG_SZ, Text("C:\\dir\\ \"x\" \\")));
        QVERIFY(key.SetValue("empty", REG_SZ, Text("")));
        // No bytes at all must stay apart from "empty" above, whose data is a single zero byte.
        QVERIFY(key.SetValue("no bytes", REG_SZ, QByteArray()));
        // Zero bytes inside the data, which cannot appear in a quoted text.
        QVERIFY(key.SetValue("zero inside", REG_SZ, QByteArray("a\0b\0", 4)));
        QVERIFY(key.SetValue("latin1 \xe9", REG_SZ, Text("\xe9\xff")));
        QVERIFY(key.SetValue("expand", REG_EXPAND_SZ, Text("%HOME%\\x")));
        QVERIFY(key.SetValue("dword", REG_DWORD, QByteArray("\xff\x00\x10\x80", 4)));
        QVERIFY(key.SetValue("binary", REG_BINARY, QByteArray(60, '\xab')));
        QVERIFY(key.SetValue("empty binary", REG_BINARY, QByteArray()));
        // Type 7 is given as a bare number.
        QVERIFY(key.SetValue("multi", 7, QByteArray("a\0b\0\0", 5)));
        QVERIFY(key.SetValue("type 0", REG_NONE, QByteArray("\x01", 1)));
        QVERIFY(key.SetValue("last", REG_SZ, Text("will be deleted")));
        TRegKey sub;
        // The key Empty holds no values, and the round trip must still bring it back.
        QVERIFY(sub.OpenWrite(HKEY_CURRENT_USER, "Software\\Round\\Empty"));
        QVERIFY(sub.OpenWrite(HKEY_CURRENT_USER, "Software\\Round\\Sub\\Deeper"));
        QVERIFY(sub.SetValue("v", REG_SZ, Text("1")));
        QVERIFY(sub.SetValue("w", REG_DWORD, QByteArray(4, '\0')));
    }
    // Taken after the block closes and its TRegKey objects are gone, as the reference for the
    // final comparison.
    const std::optional<TRegNode> original = TRegStore::Load();
    QVERIFY(original.has_value());
    const QString first = FilePath(QStringLiteral("first.reg"));
    const QString second = FilePath(QStringLiteral("second.reg"));
    QCOMPARE(Run({QStringLiteral("/e"), first, QStringLiteral("HKEY_CURRENT_USER\\Software\\Round")}), 0);

    // Change values, delete the last value and the last subkey; the import brings all of it back.
    QVERIFY(TRegStore::Update([](TRegNode &root) {
        // Find() returns a pointer; Software\Round was just created above.
        TRegNode *round = root.Find({"Software", "Round"});
        round->SetValue("", REG_DWORD, QByteArray(4, '\0'));
        round->SetValue("BACK\\SLASH \"QUOTED\" NAME", REG_BINARY, QByteArray("changed"));
        round->SetValue("binary", REG_BINARY, QByteArray(3, '\0'));
        round->SetValue("expand", REG_SZ, QByteArray());
        round->Find({"Sub", "Deeper"})->SetValue("v", REG_SZ, Text("2"));
        round->DeleteValue("last");
        // The update's result is Delete()'s, so it fails if Software\Round\Sub was not there.
        return root.Delete({"Software", "Round", "Sub"});
    }));
    QByteArray errorText;
    QCOMPARE(Run({QStringLiteral("/s"), first}, &errorText), 0);
    QVERIFY2(errorText.isEmpty(), errorText.constData());
    // The key path is accepted in lower case. The export then writes the path as given, which the
    // comparison below undoes with replace().
    QCOMPARE(Run({QStringLiteral("/e"), second, QStringLiteral("hkey_current_user\\software\\round")}), 0);
    const QByteArray firstBytes = ReadFile(first);
    QVERIFY(
        firstBytes.startsWith("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Round]\r\n@=\"default\"\r\n"));
    QCOMPARE(ReadFile(second).replace("software\\round", "Software\\Round"), firstBytes);
    // A full tree comparison: every changed, deleted and removed item must be back as it was.
    QVERIFY(*TRegStore::Load() == *original);
}

// The upper-case /E switch must work too, and the earlier file must be replaced, not appended to.
void TestTarnreg::exportReplacesFile()
{
    TRegKey key;
    QVERIFY(key.OpenWrite(HKEY_CURRENT_USER, "Software\\E"));
    QVERIFY(key.SetValue("v", REG_SZ, Text("1")));
    const QString fileName = FilePath(QStringLiteral("out.reg"));
    QVERIFY(WriteFile(fileName, "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n\"x\"=\"y\"\r\n"));
    QCOMPARE(Run({QStringLiteral("/E"), fileName, QStringLiteral("HKEY_CURRENT_USER\\Software\\E")}), 0);
    QCOMPARE(ReadFile(fileName),
             QByteArray("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\E]\r\n\"v\"=\"1\"\r\n"));

    // The whole store, from its root.
    QCOMPARE(Run({QStringLiteral("/e"), fileName, QStringLiteral("HKEY_CURRENT_USER")}), 0);
    // Exported from the root, every key gets its own section, even Software, which holds no
    // values.
    QCOMPARE(ReadFile(fileName),
             QByteArray("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER]\r\n\r\n[HKEY_CURRENT_USER\\Software]\r\n"
                        "\r\n[HKEY_CURRENT_USER\\Software\\E]\r\n\"v\"=\"1\"\r\n"));
}

// The value of 4000 characters makes the export larger than the 1024-byte file size limit, so
// writing it must fail partway.
void TestTarnreg::exportOnAFullDiskKeepsTheOldFile()
{
    TRegKey key;
    QVERIFY(key.OpenWrite(HKEY_CURRENT_USER, "Software\\E"));
    QVERIFY(key.SetValue("v", REG_SZ, Text(QByteArray(4000, 'x').constData())));
    const QString fileName = FilePath(QStringLiteral("out.reg"));
    const QByteArray old = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n\"x\"=\"y\"\r\n";
    QVERIFY(WriteFile(fileName, old));
    QByteArray errorText;
    int exitCode = 0;
    {
        // tarnreg inherits the limit, and SIGXFSZ stays ignored across exec.
        const FileSizeLimit diskFull(1024);
        // The limit lasts only while diskFull lives, so the test's own file reads and writes
        // afterwards are not limited.
        exitCode = Run({QStringLiteral("/e"), fileName, QStringLiteral("HKEY_CURRENT_USER\\Software\\E")},
                       &errorText);
    }
    QCOMPARE(exitCode, 1);
    // The message names the file twice: once as tarnreg's prefix and once in the file error text.
    QVERIFY2(errorText.startsWith(
                 ("tarnreg: " + fileName + ": Cannot create file " + fileName + ": ").toLocal8Bit()),
             errorText.constData());
    // The failed export must leave the earlier file untouched.
    QCOMPARE(ReadFile(fileName), old);
}

// Each row gives tarnreg's arguments, its exit code and a text its standard error must contain: 1
// for a failed export or import, 2 for a usage error.
void TestTarnreg::exportAndUsageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString out = QStringLiteral("out.reg");
    QTest::newRow("missing key") << QStringList{"/e", out, "HKEY_CURRENT_USER\\Software\\Missing"} << 1
                                 << "no such key: HKEY_CURRENT_USER\\Software\\Missing";
    QTest::newRow("other root") << QStringList{"/e", out, "HKEY_LOCAL_MACHINE\\Software"} << 1
                                << "only keys under HKEY_CURRENT_USER can be exported";
    // Rewritten into the temporary folder, where no such file exists.
    QTest::newRow("missing import file") << QStringList{"/s", "absent.reg"} << 1 << "Cannot open file";
    QTest::newRow("no arguments") << QStringList{} << 2 << "usage: tarnreg";
    QTest::newRow("unknown switch") << QStringList{"/x", out} << 2 << "usage: tarnreg";
    QTest::newRow("export without key") << QStringList{"/e", out} << 2 << "usage: tarnreg";
}

// Whatever the error, out.reg must still hold "kept", so no failed run may create, truncate or
// replace it.
void TestTarnreg::exportAndUsageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    TRegKey key;
    // Software\E exists, so the "missing key" row fails only because of its own key path.
    QVERIFY(key.OpenWrite(HKEY_CURRENT_USER, "Software\\E"));
    const QString fileName = FilePath(QStringLiteral("out.reg"));
    QVERIFY(WriteFile(fileName, "kept"));
    // Only arguments ending in ".reg" are file names and are moved into the temporary folder;
    // switches and key paths stay as written.
    for (QString &argument : arguments) {
        if (argument.endsWith(QStringLiteral(".reg")))
            argument = FilePath(argument);
    }
    QByteArray errorText;
    QCOMPARE(Run(arguments, &errorText), exitCode);
    QVERIFY2(errorText.contains(message.toLocal8Bit()), errorText.constData());
    QCOMPARE(ReadFile(fileName), QByteArray("kept"));
}

// The writers are this same test program, started again with WriterVariable set, so main() runs
// RunWriter() instead of the tests.
void TestTarnreg::concurrentWritersLoseNothing()
{
    // Two programs writing value after value, while tarnreg imports run two at a time beside them.
    QList<QProcess *> writers;
    for (const char *prefix : {"first", "second"}) {
        auto *writer = new QProcess(this);
        // systemEnvironment() reads this process's current environment, so the writers also get
        // the XDG_CONFIG_HOME set in init().
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(WriterVariable), QLatin1String(prefix));
        writer->setProcessEnvironment(environment);
        writer->start(QCoreApplication::applicationFilePath(), {});
        writers.append(writer);
    }
    constexpr int Rounds = 8;
    // 8 rounds of two concurrent imports, each adding a distinct value import<round>-<i>, so 16
    // values in all.
    for (int round = 0; round < Rounds; ++round) {
        QList<QProcess *> imports;
        for (int i = 0; i < 2; ++i) {
            const QString fileName = FilePath(QStringLiteral("import%1-%2.reg").arg(round).arg(i));
            QVERIFY(WriteFile(fileName, "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Race]\r\n\"import" +
                                            QByteArray::number(round) + '-' + QByteArray::number(i) +
                                            "\"=\"x\"\r\n"));
            auto *import = new QProcess(this);
            import->start(Tarnreg, {QStringLiteral("/s"), fileName});
            imports.append(import);
        }
        for (QProcess *import : imports) {
            // Every import must succeed while the writers run.
            QVERIFY(import->waitForFinished(ProcessTimeoutMs));
            QCOMPARE(import->exitCode(), 0);
            // Deleting a QProcess that has the test as its parent also removes it from the test's
            // children.
            delete import;
        }
    }
    for (QProcess *writer : writers) {
        QVERIFY(writer->waitForFinished(ProcessTimeoutMs));
        QCOMPARE(writer->exitCode(), 0);
        delete writer;
    }

    TRegKey key;
    QVERIFY(key.OpenRead(HKEY_CURRENT_USER, "Software\\Race"));
    // 2 * 100 + 2 * 8 = 216 values. Any write lost to an overlapping update would lower the count.
    QCOMPARE(key.ValueCount(), 2 * WriterValues + 2 * Rounds);
    for (int i = 0; i < WriterValues; ++i) {
        QVERIFY(key.Value("first" + QByteArray::number(i)).has_value());
        QVERIFY(key.Value("second" + QByteArray::number(i)).has_value());
    }
}

int main(int argc, char **argv)
{
    // Checked before QCoreApplication is built, so a writer child does nothing but write values
    // and exit with RunWriter's result.
    if (qEnvironmentVariableIsSet(WriterVariable))
        return RunWriter(qgetenv(WriterVariable));
    QCoreApplication app(argc, argv);
    TestTarnreg test;
    // Lets QTest find this file's directory for test data relative to the source.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "TestTarnreg.moc"

/*
 * Tests the text-file store behind TRegKey and how handles use it. It checks where the file lives,
 * how TRegStore::Format and Parse turn a TRegNode tree into printable ASCII lines and back, and
 * which malformed texts Parse rejects with which message. Handles are checked for names that
 * ignore case yet keep their first spelling, insertion-order enumeration, queries with a buffer
 * that is too small, refused opens, the read-only MIME view of HKEY_CLASSES_ROOT, snapshots taken
 * at open, and writes to a key deleted meanwhile. init makes XDG_CONFIG_HOME a fresh temporary
 * directory before each run, so each test starts without a store file.
 */
#include "accounts/RegStore.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Registry;

class TestRegStore : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void storeFileLocation();
    void formatParseRoundTrip_data();
    void formatParseRoundTrip();
    void parseRejects_data();
    void parseRejects();
    void namesIgnoreCaseAndKeepIt();
    void enumerationIsInsertionOrder();
    void queryValue();
    void openFailures_data();
    void openFailures();
    void classesRootIsTheMimeView();
    void readHandleKeepsItsSnapshot();
    void writeToKeyDeletedMeanwhileFails();
    void damagedStoreIsNeverOverwritten();

  private:
    // Used directly as XDG_CONFIG_HOME, so FilePath resolves inside it.
    std::unique_ptr<QTemporaryDir> m_config;
};

namespace {

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A tree with every kind of value and name the store must carry byte for byte.
TRegNode TrickyTree()
{
    TRegNode root;
    // A value on the root node itself, outside any key, which the format must also carry.
    root.SetValue("root value", REG_SZ, QByteArray("at the root\0", 12));
    // Quotes, a closing bracket, a control byte and a high byte in a key name all have to be
    // escaped for each line to stay printable.
    TRegNode &key = root.Create({"Software", "Odd \"key\" ]name\x01\xff"});
    key.SetValue("", REG_SZ, QByteArray("default\0", 8));
    key.SetValue("back\\slash \"quote\"", REG_SZ, QByteArray("C:\\dir \"x\"\0", 11));
    key.SetValue("line\r\nbreak\t\x80\xfe", REG_EXPAND_SZ, QByteArray("%HOME%\n\xe9\0", 9));
    key.SetValue("empty text", REG_SZ, QByteArray("\0", 1));
    key.SetValue("no bytes", REG_SZ, QByteArray());
    key.SetValue("no zero", REG_SZ, QByteArray("abc"));
    // Zeros inside the data must survive, so text data cannot end at the first zero.
    key.SetValue("zeros inside", REG_SZ, QByteArray("a\0b\0", 4));
    key.SetValue("number", REG_DWORD, QByteArray("\x1a\0\0\x80", 4));
    key.SetValue("short number", REG_DWORD, QByteArray("\x01", 1));
    key.SetValue("binary", REG_BINARY, QByteArray("\x00\x01\xa2\xff", 4));
    key.SetValue("empty binary", REG_BINARY, QByteArray());
    key.SetValue("multi", 7, QByteArray("a\0b\0\0", 5));
    // The largest 32-bit type number.
    key.SetValue("big type", 0xFFFFFFFFu, QByteArray("\x7f", 1));
    key.SetValue("none", REG_NONE, QByteArray());
    root.Create({"Software", "Empty"});
    // A subkey under the oddly named key checks that child paths carry the escaped parent name.
    root.Create({"Software", "Odd \"key\" ]name\x01\xff", "Sub"}).SetValue("v", REG_SZ, QByteArray("1\0", 2));
    root.Create({"Other"});
    return root;
}

} // namespace

void TestRegStore::init()
{
    m_config = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid());
    qputenv("XDG_CONFIG_HOME", m_config->path().toLocal8Bit());
}

void TestRegStore::storeFileLocation()
{
    QCOMPARE(TRegStore::FilePath(), m_config->filePath(QStringLiteral("tarnwick/registry.txt")));
    TRegKey key;
    // Opening a key for writing creates the store file, parent folders included.
    QVERIFY(key.OpenWrite(HKEY_CURRENT_USER, "Software\\Tarnwick"));
    QVERIFY(QFile::exists(TRegStore::FilePath()));

    // Without XDG_CONFIG_HOME the store lives in ~/.config.
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", m_config->path().toLocal8Bit());
    qunsetenv("XDG_CONFIG_HOME");
    const QString fallback = TRegStore::FilePath();
    // The environment is put back before comparing, because a failed QCOMPARE returns at once and
    // would leave HOME changed for later tests.
    qputenv("HOME", home);
    qputenv("XDG_CONFIG_HOME", m_config->path().toLocal8Bit());
    QCOMPARE(fallback, m_config->filePath(QStringLiteral(".config/tarnwick/registry.txt")));
}

void TestRegStore::formatParseRoundTrip_data()
{
    QTest::addColumn<bool>("tricky");
    QTest::newRow("empty store") << false;
    QTest::newRow("every type, odd names, empty values, root values") << true;
}

void TestRegStore::formatParseRoundTrip()
{
    QFETCH(bool, tricky);
    const TRegNode tree = tricky ? TrickyTree() : TRegNode();
    const QByteArray text = TRegStore::Format(tree);
    // Plain ASCII lines, so any editor shows the file as it is.
    for (const char c : text)
        QVERIFY2(c == '\n' || (uchar(c) >= 0x20 && uchar(c) < 0x7F), text.constData());
    QString error;
    const std::optional<TRegNode> parsed = TRegStore::Parse(text, &error);
    QVERIFY2(parsed.has_value(), qPrintable(error));
    // Parse must rebuild an equal tree, and formatting it again must give the same text, so each
    // tree has a single spelling.
    QVERIFY(*parsed == tree);
    QCOMPARE(TRegStore::Format(*parsed), text);
    QByteArray crlf = text;
    // CR LF line ends are accepted as well as LF.
    QVERIFY(*TRegStore::Parse(crlf.replace("\n", "\r\n")) == tree);

    // The same through the file and the handles.
    QVERIFY(TRegStore::Update([&tree](TRegNode &root) {
        // Update writes the tree to the store file and Load reads it back from disk.
        root = tree;
        return true;
    }));
    const std::optional<TRegNode> loaded = TRegStore::Load();
    QVERIFY(loaded.has_value());
    QVERIFY(*loaded == tree);
}

void TestRegStore::parseRejects_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("reason");
    // Messages name the 1-based line where the problem shows; an empty file has no line to name.
    QTest::newRow("no header") << QByteArray("key \"a\"\n") << "line 1: not a Tarnwick registry file";
    QTest::newRow("empty file") << QByteArray() << "not a Tarnwick registry file";
    // key "a" "b" names b under a before a itself is listed.
    QTest::newRow("key before its parent") << QByteArray("tarnwick-registry 1\nkey \"a\" \"b\"\n")
                                           << "line 2: key listed twice or before its parent";
    // Key names compare without case, so A repeats a.
    QTest::newRow("key twice, other case") << QByteArray("tarnwick-registry 1\nkey \"a\"\nkey \"A\"\n")
                                           << "line 3: key listed twice or before its parent";
    QTest::newRow("value twice") << QByteArray(
                                        "tarnwick-registry 1\nkey \"a\"\n \"v\" sz \"1\"\n \"V\" sz \"2\"\n")
                                 << "line 4: value listed twice";
    QTest::newRow("unknown type word") << QByteArray("tarnwick-registry 1\nkey \"a\"\n \"v\" text \"1\"\n")
                                       << "line 3: bad value name or type";
    QTest::newRow("bad escape") << QByteArray("tarnwick-registry 1\nkey \"a\"\n \"v\" sz \"\\q\"\n")
                                << "line 3: bad value data";
    QTest::newRow("raw control byte")
        << QByteArray("tarnwick-registry 1\nkey \"a\"\n \"v\" sz \"\t\"\n") << "line 3: bad value data";
    QTest::newRow("odd hex") << QByteArray("tarnwick-registry 1\nkey \"a\"\n \"v\" binary hex:1,02\n")
                             << "line 3: bad value data";
    // An escaped backslash inside a key name is refused.
    QTest::newRow("backslash in a key name")
        << QByteArray("tarnwick-registry 1\nkey \"a\\\\b\"\n") << "line 2: bad key name";
    // CR is accepted only as part of CR LF; inside a line it spoils the key name.
    QTest::newRow("CR inside a line")
        << QByteArray("tarnwick-registry 1\nkey \"a\"\r \"b\"\n") << "line 2: bad key name";
    // The text lacks its closing quote before the line ends.
    QTest::newRow("truncated line") << QByteArray("tarnwick-registry 1\nkey \"a\"\n \"v\" sz \"abc\n")
                                    << "line 3: bad value data";
}

void TestRegStore::parseRejects()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, reason);
    QString error;
    QVERIFY(!TRegStore::Parse(text, &error).has_value());
    QCOMPARE(error, reason);
}

void TestRegStore::namesIgnoreCaseAndKeepIt()
{
    TRegKey writer;
    QVERIFY(writer.OpenWrite(HKEY_CURRENT_USER, "Software\\MixedCase\\"));
    QVERIFY(writer.SetValue("Account Name", REG_SZ, QByteArray("Home\0", 5)));
    // The second name differs only in case, so it replaces the data of the first value but keeps
    // the first spelling.
    QVERIFY(writer.SetValue("ACCOUNT NAME", REG_SZ, QByteArray("Work\0", 5)));
    writer.Close();

    TRegKey reader;
    // A path in another case opens the same key.
    QVERIFY(reader.OpenRead(HKEY_CURRENT_USER, "SOFTWARE\\mixedcase"));
    QCOMPARE(reader.ValueCount(), 1);
    QByteArray name;
    QVERIFY(reader.EnumValue(0, &name));
    QCOMPARE(name, QByteArray("Account Name"));
    QCOMPARE(reader.Value("account name")->Data, QByteArray("Work\0", 5));
    TRegKey parent;
    QVERIFY(parent.OpenRead(HKEY_CURRENT_USER, "software"));
    QVERIFY(parent.EnumKey(0, &name));
    QCOMPARE(name, QByteArray("MixedCase"));
}

void TestRegStore::enumerationIsInsertionOrder()
{
    TRegKey key;
    QVERIFY(key.OpenWrite(HKEY_CURRENT_USER, "Software\\Order"));
    for (const char *value : {"c", "a", "b"})
        QVERIFY(key.SetValue(value, REG_DWORD, QByteArray(4, '\1')));
    QVERIFY(key.SetValue("a", REG_BINARY, QByteArray("x"))); // a change keeps the place
    for (const char *subkey : {"Zulu", "Alpha", "Mike"}) {
        TRegKey sub;
        // Each OpenWrite of a missing subkey creates it, appending it after the ones created
        // before.
        QVERIFY(sub.OpenWrite(HKEY_CURRENT_USER, QByteArray("Software\\Order\\") + subkey));
    }

    TRegKey reader;
    QVERIFY(reader.OpenRead(HKEY_CURRENT_USER, "Software\\Order"));
    QList<QByteArray> values;
    QList<QByteArray> subkeys;
    QByteArray name;
    for (int i = 0; reader.EnumValue(i, &name); ++i)
        values.append(name);
    for (int i = 0; reader.EnumKey(i, &name); ++i)
        subkeys.append(name);
    QCOMPARE(values, (QList<QByteArray>{"c", "a", "b"}));
    QCOMPARE(subkeys, (QList<QByteArray>{"Zulu", "Alpha", "Mike"}));
    // Indexes past the end or below zero return false, which is what ends the loops above.
    QVERIFY(!reader.EnumValue(3, &name));
    QVERIFY(!reader.EnumKey(-1, &name));
}

void TestRegStore::queryValue()
{
    TRegKey key;
    QVERIFY(key.OpenWrite(HKEY_CURRENT_USER, "Software\\Query"));
    QVERIFY(key.SetValue("", REG_SZ, QByteArray("default\0", 8)));
    QVERIFY(key.SetValue("bin", REG_BINARY, QByteArray("\1\2\3", 3)));

    quint32 type = 0;
    quint32 size = 0;
    QVERIFY(key.QueryValue("", &type, &size));
    QCOMPARE(type, REG_SZ);
    QCOMPARE(size, 8u);
    char buffer[8] = {};
    // Seven bytes are one short of the eight that default and its zero take, so the call fails.
    QVERIFY(!key.QueryValueData("", buffer, 7, &type, &size));
    QCOMPARE(size, 8u); // the size needed is still reported
    QVERIFY(key.QueryValueData("", buffer, 8));
    QCOMPARE(QByteArray(buffer, 8), QByteArray("default\0", 8));
    // BIN finds bin because value names ignore case; size then gives the 3 bytes actually stored.
    QVERIFY(key.QueryValueData("BIN", buffer, 8, &type, &size));
    QCOMPARE(type, REG_BINARY);
    QCOMPARE(QByteArray(buffer, int(size)), QByteArray("\1\2\3", 3));
    QVERIFY(!key.QueryValue("missing", &type, &size));
}

void TestRegStore::openFailures_data()
{
    // The root goes through an int column and is turned back into a TRootKey in openFailures.
    QTest::addColumn<int>("root");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("forWriting");
    QTest::newRow("missing key") << int(HKEY_CURRENT_USER) << QByteArray("Software\\Missing") << false;
    QTest::newRow("empty name inside a path")
        << int(HKEY_CURRENT_USER) << QByteArray("Software\\\\Exists") << false;
    QTest::newRow("write, empty name inside a path")
        << int(HKEY_CURRENT_USER) << QByteArray("Software\\\\New") << true;
    QTest::newRow("local machine") << int(HKEY_LOCAL_MACHINE) << QByteArray("Software") << false;
    QTest::newRow("write to local machine") << int(HKEY_LOCAL_MACHINE) << QByteArray("Software") << true;
    QTest::newRow("write to classes root") << int(HKEY_CLASSES_ROOT) << QByteArray("MIME\\x") << true;
    QTest::newRow("deeper than the limit")
        << int(HKEY_CURRENT_USER) << QByteArray("a\\").repeated(MaxKeyDepth + 1) + "a" << true;
}

void TestRegStore::openFailures()
{
    QFETCH(int, root);
    QFETCH(QByteArray, path);
    QFETCH(bool, forWriting);
    {
        // Software\Exists is created first, so the empty-name rows fail on the empty name rather
        // than on a missing key, and the store file exists to compare.
        TRegKey existing;
        QVERIFY(existing.OpenWrite(HKEY_CURRENT_USER, "Software\\Exists"));
    }
    const QByteArray before = ReadFile(TRegStore::FilePath());
    TRegKey key;
    const bool opened = forWriting ? key.OpenWrite(TRootKey(root), path) : key.OpenRead(TRootKey(root), path);
    QVERIFY(!opened);
    QVERIFY(!key.IsOpen());
    // A handle whose open failed refuses writes.
    QVERIFY(!key.SetValue("v", REG_SZ, QByteArray("\0", 1)));
    // No failed open may change the store file, not even the write opens.
    QCOMPARE(ReadFile(TRegStore::FilePath()), before);
}

void TestRegStore::classesRootIsTheMimeView()
{
    TRegKey key;
    // Under HKEY_CLASSES_ROOT only MIME entries are served; a value there can be read under any
    // case of its name.
    QVERIFY(key.OpenRead(HKEY_CLASSES_ROOT, "MIME\\Database\\Content Type\\image/gif"));
    quint32 type = 0;
    quint32 size = 0;
    QVERIFY(key.QueryValue("Extension", &type, &size));
    QCOMPARE(type, REG_SZ);
    QCOMPARE(key.Value("extension")->Data, QByteArray(".gif\0", 5));
    // The MIME view is read-only.
    QVERIFY(!key.SetValue("Extension", REG_SZ, QByteArray(".x\0", 3)));
    // Outside MIME nothing opens, even on a handle that is already open.
    QVERIFY(!key.OpenRead(HKEY_CLASSES_ROOT, "Software"));
}

void TestRegStore::readHandleKeepsItsSnapshot()
{
    TRegKey writer;
    QVERIFY(writer.OpenWrite(HKEY_CURRENT_USER, "Software\\Snap"));
    QVERIFY(writer.SetValue("first", REG_DWORD, QByteArray(4, '\0')));
    TRegKey reader;
    QVERIFY(reader.OpenRead(HKEY_CURRENT_USER, "Software\\Snap"));
    // The reader keeps the tree as it was when opened; the writer sees its own new value, and
    // reopening the reader picks it up.
    QVERIFY(writer.SetValue("second", REG_DWORD, QByteArray(4, '\0')));
    QCOMPARE(reader.ValueCount(), 1);
    QCOMPARE(writer.ValueCount(), 2);
    QVERIFY(reader.OpenRead(HKEY_CURRENT_USER, "Software\\Snap"));
    QCOMPARE(reader.ValueCount(), 2);
}

void TestRegStore::writeToKeyDeletedMeanwhileFails()
{
    TRegKey key;
    QVERIFY(key.OpenWrite(HKEY_CURRENT_USER, "Software\\Gone"));
    // The key is deleted through the store while the write handle is still open on it; the
    // handle's later write fails rather than bringing the key back.
    QVERIFY(TRegStore::Update([](TRegNode &root) { return root.Delete({"Software", "Gone"}); }));
    QVERIFY(!key.SetValue("v", REG_SZ, QByteArray("\0", 1)));
    TRegKey reader;
    QVERIFY(!reader.OpenRead(HKEY_CURRENT_USER, "Software\\Gone"));
}

void TestRegStore::damagedStoreIsNeverOverwritten()
{
    // Makes the store's folder so the damaged file can be placed at FilePath.
    QVERIFY(QDir().mkpath(m_config->filePath(QStringLiteral("tarnwick"))));
    // The last line ends without its closing quote.
    const QByteArray damaged = "tarnwick-registry 1\nkey \"Software\"\n  \"v\" sz \"unterminated\n";
    QVERIFY(WriteFile(TRegStore::FilePath(), damaged));
    QString error;
    QVERIFY(!TRegStore::Load(&error).has_value());
    // Only the end of the message is compared, leaving room for text in front of it.
    QVERIFY2(error.endsWith(QStringLiteral("line 3: bad value data")), qPrintable(error));
    TRegKey key;
    QVERIFY(!key.OpenRead(HKEY_CURRENT_USER, "Software"));
    // Opens, for reading or writing, and Update all fail while the file does not parse, so the
    // damaged bytes stay on disk.
    QVERIFY(!key.OpenWrite(HKEY_CURRENT_USER, "Software\\New"));
    QVERIFY(!TRegStore::Update([](TRegNode &) { return true; }));
    QCOMPARE(ReadFile(TRegStore::FilePath()), damaged);
}

QTEST_GUILESS_MAIN(TestRegStore)
#include "TestRegStore.moc"

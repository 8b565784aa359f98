// List files and options.txt on a real file system: how text becomes entries, the save format,
// and that a failed save leaves the old file whole.

#include "review/DataFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>

namespace {
QByteArray ReadBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Makes every write past `limit` bytes fail with EFBIG, as on a full disk, for root as well.
class FileSizeLimit
{
  public:
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = m_saved;
        small.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }

  private:
    rlimit m_saved{};
    void (*m_oldHandler)(int);
};
} // namespace

class TestDataFiles : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void init()
    {
        // Each test starts with an empty program folder.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void loadList_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<TStringList>("entries");

        QTest::newRow("CR LF ends a line") << QByteArray("a\r\nb\r\n") << TStringList{"a", "b"};
        QTest::newRow("lone CR ends a line") << QByteArray("a\rb\r") << TStringList{"a", "b"};
        QTest::newRow("lone LF ends a line") << QByteArray("a\nb\n") << TStringList{"a", "b"};
        QTest::newRow("mixed breaks in one file")
            << QByteArray("a\r\nb\rc\nd") << TStringList{"a", "b", "c", "d"};
        QTest::newRow("LF CR is two breaks") << QByteArray("a\n\rb") << TStringList{"a", "", "b"};
        QTest::newRow("last line without break is an entry") << QByteArray("a\r\nb") << TStringList{"a", "b"};
        QTest::newRow("trailing break adds no entry") << QByteArray("a\r\n") << TStringList{"a"};
        QTest::newRow("empty line between breaks is an entry")
            << QByteArray("a\r\n\r\nb\r\n") << TStringList{"a", "", "b"};
        QTest::newRow("a file of one break is one empty entry") << QByteArray("\r\n") << TStringList{""};
        QTest::newRow("empty file has no entries") << QByteArray() << TStringList{};
        QTest::newRow("blanks at both ends are kept")
            << QByteArray(" a \r\n\tb\t\r\n") << TStringList{" a ", "\tb\t"};
        QTest::newRow("NUL ends the text") << QByteArray("a\r\nb\0c\r\nd", 10) << TStringList{"a", "b"};
        QTest::newRow("duplicates and file order stay")
            << QByteArray("z\r\na\r\nz\r\n") << TStringList{"z", "a", "z"};
        QTest::newRow("bytes above 127 stay as they are") << QByteArray("Gr\xFC\xDF"
                                                                        "e\r\n")
                                                          << TStringList{"Gr\xFC\xDF"
                                                                         "e"};
    }

    void loadList()
    {
        QFETCH(QByteArray, contents);
        QFETCH(TStringList, entries);
        const QString path = m_dir->filePath(QStringLiteral("list.txt"));
        QVERIFY(WriteBytes(path, contents));
        QCOMPARE(DataFiles::LoadList(path), entries);
    }

    void loadMissingFileNamesThePath()
    {
        const QString path = m_dir->filePath(QStringLiteral("missing.txt"));
        try {
            DataFiles::LoadList(path);
            QFAIL("a missing file loaded");
        } catch (const EFileError &e) {
            QCOMPARE(QString::fromStdString(e.what()), QStringLiteral("Cannot open file ") + path);
        }
    }

    void saveEndsEveryEntryWithCrLf()
    {
        const QString path = m_dir->filePath(QStringLiteral("saved.txt"));
        QVERIFY(WriteBytes(path, "old contents that are longer than the new ones\n"));
        DataFiles::SaveList(path, {"a", "", " b "});
        QCOMPARE(ReadBytes(path), QByteArray("a\r\n\r\n b \r\n"));
        DataFiles::SaveList(path, {});
        QCOMPARE(ReadBytes(path), QByteArray());
    }

    void lfFileSavedBackHasCrLf()
    {
        const QString path = m_dir->filePath(QStringLiteral("unix.txt"));
        QVERIFY(WriteBytes(path, "first\nsecond"));
        DataFiles::SaveList(path, DataFiles::LoadList(path));
        QCOMPARE(ReadBytes(path), QByteArray("first\r\nsecond\r\n"));
    }

    void failedSaveKeepsOldFile()
    {
        const QString path = m_dir->filePath(QStringLiteral("senlist.txt"));
        const QByteArray old = "spammer@example.com\r\n";
        QVERIFY(WriteBytes(path, old));
        const TStringList big(1000, QByteArray("someone.who.sends.a.lot@example.com"));
        constexpr rlim_t DiskFullAt = 4096;
        try {
            const FileSizeLimit diskFull(DiskFullAt);
            DataFiles::SaveList(path, big);
            QFAIL("a save past the end of the disk succeeded");
        } catch (const EFileError &e) {
            QCOMPARE(QString::fromStdString(e.what()), QStringLiteral("Cannot create file ") + path);
        }
        QCOMPARE(ReadBytes(path), old);
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList{QStringLiteral("senlist.txt")});
    }

    void readOptions_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QByteArray>("option");

        QTest::newRow("missing file gives Y") << false << QByteArray() << QByteArray("Y");
        QTest::newRow("empty file gives Y") << true << QByteArray() << QByteArray("Y");
        QTest::newRow("N line gives N") << true << QByteArray("N\r\n") << QByteArray("N");
        QTest::newRow("N without line break gives N") << true << QByteArray("N") << QByteArray("N");
        QTest::newRow("lower-case n is not N") << true << QByteArray("n\r\n") << QByteArray("n");
        QTest::newRow("N with a trailing blank is not N") << true << QByteArray("N \r\n") << QByteArray("N ");
        QTest::newRow("empty first line is not N") << true << QByteArray("\r\nN\r\n") << QByteArray("");
        QTest::newRow("only the first line counts") << true << QByteArray("Y\r\nN\r\n") << QByteArray("Y");
    }

    void readOptions()
    {
        QFETCH(bool, exists);
        QFETCH(QByteArray, contents);
        QFETCH(QByteArray, option);
        if (exists)
            QVERIFY(WriteBytes(m_dir->filePath(QLatin1String(DataFiles::OptionsFile)), contents));
        QCOMPARE(DataFiles::ReadOptions(m_dir->path()), option);
    }

    void writeOptions()
    {
        const QString path = m_dir->filePath(QLatin1String(DataFiles::OptionsFile));
        DataFiles::WriteOptions(m_dir->path(), true);
        QCOMPARE(ReadBytes(path), QByteArray("N\r\n"));
        DataFiles::WriteOptions(m_dir->path(), false);
        QCOMPARE(ReadBytes(path), QByteArray("Y\r\n"));
    }

  private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

QTEST_GUILESS_MAIN(TestDataFiles)
#include "TestDataFiles.moc"

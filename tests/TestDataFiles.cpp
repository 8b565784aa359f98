// List files and options.txt on a real file system: how text becomes entries, the save format,
// and that a failed save leaves the old file whole.

#include "base/AtomicWrite.h"
#include "base/DataFiles.h"
#include "support/FileSizeLimit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A missing or unreadable file reads as an empty array, so a comparison with expected bytes fails
// instead of the test stopping on an error.
QByteArray ReadBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when the file opened and every byte was written; opening with WriteOnly truncates an
// existing file first.
bool WriteBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// While it lives, root checks file access as nobody, so that a folder without write permission
// refuses root too; any other user checks as itself.
class OrdinaryUser
{
  public:
    static constexpr uid_t Nobody = 65534;

    // setfsuid returns the previous filesystem user ID, which the destructor restores; for a
    // non-root user, -1 records that nothing changed and nothing needs restoring.
    OrdinaryUser() : m_old(::geteuid() == 0 ? uid_t(setfsuid(Nobody)) : uid_t(-1)) {}
    ~OrdinaryUser()
    {
        if (m_old != uid_t(-1))
            setfsuid(m_old);
    }
    // Copying is deleted so that only one object restores the saved ID.
    OrdinaryUser(const OrdinaryUser &) = delete;
    OrdinaryUser &operator=(const OrdinaryUser &) = delete;

  private:
    uid_t m_old;
};
} // namespace

class TestDataFiles : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Assigning a new QTemporaryDir destroys the previous one and its folder, so files and
    // permissions from one test never reach the next.
    void init()
    {
        // Each test starts with an empty program folder.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    // Each row pairs the raw bytes of a file with the entries LoadList must return, in file order
    // and with blanks untouched.
    void loadList_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<TStringList>("entries");

        QTest::newRow("CR LF ends a line") << QByteArray("a\r\nb\r\n") << TStringList{"a", "b"};
        QTest::newRow("lone CR ends a line") << QByteArray("a\rb\r") << TStringList{"a", "b"};
        QTest::newRow("lone LF ends a line") << QByteArray("a\nb\n") << TStringList{"a", "b"};
        QTest::newRow("mixed breaks in one file")
            << QByteArray("a\r\nb\rc\nd") << TStringList{"a", "b", "c", "d"};
        // LF followed by CR counts as two breaks, so the empty line between them becomes an entry.
        QTest::newRow("LF CR is two breaks") << QByteArray("a\n\rb") << TStringList{"a", "", "b"};
        QTest::newRow("last line without break is an entry") << QByteArray("a\r\nb") << TStringList{"a", "b"};
        QTest::newRow("trailing break adds no entry") << QByteArray("a\r\n") << TStringList{"a"};
        QTest::newRow("empty line between breaks is an entry")
            << QByteArray("a\r\n\r\nb\r\n") << TStringList{"a", "", "b"};
        QTest::newRow("a file of one break is one empty entry") << QByteArray("\r\n") << TStringList{""};
        QTest::newRow("empty file has no entries") << QByteArray() << TStringList{};
        QTest::newRow("blanks at both ends are kept")
            << QByteArray(" a \r\n\tb\t\r\n") << TStringList{" a ", "\tb\t"};
        // The explicit length of 10 covers the nine characters plus the literal's terminator,
        // because the constructor without a length would stop at the embedded NUL; everything from
        // the NUL on is dropped, including c and d.
        QTest::newRow("NUL ends the text") << QByteArray("a\r\nb\0c\r\nd", 10) << TStringList{"a", "b"};
        QTest::newRow("duplicates and file order stay")
            << QByteArray("z\r\na\r\nz\r\n") << TStringList{"z", "a", "z"};
        // The literal is split because e is a hex digit and would otherwise become part of the
        // preceding escape.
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

    // A missing file throws EFileError, whose text is the fixed prefix followed by the full path
    // as passed in.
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

    // The old contents are longer than anything written after them, so a save that did not
    // truncate would leave a tail. Each entry gets its own CR LF, even an empty one, and an empty
    // list gives an empty file.
    void saveEndsEveryEntryWithCrLf()
    {
        const QString path = m_dir->filePath(QStringLiteral("saved.txt"));
        QVERIFY(WriteBytes(path, "old contents that are longer than the new ones\n"));
        DataFiles::SaveList(path, {"a", "", " b "});
        QCOMPARE(ReadBytes(path), QByteArray("a\r\n\r\n b \r\n"));
        DataFiles::SaveList(path, {});
        QCOMPARE(ReadBytes(path), QByteArray());
    }

    // An LF file without a final break, loaded and saved back, comes out as two entries, each
    // followed by CR LF.
    void lfFileSavedBackHasCrLf()
    {
        const QString path = m_dir->filePath(QStringLiteral("unix.txt"));
        QVERIFY(WriteBytes(path, "first\nsecond"));
        DataFiles::SaveList(path, DataFiles::LoadList(path));
        QCOMPARE(ReadBytes(path), QByteArray("first\r\nsecond\r\n"));
    }

    // 1000 entries of 35 characters plus CR LF make 37000 bytes, far past the 4096-byte limit, so
    // the save must fail and the old single line must survive.
    void failedSaveKeepsOldFile()
    {
        const QString path = m_dir->filePath(QStringLiteral("senlist.txt"));
        const QByteArray old = "spammer@example.com\r\n";
        QVERIFY(WriteBytes(path, old));
        const TStringList big(1000, QByteArray("someone.who.sends.a.lot@example.com"));
        constexpr rlim_t DiskFullAt = 4096;
        try {
            // Scoped to the try block, so the read-back below runs after diskFull is gone.
            const FileSizeLimit diskFull(DiskFullAt);
            DataFiles::SaveList(path, big);
            QFAIL("a save past the end of the disk succeeded");
        } catch (const EFileError &e) {
            QCOMPARE(QString::fromStdString(e.what()), QStringLiteral("Cannot create file ") + path);
        }
        QCOMPARE(ReadBytes(path), old);
        // No other file is left in the folder after the failed save.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList{QStringLiteral("senlist.txt")});
    }

    // The one atomic write every file of the program goes through.
    void atomicWrite_data()
    {
        QTest::addColumn<int>("oldMode"); // -1: no file yet
        QTest::addColumn<unsigned>("mode");
        QTest::addColumn<int>("expectedMode");
        // With the umask pinned to 022 below, a new file comes out as 0666 & ~022 = 0644.
        QTest::newRow("a new file: 0666 less the umask") << -1 << KeepFileMode << 0644;
        // KeepFileMode keeps the replaced file's 0640 rather than the 0644 the umask would give,
        // while an explicit 0600 overrides the old 0644.
        QTest::newRow("a replaced file keeps its mode") << 0640 << KeepFileMode << 0640;
        QTest::newRow("a private file is private from its first byte") << 0644 << 0600u << 0600;
    }
    void atomicWrite()
    {
        QFETCH(int, oldMode);
        QFETCH(unsigned, mode);
        QFETCH(int, expectedMode);
        // The umask is pinned so that the expected modes do not depend on the environment, and it
        // is restored right after the write.
        const mode_t savedMask = ::umask(022);
        const QString path = m_dir->filePath(QStringLiteral("file.txt"));
        if (oldMode >= 0) {
            QVERIFY(WriteBytes(path, "old\n"));
            QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(oldMode)) == 0);
        }
        QString error;
        // error receives a message only when the write fails; mode is either KeepFileMode or an
        // explicit permission set.
        const bool written = WriteFileAtomic(path, "new\n", &error, mode);
        ::umask(savedMask);
        QVERIFY2(written, qPrintable(error));
        QCOMPARE(ReadBytes(path), QByteArray("new\n"));
        QCOMPARE(int(FileModeOf(path, 0)), expectedMode);
        // Hidden is included so that a dot-named leftover would show up too; only the target may
        // remain.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("file.txt")});
    }

    // A write through a symlink must change the file it points to and leave the link in place;
    // replacing the path itself would turn the link into a regular file.
    void atomicWriteKeepsALinkALink()
    {
        const QString target = m_dir->filePath(QStringLiteral("real.txt"));
        const QString link = m_dir->filePath(QStringLiteral("link.txt"));
        QVERIFY(WriteBytes(target, "old\n"));
        QVERIFY(QFile::link(target, link));
        QVERIFY(WriteFileAtomic(link, "new\n"));
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(ReadBytes(target), QByteArray("new\n"));
    }

    void atomicWriteOnAFullDiskSaysWhy()
    {
        const QString path = m_dir->filePath(QStringLiteral("file.txt"));
        QVERIFY(WriteBytes(path, "old\n"));
        QString error;
        {
            // The 2-byte limit is below the 13 bytes of the new contents, so the write fails with
            // EFBIG, whose strerror text ends the expected message.
            const FileSizeLimit diskFull(2);
            QVERIFY(!WriteFileAtomic(path, "new contents\n", &error));
        }
        QCOMPARE(error, QStringLiteral("Cannot create file %1: %2")
                            .arg(path, QString::fromLocal8Bit(std::strerror(EFBIG))));
        QCOMPARE(ReadBytes(path), QByteArray("old\n"));
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("file.txt")});
    }

    void failedSaveNeverCutsTheList_data()
    {
        // At 37 bytes per entry, the first row writes 370 bytes against a 100-byte limit and the
        // second writes 37000 against 4096.
        QTest::addColumn<int>("entries");
        QTest::addColumn<int>("diskFullAt");
        QTest::addColumn<bool>("folderTakesNewFiles");

        // The list is written out only when the save commits.
        QTest::newRow("short list, disk full") << 10 << 100 << true;
        // The file may be written, the folder takes no new file: the save must not fall back to
        // writing the list in place.
        QTest::newRow("folder without write permission, disk full") << 1000 << 4096 << false;
    }

    void failedSaveNeverCutsTheList()
    {
        QFETCH(int, entries);
        QFETCH(int, diskFullAt);
        QFETCH(bool, folderTakesNewFiles);
        const QString path = m_dir->filePath(QStringLiteral("reclist.txt"));
        const QByteArray old = "someone@example.com\r\n";
        QVERIFY(WriteBytes(path, old));
        if (!folderTakesNewFiles) {
            // 0666 on the file: its own permission would let the list be rewritten in place.
            constexpr QFile::Permissions AllMayWrite = QFile::ReadOwner | QFile::WriteOwner |
                                                       QFile::ReadGroup | QFile::WriteGroup |
                                                       QFile::ReadOther | QFile::WriteOther;
            // 0555 on the folder: it can be read and entered, but takes no new file.
            constexpr QFile::Permissions NoNewFile = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                     QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
            QVERIFY(QFile::setPermissions(path, AllMayWrite));
            QVERIFY(QFile::setPermissions(m_dir->path(), NoNewFile));
        }
        const TStringList list(entries, QByteArray("someone.who.sends.a.lot@example.com"));
        QString error;
        {
            // Created only for the read-only folder row, and before the limit, so it is destroyed
            // after it; as root, the folder permission would otherwise not be enforced.
            std::optional<OrdinaryUser> user;
            if (!folderTakesNewFiles)
                user.emplace();
            const FileSizeLimit diskFull{rlim_t(diskFullAt)};
            // A failed save is caught here so that the folder permission is restored below before
            // any check can end the test.
            try {
                DataFiles::SaveList(path, list);
            } catch (const EFileError &e) {
                error = QString::fromStdString(e.what());
            }
        }
        // Write permission comes back first, so the temporary folder can still be removed even if
        // a comparison below fails.
        QVERIFY(QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Both rows must fail with the same message and leave the one-line list whole.
        QCOMPARE(error, QStringLiteral("Cannot create file ") + path);
        QCOMPARE(ReadBytes(path), old);
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList{QStringLiteral("reclist.txt")});
    }

    // ReadOptions gives Y when the file is missing or has no lines; otherwise it gives the first
    // line exactly as stored, with no case folding or trimming.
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
        // Rows for a missing file write nothing, so the fresh folder has no options file.
        if (exists)
            QVERIFY(WriteBytes(m_dir->filePath(QLatin1String(DataFiles::OptionsFile)), contents));
        QCOMPARE(DataFiles::ReadOptions(m_dir->path()), option);
    }

    // true writes N and false writes Y, each as a single CR LF line, and the second call replaces
    // what the first wrote.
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

// Where the data files live: beside the executable for a copy that is its own program folder,
// in the user's configuration folder for an installed copy, which is filled from the installed
// defaults on first start without ever overwriting the user's own lists.

#include "base/DataFolder.h"
#include "support/FileSizeLimit.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
bool WriteBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray ReadBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Taken relative to the program folder: from prefix/bin it leads to prefix/share/tarnwick, the
// defaults folder that init fills.
const QString DefaultsRelative = QStringLiteral("../share/tarnwick");
} // namespace

class TestDataFolder : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Builds a prefix with an empty bin folder and a defaults folder holding each default list as
    // "default <name>" plus a help page. XDG_CONFIG_HOME points into the temporary root, so an
    // installed copy's user folder lands at config/tarnwick there.
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        QVERIFY(m_root->isValid());
        QVERIFY(QDir(m_root->path()).mkpath(QStringLiteral("prefix/bin")));
        QVERIFY(QDir(m_root->path()).mkpath(QStringLiteral("prefix/share/tarnwick")));
        for (const QString &name : DataFolder::DefaultLists())
            QVERIFY(WriteBytes(Defaults() + QLatin1Char('/') + name, "default " + name.toLatin1() + "\r\n"));
        QVERIFY(WriteBytes(Defaults() + QStringLiteral("/tarnwick.html"), "<p>help</p>\n"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_root->filePath(QStringLiteral("config"))));
    }

    void cleanup()
    {
        // choice() may leave bin read-only, so owner permissions come back before the temporary
        // root is removed.
        QFile::setPermissions(Bin(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_root.reset();
    }

    // A portable result needs both a list file in the program folder and write permission to it;
    // with either one missing, the copy counts as installed.
    void choice_data()
    {
        QTest::addColumn<bool>("withLists");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<bool>("portable");
        QTest::newRow("writable folder with its lists is portable") << true << true << true;
        QTest::newRow("writable folder without lists is installed (root and /usr/bin)")
            << false << true << false;
        QTest::newRow("read-only folder with lists is installed") << true << false << false;
    }

    void choice()
    {
        QFETCH(bool, withLists);
        QFETCH(bool, writable);
        QFETCH(bool, portable);
        // Root is not stopped by the missing write permission, so the read-only row cannot be
        // built when running as root.
        if (!writable && ::geteuid() == 0)
            QSKIP("root can write any folder, so a read-only program folder cannot be made here");
        if (withLists)
            QVERIFY(WriteBytes(Bin() + QStringLiteral("/vlist.txt"), "Virus\r\n"));
        if (!writable)
            QVERIFY(QFile::setPermissions(Bin(), QFile::ReadOwner | QFile::ExeOwner));

        // DefaultsRelative is applied to Bin(), so DefaultsPath comes out as the cleaned
        // prefix/share/tarnwick.
        const DataFolder::TChoice choice = DataFolder::Choose(Bin(), DefaultsRelative);
        if (portable) {
            QCOMPARE(choice.Kind, DataFolder::TKind::Portable);
            QCOMPARE(choice.Path, QDir::cleanPath(Bin()));
        } else {
            QCOMPARE(choice.Kind, DataFolder::TKind::Installed);
            // The user folder is tarnwick under the XDG_CONFIG_HOME set in init.
            QCOMPARE(choice.Path, m_root->filePath(QStringLiteral("config/tarnwick")));
            QCOMPARE(choice.DefaultsPath, QDir::cleanPath(Defaults()));
        }
    }

    // XDG_CONFIG_HOME is used only when it is set and absolute; otherwise the user folder is
    // tarnwick under ~/.config.
    void userFolderFollowsXdgConfigHome_data()
    {
        QTest::addColumn<QByteArray>("configHome");
        QTest::addColumn<QString>("expected");
        const QString home = QDir::homePath();
        QTest::newRow("set") << QByteArray("/srv/conf") << QStringLiteral("/srv/conf/tarnwick");
        QTest::newRow("unset means ~/.config") << QByteArray() << home + QStringLiteral("/.config/tarnwick");
        QTest::newRow("a relative path is ignored, as XDG says")
            << QByteArray("conf") << home + QStringLiteral("/.config/tarnwick");
    }

    void userFolderFollowsXdgConfigHome()
    {
        QFETCH(QByteArray, configHome);
        QFETCH(QString, expected);
        // An empty value in the row unsets the variable instead of setting it to an empty string.
        if (configHome.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", configHome);
        QCOMPARE(DataFolder::UserFolder(), expected);
    }

    // The first Seed copies every default list and the help page, and writes settings.ini with
    // port 1110. The defaults folder holds no settings.ini, so that content comes from Seed
    // itself; the file count is the lists plus these two.
    void firstStartSeedsEveryListAndTheHelpPage()
    {
        const DataFolder::TChoice choice = DataFolder::Choose(Bin(), DefaultsRelative);
        QString error;
        QVERIFY2(DataFolder::Seed(choice, &error), qPrintable(error));
        for (const QString &name : DataFolder::DefaultLists())
            QCOMPARE(ReadBytes(choice.Path + QLatin1Char('/') + name), "default " + name.toLatin1() + "\r\n");
        QCOMPARE(ReadBytes(choice.Path + QStringLiteral("/tarnwick.html")), QByteArray("<p>help</p>\n"));
        QCOMPARE(ReadBytes(choice.Path + QStringLiteral("/settings.ini")),
                 QByteArray("[Gateway]\nPort=1110\n"));
        // Nothing but the data files: no temporary file is left behind.
        QCOMPARE(QDir(choice.Path).entryList(QDir::Files).size(), DataFolder::DefaultLists().size() + 2);
    }

    // The user edits sublist.txt and settings.ini and deletes dnsbl.txt, and then the defaults
    // change. A second Seed keeps both edited files, restores only the missing list from the
    // defaults, and replaces the help page with the newer one.
    void laterStartsKeepTheUsersListsAndRenewTheHelpPage()
    {
        const DataFolder::TChoice choice = DataFolder::Choose(Bin(), DefaultsRelative);
        QString error;
        QVERIFY2(DataFolder::Seed(choice, &error), qPrintable(error));
        QVERIFY(WriteBytes(choice.Path + QStringLiteral("/sublist.txt"), "my own\r\n"));
        QVERIFY(WriteBytes(choice.Path + QStringLiteral("/settings.ini"), "[Gateway]\nPort=2110\n"));
        QVERIFY(QFile::remove(choice.Path + QStringLiteral("/dnsbl.txt")));
        QVERIFY(WriteBytes(Defaults() + QStringLiteral("/tarnwick.html"), "<p>newer help</p>\n"));
        QVERIFY(WriteBytes(Defaults() + QStringLiteral("/sublist.txt"), "newer default\r\n"));

        QVERIFY2(DataFolder::Seed(choice, &error), qPrintable(error));
        QCOMPARE(ReadBytes(choice.Path + QStringLiteral("/sublist.txt")), QByteArray("my own\r\n"));
        QCOMPARE(ReadBytes(choice.Path + QStringLiteral("/dnsbl.txt")), QByteArray("default dnsbl.txt\r\n"));
        QCOMPARE(ReadBytes(choice.Path + QStringLiteral("/tarnwick.html")),
                 QByteArray("<p>newer help</p>\n"));
        QCOMPARE(ReadBytes(choice.Path + QStringLiteral("/settings.ini")),
                 QByteArray("[Gateway]\nPort=2110\n"));
    }

    void dataFolderIsPrivate_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::addColumn<int>("mode");
        QTest::newRow("a new folder only its owner may enter") << false << 0700;
        QTest::newRow("an existing folder keeps its owner's mode") << true << 0755;
    }
    // A folder that Seed creates gets 0700, while one that already exists keeps its 0755; masking
    // with 07777 drops the file-type bits of st_mode.
    void dataFolderIsPrivate()
    {
        QFETCH(bool, existing);
        QFETCH(int, mode);
        const DataFolder::TChoice choice = DataFolder::Choose(Bin(), DefaultsRelative);
        if (existing) {
            QVERIFY(QDir().mkpath(choice.Path));
            QVERIFY(::chmod(QFile::encodeName(choice.Path).constData(), mode_t(mode)) == 0);
        }
        QString error;
        QVERIFY2(DataFolder::Seed(choice, &error), qPrintable(error));
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(choice.Path).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 07777), mode);
    }

    // settings.ini holds 20 bytes, four times the 5-byte limit, so recreating it fails. The
    // failure must leave no partial file, and a Seed without the limit afterwards recreates the
    // file whole.
    void fullDiskLeavesNoCutSettings()
    {
        const DataFolder::TChoice choice = DataFolder::Choose(Bin(), DefaultsRelative);
        QString error;
        QVERIFY2(DataFolder::Seed(choice, &error), qPrintable(error));
        const QString settings = choice.Path + QStringLiteral("/settings.ini");
        QVERIFY(QFile::remove(settings));
        {
            const FileSizeLimit diskFull(5);
            QVERIFY(!DataFolder::Seed(choice, &error));
        }
        // Only the prefix is fixed; the text after the colon is the system's error message.
        QVERIFY2(error.startsWith(QStringLiteral("Cannot create file ") + settings + QStringLiteral(": ")),
                 qPrintable(error));
        QVERIFY(!QFile::exists(settings));
        QVERIFY2(DataFolder::Seed(choice, &error), qPrintable(error));
        QCOMPARE(ReadBytes(settings), QByteArray("[Gateway]\nPort=1110\n"));
    }

    // Seed stops with an error naming the cleaned path of the default that cannot be opened.
    void missingDefaultIsReported()
    {
        QVERIFY(QFile::remove(Defaults() + QStringLiteral("/reclist.txt")));
        const DataFolder::TChoice choice = DataFolder::Choose(Bin(), DefaultsRelative);
        QString error;
        QVERIFY(!DataFolder::Seed(choice, &error));
        QCOMPARE(error, QStringLiteral("Cannot open file ") + QDir::cleanPath(Defaults()) +
                            QStringLiteral("/reclist.txt"));
    }

    // With a portable choice, Seed succeeds without writing into bin or creating the config
    // folder.
    void portableCopyIsLeftAlone()
    {
        QVERIFY(WriteBytes(Bin() + QStringLiteral("/vlist.txt"), "Virus\r\n"));
        const DataFolder::TChoice choice = DataFolder::Choose(Bin(), DefaultsRelative);
        QString error;
        QVERIFY(DataFolder::Seed(choice, &error));
        QCOMPARE(QDir(Bin()).entryList(QDir::Files), QStringList{QStringLiteral("vlist.txt")});
        QVERIFY(!QDir(m_root->filePath(QStringLiteral("config"))).exists());
    }

  private:
    QString Bin() const { return m_root->filePath(QStringLiteral("prefix/bin")); }
    QString Defaults() const { return m_root->filePath(QStringLiteral("prefix/share/tarnwick")); }

    // Replaced in init and released in cleanup, so every test starts from a fresh prefix.
    std::unique_ptr<QTemporaryDir> m_root;
};

QTEST_GUILESS_MAIN(TestDataFolder)
#include "TestDataFolder.moc"

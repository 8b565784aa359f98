// The installed Debian package as a new user meets it: /usr/bin/tarnwick started offscreen by an
// ordinary user with a fresh HOME fills ~/.config/tarnwick, listens on the installed copy's port
// and relays a mail check to a real dovecot. Run by scripts/package-test.sh after installing the
// package, as root, with the user's name in TARNWICK_PACKAGE_USER.

#include "gateway/PortHolder.h"
#include "support/DovecotServer.h"
#include "support/Pop3TestClient.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace {
constexpr int WaitMs = 15000;
constexpr quint16 InstalledPort = 1110;
const QString Installed = QStringLiteral("/usr/bin/tarnwick");

bool GiveTo(const passwd &user, const QString &path)
{
    return ::chown(QFile::encodeName(path).constData(), user.pw_uid, user.pw_gid) == 0;
}

QByteArray ReadBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class InstalledPackage : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void newUserChecksMail()
    {
        QVERIFY2(QFile::exists(Installed), "the package is not installed");
        const QByteArray userName = qgetenv("TARNWICK_PACKAGE_USER");
        const passwd *entry = ::getpwnam(userName.constData());
        QVERIFY2(entry && entry->pw_uid != 0, "TARNWICK_PACKAGE_USER must name an ordinary user");
        const passwd user = *entry;

        DovecotServer dovecot;
        QVERIFY(dovecot.addUser("alice", "secret"));
        QString error;
        QVERIFY2(dovecot.start(&error), qPrintable(error));

        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(GiveTo(user, home.path()));
        // The setup dialog would wait for a click before the gateway opens; the user has said no.
        const QString data = home.filePath(QStringLiteral(".config/tarnwick"));
        QVERIFY(QDir().mkpath(data));
        QVERIFY(GiveTo(user, home.filePath(QStringLiteral(".config"))) && GiveTo(user, data));
        {
            QFile options(data + QStringLiteral("/options.txt"));
            QVERIFY(options.open(QIODevice::WriteOnly));
            options.write("N\r\n");
        }
        QVERIFY(GiveTo(user, data + QStringLiteral("/options.txt")));

        QProcess tarnwick;
        tarnwick.setProcessChannelMode(QProcess::ForwardedChannels);
        tarnwick.start(QStringLiteral("runuser"),
                       {QStringLiteral("-u"), QString::fromLocal8Bit(userName), QStringLiteral("--"),
                        QStringLiteral("env"), QStringLiteral("-i"), QStringLiteral("HOME=") + home.path(),
                        QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("QT_QPA_PLATFORM=offscreen"),
                        Installed});
        QVERIFY(tarnwick.waitForStarted(WaitMs));

        Pop3TestClient client;
        QVERIFY(QTest::qWaitFor([&] { return client.connectToServer(InstalledPort, 500); }, WaitMs));
        QCOMPARE(client.readLine(), QByteArray("+OK POP3 Gateway ready\r\n"));
        QVERIFY(
            client.command("USER alice#127.0.0.1:" + QByteArray::number(dovecot.port())).startsWith("+OK"));
        QVERIFY(client.command("PASS secret").startsWith("+OK"));
        // An empty mailbox has nothing to review, so the answers come at once.
        QCOMPARE(client.command("STAT"), QByteArray("+OK 0 0\r\n"));
        QVERIFY(client.command("QUIT").startsWith("+OK"));

        for (const char *name :
             {"vlist.txt", "sublist.txt", "senlist.txt", "reclist.txt", "dnsbl.txt", "tarnwick.html"})
            QCOMPARE(ReadBytes(data + QLatin1Char('/') + QLatin1String(name)),
                     ReadBytes(QStringLiteral("/usr/share/tarnwick/") + QLatin1String(name)));
        QCOMPARE(ReadBytes(data + QStringLiteral("/settings.ini")), QByteArray("[Gateway]\nPort=1110\n"));

        // SIGTERM to runuser would end the session; the program itself ends as "Exit" does.
        const std::optional<TPortHolder> holder = PortHolder::Find(InstalledPort);
        QVERIFY(holder && holder->Pid > 0);
        QCOMPARE(holder->Program, QStringLiteral("tarnwick"));
        QCOMPARE(holder->User, QString::fromLocal8Bit(userName));
        QCOMPARE(::kill(pid_t(holder->Pid), SIGTERM), 0);
        QVERIFY(tarnwick.waitForFinished(WaitMs));
        QCOMPARE(tarnwick.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(InstalledPackage)
#include "InstalledPackage.moc"

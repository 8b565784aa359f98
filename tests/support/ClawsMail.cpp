#include "ClawsMail.h"
#include "DesktopClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {
constexpr int StartTimeoutMs = 10000;
constexpr int StopTimeoutMs = 10000;

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

ClawsMailRun::ClawsMailRun(const QString &home)
    : m_home(home.isEmpty() ? m_dir.filePath(QStringLiteral("home")) : home)
{
}

ClawsMailRun::~ClawsMailRun()
{
    stop();
    StopPrivateDisplay(m_xvfb, StopTimeoutMs);
}

bool ClawsMailRun::isAvailable(QString *why)
{
    for (const char *program : {"claws-mail", "Xvfb", "dbus-run-session"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            *why = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
            return false;
        }
    }
    return true;
}

bool ClawsMailRun::prepare(const Account &account, QString *error)
{
    const QDir config(configDir());
    const QString mailbox = QDir(home()).filePath(QStringLiteral("Mail"));
    bool ok = QDir().mkpath(config.path());
    for (const char *folder : {"inbox", "sent", "queue", "trash", "draft"})
        ok = ok && QDir().mkpath(QDir(mailbox).filePath(QLatin1String(folder)));
    // The runtime folder holds the command socket; only its owner may enter it.
    ok = ok && QDir().mkpath(m_dir.filePath(QStringLiteral("run"))) &&
         QFile::setPermissions(m_dir.filePath(QStringLiteral("run")),
                               QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray ssl = account.security == Security::Implicit   ? "1"
                           : account.security == Security::StartTls ? "2"
                                                                    : "0";
    const QByteArray accounts = "[Account: 1]\n"
                                "account_name=Alice at the test server\n"
                                "is_default=1\n"
                                "name=Alice\n"
                                "address=alice@example.org\n"
                                "protocol=0\n"
                                "receive_server=" +
                                account.host +
                                "\n"
                                "smtp_server=" +
                                account.host +
                                "\n"
                                "user_id=" +
                                account.user +
                                "\n"
                                "use_apop_auth=0\n"
                                "remove_mail=" +
                                (account.keep ? "0" : "1") +
                                "\n"
                                // Deleted at once, not some days later, when not kept.
                                "message_leave_time=0\n"
                                "message_leave_hour=0\n"
                                "receive_at_get_all=1\n"
                                "set_popport=1\n"
                                "pop_port=" +
                                QByteArray::number(account.port) +
                                "\n"
                                "ssl_pop=" +
                                ssl +
                                "\n"
                                "ssl_certs_auto_accept=1\n";
    // The store reads a password without its "{" or "!" mark as plain text; a user's own is
    // encrypted, but keyed the same way: by the account's number, not its server.
    const QByteArray passwords = "[account:1]\nrecv " + account.password + "\n";
    const QByteArray folders = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<folderlist>\n"
                               "<folder type=\"mh\" name=\"Mailbox\" path=\"" +
                               mailbox.toHtmlEscaped().toUtf8() +
                               "\" collapsed=\"0\">\n"
                               "<folderitem type=\"inbox\" name=\"inbox\" path=\"inbox\"/>\n"
                               "<folderitem type=\"outbox\" name=\"sent\" path=\"sent\"/>\n"
                               "<folderitem type=\"queue\" name=\"queue\" path=\"queue\"/>\n"
                               "<folderitem type=\"trash\" name=\"trash\" path=\"trash\"/>\n"
                               "<folderitem type=\"draft\" name=\"draft\" path=\"draft\"/>\n"
                               "</folder>\n</folderlist>\n";
    ok = ok && WriteFile(accountrc(), accounts) &&
         WriteFile(config.filePath(QStringLiteral("passwordstorerc")), passwords) &&
         WriteFile(config.filePath(QStringLiteral("folderlist.xml")), folders) &&
         QFile::setPermissions(config.filePath(QStringLiteral("passwordstorerc")),
                               QFile::ReadOwner | QFile::WriteOwner);
    m_caFile = account.caFile;
    if (!ok)
        *error = QStringLiteral("cannot write Claws Mail's configuration in ") + config.path();
    return ok;
}

bool ClawsMailRun::startDisplay(QString *error)
{
    return !m_display.isEmpty() || StartPrivateDisplay(m_xvfb, StartTimeoutMs, &m_display, error);
}

QProcessEnvironment ClawsMailRun::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    environment.insert(QStringLiteral("HOME"), home());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    if (!m_caFile.isEmpty())
        environment.insert(QStringLiteral("SSL_CERT_FILE"), m_caFile);
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return environment;
}

bool ClawsMailRun::start(QString *error)
{
    if (!startDisplay(error))
        return false;
    ++m_runs;
    m_sessionsSeen = 0;
    // Each run starts its log afresh; the previous one is kept beside it.
    QFile::remove(QDir(configDir()).filePath(QStringLiteral("claws.log")));
    m_process.setProcessEnvironment(environment());
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("output-%1.txt").arg(m_runs)));
    // Its own process group, so that stopping it ends its helpers too.
    m_process.setChildProcessModifier([] { ::setsid(); });
    m_process.start(QStringLiteral("dbus-run-session"), {"--", "claws-mail", "--receive-all"});
    if (!m_process.waitForStarted(StartTimeoutMs)) {
        *error = QStringLiteral("Claws Mail did not start: ") + m_process.errorString();
        return false;
    }
    return true;
}

QString ClawsMailRun::log() const
{
    return QString::fromUtf8(ReadFile(QDir(configDir()).filePath(QStringLiteral("claws.log"))) +
                             ReadFile(m_dir.filePath(QStringLiteral("output-%1.txt").arg(m_runs))));
}

QByteArray ClawsMailRun::waitForSession(int timeoutMs)
{
    QByteArray session;
    const bool ended = QTest::qWaitFor(
        [&] {
            const QByteArray text = ReadFile(QDir(configDir()).filePath(QStringLiteral("claws.log")));
            // A session starts with the connection; it ends with the answer to QUIT, or an error.
            static const QByteArray start = "Connecting to POP3 server";
            QList<qsizetype> at;
            for (qsizetype i = text.indexOf(start); i >= 0; i = text.indexOf(start, i + 1))
                at.append(i);
            if (at.size() <= m_sessionsSeen)
                return false;
            const qsizetype begin = at.at(m_sessionsSeen);
            const qsizetype end = at.size() > m_sessionsSeen + 1 ? at.at(m_sessionsSeen + 1) : text.size();
            const QByteArray part = text.mid(begin, end - begin);
            const qsizetype quit = part.indexOf("POP> QUIT");
            const bool done = (quit >= 0 && part.indexOf("POP< ", quit) >= 0) || part.contains("*** ") ||
                              part.toLower().contains("error");
            if (done) {
                session = part;
                ++m_sessionsSeen;
            }
            return done;
        },
        timeoutMs);
    return ended ? session : QByteArray();
}

void ClawsMailRun::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // The way a user ends it from a shell: it saves its state and exits.
    QProcess exit;
    exit.setProcessEnvironment(environment());
    exit.start(QStringLiteral("claws-mail"), {"--exit"});
    exit.waitForFinished(StopTimeoutMs);
    const pid_t group = pid_t(m_process.processId());
    // Claws Mail itself is gone, its settings written, only when nothing of its group is left.
    if (!WaitForGroupGone(m_process, group, StopTimeoutMs)) {
        ::kill(-group, SIGTERM);
        if (!WaitForGroupGone(m_process, group, StopTimeoutMs)) {
            ::kill(-group, SIGKILL);
            WaitForGroupGone(m_process, group, StopTimeoutMs);
        }
    }
    m_process.waitForFinished(StopTimeoutMs);
}

QList<QByteArray> ClawsMailRun::inbox() const
{
    const QDir dir(QDir(home()).filePath(QStringLiteral("Mail/inbox")));
    QList<int> numbers;
    for (const QString &name : dir.entryList(QDir::Files)) {
        bool isNumber = false;
        const int number = name.toInt(&isNumber);
        if (isNumber)
            numbers.append(number);
    }
    std::sort(numbers.begin(), numbers.end());
    QList<QByteArray> messages;
    for (int number : numbers)
        messages.append(ReadFile(dir.filePath(QString::number(number))));
    return messages;
}

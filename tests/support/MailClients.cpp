#include "MailClients.h"
#include "SystemProgram.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <pwd.h>
#include <sched.h>
#include <unistd.h>

namespace {

// Each client gives up on a silent server after this long, well inside the run's own time bound.
constexpr int ClientTimeoutSeconds = 30;
constexpr int KillWaitMs = 5000;
const char *const MboxName = "mbox";
const char *const DeliveredFolder = "delivered";
// getmail6 refuses to deliver as root, so its mbox belongs to this user (see writeGetmail()).
const char *const UnprivilegedUser = "nobody";

const QFile::Permissions OwnerOnly = QFile::ReadOwner | QFile::WriteOwner;
const QFile::Permissions OwnerScript = OwnerOnly | QFile::ExeOwner;
// Others may pass through, to reach a file they own, but not list the folder.
const QFile::Permissions PassThrough = OwnerScript | QFile::ExeGroup | QFile::ExeOther;

bool writeFile(const QString &filePath, const QByteArray &data, QFile::Permissions permissions)
{
    QFile file(filePath);
    // The permissions are set before the secret goes in.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.setPermissions(permissions) &&
           file.write(data) == data.size() && file.flush();
}

// A string in fetchmail's rc: its lexer ends a string at any '"', but reads C escapes inside one.
QByteArray fetchmailString(const QByteArray &value)
{
    QByteArray escaped = value;
    escaped.replace('\\', "\\\\").replace('"', "\\x22");
    return '"' + escaped + '"';
}

// A value in mpop's configuration: the outer quotes are stripped and everything between them is
// taken as it is, inner quotes and backslashes included.
QByteArray mpopString(const QByteArray &value)
{
    return '"' + value + '"';
}

bool hasLineBreak(const QByteArray &value)
{
    return value.contains('\n') || value.contains('\r');
}

// Splits text into lines that keep their line ends; a last line without one is kept as it is.
QList<QByteArray> linesOf(const QByteArray &text)
{
    QList<QByteArray> lines;
    for (qsizetype start = 0; start < text.size();) {
        qsizetype end = text.indexOf('\n', start);
        end = end < 0 ? text.size() : end + 1;
        lines.append(text.mid(start, end - start));
        start = end;
    }
    return lines;
}

// mboxrd: every line that starts with "From " opens a message; body lines of the form ">*From " got
// one more '>' when written; each message is followed by one empty line.
QList<QByteArray> splitMboxrd(const QByteArray &mbox)
{
    const auto isQuotedFrom = [](const QByteArray &line) {
        qsizetype quotes = 0;
        while (quotes < line.size() && line.at(quotes) == '>')
            ++quotes;
        return quotes > 0 && line.mid(quotes, 5) == "From ";
    };
    QList<QByteArray> messages;
    QList<QByteArray> current;
    bool inMessage = false;
    const auto finish = [&] {
        if (!inMessage)
            return;
        if (!current.isEmpty() && (current.last() == "\n" || current.last() == "\r\n"))
            current.removeLast();
        messages.append(current.join());
        current.clear();
    };
    for (const QByteArray &line : linesOf(mbox)) {
        if (line.startsWith("From ")) {
            finish();
            inMessage = true;
            continue;
        }
        current.append(isQuotedFrom(line) ? line.mid(1) : line);
    }
    finish();
    return messages;
}

// The header block of a message: up to and including the empty line, or all of it.
qsizetype headerLength(const QByteArray &message)
{
    if (message.startsWith("\r\n"))
        return 2;
    if (message.startsWith('\n'))
        return 1;
    for (const QByteArray &end : {QByteArray("\n\r\n"), QByteArray("\n\n")}) {
        const qsizetype at = message.indexOf(end);
        if (at >= 0)
            return at + end.size();
    }
    return message.size();
}

} // namespace

MailClientRun::MailClientRun(MailClient client, QObject *parent) : QObject(parent), m_client(client)
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardInputFile(QProcess::nullDevice());
    connect(&m_process, &QProcess::readyRead, this, [this] { m_output += m_process.readAll(); });
    connect(&m_process, &QProcess::finished, this, [this] {
        m_deadline.stop();
        m_output += m_process.readAll();
        Q_EMIT finished();
    });
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        m_deadline.stop();
        m_output += "failed to start: " + m_process.errorString().toUtf8();
        Q_EMIT finished();
    });
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        m_timedOut = true;
        m_process.kill();
    });
}

MailClientRun::~MailClientRun()
{
    if (isRunning()) {
        m_process.disconnect(this);
        m_process.kill();
        m_process.waitForFinished(KillWaitMs); // a killed child ends at once; no peer needs serving now
    }
}

QString MailClientRun::name(MailClient client)
{
    switch (client) {
    case MailClient::Fetchmail:
        return QStringLiteral("fetchmail");
    case MailClient::Mpop:
        return QStringLiteral("mpop");
    case MailClient::Getmail:
        return QStringLiteral("getmail");
    }
    return {};
}

bool MailClientRun::isAvailable(MailClient client, QString *why)
{
    if (!SystemProgram(name(client)).isEmpty())
        return true;
    const QString package = client == MailClient::Getmail ? QStringLiteral("getmail6") : name(client);
    *why = QStringLiteral("%1 is not installed (package %2)").arg(name(client), package);
    return false;
}

QByteArray MailClientRun::withCrLf(const QByteArray &text)
{
    QByteArray result;
    result.reserve(text.size() + text.size() / 32);
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == '\n' && (i == 0 || text.at(i - 1) != '\r'))
            result += '\r';
        result += text.at(i);
    }
    return result;
}

QByteArray MailClientRun::expectedDelivery(MailClient client, const QByteArray &serverMessage)
{
    QByteArray message = withCrLf(serverMessage);
    if (!message.endsWith("\r\n")) // POP3 ends the last line before the terminating dot
        message += "\r\n";
    if (client != MailClient::Getmail)
        return message;
    // getmail6 takes the sender from Return-Path, else Sender, removes every Return-Path field and
    // writes one of its own first; it keeps only what lies between '<' and '>' of the value.
    const qsizetype headerEnd = headerLength(message);
    QByteArray headers;
    QByteArray returnPath;
    QByteArray sender;
    bool skipping = false;
    for (const QByteArray &line : linesOf(message.left(headerEnd))) {
        const bool continuation = line.startsWith(' ') || line.startsWith('\t');
        if (continuation && skipping)
            continue;
        skipping = false;
        const QByteArray field = line.left(line.indexOf(':') + 1).toLower();
        const QByteArray value = line.mid(field.size()).trimmed();
        if (field == "return-path:") {
            if (returnPath.isEmpty())
                returnPath = value;
            skipping = true;
            continue;
        }
        if (field == "sender:" && sender.isEmpty())
            sender = value;
        headers += line;
    }
    QByteArray address = !returnPath.isEmpty() ? returnPath : !sender.isEmpty() ? sender : "unknown";
    if (const qsizetype open = address.indexOf('<'); open >= 0)
        address = address.mid(open + 1).split('>').first();
    return "Return-Path: <" + address + ">\r\n" + headers + message.mid(headerEnd);
}

bool MailClientRun::start(const MailAccount &account, QString *error, int timeoutMs)
{
    if (!isAvailable(m_client, error))
        return false;
    if (isRunning()) {
        *error = name(m_client) + QStringLiteral(" is already running");
        return false;
    }
    if (!m_dir.isValid()) {
        *error = QStringLiteral("cannot create a temporary folder: ") + m_dir.errorString();
        return false;
    }
    if (account.user.isEmpty() || hasLineBreak(account.user) || hasLineBreak(account.password) ||
        hasLineBreak(account.host.toUtf8()) || account.port == 0) {
        *error =
            QStringLiteral("the account needs a host, a port and a user; no field may hold a line break");
        return false;
    }
    m_output.clear();
    m_timedOut = false;
    bool written = false;
    switch (m_client) {
    case MailClient::Fetchmail:
        written = writeFetchmail(account, error);
        break;
    case MailClient::Mpop:
        written = writeMpop(account, error);
        break;
    case MailClient::Getmail:
        written = writeGetmail(account, error);
        break;
    }
    if (!written)
        return false;
    launch(timeoutMs);
    return true;
}

bool MailClientRun::rerun(QString *error, int timeoutMs)
{
    if (m_arguments.isEmpty() || isRunning()) {
        *error = name(m_client) + QStringLiteral(" has no configuration yet, or still runs");
        return false;
    }
    m_output.clear();
    m_timedOut = false;
    launch(timeoutMs);
    return true;
}

QString MailClientRun::configFile() const
{
    switch (m_client) {
    case MailClient::Fetchmail:
        return path(QStringLiteral("fetchmailrc"));
    case MailClient::Mpop:
        return path(QStringLiteral("mpoprc"));
    case MailClient::Getmail:
        return path(QStringLiteral("getmailrc"));
    }
    return QString();
}

void MailClientRun::launch(int timeoutMs)
{
    // The clients read their defaults from HOME; a private one keeps the user's own files out.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), m_dir.path());
    environment.insert(QStringLiteral("FETCHMAILHOME"), m_dir.path());
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    m_process.setProcessEnvironment(environment);
    m_process.setWorkingDirectory(m_dir.path());
    m_deadline.start(timeoutMs);
    // getmail6 forks for each delivery and only then installs its SIGCHLD handler: a child that
    // ends first on another CPU is never noticed, and getmail gives up after its timeout
    // ("waiting child pid … timed out"). On one CPU the parent reaches its wait first.
    m_process.setChildProcessModifier(m_client == MailClient::Getmail ? [] {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                sched_setaffinity(0, sizeof one, &one);
                return;
            }
        }
    } : std::function<void()>());
    m_process.start(SystemProgram(name(m_client)), m_arguments);
}

bool MailClientRun::writeFetchmail(const MailAccount &account, QString *error)
{
    // fetchmail hands each message to an MDA; one file per message keeps them apart without mbox
    // framing, and "no stripcr" keeps the server's CR LF line ends.
    const QString delivered = path(QLatin1String(DeliveredFolder));
    const QString deliver = path(QStringLiteral("deliver.sh"));
    const QByteArray script =
        "#!/bin/sh\n"
        "n=$(ls '" +
        QFile::encodeName(delivered) +
        "' | wc -l)\n"
        "cat > '" +
        QFile::encodeName(delivered) + "'/$(printf %06d $((n + 1))) || exit 1\n" +
        (account.hangUpAfter > 0
             ? "[ $((n + 1)) -lt " + QByteArray::number(account.hangUpAfter) + " ] || kill -9 $(head -n 1 '" +
                   QFile::encodeName(path(QStringLiteral("fetchmail.pid"))) + "')\n"
             : QByteArray());
    // "set invisible" drops fetchmail's own Received header; "sslproto ''" turns off its
    // opportunistic STLS, so a server offering STLS is still read in plain text.
    const QByteArray rc =
        "set no syslog\n"
        "set invisible\n"
        "poll " +
        fetchmailString(account.host.toUtf8()) + " service " + QByteArray::number(account.port) +
        " protocol pop3 auth password timeout " + QByteArray::number(ClientTimeoutSeconds) + "\n  user " +
        fetchmailString(account.user) + " there with password " + fetchmailString(account.password) +
        "\n  sslproto ''\n  fetchall\n  " + (account.keep ? "keep" : "nokeep") +
        "\n  no rewrite\n  no stripcr\n  mda " + fetchmailString(QFile::encodeName(deliver)) + '\n';
    if (!QDir().mkpath(delivered) || !writeFile(deliver, script, OwnerScript) ||
        !writeFile(path(QStringLiteral("fetchmailrc")), rc, OwnerOnly)) {
        *error = QStringLiteral("cannot write the fetchmail configuration into ") + m_dir.path();
        return false;
    }
    m_arguments = {QStringLiteral("--nodetach"),          QStringLiteral("--fetchmailrc"),
                   path(QStringLiteral("fetchmailrc")),   QStringLiteral("--pidfile"),
                   path(QStringLiteral("fetchmail.pid")), QStringLiteral("--idfile"),
                   path(QStringLiteral("fetchids"))};
    if (account.traceProtocol)
        m_arguments.append(QStringLiteral("--verbose"));
    return true;
}

bool MailClientRun::writeMpop(const MailAccount &account, QString *error)
{
    const QByteArray config = "account default\n"
                              "host " +
                              mpopString(account.host.toUtf8()) +
                              "\n"
                              "port " +
                              QByteArray::number(account.port) +
                              "\n"
                              "tls off\n"
                              "auth user\n"
                              "user " +
                              mpopString(account.user) +
                              "\n"
                              "password " +
                              mpopString(account.password) +
                              "\n"
                              "timeout " +
                              QByteArray::number(ClientTimeoutSeconds) +
                              "\n"
                              "delivery mbox " +
                              mpopString(QFile::encodeName(path(QLatin1String(MboxName)))) +
                              "\n"
                              "uidls_file " +
                              mpopString(QFile::encodeName(path(QStringLiteral("uidls")))) +
                              "\n"
                              "only_new off\n"
                              "received_header off\n"
                              "keep " +
                              (account.keep ? "on" : "off") + '\n';
    if (!writeFile(path(QStringLiteral("mpoprc")), config, OwnerOnly) ||
        !writeFile(path(QLatin1String(MboxName)), {}, OwnerOnly)) {
        *error = QStringLiteral("cannot write the mpop configuration into ") + m_dir.path();
        return false;
    }
    m_arguments = {QStringLiteral("--file"), path(QStringLiteral("mpoprc")),
                   QStringLiteral("--all-accounts")};
    if (account.traceProtocol)
        m_arguments.append(QStringLiteral("--debug"));
    return true;
}

bool MailClientRun::writeGetmail(const MailAccount &account, QString *error)
{
    // As root getmail6 delivers only on behalf of another user, who must own the mbox and reach it.
    const bool asRoot = geteuid() == 0;
    const passwd *other = asRoot ? getpwnam(UnprivilegedUser) : nullptr;
    if (asRoot && !other) {
        *error = QStringLiteral("getmail6 runs as root here and needs the user \"nobody\" to deliver");
        return false;
    }
    const QString mbox = path(QLatin1String(MboxName));
    // getmail6 reads its file with Python's raw parser: no quoting, no interpolation, '#' and ':'
    // inside a value are kept.
    QByteArray config = "[retriever]\n"
                        "type = SimplePOP3Retriever\n"
                        "server = " +
                        account.host.toUtf8() +
                        "\n"
                        "port = " +
                        QByteArray::number(account.port) +
                        "\n"
                        "username = " +
                        account.user +
                        "\n"
                        "password = " +
                        account.password +
                        "\n"
                        "timeout = " +
                        QByteArray::number(ClientTimeoutSeconds) +
                        "\n"
                        "\n[destination]\n"
                        "type = Mboxrd\n"
                        "path = " +
                        QFile::encodeName(mbox) + "\n";
    if (asRoot)
        config += QByteArray("user = ") + UnprivilegedUser + '\n';
    config += "\n[options]\n"
              "verbose = 2\n"
              "read_all = true\n"
              "delete = " +
              QByteArray(account.keep ? "false" : "true") +
              "\n"
              "delivered_to = false\n"
              "received = false\n";
    if (!writeFile(path(QStringLiteral("getmailrc")), config, OwnerOnly) || !writeFile(mbox, {}, OwnerOnly) ||
        (asRoot && (!QFile::setPermissions(m_dir.path(), PassThrough) ||
                    ::chown(QFile::encodeName(mbox).constData(), other->pw_uid, other->pw_gid) != 0))) {
        *error = QStringLiteral("cannot write the getmail6 configuration into ") + m_dir.path();
        return false;
    }
    m_arguments = {QStringLiteral("--getmaildir"), m_dir.path(), QStringLiteral("--rcfile"),
                   path(QStringLiteral("getmailrc"))};
    if (account.traceProtocol)
        m_arguments.append(QStringLiteral("--trace"));
    return true;
}

bool MailClientRun::waitForFinished(int timeoutMs)
{
    return QTest::qWaitFor([&] { return !isRunning(); }, timeoutMs);
}

bool MailClientRun::exitedNormally() const
{
    return !isRunning() && !m_timedOut && m_process.error() != QProcess::FailedToStart &&
           m_process.exitStatus() == QProcess::NormalExit;
}

QList<QByteArray> MailClientRun::messages() const
{
    QList<QByteArray> result;
    if (m_client == MailClient::Fetchmail) {
        const QDir delivered(path(QLatin1String(DeliveredFolder)));
        for (const QString &name : delivered.entryList(QDir::Files, QDir::Name)) {
            QFile file(delivered.filePath(name));
            result.append(file.open(QIODevice::ReadOnly) ? withCrLf(file.readAll()) : QByteArray());
        }
        return result;
    }
    QFile mbox(path(QLatin1String(MboxName)));
    if (!mbox.open(QIODevice::ReadOnly))
        return result;
    for (const QByteArray &message : splitMboxrd(mbox.readAll()))
        result.append(withCrLf(message));
    return result;
}

QString MailClientRun::describe() const
{
    QString state;
    if (isRunning())
        state = QStringLiteral("still running");
    else if (m_timedOut)
        state = QStringLiteral("killed at the time bound");
    else if (m_process.exitStatus() == QProcess::CrashExit)
        state = QStringLiteral("crashed");
    else
        state = QStringLiteral("exit status %1").arg(m_process.exitCode());
    return QStringLiteral("%1 %2 (%3):\n%4")
        .arg(name(m_client), m_arguments.join(QLatin1Char(' ')), state, QString::fromUtf8(m_output));
}

#include "DovecotServer.h"
#include "SystemProgram.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr int StartTimeoutMs = 10000;
constexpr int StopGraceMs = 2000;
constexpr int StopTimeoutMs = 10000;
constexpr int ConnectAttemptMs = 500;
constexpr int RetryPauseMs = 50;
constexpr int MaxLaunchAttempts = 3;
constexpr int MaxScanAttempts = 3;
// Maildir names start with a delivery time; fixed-width times keep name order equal to adding order.
constexpr qint64 FirstDeliveryTime = 1700000000;
const char *const MailUser = "dovecot";
const char *const PortInUse = "Address already in use";
const char *const DhParameters = "/usr/share/dovecot/dh.pem";

quint16 freeTcpPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// The master is not our child once it has daemonized, so a zombie left for init counts as gone.
bool processAlive(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end >= 0 && line.mid(end + 2, 1) != "Z";
}

QByteArray readAll(const QString &filePath)
{
    QFile file(filePath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &filePath, const QByteArray &data)
{
    QFile file(filePath);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size() &&
           file.flush();
}

} // namespace

DovecotServer::DovecotServer()
{
    if (const passwd *owner = getpwnam(MailUser)) {
        m_uid = owner->pw_uid;
        m_gid = owner->pw_gid;
        m_haveOwner = geteuid() == 0;
    }
    // The mail processes run as the dovecot user and must reach the Maildirs inside.
    QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                            QFile::ExeOther);
}

DovecotServer::~DovecotServer()
{
    stop();
}

bool DovecotServer::isAvailable(QString *why)
{
    if (SystemProgram(QStringLiteral("dovecot")).isEmpty()) {
        *why = QStringLiteral("dovecot is not installed (packages dovecot-core, dovecot-pop3d)");
        return false;
    }
    if (geteuid() != 0) {
        *why = QStringLiteral("dovecot test servers need root");
        return false;
    }
    if (!getpwnam(MailUser)) {
        *why = QStringLiteral("the system user \"dovecot\" is missing");
        return false;
    }
    return true;
}

QString DovecotServer::maildir(const QByteArray &user) const
{
    return path(QStringLiteral("mail/") + QString::fromUtf8(user));
}

bool DovecotServer::hasUser(const QByteArray &user) const
{
    return std::any_of(m_users.cbegin(), m_users.cend(),
                       [&](const auto &entry) { return entry.first == user; });
}

bool DovecotServer::giveToDovecot(const QString &filePath) const
{
    return !m_haveOwner || ::chown(QFile::encodeName(filePath).constData(), m_uid, m_gid) == 0;
}

bool DovecotServer::makeMailbox(const QByteArray &user)
{
    const QString name = QString::fromUtf8(user);
    const QStringList folders = {QStringLiteral("mail"),
                                 QStringLiteral("home"),
                                 QStringLiteral("home/") + name,
                                 QStringLiteral("mail/") + name,
                                 QStringLiteral("mail/%1/cur").arg(name),
                                 QStringLiteral("mail/%1/new").arg(name),
                                 QStringLiteral("mail/%1/tmp").arg(name)};
    return std::all_of(folders.cbegin(), folders.cend(), [&](const QString &folder) {
        return QDir().mkpath(path(folder)) && giveToDovecot(path(folder));
    });
}

bool DovecotServer::startWithMail(const QByteArray &user, const QList<QByteArray> &messages, QString *error)
{
    if (!addUser(user, "secret")) {
        *error = QStringLiteral("cannot add the user");
        return false;
    }
    for (const QByteArray &message : messages) {
        if (!addMessage(user, message)) {
            *error = QStringLiteral("cannot deliver a message");
            return false;
        }
    }
    return start(error);
}

bool DovecotServer::addUser(const QByteArray &name, const QByteArray &password)
{
    // The name becomes a folder and a passwd-file field; the password a passwd-file field.
    const auto unsafe = [](const QByteArray &field) {
        return field.contains(':') || field.contains('\n') || field.contains('\r');
    };
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/') || unsafe(name) ||
        unsafe(password) || hasUser(name))
        return false;
    m_users.append({name, password});
    return makeMailbox(name) && writePasswdFile();
}

bool DovecotServer::addMessage(const QByteArray &user, const QByteArray &rawMessage)
{
    if (!hasUser(user))
        return false;
    ++m_messageCount;
    const QString name = QStringLiteral("%1.M%2P%3.tarnwick")
                             .arg(FirstDeliveryTime + m_messageCount)
                             .arg(m_messageCount)
                             .arg(QCoreApplication::applicationPid());
    // Written in tmp/ and moved into new/, so a running server never sees half a message.
    const QString staged = maildir(user) + QStringLiteral("/tmp/") + name;
    return writeAll(staged, rawMessage) && giveToDovecot(staged) &&
           QFile::rename(staged, maildir(user) + QStringLiteral("/new/") + name);
}

bool DovecotServer::addMessages(const QByteArray &user, int count,
                                const std::function<QByteArray(int)> &message)
{
    if (!hasUser(user) || isRunning())
        return false;
    const QByteArray folder = QFile::encodeName(maildir(user)) + "/cur/";
    for (int i = 0; i < count; ++i) {
        ++m_messageCount;
        // The same name scheme as a delivery, so both kinds keep the adding order.
        const QByteArray name = folder + QByteArray::number(FirstDeliveryTime + m_messageCount) + ".M" +
                                QByteArray::number(m_messageCount) + "P" +
                                QByteArray::number(QCoreApplication::applicationPid()) + ".tarnwick:2,";
        const QByteArray bytes = message(i);
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() &&
                             (!m_haveOwner || ::fchown(fd, m_uid, m_gid) == 0);
        if (::close(fd) != 0 || !written)
            return false;
    }
    return true;
}

QList<QByteArray> DovecotServer::messages(const QByteArray &user) const
{
    // A running session may move a file from new/ to cur/ between listing and reading: list again.
    for (int attempt = 0; attempt < MaxScanAttempts; ++attempt) {
        QList<QPair<QString, QString>> files; // (base name, path): flags after ':' don't change the order
        for (const char *folder : {"/new", "/cur"}) {
            const QDir dir(maildir(user) + QLatin1String(folder));
            for (const QString &entry : dir.entryList(QDir::Files))
                files.append({entry.section(QLatin1Char(':'), 0, 0), dir.filePath(entry)});
        }
        std::sort(files.begin(), files.end());
        QList<QByteArray> result;
        for (const auto &file : std::as_const(files)) {
            QFile message(file.second);
            if (!message.open(QIODevice::ReadOnly))
                break;
            result.append(message.readAll());
        }
        if (result.size() == files.size())
            return result;
    }
    return {};
}

bool DovecotServer::writePasswdFile() const
{
    QByteArray lines;
    for (const auto &[name, password] : m_users)
        lines += name + ":{PLAIN}" + password + '\n';
    return writeAll(path(QStringLiteral("passwd")), lines);
}

// Refused logins answer within half a second: no failure delay and no per-address penalty, which
// grows to many seconds and would slow every test that logs in wrongly on purpose.
bool DovecotServer::writeConfig() const
{
    QByteArray config = R"(protocols = pop3
listen = 127.0.0.1
base_dir = @ROOT@/base
state_dir = @ROOT@/state
log_path = @ROOT@/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
auth_verbose = yes
auth_failure_delay = 0
mail_location = maildir:@ROOT@/mail/%u
first_valid_uid = 1
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u @ROOT@/passwd
}
userdb {
  driver = static
  args = uid=dovecot gid=dovecot home=@ROOT@/home/%u
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = @PORT@
  }
@TLS_LISTENER@}
)";
    if (m_tls) {
        // With ssl = required the plain listener offers STLS; loopback logins without it still pass.
        QByteArray ssl = "ssl = required\nssl_cert = <" +
                         QFile::encodeName(m_certificates.serverCertificateFile()) + "\nssl_key = <" +
                         QFile::encodeName(m_certificates.serverKeyFile()) + '\n';
        // Only needed should a client pick a DHE cipher; the package ships the file.
        if (QFile::exists(QLatin1String(DhParameters)))
            ssl += QByteArray("ssl_dh = <") + DhParameters + '\n';
        config.replace("ssl = no\n", ssl);
        config.replace("@TLS_LISTENER@", "  inet_listener pop3s {\n    address = 127.0.0.1\n    port = " +
                                             QByteArray::number(m_tlsPort) + "\n    ssl = yes\n  }\n");
    } else {
        config.replace("@TLS_LISTENER@", QByteArray());
    }
    if (!m_oauth2Secret.isEmpty()) {
        // dovecot checks the token itself against the key: no authorization server is needed.
        config.replace("auth_mechanisms = plain\n", "auth_mechanisms = xoauth2 oauthbearer\n");
        config.replace(
            "  driver = passwd-file\n  args = scheme=PLAIN username_format=%u @ROOT@/passwd\n",
            "  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = @ROOT@/oauth2.conf.ext\n");
        const QByteArray root = QFile::encodeName(m_dir.path());
        if (!QDir().mkpath(path(QStringLiteral("keys/default/HS256"))) ||
            !writeAll(path(QStringLiteral("keys/default/HS256/default")), m_oauth2Secret.toBase64()) ||
            !writeAll(path(QStringLiteral("oauth2.conf.ext")),
                      "introspection_mode = local\nlocal_validation_key_dict = fs:posix:prefix=" + root +
                          "/keys/\nusername_attribute = sub\n"))
            return false;
    }
    config.replace("@ROOT@", QFile::encodeName(m_dir.path())).replace("@PORT@", QByteArray::number(m_port));
    return writeAll(path(QStringLiteral("dovecot.conf")), config);
}

QByteArray DovecotServer::bearerToken(const QByteArray &secret, const QByteArray &user, qint64 lifetimeSecs)
{
    const auto part = [](const QByteArray &json) {
        return json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QByteArray signedPart = part(R"({"alg":"HS256","typ":"JWT"})") + '.' +
                                  part(R"({"sub":")" + user + R"(","iat":)" + QByteArray::number(now) +
                                       R"(,"exp":)" + QByteArray::number(now + lifetimeSecs) + "}");
    const QByteArray signature =
        QMessageAuthenticationCode::hash(signedPart, secret, QCryptographicHash::Sha256);
    return signedPart + '.' + part(signature);
}

bool DovecotServer::start(QString *error)
{
    if (!isAvailable(error))
        return false;
    if (isRunning()) {
        *error = QStringLiteral("dovecot is already running");
        return false;
    }
    if (!m_dir.isValid()) {
        *error = QStringLiteral("cannot create a temporary folder: ") + m_dir.errorString();
        return false;
    }
    if (!QDir().mkpath(path(QStringLiteral("state"))) || !writePasswdFile()) {
        *error = QStringLiteral("cannot write into ") + m_dir.path();
        return false;
    }
    if (m_tls && !m_certificates.isCreated() && !m_certificates.create(error))
        return false;
    for (int attempt = 1; attempt <= MaxLaunchAttempts; ++attempt) {
        bool portTaken = false;
        if (launch(&portTaken, error))
            return true;
        if (!portTaken)
            return false;
    }
    return false;
}

bool DovecotServer::launch(bool *portTaken, QString *error)
{
    m_port = freeTcpPort();
    m_tlsPort = 0;
    if (m_tls) {
        // Two probes alive at once can never be handed the same port.
        QTcpServer plainProbe;
        QTcpServer tlsProbe;
        if (plainProbe.listen(QHostAddress::LocalHost, 0) && tlsProbe.listen(QHostAddress::LocalHost, 0)) {
            m_port = plainProbe.serverPort();
            m_tlsPort = tlsProbe.serverPort();
        } else {
            m_port = 0;
        }
    }
    if (m_port == 0 || !writeConfig()) {
        *error = QStringLiteral("cannot pick a port or write the configuration");
        return false;
    }
    // A pid left from an earlier run must not pass for the new master.
    QFile::remove(path(QStringLiteral("base/master.pid")));
    // The daemon keeps the inherited output channels, so they go to a file: a pipe would never close.
    QProcess launcher;
    launcher.setStandardInputFile(QProcess::nullDevice());
    launcher.setStandardOutputFile(path(QStringLiteral("startup.log")), QIODevice::Append);
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    launcher.start(SystemProgram(QStringLiteral("dovecot")),
                   {QStringLiteral("-c"), path(QStringLiteral("dovecot.conf"))});
    if (!QTest::qWaitFor([&] { return launcher.state() == QProcess::NotRunning; }, StartTimeoutMs)) {
        launcher.kill();
        launcher.waitForFinished();
        *error = QStringLiteral("dovecot did not daemonize in time\n") + log();
        return false;
    }
    if (launcher.exitStatus() != QProcess::NormalExit || launcher.exitCode() != 0) {
        *portTaken = log().contains(QLatin1String(PortInUse));
        *error = QStringLiteral("dovecot failed to start: %1\n").arg(launcher.errorString()) + log();
        return false;
    }
    // The launcher may exit before the daemon it forked has written its pid.
    (void)QTest::qWaitFor([&] { return masterPidFromFile() > 0; }, StartTimeoutMs);
    m_masterPid = masterPidFromFile();
    if (m_masterPid <= 0) {
        *error = QStringLiteral("dovecot wrote no master.pid\n") + log();
        return false;
    }
    if (!waitUntilAccepting(m_port) || (m_tls && !waitUntilAccepting(m_tlsPort))) {
        stop();
        *error = QStringLiteral("dovecot does not accept connections on port %1\n").arg(m_port) + log();
        return false;
    }
    return true;
}

pid_t DovecotServer::masterPidFromFile() const
{
    return readAll(path(QStringLiteral("base/master.pid"))).trimmed().toInt();
}

bool DovecotServer::waitUntilAccepting(quint16 port) const
{
    const QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired() && processAlive(m_masterPid)) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        // A refused attempt ends early; the loop then tries again until the deadline.
        (void)QTest::qWaitFor(
            [&] {
                return probe.state() != QAbstractSocket::ConnectingState &&
                       probe.state() != QAbstractSocket::HostLookupState;
            },
            ConnectAttemptMs);
        if (probe.state() == QAbstractSocket::ConnectedState)
            return true;
        QTest::qWait(RetryPauseMs);
    }
    return false;
}

void DovecotServer::stop()
{
    if (!isRunning())
        return;
    // dovecot stops in about a second, but a helper stopped while still starting up holds the master
    // for six; the daemon leads its own process group, so a group kill ends master and helpers at once.
    ::kill(m_masterPid, SIGTERM);
    if (!QTest::qWaitFor([&] { return !processAlive(m_masterPid); }, StopGraceMs)) {
        if (getpgid(m_masterPid) == m_masterPid)
            ::kill(-m_masterPid, SIGKILL);
        (void)QTest::qWaitFor([&] { return !processAlive(m_masterPid); }, StopTimeoutMs);
    }
    m_masterPid = 0;
}

QString DovecotServer::log() const
{
    return QString::fromUtf8(readAll(path(QStringLiteral("startup.log"))) +
                             readAll(path(QStringLiteral("dovecot.log"))));
}

QString DovecotServer::caFile() const
{
    return m_tls ? m_certificates.caFile() : QString();
}

QString DovecotServer::untrustedCaFile() const
{
    return m_tls ? m_certificates.untrustedCaFile() : QString();
}

int DovecotServer::loginCount(const QByteArray &user, LoginSecurity security) const
{
    // "pop3-login: Info: Login: user=<alice>, method=PLAIN, rip=…, lip=…, mpid=…, TLS, session=<…>"
    const QByteArray who = "Login: user=<" + user + ">,";
    const QByteArray how = security == LoginSecurity::Tls ? ", TLS, session=" : ", secured, session=";
    int count = 0;
    for (const QByteArray &line : readAll(path(QStringLiteral("dovecot.log"))).split('\n'))
        count += line.contains(who) && line.contains(how) ? 1 : 0;
    return count;
}

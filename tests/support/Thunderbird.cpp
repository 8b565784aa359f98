#include "Thunderbird.h"
#include "DesktopClient.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {
constexpr int StartTimeoutMs = 10000;
constexpr int StopTimeoutMs = 10000;

// NSS's item and the calls used to encrypt a saved login as Thunderbird does (its secret decoder ring).
struct SecItem
{
    int type = 0;
    unsigned char *data = nullptr;
    unsigned int len = 0;
};
using NssInitFn = int (*)(const char *);
using NssShutdownFn = int (*)();
using GetSlotFn = void *(*)();
using NeedUserInitFn = int (*)(void *);
using InitPinFn = int (*)(void *, const char *, const char *);
using FreeSlotFn = void (*)(void *);
using SdrEncryptFn = int (*)(SecItem *, SecItem *, SecItem *, void *);
using FreeItemFn = void (*)(SecItem *, int);

// Thunderbird's own NSS, loaded into the test.
bool LoadNss(QLibrary *nss, QString *error)
{
    // Its own NSPR and NSS utilities first: the system's copies are older than its NSS needs.
    for (const char *dependency : {"libnspr4.so", "libplc4.so", "libplds4.so", "libnssutil3.so"}) {
        QLibrary library(QStringLiteral("/usr/lib/thunderbird/") + QString::fromLatin1(dependency));
        if (QFile::exists(library.fileName()) && !library.load()) {
            *error = QStringLiteral("cannot load Thunderbird's ") + library.errorString();
            return false;
        }
    }
    nss->setFileName(QStringLiteral("/usr/lib/thunderbird/libnss3.so"));
    if (!nss->load()) {
        *error = QStringLiteral("cannot load Thunderbird's NSS: ") + nss->errorString();
        return false;
    }
    return true;
}

// The trust flags of a certificate in NSS's database.
struct CertTrust
{
    unsigned int sslFlags = 0;
    unsigned int emailFlags = 0;
    unsigned int objectSigningFlags = 0;
};
using GetCertDbFn = void *(*)();
using NewTempCertFn = void *(*)(void *, SecItem *, char *, int, int);
using ImportCertFn = int (*)(void *, void *, unsigned long, const char *, int);
using DecodeTrustFn = int (*)(CertTrust *, const char *);
using ChangeTrustFn = int (*)(void *, void *, CertTrust *);
using DestroyCertFn = void (*)(void *);

// Adds the CA in PEM to the profile's certificate database, trusted for servers, as a user who
// imports it in Thunderbird's certificate manager does.
bool TrustCaInProfile(const QString &profile, const QByteArray &pem, QString *error)
{
    QLibrary nss;
    if (!LoadNss(&nss, error))
        return false;
    const auto init = reinterpret_cast<NssInitFn>(nss.resolve("NSS_InitReadWrite"));
    const auto shutdown = reinterpret_cast<NssShutdownFn>(nss.resolve("NSS_Shutdown"));
    const auto getSlot = reinterpret_cast<GetSlotFn>(nss.resolve("PK11_GetInternalKeySlot"));
    const auto freeSlot = reinterpret_cast<FreeSlotFn>(nss.resolve("PK11_FreeSlot"));
    const auto certDb = reinterpret_cast<GetCertDbFn>(nss.resolve("CERT_GetDefaultCertDB"));
    const auto decode = reinterpret_cast<NewTempCertFn>(nss.resolve("CERT_NewTempCertificate"));
    const auto import = reinterpret_cast<ImportCertFn>(nss.resolve("PK11_ImportCert"));
    const auto trustOf = reinterpret_cast<DecodeTrustFn>(nss.resolve("CERT_DecodeTrustString"));
    const auto changeTrust = reinterpret_cast<ChangeTrustFn>(nss.resolve("CERT_ChangeCertTrust"));
    const auto destroy = reinterpret_cast<DestroyCertFn>(nss.resolve("CERT_DestroyCertificate"));
    if (!init || !shutdown || !getSlot || !freeSlot || !certDb || !decode || !import || !trustOf ||
        !changeTrust || !destroy) {
        *error = QStringLiteral("Thunderbird's NSS lacks a function this test needs");
        return false;
    }
    if (init(QByteArray("sql:" + QFile::encodeName(profile)).constData()) != 0) {
        *error = QStringLiteral("NSS could not open the profile's certificate database");
        return false;
    }
    // The certificate's DER bytes, from between the PEM markers.
    const qsizetype begin = pem.indexOf('\n', pem.indexOf("-----BEGIN CERTIFICATE-----"));
    const qsizetype end = pem.indexOf("-----END CERTIFICATE-----");
    QByteArray der =
        begin >= 0 && end > begin ? QByteArray::fromBase64(pem.mid(begin, end - begin)) : QByteArray();
    SecItem item;
    item.data = reinterpret_cast<unsigned char *>(der.data());
    item.len = unsigned(der.size());
    void *cert = der.isEmpty() ? nullptr : decode(certDb(), &item, nullptr, 0, 1);
    void *slot = getSlot();
    CertTrust trust;
    bool ok = cert && import(slot, cert, 0, "Tarnwick test CA", 0) == 0 && trustOf(&trust, "C,,") == 0 &&
              changeTrust(certDb(), cert, &trust) == 0;
    if (cert)
        destroy(cert);
    freeSlot(slot);
    shutdown();
    if (!ok)
        *error = QStringLiteral("NSS could not import the test CA");
    return ok;
}

// Encrypts each text with the key database in profile (made with an empty primary password).
bool EncryptWithProfileKey(const QString &profile, const QList<QByteArray> &texts, QList<QByteArray> *out,
                           QString *error)
{
    QLibrary nss;
    if (!LoadNss(&nss, error))
        return false;
    const auto init = reinterpret_cast<NssInitFn>(nss.resolve("NSS_InitReadWrite"));
    const auto shutdown = reinterpret_cast<NssShutdownFn>(nss.resolve("NSS_Shutdown"));
    const auto getSlot = reinterpret_cast<GetSlotFn>(nss.resolve("PK11_GetInternalKeySlot"));
    const auto needInit = reinterpret_cast<NeedUserInitFn>(nss.resolve("PK11_NeedUserInit"));
    const auto initPin = reinterpret_cast<InitPinFn>(nss.resolve("PK11_InitPin"));
    const auto freeSlot = reinterpret_cast<FreeSlotFn>(nss.resolve("PK11_FreeSlot"));
    const auto encrypt = reinterpret_cast<SdrEncryptFn>(nss.resolve("PK11SDR_Encrypt"));
    const auto freeItem = reinterpret_cast<FreeItemFn>(nss.resolve("SECITEM_ZfreeItem"));
    if (!init || !shutdown || !getSlot || !needInit || !initPin || !freeSlot || !encrypt || !freeItem) {
        *error = QStringLiteral("Thunderbird's NSS lacks a function this test needs");
        return false;
    }
    if (init(QByteArray("sql:" + QFile::encodeName(profile)).constData()) != 0) {
        *error = QStringLiteral("NSS could not open the profile's key database");
        return false;
    }
    bool ok = true;
    void *slot = getSlot();
    if (needInit(slot))
        ok = initPin(slot, "", "") == 0;
    for (const QByteArray &text : texts) {
        if (!ok)
            break;
        SecItem keyId;
        SecItem data;
        data.data = reinterpret_cast<unsigned char *>(const_cast<char *>(text.constData()));
        data.len = unsigned(text.size());
        SecItem result;
        ok = encrypt(&keyId, &data, &result, nullptr) == 0;
        if (ok) {
            out->append(QByteArray(reinterpret_cast<const char *>(result.data), int(result.len)).toBase64());
            freeItem(&result, 0);
        }
    }
    freeSlot(slot);
    shutdown();
    if (!ok)
        *error = QStringLiteral("NSS could not encrypt the saved login");
    return ok;
}

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}
} // namespace

ThunderbirdRun::ThunderbirdRun() = default;

ThunderbirdRun::~ThunderbirdRun()
{
    stop();
    StopPrivateDisplay(m_xvfb, StopTimeoutMs);
}

bool ThunderbirdRun::isAvailable(QString *why)
{
    for (const char *program : {"thunderbird", "Xvfb", "dbus-run-session"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            *why = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
            return false;
        }
    }
    if (!QFile::exists(QStringLiteral("/usr/lib/thunderbird/libnss3.so"))) {
        *why = QStringLiteral("Thunderbird's NSS library is missing");
        return false;
    }
    return true;
}

bool ThunderbirdRun::prepare(const Account &account, QString *error)
{
    const QString profile = this->profile();
    QDir().mkpath(profile);
    m_host = account.host;
    const QByteArray user = account.user;
    QByteArray prefs;
    const auto pref = [&prefs](const QByteArray &name, const QByteArray &value) {
        prefs += "user_pref(\"" + name + "\", " + value + ");\n";
    };
    const auto text = [](const QByteArray &value) { return '"' + value + '"'; };
    pref("mail.accountmanager.accounts", text("account1,account2"));
    pref("mail.accountmanager.defaultaccount", text("account1"));
    pref("mail.accountmanager.localfoldersserver", text("server2"));
    pref("mail.account.account1.identities", text("id1"));
    pref("mail.account.account1.server", text("server1"));
    pref("mail.account.account2.server", text("server2"));
    pref("mail.identity.id1.useremail", text("alice@example.org"));
    pref("mail.identity.id1.fullName", text("Alice"));
    pref("mail.identity.id1.valid", "true");
    pref("mail.server.server1.type", text("pop3"));
    pref("mail.server.server1.hostname", text(account.host));
    pref("mail.server.server1.port", QByteArray::number(account.port));
    pref("mail.server.server1.userName", text(user));
    pref("mail.server.server1.name", text(account.name));
    pref("mail.server.server1.socketType", QByteArray::number(account.socketType));
    pref("mail.server.server1.authMethod", "3");
    pref("mail.server.server1.login_at_startup", "true");
    pref("mail.server.server1.check_new_mail", "false");
    pref("mail.server.server1.leave_on_server", account.leaveOnServer ? "true" : "false");
    pref("mail.server.server1.download_on_biff", "true");
    pref("mail.server.server1.directory-rel", text("[ProfD]Mail/" + account.host));
    pref("mail.server.server2.type", text("none"));
    pref("mail.server.server2.hostname", text("Local Folders"));
    pref("mail.server.server2.userName", text("nobody"));
    pref("mail.server.server2.name", text("Local Folders"));
    pref("mail.server.server2.directory-rel", text("[ProfD]Mail/Local Folders"));
    pref("mailnews.tcptimeout", QByteArray::number(account.tcpTimeoutSec));
    // The POP3 client logs its dialogue and the end of each check to standard output.
    pref("mailnews.pop3.loglevel", text("All"));
    pref("devtools.console.stdout.chrome", "true");
    pref("browser.dom.window.dump.enabled", "true");
    // A quiet first run: no start page, wizard, telemetry, updates or default-client prompt.
    for (const char *off :
         {"mail.shell.checkDefaultClient", "mailnews.start_page.enabled", "app.update.enabled",
          "app.update.auto", "datareporting.policy.dataSubmissionEnabled",
          "datareporting.healthreport.uploadEnabled", "toolkit.telemetry.enabled", "mail.provider.enabled",
          "extensions.update.enabled", "network.captive-portal-service.enabled", "mail.biff.show_alert",
          "mail.biff.play_sound", "mail.cloud_files.enabled", "browser.shell.checkDefaultBrowser",
          "app.update.service.enabled", "mail.inappnotifications.enabled", "mail.dataProtection.enabled"})
        pref(off, "false");
    pref("mail.rights.version", "1");
    pref("mail.spotlight.firstRunDone", "true");
    pref("mail.winsearch.firstRunDone", "true");
    pref("mailnews.auto_config.fetchFromISP.enabled", "false");
    pref("app.donation.eoy.version.viewed", "999");
    pref("mail.startup.enabledMailCheckOnce", "true");
    pref("mailnews.database.global.indexer.enabled", "false");
    pref("network.proxy.type", "0");
    if (!WriteFile(QDir(profile).filePath(QStringLiteral("prefs.js")), prefs) ||
        !WriteFile(QDir(profile).filePath(QStringLiteral("user.js")), prefs)) {
        *error = QStringLiteral("cannot write the profile's preferences");
        return false;
    }

    const QByteArray none = "{\"nextId\":1,\"logins\":[],\"potentiallyVulnerablePasswords\":[],"
                            "\"dismissedBreachAlertsByLoginGUID\":{},\"version\":3}";
    if (!WriteFile(QDir(profile).filePath(QStringLiteral("logins.json")), none)) {
        *error = QStringLiteral("cannot write the saved logins");
        return false;
    }
    if (!saveLogin(account.host, user, account.password, error))
        return false;
    if (account.caFile.isEmpty())
        return true;
    QFile ca(account.caFile);
    if (!ca.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read ") + account.caFile;
        return false;
    }
    return TrustCaInProfile(profile, ca.readAll(), error);
}

bool ThunderbirdRun::saveLogin(const QByteArray &host, const QByteArray &user, const QByteArray &password,
                               QString *error)
{
    QList<QByteArray> encrypted;
    if (!EncryptWithProfileKey(profile(), {user, password}, &encrypted, error))
        return false;
    const QString path = QDir(profile()).filePath(QStringLiteral("logins.json"));
    QFile file(path);
    QJsonObject all =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    file.close();
    const int id = all.value(QStringLiteral("nextId")).toInt(1);
    const QString origin = QStringLiteral("mailbox://") + QString::fromLatin1(host);
    const double now = double(QDateTime::currentMSecsSinceEpoch());
    QJsonObject login;
    login.insert(QStringLiteral("id"), id);
    login.insert(QStringLiteral("hostname"), origin);
    login.insert(QStringLiteral("httpRealm"), origin);
    login.insert(QStringLiteral("formSubmitURL"), QJsonValue::Null);
    login.insert(QStringLiteral("usernameField"), QString());
    login.insert(QStringLiteral("passwordField"), QString());
    login.insert(QStringLiteral("encryptedUsername"), QString::fromLatin1(encrypted.at(0)));
    login.insert(QStringLiteral("encryptedPassword"), QString::fromLatin1(encrypted.at(1)));
    login.insert(QStringLiteral("guid"), QUuid::createUuid().toString());
    login.insert(QStringLiteral("encType"), 1);
    for (const char *time : {"timeCreated", "timeLastUsed", "timePasswordChanged"})
        login.insert(QLatin1String(time), now);
    login.insert(QStringLiteral("timesUsed"), 1);
    QJsonArray logins = all.value(QStringLiteral("logins")).toArray();
    logins.append(login);
    all.insert(QStringLiteral("logins"), logins);
    all.insert(QStringLiteral("nextId"), id + 1);
    if (!WriteFile(path, QJsonDocument(all).toJson(QJsonDocument::Compact))) {
        *error = QStringLiteral("cannot write the saved login");
        return false;
    }
    return true;
}

bool ThunderbirdRun::startDisplay(QString *error)
{
    return !m_display.isEmpty() || StartPrivateDisplay(m_xvfb, StartTimeoutMs, &m_display, error);
}

QString ThunderbirdRun::logFile() const
{
    return m_dir.filePath(QStringLiteral("pop3-%1.log").arg(m_runs));
}

bool ThunderbirdRun::start(QString *error)
{
    if (!startDisplay(error))
        return false;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    environment.insert(QStringLiteral("HOME"), m_dir.path());
    environment.insert(QStringLiteral("MOZ_LOG"), QStringLiteral("POP3:5,sync"));
    // Each run logs to files of its own, so a check is never counted twice.
    ++m_runs;
    m_checksSeen = 0;
    environment.insert(QStringLiteral("MOZ_LOG_FILE"), logFile());
    environment.insert(QStringLiteral("MOZ_CRASHREPORTER_DISABLE"), QStringLiteral("1"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("output-%1.txt").arg(m_runs)));
    // Its own process group, so that stopping it ends its helpers too.
    m_process.setChildProcessModifier([] { ::setsid(); });
    m_process.start(
        QStringLiteral("dbus-run-session"),
        {"--", "thunderbird", "-profile", m_dir.filePath(QStringLiteral("profile")), "-no-remote"});
    if (!m_process.waitForStarted(StartTimeoutMs)) {
        *error = QStringLiteral("Thunderbird did not start: ") + m_process.errorString();
        return false;
    }
    return true;
}

QString ThunderbirdRun::log() const
{
    // The log may carry a suffix of Thunderbird's choosing; all of its files are read.
    QString all;
    const QDir dir(m_dir.path());
    const QStringList files =
        dir.entryList({QStringLiteral("pop3-%1.log*").arg(m_runs)}, QDir::Files, QDir::Name)
        << QStringLiteral("output-%1.txt").arg(m_runs);
    for (const QString &name : files) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            all += QString::fromUtf8(file.readAll());
    }
    return all;
}

QByteArray ThunderbirdRun::waitForCheck(int timeoutMs)
{
    static const QRegularExpression done(QStringLiteral("Done with status=(0x[0-9a-fA-F]+)"));
    QByteArray status;
    const bool ended = QTest::qWaitFor(
        [&] {
            QRegularExpressionMatchIterator it = done.globalMatch(log());
            int seen = 0;
            while (it.hasNext()) {
                const QRegularExpressionMatch match = it.next();
                if (++seen > m_checksSeen) {
                    status = match.captured(1).toLatin1();
                    m_checksSeen = seen;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return ended ? status : QByteArray();
}

void ThunderbirdRun::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    const pid_t group = pid_t(m_process.processId());
    ::kill(-group, SIGTERM);
    // The session bus may end first: Thunderbird itself is gone, its prefs written and its profile
    // lock released, only when nothing of its group is left.
    if (!WaitForGroupGone(m_process, group, StopTimeoutMs)) {
        ::kill(-group, SIGKILL);
        WaitForGroupGone(m_process, group, StopTimeoutMs);
    }
    m_process.waitForFinished(StopTimeoutMs);
}

QByteArray ThunderbirdRun::inbox() const
{
    QFile file(m_dir.filePath(QStringLiteral("profile/Mail/") + QString::fromLatin1(m_host) +
                              QStringLiteral("/Inbox")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString ThunderbirdRun::windowNames() const
{
    if (m_display.isEmpty())
        return QString();
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {"-display", m_display, "-root", "-children"});
    if (!xwininfo.waitForFinished(StartTimeoutMs))
        return QString();
    // Lines such as:  0x1200001 "Mail Server Password Required": ("..." "...")  400x200+0+0  +0+0
    static const QRegularExpression named(QStringLiteral("^\\s*0x[0-9a-f]+ \"([^\"]*)\""));
    QStringList names;
    for (const QString &line : QString::fromUtf8(xwininfo.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = named.match(line);
        if (match.hasMatch())
            names << match.captured(1);
    }
    return names.join(QLatin1Char('\n'));
}

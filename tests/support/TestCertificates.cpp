#include "TestCertificates.h"
#include "SystemProgram.h"

#include <QFile>
#include <QProcess>
#include <QTest>

namespace {

constexpr int OpensslTimeoutMs = 20000;
const QFile::Permissions ReadableByAll =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
const QFile::Permissions OpenFolder = ReadableByAll | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
// P-256 keys take milliseconds to make, where RSA keys take a noticeable part of a second.
const QStringList NewKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
// Valid from now on for two days: long enough for any test run, never a certificate that lives on.
const QString ValidDays = QStringLiteral("2");
const QByteArray ServerExtensions = "subjectAltName=DNS:localhost\n"
                                    "basicConstraints=critical,CA:FALSE\n"
                                    "keyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=serverAuth\n";

} // namespace

bool TestCertificates::isAvailable(QString *why)
{
    if (!SystemProgram(QStringLiteral("openssl")).isEmpty())
        return true;
    *why = QStringLiteral("openssl is not installed (package openssl)");
    return false;
}

bool TestCertificates::openssl(const QStringList &arguments, QString *error) const
{
    QProcess process;
    process.setWorkingDirectory(m_dir.path());
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(SystemProgram(QStringLiteral("openssl")), arguments);
    // Waiting spins the event loop, so servers in the same thread go on working meanwhile.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, OpensslTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        *error = QStringLiteral("openssl did not finish in time: ") + arguments.join(QLatin1Char(' '));
        return false;
    }
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    *error = QStringLiteral("openssl %1 failed: %2")
                 .arg(arguments.join(QLatin1Char(' ')), QString::fromUtf8(process.readAll()));
    return false;
}

bool TestCertificates::create(QString *error)
{
    if (!isAvailable(error))
        return false;
    if (!m_dir.isValid()) {
        *error = QStringLiteral("cannot create a temporary folder: ") + m_dir.errorString();
        return false;
    }
    QFile extensions(path(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly) ||
        extensions.write(ServerExtensions) != ServerExtensions.size()) {
        *error = QStringLiteral("cannot write ") + extensions.fileName();
        return false;
    }
    extensions.close();
    const auto authority = [&](const QString &name, const QString &subject) {
        return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + NewKey +
                           QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                                       QStringLiteral("-out"), name + QStringLiteral(".pem"),
                                       QStringLiteral("-days"), ValidDays, QStringLiteral("-subj"), subject},
                       error);
    };
    const bool made =
        authority(QStringLiteral("ca"), QStringLiteral("/CN=Tarnwick Test CA")) &&
        authority(QStringLiteral("other-ca"), QStringLiteral("/CN=Tarnwick Untrusted Test CA")) &&
        openssl(QStringList{QStringLiteral("req")} + NewKey +
                    QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                                QStringLiteral("-out"), QStringLiteral("server.csr"), QStringLiteral("-subj"),
                                QStringLiteral("/CN=localhost")},
                error) &&
        openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                 QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                 QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-set_serial"),
                 QStringLiteral("0x7a3e"), QStringLiteral("-days"), ValidDays, QStringLiteral("-extfile"),
                 QStringLiteral("server.ext"), QStringLiteral("-out"), QStringLiteral("server.pem")},
                error);
    if (!made)
        return false;
    if (!QFile::setPermissions(m_dir.path(), OpenFolder) ||
        !QFile::setPermissions(serverKeyFile(), ReadableByAll)) {
        *error = QStringLiteral("cannot open the certificate folder to other users");
        return false;
    }
    m_created = true;
    return true;
}

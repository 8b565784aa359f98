#include "DnsmasqServer.h"
#include "SystemProgram.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTest>
#include <QUdpSocket>
#include <QtEndian>

namespace {

constexpr int StartTimeoutMs = 10000;
constexpr int StopTimeoutMs = 10000;
constexpr int ProbeAnswerMs = 200;
constexpr int MaxLaunchAttempts = 3;
constexpr quint16 ProbeQueryId = 0x7a11;
constexpr quint16 RecursionDesired = 0x0100;
constexpr quint16 OneQuestion = 1;
constexpr quint16 NoRecords = 0;
constexpr quint16 TypeA = 1;
constexpr quint16 ClassIn = 1;
const char *const ProbeName = "probe.invalid";
const char *const PortInUse = "Address already in use";

quint16 freeUdpPort()
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::LocalHost, 0) ? probe.localPort() : 0;
}

void appendBigEndian(QByteArray *out, quint16 value)
{
    const quint16 big = qToBigEndian(value);
    out->append(reinterpret_cast<const char *>(&big), sizeof big);
}

} // namespace

DnsmasqServer::~DnsmasqServer()
{
    stop();
}

bool DnsmasqServer::isAvailable(QString *why)
{
    if (!SystemProgram(QStringLiteral("dnsmasq")).isEmpty())
        return true;
    *why = QStringLiteral("dnsmasq is not installed (package dnsmasq-base)");
    return false;
}

QByteArray DnsmasqServer::addressQuery(quint16 id, const QByteArray &name)
{
    QByteArray query;
    for (quint16 field : {id, RecursionDesired, OneQuestion, NoRecords, NoRecords, NoRecords})
        appendBigEndian(&query, field);
    for (const QByteArray &label : name.split('.')) {
        query.append(char(label.size()));
        query.append(label);
    }
    query.append('\0');
    appendBigEndian(&query, TypeA);
    appendBigEndian(&query, ClassIn);
    return query;
}

bool DnsmasqServer::addAddress(const QByteArray &name, const QByteArray &ip)
{
    // Each entry becomes one command-line option; a '/' would split it differently.
    if (name.isEmpty() || name.contains('/') || ip.contains('/') || m_process.state() != QProcess::NotRunning)
        return false;
    m_addressOptions.append("--address=/" + name + '/' + ip);
    return true;
}

bool DnsmasqServer::start(QString *error)
{
    if (!isAvailable(error))
        return false;
    if (m_process.state() != QProcess::NotRunning) {
        *error = QStringLiteral("dnsmasq is already running");
        return false;
    }
    if (!m_dir.isValid()) {
        *error = QStringLiteral("cannot create a temporary folder: ") + m_dir.errorString();
        return false;
    }
    for (int attempt = 1; attempt <= MaxLaunchAttempts; ++attempt) {
        bool portTaken = false;
        if (launch(&portTaken, error))
            return true;
        if (!portTaken)
            return false;
    }
    return false;
}

bool DnsmasqServer::launch(bool *portTaken, QString *error)
{
    m_port = freeUdpPort();
    if (m_port == 0) {
        *error = QStringLiteral("cannot pick a free UDP port");
        return false;
    }
    // --no-daemon stays in the foreground as root, writes no pid file and changes no user.
    // --local=/#/ answers every name that is not added from local data: NXDOMAIN, not REFUSED.
    QStringList arguments = {QStringLiteral("--no-daemon"),
                             QStringLiteral("--port=%1").arg(m_port),
                             QStringLiteral("--listen-address=127.0.0.1"),
                             QStringLiteral("--bind-interfaces"),
                             QStringLiteral("--no-resolv"),
                             QStringLiteral("--no-hosts"),
                             QStringLiteral("--local=/#/")};
    for (const QByteArray &option : std::as_const(m_addressOptions))
        arguments.append(QString::fromUtf8(option));
    m_process.setStandardInputFile(QProcess::nullDevice());
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("dnsmasq.log")), QIODevice::Append);
    m_process.start(SystemProgram(QStringLiteral("dnsmasq")), arguments);

    const QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired()) {
        if (answers())
            return true;
        if (m_process.state() == QProcess::NotRunning) {
            *portTaken = log().contains(QLatin1String(PortInUse));
            *error = QStringLiteral("dnsmasq ended: %1\n").arg(m_process.errorString()) + log();
            return false;
        }
    }
    stop();
    *error = QStringLiteral("dnsmasq did not answer on port %1 in time\n").arg(m_port) + log();
    return false;
}

bool DnsmasqServer::answers()
{
    QUdpSocket socket;
    const QByteArray query = addressQuery(ProbeQueryId, ProbeName);
    if (socket.writeDatagram(query, QHostAddress::LocalHost, m_port) != query.size())
        return false;
    return QTest::qWaitFor(
               [&] { return socket.hasPendingDatagrams() || m_process.state() == QProcess::NotRunning; },
               ProbeAnswerMs) &&
           socket.hasPendingDatagrams();
}

void DnsmasqServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, StopTimeoutMs)) {
        m_process.kill();
        m_process.waitForFinished(StopTimeoutMs);
    }
}

QString DnsmasqServer::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("dnsmasq.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

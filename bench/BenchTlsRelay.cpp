// Relay throughput over TLS against a real dovecot on loopback: 100 RETRs of 1 MiB through Tarnwick
// (plain from the client, TLS from Tarnwick to dovecot) against a client that fetches the same
// messages straight from dovecot over TLS, in one run. The direct client is the TLS limit of this
// machine; the goal is at least 0.9 of it. Every relayed answer must equal the direct one byte for byte.
// The clients run in their own thread with blocking sockets; Tarnwick runs on the main thread's loop.

#include "BenchServers.h"
#include "BlockingPop3.h"
#include "gateway/MailGateway.h"
#include "screening/Screening.h"
#include "support/DovecotServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <functional>

namespace {
constexpr int Messages = 100;
constexpr int MessageBytes = 1024 * 1024;
constexpr int Rounds = 5;
constexpr int WaitMs = 30000;

// The direct client: the same blocking POP3 client over implicit TLS, used only on the client
// thread, so the two paths differ only by Tarnwick.
class TlsPop3 : public BlockingPop3
{
  public:
    TlsPop3(quint16 port, const QList<QSslCertificate> &tlsCa)
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(tlsCa);
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        m_socket.setSslConfiguration(configuration);
        m_socket.connectToHostEncrypted(TestCertificates::serverName(), port);
        m_ok = m_socket.waitForEncrypted(WaitMs);
    }
    bool ok() const override { return m_ok; }

  protected:
    qint64 receive(char *data, qint64 max) override
    {
        if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(WaitMs))
            return 0;
        return m_socket.read(data, max);
    }
    void transmit(const QByteArray &data) override
    {
        m_socket.write(data);
        m_socket.flush();
    }

  private:
    QSslSocket m_socket;
    bool m_ok = false;
};

double TimedOnClientThread(const std::function<void()> &work)
{
    double seconds = 0;
    QThread *thread = QThread::create([&] {
        QElapsedTimer timer;
        timer.start();
        work();
        seconds = timer.nsecsElapsed() / 1e9;
    });
    QObject::connect(thread, &QThread::finished, qApp, &QCoreApplication::quit);
    thread->start();
    QCoreApplication::exec();
    thread->wait();
    delete thread;
    return seconds;
}

QByteArray TextMessage(int index)
{
    QByteArray message = "From: sender" + QByteArray::number(index) +
                         "@example.org\r\nTo: bench@example.org\r\nSubject: message " +
                         QByteArray::number(index) + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\n";
    const QByteArray line = QByteArray(76, 'x') + "\r\n";
    while (message.size() < MessageBytes)
        message += line;
    return message;
}

struct Tarnwick
{
    explicit Tarnwick(const QList<QSslCertificate> &ca) : screening(folder.path(), lists)
    {
        gateway.Addr = "127.0.0.1";
        gateway.Port = "0";
        gateway.UpstreamTls = TUpstreamTls::Implicit;
        gateway.SetUpstreamCaCertificates(ca);
        screening.Attach(&gateway);
        QString error;
        gateway.Open(error);
    }
    QTemporaryDir folder;
    TScreeningLists lists;
    TMailGateway gateway;
    TScreening screening;
};

// Fetches every message; each whole answer goes to answers. They are compared after the clock
// stops, so the client does nothing but receive while it is timed.
template <typename Client>
bool FetchAll(Client &client, const QByteArray &user, QList<QByteArray> *answers, qint64 *bytes)
{
    if (!client.ok() || !client.line().startsWith("+OK") ||
        !client.command("USER " + user).startsWith("+OK") || !client.command("PASS secret").startsWith("+OK"))
        return false;
    for (int n = 1; n <= Messages; ++n) {
        client.send("RETR " + QByteArray::number(n));
        const QByteArray answer = client.multiline();
        *bytes += answer.size();
        answers->append(answer);
    }
    client.command("QUIT");
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString why;
    if (!DovecotServer::isAvailable(&why) || !TestCertificates::isAvailable(&why)) {
        std::fprintf(stderr, "dovecot with TLS is not available: %s\n", qPrintable(why));
        return 1;
    }
    DovecotServer dovecot;
    dovecot.setTls(true);
    dovecot.addUser("relay", "secret");
    for (int i = 0; i < Messages; ++i)
        dovecot.addMessage("relay", TextMessage(i));
    QString error;
    if (!dovecot.start(&error)) {
        std::fprintf(stderr, "dovecot did not start: %s\n", qPrintable(error));
        return 1;
    }
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(dovecot.caFile());
    Tarnwick tarnwick(ca);
    // The peer: perdition relaying to the same dovecot over TLS, with the same certificate check.
    PerditionProxy perdition;
    if (!PerditionProxy::isAvailable(&why) ||
        !perdition.start(TestCertificates::serverName(), dovecot.tlsPort(), dovecot.caFile(), &error)) {
        std::fprintf(stderr, "perdition is not available: %s\n", qPrintable(why.isEmpty() ? error : why));
        return 1;
    }
    const QByteArray via =
        "relay#" + TestCertificates::serverName().toLatin1() + ':' + QByteArray::number(dovecot.tlsPort());

    std::printf("TLS relay: %d messages of %d KiB, implicit TLS to dovecot\n", Messages, MessageBytes / 1024);
    double bestDirect = 1e9;
    double bestRelayed = 1e9;
    double bestPeer = 1e9;
    bool same = true;
    for (int round = 0; round < Rounds; ++round) {
        QList<QByteArray> direct;
        QList<QByteArray> relayed;
        QList<QByteArray> peer;
        qint64 directBytes = 0;
        qint64 relayedBytes = 0;
        qint64 peerBytes = 0;
        bool directOk = false;
        bool relayedOk = false;
        bool peerOk = false;
        const double d = TimedOnClientThread([&] {
            TlsPop3 client(dovecot.tlsPort(), ca);
            directOk = FetchAll(client, "relay", &direct, &directBytes);
        });
        const double r = TimedOnClientThread([&] {
            BlockingPop3 client(tarnwick.gateway.ListeningPort());
            relayedOk = FetchAll(client, via, &relayed, &relayedBytes);
        });
        const double p = TimedOnClientThread([&] {
            BlockingPop3 client(perdition.port());
            peerOk = FetchAll(client, "relay", &peer, &peerBytes);
        });
        if (!directOk || !relayedOk || !peerOk) {
            std::fprintf(stderr, "a fetch failed (direct %d, through Tarnwick %d, through perdition %d)\n",
                         directOk, relayedOk, peerOk);
            return 1;
        }
        same = same && direct == relayed && direct == peer && direct.size() == Messages;
        std::printf(
            "  round %d: direct over TLS %.1f MB/s, through Tarnwick %.1f MB/s, through perdition %.1f MB/s "
            "(%lld / %lld / %lld bytes)\n",
            round + 1, directBytes / d / 1e6, relayedBytes / r / 1e6, peerBytes / p / 1e6,
            qlonglong(directBytes), qlonglong(relayedBytes), qlonglong(peerBytes));
        bestDirect = std::min(bestDirect, d);
        bestRelayed = std::min(bestRelayed, r);
        bestPeer = std::min(bestPeer, p);
    }
    std::printf("every relayed answer equals the direct one byte for byte: %s\n", same ? "yes" : "NO");
    if (!same)
        return 1;
    std::printf("TLS relay throughput ratio (Tarnwick / direct, best of %d): %.2f (goal >= 0.90)\n", Rounds,
                bestDirect / bestRelayed);
    std::printf("TLS relay throughput ratio (perdition / direct, best of %d): %.2f\n", Rounds,
                bestDirect / bestPeer);
    dovecot.stop();
    return same ? 0 : 1;
}

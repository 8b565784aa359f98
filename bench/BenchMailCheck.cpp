// Mail check benchmarks against a real dovecot on loopback, each next to its baseline in one run:
//  relay:    RETR of 100 MB through Tarnwick against the same client fetching straight from dovecot;
//  prefetch: LIST of 5,000 new messages until the review is ready, against a bare client sending
//            UIDL and one TOP n 0 per message; with the program's peak memory;
//  blocklist: LIST of 1,000 new messages with three Received addresses each, against a DNS
//            blocklist that answers every query after 50 ms, next to one query at a time.
// The client runs in its own thread with blocking sockets, as a mail client in its own process would;
// Tarnwick runs on the main thread's event loop, as in the program.

#include "gateway/MailGateway.h"
#include "screening/Screening.h"
#include "SlowDnsResponder.h"
#include "screening/DnsblResolver.h"
#include "support/DovecotServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace
{
constexpr int RelayMessages = 20;
constexpr int RelayMessageBytes = 5 * 1024 * 1024;
constexpr int PrefetchMessages = 5000;
constexpr int Rounds = 3;
constexpr int BlocklistMessages = 1000;
constexpr int SerialMessages = 100; // one query at a time is timed on fewer messages and scaled
constexpr int BlocklistDelayMs = 50;

// A minimal blocking POP3 client.
class BlockingPop3
{
public:
    explicit BlockingPop3(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            m_fd = -1;
    }
    ~BlockingPop3()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    void send(const QByteArray &line)
    {
        const QByteArray data = line + "\r\n";
        ::send(m_fd, data.constData(), data.size(), MSG_NOSIGNAL);
    }
    QByteArray line() { return until("\r\n"); }
    QByteArray multiline() { return until("\r\n.\r\n"); }
    QByteArray command(const QByteArray &text)
    {
        send(text);
        return line();
    }

private:
    QByteArray until(const QByteArray &end)
    {
        qsizetype from = 0;
        for (;;) {
            const qsizetype at = m_buffer.indexOf(end, from);
            if (at >= 0) {
                QByteArray piece = m_buffer.left(at + end.size());
                m_buffer.remove(0, at + end.size());
                return piece;
            }
            from = std::max<qsizetype>(0, m_buffer.size() - end.size());
            char chunk[65536];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return {};
            m_buffer.append(chunk, n);
        }
    }

    int m_fd = -1;
    QByteArray m_buffer;
};

// Runs work on a client thread while the main thread serves Tarnwick's event loop.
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

// A message relayed three times, each relay with its own address.
QByteArray RelayedMessage(int index)
{
    QByteArray received;
    for (int hop = 1; hop <= 3; ++hop) {
        const QByteArray ip = "10." + QByteArray::number(index / 250) + "." + QByteArray::number(index % 250) + "." +
                              QByteArray::number(hop);
        received += "Received: from hop" + QByteArray::number(hop) + " (hop" + QByteArray::number(hop) + " [" + ip +
                    "]) by mx\r\n";
    }
    return received + "From: sender@example.org\r\nTo: bench@example.org\r\nSubject: relayed " +
           QByteArray::number(index) + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\nbody\r\n";
}

QByteArray TextMessage(int index, int bytes)
{
    QByteArray message = "From: sender" + QByteArray::number(index) + "@example.org\r\nTo: bench@example.org\r\n"
                         "Subject: message " + QByteArray::number(index) + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
                         "Received: from relay (relay [192.0.2." + QByteArray::number(index % 250) + "]) by mx\r\n\r\n";
    const QByteArray line = QByteArray(76, 'x') + "\r\n";
    while (message.size() < bytes)
        message += line;
    return message;
}

void Login(BlockingPop3 &client, const QByteArray &user)
{
    client.line();
    client.command("USER " + user);
    client.command("PASS secret");
}

long PeakMemoryKb()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

struct Tarnwick
{
    Tarnwick() : screening(folder.path(), lists)
    {
        gateway.Addr = "127.0.0.1";
        gateway.Port = "0";
        screening.Attach(&gateway);
        // The user's review is instant here: release as soon as the list is ready.
        QObject::connect(&screening, &TScreening::ReviewReady, &screening, [this] { screening.RemoveChecked(); });
        QString error;
        gateway.Open(error);
    }
    QTemporaryDir folder;
    TScreeningLists lists;
    TMailGateway gateway;
    TScreening screening;
};
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString why;
    if (!DovecotServer::isAvailable(&why)) {
        std::fprintf(stderr, "dovecot is not available: %s\n", qPrintable(why));
        return 1;
    }
    DovecotServer dovecot;
    dovecot.addUser("relay", "secret");
    dovecot.addUser("prefetch", "secret");
    for (int i = 0; i < RelayMessages; ++i)
        dovecot.addMessage("relay", TextMessage(i, RelayMessageBytes));
    for (int i = 0; i < PrefetchMessages; ++i)
        dovecot.addMessage("prefetch", TextMessage(i, 2000 + (i % 7) * 500));
    dovecot.addUser("blocklist", "secret");
    dovecot.addUser("serial", "secret");
    for (int i = 0; i < BlocklistMessages; ++i)
        dovecot.addMessage("blocklist", RelayedMessage(i));
    for (int i = 0; i < SerialMessages; ++i)
        dovecot.addMessage("serial", RelayedMessage(i));
    QString error;
    if (!dovecot.start(&error)) {
        std::fprintf(stderr, "dovecot did not start: %s\n", qPrintable(error));
        return 1;
    }
    Tarnwick tarnwick;
    const QByteArray via = "#127.0.0.1:" + QByteArray::number(dovecot.port());

    const auto fetchAll = [](quint16 port, const QByteArray &user, qint64 *bytes) {
        BlockingPop3 client(port);
        Login(client, user);
        for (int n = 1; n <= RelayMessages; ++n) {
            client.send("RETR " + QByteArray::number(n));
            *bytes += client.multiline().size();
        }
        client.command("QUIT");
    };
    std::printf("relay: %d messages, %d MB in all\n", RelayMessages, RelayMessages * RelayMessageBytes >> 20);
    double bestDirect = 1e9;
    double bestRelayed = 1e9;
    for (int round = 0; round < Rounds; ++round) {
        qint64 direct = 0;
        qint64 relayed = 0;
        const double d = TimedOnClientThread([&] { fetchAll(dovecot.port(), "relay", &direct); });
        const double r = TimedOnClientThread([&] { fetchAll(tarnwick.gateway.ListeningPort(), "relay" + via, &relayed); });
        std::printf("  round %d: direct %.1f MB/s, through Tarnwick %.1f MB/s (%lld / %lld bytes)\n", round + 1,
                    direct / d / 1e6, relayed / r / 1e6, qlonglong(direct), qlonglong(relayed));
        bestDirect = std::min(bestDirect, d);
        bestRelayed = std::min(bestRelayed, r);
    }
    std::printf("relay throughput ratio (Tarnwick / direct, best of %d): %.2f (goal >= 0.90)\n\n", Rounds,
                bestDirect / bestRelayed);

    std::printf("prefetch: %d new messages\n", PrefetchMessages);
    const long memoryBefore = PeakMemoryKb();
    double bestBare = 1e9;
    double bestPrefetch = 1e9;
    for (int round = 0; round < Rounds; ++round) {
        double bare = 0;
        TimedOnClientThread([&] {
            BlockingPop3 client(dovecot.port());
            Login(client, "prefetch");
            QElapsedTimer timer;
            timer.start();
            client.send("UIDL");
            client.multiline();
            for (int n = 1; n <= PrefetchMessages; ++n) {
                client.send("TOP " + QByteArray::number(n) + " 0");
                client.multiline();
            }
            bare = timer.nsecsElapsed() / 1e9;
            client.command("QUIT");
        });
        double listToReady = 0;
        TimedOnClientThread([&] {
            BlockingPop3 client(tarnwick.gateway.ListeningPort());
            Login(client, "prefetch" + via);
            QElapsedTimer timer;
            timer.start();
            client.send("LIST");
            client.multiline();
            listToReady = timer.nsecsElapsed() / 1e9;
            client.command("QUIT");
        });
        std::printf("  round %d: bare UIDL + TOP client %.2f s, Tarnwick LIST to review ready %.2f s\n", round + 1,
                    bare, listToReady);
        bestBare = std::min(bestBare, bare);
        bestPrefetch = std::min(bestPrefetch, listToReady);
    }
    std::printf("prefetch time ratio (Tarnwick / bare client, best of %d): %.2f (goal <= 1.5)\n", Rounds,
                bestPrefetch / bestBare);
    std::printf("peak memory of the process: %ld KB before the prefetch runs, %ld KB after\n", memoryBefore,
                PeakMemoryKb());

    SlowDnsResponder blocklist(BlocklistDelayMs);
    QList<QByteArray> listed;
    for (int i = 0; i < BlocklistMessages; i += 10)
        listed << "1." + QByteArray::number(i % 250) + "." + QByteArray::number(i / 250) + ".10.bl.bench";
    blocklist.setListed(listed);
    if (!blocklist.start(&error)) {
        std::fprintf(stderr, "DNS responder did not start: %s\n", qPrintable(error));
        return 1;
    }
    tarnwick.lists.DnsblZones = {"bl.bench"};
    tarnwick.screening.Resolver()->SetServer(blocklist.hostPort(), &error);
    int spamRows = 0;
    QObject::connect(&tarnwick.screening, &TScreening::ReviewReady, [&spamRows](TReviewModel *rows) {
        spamRows = 0;
        for (int i = 0; i < rows->Count(); ++i)
            spamRows += rows->Row(i).ImageIndex == ctSpam;
    });
    const auto listToReady = [&](const QByteArray &user) {
        double seconds = 0;
        TimedOnClientThread([&] {
            BlockingPop3 client(tarnwick.gateway.ListeningPort());
            Login(client, user + via);
            QElapsedTimer timer;
            timer.start();
            client.send("LIST");
            client.multiline();
            seconds = timer.nsecsElapsed() / 1e9;
            client.command("QUIT");
        });
        return seconds;
    };
    std::printf("\nblocklist: %d new messages, 3 Received addresses each, %d ms per DNS answer\n",
                BlocklistMessages, BlocklistDelayMs);
    double bestConcurrent = 1e9;
    for (int round = 0; round < Rounds; ++round) {
        const double seconds = listToReady("blocklist");
        std::printf("  round %d: LIST to review ready %.2f s, %d rows marked spam\n", round + 1, seconds, spamRows);
        bestConcurrent = std::min(bestConcurrent, seconds);
    }
    tarnwick.screening.Resolver()->SetMaxInFlight(1);
    const double serial = listToReady("serial") * BlocklistMessages / SerialMessages;
    std::printf("one query at a time (%d messages timed, scaled to %d): %.1f s\n", SerialMessages,
                BlocklistMessages, serial);
    std::printf("blocklist listing: %.2f s (goal < 3 s), %.0fx faster than one query at a time\n", bestConcurrent,
                serial / bestConcurrent);
    dovecot.stop();
    return 0;
}

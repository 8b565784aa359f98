/*
 * Runs DNS blocklist A queries with c-ares on the Qt event loop. Lookup merges the callers of one
 * name into a single TQuery and queues it. Step, run only from the zero-interval m_step timer,
 * first delivers finished queries to their waiters, then sends waiting names while fewer than
 * m_maxInFlight are on the wire. c-ares reports its sockets through SocketStateChanged, which
 * WatchSocket turns into notifiers that call Process, and m_aresTimer drives c-ares's own
 * time-outs. Every answer, whether from c-ares or from a query's Deadline, passes through Answer,
 * where the serial lets only the first answer of the current query count.
 */
#include "DnsblResolver.h"

#include <QHostAddress>
#include <QSocketNotifier>

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>

namespace {
// Used when hostPort gives no port.
constexpr quint16 DefaultDnsPort = 53;
// c-ares tries each server once; the time limit is the whole budget of a query.
constexpr int TriesPerServer = 1;
// Settings below these are raised to them, so zero or a negative value becomes 1.
constexpr int MinTimeoutMs = 1;
constexpr int MinInFlight = 1;
// A blocklist answers with one address, rarely a few; more than this are not looked at.
constexpr int MaxAddresses = 16;
constexpr int MicrosecondsPerMs = 1000;
constexpr int MsPerSecond = 1000;
} // namespace

// What c-ares hands back to the answer callback; owned by c-ares's query until it answers.
struct TDnsblResolver::TSent
{
    TDnsblResolver *Resolver;
    QByteArray Name;
    // Tells this query apart from a later query of the same name, whose place Answer then does not
    // let this reply take.
    quint64 Serial;
};

TDnsblResolver::TDnsblResolver(QObject *parent) : QObject(parent)
{
    // Paired with ares_library_cleanup in the destructor.
    ares_library_init(ARES_LIB_INIT_ALL);
    m_aresTimer.setSingleShot(true);
    // ARES_SOCKET_BAD for both sockets makes ares_process_fd handle only its time-outs.
    connect(&m_aresTimer, &QTimer::timeout, this, [this] { Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD); });
    m_step.setSingleShot(true);
    // Interval 0: Step runs at the next turn of the event loop, and starting it again while it is
    // pending still gives one Step.
    m_step.setInterval(0);
    connect(&m_step, &QTimer::timeout, this, &TDnsblResolver::Step);
}

TDnsblResolver::~TDnsblResolver()
{
    // c-ares answers the queries on the wire with ARES_EDESTRUCTION, which reaches no caller.
    DestroyChannel();
    ares_library_cleanup();
}

bool TDnsblResolver::SetServer(const QByteArray &hostPort, QString *error)
{
    quint32 address = 0;
    quint16 port = DefaultDnsPort;
    if (!hostPort.isEmpty()) {
        const QList<QByteArray> parts = hostPort.split(':');
        QHostAddress host;
        bool portOk = true;
        if (parts.size() == 2)
            port = parts.at(1).toUShort(&portOk);
        if (parts.size() > 2 || !portOk || port == 0 || !host.setAddress(QString::fromLatin1(parts.at(0))) ||
            host.protocol() != QAbstractSocket::IPv4Protocol) {
            *error = QStringLiteral("DNS server is not an IPv4 address with an optional port: %1")
                         .arg(QString::fromLatin1(hostPort));
            return false;
        }
        address = host.toIPv4Address();
    }
    m_serverAddress = address;
    m_serverPort = port;
    // An existing channel keeps the old server until Step rebuilds it; without a channel,
    // EnsureChannel reads the new values directly.
    m_channelStale = m_channel != nullptr;
    return true;
}

void TDnsblResolver::SetTimeoutMs(int timeoutMs)
{
    m_timeoutMs = qMax(MinTimeoutMs, timeoutMs);
    m_channelStale = m_channel != nullptr;
}

void TDnsblResolver::SetMaxInFlight(int maxInFlight)
{
    m_maxInFlight = qMax(MinInFlight, maxInFlight);
    // A raised limit may let waiting queries go out at once.
    m_step.start();
}

void TDnsblResolver::Lookup(const QByteArray &queryName, QObject *context,
                            std::function<void(Dnsbl::TListing)> done)
{
    auto found = m_queries.find(queryName);
    if (found == m_queries.end()) {
        auto query = std::make_unique<TQuery>();
        query->Serial = ++m_nextSerial;
        query->Deadline.setSingleShot(true);
        // The deadline answers not listed; it carries the serial so that Answer ignores it once
        // another query holds the name.
        connect(&query->Deadline, &QTimer::timeout, this, [this, queryName, serial = query->Serial] {
            Answer(queryName, serial, Dnsbl::TListing::NotListed);
        });
        found = m_queries.emplace(queryName, std::move(query)).first;
        m_waiting.enqueue(queryName);
        m_step.start();
    }
    // A null context is unbound, so its callback always runs; a bound waiter whose context is gone
    // is skipped in Deliver.
    found->second->Waiters.append({context, context != nullptr, std::move(done)});
}

void TDnsblResolver::SocketStateChanged(void *data, int fd, int readable, int writable)
{
    static_cast<TDnsblResolver *>(data)->WatchSocket(fd, readable != 0, writable != 0);
}

void TDnsblResolver::QueryAnswered(void *arg, int status, int /*timeouts*/, unsigned char *answer, int length)
{
    // The TSent is freed here on every path, destruction included.
    const std::unique_ptr<TSent> sent(static_cast<TSent *>(arg));
    // During destruction nothing of the resolver is touched, m_inFlight included.
    if (status == ARES_EDESTRUCTION)
        return;
    TDnsblResolver *resolver = sent->Resolver;
    --resolver->m_inFlight;
    QList<quint32> addresses;
    ares_addrttl records[MaxAddresses];
    // Goes in as the room in records and comes back as the records parsed; a failed status or
    // parse leaves no addresses, which Classify reads as not listed.
    int count = MaxAddresses;
    if (status == ARES_SUCCESS &&
        ares_parse_a_reply(answer, length, nullptr, records, &count) == ARES_SUCCESS) {
        for (int i = 0; i < count; ++i)
            addresses.append(ntohl(records[i].ipaddr.s_addr));
    }
    // If the deadline already answered, Answer drops this late reply.
    resolver->Answer(sent->Name, sent->Serial, Dnsbl::Classify(addresses));
    // A slot on the wire is free again.
    resolver->m_step.start();
}

bool TDnsblResolver::EnsureChannel()
{
    if (m_channel)
        return true;
    ares_options options{};
    options.timeout = m_timeoutMs;
    options.tries = TriesPerServer;
    options.sock_state_cb = &TDnsblResolver::SocketStateChanged;
    options.sock_state_cb_data = this;
    const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB;
    if (ares_init_options(&m_channel, &options, mask) != ARES_SUCCESS) {
        m_channel = nullptr;
        return false;
    }
    // Address 0 keeps the system's resolver configuration.
    if (m_serverAddress != 0) {
        ares_addr_port_node server{};
        server.family = AF_INET;
        server.addr.addr4.s_addr = htonl(m_serverAddress);
        server.udp_port = m_serverPort;
        server.tcp_port = m_serverPort;
        // The zero-initialised node has no next, so it is the channel's only server.
        if (ares_set_servers_ports(m_channel, &server) != ARES_SUCCESS) {
            DestroyChannel();
            return false;
        }
    }
    m_channelStale = false;
    return true;
}

void TDnsblResolver::DestroyChannel()
{
    if (!m_channel)
        return;
    ares_destroy(m_channel);
    m_channel = nullptr;
    // Without a channel there is no c-ares clock to keep.
    m_aresTimer.stop();
}

void TDnsblResolver::Send(const QByteArray &name, TQuery &query)
{
    if (!EnsureChannel()) {
        // A channel that cannot be made counts as not listed; Answer only queues it, so callers
        // still hear later and never inside Lookup.
        Answer(name, query.Serial, Dnsbl::TListing::NotListed);
        return;
    }
    ++m_inFlight;
    // Backs c-ares's own time limit; whichever answers first counts.
    query.Deadline.start(m_timeoutMs);
    ares_query(m_channel, name.constData(), ns_c_in, ns_t_a, &TDnsblResolver::QueryAnswered,
               new TSent{this, name, query.Serial});
}

void TDnsblResolver::Answer(const QByteArray &name, quint64 serial, Dnsbl::TListing listing)
{
    const auto found = m_queries.find(name);
    // An unknown name, another serial or a second answer is dropped, such as a c-ares reply after
    // the deadline fired.
    if (found == m_queries.end() || found->second->Serial != serial || found->second->Answered)
        return;
    TQuery &query = *found->second;
    query.Answered = true;
    query.Listing = listing;
    query.Deadline.stop();
    // Callbacks wait for Step, so they never run inside c-ares or inside the caller that answered.
    m_answered.enqueue(name);
    m_step.start();
}

void TDnsblResolver::Step()
{
    // Deliver's callbacks may destroy the resolver.
    const QPointer<TDnsblResolver> alive(this);
    Deliver();
    if (!alive)
        return;
    while (!m_waiting.isEmpty() && m_inFlight < m_maxInFlight) {
        // New settings take effect with a new channel, once the old one has nothing on the wire.
        if (m_channelStale) {
            // The stale channel stays until its queries are answered; QueryAnswered restarts
            // m_step, and the loop goes on then.
            if (m_inFlight > 0)
                break;
            DestroyChannel();
        }
        const QByteArray name = m_waiting.dequeue();
        // A waiting name has not been sent, so its deadline has not started and nothing has
        // answered and removed it.
        Send(name, *m_queries.at(name));
    }
    RearmTimer();
}

void TDnsblResolver::Deliver()
{
    const QPointer<TDnsblResolver> alive(this);
    while (!m_answered.isEmpty()) {
        const auto found = m_queries.find(m_answered.dequeue());
        // The query leaves the map before its callbacks run, so a Lookup made from one of them
        // starts a fresh query.
        const std::unique_ptr<TQuery> query = std::move(found->second);
        m_queries.erase(found);
        for (const TWaiter &waiter : std::as_const(query->Waiters)) {
            if (waiter.Bound && !waiter.Context)
                continue;
            waiter.Done(query->Listing);
            // A caller may end the resolver from its callback.
            if (!alive)
                return;
        }
    }
}

void TDnsblResolver::Process(int readFd, int writeFd)
{
    if (!m_channel)
        return;
    ares_process_fd(m_channel, readFd, writeFd);
    RearmTimer();
}

void TDnsblResolver::RearmTimer()
{
    timeval next{};
    // With no channel or nothing pending, c-ares's clock is stopped.
    if (!m_channel || !ares_timeout(m_channel, nullptr, &next)) {
        m_aresTimer.stop();
        return;
    }
    // Microseconds round up, so 1 s and 1 µs gives 1001 ms and the timer never fires before
    // c-ares's time is due.
    const qint64 ms =
        qint64(next.tv_sec) * MsPerSecond + (next.tv_usec + MicrosecondsPerMs - 1) / MicrosecondsPerMs;
    m_aresTimer.start(int(ms));
}

void TDnsblResolver::WatchSocket(int fd, bool readable, bool writable)
{
    // operator[] makes an empty watch for a socket seen the first time.
    TSocketWatch &watch = m_sockets[fd];
    // Called from inside c-ares, possibly from the notifier's own signal: retire it, delete it later.
    const auto update = [&](QSocketNotifier *&notifier, bool wanted, QSocketNotifier::Type type, int readFd,
                            int writeFd) {
        if (wanted && !notifier) {
            notifier = new QSocketNotifier(fd, type, this);
            connect(notifier, &QSocketNotifier::activated, this,
                    [this, readFd, writeFd] { Process(readFd, writeFd); });
        } else if (!wanted && notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
            notifier = nullptr;
        }
    };
    // A read notifier passes fd only as readFd, a write notifier only as writeFd.
    update(watch.Read, readable, QSocketNotifier::Read, fd, ARES_SOCKET_BAD);
    update(watch.Write, writable, QSocketNotifier::Write, ARES_SOCKET_BAD, fd);
    // A socket c-ares no longer watches leaves the table.
    if (!watch.Read && !watch.Write)
        m_sockets.remove(fd);
}

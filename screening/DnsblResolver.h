#pragma once

#include "screening/Dnsbl.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QTimer>

#include <functional>
#include <memory>
#include <unordered_map>

struct ares_channeldata;
class QSocketNotifier;

// Asks a DNS blocklist with A queries through c-ares, driven by this thread's event loop: it
// never blocks, bounds the queries on the wire and gives every query a time limit.
class TDnsblResolver : public QObject
{
    Q_OBJECT
  public:
    static constexpr int DefaultTimeoutMs = 3000;
    // Enough for a listing of 1,000 messages with three fresh addresses each, on a list that takes
    // 50 ms per answer, to be answered within the default time limit after the last header.
    static constexpr int DefaultMaxInFlight = 128;

    explicit TDnsblResolver(QObject *parent = nullptr);
    ~TDnsblResolver() override;

    // Empty: the system's resolver configuration; else "host" or "host:port" with an IPv4 address
    // (port 53 by default). False with the reason for any other text. Queries already sent finish
    // on the old server; later ones use the new one.
    bool SetServer(const QByteArray &hostPort, QString *error);
    // Time limit of each query once sent; a query that runs out counts as not listed.
    void SetTimeoutMs(int timeoutMs);
    // Queries on the wire at once; further ones wait their turn in order.
    void SetMaxInFlight(int maxInFlight);

    // Asks for the A record of queryName. done runs exactly once, later, on this thread, never
    // inside Lookup, unless context is destroyed first (a null context never stops it). Lookups
    // of a name that is still being asked share one query.
    void Lookup(const QByteArray &queryName, QObject *context, std::function<void(Dnsbl::TListing)> done);

  private:
    struct TWaiter
    {
        QPointer<QObject> Context;
        bool Bound = false;
        std::function<void(Dnsbl::TListing)> Done;
    };
    struct TQuery
    {
        quint64 Serial = 0;
        QList<TWaiter> Waiters;
        bool Answered = false;
        Dnsbl::TListing Listing = Dnsbl::TListing::NotListed;
        QTimer Deadline;
    };
    struct TSocketWatch
    {
        QSocketNotifier *Read = nullptr;
        QSocketNotifier *Write = nullptr;
    };
    struct TSent;

    static void SocketStateChanged(void *data, int fd, int readable, int writable);
    static void QueryAnswered(void *arg, int status, int timeouts, unsigned char *answer, int length);

    bool EnsureChannel();
    void DestroyChannel();
    void Send(const QByteArray &name, TQuery &query);
    void Answer(const QByteArray &name, quint64 serial, Dnsbl::TListing listing);
    void Step();
    void Deliver();
    void Process(int readFd, int writeFd);
    void RearmTimer();
    void WatchSocket(int fd, bool readable, bool writable);

    ares_channeldata *m_channel = nullptr;
    // Server of the next channel: 0 for the system configuration, else an IPv4 address and port.
    quint32 m_serverAddress = 0;
    quint16 m_serverPort = 0;
    int m_timeoutMs = DefaultTimeoutMs;
    int m_maxInFlight = DefaultMaxInFlight;
    // Set when the settings changed; the channel is rebuilt once nothing is on the wire.
    bool m_channelStale = false;
    int m_inFlight = 0;
    quint64 m_nextSerial = 0;

    std::unordered_map<QByteArray, std::unique_ptr<TQuery>> m_queries;
    QQueue<QByteArray> m_waiting;
    QQueue<QByteArray> m_answered;
    QHash<int, TSocketWatch> m_sockets;
    // c-ares's own retransmission and time-out clock.
    QTimer m_aresTimer;
    // Sends waiting queries and delivers answers from the event loop, never from inside a call.
    QTimer m_step;
};

/*
 * Drives TDnsblResolver against a local dnsmasq that answers a few fixed names, and against a UDP
 * port that never answers. The names are registered in initTestCase before dnsmasq starts, and the
 * whole case is skipped where dnsmasq cannot run. The tests cover how SetServer parses its
 * argument, single lookups, many lookups queued behind SetMaxInFlight, timeouts, callbacks whose
 * context object has been destroyed, and destroying the resolver while queries are still out. Each
 * test expects every callback exactly once, never from inside Lookup, and none after its context
 * or the resolver is gone.
 */
#include "support/EndToEnd.h"
#include "screening/DnsblResolver.h"
#include "support/DnsmasqServer.h"

#include <QHostAddress>
#include <QTest>
#include <QUdpSocket>

#include <memory>

using Dnsbl::TListing;

namespace {
// Registered with a listing code in initTestCase.
const char ListedName[] = "2.0.0.127.bl.test";
// Registered with a code from the refusal range, so the lookup is expected to give Refused.
const char RefusedName[] = "3.0.0.127.bl.test";
// Never registered, so dnsmasq has no address for it and the lookup is expected to give NotListed.
const char UnlistedName[] = "1.0.0.127.bl.test";
// Every name below these is answered, so many distinct names can be asked.
const char ListedZone[] = "listed.many.test";
const char UnlistedZone[] = "clean.many.test";

// Two timeouts in a row take about 600 ms, well inside AnswerBoundMs.
constexpr int ShortTimeoutMs = 300;
// Generous bound for an answer: proves that a lookup ends, not how fast.
constexpr int AnswerBoundMs = 5000;
// With 100 lookups through 4 slots, most lookups have to wait in a queue.
constexpr int ConcurrentLookups = 100;
constexpr int SmallInFlight = 4;
// Time given to any stray callback before checking that none came.
constexpr int SettleMs = 100;

// A loopback UDP port that reads queries and never answers, like a dead resolver.
class TSilentServer
{
  public:
    // Port 0 lets the system pick a free port, and HostPort reports the one it picked.
    bool Start() { return m_socket.bind(QHostAddress::LocalHost, 0); }
    QByteArray HostPort() const { return "127.0.0.1:" + QByteArray::number(m_socket.localPort()); }
    // Queries received so far.
    int Queries()
    {
        // Reading into a null buffer of size 0 just discards each datagram while counting it; the
        // count adds up across calls.
        while (m_socket.hasPendingDatagrams() && m_socket.readDatagram(nullptr, 0) >= 0)
            ++m_queries;
        return m_queries;
    }

  private:
    QUdpSocket m_socket;
    int m_queries = 0;
};
} // namespace

class TestDnsblResolver : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void setServer_data();
    void setServer();
    void lookup_data();
    void lookup();
    void concurrentLookupsAllAnswer();
    void silentServerTimesOut();
    void deadContextIsNotCalled();
    void destroyedWithQueriesInFlight();

  private:
    QByteArray DnsmasqHostPort() const { return "127.0.0.1:" + QByteArray::number(m_dnsmasq.port()); }

    DnsmasqServer m_dnsmasq;
};

void TestDnsblResolver::initTestCase()
{
    QString why;
    if (!DnsmasqServer::isAvailable(&why))
        E2E_SKIP(why);
    QVERIFY(m_dnsmasq.addAddress(ListedName, "127.0.0.2"));
    QVERIFY(m_dnsmasq.addAddress(RefusedName, "127.255.255.254"));
    QVERIFY(m_dnsmasq.addAddress(ListedZone, "127.0.0.2"));
    QVERIFY2(m_dnsmasq.start(&why), qPrintable(why));
}

void TestDnsblResolver::setServer_data()
{
    QTest::addColumn<QByteArray>("hostPort");
    QTest::addColumn<bool>("accepted");

    // The rows expect an IPv4 address with an optional port from 1 to 65535; host names, IPv6 and
    // empty or non-numeric ports are rejected.
    QTest::newRow("empty means the system configuration") << QByteArray() << true;
    QTest::newRow("address alone") << QByteArray("127.0.0.1") << true;
    QTest::newRow("address and port") << QByteArray("127.0.0.1:5353") << true;
    QTest::newRow("host name") << QByteArray("localhost") << false;
    QTest::newRow("ipv6 address") << QByteArray("::1") << false;
    QTest::newRow("port 0") << QByteArray("127.0.0.1:0") << false;
    QTest::newRow("port out of range") << QByteArray("127.0.0.1:65536") << false;
    QTest::newRow("port not a number") << QByteArray("127.0.0.1:dns") << false;
    QTest::newRow("empty port") << QByteArray("127.0.0.1:") << false;
}

void TestDnsblResolver::setServer()
{
    QFETCH(QByteArray, hostPort);
    QFETCH(bool, accepted);
    TDnsblResolver resolver;
    QString error;
    QCOMPARE(resolver.SetServer(hostPort, &error), accepted);
    // The error text must be filled exactly when the server is rejected and left empty when it is
    // accepted.
    QCOMPARE(error.isEmpty(), accepted);
}

void TestDnsblResolver::lookup_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<TListing>("listing");

    QTest::newRow("listed test address") << QByteArray(ListedName) << TListing::Listed;
    QTest::newRow("error code of the list") << QByteArray(RefusedName) << TListing::Refused;
    QTest::newRow("unlisted address") << QByteArray(UnlistedName) << TListing::NotListed;
    // A name with an empty label is answered NotListed without being sent, as QueryName gives for
    // short addresses.
    QTest::newRow("name with an empty label is not asked")
        << QByteArray("3..2.1.bl.test") << TListing::NotListed;
}

void TestDnsblResolver::lookup()
{
    QFETCH(QByteArray, name);
    QFETCH(TListing, listing);
    TDnsblResolver resolver;
    QString error;
    QVERIFY2(resolver.SetServer(DnsmasqHostPort(), &error), qPrintable(error));
    int calls = 0;
    TListing answer = TListing::NotListed;
    resolver.Lookup(name, this, [&](TListing result) {
        ++calls;
        answer = result;
    });
    // Zero right after Lookup proves the callback is not run synchronously, even for a name that
    // is never sent.
    QCOMPARE(calls, 0);
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, AnswerBoundMs);
    QCOMPARE(answer, listing);
    // Waits long enough for a duplicate callback to show up before checking the count is still 1.
    QTest::qWait(SettleMs);
    QCOMPARE(calls, 1);
}

void TestDnsblResolver::concurrentLookupsAllAnswer()
{
    TDnsblResolver resolver;
    QString error;
    QVERIFY2(resolver.SetServer(DnsmasqHostPort(), &error), qPrintable(error));
    resolver.SetMaxInFlight(SmallInFlight);
    QList<int> calls(ConcurrentLookups);
    QList<TListing> answers(ConcurrentLookups);
    int answered = 0;
    for (int i = 0; i < ConcurrentLookups; ++i) {
        // Every third name repeats its predecessor, so shared queries are part of the run.
        const int label = i % 3 == 2 ? i - 1 : i;
        const QByteArray name = QByteArray::number(label) + '.' + (label % 2 ? ListedZone : UnlistedZone);
        // i is captured by value so each callback writes its own slot; both lists are sized up
        // front so every index is valid.
        resolver.Lookup(name, this, [&, i](TListing result) {
            ++calls[i];
            answers[i] = result;
            ++answered;
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(answered, ConcurrentLookups, AnswerBoundMs);
    for (int i = 0; i < ConcurrentLookups; ++i) {
        const int label = i % 3 == 2 ? i - 1 : i;
        QCOMPARE(calls.at(i), 1);
        QCOMPARE(answers.at(i), label % 2 ? TListing::Listed : TListing::NotListed);
    }
}

void TestDnsblResolver::silentServerTimesOut()
{
    TSilentServer silent;
    QVERIFY(silent.Start());
    TDnsblResolver resolver;
    QString error;
    QVERIFY2(resolver.SetServer(silent.HostPort(), &error), qPrintable(error));
    resolver.SetTimeoutMs(ShortTimeoutMs);
    // With one slot, the second lookup can only be sent once the first has timed out.
    resolver.SetMaxInFlight(1);
    // Two lookups in turn on one slot: the second is only sent once the first has run out.
    QList<TListing> answers;
    QList<int> queriesSeen;
    for (const char *name : {ListedName, RefusedName}) {
        resolver.Lookup(name, this, [&](TListing result) {
            answers.append(result);
            // Counting inside the callback shows the order: the first timeout sees 1 query and the
            // second sees 2, so nothing was sent early and a timeout gives NotListed.
            queriesSeen.append(silent.Queries());
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, AnswerBoundMs);
    QCOMPARE(answers, (QList<TListing>{TListing::NotListed, TListing::NotListed}));
    QCOMPARE(queriesSeen, (QList<int>{1, 2}));
}

void TestDnsblResolver::deadContextIsNotCalled()
{
    TDnsblResolver resolver;
    QString error;
    QVERIFY2(resolver.SetServer(DnsmasqHostPort(), &error), qPrintable(error));
    auto context = std::make_unique<QObject>();
    bool deadCalled = false;
    int witnessCalls = 0;
    // Both share one query and are answered together: the witness proves the answer came.
    resolver.Lookup(ListedName, context.get(), [&](TListing) { deadCalled = true; });
    resolver.Lookup(ListedName, this, [&](TListing) { ++witnessCalls; });
    context.reset();
    QTRY_COMPARE_WITH_TIMEOUT(witnessCalls, 1, AnswerBoundMs);
    QVERIFY(!deadCalled);
}

void TestDnsblResolver::destroyedWithQueriesInFlight()
{
    TSilentServer silent;
    QVERIFY(silent.Start());
    auto resolver = std::make_unique<TDnsblResolver>();
    QString error;
    QVERIFY2(resolver->SetServer(silent.HostPort(), &error), qPrintable(error));
    resolver->SetMaxInFlight(SmallInFlight);
    int calls = 0;
    for (int i = 0; i < 2 * SmallInFlight; ++i)
        resolver->Lookup(QByteArray::number(i) + ".bl.test", this, [&](TListing) { ++calls; });
    // Only SmallInFlight of the eight queries are sent; the resolver is destroyed while those are
    // pending and the rest still queued, and no callback may run afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(silent.Queries(), SmallInFlight, AnswerBoundMs);
    resolver.reset();
    QTest::qWait(SettleMs);
    QCOMPARE(calls, 0);
}

QTEST_GUILESS_MAIN(TestDnsblResolver)
#include "TestDnsblResolver.moc"

/*
 * Table-driven checks of three pure functions, with no network involved. ReceivedAddresses is
 * expected to pull relay addresses out of the Received fields of a header block. QueryName is
 * expected to build a blocklist query name from an address and a list of zones. Classify is
 * expected to turn the A-record answers of such a query into a TListing. Each _data slot fills
 * rows that its partner slot fetches and checks with a single call, and two helpers turn readable
 * text into the block and the answer values.
 */
#include "screening/Dnsbl.h"

#include <QHostAddress>
#include <QTest>

using Dnsbl::TListing;

namespace {
// Header lines are given as one text with "|" between the lines; the block views that text.
HeaderUtils::THeaderBlock Block(const QByteArray &lines)
{
    // Empty text gives a block with no lines at all instead of a split of nothing. The views point
    // into lines, so the text must outlive the block; the fetched local in receivedAddresses does.
    return lines.isEmpty() ? HeaderUtils::THeaderBlock() : Bytes::SplitViews(lines, '|');
}

// Converts dotted quads to host-order numbers through QHostAddress; text that is not an IPv4
// address becomes 0.
QList<quint32> Answers(const QList<QByteArray> &texts)
{
    QList<quint32> answers;
    for (const QByteArray &text : texts)
        answers.append(QHostAddress(QString::fromLatin1(text)).toIPv4Address());
    return answers;
}
} // namespace

class TestDnsbl : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void receivedAddresses_data();
    void receivedAddresses();
    void queryName_data();
    void queryName();
    void classify_data();
    void classify();
};

void TestDnsbl::receivedAddresses_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QList<QByteArray>>("addresses");

    // The address is read from the parenthesis after "from", either inside square brackets or bare
    // at its start.
    QTest::newRow("address in brackets inside the parenthesis")
        << QByteArray("Received: from relay (relay [192.0.2.1]) by mx") << QList<QByteArray>{"192.0.2.1"};
    QTest::newRow("bare address in the parenthesis")
        << QByteArray("Received: from relay (192.0.2.7) by mx") << QList<QByteArray>{"192.0.2.7"};
    QTest::newRow("parenthesis with only a host name yields nothing")
        << QByteArray("Received: from relay (relay.example.org) by mx") << QList<QByteArray>{};
    QTest::newRow("no parentheses yields nothing")
        << QByteArray("Received: from 192.0.2.1 by mx") << QList<QByteArray>{};
    // A continuation line that begins with a space is joined to the field; per the next row, one
    // that begins with a tab is not.
    QTest::newRow("address on a blank continuation line is joined")
        << QByteArray("Received: from relay| (relay [192.0.2.3])| by mx") << QList<QByteArray>{"192.0.2.3"};
    QTest::newRow("address on a tab continuation line yields nothing")
        << QByteArray("Received: from relay|\t(relay [192.0.2.3])|\tby mx") << QList<QByteArray>{};
    // The empty piece between the two bars is an empty line, and everything after it is no longer
    // part of the field.
    QTest::newRow("empty line ends the field")
        << QByteArray("Received: from relay|| (relay [192.0.2.3])") << QList<QByteArray>{};
    QTest::newRow("address beginning with 9 is taken")
        << QByteArray("Received: from relay (relay [90.1.2.3])") << QList<QByteArray>{"90.1.2.3"};
    // The "+OK" status line and the Subject field are skipped, and addresses come back in the
    // order their fields appear.
    QTest::newRow("every field of the block, in order")
        << QByteArray("+OK|Received: from a (a [192.0.2.1])|Subject: x|Received: from b (b [192.0.2.2])|"
                      "Received: from c (c [192.0.2.3])")
        << QList<QByteArray>{"192.0.2.1", "192.0.2.2", "192.0.2.3"};
    QTest::newRow("field name in any case")
        << QByteArray("RECEIVED: FROM Relay (Relay [192.0.2.4])") << QList<QByteArray>{"192.0.2.4"};
    QTest::newRow("no blank after the colon is no field")
        << QByteArray("Received:from relay (relay [192.0.2.5])") << QList<QByteArray>{};
    QTest::newRow("other fields are not read")
        << QByteArray("X-Received: from relay (relay [192.0.2.5])") << QList<QByteArray>{};
    // The parenthesis before "from" is ignored, because reading starts after the first "from".
    QTest::newRow("text after the first from is read")
        << QByteArray("Received: (192.0.2.9) from relay (relay [192.0.2.10])")
        << QList<QByteArray>{"192.0.2.10"};
    QTest::newRow("without from the text from the 4th character is read")
        << QByteArray("Received: by mx (192.0.2.11)") << QList<QByteArray>{"192.0.2.11"};
    QTest::newRow("bracket without closing bracket yields nothing")
        << QByteArray("Received: from relay (relay [192.0.2.12)") << QList<QByteArray>{};
    QTest::newRow("non-numeric bracket text yields nothing")
        << QByteArray("Received: from relay (relay [IPv6:2001:db8::1])") << QList<QByteArray>{};
    QTest::newRow("text after the address is kept")
        << QByteArray("Received: from relay (192.0.2.13 helo=relay)")
        << QList<QByteArray>{"192.0.2.13 helo=relay"};
    // Without an opening parenthesis nothing is taken, even though a closing one is present.
    QTest::newRow("closing parenthesis without opening one leaves the leading blank")
        << QByteArray("Received: from 192.0.2.14) by mx") << QList<QByteArray>{};
    QTest::newRow("empty block") << QByteArray() << QList<QByteArray>{};
}

void TestDnsbl::receivedAddresses()
{
    QFETCH(QByteArray, block);
    QFETCH(QList<QByteArray>, addresses);
    QCOMPARE(Dnsbl::ReceivedAddresses(Block(block)), addresses);
}

void TestDnsbl::queryName_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<TStringList>("zones");
    QTest::addColumn<QByteArray>("name");

    // Only the first zone is ever used; "other.test" appears in no expected name.
    const TStringList zones{"bl.test", "other.test"};
    QTest::newRow("dotted quad reversed under the first zone")
        << QByteArray("192.0.2.1") << zones << QByteArray("1.2.0.192.bl.test");
    QTest::newRow("rfc 5782 test address")
        << QByteArray("127.0.0.2") << zones << QByteArray("2.0.0.127.bl.test");
    // Missing parts become empty labels: "1.2.3" has three parts, the fourth label is empty, and
    // reversal gives "3" then the empty label, then "2" and "1".
    QTest::newRow("three parts leave an empty label")
        << QByteArray("1.2.3") << zones << QByteArray("3..2.1.bl.test");
    QTest::newRow("two parts leave two empty labels")
        << QByteArray("1.2") << zones << QByteArray("2...1.bl.test");
    // One part with no dot gives the part followed by four dots, three for the empty labels and
    // one before the zone.
    QTest::newRow("no dot at all") << QByteArray("12") << zones << QByteArray("12....bl.test");
    // Only the first three dots split: "1.2.3.4.5" gives parts 1, 2, 3 and the rest "4.5", and the
    // rest leads the name as it stands.
    QTest::newRow("five parts keep the rest in front")
        << QByteArray("1.2.3.4.5") << zones << QByteArray("4.5.3.2.1.bl.test");
    QTest::newRow("trailing text stays with the last part")
        << QByteArray("192.0.2.13 helo=relay") << zones << QByteArray("13 helo=relay.2.0.192.bl.test");
    // An empty name means no query is to be made; the same goes for an empty first zone even when
    // a later zone is usable.
    QTest::newRow("no zones, no query") << QByteArray("192.0.2.1") << TStringList{} << QByteArray();
    QTest::newRow("empty first zone, no query")
        << QByteArray("192.0.2.1") << TStringList{"", "bl.test"} << QByteArray();
}

void TestDnsbl::queryName()
{
    QFETCH(QByteArray, address);
    QFETCH(TStringList, zones);
    QFETCH(QByteArray, name);
    QCOMPARE(Dnsbl::QueryName(address, zones), name);
}

void TestDnsbl::classify_data()
{
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<TListing>("listing");

    QTest::newRow("no answer") << QList<QByteArray>{} << TListing::NotListed;
    QTest::newRow("rfc 5782 listing 127.0.0.2") << QList<QByteArray>{"127.0.0.2"} << TListing::Listed;
    QTest::newRow("any code in 127/8 is a listing") << QList<QByteArray>{"127.0.0.11"} << TListing::Listed;
    QTest::newRow("last code below the error range")
        << QList<QByteArray>{"127.255.254.255"} << TListing::Listed;
    QTest::newRow("public resolver refused") << QList<QByteArray>{"127.255.255.254"} << TListing::Refused;
    QTest::newRow("over quota") << QList<QByteArray>{"127.255.255.255"} << TListing::Refused;
    QTest::newRow("start of the error range") << QList<QByteArray>{"127.255.255.0"} << TListing::Refused;
    QTest::newRow("address outside 127/8 is no listing")
        << QList<QByteArray>{"192.0.2.1"} << TListing::NotListed;
    QTest::newRow("wildcard redirect of a resolver is no listing")
        << QList<QByteArray>{"128.0.0.2"} << TListing::NotListed;
    QTest::newRow("listing among other answers")
        << QList<QByteArray>{"192.0.2.1", "127.0.0.4"} << TListing::Listed;
    // One Listed answer decides the result, whatever its position and whatever error code comes
    // with it.
    QTest::newRow("listing wins over an error code")
        << QList<QByteArray>{"127.255.255.254", "127.0.0.2"} << TListing::Listed;
}

void TestDnsbl::classify()
{
    QFETCH(QList<QByteArray>, answers);
    QFETCH(TListing, listing);
    QCOMPARE(Dnsbl::Classify(Answers(answers)), listing);
}

QTEST_GUILESS_MAIN(TestDnsbl)
#include "TestDnsbl.moc"

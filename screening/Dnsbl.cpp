#include "Dnsbl.h"

namespace {
const char ReceivedPrefix[] = "received: ";
const char FromWord[] = "from";
// Without "from", the text is taken from its 4th character on.
constexpr int NoFromSkip = 3;
// A reversal turns round the first three dots; whatever follows them stays in front unchanged.
constexpr int ReversedLabels = 3;

constexpr quint32 LoopbackNet = 0x7f000000; // 127.0.0.0/8
constexpr quint32 LoopbackMask = 0xff000000;
constexpr quint32 ErrorCodeNet = 0x7fffff00; // 127.255.255.0/24
constexpr quint32 ErrorCodeMask = 0xffffff00;

bool StartsReceivedField(const QByteArray &line)
{
    return line.toLower().startsWith(ReceivedPrefix);
}

// A continuation line begins with a blank; a tab does not count.
bool ContinuesField(const QByteArray &line)
{
    return line.startsWith(' ');
}

QByteArray After(const QByteArray &text, const QByteArray &mark, qsizetype position)
{
    return text.mid(position + mark.size());
}

// The address text of one (unfolded) Received field; may be anything, not only an address.
QByteArray AddressText(QByteArray text)
{
    text = text.toLower();
    const qsizetype from = text.indexOf(FromWord);
    text = from >= 0 ? After(text, FromWord, from) : text.mid(NoFromSkip);
    const qsizetype open = text.indexOf('(');
    if (open >= 0)
        text = text.mid(open + 1);
    const qsizetype close = text.indexOf(')');
    text = close >= 0 ? text.left(close) : QByteArray();
    const qsizetype bracket = text.indexOf('[');
    if (bracket >= 0) {
        text = text.mid(bracket + 1);
        const qsizetype end = text.indexOf(']');
        text = end >= 0 ? text.left(end) : QByteArray();
    }
    return text;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
} // namespace

namespace Dnsbl {
QList<QByteArray> ReceivedAddresses(const QList<QByteArray> &block)
{
    QList<QByteArray> addresses;
    for (qsizetype i = 0; i < block.size(); ++i) {
        if (!StartsReceivedField(block.at(i)))
            continue;
        QByteArray field = block.at(i);
        while (i + 1 < block.size() && ContinuesField(block.at(i + 1)))
            field += block.at(++i);
        const QByteArray address = AddressText(field);
        if (!address.isEmpty() && IsDigit(address.front()))
            addresses.append(address);
    }
    return addresses;
}

QByteArray QueryName(const QByteArray &address, const TStringList &zones)
{
    if (zones.isEmpty() || zones.front().isEmpty())
        return {};
    QByteArray rest = address;
    QByteArray reversed;
    for (int label = 0; label < ReversedLabels; ++label) {
        // With no dot left, the label taken is empty and nothing is dropped.
        const qsizetype dot = rest.indexOf('.');
        reversed.prepend('.' + (dot >= 0 ? rest.left(dot) : QByteArray()));
        rest = rest.mid(dot + 1);
    }
    return rest + reversed + '.' + zones.front();
}

TListing Classify(const QList<quint32> &answers)
{
    TListing listing = TListing::NotListed;
    for (const quint32 answer : answers) {
        if ((answer & ErrorCodeMask) == ErrorCodeNet)
            listing = TListing::Refused;
        else if ((answer & LoopbackMask) == LoopbackNet)
            return TListing::Listed;
    }
    return listing;
}
} // namespace Dnsbl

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

// The prefix compared with a-z folded, as the lower-casing of the whole line did; no line is
// copied to be compared, since every line of every header passes here.
bool StartsReceivedField(QByteArrayView line)
{
    constexpr qsizetype length = sizeof ReceivedPrefix - 1;
    if (line.size() < length)
        return false;
    for (qsizetype i = 0; i < length; ++i) {
        const char c = line[i];
        if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != ReceivedPrefix[i])
            return false;
    }
    return true;
}

// A continuation line begins with a blank; a tab does not count.
bool ContinuesField(QByteArrayView line)
{
    return line.startsWith(' ');
}

// Where "from" first occurs in any case of its letters, as in the text's lower-cased copy.
qsizetype IndexOfFrom(QByteArrayView text)
{
    constexpr qsizetype length = sizeof FromWord - 1;
    for (qsizetype i = 0; i + length <= text.size(); ++i) {
        qsizetype k = 0;
        // Setting the 0x20 bit turns only an upper-case f, r, o or m into its lower case.
        while (k < length && char(text[i + k] | 0x20) == FromWord[k])
            ++k;
        if (k == length)
            return i;
    }
    return -1;
}

// The address text of one (unfolded) Received field, lower-cased; may be anything, not only an
// address. Found on the field as it stands, none of whose marks has a case; only the address
// itself is copied out and lower-cased, since every Received field of every header passes here.
QByteArray AddressText(QByteArrayView field)
{
    QByteArrayView text = field;
    const qsizetype from = IndexOfFrom(text);
    text = from >= 0 ? text.sliced(from + qsizetype(sizeof FromWord - 1))
                     : (text.size() > NoFromSkip ? text.sliced(NoFromSkip) : QByteArrayView());
    const qsizetype open = text.indexOf('(');
    if (open >= 0)
        text = text.sliced(open + 1);
    const qsizetype close = text.indexOf(')');
    text = close >= 0 ? text.first(close) : QByteArrayView();
    const qsizetype bracket = text.indexOf('[');
    if (bracket >= 0) {
        text = text.sliced(bracket + 1);
        const qsizetype end = text.indexOf(']');
        text = end >= 0 ? text.first(end) : QByteArrayView();
    }
    return text.toByteArray().toLower();
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
} // namespace

namespace Dnsbl {
QList<QByteArray> ReceivedAddresses(const HeaderUtils::THeaderBlock &block)
{
    QList<QByteArray> addresses;
    for (qsizetype i = 0; i < block.size(); ++i) {
        if (!StartsReceivedField(block.at(i)))
            continue;
        // A field on one line is read in place; a folded one is joined first.
        QByteArrayView field = block.at(i);
        QByteArray joined;
        if (i + 1 < block.size() && ContinuesField(block.at(i + 1))) {
            joined = field.toByteArray();
            while (i + 1 < block.size() && ContinuesField(block.at(i + 1)))
                joined += block.at(++i);
            field = joined;
        }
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

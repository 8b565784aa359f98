#pragma once

#include "base/DataFiles.h"
#include "gateway/HeaderUtils.h"

#include <QByteArray>
#include <QList>

// The DNS blocklist check as pure functions: which addresses a header block asks about, the
// name each is asked under, and what an answer means. The resolver does the asking.
namespace Dnsbl {
enum class TListing
{
    NotListed,
    Listed,
    // The list answered with one of its error codes (127.255.255.0/24): it refused to answer,
    // typically because the query came through a public or overloaded resolver.
    Refused,
};

// The sending-host address of every Received field of the block, in order, as far as its text
// begins with a digit.
QList<QByteArray> ReceivedAddresses(const HeaderUtils::THeaderBlock &block);

// The reversed address under the first zone; empty when there is no zone to ask (no entries,
// or an empty first entry).
QByteArray QueryName(const QByteArray &address, const TStringList &zones);

// What the IPv4 answers (host byte order) of an A query mean: listed only within 127.0.0.0/8,
// and a list's error codes are no listing. A listed answer wins over an error code.
TListing Classify(const QList<quint32> &answers);
} // namespace Dnsbl

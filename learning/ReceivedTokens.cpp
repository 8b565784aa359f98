// The tokens of the relays' Received fields (hosts, their registered domains, addresses and the
// networks around them, the protocol) and the reading of mail dates, which the Date field's
// tokens compare with the newest relay's stamp.

#include "learning/ReceivedTokens.h"

#include "learning/HeaderBytes.h"

#include <QtAlgorithms>

#include <climits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace HeaderTokens {

using namespace ByteScan;

namespace {

// Most tokens taken from one Received field: the relay that handed the message on and the one
// that took it (first-half 1-AUC 0.191 % with 16, 0.189 % with 12; spam ticked 864 of 902, then
// 865; fewer lookups for each score).
constexpr int MaxTokensPerReceived = 12;

// A decimal number as QByteArrayView::toInt() reads it, 0 when it is none or too large; its own,
// as the dates of every header are read.
int ToInt(QByteArrayView word)
{
    qsizetype i = 0;
    const bool negative = !word.isEmpty() && word.front() == '-';
    i += !word.isEmpty() && (word.front() == '-' || word.front() == '+');
    if (i == word.size())
        return 0;
    qint64 value = 0;
    for (; i < word.size(); ++i) {
        if (!IsDigit(word[i]))
            return 0;
        value = value * 10 + (word[i] - '0');
        if (value > qint64(INT_MAX) + 1)
            return 0;
    }
    value = negative ? -value : value;
    return value > INT_MAX || value < INT_MIN ? 0 : int(value);
}

// The end of the run of host bytes that starts at i, and whether it holds letters and dots
// (ClassHostLetter and ClassDot added to *seen): sixteen bytes at a time where the processor has
// SSE2, as a relay's line is mostly host names and addresses.
qsizetype HostRun(const char *p, qsizetype i, qsizetype size, uchar *seen)
{
#if defined(__SSE2__)
    for (; size - i >= 16; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        // Signed comparisons: bytes from 0x80 up are below every bound.
        const __m128i lower = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                             _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)),
                                            _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
        const __m128i dash = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('-')),
                                          _mm_cmpeq_epi8(bytes, _mm_set1_epi8('_')));
        const unsigned letters = unsigned(_mm_movemask_epi8(_mm_or_si128(letter, dash)));
        const unsigned dots = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.'))));
        const unsigned ends = ~(letters | dots | unsigned(_mm_movemask_epi8(digit))) & 0xFFFFu;
        const unsigned within = ends ? (ends & -ends) - 1 : 0xFFFFu;
        *seen |= (letters & within ? ClassHostLetter : 0) | (dots & within ? ClassDot : 0);
        if (ends)
            return i + qCountTrailingZeroBits(ends);
    }
#endif
    for (; i < size; ++i) {
        const uchar k = Classes[uchar(p[i])];
        if (!(k & ClassHost))
            break;
        *seen |= k;
    }
    return i;
}

} // namespace

// Seconds since 1970 in UTC of a mail date ("Thu, 22 Aug 2002 18:26:25 +0700"), or nothing.
// Only differences matter here, so no local time is involved (HeaderUtils::ParseMailDate gives
// local time, at many times the cost).
std::optional<qint64> UtcSeconds(QByteArrayView date)
{
    static constexpr char Months[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    int numbers[3] = {-1, -1, -1}; // day, year, and the time's first field found
    int n = 0, month = 0;
    int clock[3] = {0, 0, 0};
    qint64 zone = 0;
    qsizetype i = 0;
    const char *const bytes = date.data();
    const qsizetype size = date.size();
    while (i < size) {
        while (i < size && (IsSpace(bytes[i]) || bytes[i] == ','))
            ++i;
        const qsizetype start = i;
        bool timeOfDay = false; // the word has a colon
        for (; i < size && !IsSpace(bytes[i]) && bytes[i] != ','; ++i)
            timeOfDay |= bytes[i] == ':';
        if (i == start)
            break;
        const QByteArrayView word(bytes + start, i - start);
        if (timeOfDay) {
            int field = 0, value = 0;
            for (const char c : word) {
                if (c == ':') {
                    if (field < 2)
                        clock[field++] = value;
                    value = 0;
                } else if (IsDigit(c) && value < 1000000) {
                    // A hostile clock of many digits must not overflow; any such time is odd anyway.
                    value = value * 10 + (c - '0');
                }
            }
            clock[field] = value;
        } else if ((word.front() == '+' || word.front() == '-') && word.size() == 5) {
            const int hhmm = ToInt(word.sliced(1));
            zone = (word.front() == '-' ? -1 : 1) * qint64(hhmm / 100 * 3600 + hhmm % 100 * 60);
        } else if (IsDigit(word.front()) && n < 2) {
            numbers[n++] = ToInt(word);
        } else if (month == 0 && word.size() >= 3 && !IsDigit(word.front())) {
            char lower[3] = {Lower(word[0]), Lower(word[1]), Lower(word[2])};
            const char *found = std::search(Months, Months + 36, lower, lower + 3);
            if (found != Months + 36 && (found - Months) % 3 == 0)
                month = int(found - Months) / 3 + 1;
        }
    }
    int year = numbers[1];
    const int day = numbers[0];
    if (month == 0 || day < 1 || day > 31 || year < 0)
        return std::nullopt;
    if (year < 50)
        year += 2000;
    else if (year < 1000)
        year += 1900;
    // Days from civil date (proleptic Gregorian), after Howard Hinnant's algorithm.
    const int y = year - (month <= 2);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const qint64 days = qint64(era) * 146097 + doe - 719468;
    return days * 86400 + qint64(clock[0]) * 3600 + qint64(clock[1]) * 60 + clock[2] - zone;
}

void ReceivedTokens(QByteArrayView value, TTokenList &tokenList)
{
    // Up to the ";" before the time stamp: host names, addresses and the protocol.
    const qsizetype semicolon = LastIndexOf(value, ';');
    if (semicolon > 0)
        value = value.first(semicolon);
    int tokens = 0;
    qsizetype i = 0;
    bool withNext = false;
    // The bytes read through a plain pointer: the view's checked access costs more than the
    // loops' own work at each byte of the relays' lines.
    const char *const bytes = value.data();
    const qsizetype size = value.size();
    while (i < size && tokens < MaxTokensPerReceived) {
        while (i < size && !IsHostByte(bytes[i]))
            ++i;
        const qsizetype start = i;
        uchar seen = 0;
        i = HostRun(bytes, i, size, &seen);
        const bool letters = seen & ClassHostLetter, dots = seen & ClassDot;
        qsizetype wordEnd = i;
        while (wordEnd > start && bytes[wordEnd - 1] == '.')
            --wordEnd;
        if (wordEnd == start)
            continue;
        const QByteArrayView word(bytes + start, wordEnd - start);
        if (withNext) {
            withNext = false;
            tokenList.AddLowered("received:with:"_v, {}, word);
            ++tokens;
            continue;
        }
        if (!dots) {
            if (EqualsLower(word, "with"))
                withNext = true;
            else if (EqualsLower(word, "unknown"))
                tokenList.Add("received:"_v, "unknown"_v);
            continue;
        }
        // A version number ("8.11.6/8.11.6") is neither a host nor an address.
        if (i < size && bytes[i] == '/')
            continue;
        if (!letters) {
            // An address and the networks around it, as a blocklist sees them; not the /8, which
            // holds too many senders of both kinds to tell (first-half good mail ticked 19 of
            // 1,628 with it, 17 without).
            std::array<qsizetype, 3> dotsAt{};
            int n = 0;
            for (qsizetype k = 0; k < word.size() && n < 4; ++k)
                if (word.data()[k] == '.') {
                    if (n < 3)
                        dotsAt[n] = k;
                    ++n;
                }
            if (n != 3)
                continue;
            tokenList.Add("received:ip:"_v, word);
            tokenList.Add("received:net:"_v, word.first(dotsAt[2]));
            tokenList.Add("received:net:"_v, word.first(dotsAt[1]));
            tokens += 3;
            continue;
        }
        tokenList.AddLowered("received:host:"_v, {}, word);
        // The host's registered domain; its whole name is the host token already (a second
        // token of the same name only counted it twice).
        const QByteArrayView site = RegisteredDomain(word);
        if (!site.isEmpty())
            tokenList.AddLowered("received:"_v, "site:"_v, site);
        tokens += 2;
    }
}

} // namespace HeaderTokens

#include "screening/PrefixIndex.h"

#include "gateway/HeaderUtils.h"

#include <algorithm>
#include <array>
#include <utility>

// Why one look-up is enough: with no entry a prefix of another, let E be the greatest entry not
// above the text T. If some entry P is a prefix of T, then P <= E <= T, and every string between
// P and T in byte order starts with P; so E starts with P, and E = P since no entry has another
// as its prefix. Hence T begins with an entry exactly when it begins with E.

TPrefixIndex::TPrefixIndex(const QList<QByteArray> &entries)
{
    QByteArray joined;
    qsizetype total = 0;
    for (const QByteArray &entry : entries)
        total += entry.size();
    joined.reserve(total);
    for (const QByteArray &entry : entries)
        joined += entry;
    // One allocation for all entries instead of one each.
    m_text = HeaderUtils::UpperCase(joined);

    m_entries.reserve(size_t(entries.size()));
    quint32 offset = 0;
    for (const QByteArray &entry : entries) {
        const auto length = quint32(entry.size());
        if (length > 0)
            m_entries.push_back(
                {KeyOf(std::string_view(m_text.constData() + offset, length)), offset, length});
        offset += length;
    }

    // A radix sort by the keys, least significant byte first, then a comparison sort within each
    // run of equal keys: most entries differ within their first eight bytes, and a comparison sort
    // of the whole list takes several times as long.
    std::array<std::array<quint32, RadixBuckets>, KeyBytes> counts{};
    for (const TSpan &span : m_entries) {
        for (size_t digit = 0; digit < KeyBytes; ++digit)
            ++counts[digit][DigitOf(span.Key, digit)];
    }
    std::vector<TSpan> spare(m_entries.size());
    for (size_t digit = 0; digit < KeyBytes; ++digit) {
        std::array<quint32, RadixBuckets> &starts = counts[digit];
        if (std::find(starts.cbegin(), starts.cend(), quint32(m_entries.size())) != starts.cend())
            continue; // every key has the same byte here
        quint32 start = 0;
        for (quint32 &count : starts)
            start += std::exchange(count, start);
        for (const TSpan &span : m_entries)
            spare[starts[DigitOf(span.Key, digit)]++] = span;
        m_entries.swap(spare);
    }
    const auto less = [this](const TSpan &a, const TSpan &b) { return Less(a.Key, View(a), b); };
    for (auto run = m_entries.begin(); run != m_entries.end();) {
        const auto runEnd =
            std::find_if(run, m_entries.end(), [run](const TSpan &span) { return span.Key != run->Key; });
        std::sort(run, runEnd, less);
        run = runEnd;
    }

    // In sorted order an entry's prefixes come before it, and the last one kept is its prefix
    // whenever any kept entry is; so comparing with the last one kept drops all of them.
    size_t kept = 0;
    for (const TSpan &span : m_entries) {
        if (kept > 0 && View(span).substr(0, size_t(m_entries[kept - 1].Length)) == View(m_entries[kept - 1]))
            continue;
        m_entries[kept++] = span;
        m_longest = std::max(m_longest, qsizetype(span.Length));
    }
    m_entries.resize(kept);
}

size_t TPrefixIndex::DigitOf(quint64 key, size_t digit)
{
    return size_t(key >> (digit * 8)) & (RadixBuckets - 1);
}

quint64 TPrefixIndex::KeyOf(std::string_view text)
{
    quint64 key = 0;
    for (size_t i = 0; i < KeyBytes; ++i)
        key = key << 8 | (i < text.size() ? quint8(text[i]) : 0);
    return key;
}

std::string_view TPrefixIndex::View(const TSpan &span) const
{
    return std::string_view(m_text.constData() + span.Offset, size_t(span.Length));
}

// Unequal keys decide alone: the zero padding puts a short text before every text it begins.
bool TPrefixIndex::Less(quint64 key, std::string_view text, const TSpan &span) const
{
    return key != span.Key ? key < span.Key : text < View(span);
}

bool TPrefixIndex::MatchesBeginningOf(QByteArrayView text) const
{
    // No entry is longer than m_longest, so the rest of the text cannot decide anything.
    const QByteArray upper = HeaderUtils::UpperCase(text.first(std::min<qsizetype>(text.size(), m_longest)));
    const std::string_view wanted(upper.constData(), size_t(upper.size()));
    const quint64 key = KeyOf(wanted);
    const auto after = std::upper_bound(
        m_entries.cbegin(), m_entries.cend(), wanted,
        [this, key](std::string_view text, const TSpan &span) { return Less(key, text, span); });
    if (after == m_entries.cbegin())
        return false;
    const std::string_view candidate = View(*std::prev(after));
    return wanted.substr(0, candidate.size()) == candidate;
}

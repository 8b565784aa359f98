#pragma once

#include <QByteArray>
#include <QList>

#include <string_view>
#include <vector>

// Answers "does this text begin with an entry of the list", the ASCII letters a to z folded on
// both sides and empty entries matching nothing, in O(log n · |text|) instead of a scan of the list.
class TPrefixIndex
{
  public:
    TPrefixIndex() = default;
    explicit TPrefixIndex(const QList<QByteArray> &entries);

    bool MatchesBeginningOf(QByteArrayView text) const;

  private:
    struct TSpan
    {
        // The first bytes as a big-endian number, zero-padded: comparing these orders most pairs
        // without touching the text.
        quint64 Key;
        // 32 bits keep the index small; a list holds far fewer than 4 GB of entries.
        quint32 Offset;
        quint32 Length;
    };

    static constexpr size_t KeyBytes = sizeof(quint64);
    static constexpr size_t RadixBuckets = 256;

    static quint64 KeyOf(std::string_view text);
    // Byte number digit of the key, counted from its least significant one.
    static size_t DigitOf(quint64 key, size_t digit);
    std::string_view View(const TSpan &span) const;
    bool Less(quint64 key, std::string_view text, const TSpan &span) const;

    // The upper-cased entries one after another; the spans point into it by offset, so copies of
    // the index stay valid.
    QByteArray m_text;
    // Sorted, and no entry has another as its prefix.
    std::vector<TSpan> m_entries;
    qsizetype m_longest = 0;
};

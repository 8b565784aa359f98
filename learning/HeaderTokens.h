#pragma once

// The tokens of a message's header block (what TOP n 0 returns): each token names the field it
// came from ("subject:free", "received:net:66.187.233"), so a word in the subject and the same
// word in a host name count apart. Pure functions over bytes; no token text is kept twice.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <cstdint>
#include <vector>

namespace HeaderTokens {

// Longest header block read; the rest of a hostile header costs nothing.
constexpr qsizetype MaxHeaderBytes = 64 * 1024;
// Longest token kept; longer ones are cut (their start is still telling).
constexpr qsizetype MaxTokenLength = 80;
// Most distinct tokens taken from one header; the rest of a hostile header is ignored.
constexpr qsizetype MaxTokens = 1024;

// A token's key in the store's memory: a 64-bit hash of its text.
using TTokenHash = quint64;
TTokenHash HashToken(QByteArrayView text);

// The distinct tokens of one header block, in the order they were found: their texts, one after
// another, and a hash of each. A message counts each token once, so a repeat is not kept.
class TTokenList
{
  public:
    TTokenList();

    struct TEntry
    {
        TTokenHash Hash = 0;
        int Offset = 0;
        int Length = 0;
    };

    void Clear();
    // Adds the three parts as one token, cut to MaxTokenLength. Repeats and hashes are dealt
    // with by Finish(), which Tokenize() calls.
    void Add(QByteArrayView prefix, QByteArrayView middle, QByteArrayView value);
    void Add(QByteArrayView prefix, QByteArrayView value) { Add(prefix, {}, value); }
    // The same with the value's ASCII letters lower-cased.
    void AddLowered(QByteArrayView prefix, QByteArrayView middle, QByteArrayView value);
    // Hashes the tokens added, drops repeats and keeps at most MaxTokens.
    void Finish();

    qsizetype Size() const { return qsizetype(Entries.size()); }
    // The entries in order, for a loop over them all without a checked access each.
    const TEntry *Data() const { return Entries.data(); }
    TTokenHash Hash(qsizetype i) const { return Entries[size_t(i)].Hash; }
    QByteArrayView Text(qsizetype i) const
    {
        return QByteArrayView(Texts.data() + Entries[size_t(i)].Offset, Entries[size_t(i)].Length);
    }
    QList<QByteArray> ToList() const;

  private:
    // Open addressing over the hashes, at least twice as wide as the tokens; a slot is taken
    // when its stamp is this list's current one, so clearing needs no sweep.
    static constexpr qsizetype MinSlots = 256;
    // Tokens added before repeats are dropped: the tokenizer's own limits keep a header well
    // below this; it only bounds the memory a hostile one could take.
    static constexpr qsizetype MaxAdded = 16 * MaxTokens;
    bool Insert(TTokenHash hash);
    // A token's prefix and middle copied in; nullptr when no more tokens are taken.
    char *Start(QByteArrayView prefix, QByteArrayView middle, qsizetype *length);
    void End(qsizetype length);
    struct TSlot
    {
        TTokenHash Hash = 0;
        quint32 Stamp = 0;
    };
    // Plain vectors: a header adds over a hundred tokens, and each QList or QByteArray access
    // would check for sharing first.
    std::vector<char> Texts;
    qsizetype Used = 0;
    std::vector<TEntry> Entries;
    std::vector<TSlot> Seen;
    quint32 Stamp = 1;
};

// Fills tokens (cleared first) from a header block with CR LF or LF line ends; reading stops
// at the first empty line, so a whole message may be passed too.
void Tokenize(QByteArrayView headerBlock, TTokenList &tokens);
// The same, for a test or a tooltip: the token texts.
QList<QByteArray> Tokenize(QByteArrayView headerBlock);

} // namespace HeaderTokens

#pragma once

// Token counts by hash, in one flat array: a score looks up about a hundred tokens, and with the
// slots in one place their cache misses can be started together (Prefetch) instead of one by one.

#include "learning/HeaderTokens.h"

#include <QtGlobal>

#include <vector>

struct TTokenCounts
{
    quint32 Spam = 0;
    quint32 Ham = 0;
    qint32 Day = 0; // last trained, as a Julian day
    bool InFile = false;
};

class TCountTable
{
  public:
    using THash = HeaderTokens::TTokenHash;

    TCountTable() { Clear(); }

    void Clear();
    qsizetype Size() const { return Count; }
    // Inline: a score asks for every token of a header.
    const TTokenCounts *Find(THash hash) const
    {
        const THash key = Key(hash);
        for (size_t i = key & Mask;; i = (i + 1) & Mask) {
            const TSlot &s = Slots[i];
            if (s.Hash == key)
                return &s.Counts;
            if (s.Hash == 0)
                return nullptr;
        }
    }
    TTokenCounts *Find(THash hash) { return const_cast<TTokenCounts *>(std::as_const(*this).Find(hash)); }
    // The counts of hash, zero when new.
    TTokenCounts &Insert(THash hash);
    void Remove(THash hash);
    // A slot may straddle two cache lines, and a probe may go on to the next slot: both lines.
    void Prefetch(THash hash) const
    {
        const auto slot = reinterpret_cast<quintptr>(Slots.data() + (Key(hash) & Mask));
        __builtin_prefetch(reinterpret_cast<const void *>(slot));
        __builtin_prefetch(reinterpret_cast<const void *>(slot + 2 * sizeof(TSlot) - 1));
    }

  private:
    struct TSlot
    {
        THash Hash = 0; // 0: free
        TTokenCounts Counts;
    };
    static constexpr size_t MinSlots = 1024;
    std::vector<TSlot> Slots;
    size_t Mask = 0;
    qsizetype Count = 0;

    // 0 marks a free slot, so a token whose hash is 0 shares the slot of hash 1.
    static THash Key(THash hash) { return hash ? hash : 1; }
    void Grow();
};

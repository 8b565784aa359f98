#pragma once

// Token counts by hash, in one flat array: a score looks up about a hundred tokens, and with the
// slots in one place their cache misses can be started together (Prefetch) instead of one by one.
// A slot holds only what a score reads (16 bytes, four to a cache line); when each token was last
// trained, and whether the file has it, sit in a second array that only training touches.

#include "learning/HeaderTokens.h"

#include <QtGlobal>

#include <cstddef>
#include <vector>

struct TTokenCounts
{
    quint32 Spam = 0;
    quint32 Ham = 0;
};

struct TTokenAge
{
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
    // The counts of hash, zero (and a zero age) when new.
    TTokenCounts &Insert(THash hash);
    // The age of the token whose counts these are, as Find() or Insert() gave them (valid until
    // the next Insert() or Remove()).
    TTokenAge &Age(const TTokenCounts &counts) { return Ages[Index(counts)]; }
    const TTokenAge &Age(const TTokenCounts &counts) const { return Ages[Index(counts)]; }
    void Remove(THash hash);
    // A probe may go on to the next slots: their line too.
    void Prefetch(THash hash) const
    {
        const auto slot = reinterpret_cast<quintptr>(Slots.data() + (Key(hash) & Mask));
        __builtin_prefetch(reinterpret_cast<const void *>(slot));
        __builtin_prefetch(reinterpret_cast<const void *>(slot + sizeof(TSlot)));
    }

  private:
    struct alignas(16) TSlot
    {
        THash Hash = 0; // 0: free
        TTokenCounts Counts;
    };
    static_assert(sizeof(TSlot) == 16);
    static constexpr size_t MinSlots = 1024;
    std::vector<TSlot> Slots;
    std::vector<TTokenAge> Ages; // beside Slots, slot for slot
    size_t Mask = 0;
    qsizetype Count = 0;

    // 0 marks a free slot, so a token whose hash is 0 shares the slot of hash 1.
    static THash Key(THash hash) { return hash ? hash : 1; }
    size_t Index(const TTokenCounts &counts) const
    {
        const auto *slot = reinterpret_cast<const TSlot *>(reinterpret_cast<const char *>(&counts) -
                                                           offsetof(TSlot, Counts));
        return size_t(slot - Slots.data());
    }
    void Grow();
};

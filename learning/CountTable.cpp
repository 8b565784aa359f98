#include "learning/CountTable.h"

namespace {

// Grows past this share of slots taken (in eighths): dense enough that the slots of a store of
// some 70,000 tokens fit a core's 2 MB cache, sparse enough that a probe for an unknown token
// ends within a line or two.
constexpr size_t MaxLoadEighths = 5;

} // namespace

void TCountTable::Clear()
{
    Slots.assign(MinSlots, TSlot());
    Ages.assign(MinSlots, TTokenAge());
    Mask = MinSlots - 1;
    Count = 0;
}

TTokenCounts &TCountTable::Insert(THash hash)
{
    if (size_t(Count + 1) * 8 > Slots.size() * MaxLoadEighths)
        Grow();
    const THash key = Key(hash);
    for (size_t i = key & Mask;; i = (i + 1) & Mask) {
        TSlot &s = Slots[i];
        if (s.Hash == key)
            return s.Counts;
        if (s.Hash == 0) {
            s.Hash = key;
            s.Counts = TTokenCounts();
            Ages[i] = TTokenAge();
            ++Count;
            return s.Counts;
        }
    }
}

void TCountTable::Remove(THash hash)
{
    const THash key = Key(hash);
    size_t i = key & Mask;
    while (Slots[i].Hash != key) {
        if (Slots[i].Hash == 0)
            return;
        i = (i + 1) & Mask;
    }
    // Later slots of the same run move back into the gap, so no probe stops short of them.
    for (size_t j = (i + 1) & Mask; Slots[j].Hash != 0; j = (j + 1) & Mask) {
        const size_t home = Slots[j].Hash & Mask;
        const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (!between) {
            Slots[i] = Slots[j];
            Ages[i] = Ages[j];
            i = j;
        }
    }
    Slots[i] = TSlot();
    Ages[i] = TTokenAge();
    --Count;
}

void TCountTable::Grow()
{
    std::vector<TSlot> old;
    std::vector<TTokenAge> oldAges;
    old.swap(Slots);
    oldAges.swap(Ages);
    Slots.assign(old.size() * 2, TSlot());
    Ages.assign(old.size() * 2, TTokenAge());
    Mask = Slots.size() - 1;
    Count = 0;
    for (size_t i = 0; i < old.size(); ++i)
        if (old[i].Hash != 0) {
            TTokenCounts &c = Insert(old[i].Hash);
            c = old[i].Counts;
            Age(c) = oldAges[i];
        }
}

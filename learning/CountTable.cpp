#include "learning/CountTable.h"

void TCountTable::Clear()
{
    Slots.assign(MinSlots, TSlot());
    Mask = MinSlots - 1;
    Count = 0;
}

TTokenCounts &TCountTable::Insert(THash hash)
{
    // At most half full, so a probe ends soon.
    if (size_t(Count + 1) * 2 > Slots.size())
        Grow();
    const THash key = Key(hash);
    for (size_t i = key & Mask;; i = (i + 1) & Mask) {
        TSlot &s = Slots[i];
        if (s.Hash == key)
            return s.Counts;
        if (s.Hash == 0) {
            s.Hash = key;
            s.Counts = TTokenCounts();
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
            i = j;
        }
    }
    Slots[i] = TSlot();
    --Count;
}

void TCountTable::Grow()
{
    std::vector<TSlot> old;
    old.swap(Slots);
    Slots.assign(old.size() * 2, TSlot());
    Mask = Slots.size() - 1;
    Count = 0;
    for (const TSlot &s : old)
        if (s.Hash != 0)
            Insert(s.Hash) = s.Counts;
}

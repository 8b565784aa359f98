#pragma once

#include <QtGlobal>

#ifdef __GLIBC__
#include <malloc.h>
#endif

// A large review's buffers (the listing's answers, blocks of row texts, the kept token hashes) come
// and go while a check runs. glibc raises its threshold for mapping a large block each time one is
// freed; from then on such blocks come from the heap, and the holes they leave keep the heap large
// for the rest of the run. With the threshold fixed they are mapped and given back whole, every
// time. A user who tunes the allocator (GLIBC_TUNABLES) keeps the choice. Call first thing in main.
inline void KeepHeapCompact()
{
#ifdef __GLIBC__
    if (qEnvironmentVariableIsSet("GLIBC_TUNABLES"))
        return;
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

#pragma once

#include "support/EndToEnd.h"

#include <unistd.h>

// True when the test runs as process 1 of a PID namespace of its own (tests/support/private-pids.sh),
// where a process watcher sees only the test's own processes.
inline bool InPrivatePidNamespace()
{
    return ::getpid() == 1;
}

// Skips (fails under CI) a test that would end processes outside its own namespace.
#define REQUIRE_PRIVATE_PIDS()                                                                               \
    do {                                                                                                     \
        if (!InPrivatePidNamespace())                                                                        \
            E2E_SKIP(QStringLiteral("needs a PID namespace of its own (run it through ctest, which uses "    \
                                    "unshare), so that it ends no Tarnwick but its own"));                   \
    } while (false)

#pragma once

#include <QtTest>

// Under CI (TARNWICK_REQUIRE_E2E=1, set by the test command) a missing server or client program is
// a failure, so an end-to-end test can never turn green by skipping; elsewhere it is a skip with why.
inline bool EndToEndRequired()
{
    return qEnvironmentVariableIntValue("TARNWICK_REQUIRE_E2E") != 0;
}

#define E2E_SKIP(why)                                                                                        \
    do {                                                                                                     \
        const QString e2eWhy_ = (why);                                                                       \
        if (EndToEndRequired())                                                                              \
            QFAIL(qPrintable(QStringLiteral("end-to-end test cannot run: ") + e2eWhy_));                     \
        QSKIP(qPrintable(e2eWhy_));                                                                          \
    } while (false)

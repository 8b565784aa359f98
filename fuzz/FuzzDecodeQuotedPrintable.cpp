// DecodeQuotedPrintable never grows its text, leaves text without "=" alone and inverts =XX escapes.
#include "FuzzCheck.h"
#include "gateway/HeaderUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray decoded = HeaderUtils::DecodeQuotedPrintable(text);
    FUZZ_CHECK(decoded.size() <= text.size());
    if (!text.contains('='))
        FUZZ_CHECK(decoded == text);

    QByteArray escaped;
    for (const char c : text)
        escaped += '=' + QByteArray(1, c).toHex().toUpper();
    FUZZ_CHECK(HeaderUtils::DecodeQuotedPrintable(escaped) == text);
    return 0;
}

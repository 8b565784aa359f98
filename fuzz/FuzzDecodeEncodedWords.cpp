// DecodeEncodedWords returns text without "=?" trimmed, never grows a text, and inverts Q and B words.
#include "FuzzCheck.h"
#include "gateway/HeaderUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray decoded = HeaderUtils::DecodeEncodedWords(text);
    // Each decoded word is shorter than the word it replaces, which also bounds the passes.
    FUZZ_CHECK(decoded.size() <= HeaderUtils::Trim(text).size());
    if (text.contains("=?"))
        return 0;
    FUZZ_CHECK(decoded == HeaderUtils::Trim(text));

    QByteArray escaped;
    for (const char c : text)
        escaped += '=' + QByteArray(1, c).toHex().toUpper();
    FUZZ_CHECK(HeaderUtils::DecodeEncodedWords("=?iso-8859-1?Q?" + escaped + "?=") == text);
    // B words are cut at their first zero byte.
    const qsizetype zero = text.indexOf('\0');
    const QByteArray upToZero = zero < 0 ? text : text.left(zero);
    FUZZ_CHECK(HeaderUtils::DecodeEncodedWords("=?utf-8?B?" + text.toBase64() + "?=") == upToZero);
    return 0;
}

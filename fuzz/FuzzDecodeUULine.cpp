// DecodeUULine stays inside its 45-byte output, reads a blank as a grave accent and inverts uuencoding.
#include "FuzzCheck.h"
#include "gateway/HeaderUtils.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>

namespace {

constexpr int BitsPerChar = 6;

// Uuencodes up to 45 bytes as one line; a full line always has 60 characters.
QByteArray Encode(const QByteArray &bytes, char zero)
{
    // Value 0 is written as the chosen zero character, a blank or a grave accent; 1 to 63 run from
    // "!" upward, so 63 is "_".
    auto symbol = [zero](int value) { return value == 0 ? zero : char('!' + value - 1); };
    // The first character carries the byte count, e.g. 45 bytes give "!" plus 44, which is "M".
    QByteArray line(1, symbol(int(bytes.size())));
    const qsizetype bits = bytes.size() * 8;
    // Bits are taken from the most significant bit of each byte down, six at a time, and bits past
    // the end are read as zero: one byte gives two characters, 45 bytes give 360 bits and so 60
    // characters.
    for (qsizetype bit = 0; bit < bits; bit += BitsPerChar) {
        int value = 0;
        for (int b = 0; b < BitsPerChar; ++b) {
            const qsizetype at = bit + b;
            const bool set = at < bits && (uchar(bytes[at / 8]) >> (7 - at % 8) & 1);
            value = value << 1 | int(set);
        }
        line += symbol(value);
    }
    return line;
}

int Decode(const QByteArray &line, QByteArray *bytes = nullptr)
{
    // A heap block of exactly the maximum line size, so the address sanitizer catches a write past
    // it.
    const auto output = std::make_unique<char[]>(HeaderUtils::UULineMaxBytes);
    const int count = HeaderUtils::DecodeUULine(line, output.get());
    FUZZ_CHECK(count >= 0 && count <= HeaderUtils::UULineMaxBytes);
    if (bytes)
        *bytes = QByteArray(output.get(), count);
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    const QByteArray line = QByteArray::fromStdString(provider.ConsumeRandomLengthString());
    QByteArray fromAccents;
    QByteArray fromBlanks;
    const int count = Decode(line, &fromAccents);
    // Both spellings of zero must decode alike, so a line with grave accents turned into blanks
    // gives the same count and bytes.
    const int blankCount = Decode(QByteArray(line).replace('`', ' '), &fromBlanks);
    FUZZ_CHECK(count == blankCount && fromAccents == fromBlanks);

    // At most one full line's worth, so the encoding fits a single line.
    const QByteArray bytes =
        QByteArray::fromStdString(provider.ConsumeBytesAsString(HeaderUtils::UULineMaxBytes));
    const char zero = provider.ConsumeBool() ? ' ' : '`';
    QByteArray decoded;
    // The count must come from the line's first character, not from the number of characters.
    FUZZ_CHECK(Decode(Encode(bytes, zero), &decoded) == bytes.size());
    FUZZ_CHECK(decoded == bytes);
    return 0;
}

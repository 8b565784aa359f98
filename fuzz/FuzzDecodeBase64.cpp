// DecodeBase64 writes only inside the room it is given and inverts the standard encoding.
#include "FuzzCheck.h"
#include "gateway/HeaderUtils.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    const QByteArray text = QByteArray::fromStdString(provider.ConsumeRandomLengthString());
    const qsizetype full = HeaderUtils::Base64DecodedCapacity(text.size());
    // A heap block of exactly the given room, so a write past it is caught by the address sanitizer.
    const qsizetype capacity = provider.ConsumeIntegralInRange<qsizetype>(0, full);
    const auto output = std::make_unique<char[]>(size_t(capacity));
    const qsizetype written = HeaderUtils::DecodeBase64(text, output.get(), capacity);
    FUZZ_CHECK(written >= 0 && written <= capacity);

    const QByteArray bytes = QByteArray::fromStdString(provider.ConsumeRemainingBytesAsString());
    const QByteArray encoded = bytes.toBase64();
    QByteArray decoded(HeaderUtils::Base64DecodedCapacity(encoded.size()), '\0');
    decoded.truncate(HeaderUtils::DecodeBase64(encoded, decoded.data(), decoded.size()));
    FUZZ_CHECK(decoded == bytes);
    return 0;
}

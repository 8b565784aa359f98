// GetAttachmentName of any header block is a usable file name: never empty, short, no unsafe character.
#include "FuzzCheck.h"
#include "gateway/HeaderUtils.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray name = HeaderUtils::GetAttachmentName(Bytes::SplitViews(text, '\n'));
    FUZZ_CHECK(!name.isEmpty() && name.size() <= HeaderUtils::MaxFileNameLength);
    FUZZ_CHECK(uchar(name.front()) > ' ');
    for (const char c : name)
        FUZZ_CHECK(uchar(c) >= ' ' && !std::strchr(":\\/*?\"<>|'", c));
    return 0;
}

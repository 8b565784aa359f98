// ExtractFieldParam ignores the case of the parameter name and finds a value written into a line.
#include "FuzzCheck.h"
#include "gateway/HeaderUtils.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

// Keeps the bytes that carry no meaning inside an unquoted parameter.
QByteArray Token(const QByteArray &text)
{
    QByteArray token;
    for (const char c : text) {
        if (uchar(c) > ' ' && c != '"' && c != ';' && c != '=' && c != ':')
            token += c;
    }
    return token;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    const QByteArray name = QByteArray::fromStdString(provider.ConsumeRandomLengthString());
    const QByteArray value = QByteArray::fromStdString(provider.ConsumeRandomLengthString());
    const QByteArray line = QByteArray::fromStdString(provider.ConsumeRemainingBytesAsString());

    const QByteArray found = HeaderUtils::ExtractFieldParam(line, name);
    FUZZ_CHECK(found.size() <= line.size());
    FUZZ_CHECK(HeaderUtils::ExtractFieldParam(line, HeaderUtils::UpperCase(name)) == found);

    const QByteArray wanted = Token(name);
    if (wanted.isEmpty())
        return 0;
    const QByteArray plain = Token(value);
    const QByteArray other = "X" + wanted; // a different name, so the value is not joined
    FUZZ_CHECK(HeaderUtils::ExtractFieldParam("Content-Type: a/b; " + other + "=1; " + wanted + "=" + plain,
                                              wanted) == plain);
    QByteArray quoted = value;
    quoted.replace('"', "");
    FUZZ_CHECK(HeaderUtils::ExtractFieldParam(
                   "Content-Type: a/b; " + wanted + "=\"" + quoted + "\"; " + other + "=1", wanted) ==
               quoted);
    return 0;
}

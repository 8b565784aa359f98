// The learned score's tokenizer takes any header a server sends: it stays within its bounds,
// names no token twice, and gives the same tokens however often it runs.
#include "FuzzCheck.h"
#include "learning/HeaderTokens.h"

#include <QSet>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray header(reinterpret_cast<const char *>(data), qsizetype(size));
    HeaderTokens::TTokenList tokens;
    HeaderTokens::Tokenize(header, tokens);
    FUZZ_CHECK(tokens.Size() <= HeaderTokens::MaxTokens);
    QSet<HeaderTokens::TTokenHash> seen;
    for (qsizetype i = 0; i < tokens.Size(); ++i) {
        FUZZ_CHECK(tokens.Text(i).size() <= HeaderTokens::MaxTokenLength);
        FUZZ_CHECK(tokens.Hash(i) == HeaderTokens::HashToken(tokens.Text(i)));
        FUZZ_CHECK(!seen.contains(tokens.Hash(i)));
        seen.insert(tokens.Hash(i));
    }
    // The list is reused from message to message: a second run gives the same tokens.
    const QList<QByteArray> first = tokens.ToList();
    HeaderTokens::Tokenize(header, tokens);
    FUZZ_CHECK(tokens.ToList() == first);
    return 0;
}

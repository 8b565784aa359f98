// Whatever the registry file importer accepts, exported whole and imported again, gives the same store.
#include "FuzzCheck.h"
#include "accounts/RegImport.h"
#include "accounts/regexpo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray file(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<QList<TRegImportOp>> ops = RegImport::Parse(file);
    // A file the importer rejects has nothing to round-trip.
    if (!ops)
        return 0;
    TRegNode store;
    RegImport::Apply(store, *ops);

    QList<QByteArray> lines;
    // The whole store is exported as one key under HKEY_CURRENT_USER.
    regexpo::AddKeyToRegLines(lines, Registry::HKEY_CURRENT_USER, std::make_shared<const TRegNode>(store), "",
                              true);
    const QByteArray exported = regexpo::JoinRegLines(lines);
    TRegImportError error;
    const std::optional<QList<TRegImportOp>> again = RegImport::Parse(exported, &error);
    // Whatever the exporter writes must itself be accepted.
    FUZZ_CHECK(again.has_value());
    TRegNode reimported;
    // Applied to an empty node, the reimported operations must rebuild a node equal to the first
    // store.
    RegImport::Apply(reimported, *again);
    FUZZ_CHECK(reimported == store);
    return 0;
}

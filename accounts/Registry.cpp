/*
 * Answers reads of HKEY_CLASSES_ROOT from the MIME database: only the Extension value of a key
 * directly below the content-type key can be found. SameName compares names with ASCII letters
 * folded to lower case.
 */
#include "accounts/Registry.h"

#include "base/MimeTypes.h"

namespace {

// Only the bytes A to Z are lowered; every other byte, UTF-8 ones included, stays as it is.
QByteArray FoldCase(const QByteArray &name)
{
    QByteArray folded = name;
    for (char &c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return folded;
}

} // namespace

bool Registry::SameName(const QByteArray &a, const QByteArray &b)
{
    return FoldCase(a) == FoldCase(b);
}

std::optional<QByteArray> TRegistryClassesRoot::ReadString(const QByteArray &path,
                                                           const QByteArray &valueName)
{
    const QByteArray typesKey = QByteArray(Registry::MimeContentTypeKey) + '\\';
    // The size test also rejects the content-type key itself, and that key with only a trailing
    // backslash, which would leave an empty type.
    if (path.size() <= typesKey.size() || !Registry::SameName(path.left(typesKey.size()), typesKey))
        return std::nullopt;
    const QByteArray type = path.mid(typesKey.size());
    // A backslash would address a key below a type's key, and there are none.
    if (type.contains('\\') || !Registry::SameName(valueName, Registry::MimeExtensionValue))
        return std::nullopt;
    const QByteArray extension = MimeTypes::ExtensionOf(type);
    if (extension.isEmpty())
        return std::nullopt;
    return extension;
}

#include "accounts/Registry.h"

#include <QHash>
#include <QMimeDatabase>
#include <QMimeType>

namespace {

QByteArray FoldCase(const QByteArray &name)
{
    QByteArray folded = name;
    for (char &c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return folded;
}

// Every registered MIME type name and alias, case-folded, with the extension of its type (empty
// when the type has none). Built once: a lookup without regard to case needs the whole list.
const QHash<QByteArray, QByteArray> &MimeExtensions()
{
    static const QHash<QByteArray, QByteArray> extensions = [] {
        QHash<QByteArray, QByteArray> result;
        const QList<QMimeType> types = QMimeDatabase().allMimeTypes();
        for (const QMimeType &type : types) {
            const QByteArray suffix = type.preferredSuffix().toLatin1();
            const QByteArray extension = suffix.isEmpty() ? QByteArray() : '.' + suffix;
            result.insert(FoldCase(type.name().toLatin1()), extension);
            const QStringList aliases = type.aliases();
            for (const QString &alias : aliases) {
                const QByteArray key = FoldCase(alias.toLatin1());
                if (!result.contains(key))
                    result.insert(key, extension);
            }
        }
        return result;
    }();
    return extensions;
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
    if (path.size() <= typesKey.size() || !Registry::SameName(path.left(typesKey.size()), typesKey))
        return std::nullopt;
    const QByteArray type = path.mid(typesKey.size());
    // A backslash would address a key below a type's key, and there are none.
    if (type.contains('\\') || !Registry::SameName(valueName, Registry::MimeExtensionValue))
        return std::nullopt;
    const QByteArray extension = MimeExtensions().value(FoldCase(type));
    if (extension.isEmpty())
        return std::nullopt;
    return extension;
}

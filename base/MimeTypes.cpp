#include "base/MimeTypes.h"

#include <QHash>
#include <QMimeDatabase>
#include <QMimeType>

namespace {

// Every registered MIME type name and alias, in lower case, with the extension of its type (empty
// when the type has none). Built once: a lookup without regard to case needs the whole list.
const QHash<QByteArray, QByteArray> &MimeExtensions()
{
    static const QHash<QByteArray, QByteArray> extensions = [] {
        QHash<QByteArray, QByteArray> result;
        const QList<QMimeType> types = QMimeDatabase().allMimeTypes();
        for (const QMimeType &type : types) {
            const QByteArray suffix = type.preferredSuffix().toLatin1();
            const QByteArray extension = suffix.isEmpty() ? QByteArray() : '.' + suffix;
            result.insert(type.name().toLatin1().toLower(), extension);
            const QStringList aliases = type.aliases();
            for (const QString &alias : aliases) {
                const QByteArray key = alias.toLatin1().toLower();
                if (!result.contains(key))
                    result.insert(key, extension);
            }
        }
        return result;
    }();
    return extensions;
}

} // namespace

QByteArray MimeTypes::ExtensionOf(const QByteArray &mimeType)
{
    // Most headers name no type at all: that must not load the whole MIME database (megabytes).
    if (mimeType.isEmpty())
        return {};
    return MimeExtensions().value(mimeType.toLower());
}

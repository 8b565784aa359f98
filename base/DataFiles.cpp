/*
 * Reads and writes list files of byte lines. LoadList reads the whole file, ParseList cuts the
 * text at its first NUL, and SplitLines breaks it into lines. SaveList joins the entries with CR
 * LF through FormatList and writes them with WriteFileAtomic; file failures become EFileError.
 * ReadOptions and WriteOptions keep a single "Y" or "N" entry in options.txt and absorb that
 * error.
 */
#include "base/DataFiles.h"

#include "base/AtomicWrite.h"

#include <QDir>
#include <QFile>

namespace DataFiles {

TStringList SplitLines(QByteArrayView text)
{
    TStringList lines;
    const qsizetype end = text.size();
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < end) {
        const char c = text.at(i);
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        lines.append(text.sliced(start, i - start).toByteArray());
        // Only CR directly followed by LF is one break: "a\n\rb" gives "a", "" and "b", because LF
        // and then CR are two breaks.
        i += (c == '\r' && i + 1 < end && text.at(i + 1) == '\n') ? 2 : 1;
        start = i;
    }
    // A last line without a line end is still an entry; a break at the very end leaves start equal
    // to end and adds nothing.
    if (start < end)
        lines.append(text.sliced(start).toByteArray());
    return lines;
}

TStringList ParseList(const QByteArray &text)
{
    // Everything from the first NUL on is ignored.
    const qsizetype nul = text.indexOf('\0');
    return SplitLines(QByteArrayView(text).first(nul < 0 ? text.size() : nul));
}

QByteArray FormatList(const TStringList &list)
{
    QByteArray out;
    for (const QByteArray &entry : list) {
        out += entry;
        out += "\r\n";
    }
    return out;
}

TStringList LoadList(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EFileError(
            QStringLiteral("Cannot open file %1").arg(QDir::toNativeSeparators(path)).toStdString());
    return ParseList(file.readAll());
}

void SaveList(const QString &path, const TStringList &list)
{
    if (!WriteFileAtomic(path, FormatList(list)))
        throw EFileError(
            QStringLiteral("Cannot create file %1").arg(QDir::toNativeSeparators(path)).toStdString());
}

QByteArray ReadOptions(const QString &programFolder)
{
    try {
        const TStringList entries = LoadList(QDir(programFolder).filePath(OptionsFile));
        if (!entries.isEmpty())
            return entries.first();
    } catch (const EFileError &) {
        // A missing or unreadable options file means the default.
    }
    // An empty options file also gives "Y".
    return "Y";
}

void WriteOptions(const QString &programFolder, bool doNotShowAgain)
{
    try {
        // A ticked box saves "N".
        SaveList(QDir(programFolder).filePath(OptionsFile), {doNotShowAgain ? "N" : "Y"});
    } catch (const EFileError &) {
        // Losing this preference is harmless; the old file stays as it was.
    }
}

} // namespace DataFiles

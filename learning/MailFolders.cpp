/*
 * Recognises local mail folders (mbox files, MH and maildir directories), lists their message
 * files and extracts the header block of each message for learning. FormatOf picks the format, and
 * MessageFiles lists the files to read. ReadMessageHeader reads a single MH or maildir file up to
 * its first blank line. TMboxScanner is fed an mbox in pieces and collects one raw header per
 * message, which TakeFound hands over. CleanHeaderBlock accepts or rejects such a raw block and
 * strips client bookkeeping fields, and MessageId reads the id from the cleaned result. Propose
 * sets a folder's flags from its role or, failing that, its name.
 */
#include "learning/MailFolders.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <utility>

namespace MailFolders {
namespace {

// Enough of a line to tell an mbox separator: "From ", the sender and the date.
constexpr qsizetype SeparatorProbe = 256;
// Message files are read in pieces of this size until the blank line.
constexpr qsizetype HeaderReadChunk = 16 * 1024;

// An MH message file is named by its number, so the name must be non-empty and all digits.
bool IsMessageNumber(const QString &name)
{
    return !name.isEmpty() && std::all_of(name.cbegin(), name.cend(), [](QChar c) { return c.isDigit(); });
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "From sender Wed Dec 16 06:23:18 2026": a time and a four-digit year after "From ".
bool IsSeparator(const QByteArray &line)
{
    // Body lines can begin with "From " too, so a line only counts as a separator when it also
    // holds a time and a year. In "From a@b Wed Dec 16 06:23:18 2026", "06:23" sets time and
    // "2026" sets year.
    if (!line.startsWith("From "))
        return false;
    bool time = false;
    bool year = false;
    for (qsizetype i = 5; i < line.size(); ++i) {
        if (line[i] == ':' && i >= 1 && i + 2 < line.size() && IsDigit(line[i - 1]) && IsDigit(line[i + 1]) &&
            IsDigit(line[i + 2]))
            time = true;
        // A year is four digits not preceded by a digit and beginning "19" or "20".
        if (i + 3 < line.size() && IsDigit(line[i]) && IsDigit(line[i + 1]) && IsDigit(line[i + 2]) &&
            IsDigit(line[i + 3]) && (i == 0 || !IsDigit(line[i - 1])))
            year = year || line.mid(i, 2) == "19" || line.mid(i, 2) == "20";
    }
    return time && year;
}

// length is the whole line's, since the probe may hold only its first bytes; a lone "\r" is the
// blank line of a CRLF file.
bool IsBlank(const QByteArray &probe, qsizetype length)
{
    return length == 0 || (length == 1 && probe == "\r");
}

// "Name:" with a name of printable characters; obsolete "Name :" too.
bool IsFieldLine(QByteArrayView line)
{
    // "Subject:" and "Subject :" pass; a folded line starting with a space, or a line starting
    // with ':', does not.
    qsizetype i = 0;
    while (i < line.size() && line[i] > ' ' && line[i] < 127 && line[i] != ':')
        ++i;
    if (i == 0)
        return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i < line.size() && line[i] == ':';
}

QByteArray FieldName(QByteArrayView line)
{
    // Only called on lines IsFieldLine accepted, so the colon exists; "Subject :" gives "subject".
    const qsizetype colon = line.indexOf(':');
    return line.first(colon).trimmed().toByteArray().toLower();
}

// Fields the local clients write for their own bookkeeping: flags, keywords (Thunderbird's include
// "Junk"), account keys. They never come from a server, so learning them would teach nothing.
bool IsLocalField(const QByteArray &lowerName)
{
    static const char *const names[] = {"status",        "x-status", "x-keywords",    "x-uid",
                                        "x-account-key", "x-uidl",   "content-length"};
    static const char *const prefixes[] = {"x-mozilla-", "x-evolution-", "x-claws-", "x-sylpheed-"};
    for (const char *name : names)
        if (lowerName == name)
            return true;
    for (const char *prefix : prefixes)
        if (lowerName.startsWith(prefix))
            return true;
    return false;
}

} // namespace

void Propose(TMailFolder *folder, const QString &lastName, TFolderRole role)
{
    // Only an Unknown role is guessed from the name, after trimming and lowercasing. "Junk E-mail"
    // and "Bulk Mail" become Junk by substring or prefix, while the other roles need an exact
    // name, so "Sent Items" matches but "Old Sent" stays Unknown.
    if (role == TFolderRole::Unknown) {
        const QString name = lastName.trimmed().toLower();
        const auto is = [&name](std::initializer_list<const char *> words) {
            return std::any_of(words.begin(), words.end(),
                               [&name](const char *word) { return name == QLatin1String(word); });
        };
        if (name.contains(QLatin1String("junk")) || name.contains(QLatin1String("spam")) ||
            name.startsWith(QLatin1String("bulk")))
            role = TFolderRole::Junk;
        else if (is({"trash", "bin", "deleted", "deleted items", "deleted messages"}))
            role = TFolderRole::Trash;
        else if (is({"sent", "sent items", "sent mail", "sent messages", "outbox"}))
            role = TFolderRole::Sent;
        else if (is({"drafts", "draft"}))
            role = TFolderRole::Drafts;
        else if (is({"queue", "unsent messages"}))
            role = TFolderRole::Queue;
        else if (is({"templates", "template"}))
            role = TFolderRole::Templates;
    }
    // Only Junk teaches unwanted; Sent, Trash, Drafts, Queue and Templates folders are not
    // proposed.
    folder->Unwanted = role == TFolderRole::Junk;
    folder->Proposed =
        role == TFolderRole::Unknown || role == TFolderRole::Inbox || role == TFolderRole::Junk;
}

std::optional<TFolderFormat> FormatOf(const QString &path)
{
    const QFileInfo info(path);
    // Maildir needs both cur and new; MH needs a numbered file or a .mh_sequences file.
    if (info.isDir()) {
        const QDir dir(path);
        if (QFileInfo(dir.filePath(QStringLiteral("cur"))).isDir() &&
            QFileInfo(dir.filePath(QStringLiteral("new"))).isDir())
            return TFolderFormat::Maildir;
        if (HasMessages(path, TFolderFormat::MH) ||
            QFileInfo::exists(dir.filePath(QStringLiteral(".mh_sequences"))))
            return TFolderFormat::MH;
        return std::nullopt;
    }
    // Only a regular file: opening a FIFO would wait for a writer.
    if (!info.isFile())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.isSequential())
        return std::nullopt;
    // An empty file or one not starting with "From " is no mbox.
    return file.read(5) == "From " ? std::optional(TFolderFormat::Mbox) : std::nullopt;
}

std::optional<QByteArray> CleanHeaderBlock(const QByteArray &raw)
{
    // A NUL byte means the block is not text headers.
    if (raw.contains('\0'))
        return std::nullopt;
    QList<QByteArrayView> lines;
    qsizetype start = 0;
    // Lines split on LF with a trailing CR removed, so LF and CRLF files give the same lines.
    while (start < raw.size()) {
        qsizetype end = raw.indexOf('\n', start);
        if (end < 0)
            end = raw.size();
        QByteArrayView line(raw.constData() + start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(line);
        start = end + 1;
    }
    // An mbox separator line may precede the fields; it is not a field.
    if (!lines.isEmpty() && lines.first().startsWith("From "))
        lines.removeFirst();
    if (lines.isEmpty() || !IsFieldLine(lines.first()))
        return std::nullopt;
    QByteArray out;
    // Each line gains at most one byte when its line end becomes CRLF.
    out.reserve(raw.size() + lines.size());
    qsizetype odd = 0;
    bool keep = true;
    for (const QByteArrayView line : lines) {
        // A folded line takes keep from its field, so continuations of a dropped field are dropped
        // too.
        if (!line.isEmpty() && (line[0] == ' ' || line[0] == '\t')) {
            // A folded line goes with its field.
        } else if (IsFieldLine(line)) {
            keep = !IsLocalField(FieldName(line));
        } else {
            // Lines that are neither fields nor continuations, blank lines included, are left out
            // but counted.
            ++odd;
            continue;
        }
        if (keep)
            out.append(line.data(), line.size()).append("\r\n");
    }
    // Too much that is not a header means this is not one: 10 lines with 6 odd gives 12 > 10,
    // rejected.
    if (out.isEmpty() || odd * 2 > lines.size())
        return std::nullopt;
    return out;
}

QByteArray MessageId(const QByteArray &headerBlock)
{
    qsizetype start = 0;
    while (start < headerBlock.size()) {
        qsizetype end = headerBlock.indexOf("\r\n", start);
        if (end < 0)
            end = headerBlock.size();
        const QByteArrayView line(headerBlock.constData() + start, end - start);
        if (IsFieldLine(line) && FieldName(line) == "message-id") {
            // The text after the colon plus any continuation lines, joined without their CRLF;
            // "Message-ID:\r\n <A@b>" gives "<a@b>" after trimming and lowercasing.
            QByteArray value = line.sliced(line.indexOf(':') + 1).toByteArray();
            // Its continuation lines, unfolded.
            qsizetype next = end + 2;
            while (next < headerBlock.size() && (headerBlock[next] == ' ' || headerBlock[next] == '\t')) {
                qsizetype lineEnd = headerBlock.indexOf("\r\n", next);
                if (lineEnd < 0)
                    lineEnd = headerBlock.size();
                value += headerBlock.mid(next, lineEnd - next);
                next = lineEnd + 2;
            }
            return value.trimmed().toLower();
        }
        start = end + 2;
    }
    // Empty when the block has no Message-ID field.
    return {};
}

// Chunks may end mid-line, so the probe, the line length and the partial header carry over between
// calls.
void TMboxScanner::Feed(const char *data, qsizetype size)
{
    qsizetype at = 0;
    while (at < size) {
        const char *newline = static_cast<const char *>(std::memchr(data + at, '\n', size_t(size - at)));
        const qsizetype end = newline ? newline - data : size;
        const qsizetype length = end - at;
        // Only the first SeparatorProbe bytes are kept, enough for IsSeparator and IsBlank.
        if (m_probe.size() < SeparatorProbe)
            m_probe.append(data + at, std::min(length, SeparatorProbe - m_probe.size()));
        if (m_state == TState::Header) {
            m_header.append(data + at, length);
            // An oversized header counts as skipped once; the rest of that message is ignored
            // until the next separator.
            if (m_header.size() > MaxHeaderBytes) {
                ++m_skipped;
                m_header.clear();
                m_state = TState::HeaderTooLong;
            }
        }
        m_lineLength += length;
        at = end;
        if (newline) {
            if (m_state == TState::Header)
                m_header.append('\n');
            EndLine();
            ++at;
        }
    }
}

// Decides what the line just ended means for the current state; called once per line end.
void TMboxScanner::EndLine()
{
    const bool separator = IsSeparator(m_probe);
    const bool blank = IsBlank(m_probe, m_lineLength);
    switch (m_state) {
    // Text before the first separator counts as one skipped message, however many lines it has.
    case TState::Start:
        if (separator)
            m_state = TState::Header;
        else if (!blank && !m_junkFirst) {
            m_junkFirst = true;
            ++m_skipped;
        }
        break;
    case TState::Header:
        // The separator or blank line just appended is cut off at m_lineStart, where that line
        // began.
        if (separator || blank)
            m_header.truncate(m_lineStart);
        if (separator) {
            // The header never ended: the message is cut, the next one begins.
            ++m_skipped;
        } else if (blank) {
            // An empty header means the separator was followed directly by a blank line.
            if (m_header.isEmpty())
                ++m_skipped;
            else
                m_found.append(m_header);
            m_state = TState::Body;
        }
        break;
    case TState::HeaderTooLong:
    case TState::Body:
        if (separator)
            m_state = TState::Header;
        break;
    }
    // The header survives only while still being collected; a separator starts it empty, so it
    // never holds the "From " line.
    if (m_state != TState::Header || separator)
        m_header.clear();
    m_lineStart = m_header.size();
    m_probe.clear();
    m_lineLength = 0;
}

void TMboxScanner::Finish()
{
    // A last line without a line end is ended here; a blank one cannot be told from no line, and
    // is not.
    if (m_lineLength > 0 || !m_probe.isEmpty()) {
        // A last line without its line end: a blank one cannot be told from none.
        if (m_state == TState::Header)
            m_header.append('\n');
        EndLine();
    }
    // A header still open at the end never reached its blank line and counts as skipped; Body
    // makes any later Feed wait for a separator.
    if (m_state == TState::Header) {
        ++m_skipped;
        m_header.clear();
    }
    m_state = TState::Body;
}

QList<QByteArray> TMboxScanner::TakeFound()
{
    // Hands over the headers found so far and leaves the list empty.
    return std::exchange(m_found, {});
}

TReadResult ReadMessageHeader(const QString &path, QByteArray *rawHeader)
{
    if (!QFileInfo(path).isFile())
        return TReadResult::Unreadable;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.isSequential())
        return TReadResult::Unreadable;
    QByteArray bytes;
    // May read up to one chunk past MaxHeaderBytes before giving up.
    while (bytes.size() <= MaxHeaderBytes) {
        // Rescanning the last two old bytes finds a blank line split across chunks: "...\n\r" then
        // "\n".
        const qsizetype searchFrom = std::max<qsizetype>(0, bytes.size() - 2);
        const QByteArray chunk = file.read(HeaderReadChunk);
        if (chunk.isEmpty())
            break;
        bytes += chunk;
        // A file opening with a blank line has an empty header.
        if (bytes.startsWith('\n') || bytes.startsWith("\r\n"))
            return TReadResult::Malformed;
        for (qsizetype at = bytes.indexOf('\n', searchFrom); at >= 0; at = bytes.indexOf('\n', at + 1)) {
            qsizetype next = at + 1;
            if (next < bytes.size() && bytes[next] == '\r')
                ++next;
            // LF LF or LF CR LF ends the header; the result keeps the last field's line end but
            // not the blank line.
            if (next < bytes.size() && bytes[next] == '\n') {
                *rawHeader = bytes.left(at + 1);
                return TReadResult::Ok;
            }
        }
    }
    // A read error is Unreadable; a header with no blank line within the limit is Malformed.
    if (file.error() != QFileDevice::NoError)
        return TReadResult::Unreadable;
    return TReadResult::Malformed;
}

QStringList MessageFiles(const QString &folder, TFolderFormat format)
{
    QStringList files;
    // MH files sorted by number, so "9" comes before "10"; equal numbers such as "7" and "007" go
    // by name.
    if (format == TFolderFormat::MH) {
        const QDir dir(folder);
        QList<std::pair<qulonglong, QString>> numbered;
        // System lists FIFOs and other special files too; ReadMessageHeader reports those as
        // Unreadable.
        for (const QString &name : dir.entryList(QDir::Files | QDir::System)) {
            bool ok = false;
            const qulonglong number = name.toULongLong(&ok);
            if (ok && IsMessageNumber(name))
                numbered.append({number, name});
        }
        std::sort(numbered.begin(), numbered.end());
        for (const auto &[number, name] : numbered)
            files.append(dir.filePath(name));
    } else if (format == TFolderFormat::Maildir) {
        // cur before new, each sorted by name.
        for (const char *sub : {"cur", "new"}) {
            const QDir dir(QDir(folder).filePath(QLatin1String(sub)));
            // Names beginning with a dot are no messages in a maildir.
            for (const QString &name : dir.entryList(QDir::Files | QDir::System, QDir::Name))
                files.append(dir.filePath(name));
        }
    } else {
        // An mbox is one file, read whole by the scanner.
        files.append(folder);
    }
    return files;
}

bool HasMessages(const QString &folder, TFolderFormat format)
{
    // Any non-empty mbox file counts as holding messages.
    if (format == TFolderFormat::Mbox)
        return QFileInfo(folder).size() > 0;
    if (format == TFolderFormat::MH) {
        // MH needs one all-digit file name.
        QDirIterator it(folder, QDir::Files | QDir::System);
        while (it.hasNext())
            if (IsMessageNumber(QFileInfo(it.next()).fileName()))
                return true;
        return false;
    }
    // Maildir needs any file in cur or new.
    for (const char *sub : {"cur", "new"})
        if (QDirIterator(QDir(folder).filePath(QLatin1String(sub)), QDir::Files | QDir::System).hasNext())
            return true;
    return false;
}

} // namespace MailFolders

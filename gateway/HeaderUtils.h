#pragma once

// Reading a prefetched message's header block: fields and their parameters, RFC 2047 encoded
// words (B, Q and uuencoded U), the attachment name and the mail date. Pure functions over bytes.

#include "base/Bytes.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <optional>

namespace HeaderUtils {

// The header of one message, one entry per line as the mail server sent it; continuation lines
// stay separate, so a field's value is read from its first line only. The lines are views into
// the answer that holds them, which outlives the block.
using THeaderBlock = QList<QByteArrayView>;

// Longest name SafeFileName keeps.
constexpr qsizetype MaxFileNameLength = 254;
// Most bytes one uuencoded line carries.
constexpr int UULineMaxBytes = 45;

// ASCII-only case folding and trimming of codes 0 to 32, as every routine here compares and trims.
QByteArray UpperCase(QByteArrayView text);
using Bytes::Trim;
using Bytes::TrimView;
// Digits only, at least one.
bool IsDecimal(QByteArrayView text);

// Index of the n-th line (from 0) that begins with prefix, compared case-insensitively; -1 if none.
int FindHeaderLine(const THeaderBlock &header, const QByteArray &prefix, int n);
QByteArray ExtractFieldValue(QByteArrayView line);
QByteArray ExtractFieldParam(QByteArrayView line, const QByteArray &paramName);
bool HasHeaderField(const THeaderBlock &header, const QByteArray &fieldName);
bool HasFieldParam(const THeaderBlock &header, const QByteArray &fieldName, const QByteArray &paramName);
QByteArray GetFieldParam(const THeaderBlock &header, const QByteArray &fieldName,
                         const QByteArray &paramName);
QByteArray GetHeaderField(const THeaderBlock &header, const QByteArray &fieldName);
// The same as a view into the header's line.
QByteArrayView HeaderFieldView(const THeaderBlock &header, QByteArrayView fieldName);

// File extension (with its dot) the system registers for a MIME type, or empty.
QByteArray ExtensionOfMimeType(const QByteArray &mimeType);
QByteArray SafeFileName(const QByteArray &text);
QByteArray GetAttachmentName(const THeaderBlock &header);

// Output room DecodeBase64 needs for a text of this length.
constexpr qsizetype Base64DecodedCapacity(qsizetype textLength)
{
    return textLength / 4 * 3;
}
// Decodes into output, writing at most capacity bytes; returns the number of bytes written.
qsizetype DecodeBase64(const QByteArray &text, char *output, qsizetype capacity);
QByteArray DecodeQuotedPrintable(const QByteArray &text);
// Decodes one uuencoded line into output (UULineMaxBytes long, zero-filled first); returns the
// number of bytes the line carries, at most UULineMaxBytes, or 0 for a malformed line.
int DecodeUULine(const QByteArray &line, char *output);
QByteArray DecodeEncodedWords(const QByteArray &text);
// The same, read in place when the text holds no encoded word (only trimmed then), and decoded
// into decoded otherwise: every field of every header of a listing passes here.
QByteArrayView DecodeEncodedWords(QByteArrayView text, QByteArray &decoded);

// Offset of local time from UTC at the given moment, in days.
double LocalTimeZoneOffset(const QDateTime &moment);
// Local date-time value of a mail date, 0 when it cannot be read; nullopt when its month field
// is empty, which the caller must treat as an error.
std::optional<double> ParseMailDate(const QByteArray &date);

} // namespace HeaderUtils

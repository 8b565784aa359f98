#include "gateway/HeaderUtils.h"

#include "base/MimeTypes.h"

#include <QDate>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <ctime>

namespace HeaderUtils {

namespace {

constexpr char NotInFileName[] = ":\\/*?\"<>|'";
constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char MonthNames[] = "Jan,Feb,Mar,Apr,May,Jun,Jul,Aug,Sep,Oct,Nov,Dec,";
constexpr int MonthNameWidth = 4; // "Jan," and so on
// Uuencoding writes value 0 as the grave accent, the others as "!" (1) to "_" (63).
constexpr char UUZero = '`';
constexpr char UUFirst = '!';
constexpr char UULast = '_';
constexpr int UULineMaxChars = 60;
constexpr int BitsPerChar = 6;
constexpr int BitsPerByte = 8;
constexpr int ZoneFieldLength = 5; // "+hhmm"
constexpr int MaxZoneHours = 23;
constexpr int MaxZoneMinutes = 59;
constexpr int SecondsPerMinute = 60;
constexpr int SecondsPerHour = 3600;
constexpr qint64 SecondsPerDay = 86400;
// Two-digit years: below this one they are in the 2000s, from it on in the 1900s.
constexpr int TwoDigitYearPivot = 50;
constexpr int TwoDigitYearEnd = 100;
constexpr int Century2000 = 2000;
constexpr int Century1900 = 1900;
// The date-time value counts days from this date.
constexpr qint64 DateTimeZeroJulianDay = 2415019; // 30 December 1899
constexpr int MinYear = 1;
constexpr int MaxYear = 9999;

// Date fields in the order they follow each other in a mail date.
enum TDateState
{
    dsSkip = 0,
    dsDay,
    dsMonth,
    dsYear,
    dsHour,
    dsMinute,
    dsSecond,
    dsZone,
    dsDropped
};

// Whether text begins with prefix, a to z folded on both sides.
bool StartsFolded(QByteArrayView text, QByteArrayView prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        if (Bytes::FoldAtoZ(text[i]) != Bytes::FoldAtoZ(prefix[i]))
            return false;
    }
    return true;
}

bool EqualFolded(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && StartsFolded(a, b);
}

// Index of the first line that holds the field "name:", or -1. Every header of a listing is
// looked up here several times, so nothing is copied.
int FieldLine(const THeaderBlock &header, QByteArrayView fieldName)
{
    for (int i = 0; i < header.size(); ++i) {
        const QByteArrayView line = header[i];
        if (line.size() > fieldName.size() && line[fieldName.size()] == ':' && StartsFolded(line, fieldName))
            return i;
    }
    return -1;
}

bool IsQuote(char c)
{
    return c == '"' || c == '\'';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Removes a first and last double quote; a lone double quote counts as both.
QByteArrayView StripDoubleQuotes(QByteArrayView value)
{
    if (!value.isEmpty() && value.front() == '"' && value.back() == '"')
        return value.size() < 2 ? QByteArrayView() : value.sliced(1, value.size() - 2);
    return value;
}

// Removes an enclosing pair of quotes of either kind, but only around something.
QByteArrayView StripQuotePair(QByteArrayView value)
{
    if (value.size() > 2 && IsQuote(value.front()) && IsQuote(value.back()))
        return value.sliced(1, value.size() - 2);
    return value;
}

// The value of a field line up to its first parameter, trimmed and without its double quotes.
QByteArrayView FieldValueView(QByteArrayView line)
{
    bool inQuotes = false;
    qsizetype begin = -1;
    qsizetype end = line.size();
    for (qsizetype i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"')
            inQuotes = !inQuotes;
        else if (!inQuotes && begin < 0 && c == ':')
            begin = i + 1;
        else if (!inQuotes && begin >= 0 && c == ';') {
            end = i;
            break;
        }
    }
    if (begin < 0)
        return {};
    return StripDoubleQuotes(TrimView(line.sliced(begin, end - begin)));
}

// A field's value as GetHeaderField gives it, from the field's line.
QByteArrayView HeaderFieldViewAt(const THeaderBlock &header, int index)
{
    if (index < 0)
        return {};
    return StripQuotePair(TrimView(FieldValueView(header[index])));
}
QByteArray HeaderFieldAt(const THeaderBlock &header, int index)
{
    return HeaderFieldViewAt(header, index).toByteArray();
}

// A parameter as GetFieldParam gives it, from what ExtractFieldParam found.
QByteArray ParamValue(QByteArrayView extracted)
{
    return StripQuotePair(TrimView(extracted)).toByteArray();
}

// Decimal value of a whole field with an optional sign; nullopt when it is not such a number.
std::optional<int> DecimalValue(QByteArrayView field)
{
    qsizetype i = 0;
    const bool negative = !field.isEmpty() && field.front() == '-';
    if (!field.isEmpty() && (field.front() == '-' || field.front() == '+'))
        i = 1;
    if (i == field.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < field.size(); ++i) {
        if (!IsDigit(field[i]))
            return std::nullopt;
        value = value * 10 + (field[i] - '0');
        if (value > INT_MAX)
            return std::nullopt;
    }
    return int(negative ? -value : value);
}

int DecimalOrZero(QByteArrayView field)
{
    return DecimalValue(field).value_or(0);
}

int Base64Value(char c)
{
    const char *at = c == '\0' ? nullptr : std::strchr(Base64Alphabet, c);
    return at ? int(at - Base64Alphabet) : 0; // outside the alphabet: holds its place with no bits
}

std::optional<int> UUValue(char c)
{
    if (c == UUZero || c == ' ')
        return 0;
    if (c >= UUFirst && c <= UULast)
        return c - UUFirst + 1;
    return std::nullopt;
}

std::optional<int> HexValue(char c)
{
    if (IsDigit(c))
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return std::nullopt;
}

QByteArray UpToFirstZero(const char *data, qsizetype length)
{
    return QByteArray(data, qstrnlen(data, uint(length)));
}

// Decodes the text of one encoded word in the given encoding (B, Q or U).
QByteArray DecodeWordText(char encoding, const QByteArray &text)
{
    if (text.isEmpty())
        return {};
    if (encoding == 'B') {
        QByteArray output(Base64DecodedCapacity(text.size()), '\0');
        return UpToFirstZero(output.constData(), DecodeBase64(text, output.data(), output.size()));
    }
    if (encoding == 'U') {
        std::array<char, UULineMaxBytes> output{};
        return UpToFirstZero(output.data(), DecodeUULine(text, output.data()));
    }
    QByteArray blanked = text;
    return DecodeQuotedPrintable(blanked.replace('_', ' '));
}

} // namespace

QByteArray UpperCase(QByteArrayView text)
{
    QByteArray upper = text.toByteArray();
    for (char &c : upper)
        c = Bytes::FoldAtoZ(c);
    return upper;
}

bool IsDecimal(QByteArrayView text)
{
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), IsDigit);
}

int FindHeaderLine(const THeaderBlock &header, const QByteArray &prefix, int n)
{
    int count = 0;
    for (int i = 0; i < header.size(); ++i) {
        if (StartsFolded(header[i], prefix) && count++ == n)
            return i;
    }
    return -1;
}

QByteArray ExtractFieldValue(QByteArrayView line)
{
    return FieldValueView(line).toByteArray();
}

QByteArray ExtractFieldParam(QByteArrayView line, const QByteArray &paramName)
{
    // Read as if the trimmed line ended with ";", which closes the last parameter.
    const QByteArrayView text = TrimView(line);
    const qsizetype length = text.endsWith(';') ? text.size() : text.size() + 1;
    const QByteArrayView wanted = TrimView(paramName);
    bool inQuotes = false;
    bool afterColon = false;
    bool inParams = false;
    bool matched = false;
    // A name is one run of the text since the last ";" or "=": kept as where it starts.
    qsizetype nameBegin = 0;
    qsizetype nameLength = 0;
    QByteArray result;
    for (qsizetype i = 0; i < length; ++i) {
        const char c = i < text.size() ? text[i] : ';';
        if (c == '"')
            inQuotes = !inQuotes;
        if (!inQuotes && c == ':' && !afterColon && !inParams) {
            afterColon = true;
            inParams = false;
            matched = false;
        } else if (!inQuotes && c == ';' && (afterColon || inParams)) {
            inParams = true;
            afterColon = false;
            matched = false;
            nameLength = 0;
        } else if (!inQuotes && c == '=' && inParams) {
            matched = EqualFolded(TrimView(text.sliced(nameBegin, nameLength)), wanted);
            nameLength = 0;
        } else if (matched) {
            result += c;
        } else if (inParams) {
            if (nameLength++ == 0)
                nameBegin = i;
        }
    }
    return StripDoubleQuotes(TrimView(result)).toByteArray();
}

bool HasHeaderField(const THeaderBlock &header, const QByteArray &fieldName)
{
    return FieldLine(header, fieldName) >= 0;
}

bool HasFieldParam(const THeaderBlock &header, const QByteArray &fieldName, const QByteArray &paramName)
{
    const int index = FieldLine(header, fieldName);
    return index >= 0 && !TrimView(ExtractFieldParam(header[index], paramName)).isEmpty();
}

QByteArray GetFieldParam(const THeaderBlock &header, const QByteArray &fieldName, const QByteArray &paramName)
{
    const int index = FieldLine(header, fieldName);
    if (index < 0)
        return {};
    return ParamValue(ExtractFieldParam(header[index], paramName));
}

QByteArray GetHeaderField(const THeaderBlock &header, const QByteArray &fieldName)
{
    return HeaderFieldAt(header, FieldLine(header, fieldName));
}

QByteArrayView HeaderFieldView(const THeaderBlock &header, QByteArrayView fieldName)
{
    return HeaderFieldViewAt(header, FieldLine(header, fieldName));
}

QByteArray ExtensionOfMimeType(const QByteArray &mimeType)
{
    return MimeTypes::ExtensionOf(mimeType);
}

QByteArray SafeFileName(const QByteArray &text)
{
    QByteArray name = Trim(text).left(MaxFileNameLength);
    for (char &c : name) {
        if (uchar(c) < ' ' || std::strchr(NotInFileName, c))
            c = '_';
    }
    return name;
}

QByteArray GetAttachmentName(const THeaderBlock &header)
{
    static const QByteArray contentType = "Content-Type";
    static const QByteArray contentDisposition = "Content-Disposition";
    static const QByteArray contentId = "Content-ID";
    static const QByteArray unknownName = "unknown";

    // Each field is looked up once and each parameter read once.
    const int type = FieldLine(header, contentType);
    QByteArray param;
    QByteArray name;
    int disposition = -1;
    int id = -1;
    if (type >= 0 && !TrimView(param = ExtractFieldParam(header[type], "name")).isEmpty())
        name = ParamValue(param);
    else if ((disposition = FieldLine(header, contentDisposition)) >= 0 &&
             !TrimView(param = ExtractFieldParam(header[disposition], "filename")).isEmpty())
        name = ParamValue(param);
    else if ((id = FieldLine(header, contentId)) >= 0)
        name = HeaderFieldAt(header, id);
    else if (type >= 0) {
        const QByteArray typeValue = HeaderFieldAt(header, type);
        name = typeValue + ExtensionOfMimeType(typeValue);
    } else
        name = unknownName;

    name = DecodeEncodedWords(name);
    if (!name.contains('.'))
        name += ExtensionOfMimeType(HeaderFieldAt(header, type));
    name = SafeFileName(name);
    // An empty Content-Type or a name that decodes to nothing would leave no file name at all.
    return name.isEmpty() ? unknownName : name;
}

qsizetype DecodeBase64(const QByteArray &text, char *output, qsizetype capacity)
{
    constexpr int GroupLength = 4;
    qsizetype written = 0;
    auto put = [&](int byte) {
        if (written < capacity)
            output[written++] = char(byte);
    };
    for (qsizetype g = 0; g + GroupLength <= text.size(); g += GroupLength) {
        const char *group = text.constData() + g;
        if (group[0] == '=')
            continue;
        const int bits = Base64Value(group[0]) << 18 | Base64Value(group[1]) << 12 |
                         Base64Value(group[2]) << 6 | Base64Value(group[3]);
        put(bits >> 16 & 0xFF);
        if (group[2] == '=')
            continue;
        put(bits >> 8 & 0xFF);
        if (group[3] == '=')
            continue;
        put(bits & 0xFF);
    }
    return written;
}

QByteArray DecodeQuotedPrintable(const QByteArray &text)
{
    QByteArray result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            result += text[i];
            continue;
        }
        if (text.size() - i - 1 < 2)
            break;
        const std::optional<int> high = HexValue(text[i + 1]);
        const std::optional<int> low = HexValue(text[i + 2]);
        // A soft line break and a malformed escape both give nothing.
        if (high && low)
            result += char(*high << 4 | *low);
        i += 2;
    }
    return result;
}

int DecodeUULine(const QByteArray &line, char *output)
{
    std::fill(output, output + UULineMaxBytes, '\0');
    if (line.isEmpty())
        return 0;
    const std::optional<int> count = UUValue(line[0]);
    if (!count)
        return 0;
    const qsizetype available = line.size() - 1;
    if (*count == UULineMaxBytes && available < UULineMaxChars)
        return 0; // a full line must carry all its characters
    const qsizetype chars = std::min<qsizetype>(available, UULineMaxChars);
    int bit = 0;
    for (qsizetype i = 1; i <= chars; ++i) {
        const std::optional<int> value = UUValue(line[i]);
        if (!value)
            return 0;
        for (int b = BitsPerChar - 1; b >= 0; --b, ++bit) {
            if (*value >> b & 1)
                output[bit / BitsPerByte] =
                    char(output[bit / BitsPerByte] | 1 << (BitsPerByte - 1 - bit % BitsPerByte));
        }
    }
    return std::min(*count, UULineMaxBytes);
}

namespace {
// Most header values hold no encoded word, and are only trimmed.
bool HasEncodedWord(QByteArrayView text)
{
    return text.contains("=?");
}
} // namespace

QByteArrayView DecodeEncodedWords(QByteArrayView text, QByteArray &decoded)
{
    if (!HasEncodedWord(text))
        return TrimView(text);
    decoded = DecodeEncodedWords(text.toByteArray());
    return decoded;
}

QByteArray DecodeEncodedWords(const QByteArray &text)
{
    if (!HasEncodedWord(text))
        return Trim(text);
    QByteArray s = Trim(text);
    for (;;) {
        const qsizetype start = s.indexOf("=?");
        if (start < 0)
            break;
        const qsizetype charsetEnd = s.indexOf('?', start + 2);
        if (charsetEnd < 0)
            break;
        qsizetype end = s.indexOf("?=", charsetEnd + 1);
        if (end < 0)
            break;
        // Lets the encoded text begin with "=", as in "=?x?Q?=41?=".
        const qsizetype next = s.indexOf('?', end + 1);
        if (next >= 0 && next + 1 < s.size() && s[next + 1] == '=')
            end = next;

        const QByteArray word = s.mid(charsetEnd + 1, end - charsetEnd - 1);
        char encoding = 'Q';
        if (word.size() >= 2 && word[1] == '?') {
            const char letter = Bytes::FoldAtoZ(word.front());
            if (letter == 'B' || letter == 'U')
                encoding = letter;
        }
        s.replace(start, end + 2 - start, DecodeWordText(encoding, word.mid(2)));
    }
    return s;
}

double LocalTimeZoneOffset(const QDateTime &moment)
{
    // localtime_r keeps the zone rules it has read; Qt's conversion looks at the zone file again
    // on every call, a file system call for every header of a large listing.
    const time_t seconds = time_t(moment.toSecsSinceEpoch());
    tm local{};
    if (localtime_r(&seconds, &local) == nullptr)
        return double(moment.toLocalTime().offsetFromUtc()) / SecondsPerDay;
    return double(local.tm_gmtoff) / SecondsPerDay;
}

std::optional<double> ParseMailDate(const QByteArray &date)
{
    if (date.isEmpty())
        return 0.0;

    // The state only moves on at a separator and never comes back, so each field is one run of
    // the text: a view, not a copy.
    std::array<QByteArrayView, dsDropped> fields;
    int state = IsDigit(date.front()) ? dsDay : dsSkip;
    const char *const text = date.constData();
    for (qsizetype i = 0; i < date.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '/' || c == ':') {
            // A blank after the minutes means the seconds are left out.
            if (state == dsMinute && c == ' ')
                state = dsZone;
            else if (state < dsDropped)
                ++state;
        } else if (state > dsSkip && state < dsDropped) {
            QByteArrayView &field = fields[state];
            field = field.isEmpty() ? QByteArrayView(text + i, 1)
                                    : QByteArrayView(field.data(), field.size() + 1);
        }
    }

    const QByteArrayView monthField = fields[dsMonth];
    if (monthField.isEmpty())
        return std::nullopt;
    int month = 0;
    if (IsDigit(monthField.front())) {
        month = DecimalOrZero(monthField);
    } else {
        static const QByteArray monthNames = MonthNames;
        const qsizetype position = monthNames.indexOf(monthField); // -1 when missing
        month = int(position / MonthNameWidth) + 1;
    }
    int year = DecimalOrZero(fields[dsYear]);
    if (year < TwoDigitYearPivot)
        year += Century2000;
    else if (year < TwoDigitYearEnd)
        year += Century1900;
    if (year == 0 || month == 0)
        return 0.0;

    int zoneSign = 1;
    int zoneHours = 0;
    int zoneMinutes = 0;
    const QByteArrayView zone = TrimView(fields[dsZone]);
    if (fields[dsZone] != "GMT" && zone.size() == ZoneFieldLength) {
        zoneSign = zone.front() == '-' ? -1 : 1;
        zoneHours = DecimalOrZero(zone.sliced(1, 2));
        zoneMinutes = DecimalOrZero(zone.sliced(3, 2));
    }
    if (zoneHours < 0 || zoneHours > MaxZoneHours || zoneMinutes < 0 || zoneMinutes > MaxZoneMinutes)
        return 0.0;
    const QDate day(year, month, DecimalOrZero(fields[dsDay]));
    if (year < MinYear || year > MaxYear || !day.isValid())
        return 0.0;

    // Whole seconds from the zero day, in UTC; hour, minute and second have no upper limit.
    const qint64 utcSeconds = (day.toJulianDay() - DateTimeZeroJulianDay) * SecondsPerDay +
                              qint64(DecimalOrZero(fields[dsHour])) * SecondsPerHour +
                              qint64(DecimalOrZero(fields[dsMinute])) * SecondsPerMinute +
                              DecimalOrZero(fields[dsSecond]) -
                              zoneSign * qint64(zoneHours * SecondsPerHour + zoneMinutes * SecondsPerMinute);
    const qint64 zeroToEpoch = (QDate(1970, 1, 1).toJulianDay() - DateTimeZeroJulianDay) * SecondsPerDay;
    const QDateTime moment = QDateTime::fromSecsSinceEpoch(utcSeconds - zeroToEpoch, Qt::UTC);
    return double(utcSeconds) / SecondsPerDay + LocalTimeZoneOffset(moment);
}

} // namespace HeaderUtils

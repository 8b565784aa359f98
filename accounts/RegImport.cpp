/*
 * Imports a registry export file into the stored registry tree. Parse decodes the bytes, checks
 * the header and hands the lines to TParser, which turns each key and value line into a
 * TRegImportOp. Apply replays those operations on a TRegNode tree, and ImportFile reads a file and
 * runs Apply inside TRegStore::Update. A parse error stops before anything is changed and reports
 * a 1-based line number with a reason. Only keys under HKEY_CURRENT_USER are accepted.
 */
#include "accounts/RegImport.h"

#include "accounts/regexpo.h"

#include <QFile>
#include <QStringDecoder>

namespace {

// The store keeps byte strings. A byte file gives back its own bytes; text from a UTF-16 file becomes
// Latin-1 bytes when every character fits one byte (what the writer's widened form holds), else UTF-8.
QByteArray ToStoreBytes(QStringView text)
{
    // "café" becomes four Latin-1 bytes, with é as 0xE9; a single character above 0xFF, such as
    // U+20AC, turns the whole text into UTF-8.
    for (const QChar c : text) {
        if (c.unicode() > 0xFF)
            return text.toUtf8();
    }
    return text.toLatin1();
}

bool IsBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

QStringView TrimRight(QStringView s)
{
    while (!s.isEmpty() && IsBlank(s.back()))
        s.chop(1);
    return s;
}

QStringView TrimLeft(QStringView s)
{
    while (!s.isEmpty() && IsBlank(s.front()))
        s = s.sliced(1);
    return s;
}

// Ends lines at CR, LF or CR LF, so "a\r\nb\n" gives "a" and "b". A final terminator adds no empty
// line, and empty text gives no lines. The views point into text, which must outlive them.
QList<QStringView> SplitLines(QStringView text)
{
    QList<QStringView> lines;
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text[i];
        if (c != u'\r' && c != u'\n') {
            ++i;
            continue;
        }
        lines.append(text.sliced(start, i - start));
        // A CR LF pair counts as one terminator.
        i += (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ? 2 : 1;
        start = i;
    }
    if (start < text.size())
        lines.append(text.sliced(start));
    return lines;
}

// The value of one hexadecimal digit in either case, or -1 for any other character.
int HexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// 1 to maxDigits hexadecimal digits, nothing else.
std::optional<quint32> ParseHexNumber(QStringView s, int maxDigits)
{
    // With at most 8 digits the value fits in quint32 without overflow; "1f" gives 0x1F, which is
    // 31.
    if (s.isEmpty() || s.size() > maxDigits)
        return std::nullopt;
    quint32 number = 0;
    for (const QChar c : s) {
        const int digit = HexDigit(c);
        if (digit < 0)
            return std::nullopt;
        number = number << 4 | quint32(digit);
    }
    return number;
}

// Parses the lines after the header in order and appends one operation per key or value line.
// m_key holds the path of the current key, so value lines know where they belong. m_lines is held
// by reference and must outlive the parser.
class TParser
{
  public:
    TParser(const QList<QStringView> &lines, bool version5) : m_lines(lines), m_version5(version5) {}

    std::optional<QList<TRegImportOp>> Run(TRegImportError *error)
    {
        // Starts at index 1 to skip the header that Parse has already checked. ParseHexValue may
        // advance m_index over continuation lines, and the loop then moves past them.
        for (m_index = 1; m_index < m_lines.size(); ++m_index) {
            const QStringView line = TrimRight(TrimLeft(m_lines[m_index]));
            // Set before parsing, so an error in a continued hex value reports the line on which
            // the value started.
            m_errorLine = m_index + 1;
            bool ok = true;
            // Lines are trimmed first, so indented comments, keys and values are accepted.
            if (line.isEmpty() || line.front() == u';')
                continue;
            if (line.front() == u'[')
                ok = ParseSection(line);
            else if (line.front() == u'"' || line.front() == u'@')
                ok = ParseValue(line);
            else
                ok = Fail(QStringLiteral("not a key, a value or a comment"));
            if (!ok) {
                if (error)
                    *error = TRegImportError{m_errorLine, m_reason};
                return std::nullopt;
            }
        }
        return m_ops;
    }

  private:
    bool Fail(const QString &reason)
    {
        m_reason = reason;
        return false;
    }

    bool ParseSection(QStringView line)
    {
        if (line.back() != u']')
            return Fail(QStringLiteral("a key line must end with \"]\""));
        // Strips the brackets; "[-HKEY_CURRENT_USER\Software\X]" asks for Software\X to be
        // deleted.
        QStringView inner = line.sliced(1, line.size() - 2);
        const bool remove = inner.startsWith(u'-');
        if (remove)
            inner = inner.sliced(1);
        const qsizetype slash = inner.indexOf(u'\\');
        const QStringView rootName = slash < 0 ? inner : inner.first(slash);
        const std::optional<Registry::TRootKey> root = Registry::RootFromName(ToStoreBytes(rootName));
        if (!root)
            return Fail(QStringLiteral("unknown root key \"%1\"").arg(rootName));
        if (*root != Registry::HKEY_CURRENT_USER)
            return Fail(QStringLiteral("only keys under HKEY_CURRENT_USER can be imported"));
        // A root with no path gives an empty list of names, which stands for HKEY_CURRENT_USER
        // itself.
        const std::optional<QList<QByteArray>> names =
            Registry::SplitKeyPath(slash < 0 ? QByteArray() : ToStoreBytes(inner.sliced(slash + 1)));
        if (!names)
            return Fail(QStringLiteral("bad key path (an empty key name, or deeper than %1 keys)")
                            .arg(Registry::MaxKeyDepth));
        if (remove && names->isEmpty())
            return Fail(QStringLiteral("HKEY_CURRENT_USER itself cannot be deleted"));
        m_ops.append(
            TRegImportOp{remove ? TRegImportOp::ikDeleteKey : TRegImportOp::ikCreateKey, *names, {}});
        // After a deleted key there is no current key, so any value line that follows fails until
        // the next key line.
        m_key = remove ? std::nullopt : names;
        return true;
    }

    // A double-quoted text from pos; pos ends after the closing quote.
    std::optional<QString> Quoted(QStringView line, qsizetype &pos)
    {
        QString text;
        for (++pos; pos < line.size(); ++pos) {
            const QChar c = line[pos];
            if (c == u'"') {
                ++pos;
                return text;
            }
            if (c == u'\\') {
                if (++pos >= line.size() || (line[pos] != u'\\' && line[pos] != u'"')) {
                    Fail(QStringLiteral("a backslash in a quoted text must be followed by \\ or \""));
                    return std::nullopt;
                }
            }
            text += line[pos];
        }
        Fail(QStringLiteral("missing closing double quote"));
        return std::nullopt;
    }

    bool ParseValue(QStringView line)
    {
        if (!m_key)
            return Fail(QStringLiteral("a value before any key"));
        qsizetype pos = 0;
        QString name;
        // @ names the key's default value, held as an empty name.
        if (line.front() == u'@') {
            pos = 1;
        } else {
            std::optional<QString> quoted = Quoted(line, pos);
            if (!quoted)
                return false;
            name = *quoted;
        }
        QStringView rest = TrimLeft(line.sliced(pos));
        if (!rest.startsWith(u'='))
            return Fail(QStringLiteral("missing \"=\" after the value name"));
        rest = TrimLeft(rest.sliced(1));

        // Starts as a REG_SZ set; each branch below changes the kind, the type or the data.
        TRegImportOp op{TRegImportOp::ikSetValue, *m_key,
                        TRegValue{ToStoreBytes(name), Registry::REG_SZ, {}}};
        if (rest == u"-") {
            op.Kind = TRegImportOp::ikDeleteValue;
        } else if (rest.startsWith(u'"')) {
            qsizetype textPos = 0;
            const std::optional<QString> text = Quoted(rest, textPos);
            if (!text)
                return false;
            if (textPos != rest.size())
                return Fail(QStringLiteral("text after the closing double quote"));
            // Text is stored with one terminating zero byte.
            op.Value.Data = ToStoreBytes(*text) + '\0';
        } else if (rest.startsWith(u"dword:", Qt::CaseInsensitive)) {
            const std::optional<quint32> number = ParseHexNumber(rest.sliced(6), 8);
            if (!number)
                return Fail(QStringLiteral("dword: needs 1 to 8 hexadecimal digits"));
            op.Value.Type = Registry::REG_DWORD;
            // Stored little-endian: dword:12345678 gives the bytes 78 56 34 12.
            op.Value.Data.resize(4);
            for (int i = 0; i < 4; ++i)
                op.Value.Data[i] = char(*number >> (8 * i));
        } else if (rest.startsWith(u"hex", Qt::CaseInsensitive)) {
            if (!ParseHexValue(rest.sliced(3), op.Value))
                return false;
        } else {
            return Fail(QStringLiteral("unknown value data"));
        }
        m_ops.append(op);
        return true;
    }

    // After "hex": ":" or "(N):", then bytes, possibly continued on the next lines.
    bool ParseHexValue(QStringView rest, TRegValue &value)
    {
        // Plain "hex:" means REG_BINARY; "hex(N):" takes N, read in hexadecimal, as the type.
        value.Type = Registry::REG_BINARY;
        if (rest.startsWith(u'(')) {
            const qsizetype close = rest.indexOf(u')');
            const std::optional<quint32> type =
                close < 0 ? std::nullopt : ParseHexNumber(rest.sliced(1, close - 1), 8);
            if (!type)
                return Fail(QStringLiteral("hex( needs a type of 1 to 8 hexadecimal digits and \")\""));
            value.Type = *type;
            rest = rest.sliced(close + 1);
        }
        if (!rest.startsWith(u':'))
            return Fail(QStringLiteral("missing \":\" after hex"));
        QString data = rest.sliced(1).toString();
        // A line ending in a backslash goes on in the next line, which may be indented.
        while (data.endsWith(u'\\')) {
            data.chop(1);
            // m_index moves on, so Run does not parse the continuation lines again.
            if (++m_index >= m_lines.size())
                return Fail(QStringLiteral("the file ends inside a continued value"));
            data += TrimRight(TrimLeft(m_lines[m_index]));
        }
        QByteArray bytes;
        // An empty data part, as in "hex:", gives empty data.
        if (!TrimLeft(data).isEmpty()) {
            // Each comma-separated item must be one or two hexadecimal digits; "0a, ff" gives the
            // bytes 0x0A and 0xFF.
            for (const QStringView item : QStringView(data).split(u',')) {
                const QStringView digits = TrimRight(TrimLeft(item));
                const std::optional<quint32> byte = ParseHexNumber(digits, 2);
                if (!byte)
                    return Fail(
                        QStringLiteral("hexadecimal data must be bytes of 1 or 2 digits separated by \",\""));
                bytes += char(*byte);
            }
        }
        // Version 5 keeps expandable strings widened to two bytes a character.
        if (m_version5 && value.Type == Registry::REG_EXPAND_SZ) {
            if (bytes.size() % 2 != 0)
                return Fail(
                    QStringLiteral("hex(2) data of a version 5 file must have an even number of bytes"));
            // Decodes the UTF-16LE bytes and stores the text the same way as any quoted string;
            // other value types keep their bytes as given.
            QStringDecoder decoder(QStringDecoder::Utf16LE);
            bytes = ToStoreBytes(QString(decoder.decode(bytes)));
        }
        value.Data = bytes;
        return true;
    }

    const QList<QStringView> &m_lines;
    const bool m_version5;
    qsizetype m_index = 0;
    int m_errorLine = 0;
    QString m_reason;
    // The current key's path; empty until the first key line, and again after a key deletion.
    std::optional<QList<QByteArray>> m_key;
    QList<TRegImportOp> m_ops;
};

} // namespace

namespace RegImport {

std::optional<QList<TRegImportOp>> Parse(const QByteArray &file, TRegImportError *error)
{
    // Both file kinds share one parser on QString: a byte file is read as Latin-1, which maps every
    // byte to one character and back again unchanged.
    QString text;
    // A UTF-16LE byte-order mark marks a version 5 file written as text; the mark is dropped
    // before decoding.
    const bool utf16 = file.startsWith("\xFF\xFE");
    if (utf16) {
        QStringDecoder decoder(QStringDecoder::Utf16LE);
        text = decoder.decode(QByteArrayView(file).sliced(2));
    } else {
        text = QString::fromLatin1(file);
    }
    const QList<QStringView> lines = SplitLines(text);
    const QStringView header = lines.isEmpty() ? QStringView() : TrimRight(lines.first());
    const bool version5 = header == QLatin1String(regexpo::HeaderVersion5);
    if (!version5 && (utf16 || header != QLatin1String(regexpo::HeaderVersion4))) {
        if (error)
            *error = TRegImportError{1, utf16 ? QStringLiteral("a UTF-16 file must start with \"%1\"")
                                                    .arg(QLatin1String(regexpo::HeaderVersion5))
                                              : QStringLiteral("not a registry file: the first line must be "
                                                               "\"%1\" or \"%2\"")
                                                    .arg(QLatin1String(regexpo::HeaderVersion4),
                                                         QLatin1String(regexpo::HeaderVersion5))};
        return std::nullopt;
    }
    // The lines are views into text, which stays alive until Run returns.
    return TParser(lines, version5).Run(error);
}

void Apply(TRegNode &root, const QList<TRegImportOp> &ops)
{
    // Operations are replayed in file order, so a later delete undoes an earlier create or set of
    // the same key.
    for (const TRegImportOp &op : ops) {
        switch (op.Kind) {
        case TRegImportOp::ikCreateKey:
            root.Create(op.Key);
            break;
        case TRegImportOp::ikDeleteKey:
            root.Delete(op.Key);
            break;
        case TRegImportOp::ikSetValue:
            // Setting a value creates its key when the key is missing.
            root.Create(op.Key).SetValue(op.Value.Name, op.Value.Type, op.Value.Data);
            break;
        case TRegImportOp::ikDeleteValue:
            // Deleting a value of a missing key does nothing.
            if (TRegNode *key = root.Find(op.Key))
                key->DeleteValue(op.Value.Name);
            break;
        }
    }
}

bool ImportFile(const QString &fileName, QString *error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("Cannot open file %1").arg(fileName);
        return false;
    }
    TRegImportError parseError;
    const std::optional<QList<TRegImportOp>> ops = Parse(file.readAll(), &parseError);
    if (!ops) {
        if (error)
            *error = QStringLiteral("line %1: %2").arg(parseError.Line).arg(parseError.Reason);
        return false;
    }
    // The whole import is applied in one update. The lambda always reports success, so the result
    // and any error come from TRegStore::Update.
    return TRegStore::Update(
        [&ops](TRegNode &root) {
            Apply(root, *ops);
            return true;
        },
        error);
}

} // namespace RegImport

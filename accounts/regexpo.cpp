#include "accounts/regexpo.h"

#include "base/DataFiles.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QStringEncoder>

namespace regexpo {

namespace {

// After byte 25, 50, 75, ... a hexadecimal line ends with a backslash and goes on in the next line.
constexpr int BytesPerContinuation = 25;

QByteArray HexByte(char c)
{
    return QByteArray(1, c).toHex().toUpper();
}

// Between double quotes, backslashes are doubled and a double quote gets a backslash before it.
QByteArray QuoteText(const QByteArray &text)
{
    return '"' + DoubleBackslashes(text).replace('"', "\\\"") + '"';
}

// A REG_SZ goes between double quotes only when that gives back exactly its bytes on import: one
// terminating zero and no other, and no line break.
bool IsPlainText(const QByteArray &data)
{
    if (data.isEmpty() || data.back() != '\0')
        return false;
    const QByteArrayView text = QByteArrayView(data).first(data.size() - 1);
    return !text.contains('\0') && !text.contains('\r') && !text.contains('\n');
}

class TKeyWriter
{
  public:
    TKeyWriter(QList<QByteArray> &lines, qsizetype position, const QByteArray &rootName,
               std::shared_ptr<const TRegNode> hive, bool withSubkeys, bool version5, bool utf16)
        : m_lines(lines), m_position(position), m_rootName(rootName), m_hive(std::move(hive)),
          m_withSubkeys(withSubkeys), m_version5(version5), m_utf16(utf16)
    {
    }

    void WriteKeySection(const QByteArray &keyPath)
    {
        TRegKey key;
        if (!key.OpenRead(m_hive, keyPath))
            return;
        Insert(QByteArray());
        Insert(SectionHeader(m_rootName, keyPath));
        QByteArray name;
        for (int i = 0; key.EnumValue(i, &name); ++i) {
            for (const QByteArray &line : ValueLines(*key.Value(name), m_version5))
                Insert(line);
        }
        QList<QByteArray> subkeys;
        for (int i = 0; key.EnumKey(i, &name); ++i)
            subkeys.append(name);
        key.Close();
        if (!m_withSubkeys)
            return;
        for (const QByteArray &subkey : subkeys)
            WriteKeySection(keyPath.isEmpty() ? subkey : keyPath + '\\' + subkey);
    }

    static QByteArray SectionHeader(const QByteArray &rootName, const QByteArray &keyPath)
    {
        // The root itself (only tarnreg exports it) has no backslash after its name.
        return '[' + rootName + (keyPath.isEmpty() ? QByteArray() : '\\' + keyPath) + ']';
    }

  private:
    void Insert(const QByteArray &line) { m_lines.insert(++m_position, FileLine(line, m_utf16)); }

    QList<QByteArray> &m_lines;
    qsizetype m_position;
    const QByteArray m_rootName;
    const std::shared_ptr<const TRegNode> m_hive;
    const bool m_withSubkeys;
    const bool m_version5;
    const bool m_utf16;
};

// A UTF-16 export file starts with this byte order mark (little-endian), as the importer expects.
constexpr char Utf16Mark[] = "\xFF\xFE";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

int WindowsVersionCode()
{
    return 7;
}

QByteArray HeaderForVersion(int versionCode)
{
    return versionCode == 5 || versionCode == 6 ? HeaderVersion5 : HeaderVersion4;
}

QByteArray DoubleBackslashes(const QByteArray &text)
{
    QByteArray doubled = text;
    for (qsizetype i = doubled.size() - 1; i >= 0; --i) {
        if (doubled[i] == '\\')
            doubled.insert(i, '\\');
    }
    return doubled;
}

QList<QByteArray> ValueLines(const TRegValue &value, bool version5)
{
    const QByteArray namePart = value.Name.isEmpty() ? QByteArray("@") : QuoteText(value.Name);
    const QByteArray &data = value.Data;
    if (value.Type == Registry::REG_SZ && IsPlainText(data))
        return {namePart + '=' + QuoteText(data.first(data.size() - 1))};
    if (value.Type == Registry::REG_DWORD && data.size() == 4) {
        const quint32 number = quint32(uchar(data[0])) | quint32(uchar(data[1])) << 8 |
                               quint32(uchar(data[2])) << 16 | quint32(uchar(data[3])) << 24;
        return {namePart + "=dword:" + QByteArray::number(number, 16).toUpper().rightJustified(8, '0')};
    }

    // Everything else is hexadecimal; the importer gives back exactly these bytes and this type.
    QByteArray line = namePart + '=';
    const bool widened = value.Type == Registry::REG_EXPAND_SZ && version5;
    if (value.Type == Registry::REG_BINARY)
        line += "hex:";
    else
        line += "hex(" + QByteArray::number(value.Type, 16) + "):";
    QList<QByteArray> lines;
    for (qsizetype j = 0; j < data.size(); ++j) {
        line += HexByte(data[j]);
        if (widened)
            line += ",00";
        if (j == data.size() - 1)
            break;
        line += ',';
        if (j > 0 && j % BytesPerContinuation == 0) {
            lines.append(line + '\\');
            line.clear();
        }
    }
    lines.append(line);
    return lines;
}

bool IsDeletionLine(const QByteArray &line)
{
    qsizetype pos = 0;
    const auto skipBlanks = [&] {
        while (pos < line.size() && IsBlank(line[pos]))
            ++pos;
    };
    skipBlanks();
    if (pos < line.size() && line[pos] == '@') {
        ++pos;
    } else if (pos < line.size() && line[pos] == '"') {
        // The quoted name, with the importer's two escapes.
        for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
            if (line[pos] == '\\')
                ++pos;
        }
        if (pos >= line.size())
            return false;
        ++pos;
    } else {
        return false;
    }
    skipBlanks();
    if (pos >= line.size() || line[pos] != '=')
        return false;
    ++pos;
    skipBlanks();
    if (pos >= line.size() || line[pos] != '-')
        return false;
    ++pos;
    skipBlanks();
    return pos == line.size();
}

TRegFileLines DecodeRegFile(const QByteArray &bytes)
{
    if (!bytes.startsWith(Utf16Mark))
        return {DataFiles::SplitLines(bytes), false};
    QStringDecoder decoder(QStringDecoder::Utf16LE);
    const QString text = decoder.decode(QByteArrayView(bytes).sliced(2));
    return {DataFiles::SplitLines(text.toUtf8()), true};
}

QByteArray EncodeRegFile(const TRegFileLines &file)
{
    const QByteArray text = JoinRegLines(file.Lines);
    if (!file.Utf16)
        return text;
    QStringEncoder encoder(QStringEncoder::Utf16LE);
    return Utf16Mark + QByteArray(encoder.encode(QString::fromUtf8(text)));
}

QByteArray FileLine(const QByteArray &bytes, bool utf16)
{
    return utf16 ? QString::fromLatin1(bytes).toUtf8() : bytes;
}

void AddKeyToRegLines(QList<QByteArray> &lines, Registry::TRootKey root, std::shared_ptr<const TRegNode> hive,
                      const QByteArray &keyPath, bool withSubkeys, bool utf16)
{
    QByteArray path = keyPath;
    if (path.endsWith('\\'))
        path.chop(1);
    // An empty file has no header to write after; it is treated as a new file.
    if (lines.isEmpty())
        lines.append(HeaderForVersion(WindowsVersionCode()));
    const QByteArray rootName = Registry::RootName(root);
    const QByteArray section = FileLine(TKeyWriter::SectionHeader(rootName, path), utf16);
    bool saved = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines[i].contains(section))
            continue;
        // A section line followed by a deletion line does not hold the key; one without a next line
        // does not either. A value whose text holds "=-" is no deletion line.
        if (i + 1 < lines.size() && !IsDeletionLine(lines[i + 1]))
            saved = true;
        ++i;
    }
    if (saved)
        return;
    TKeyWriter writer(lines, 0, rootName, std::move(hive), withSubkeys, lines.first() == HeaderVersion5,
                      utf16);
    writer.WriteKeySection(path);
}

QByteArray JoinRegLines(const QList<QByteArray> &lines)
{
    QByteArray text;
    for (const QByteArray &line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

void SaveKeyToRegFile(Registry::TRootKey root, const QByteArray &keyPath, const QString &fileName,
                      bool withSubkeys)
{
    TRegFileLines file;
    QFile existing(fileName);
    if (existing.exists()) {
        if (!existing.open(QIODevice::ReadOnly))
            throw EFileError(
                QStringLiteral("Cannot open file %1").arg(QDir::toNativeSeparators(fileName)).toStdString());
        file = DecodeRegFile(existing.readAll());
        existing.close();
    }
    std::shared_ptr<const TRegNode> hive;
    if (root == Registry::HKEY_CURRENT_USER) {
        // An unreadable store holds no key to save, like a missing key.
        if (std::optional<TRegNode> tree = TRegStore::Load())
            hive = std::make_shared<const TRegNode>(std::move(*tree));
    }
    AddKeyToRegLines(file.Lines, root, std::move(hive), keyPath, withSubkeys, file.Utf16);

    if (!Registry::WritePrivateFile(fileName, EncodeRegFile(file)))
        throw EFileError(
            QStringLiteral("Cannot create file %1").arg(QDir::toNativeSeparators(fileName)).toStdString());
}

} // namespace regexpo

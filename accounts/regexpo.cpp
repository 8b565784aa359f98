#include "accounts/regexpo.h"

#include "review/DataFiles.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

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
               std::shared_ptr<const TRegNode> hive, bool withSubkeys, bool version5)
        : m_lines(lines), m_position(position), m_rootName(rootName), m_hive(std::move(hive)),
          m_withSubkeys(withSubkeys), m_version5(version5)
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
    void Insert(const QByteArray &line) { m_lines.insert(++m_position, line); }

    QList<QByteArray> &m_lines;
    qsizetype m_position;
    const QByteArray m_rootName;
    const std::shared_ptr<const TRegNode> m_hive;
    const bool m_withSubkeys;
    const bool m_version5;
};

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

void AddKeyToRegLines(QList<QByteArray> &lines, Registry::TRootKey root, std::shared_ptr<const TRegNode> hive,
                      const QByteArray &keyPath, bool withSubkeys)
{
    QByteArray path = keyPath;
    if (path.endsWith('\\'))
        path.chop(1);
    // An empty file has no header to write after; it is treated as a new file.
    if (lines.isEmpty())
        lines.append(HeaderForVersion(WindowsVersionCode()));
    const QByteArray rootName = Registry::RootName(root);
    const QByteArray section = TKeyWriter::SectionHeader(rootName, path);
    bool saved = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines[i].contains(section))
            continue;
        // A section line followed by a deletion line does not hold the key; one without a next line
        // does not either.
        if (i + 1 < lines.size() && !lines[i + 1].contains("=-"))
            saved = true;
        ++i;
    }
    if (saved)
        return;
    TKeyWriter writer(lines, 0, rootName, std::move(hive), withSubkeys, lines.first() == HeaderVersion5);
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
    QList<QByteArray> lines;
    QFile existing(fileName);
    if (existing.exists()) {
        if (!existing.open(QIODevice::ReadOnly))
            throw EFileError(
                QStringLiteral("Cannot open file %1").arg(QDir::toNativeSeparators(fileName)).toStdString());
        lines = DataFiles::SplitLines(existing.readAll());
        existing.close();
    }
    std::shared_ptr<const TRegNode> hive;
    if (root == Registry::HKEY_CURRENT_USER) {
        // An unreadable store holds no key to save, like a missing key.
        if (std::optional<TRegNode> tree = TRegStore::Load())
            hive = std::make_shared<const TRegNode>(std::move(*tree));
    }
    AddKeyToRegLines(lines, root, std::move(hive), keyPath, withSubkeys);

    QSaveFile file(fileName);
    const QByteArray bytes = JoinRegLines(lines);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw EFileError(
            QStringLiteral("Cannot create file %1").arg(QDir::toNativeSeparators(fileName)).toStdString());
}

} // namespace regexpo

/*
 * Keeps HKEY_CURRENT_USER as a TRegNode tree in one text file and opens keys on it through TRegKey
 * handles. TRegStore::Format and TRegStore::Parse turn a tree into that text and back, using
 * Quote, TypeWord and HexBytes on the way out and TLineReader, ParseTypeWord and ParseHexBytes on
 * the way in. Load reads the file. Update reloads it, changes it and saves it while holding a lock
 * file, so each change starts from what is on disk. A TRegKey keeps a shared, const snapshot of a
 * whole tree and points at one node inside it; writes go through Update and then reattach the
 * handle to the tree as saved.
 */
#include "accounts/RegStore.h"

#include "accounts/Registry.h"
#include "base/AtomicWrite.h"
#include "base/DataFolder.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QStandardPaths>

#include <algorithm>
#include <cctype>

namespace {

// File name inside the user data folder; the lock file is this name plus ".lock".
constexpr char StoreFileName[] = "registry.txt";
// Parse requires this exact text as the first line that is neither blank nor a comment.
constexpr char StoreHeader[] = "tarnwick-registry 1";
// The lock is held for one reload-change-save; a holder that died leaves it stale after this long.
constexpr int LockWaitMs = 10000;
// Passed to QLockFile::setStaleLockTime, so a lock whose holder died is taken over once it is
// older than this.
constexpr int StaleLockMs = 30000;

// Pairs a root key with its printed name for RootName and RootFromName.
struct TRootNameEntry
{
    Registry::TRootKey Root;
    const char *Name;
};

constexpr TRootNameEntry RootNames[] = {
    {Registry::HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
    {Registry::HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
    {Registry::HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
    {Registry::HKEY_USERS, "HKEY_USERS"},
    {Registry::HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"},
    {Registry::HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
    {Registry::HKEY_DYN_DATA, "HKEY_DYN_DATA"},
};

// Store file texts: printable ASCII stays readable, everything else is a \xHH escape, so any byte
// string survives and the file stays plain ASCII.
QByteArray Quote(const QByteArray &bytes)
{
    // Example: byte 0x0A gives u >> 4 = 0 and u & 0xF = 10, so it is written as \x0A.
    static constexpr char Digits[] = "0123456789ABCDEF";
    QByteArray out;
    // Two extra bytes leave room for the surrounding quotes; escapes can still make the text grow.
    out.reserve(bytes.size() + 2);
    out += '"';
    for (const char c : bytes) {
        const uchar u = uchar(c);
        // Quote and backslash are escaped so that TLineReader::Quoted can find the closing quote.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += Digits[u >> 4];
            out += Digits[u & 0xF];
        }
    }
    out += '"';
    return out;
}

QByteArray HexBytes(const QByteArray &bytes)
{
    // Example: bytes 0A FF give "0A,FF". Empty data gives an empty string, so the line reads
    // "hex:" and ParseHexBytes returns empty bytes for it.
    return bytes.toHex(',').toUpper();
}

QByteArray TypeWord(quint32 type)
{
    switch (type) {
    case Registry::REG_SZ:
        return "sz";
    case Registry::REG_EXPAND_SZ:
        return "expand_sz";
    case Registry::REG_BINARY:
        return "binary";
    case Registry::REG_DWORD:
        return "dword";
    default:
        // Every other type is written as a decimal number, REG_NONE included ("0"). ParseTypeWord
        // reads the number back unchanged.
        return QByteArray::number(type);
    }
}

void FormatKey(const TRegNode &node, QList<QByteArray> &path, bool isRoot, QByteArray &out)
{
    // The root has no names, so its "key" line is bare. It is written only when the root has
    // values, because Parse attaches lines that come before any key line to the root anyway.
    if (!isRoot || !node.Values.isEmpty()) {
        out += "key";
        for (const QByteArray &name : path) {
            out += ' ';
            out += Quote(name);
        }
        out += '\n';
    }
    for (const TRegValue &value : node.Values) {
        out += "  ";
        out += Quote(value.Name);
        out += ' ';
        out += TypeWord(value.Type);
        out += ' ';
        // Only text that ends in a zero is quoted, written without that zero; Parse appends it
        // again. Example: "abc\0" is written as "abc". Text without a final zero is written as
        // hex.
        const bool text = (value.Type == Registry::REG_SZ || value.Type == Registry::REG_EXPAND_SZ) &&
                          !value.Data.isEmpty() && value.Data.back() == '\0';
        if (text) {
            out += Quote(value.Data.first(value.Data.size() - 1));
        } else if (value.Type == Registry::REG_DWORD && value.Data.size() == 4) {
            // Little-endian: bytes 78 56 34 12 become 0x12345678, padded to 8 digits, which is the
            // only length Parse accepts. DWORD data of any other size is written as hex.
            const quint32 number = quint32(uchar(value.Data[0])) | quint32(uchar(value.Data[1])) << 8 |
                                   quint32(uchar(value.Data[2])) << 16 | quint32(uchar(value.Data[3])) << 24;
            out += "0x" + QByteArray::number(number, 16).toUpper().rightJustified(8, '0');
        } else {
            out += "hex:" + HexBytes(value.Data);
        }
        out += '\n';
    }
    // Depth-first, parents before children, so on reading each key line comes after its parent's.
    // path is shared through the recursion and gets back its old length after each subkey.
    for (const TRegNode &subkey : node.Subkeys) {
        path.append(subkey.Name);
        FormatKey(subkey, path, false, out);
        path.removeLast();
    }
}

// Reads the tokens of one store file line.
class TLineReader
{
  public:
    // Keeps a reference, so the reader must not outlive the line it was given.
    explicit TLineReader(const QByteArray &line) : m_line(line) {}

    void SkipBlanks()
    {
        while (m_pos < m_line.size() && (m_line[m_pos] == ' ' || m_line[m_pos] == '\t'))
            ++m_pos;
    }
    bool AtEnd()
    {
        SkipBlanks();
        return m_pos >= m_line.size();
    }
    // Skips blanks first and returns '\0' at the end of the line, so callers can test the next
    // token without reading it.
    char Peek() { return AtEnd() ? '\0' : m_line[m_pos]; }
    // Reads up to the next blank, so at the end of the line it returns an empty word.
    QByteArray Word()
    {
        SkipBlanks();
        const qsizetype start = m_pos;
        while (m_pos < m_line.size() && m_line[m_pos] != ' ' && m_line[m_pos] != '\t')
            ++m_pos;
        return m_line.mid(start, m_pos - start);
    }
    std::optional<QByteArray> Quoted()
    {
        SkipBlanks();
        if (m_pos >= m_line.size() || m_line[m_pos] != '"')
            return std::nullopt;
        ++m_pos;
        QByteArray out;
        while (m_pos < m_line.size()) {
            const char c = m_line[m_pos++];
            if (c == '"')
                return out;
            if (c != '\\') {
                if (uchar(c) < 0x20 || uchar(c) >= 0x7F)
                    return std::nullopt;
                out += c;
                continue;
            }
            if (m_pos >= m_line.size())
                return std::nullopt;
            const char e = m_line[m_pos++];
            if (e == '"' || e == '\\') {
                out += e;
            } else if (e == 'x' && m_pos + 2 <= m_line.size()) {
                bool ok = false;
                const uint byte = m_line.mid(m_pos, 2).toUInt(&ok, 16);
                // The isxdigit checks make sure exactly two hex digits follow \x, whatever forms
                // toUInt would accept on its own.
                if (!ok || !std::isxdigit(uchar(m_line[m_pos])) || !std::isxdigit(uchar(m_line[m_pos + 1])))
                    return std::nullopt;
                out += char(byte);
                m_pos += 2;
            } else {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

  private:
    const QByteArray &m_line;
    qsizetype m_pos = 0;
};

std::optional<quint32> ParseTypeWord(const QByteArray &word)
{
    // Named types are tried first. A digit-only word such as "4" still parses, through the number
    // branch, to the same type as "dword".
    for (quint32 type = Registry::REG_SZ; type <= Registry::REG_DWORD; ++type) {
        if (word == TypeWord(type))
            return type;
    }
    if (word.isEmpty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool ok = false;
    // ok is false when the number does not fit in 32 bits: "4294967296" is refused.
    const quint32 type = word.toUInt(&ok, 10);
    return ok ? std::optional<quint32>(type) : std::nullopt;
}

std::optional<QByteArray> ParseHexBytes(const QByteArray &text)
{
    if (text.isEmpty())
        return QByteArray();
    QByteArray out;
    for (const QByteArray &item : text.split(',')) {
        // Each byte must be exactly two hex digits in either case. An empty item, as in "0A,,FF"
        // or after a trailing comma, fails.
        if (item.size() != 2 || !std::isxdigit(uchar(item[0])) || !std::isxdigit(uchar(item[1])))
            return std::nullopt;
        out += char(item.toUInt(nullptr, 16));
    }
    return out;
}

constexpr QFile::Permissions OwnerOnly = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions OwnerOnlyFolder = OwnerOnly | QFile::ExeOwner;

// Returns false so that callers can write "return Fail(...)". error may be null.
bool Fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

} // namespace

QByteArray Registry::RootName(TRootKey root)
{
    for (const TRootNameEntry &entry : RootNames) {
        if (entry.Root == root)
            return entry.Name;
    }
    // Empty for a value that is not in RootNames.
    return QByteArray();
}

std::optional<Registry::TRootKey> Registry::RootFromName(const QByteArray &name)
{
    for (const TRootNameEntry &entry : RootNames) {
        if (SameName(name, entry.Name))
            return entry.Root;
    }
    return std::nullopt;
}

std::optional<QList<QByteArray>> Registry::SplitKeyPath(const QByteArray &path)
{
    QByteArray trimmed = path;
    // Only one trailing backslash is dropped. "a\\" gives ["a"], "a\\\\" leaves "a\\", whose
    // second name is empty and so refused. An empty path or a lone backslash means the root
    // itself.
    if (trimmed.endsWith('\\'))
        trimmed.chop(1);
    if (trimmed.isEmpty())
        return QList<QByteArray>();
    const QList<QByteArray> names = trimmed.split('\\');
    if (names.size() > MaxKeyDepth)
        return std::nullopt;
    for (const QByteArray &name : names) {
        if (name.isEmpty())
            return std::nullopt;
    }
    return names;
}

bool Registry::MakePrivateFolder(const QString &folder)
{
    const QFileInfo info(folder);
    if (info.isDir())
        return true;
    // Parent folders are made with default permissions; only the last folder is owner-only. A
    // failed mkdir still succeeds when the folder now exists, for example when another process
    // made it in the meantime.
    return QDir().mkpath(info.absolutePath()) &&
           (QDir().mkdir(info.absoluteFilePath(), OwnerOnlyFolder) || QFileInfo(folder).isDir());
}

// Masking with 0600 clears every group and other bit, so a file with mode 0644 is rewritten as
// 0600.
bool Registry::WritePrivateFile(const QString &path, const QByteArray &bytes)
{
    // A file that already has a stricter mode keeps it.
    return WriteFileAtomic(path, bytes, nullptr, FileModeOf(path, 0600) & 0600);
}

// ---- TRegNode ----

const TRegValue *TRegNode::FindValue(const QByteArray &name) const
{
    // Linear search using SameName; the first match wins.
    for (const TRegValue &value : Values) {
        if (Registry::SameName(value.Name, name))
            return &value;
    }
    return nullptr;
}

void TRegNode::SetValue(const QByteArray &name, quint32 type, const QByteArray &data)
{
    // A replaced value keeps the name it had, including its case. Only type and data change.
    for (TRegValue &value : Values) {
        if (Registry::SameName(value.Name, name)) {
            value.Type = type;
            value.Data = data;
            return;
        }
    }
    // New values are appended, which keeps enumeration in insertion order.
    Values.append(TRegValue{name, type, data});
}

bool TRegNode::DeleteValue(const QByteArray &name)
{
    // Removes one match only; SetValue never lets two names match within a key.
    for (qsizetype i = 0; i < Values.size(); ++i) {
        if (Registry::SameName(Values[i].Name, name)) {
            Values.removeAt(i);
            return true;
        }
    }
    return false;
}

const TRegNode *TRegNode::FindSubkey(const QByteArray &name) const
{
    for (const TRegNode &subkey : Subkeys) {
        if (Registry::SameName(subkey.Name, name))
            return &subkey;
    }
    return nullptr;
}

TRegNode *TRegNode::FindSubkey(const QByteArray &name)
{
    return const_cast<TRegNode *>(std::as_const(*this).FindSubkey(name));
}

// push_back may reallocate Subkeys, so pointers to this node's subkeys or their descendants are
// invalid after a new key is added. Parse and Create use only the reference this returns.
TRegNode &TRegNode::CreateSubkey(const QByteArray &name)
{
    if (TRegNode *existing = FindSubkey(name))
        return *existing;
    Subkeys.push_back(TRegNode{name, {}, {}});
    return Subkeys.back();
}

bool TRegNode::DeleteSubkey(const QByteArray &name)
{
    const auto it = std::find_if(Subkeys.begin(), Subkeys.end(), [&name](const TRegNode &subkey) {
        return Registry::SameName(subkey.Name, name);
    });
    if (it == Subkeys.end())
        return false;
    Subkeys.erase(it);
    return true;
}

const TRegNode *TRegNode::Find(const QList<QByteArray> &names) const
{
    const TRegNode *node = this;
    for (const QByteArray &name : names) {
        node = node->FindSubkey(name);
        if (!node)
            return nullptr;
    }
    return node;
}

TRegNode *TRegNode::Find(const QList<QByteArray> &names)
{
    return const_cast<TRegNode *>(std::as_const(*this).Find(names));
}

TRegNode &TRegNode::Create(const QList<QByteArray> &names)
{
    TRegNode *node = this;
    // Each step returns the existing key or a new one, so an existing path leaves the tree
    // unchanged.
    for (const QByteArray &name : names)
        node = &node->CreateSubkey(name);
    return *node;
}

bool TRegNode::Delete(const QList<QByteArray> &names)
{
    if (names.isEmpty())
        return false;
    // The parent is looked up by every name but the last. When the parent is missing, nothing is
    // deleted.
    TRegNode *parent = Find(names.first(names.size() - 1));
    return parent && parent->DeleteSubkey(names.last());
}

bool TRegNode::operator==(const TRegNode &other) const
{
    // Subkeys are compared recursively.
    return Name == other.Name && Values == other.Values && Subkeys == other.Subkeys;
}

// ---- TRegStore ----

QString TRegStore::FilePath()
{
    return DataFolder::UserFolder() + QLatin1Char('/') + QLatin1String(StoreFileName);
}

QByteArray TRegStore::Format(const TRegNode &root)
{
    // The header line comes first, then comment lines that Parse skips, then the tree.
    QByteArray out = StoreHeader;
    out +=
        "\n# HKEY_CURRENT_USER of Tarnwick and tarnreg: a \"key\" line for every key, its values below it\n"
        "# (name, type, data: \"text\" with its terminating zero, 0x number, hex: bytes), all in "
        "enumeration\n"
        "# order. Edit only while neither program runs.\n";
    QList<QByteArray> path;
    FormatKey(root, path, true, out);
    return out;
}

std::optional<TRegNode> TRegStore::Parse(const QByteArray &text, QString *error)
{
    TRegNode root;
    // Value lines go to current. It starts at the root and is replaced on every key line.
    TRegNode *current = &root;
    bool headerSeen = false;
    bool rootKeySeen = false;
    // Counts every physical line, blank and comment lines included, so messages point to the line
    // an editor shows.
    int lineNumber = 0;
    // Records "line N: reason" and returns nullopt for a one-line exit.
    const auto failAt = [&](const QString &reason) {
        Fail(error, QStringLiteral("line %1: %2").arg(lineNumber).arg(reason));
        return std::nullopt;
    };
    for (QByteArray line : text.split('\n')) {
        ++lineNumber;
        // A file saved by an editor with CR LF line ends reads the same.
        if (line.endsWith('\r'))
            line.chop(1);
        TLineReader reader(line);
        // Indented comments are skipped too, because AtEnd and Peek skip leading blanks.
        if (reader.AtEnd() || reader.Peek() == '#')
            continue;
        if (!headerSeen) {
            // The whole line is compared, so a header with leading blanks or trailing text is
            // refused.
            if (line != StoreHeader)
                return failAt(QStringLiteral("not a Tarnwick registry file"));
            headerSeen = true;
            continue;
        }
        if (reader.Peek() == '"') {
            const std::optional<QByteArray> name = reader.Quoted();
            const std::optional<quint32> type = ParseTypeWord(reader.Word());
            if (!name || !type)
                return failAt(QStringLiteral("bad value name or type"));
            // A second value with the same name in a key is refused; names are compared by
            // SameName.
            if (current->FindValue(*name))
                return failAt(QStringLiteral("value listed twice"));
            std::optional<QByteArray> data;
            if (reader.Peek() == '"') {
                data = reader.Quoted();
                if (data)
                    data->append('\0');
            } else {
                const QByteArray word = reader.Word();
                if (word.startsWith("hex:")) {
                    data = ParseHexBytes(word.mid(4));
                } else if (word.startsWith("0x") && word.size() == 10) {
                    const QByteArray digits = word.mid(2);
                    if (std::all_of(digits.begin(), digits.end(),
                                    [](char c) { return std::isxdigit(uchar(c)); })) {
                        const quint32 number = digits.toUInt(nullptr, 16);
                        data = QByteArray(4, '\0');
                        for (int i = 0; i < 4; ++i)
                            (*data)[i] = char(number >> (8 * i));
                    }
                }
            }
            // data is still unset for any other data form. Leftover tokens after the data are
            // refused too.
            if (!data || !reader.AtEnd())
                return failAt(QStringLiteral("bad value data"));
            current->Values.append(TRegValue{*name, *type, *data});
            continue;
        }
        if (reader.Word() != "key")
            return failAt(QStringLiteral("unknown line"));
        QList<QByteArray> names;
        while (!reader.AtEnd()) {
            const std::optional<QByteArray> name = reader.Quoted();
            // A backslash in a name is refused because SplitKeyPath would split it into two names.
            if (!name || name->isEmpty() || name->contains('\\'))
                return failAt(QStringLiteral("bad key name"));
            names.append(*name);
        }
        if (names.size() > Registry::MaxKeyDepth)
            return failAt(QStringLiteral("key path too deep"));
        if (names.isEmpty()) {
            // A bare "key" line is accepted once, before any subkey, which is the only place
            // FormatKey writes it.
            if (rootKeySeen || !root.Subkeys.empty())
                return failAt(QStringLiteral("key listed twice"));
            rootKeySeen = true;
            current = &root;
            continue;
        }
        // A key follows its parent, so a missing parent or an existing key means a damaged file.
        TRegNode *parent = root.Find(names.first(names.size() - 1));
        if (!parent || parent->FindSubkey(names.last()))
            return failAt(QStringLiteral("key listed twice or before its parent"));
        current = &parent->CreateSubkey(names.last());
    }
    // Text with no header at all, including empty text, is not a store file. Load treats only a
    // missing file as an empty store.
    if (!headerSeen) {
        Fail(error, QStringLiteral("not a Tarnwick registry file"));
        return std::nullopt;
    }
    return root;
}

std::optional<TRegNode> TRegStore::Load(QString *error)
{
    QFile file(FilePath());
    if (!file.exists())
        return TRegNode();
    if (!file.open(QIODevice::ReadOnly)) {
        Fail(error, QStringLiteral("Cannot open file %1").arg(file.fileName()));
        return std::nullopt;
    }
    QString reason;
    // The reason from Parse is prefixed with the file name.
    std::optional<TRegNode> root = Parse(file.readAll(), &reason);
    if (!root)
        Fail(error, QStringLiteral("%1: %2").arg(file.fileName(), reason));
    return root;
}

bool TRegStore::Update(const std::function<bool(TRegNode &root)> &change, QString *error, TRegNode *saved)
{
    const QString path = FilePath();
    // The lock file lives in the same folder as the store, so the folder must exist first.
    if (!Registry::MakePrivateFolder(QFileInfo(path).absolutePath()))
        return Fail(error, QStringLiteral("Cannot create folder %1").arg(QFileInfo(path).absolutePath()));
    const QString lockPath = path + QStringLiteral(".lock");
    QLockFile lock(lockPath);
    lock.setStaleLockTime(StaleLockMs);
    // Waits up to LockWaitMs. The lock is released when lock is destroyed, on every return path
    // below.
    if (!lock.tryLock(LockWaitMs))
        return Fail(error, QStringLiteral("The registry store %1 is locked").arg(path));
    // The lock holds no account data, but it is the store's and goes with it.
    QFile::setPermissions(lockPath, OwnerOnly);
    // The store is reloaded under the lock so that writes by the other program since the caller
    // last read are kept. A file that cannot be read is never overwritten.
    std::optional<TRegNode> root = Load(error);
    if (!root)
        return false;
    if (!change(*root))
        return Fail(error, QStringLiteral("Nothing was changed"));
    // change has run; the tree is saved before *saved is filled, so *saved is set only when the
    // file was written.
    if (!Registry::WritePrivateFile(path, Format(*root)))
        return Fail(error, QStringLiteral("Cannot create file %1").arg(path));
    if (saved)
        *saved = std::move(*root);
    return true;
}

// ---- TRegKey ----

bool TRegKey::Attach(std::shared_ptr<const TRegNode> hive, const QList<QByteArray> &names)
{
    // The node is looked up before any member is set, so a failed Attach leaves the handle as
    // Close left it.
    const TRegNode *node = hive->Find(names);
    if (!node)
        return false;
    m_hive = std::move(hive);
    // m_node points into the tree that m_hive keeps alive. The tree is const, so the pointer stays
    // valid while the handle holds it.
    m_node = node;
    m_names = names;
    return true;
}

bool TRegKey::OpenRead(Registry::TRootKey root, const QByteArray &path)
{
    Close();
    const std::optional<QList<QByteArray>> names = Registry::SplitKeyPath(path);
    if (!names)
        return false;
    if (root == Registry::HKEY_CLASSES_ROOT) {
        // The MIME view holds only the type keys that carry an extension, each with that one value.
        const std::optional<QByteArray> extension =
            TRegistryClassesRoot::ReadString(names->join('\\'), Registry::MimeExtensionValue);
        if (!extension)
            return false;
        // A one-node tree holding only that value, as REG_SZ with its terminating zero. It has no
        // subkeys and m_names stays empty.
        TRegNode node;
        node.SetValue(Registry::MimeExtensionValue, Registry::REG_SZ, *extension + '\0');
        m_hive = std::make_shared<const TRegNode>(std::move(node));
        m_node = m_hive.get();
        return true;
    }
    if (root != Registry::HKEY_CURRENT_USER)
        return false;
    std::optional<TRegNode> hive = TRegStore::Load();
    // The handle reads a snapshot taken now; later saves by others do not show through it.
    return hive && Attach(std::make_shared<const TRegNode>(std::move(*hive)), *names);
}

bool TRegKey::OpenWrite(Registry::TRootKey root, const QByteArray &path)
{
    Close();
    const std::optional<QList<QByteArray>> names = Registry::SplitKeyPath(path);
    if (root != Registry::HKEY_CURRENT_USER || !names)
        return false;
    std::optional<TRegNode> hive = TRegStore::Load();
    if (!hive)
        return false;
    // A missing key is created under the lock. The tree as saved becomes the snapshot, so the new
    // key is in it.
    if (!hive->Find(*names)) {
        TRegNode saved;
        if (!TRegStore::Update(
                [&names](TRegNode &tree) {
                    tree.Create(*names);
                    return true;
                },
                nullptr, &saved))
            return false;
        hive = std::move(saved);
    }
    m_writable = Attach(std::make_shared<const TRegNode>(std::move(*hive)), *names);
    return m_writable;
}

bool TRegKey::OpenRead(std::shared_ptr<const TRegNode> hive, const QByteArray &path)
{
    Close();
    const std::optional<QList<QByteArray>> names = Registry::SplitKeyPath(path);
    // A null hive or a bad path fails before Attach.
    return hive && names && Attach(std::move(hive), *names);
}

void TRegKey::Close()
{
    m_hive.reset();
    m_node = nullptr;
    m_names.clear();
    m_writable = false;
}

bool TRegKey::QueryValue(const QByteArray &name, quint32 *type, quint32 *size) const
{
    // With a null buffer only the type and size are filled.
    return QueryValueData(name, nullptr, 0, type, size);
}

bool TRegKey::QueryValueData(const QByteArray &name, char *buffer, quint32 bufferSize, quint32 *type,
                             quint32 *size) const
{
    const TRegValue *value = m_node ? m_node->FindValue(name) : nullptr;
    if (!value)
        return false;
    if (type)
        *type = value->Type;
    if (size)
        *size = quint32(value->Data.size());
    if (!buffer)
        return true;
    // *size is already set, so a caller can retry with a buffer that big. Example: 10 bytes of
    // data with bufferSize 8 returns false and *size = 10.
    if (quint32(value->Data.size()) > bufferSize)
        return false;
    std::copy(value->Data.begin(), value->Data.end(), buffer);
    return true;
}

std::optional<TRegValue> TRegKey::Value(const QByteArray &name) const
{
    const TRegValue *value = m_node ? m_node->FindValue(name) : nullptr;
    return value ? std::optional<TRegValue>(*value) : std::nullopt;
}

bool TRegKey::SetValue(const QByteArray &name, quint32 type, const QByteArray &data)
{
    if (!m_node || !m_writable)
        return false;
    // The path is captured by the change, which finds the key again in the reloaded tree; the
    // handle's snapshot may be out of date.
    const QList<QByteArray> names = m_names;
    TRegNode saved;
    const bool done = TRegStore::Update(
        [&](TRegNode &tree) {
            TRegNode *key = tree.Find(names);
            if (!key)
                return false; // deleted by another program since it was opened
            key->SetValue(name, type, data);
            return true;
        },
        nullptr, &saved);
    if (done)
        Attach(std::make_shared<const TRegNode>(std::move(saved)), names);
    return done;
}

bool TRegKey::EnumKey(int index, QByteArray *name) const
{
    // index is checked against zero before it is cast to size_t.
    if (!m_node || index < 0 || size_t(index) >= m_node->Subkeys.size())
        return false;
    *name = m_node->Subkeys[size_t(index)].Name;
    return true;
}

bool TRegKey::EnumValue(int index, QByteArray *name) const
{
    if (!m_node || index < 0 || index >= m_node->Values.size())
        return false;
    *name = m_node->Values[index].Name;
    return true;
}

int TRegKey::SubkeyCount() const
{
    // Counts come from the snapshot, so they match EnumKey and EnumValue on the same handle.
    return m_node ? int(m_node->Subkeys.size()) : 0;
}

int TRegKey::ValueCount() const
{
    return m_node ? int(m_node->Values.size()) : 0;
}

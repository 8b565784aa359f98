#pragma once

// The registry on Linux: HKEY_CURRENT_USER is an in-memory key tree persisted as one text file in
// the user's configuration folder; HKEY_CLASSES_ROOT is the read-only MIME view of Registry.h;
// every other root opens as missing. No operation raises or shows anything: failures are results.

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Registry {

enum TRootKey : quint8
{
    HKEY_CLASSES_ROOT,
    HKEY_CURRENT_USER,
    HKEY_LOCAL_MACHINE,
    HKEY_USERS,
    HKEY_PERFORMANCE_DATA,
    HKEY_CURRENT_CONFIG,
    HKEY_DYN_DATA,
};

// Value types the program tells apart; any other 32-bit type number is kept as it is.
inline constexpr quint32 REG_NONE = 0;
inline constexpr quint32 REG_SZ = 1;
inline constexpr quint32 REG_EXPAND_SZ = 2;
inline constexpr quint32 REG_BINARY = 3;
inline constexpr quint32 REG_DWORD = 4;

// Deeper paths are refused, as the platform refuses them; it also bounds every recursion over a tree.
inline constexpr int MaxKeyDepth = 512;

// "HKEY_CURRENT_USER" and so on.
QByteArray RootName(TRootKey root);
// The root of a name, compared without regard to case; nullopt for anything else.
std::optional<TRootKey> RootFromName(const QByteArray &name);

// The key names of a backslash-separated path: empty for the root itself, one trailing backslash
// allowed; nullopt when a name is empty or the path is deeper than MaxKeyDepth.
std::optional<QList<QByteArray>> SplitKeyPath(const QByteArray &path);

// The store and the account backup hold login names and servers, so they are for their owner's eyes
// only. Creates folder and the folders above it; the folder itself, when it is new, is open to its
// owner alone. False when it cannot be created.
bool MakePrivateFolder(const QString &folder);
// Writes the file whole (a new file renamed over the old), readable and writable by its owner only;
// an existing file with a stricter mode keeps it. False when it cannot be written: the old file stays.
bool WritePrivateFile(const QString &path, const QByteArray &bytes);

} // namespace Registry

struct TRegValue
{
    QByteArray Name; // empty: the key's default value
    quint32 Type = Registry::REG_NONE;
    QByteArray Data;

    bool operator==(const TRegValue &other) const
    {
        return Name == other.Name && Type == other.Type && Data == other.Data;
    }
};

// One key of a tree with its values and subkeys, both in insertion order (the enumeration order).
// Lookups compare names without regard to case; a name keeps the case it was created with.
class TRegNode
{
  public:
    QByteArray Name;
    QList<TRegValue> Values;
    std::vector<TRegNode> Subkeys;

    const TRegValue *FindValue(const QByteArray &name) const;
    // Replaces the data and type of an existing value in place; a new value goes last.
    void SetValue(const QByteArray &name, quint32 type, const QByteArray &data);
    bool DeleteValue(const QByteArray &name);

    const TRegNode *FindSubkey(const QByteArray &name) const;
    TRegNode *FindSubkey(const QByteArray &name);
    TRegNode &CreateSubkey(const QByteArray &name);
    bool DeleteSubkey(const QByteArray &name);

    // The key at names below this one; nullptr when missing.
    const TRegNode *Find(const QList<QByteArray> &names) const;
    TRegNode *Find(const QList<QByteArray> &names);
    // Creates every missing key on the way.
    TRegNode &Create(const QList<QByteArray> &names);
    // Deletes the key with its subkeys; false when it is missing. The empty list (this key) is never deleted.
    bool Delete(const QList<QByteArray> &names);

    // Exact equality: byte-exact names and the same order everywhere.
    bool operator==(const TRegNode &other) const;
    bool operator!=(const TRegNode &other) const { return !(*this == other); }
};

// HKEY_CURRENT_USER on disk. Readers see whole files only: every save writes a new file and renames it
// over the old one, and reload-change-save runs under a lock file so that Tarnwick and tarnreg never
// lose each other's writes.
class TRegStore
{
  public:
    // "registry.txt" in $XDG_CONFIG_HOME/tarnwick/, else ~/.config/tarnwick/.
    static QString FilePath();

    // The stored tree; a missing file is an empty store. nullopt, with the reason, when the file
    // cannot be read or is not a store file: then nothing may be saved over it either.
    static std::optional<TRegNode> Load(QString *error = nullptr);

    // Reloads the store under the lock, runs change on it and saves the result when change returns
    // true. False, with the reason, when the store cannot be locked, read or saved (nothing changed)
    // or when change declined. On success, *saved (when given) is the tree as saved.
    static bool Update(const std::function<bool(TRegNode &root)> &change, QString *error = nullptr,
                       TRegNode *saved = nullptr);

    // The file text of a tree and back. Parse fails on anything Format would not write, apart from
    // comments, blank lines, indentation and CR LF line ends.
    static QByteArray Format(const TRegNode &root);
    static std::optional<TRegNode> Parse(const QByteArray &text, QString *error = nullptr);
};

// An open key: the operations the account store and the export writer use. A handle reads the store
// as it was when the handle was opened (or last wrote through it), so an enumeration by index sees
// one unchanging list; writes go straight to the store.
class TRegKey
{
  public:
    TRegKey() = default;
    TRegKey(TRegKey &&) = default;
    TRegKey &operator=(TRegKey &&) = default;

    // Opens an existing key; false when it is missing or its store cannot be read.
    bool OpenRead(Registry::TRootKey root, const QByteArray &path);
    // Opens the key, creating it and the keys above it when missing; false when that cannot be saved.
    // Only HKEY_CURRENT_USER can be written.
    bool OpenWrite(Registry::TRootKey root, const QByteArray &path);
    // Opens a key of a tree held in memory, for reading.
    bool OpenRead(std::shared_ptr<const TRegNode> hive, const QByteArray &path);
    void Close();
    bool IsOpen() const { return m_node != nullptr; }

    // Type and data size of a value (the default value for the empty name); false when missing.
    bool QueryValue(const QByteArray &name, quint32 *type, quint32 *size) const;
    // Also copies the data into buffer; false when the value is missing or its data is longer than
    // bufferSize. *type and *size are filled whenever the value exists.
    bool QueryValueData(const QByteArray &name, char *buffer, quint32 bufferSize, quint32 *type = nullptr,
                        quint32 *size = nullptr) const;
    std::optional<TRegValue> Value(const QByteArray &name) const;

    // Creates or replaces the value; false when the handle is not open for writing, the key has been
    // deleted meanwhile, or the store cannot be saved.
    bool SetValue(const QByteArray &name, quint32 type, const QByteArray &data);

    // The subkey or value name at index (from 0) of the enumeration order; false past the end.
    bool EnumKey(int index, QByteArray *name) const;
    bool EnumValue(int index, QByteArray *name) const;
    int SubkeyCount() const;
    int ValueCount() const;

  private:
    bool Attach(std::shared_ptr<const TRegNode> hive, const QList<QByteArray> &names);

    std::shared_ptr<const TRegNode> m_hive;
    const TRegNode *m_node = nullptr;
    QList<QByteArray> m_names;
    bool m_writable = false;
};

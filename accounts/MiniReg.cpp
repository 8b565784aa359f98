/*
 * Implements the single-path registry helpers on top of TRegKey. Each value call first splits the
 * path at its last backslash with SplitValuePath, then opens the key for reading or writing and
 * sets or queries the value. The text routines wrap the data routines and add or remove one
 * trailing zero byte. The list routines open a key for reading and join the names it enumerates.
 */
#include "accounts/MiniReg.h"

namespace MiniReg {
namespace {

// Splits at the last backslash; false when there is none.
bool SplitValuePath(const QByteArray &valuePath, QByteArray *keyPath, QByteArray *valueName)
{
    // LastCharPos is 1-based, so pos is the index just past the backslash: for "Software\App\Size"
    // pos is 13, which gives the key "Software\App" and the value "Size". A leading backslash
    // gives an empty key path.
    const int pos = LastCharPos('\\', valuePath);
    if (pos == 0)
        return false;
    *keyPath = valuePath.first(pos - 1);
    *valueName = valuePath.sliced(pos);
    return true;
}

} // namespace

int LastCharPos(char c, const QByteArray &text)
{
    return int(text.lastIndexOf(c)) + 1;
}

bool WriteRegData(Registry::TRootKey root, const QByteArray &valuePath, quint32 type, const QByteArray &data)
{
    QByteArray keyPath;
    QByteArray valueName;
    if (!SplitValuePath(valuePath, &keyPath, &valueName))
        return false;
    TRegKey key;
    if (!key.OpenWrite(root, keyPath))
        return false;
    return key.SetValue(valueName, type, data);
}

bool ReadRegData(Registry::TRootKey root, const QByteArray &valuePath, quint32 expectedType, QByteArray *data)
{
    data->clear();
    QByteArray keyPath;
    QByteArray valueName;
    if (!SplitValuePath(valuePath, &keyPath, &valueName))
        return false;
    TRegKey key;
    if (!key.OpenRead(root, keyPath))
        return false;
    quint32 type = 0;
    quint32 size = 0;
    if (!key.QueryValue(valueName, &type, &size))
        return false;
    // The first query yields only the size; the buffer is sized to it before the data is fetched,
    // and the type is checked only after the second query.
    QByteArray buffer(qsizetype(size), '\0');
    if (!key.QueryValueData(valueName, buffer.data(), size, &type, &size) || type != expectedType)
        return false;
    *data = buffer;
    return true;
}

bool WriteRegText(Registry::TRootKey root, const QByteArray &valuePath, const QByteArray &text)
{
    return WriteRegData(root, valuePath, Registry::REG_SZ, text + '\0');
}

bool ReadRegText(Registry::TRootKey root, const QByteArray &valuePath, QByteArray *text)
{
    text->clear();
    QByteArray data;
    if (!ReadRegData(root, valuePath, Registry::REG_SZ, &data))
        return false;
    data.chop(1);
    *text = data;
    return true;
}

bool ListRegNames(Registry::TRootKey root, const QByteArray &keyPath, QByteArray *text, bool subkeys)
{
    text->clear();
    TRegKey key;
    if (!key.OpenRead(root, keyPath))
        return false;
    QByteArray name;
    for (int index = 0; subkeys ? key.EnumKey(index, &name) : key.EnumValue(index, &name); ++index) {
        // A name this long ends the listing without failing: the names gathered so far stay in
        // text and the result is still true.
        if (name.size() >= NameBufferSize)
            break;
        if (index > 0)
            *text += "\r\n";
        *text += name;
    }
    return true;
}

bool ListRegSubkeys(Registry::TRootKey root, const QByteArray &keyPath, QByteArray *text)
{
    return ListRegNames(root, keyPath, text, true);
}

} // namespace MiniReg

#pragma once

// Small registry routines that address a value by one path string: the key path, a backslash and
// the value name. None raises or shows anything; a failed call returns false and leaves its output
// empty.

#include "accounts/RegStore.h"

#include <QByteArray>

namespace MiniReg {

// Enumeration stops at the first name that does not fit this buffer, terminating zero included.
inline constexpr int NameBufferSize = 1024;

// The 1-based position of the last c in text; 0 when absent.
int LastCharPos(char c, const QByteArray &text);

// Creates or opens the key of valuePath and sets the named value (the default value when the path
// ends with a backslash). False when the path has no backslash or the value cannot be set.
bool WriteRegData(Registry::TRootKey root, const QByteArray &valuePath, quint32 type, const QByteArray &data);
// The data of the value at valuePath; false (data empty) when the key or the value is missing or
// its type is not expectedType.
bool ReadRegData(Registry::TRootKey root, const QByteArray &valuePath, quint32 expectedType,
                 QByteArray *data);

// A REG_SZ value of text followed by one zero byte.
bool WriteRegText(Registry::TRootKey root, const QByteArray &valuePath, const QByteArray &text);
// A REG_SZ value's text: its data less the last byte.
bool ReadRegText(Registry::TRootKey root, const QByteArray &valuePath, QByteArray *text);

// The subkey names (subkeys true) or value names of a key in enumeration order, joined by CR LF.
// True once the key was opened.
bool ListRegNames(Registry::TRootKey root, const QByteArray &keyPath, QByteArray *text, bool subkeys);
bool ListRegSubkeys(Registry::TRootKey root, const QByteArray &keyPath, QByteArray *text);

} // namespace MiniReg

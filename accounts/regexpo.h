#pragma once

// The registry export writer: adds a key, with its values and optionally its subkeys, to a registry
// export file (the account backup accounts.bck), once per key.

#include "accounts/RegStore.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

namespace regexpo {

inline constexpr char HeaderVersion5[] = "Windows Registry Editor Version 5.00";
inline constexpr char HeaderVersion4[] = "REGEDIT4";

// The small code of the operating system's version; every system but Windows is "any other
// platform" (7), so new files get the REGEDIT4 header here.
int WindowsVersionCode();
// The header of a new file for a version code: version 5 on codes 5 and 6, else REGEDIT4.
QByteArray HeaderForVersion(int versionCode);

// text with every backslash doubled.
QByteArray DoubleBackslashes(const QByteArray &text);

// The lines of one value: name part, "=", data part, split by the hexadecimal continuation rule.
// version5 selects the widened form of REG_EXPAND_SZ.
QList<QByteArray> ValueLines(const TRegValue &value, bool version5);

// Adds the key at keyPath of hive (the tree of root) to the lines of an export file, unless they
// already hold it. Empty lines get the header of a new file first. A key missing from hive (or a
// null hive) adds nothing.
void AddKeyToRegLines(QList<QByteArray> &lines, Registry::TRootKey root, std::shared_ptr<const TRegNode> hive,
                      const QByteArray &keyPath, bool withSubkeys);

// The file's lines, each followed by CR LF.
QByteArray JoinRegLines(const QList<QByteArray> &lines);

// Adds the key of the registry to the export file fileName (created when missing) and writes the file
// back whole, also when nothing was added. Throws EFileError "Cannot open file <path>" when the file
// cannot be read and "Cannot create file <path>" when it cannot be written; the file then stays as it was.
void SaveKeyToRegFile(Registry::TRootKey root, const QByteArray &keyPath, const QString &fileName,
                      bool withSubkeys);

} // namespace regexpo

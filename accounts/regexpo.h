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

// True for a line that deletes a value: its name part, "=" and "-", nothing else.
bool IsDeletionLine(const QByteArray &line);

// The lines of an export file. Those of a UTF-16 file (as the importer reads it) are held in UTF-8
// and the file is written back in UTF-16, so the file keeps its encoding.
struct TRegFileLines
{
    QList<QByteArray> Lines;
    bool Utf16 = false;
};
TRegFileLines DecodeRegFile(const QByteArray &bytes);
QByteArray EncodeRegFile(const TRegFileLines &file);
// A line of the writer's bytes as the lines of a file of that kind hold it: in a UTF-16 file each
// byte is one character, which the importer gives back as that byte.
QByteArray FileLine(const QByteArray &bytes, bool utf16);

// Adds the key at keyPath of hive (the tree of root) to the lines of an export file, unless they
// already hold it. Empty lines get the header of a new file first. A key missing from hive (or a
// null hive) adds nothing. utf16: the lines are those of a UTF-16 file (TRegFileLines).
void AddKeyToRegLines(QList<QByteArray> &lines, Registry::TRootKey root, std::shared_ptr<const TRegNode> hive,
                      const QByteArray &keyPath, bool withSubkeys, bool utf16 = false);

// The file's lines, each followed by CR LF.
QByteArray JoinRegLines(const QList<QByteArray> &lines);

// Adds the key of the registry to the export file fileName (created when missing) and writes the file
// back whole, in its own encoding, for its owner only, also when nothing was added. Throws EFileError
// "Cannot open file <path>" when the file cannot be read and "Cannot create file <path>" when it cannot
// be written; the file then stays as it was.
void SaveKeyToRegFile(Registry::TRootKey root, const QByteArray &keyPath, const QString &fileName,
                      bool withSubkeys);

} // namespace regexpo

#pragma once

// The importer of registry export files (what "tarnreg /s" runs): a whole file is read and checked
// first, then applied to HKEY_CURRENT_USER in one save, so a bad line changes nothing.

#include "accounts/RegStore.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

struct TRegImportOp
{
    enum TKind : quint8
    {
        ikCreateKey,
        ikDeleteKey,
        ikSetValue,
        ikDeleteValue
    };
    TKind Kind = ikCreateKey;
    QList<QByteArray> Key; // key names below HKEY_CURRENT_USER
    TRegValue Value;       // the value to set, or only its name to delete
};

struct TRegImportError
{
    int Line = 0; // 1-based; 0 when the error belongs to no line
    QString Reason;
};

namespace RegImport {

// Reads "REGEDIT4" files as bytes and "Windows Registry Editor Version 5.00" files as bytes or as
// UTF-16LE with a byte order mark. nullopt, with the first bad line, when anything is malformed.
std::optional<QList<TRegImportOp>> Parse(const QByteArray &file, TRegImportError *error = nullptr);

void Apply(TRegNode &root, const QList<TRegImportOp> &ops);

// Parses fileName and applies it to the store in one save. On failure the store is unchanged and
// *error says why ("line 3: ..." for a malformed line).
bool ImportFile(const QString &fileName, QString *error = nullptr);

} // namespace RegImport

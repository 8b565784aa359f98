#pragma once

// The "[section]" and key=value files: Claws Mail's accountrc, getmail's rc files, and the GKeyFile
// and KConfig files of Evolution and KMail.

#include "accounts/ClientConfigFile.h"

namespace ClientConfigs {

struct TSection
{
    QByteArray Name;
    int First = 0; // the header line
    int End = 0;   // one past the last line
};

QList<TSection> Sections(const QList<QByteArray> &lines);
std::optional<TSection> FindSection(const QList<QByteArray> &lines, const QByteArray &name);
// The section's values as written, keys in lower case.
QHash<QByteArray, QByteArray> Values(const QList<QByteArray> &lines, const TSection &section);
// Sets key=value pairs inside a section (replacing or adding after its last value) and removes keys.
void SetValues(QList<QByteArray> *lines, const TSection &section, const TKeyValues &set,
               const QList<QByteArray> &remove, const QByteArray &separator);

// GKeyFile and KConfig escape a value's backslash, line breaks, tab and a leading blank the same way.
QByteArray IniUnescape(const QByteArray &value);
QByteArray IniEscape(const QByteArray &value);
// The groups of an ini-style file by name, values unescaped, keys in lower case.
QHash<QByteArray, QHash<QByteArray, QByteArray>> IniGroups(const QList<QByteArray> &lines);
// Sets values group by group, each group looked up again since the previous one may have grown.
void SetIniValues(QList<QByteArray> *lines, const QList<QPair<QByteArray, TKeyValues>> &groups);

} // namespace ClientConfigs

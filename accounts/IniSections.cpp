/*
 * Reads and edits files made of "[section]" headers and key=value lines, working on a list of
 * lines. Sections marks each section's span of lines, Values and IniGroups read keys in lower
 * case, and SetValues and SetIniValues rewrite, add or delete lines in place. Offsets change after
 * every edit, so section spans must be worked out again after each change. IniEscape and
 * IniUnescape convert single values to and from the escaped form written in the file.
 */
#include "accounts/IniSections.h"

#include <QSet>

namespace ClientConfigs {
namespace {

// A header is any trimmed line that is bracketed at both ends.
bool IsHeader(const QByteArray &trimmed)
{
    return trimmed.startsWith('[') && trimmed.endsWith(']');
}

// Where a value line's '=' stands; -1 for a comment or a line without a key.
qsizetype EqualsOf(const QByteArray &body)
{
    // The '=' is searched in the untrimmed body, so the position it returns matches the line. An
    // '=' at position 0 means no key, and comment lines are skipped even when they hold an '='.
    const QByteArray trimmed = body.trimmed();
    const qsizetype equals = body.indexOf('=');
    return equals <= 0 || trimmed.startsWith('#') || trimmed.startsWith(';') ? -1 : equals;
}

} // namespace

// Each header closes the section before it, and the last section runs to the end of the lines.
// Lines before the first header belong to no section.
QList<TSection> Sections(const QList<QByteArray> &lines)
{
    QList<TSection> sections;
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray body = Body(lines[i]).trimmed();
        if (IsHeader(body)) {
            if (!sections.isEmpty())
                sections.last().End = i;
            // The name is trimmed inside the brackets, so "[ General ]" gives "General".
            sections.append({body.mid(1, body.size() - 2).trimmed(), i, int(lines.size())});
        }
    }
    return sections;
}

// When several sections share a name, only the first is returned.
std::optional<TSection> FindSection(const QList<QByteArray> &lines, const QByteArray &name)
{
    for (const TSection &section : Sections(lines))
        if (section.Name == name)
            return section;
    return std::nullopt;
}

// A key written twice keeps its later value.
QHash<QByteArray, QByteArray> Values(const QList<QByteArray> &lines, const TSection &section)
{
    QHash<QByteArray, QByteArray> values;
    for (int i = section.First + 1; i < section.End; ++i) {
        const QByteArray body = Body(lines[i]);
        const qsizetype equals = EqualsOf(body);
        if (equals < 0)
            continue;
        values.insert(body.left(equals).trimmed().toLower(), body.mid(equals + 1).trimmed());
    }
    return values;
}

// Walks the section backwards, so removing a line never shifts the lines still to be visited. Keys
// match without regard to case, and every matching line is rewritten. A rewritten line keeps the
// key's original spelling and its own line ending.
void SetValues(QList<QByteArray> *lines, const TSection &section, const TKeyValues &set,
               const QList<QByteArray> &remove, const QByteArray &separator)
{
    const QByteArray end = LineEnd(*lines);
    QSet<QByteArray> done;
    int last = section.First;
    for (int i = section.End - 1; i > section.First; --i) {
        const QByteArray body = Body((*lines)[i]);
        const qsizetype equals = EqualsOf(body);
        if (equals < 0)
            continue;
        const QByteArray key = body.left(equals).trimmed().toLower();
        if (remove.contains(key)) {
            lines->removeAt(i);
            continue;
        }
        for (const auto &[name, value] : set)
            if (name.toLower() == key) {
                (*lines)[i] = body.left(equals).trimmed() + separator + value + EndOf((*lines)[i]);
                done.insert(name);
            }
    }
    // Added values go after the section's last non-empty line (the section has shrunk by the removals).
    for (int i = section.First + 1; i < int(lines->size()); ++i) {
        const QByteArray body = Body((*lines)[i]).trimmed();
        if (IsHeader(body))
            break;
        if (!body.isEmpty())
            last = i;
    }
    // A last line with no line ending, at the end of the file, is given one so that the added
    // lines start on lines of their own.
    if (!(*lines)[last].endsWith('\n'))
        (*lines)[last].append(end);
    int at = last + 1;
    // Keys that were not found are added in the order given, spelled as in the set. For example,
    // setting host=b and login=c on "[G]\nhost=a\nport=1" rewrites host and adds login=c after the
    // port line.
    for (const auto &[name, value] : set)
        if (!done.contains(name))
            lines->insert(at++, name + separator + value + end);
}

// "\s", "\n", "\t" and "\r" become their characters, and any other escaped byte stands for itself.
// A lone backslash at the end is kept.
QByteArray IniUnescape(const QByteArray &value)
{
    QByteArray out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.append(value[i]);
            continue;
        }
        const char next = value[++i];
        out.append(next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next);
    }
    return out;
}

// A space is escaped only at the first or last position, so " a b " becomes "\sa b\s".
QByteArray IniEscape(const QByteArray &value)
{
    QByteArray out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\')
            out.append("\\\\");
        else if (c == '\n')
            out.append("\\n");
        else if (c == '\t')
            out.append("\\t");
        else if (c == '\r')
            out.append("\\r");
        else if (c == ' ' && (i == 0 || i + 1 == value.size()))
            out.append("\\s");
        else
            out.append(c);
    }
    return out;
}

// Groups that share a name are merged, and later values win.
QHash<QByteArray, QHash<QByteArray, QByteArray>> IniGroups(const QList<QByteArray> &lines)
{
    QHash<QByteArray, QHash<QByteArray, QByteArray>> groups;
    for (const TSection &section : Sections(lines)) {
        QHash<QByteArray, QByteArray> &values = groups[section.Name];
        for (auto [key, value] : Values(lines, section).asKeyValueRange())
            values.insert(key, IniUnescape(value));
    }
    return groups;
}

// A group missing from the file is skipped without error.
void SetIniValues(QList<QByteArray> *lines, const QList<QPair<QByteArray, TKeyValues>> &groups)
{
    for (const auto &[group, values] : groups)
        if (const std::optional<TSection> section = FindSection(*lines, group))
            SetValues(lines, *section, values, {}, "=");
}

} // namespace ClientConfigs

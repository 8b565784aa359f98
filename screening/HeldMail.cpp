#include "screening/HeldMail.h"

#include "review/DataFiles.h"

#include <QFile>

namespace {
// Category numbers a held entry may carry: the review's seven pictures.
constexpr int MaxCategory = 6;
} // namespace

THeldMail::THeldMail(const QString &path) : m_path(path) {}

QByteArray THeldMail::DecisionName(THeldDecision decision)
{
    switch (decision) {
    case THeldDecision::Remove:
        return "remove";
    case THeldDecision::Release:
        return "release";
    case THeldDecision::Undecided:
        break;
    }
    return "undecided";
}

bool THeldMail::Load(QString *error)
{
    m_entries.clear();
    m_index.clear();
    if (m_path.isEmpty() || !QFile::exists(m_path))
        return true;
    TStringList lines;
    try {
        lines = DataFiles::LoadList(m_path);
    } catch (const EFileError &e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
    // One message a line: decision, category and unique id, separated by blanks. A unique id is
    // printable and holds no blank (RFC 1939), so it always comes last and whole.
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 3 || fields.at(2).isEmpty())
            continue;
        TEntry entry;
        if (fields.at(0) == "remove")
            entry.Decision = THeldDecision::Remove;
        else if (fields.at(0) == "release")
            entry.Decision = THeldDecision::Release;
        else if (fields.at(0) != "undecided")
            continue;
        bool ok = false;
        entry.Category = fields.at(1).toInt(&ok);
        if (!ok || entry.Category < 0 || entry.Category > MaxCategory)
            continue;
        entry.Uid = fields.at(2);
        if (m_index.contains(entry.Uid))
            continue;
        m_index.insert(entry.Uid, int(m_entries.size()));
        m_entries.append(entry);
    }
    return true;
}

bool THeldMail::Save(QString *error) const
{
    if (m_path.isEmpty())
        return true;
    if (m_entries.isEmpty()) {
        // Nothing held: no file, so a folder without held mail looks as it always did.
        if (QFile::exists(m_path) && !QFile::remove(m_path)) {
            if (error)
                *error = QStringLiteral("Cannot remove file %1").arg(m_path);
            return false;
        }
        return true;
    }
    TStringList lines;
    lines.reserve(m_entries.size());
    for (const TEntry &entry : m_entries)
        lines.append(DecisionName(entry.Decision) + ' ' + QByteArray::number(entry.Category) + ' ' +
                     entry.Uid);
    try {
        DataFiles::SaveList(m_path, lines);
    } catch (const EFileError &e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

const THeldMail::TEntry *THeldMail::Find(const QByteArray &uid) const
{
    const auto it = m_index.constFind(uid);
    return it == m_index.cend() ? nullptr : &m_entries.at(*it);
}

void THeldMail::Hold(const QByteArray &uid, int category)
{
    // An id with a blank or a line break could not be read back as one line of three fields.
    if (uid.isEmpty() || uid.contains(' ') || uid.contains('\r') || uid.contains('\n'))
        return;
    const int clamped = category < 0 || category > MaxCategory ? 3 : category;
    const auto it = m_index.constFind(uid);
    if (it != m_index.cend()) {
        m_entries[*it].Decision = THeldDecision::Undecided;
        m_entries[*it].Category = clamped;
        return;
    }
    m_index.insert(uid, int(m_entries.size()));
    m_entries.append({uid, THeldDecision::Undecided, clamped});
}

bool THeldMail::Decide(const QByteArray &uid, THeldDecision decision)
{
    const auto it = m_index.constFind(uid);
    if (it == m_index.cend())
        return false;
    m_entries[*it].Decision = decision;
    return true;
}

void THeldMail::Drop(const QByteArray &uid)
{
    const auto it = m_index.constFind(uid);
    if (it == m_index.cend())
        return;
    m_entries.removeAt(*it);
    Reindex();
}

void THeldMail::Reindex()
{
    m_index.clear();
    m_index.reserve(m_entries.size());
    for (int i = 0; i < m_entries.size(); ++i)
        m_index.insert(m_entries.at(i).Uid, i);
}

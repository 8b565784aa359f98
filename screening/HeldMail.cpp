#include "screening/HeldMail.h"

#include "base/DataFiles.h"
#include "review/ReviewModel.h"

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
    // One message a line: decision, category, the tick and the unique id, separated by blanks. The id
    // comes last and may hold blanks. A line without a known tick and with an id without blanks
    // leaves the tick out, as files of earlier versions did.
    for (const QByteArray &line : lines) {
        const qsizetype first = line.indexOf(' ');
        const qsizetype second = first < 0 ? -1 : line.indexOf(' ', first + 1);
        if (second < 0)
            continue;
        TEntry entry;
        const QByteArray decision = line.left(first);
        if (decision == "remove")
            entry.Decision = THeldDecision::Remove;
        else if (decision == "release")
            entry.Decision = THeldDecision::Release;
        else if (decision != "undecided")
            continue;
        bool ok = false;
        entry.Category = line.mid(first + 1, second - first - 1).toInt(&ok);
        if (!ok || entry.Category < 0 || entry.Category > MaxCategory)
            continue;
        QByteArray rest = line.mid(second + 1);
        const qsizetype third = rest.indexOf(' ');
        if (third >= 0) {
            const QByteArray tick = rest.left(third);
            if (tick == "ticked")
                entry.Ticked = true;
            else if (tick == "unticked")
                entry.Ticked = false;
            else if (tick != "-")
                continue;
            rest = rest.mid(third + 1);
        }
        entry.Uid = rest;
        if (entry.Uid.isEmpty() || m_index.contains(entry.Uid))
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
    for (const TEntry &entry : m_entries) {
        QByteArray line = DecisionName(entry.Decision) + ' ' + QByteArray::number(entry.Category) + ' ';
        // A tick the category gives anyway is left out, so such a line reads as in earlier versions.
        const bool ownTick = entry.Ticked && (entry.Category == ctUnclassified ||
                                              *entry.Ticked != (entry.Category != ctUseful));
        if (ownTick)
            line += *entry.Ticked ? "ticked " : "unticked ";
        else if (entry.Uid.contains(' '))
            line += "- ";
        lines.append(line + entry.Uid);
    }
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

void THeldMail::Hold(const QByteArray &uid, int category, std::optional<bool> ticked)
{
    // An id with a line break could not be read back as one line.
    if (uid.isEmpty() || uid.contains('\r') || uid.contains('\n'))
        return;
    const int clamped = category < 0 || category > MaxCategory ? 3 : category;
    const auto it = m_index.constFind(uid);
    if (it != m_index.cend()) {
        m_entries[*it] = {uid, THeldDecision::Undecided, clamped, ticked};
        return;
    }
    m_index.insert(uid, int(m_entries.size()));
    m_entries.append({uid, THeldDecision::Undecided, clamped, ticked});
}

void THeldMail::Remove(const QByteArray &uid, int category)
{
    Hold(uid, category);
    Decide(uid, THeldDecision::Remove);
}

bool THeldMail::SetTicked(const QByteArray &uid, bool ticked)
{
    const auto it = m_index.constFind(uid);
    if (it == m_index.cend() || m_entries.at(*it).Decision != THeldDecision::Undecided ||
        m_entries.at(*it).Ticked == ticked)
        return false;
    m_entries[*it].Ticked = ticked;
    return true;
}

bool THeldMail::Decide(const QByteArray &uid, THeldDecision decision)
{
    const auto it = m_index.constFind(uid);
    if (it == m_index.cend())
        return false;
    m_entries[*it].Decision = decision;
    // A decision says what the tick meant.
    m_entries[*it].Ticked.reset();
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

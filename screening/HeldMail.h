#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// What the user decided about a message held on the server.
enum class THeldDecision
{
    Undecided, // hidden from the mail client; reviewed again at the account's next check
    Remove,    // deleted at the next check, unseen
    Release,   // shown to the mail client at the next check
};

// The messages of one account that a mail check hid from its client without deleting them,
// because the user had not finished the review in time. Kept in a file of its own beside the
// bookmark, so a restart between two checks loses no decision.
class THeldMail
{
  public:
    struct TEntry
    {
        QByteArray Uid;
        THeldDecision Decision = THeldDecision::Undecided;
        int Category = 3; // the review's category when the message was held; 3: not classified
        // The row's tick as the user last saw it; none when the message was held unseen.
        std::optional<bool> Ticked;
    };

    explicit THeldMail(const QString &path = QString());

    // Reads the file; a missing file is an empty list, and a line that cannot be read is skipped
    // (the message then counts as new or old by the bookmark alone). False with the reason when
    // the file exists but cannot be read.
    bool Load(QString *error = nullptr);
    // Writes the whole list as a new file renamed over the old one; an empty list removes it.
    bool Save(QString *error = nullptr) const;

    bool IsEmpty() const { return m_entries.isEmpty(); }
    int Count() const { return int(m_entries.size()); }
    const QList<TEntry> &Entries() const { return m_entries; }
    bool IsHeld(const QByteArray &uid) const { return m_index.contains(uid); }
    // The entry of uid, or nullptr.
    const TEntry *Find(const QByteArray &uid) const;

    // Holds the message undecided (an earlier decision about it no longer counts).
    void Hold(const QByteArray &uid, int category, std::optional<bool> ticked = std::nullopt);
    // Records that the message is to be removed: it stays hidden and is deleted at each check
    // until the server no longer lists it.
    void Remove(const QByteArray &uid, int category);
    // The user changed the tick of an undecided held message; false when nothing changed.
    bool SetTicked(const QByteArray &uid, bool ticked);
    // Records the user's decision about a held message; false when uid is not held.
    bool Decide(const QByteArray &uid, THeldDecision decision);
    void Drop(const QByteArray &uid);
    // Drops every entry whose id the server no longer lists; returns how many went.
    template <typename Listed> int DropUnlisted(Listed listed)
    {
        QList<TEntry> kept;
        for (const TEntry &entry : m_entries) {
            if (listed(entry.Uid))
                kept.append(entry);
        }
        const int dropped = int(m_entries.size() - kept.size());
        if (dropped > 0) {
            m_entries = std::move(kept);
            Reindex();
        }
        return dropped;
    }

    static QByteArray DecisionName(THeldDecision decision);

  private:
    void Reindex();

    QString m_path;
    QList<TEntry> m_entries;
    QHash<QByteArray, int> m_index; // uid -> place in m_entries
};

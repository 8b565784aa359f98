#pragma once

#include "screening/MessageList.h"

#include <QByteArray>
#include <QList>

#include <vector>

// The mailbox a client sees after "Remove Checked" when mail is hidden from it: the kept messages
// of the listing, numbered from 1 in their order, and what Tarnwick answers from it itself. The
// session sends the server only what names a message of the view, by the server's number.
class TClientView
{
  public:
    // Whether the client's commands go through a view at all.
    bool IsShown() const { return m_shown; }
    // The view of the messages at these positions of the listing; deleted: the server numbers of
    // the messages deleted at "Remove Checked", which go again after a RSET.
    void Show(const std::vector<int> &positions, const QList<QByteArray> &deleted);
    const QList<QByteArray> &Deleted() const { return m_deleted; }

    // The index of the view's message n, or -1 when n names none.
    int IndexOf(const QByteArray &number) const;
    // The message's place in the listing, which gives its number on the server, size and id.
    int PositionAt(int index) const { return m_entries.at(index).Position; }
    // The server took the client's DELE of the view's message at index.
    void Delete(int index);
    // The server took the client's RSET: its deletions are undone.
    void Undelete();

    // Tarnwick's own answer to a client line it does not pass on: STAT, LIST, UIDL and LAST from
    // the view, and refusals for what the client may not have.
    QByteArray LocalAnswer(const QByteArray &line, const TMessageList &messages) const;

  private:
    struct TEntry
    {
        int Position;
        bool Deleted = false;
    };

    QList<TEntry> m_entries;
    QList<QByteArray> m_deleted;
    bool m_shown = false;
};

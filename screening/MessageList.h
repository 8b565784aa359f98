#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <vector>

// The server's LIST and UIDL answers of one listing, kept whole as they arrived and read by
// position (0 is the first message listed). A mailbox of 20,000 messages costs the two answers
// and a few offsets per message, where a string per number, size and id cost several times that.
class TMessageList
{
  public:
    void Clear();
    // A whole LIST answer, status line to ".". False when a line is not "number size" (both
    // decimal) or a number is listed twice.
    bool SetList(QByteArray answer);
    // A whole UIDL answer. False unless it names the listed messages in the same order.
    bool SetUids(QByteArray answer);

    int Count() const { return int(m_messages.size()); }
    // Views into the kept answers: valid until the next Clear or Set.
    QByteArrayView Number(int position) const { return View(m_list, m_messages[position].Number); }
    QByteArrayView Size(int position) const { return View(m_list, m_messages[position].Size); }
    // Empty until the UIDL answer is set.
    QByteArrayView Uid(int position) const { return View(m_uids, m_messages[position].Uid); }
    // The position of the message with this number, or -1.
    int Find(QByteArrayView number) const;
    // The first position whose id is uid, or -1.
    int FindUid(QByteArrayView uid) const;

  private:
    struct TSpan
    {
        quint32 Start = 0;
        quint32 Length = 0;
    };
    struct TMessage
    {
        TSpan Number;
        TSpan Size;
        TSpan Uid;
    };
    static QByteArrayView View(const QByteArray &text, TSpan span)
    {
        return QByteArrayView(text).sliced(span.Start, span.Length);
    }
    QByteArray m_list;
    QByteArray m_uids;
    std::vector<TMessage> m_messages;
    std::vector<quint32> m_byNumber; // positions, ordered by their number: shorter first, then its text
};

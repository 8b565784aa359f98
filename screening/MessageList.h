#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <string>
#include <vector>

// A message number or size of a listing as text: built from its value, or the server's own text
// where the value would not give it back. Read it before the list it came from changes.
class TListedText
{
  public:
    const char *data() const { return m_kept ? m_kept : m_digits + m_start; }
    qsizetype size() const { return m_size; }
    QByteArrayView View() const { return QByteArrayView(data(), m_size); }
    QByteArray toByteArray() const { return View().toByteArray(); }
    qlonglong toLongLong(bool *ok = nullptr) const { return View().toLongLong(ok); }
    friend bool operator==(const TListedText &a, QByteArrayView b) { return a.View() == b; }
    friend bool operator!=(const TListedText &a, QByteArrayView b) { return a.View() != b; }

  private:
    friend class TMessageList;
    const char *m_kept = nullptr;
    qsizetype m_size = 0;
    quint8 m_start = 0;
    char m_digits[10];
};

// The server's LIST and UIDL answers of one listing, read by position (0 is the first message
// listed). Numbers and sizes are kept as 32-bit values, the unique ids in one buffer: a mailbox of
// 100,000 messages costs 8 bytes a message and its ids, 12 when its numbers have gaps. The answers themselves
// are read as they arrive and not kept.
class TMessageList
{
  public:
    void Clear();

    // A LIST answer as it arrives: its status line, then the pieces of its body, "." line included.
    // EndList is false when a line is not "number size" (both decimal) or a number is listed
    // twice; the list is empty then.
    void BeginList(QByteArrayView status);
    void AddList(QByteArrayView piece);
    bool EndList();
    // A UIDL answer as it arrives. EndUids is false unless it names the listed messages in the same
    // order; the ids are empty then.
    void BeginUids();
    void AddUids(QByteArrayView piece);
    bool EndUids();
    void ClearUids();
    // A whole answer, status line to ".".
    bool SetList(QByteArrayView answer);
    bool SetUids(QByteArrayView answer);

    int Count() const { return int(m_sizes.size()); }
    TListedText Number(int position) const { return Text(NumberValue(position), m_keptNumbers, position); }
    TListedText Size(int position) const { return Text(m_sizes[size_t(position)], m_keptSizes, position); }
    // Empty until the UIDL answer is in. Valid until the list changes.
    QByteArrayView Uid(int position) const;
    // The position of the message with this number, or -1.
    int Find(QByteArrayView number) const;
    // The first position whose id is uid, or -1.
    int FindUid(QByteArrayView uid) const;

  private:
    // A value that does not give the text back (a leading zero, or too large) is kept as text.
    static constexpr quint32 KeptAsText = 0xFFFFFFFF;
    struct TKept
    {
        quint32 Position;
        quint32 Start; // in m_keptText
        quint32 Length;
    };
    // Splits answer text into lines ended by CR LF, CR or LF alone, across the pieces it comes in.
    // Every line but the first Skip and the last goes on: the last is the closing ".".
    class TLines
    {
      public:
        void Reset(int skip);
        template <typename Take> void Feed(QByteArrayView piece, Take take);
        template <typename Take> void End(Take take);

      private:
        template <typename Take> void Ended(QByteArrayView line, Take take);
        std::string m_partial;
        std::string m_held;
        bool m_holding = false;
        bool m_afterCr = false;
        int m_skip = 0;
    };

    TListedText Text(quint32 value, const std::vector<TKept> &kept, int position) const;
    quint32 Store(QByteArrayView text, std::vector<TKept> &kept, int position);
    quint32 NumberValue(int position) const
    {
        return m_numbers.empty() ? quint32(position) + 1 : m_numbers[size_t(position)];
    }
    // Numbers compare as text: shorter first, then byte by byte.
    bool NumberBefore(int a, int b) const;
    int CompareNumber(int position, quint32 value, QByteArrayView text) const;
    void ListLine(QByteArrayView line);
    void UidLine(QByteArrayView line);

    // Empty while every number is its position plus one, as POP3 servers number their messages.
    std::vector<quint32> m_numbers;
    std::vector<quint32> m_sizes;
    std::vector<TKept> m_keptNumbers; // by position
    std::vector<TKept> m_keptSizes;
    QByteArray m_keptText;
    std::vector<quint32> m_byNumber; // positions ordered by their number; empty when listed in order
    QByteArray m_uids;               // the ids, one after another
    std::vector<quint32> m_uidEnds;  // by position: where its id ends in m_uids
    TLines m_lines;
    bool m_valid = false;     // the list being read, or read
    bool m_uidsValid = false; // the ids being read
    bool m_ordered = true;
};

/*
 * Keeps the client's numbering of the kept messages of a listing and answers from it the commands
 * that need no server. Show builds the entries from listing positions. IndexOf turns a client's
 * message number into an entry index. Delete and Undelete follow the client's DELE and RSET.
 * LocalAnswer counts and lists the entries not deleted, taking sizes and unique ids from the
 * message list by position, and a message's client number is always its entry index plus one.
 */
#include "screening/ClientView.h"

#include "gateway/HeaderUtils.h"
#include "screening/Pop3Command.h"

namespace {
const QByteArray CrLf = "\r\n";
const QByteArray NoSuchMessage = "-ERR no such message\r\n";
} // namespace

void TClientView::Show(const std::vector<int> &positions, const QList<QByteArray> &deleted)
{
    m_entries.clear();
    m_entries.reserve(qsizetype(positions.size()));
    for (const int position : positions)
        m_entries.append(TEntry{position});
    m_deleted = deleted;
    m_shown = true;
}

int TClientView::IndexOf(const QByteArray &number) const
{
    // Up to nine digits always fit an int, so toInt below cannot overflow.
    if (!HeaderUtils::IsDecimal(number) || number.size() > 9)
        return -1;
    const int n = number.toInt();
    // Client numbers run from 1: with 3 entries, "3" gives index 2 and "4" gives -1.
    return n >= 1 && n <= m_entries.size() ? n - 1 : -1;
}

void TClientView::Delete(int index)
{
    if (index >= 0 && index < m_entries.size())
        m_entries[index].Deleted = true;
}

void TClientView::Undelete()
{
    for (TEntry &entry : m_entries)
        entry.Deleted = false;
}

QByteArray TClientView::LocalAnswer(const QByteArray &line, const TMessageList &messages) const
{
    QByteArray command;
    QByteArray argument;
    Pop3Command::Split(line, command, argument);
    if (command == "STLS")
        return "-ERR TLS is not offered on this connection\r\n";
    if (command == "LAST")
        return "-ERR LAST is not supported; use UIDL\r\n";
    // Without a view only a held message's RETR is answered here.
    if (command == "RETR" && !m_shown)
        return "-ERR" + CrLf;
    // A RETR, TOP or DELE that reaches here was not passed on to the server, so it is refused as
    // naming no message.
    if (command == "RETR" || command == "TOP" || command == "DELE")
        return NoSuchMessage;

    // Count and octets cover only entries not deleted; the sum is 64-bit because many sizes
    // together can pass an int.
    qint64 octets = 0;
    int count = 0;
    for (const TEntry &entry : m_entries) {
        if (!entry.Deleted) {
            ++count;
            octets += messages.Size(entry.Position).toLongLong();
        }
    }
    if (command == "STAT")
        return "+OK " + QByteArray::number(count) + ' ' + QByteArray::number(octets) + CrLf;
    const bool list = command == "LIST";
    // With an argument there is one line for that message: LIST gives its size, any other command
    // (UIDL) its unique id.
    if (!argument.isEmpty()) {
        const int index = IndexOf(argument);
        if (index < 0 || m_entries.at(index).Deleted)
            return NoSuchMessage;
        const int position = m_entries.at(index).Position;
        QByteArray answer = "+OK " + QByteArray::number(index + 1) + ' ';
        answer += list ? messages.Size(position).View() : messages.Uid(position);
        return answer + CrLf;
    }
    QByteArray answer = list ? "+OK " + QByteArray::number(count) + " messages (" +
                                   QByteArray::number(octets) + " octets)\r\n"
                             : QByteArray("+OK\r\n");
    // Each line keeps the message's client number, so deleted entries leave gaps: with 3 entries
    // and the 2nd deleted, the lines are 1 and 3.
    for (int i = 0; i < m_entries.size(); ++i) {
        const TEntry &entry = m_entries.at(i);
        if (!entry.Deleted) {
            answer += QByteArray::number(i + 1) + ' ';
            answer += list ? messages.Size(entry.Position).View() : messages.Uid(entry.Position);
            answer += CrLf;
        }
    }
    return answer + "." + CrLf;
}

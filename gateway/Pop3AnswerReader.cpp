#include "gateway/Pop3AnswerReader.h"

#include <QList>

namespace {
// A body ends at a line holding only "."; the status line's own line end counts as the line end
// before it, so an empty body is the single line ".".
const QByteArray Terminator = "\r\n.\r\n";
const QByteArray LineEnd = "\r\n";
} // namespace

void TPop3AnswerReader::ExpectBody(bool body)
{
    m_inBody = body;
    m_tail = LineEnd;
}

void TPop3AnswerReader::Compact()
{
    // Drop what was handed out once it is most of the buffer, so appending stays cheap.
    if (m_offset > 0 && m_offset * 2 >= m_buffer.size()) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
}

TPop3AnswerReader::TPiece TPop3AnswerReader::Next(QByteArray &piece)
{
    piece.clear();
    if (m_offset >= m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
        return TPiece::None;
    }
    if (!m_inBody) {
        const qsizetype end = m_buffer.indexOf('\n', m_offset);
        if (end < 0) {
            if (m_buffer.size() - m_offset >= MaxStatusLine)
                return TPiece::StatusTooLong;
            Compact();
            return TPiece::None;
        }
        if (end + 1 - m_offset > MaxStatusLine)
            return TPiece::StatusTooLong;
        piece = m_buffer.mid(m_offset, end + 1 - m_offset);
        m_offset = end + 1;
        Compact();
        return TPiece::Status;
    }

    // Look for the terminator in the tail of what was handed out plus what is new.
    const qsizetype available = m_buffer.size() - m_offset;
    const QByteArray window =
        m_tail + m_buffer.mid(m_offset, std::min<qsizetype>(available, Terminator.size()));
    qsizetype endInBuffer = -1;
    const qsizetype early = window.indexOf(Terminator);
    if (early >= 0 && early < m_tail.size()) {
        endInBuffer = m_offset + early + Terminator.size() - m_tail.size();
    } else {
        const qsizetype at = m_buffer.indexOf(Terminator, m_offset);
        if (at >= 0)
            endInBuffer = at + Terminator.size();
    }
    if (endInBuffer >= 0) {
        piece = m_buffer.mid(m_offset, endInBuffer - m_offset);
        m_offset = endInBuffer;
        m_inBody = false;
        m_tail.clear();
        Compact();
        return TPiece::BodyEnd;
    }
    piece = m_buffer.mid(m_offset);
    m_tail = (m_tail + piece).right(Terminator.size() - 1);
    m_buffer.clear();
    m_offset = 0;
    return TPiece::Body;
}

QList<QByteArray> TPop3AnswerReader::BodyLines(const QByteArray &body)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    while (start < body.size()) {
        qsizetype end = body.indexOf('\n', start);
        const qsizetype next = end < 0 ? body.size() : end + 1;
        if (end < 0)
            end = body.size();
        qsizetype contentEnd = end;
        if (contentEnd > start && body.at(contentEnd - 1) == '\r')
            --contentEnd;
        QByteArray line = body.mid(start, contentEnd - start);
        start = next;
        if (line == ".")
            break;
        if (line.startsWith('.'))
            line.remove(0, 1);
        lines.append(line);
    }
    return lines;
}

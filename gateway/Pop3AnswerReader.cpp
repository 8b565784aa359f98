#include "gateway/Pop3AnswerReader.h"

#include <QList>

#include <algorithm>

#include <cstring>

namespace {
// A body ends at a line holding only "."; the status line's own line end counts as the line end
// before it, so an empty body is the single line ".".
constexpr char TerminatorText[] = "\r\n.\r\n";
constexpr qsizetype TerminatorLength = sizeof TerminatorText - 1;
const QByteArray Terminator = TerminatorText;
const QByteArray LineEnd = "\r\n";

// Where the terminator starts in text at or after from, or -1. Every relayed body passes through
// here whole, and Qt's general search hashes it byte by byte; this one jumps from CR to CR.
qsizetype FindTerminator(const QByteArray &text, qsizetype from)
{
    if (text.size() - from < TerminatorLength)
        return -1;
    const char *const begin = text.constData();
    const char *const last = begin + text.size() - TerminatorLength; // the last place it can start
    for (const char *p = begin + from; p <= last; ++p) {
        p = static_cast<const char *>(std::memchr(p, '\r', size_t(last - p + 1)));
        if (!p)
            return -1;
        // Of a length known when compiling, so the compare is done in place.
        if (std::memcmp(p, TerminatorText, TerminatorLength) == 0)
            return p - begin;
    }
    return -1;
}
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
        const qsizetype at = FindTerminator(m_buffer, m_offset);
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
    // Only the last bytes matter; a piece of a large body is not copied to find them.
    const qsizetype kept = TerminatorLength - 1;
    m_tail = piece.size() >= kept ? piece.right(kept) : (m_tail + piece).right(kept);
    m_buffer.clear();
    m_offset = 0;
    return TPiece::Body;
}

QList<QByteArrayView> TPop3AnswerReader::BodyLines(QByteArrayView body)
{
    QList<QByteArrayView> lines;
    // One allocation for the list: every header of a listing is split here.
    lines.reserve(std::count(body.cbegin(), body.cend(), '\n') + 1);
    qsizetype start = 0;
    while (start < body.size()) {
        qsizetype end = body.indexOf('\n', start);
        const qsizetype next = end < 0 ? body.size() : end + 1;
        if (end < 0)
            end = body.size();
        qsizetype contentEnd = end;
        if (contentEnd > start && body.at(contentEnd - 1) == '\r')
            --contentEnd;
        QByteArrayView line = body.sliced(start, contentEnd - start);
        start = next;
        if (line == ".")
            break;
        if (line.startsWith('.'))
            line = line.sliced(1);
        lines.append(line);
    }
    return lines;
}

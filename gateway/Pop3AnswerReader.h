#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// Splits the bytes a POP3 server sends into answers, the way the gateway splits client bytes into
// lines: a status line, then, where the caller says one follows, a multi-line body up to its
// terminating "." line. Bodies come out in pieces as they arrive, byte for byte as the server sent
// them (dot-stuffing and terminator included), so a large message is never held whole.
class TPop3AnswerReader
{
  public:
    // RFC 2449 allows 512 octets for a status line; generous servers send more, but never this much.
    static constexpr qsizetype MaxStatusLine = 8192;

    enum class TPiece
    {
        None,          // more bytes are needed
        Status,        // a complete status line, with its line end
        Body,          // part of a body
        BodyEnd,       // the last part of a body, ending with the terminating "." line
        StatusTooLong, // the server sent MaxStatusLine bytes without ending its status line
    };

    void Append(const QByteArray &bytes) { m_buffer += bytes; }
    // After a Status piece, says whether a body follows it; call before the next Next().
    void ExpectBody(bool body);
    TPiece Next(QByteArray &piece);
    bool InBody() const { return m_inBody; }
    // Bytes received but not yet handed out.
    qsizetype Pending() const { return m_buffer.size() - m_offset; }

    // The lines of a collected body: the line ends removed, dot-stuffing undone, the final "."
    // line left out. Views into body, which must outlive them: no line is copied, as every line
    // of every header of a listing passes here.
    static QList<QByteArrayView> BodyLines(QByteArrayView body);

  private:
    QByteArray m_buffer;
    qsizetype m_offset = 0;
    bool m_inBody = false;
    // The last bytes handed out of the current body, so a terminator split between reads is found.
    QByteArray m_tail;

    void Compact();
};

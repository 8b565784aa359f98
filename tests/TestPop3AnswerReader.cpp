/*
 * Tests TPop3AnswerReader, which splits a POP3 server's byte stream into status lines and body
 * pieces. The caller appends bytes, calls Next until it gives None, and after each Status calls
 * ExpectBody to say whether a body follows. ReadAll replays a recorded stream under many ways of
 * cutting it and checks that the joined pieces rebuild each answer exactly. The other tests check
 * how BodyLines undoes dot-stuffing, the limit on a status line's length, and that an unterminated
 * body is passed on as it arrives rather than held.
 */
#include "gateway/Pop3AnswerReader.h"

#include <QTest>

namespace {
// A recorded server stream and, for each answer, whether a body follows a "+OK".
struct Answer
{
    // This only matters after "+OK": the "-ERR" answer in the stream is marked multi-line but has
    // no body.
    bool multiLine;
    QByteArray bytes;
};

// ReadAll indexes this list by the number of answers read so far, so its order must match the
// order of the bytes.
const QList<Answer> Stream = {
    {false, "+OK ready\r\n"},
    {true, "+OK 2 messages\r\n1 120\r\n2 300\r\n.\r\n"},
    {true, "-ERR no such message\r\n"},
    {true, "+OK\r\n.\r\n"},
    {true, "+OK\r\nFrom: a\r\n..dotted\r\n\r\n..\r\n.\r\n"},
    // Near misses of the terminator: a bare CR, a dot that starts a longer line, an empty line.
    {true, "+OK\r\nbare CR\r\r\n.x\r\n\r\n.\r\n"},
    {false, "+OK bye\r\n"},
};

// Feeds the whole stream cut at the given positions and returns every answer as it was read.
QList<QByteArray> ReadAll(const QByteArray &all, const QList<qsizetype> &cuts)
{
    TPop3AnswerReader reader;
    QList<QByteArray> answers;
    QByteArray current;
    // This is the index in Stream of the answer being read, which decides whether its status line
    // is followed by a body.
    int next = 0;
    qsizetype from = 0;
    QList<qsizetype> ends = cuts;
    ends.append(all.size());
    for (qsizetype end : ends) {
        // Each step appends only the bytes since the previous cut, so the cuts must be ascending
        // and below the stream's size.
        reader.Append(all.mid(from, end - from));
        from = end;
        QByteArray piece;
        // All complete pieces are drained before the next bytes are appended, as a socket reader
        // would do.
        for (;;) {
            const TPop3AnswerReader::TPiece kind = reader.Next(piece);
            if (kind == TPop3AnswerReader::TPiece::None)
                break;
            current += piece;
            if (kind == TPop3AnswerReader::TPiece::Status) {
                // A body follows only when the command expects one and the status line starts with
                // "+OK".
                const bool body = Stream.at(next).multiLine && piece.startsWith("+OK");
                reader.ExpectBody(body);
                if (body)
                    continue;
            } else if (kind == TPop3AnswerReader::TPiece::Body) {
                continue;
            }
            // std::exchange hands over the finished answer and leaves current empty for the next
            // one.
            answers.append(std::exchange(current, {}));
            ++next;
        }
    }
    return answers;
}
} // namespace

class TestPop3AnswerReader : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // The stream is read whole, then cut once at each position from 1 to size minus 1, then cut
    // between every pair of bytes; each must give the same answers. A failure message names the
    // cut.
    void everySplitGivesTheSameAnswers()
    {
        QByteArray all;
        QList<QByteArray> expected;
        for (const Answer &answer : Stream) {
            all += answer.bytes;
            expected.append(answer.bytes);
        }
        QCOMPARE(ReadAll(all, {}), expected);
        for (qsizetype at = 1; at < all.size(); ++at)
            QVERIFY2(ReadAll(all, {at}) == expected, qPrintable(QString::number(at)));
        QList<qsizetype> everyByte;
        for (qsizetype at = 1; at < all.size(); ++at)
            everyByte.append(at);
        QCOMPARE(ReadAll(all, everyByte), expected);
    }

    void bodyLinesUndoDotStuffing()
    {
        const auto lines = [](QByteArrayView body) {
            QList<QByteArray> texts;
            for (const QByteArrayView line : TPop3AnswerReader::BodyLines(body))
                texts.append(line.toByteArray());
            return texts;
        };
        // A line of ".." loses one dot, the lone "." ends the body and the bytes after it are
        // ignored.
        QCOMPARE(lines("From: a\r\n..dotted\r\n\r\n..\r\n.\r\nafter\r\n"),
                 (QList<QByteArray>{"From: a", ".dotted", "", "."}));
        QCOMPARE(lines(".\r\n"), QList<QByteArray>());
        // A bare LF also ends a line, and the CR before an LF is not part of the line.
        QCOMPARE(lines("a\nb\r\n"), (QList<QByteArray>{"a", "b"}));
    }

    // MaxStatusLine minus 1 bytes without a line end still wait for more. One more byte reaches
    // the limit and is reported as StatusTooLong instead of being buffered further.
    void statusLineIsBounded()
    {
        TPop3AnswerReader reader;
        QByteArray piece;
        reader.Append(QByteArray(TPop3AnswerReader::MaxStatusLine - 1, 'x'));
        QCOMPARE(reader.Next(piece), TPop3AnswerReader::TPiece::None);
        reader.Append("x");
        QCOMPARE(reader.Next(piece), TPop3AnswerReader::TPiece::StatusTooLong);
    }

    // There are 100 chunks of 64 KiB with no terminator. After each, Next hands out a Body piece
    // and Pending is zero, so nothing is held back.
    void endlessBodyIsHandedOutAsItArrives()
    {
        TPop3AnswerReader reader;
        QByteArray piece;
        reader.Append("+OK\r\n");
        QCOMPARE(reader.Next(piece), TPop3AnswerReader::TPiece::Status);
        reader.ExpectBody(true);
        for (int i = 0; i < 100; ++i) {
            reader.Append(QByteArray(64 * 1024, 'z'));
            QCOMPARE(reader.Next(piece), TPop3AnswerReader::TPiece::Body);
            QCOMPARE(reader.Pending(), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestPop3AnswerReader)
#include "TestPop3AnswerReader.moc"

/*
 * Table-driven checks of the mail header helpers. They cover finding field lines, pulling field
 * values and parameters out of them, naming attachments, decoding encoded words, quoted-printable,
 * base64 and uuencoded lines, and turning mail dates into day counts. Block wraps each row's text
 * as a header block. ParseMailDate returns a double that counts days, which Shown turns back into
 * wall-clock text. initTestCase fixes the time zone before any date row runs, because every
 * expected date string is a local time in that zone.
 */
#include "gateway/HeaderUtils.h"

#include <QDateTime>
#include <QTest>

#include <array>
#include <ctime>

using namespace HeaderUtils;

namespace {

// Header lines are given as one text with "|" between the lines; the block views that text.
THeaderBlock Block(const QByteArray &lines)
{
    // Empty text gives a default block, so the empty-block rows never reach the splitter. The
    // views point into lines, which lives for the whole call that uses the block.
    return lines.isEmpty() ? THeaderBlock() : Bytes::SplitViews(lines, '|');
}

// Renders a date-time value as the review list shows it; dates are local wall-clock times.
QByteArray Shown(double value)
{
    constexpr qint64 secondsPerDay = 86400;
    const QDateTime zero(QDate(1899, 12, 30), QTime(0, 0), Qt::UTC);
    // A day is 86400 seconds, so 0.5 is noon of the QDate above and 1.25 is 06:00 of the day after
    // it. The value is rounded to whole seconds before it is added, so a tiny shortfall from
    // floating point cannot show 10:20:29 for 10:20:30. The base is built in UTC so that QDateTime
    // adds no shift of its own; the parsed value is already local time.
    return zero.addSecs(qRound64(value * secondsPerDay)).toString("yyyy.MM.dd hh:mm:ss").toLatin1();
}

} // namespace

class TestHeaderUtils : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void findHeaderLine_data();
    void findHeaderLine();
    void extractFieldValue_data();
    void extractFieldValue();
    void getHeaderField_data();
    void getHeaderField();
    void extractFieldParam_data();
    void extractFieldParam();
    void fieldParam_data();
    void fieldParam();
    void extensionOfMimeType_data();
    void extensionOfMimeType();
    void safeFileName_data();
    void safeFileName();
    void getAttachmentName_data();
    void getAttachmentName();
    void decodeEncodedWords_data();
    void decodeEncodedWords();
    void decodeQuotedPrintable_data();
    void decodeQuotedPrintable();
    void decodeBase64_data();
    void decodeBase64();
    void decodeBase64StopsAtCapacity();
    void decodeUULine_data();
    void decodeUULine();
    void parseMailDate_data();
    void parseMailDate();
};

void TestHeaderUtils::initTestCase()
{
    // CMake pins the zone too; this keeps a direct run of the binary giving the same dates.
    qputenv("TZ", "Europe/Berlin");
    // tzset makes the C library read TZ again after it has changed. Local conversions then follow
    // Berlin time, one hour ahead of UTC in winter and two in summer, and every expected date
    // depends on this.
    tzset();
}

// n counts matches from 0. expected is the index of the matching line in the block, or -1 when
// there is no such match.
void TestHeaderUtils::findHeaderLine_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("expected");

    QTest::newRow("prefix compares without case")
        << QByteArray("From: a|SUBJECT: Hello") << QByteArray("Subject:") << 0 << 1;
    // Reply-To ends in To: but does not start with it, so only a match at the start of a line
    // counts.
    QTest::newRow("field name only at line start")
        << QByteArray("Reply-To: a|X: b") << QByteArray("To:") << 0 << -1;
    QTest::newRow("second occurrence counts from 0")
        << QByteArray("Received: a|From: b|Received: c") << QByteArray("Received:") << 1 << 2;
    QTest::newRow("fewer occurrences than asked")
        << QByteArray("Received: a") << QByteArray("Received:") << 1 << -1;
    // The tab comes first, so a match at the start of the line cannot see the To: inside it.
    QTest::newRow("continuation line is not a field")
        << QByteArray("Subject: a|\tTo: b") << QByteArray("To:") << 0 << -1;
    QTest::newRow("line shorter than prefix") << QByteArray("To|To:x") << QByteArray("To:") << 0 << 1;
    QTest::newRow("empty block") << QByteArray() << QByteArray("To:") << 0 << -1;
}

void TestHeaderUtils::findHeaderLine()
{
    QFETCH(QByteArray, lines);
    QFETCH(QByteArray, prefix);
    QFETCH(int, n);
    QFETCH(int, expected);
    QCOMPARE(FindHeaderLine(Block(lines), prefix, n), expected);
}

// The value starts after the first colon outside double quotes and ends at the first semicolon
// outside them. Control characters are then trimmed and one pair of enclosing double quotes is
// removed.
void TestHeaderUtils::extractFieldValue_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("value ends at first semicolon") << QByteArray("Subject: Re: a; b") << QByteArray("Re: a");
    QTest::newRow("semicolon inside quotes stays")
        << QByteArray("Subject: \"a; b\" c; d") << QByteArray("\"a; b\" c");
    QTest::newRow("colon inside quotes does not start value")
        << QByteArray("\"X:Y\": value") << QByteArray("value");
    QTest::newRow("enclosing double quotes removed") << QByteArray("Subject: \"x\"") << QByteArray("x");
    QTest::newRow("two double quotes give empty") << QByteArray("Subject: \"\"") << QByteArray();
    // Apostrophes survive this step; GetHeaderField strips them afterwards.
    QTest::newRow("apostrophes kept") << QByteArray("Subject: 'x'") << QByteArray("'x'");
    QTest::newRow("control characters trimmed") << QByteArray("Subject:\t hi \r") << QByteArray("hi");
    QTest::newRow("no colon gives empty") << QByteArray("Subject Hello") << QByteArray();
}

void TestHeaderUtils::extractFieldValue()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, expected);
    QCOMPARE(ExtractFieldValue(line), expected);
}

// The first line whose field name matches without case is taken and its value read as in
// ExtractFieldValue. A pair of enclosing quote marks of either kind, even a mismatched pair, is
// then stripped when text lies between them. Two apostrophes alone stay, while two double quotes
// are already gone after the value step.
void TestHeaderUtils::getHeaderField_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("field name without case")
        << QByteArray("SUBJECT: Hello") << QByteArray("Subject") << QByteArray("Hello");
    QTest::newRow("prefixed field not found")
        << QByteArray("X-Subject: x") << QByteArray("Subject") << QByteArray();
    QTest::newRow("To does not match Reply-To")
        << QByteArray("Reply-To: a@x|To: b@x") << QByteArray("To") << QByteArray("b@x");
    QTest::newRow("apostrophes removed")
        << QByteArray("Subject: 'quoted'") << QByteArray("Subject") << QByteArray("quoted");
    QTest::newRow("two apostrophes kept")
        << QByteArray("Subject: ''") << QByteArray("Subject") << QByteArray("''");
    QTest::newRow("two double quotes removed")
        << QByteArray("Subject: \"\"") << QByteArray("Subject") << QByteArray();
    QTest::newRow("mixed quote pair removed")
        << QByteArray("Subject: 'x\"") << QByteArray("Subject") << QByteArray("x");
    QTest::newRow("subject cut at semicolon")
        << QByteArray("Subject: Re: a; b") << QByteArray("Subject") << QByteArray("Re: a");
    // Continuation lines are not joined, so only the text of the first line comes back.
    QTest::newRow("folded field gives first line")
        << QByteArray("Subject: first|  second") << QByteArray("Subject") << QByteArray("first");
    QTest::newRow("first occurrence wins")
        << QByteArray("To: a|To: b") << QByteArray("To") << QByteArray("a");
    QTest::newRow("missing field") << QByteArray("From: a") << QByteArray("To") << QByteArray();
    QTest::newRow("empty block") << QByteArray() << QByteArray("To") << QByteArray();
}

void TestHeaderUtils::getHeaderField()
{
    QFETCH(QByteArray, lines);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, expected);
    QCOMPARE(GetHeaderField(Block(lines), name), expected);
}

// Parameters are read only after the field's colon and after the main value. Names match without
// case, with blanks on both sides trimmed. A value ends at a semicolon or an equals sign outside
// quotes, and a name given twice has its values appended, so a and then b give ab.
void TestHeaderUtils::extractFieldParam_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("param");
    QTest::addColumn<QByteArray>("expected");

    // Shared field prefix; the main value and its semicolon come before any parameter.
    const QByteArray octet = "Content-Type: application/octet-stream; ";
    QTest::newRow("plain value") << octet + "name=virus.pif" << QByteArray("name") << QByteArray("virus.pif");
    QTest::newRow("quoted value") << octet + "name=\"virus.pif\"" << QByteArray("name")
                                  << QByteArray("virus.pif");
    QTest::newRow("name asked in upper case")
        << octet + "name=virus.pif" << QByteArray("NAME") << QByteArray("virus.pif");
    QTest::newRow("blanks around name and value")
        << octet + " name = a.b ;" << QByteArray(" name ") << QByteArray("a.b");
    QTest::newRow("semicolon inside quotes")
        << octet + "name=\"a;b\"" << QByteArray("name") << QByteArray("a;b");
    QTest::newRow("equals sign ends value") << octet + "name=a=b" << QByteArray("name") << QByteArray("a");
    QTest::newRow("repeated parameter joined")
        << octet + "name=a; name=b" << QByteArray("name") << QByteArray("ab");
    QTest::newRow("colon inside value") << octet + "name=a:b" << QByteArray("name") << QByteArray("a:b");
    QTest::newRow("other parameter not taken")
        << octet + "charset=x; name=y" << QByteArray("charset") << QByteArray("x");
    // The text after the colon is the main value even though it looks like a parameter, so it is
    // never returned as one.
    QTest::newRow("main value never returned")
        << QByteArray("Content-Type: name=x") << QByteArray("name") << QByteArray();
    QTest::newRow("parameters only after a colon")
        << QByteArray("text/plain; name=x") << QByteArray("name") << QByteArray();
    QTest::newRow("missing parameter") << octet + "charset=x" << QByteArray("name") << QByteArray();
    QTest::newRow("empty line") << QByteArray() << QByteArray("name") << QByteArray();
}

void TestHeaderUtils::extractFieldParam()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, param);
    QFETCH(QByteArray, expected);
    QCOMPARE(ExtractFieldParam(line, param), expected);
}

// In every row HasFieldParam agrees with whether GetFieldParam gives non-empty text. Both read
// only the named field's first line, so a parameter folded onto the next line is not found.
void TestHeaderUtils::fieldParam_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QByteArray>("param");
    QTest::addColumn<bool>("has");
    QTest::addColumn<QByteArray>("value");

    const QByteArray type = "Content-Type";
    QTest::newRow("named file") << QByteArray("Content-Type: application/octet-stream; name=virus.pif")
                                << type << QByteArray("name") << true << QByteArray("virus.pif");
    QTest::newRow("quoted file name")
        << QByteArray("Content-Type: application/octet-stream; name=\"virus.pif\"") << type
        << QByteArray("name") << true << QByteArray("virus.pif");
    QTest::newRow("parameter name in upper case")
        << QByteArray("content-type: application/octet-stream; name=virus.pif") << type << QByteArray("NAME")
        << true << QByteArray("virus.pif");
    // Enclosing apostrophes are stripped here as in GetHeaderField.
    QTest::newRow("apostrophes removed") << QByteArray("Content-Type: a/b; name='x.y'") << type
                                         << QByteArray("name") << true << QByteArray("x.y");
    // A parameter that is present but empty counts as absent.
    QTest::newRow("empty value is no parameter")
        << QByteArray("Content-Type: a/b; name=") << type << QByteArray("name") << false << QByteArray();
    QTest::newRow("empty quoted value is no parameter")
        << QByteArray("Content-Type: a/b; name=\"\"") << type << QByteArray("name") << false << QByteArray();
    QTest::newRow("parameter on continuation line unseen")
        << QByteArray("Content-Type: multipart/mixed;|\tboundary=xyz") << type << QByteArray("boundary")
        << false << QByteArray();
    QTest::newRow("missing field") << QByteArray("Subject: a; name=x") << type << QByteArray("name") << false
                                   << QByteArray();
}

void TestHeaderUtils::fieldParam()
{
    QFETCH(QByteArray, lines);
    QFETCH(QByteArray, field);
    QFETCH(QByteArray, param);
    QFETCH(bool, has);
    QFETCH(QByteArray, value);
    QCOMPARE(HasFieldParam(Block(lines), field, param), has);
    QCOMPARE(GetFieldParam(Block(lines), field, param), value);
}

// The type is matched without case but is not trimmed, so a blank at either end finds nothing.
// Types with no known extension, such as multipart/mixed, give empty text.
void TestHeaderUtils::extensionOfMimeType_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("registered type") << QByteArray("image/gif") << QByteArray(".gif");
    QTest::newRow("text type") << QByteArray("text/plain") << QByteArray(".txt");
    QTest::newRow("type matched without case") << QByteArray("IMAGE/Gif") << QByteArray(".gif");
    QTest::newRow("leading blank not trimmed") << QByteArray(" image/gif") << QByteArray();
    QTest::newRow("trailing blank not trimmed") << QByteArray("image/gif ") << QByteArray();
    QTest::newRow("type without extension") << QByteArray("multipart/mixed") << QByteArray();
    QTest::newRow("unknown type") << QByteArray("application/x-no-such-type") << QByteArray();
    QTest::newRow("backslash addresses no key") << QByteArray("image\\gif") << QByteArray();
    QTest::newRow("empty type") << QByteArray() << QByteArray();
}

void TestHeaderUtils::extensionOfMimeType()
{
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, expected);
    QCOMPARE(ExtensionOfMimeType(type), expected);
}

void TestHeaderUtils::safeFileName_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("every forbidden character") << QByteArray("a:\\/*?\"<>|'b") << QByteArray("a__________b");
    QTest::newRow("control characters") << QByteArray("a\x01\x1f"
                                                      "b",
                                                      4)
                                        << QByteArray("a__b");
    QTest::newRow("zero byte") << QByteArray("a\0b", 3) << QByteArray("a_b");
    QTest::newRow("trimmed first") << QByteArray(" \t x.txt \r\n") << QByteArray("x.txt");
    // Every slash becomes an underscore while the dots stay, so no path separator is left.
    QTest::newRow("path cannot climb") << QByteArray("../../etc/passwd") << QByteArray(".._.._etc_passwd");
    QTest::newRow("high bytes kept") << QByteArray("caf\xe9.txt") << QByteArray("caf\xe9.txt");
    // The cut comes after trimming: 2 blanks and 300 letters give 254 letters. Cutting first would
    // leave 2 blanks and 252 letters, and trimming would then give only 252.
    QTest::newRow("cut to 254 after trimming")
        << QByteArray("  ") + QByteArray(300, 'x') << QByteArray(254, 'x');
}

void TestHeaderUtils::safeFileName()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(SafeFileName(text), expected);
}

// The name is looked for in order: the Content-Type name, the Content-Disposition filename, the
// Content-ID, and last the content type itself. It is decoded from encoded words and passed
// through SafeFileName, so angle brackets and the slash become underscores. A name without a dot
// gets the type's extension, and when nothing gives a name the result is unknown.
void TestHeaderUtils::getAttachmentName_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("content type name")
        << QByteArray("Content-Type: application/octet-stream; name=virus.pif") << QByteArray("virus.pif");
    QTest::newRow("disposition file name")
        << QByteArray(
               "Content-Type: application/octet-stream|Content-Disposition: attachment; filename=report.doc")
        << QByteArray("report.doc");
    // Content-Type wins even though Content-Disposition comes first in the block.
    QTest::newRow("type name wins over file name")
        << QByteArray("Content-Disposition: attachment; filename=b.doc|Content-Type: a/b; name=a.doc")
        << QByteArray("a.doc");
    QTest::newRow("nothing names the content")
        << QByteArray("Subject: hi|From: a@b") << QByteArray("unknown");
    QTest::newRow("content id") << QByteArray("Content-ID: <part1.abc@host>|Content-Type: image/gif")
                                << QByteArray("_part1.abc@host_");
    // x has no dot, so the extension of text/plain is added after the bracket underscores.
    QTest::newRow("content id without dot gets extension")
        << QByteArray("Content-ID: <x>|Content-Type: text/plain") << QByteArray("_x_.txt");
    QTest::newRow("image type with extension")
        << QByteArray("Content-Type: image/gif") << QByteArray("image_gif.gif");
    // multipart/mixed has no extension, so nothing is added to the safe type name.
    QTest::newRow("multipart type") << QByteArray("Content-Type: multipart/mixed; boundary=\"xyz\"")
                                    << QByteArray("multipart_mixed");
    QTest::newRow("encoded name decoded")
        << QByteArray("Content-Type: application/octet-stream; name=\"=?iso-8859-1?Q?my_file.pif?=\"")
        << QByteArray("my file.pif");
    QTest::newRow("name without dot gets extension")
        << QByteArray("Content-Type: image/gif; name=picture") << QByteArray("picture.gif");
    // Decoding comes before SafeFileName, so separators that only appear after decoding are
    // replaced as well.
    QTest::newRow("decoded name made safe")
        << QByteArray("Content-Type: a/b; name=\"=?x?Q?..=2F..=5Cevil.exe?=\"")
        << QByteArray(".._.._evil.exe");
    QTest::newRow("name decoding to nothing")
        << QByteArray("Content-Type: a/b; name=\"=?x?B?\?=\"") << QByteArray("unknown");
    QTest::newRow("empty content type") << QByteArray("Content-Type:") << QByteArray("unknown");
}

void TestHeaderUtils::getAttachmentName()
{
    QFETCH(QByteArray, lines);
    QFETCH(QByteArray, expected);
    QCOMPARE(GetAttachmentName(Block(lines)), expected);
}

// Each =?charset?letter?text?= is replaced by its decoded bytes, with the charset ignored. B is
// base64, U is uuencode, and any other letter reads as Q, in which an underscore is a blank. Text
// outside words, the blank between two words included, is kept, and the whole result is trimmed.
// An incomplete word stops decoding and leaves the rest unchanged.
void TestHeaderUtils::decodeEncodedWords_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("Q word with underscore")
        << QByteArray("=?iso-8859-1?Q?my_file.pif?=") << QByteArray("my file.pif");
    QTest::newRow("B word then text")
        << QByteArray("=?us-ascii?B?SGVsbG8=?= there") << QByteArray("Hello there");
    QTest::newRow("Q escape of equals sign") << QByteArray("=?x?Q?a=3Db?=") << QByteArray("a=b");
    QTest::newRow("Q text beginning with equals sign") << QByteArray("=?x?Q?=41?=") << QByteArray("A");
    QTest::newRow("empty B text") << QByteArray("=?x?B?\?=") << QByteArray();
    QTest::newRow("blank between words stays") << QByteArray("=?x?Q?a?= =?x?Q?b?=") << QByteArray("a b");
    QTest::newRow("adjacent words") << QByteArray("=?x?Q?a?==?x?Q?b?=") << QByteArray("ab");
    QTest::newRow("text around words")
        << QByteArray("Re: =?x?q?caf=E9?= now") << QByteArray("Re: caf\xe9 now");
    QTest::newRow("charset ignored, bytes kept")
        << QByteArray("=?utf-8?Q?=C3=A9?=") << QByteArray("\xc3\xa9");
    // As in DecodeQuotedPrintable, an escape in lower-case hex is dropped along with its equals
    // sign.
    QTest::newRow("lower-case hex dropped") << QByteArray("=?x?Q?a=3db?=") << QByteArray("ab");
    QTest::newRow("lower-case B letter") << QByteArray("=?x?b?SGk=?=") << QByteArray("Hi");
    // Decoded B and U text is cut at its first zero byte.
    QTest::newRow("B text cut at zero byte") << QByteArray("=?x?B?YWIAY2Q=?=") << QByteArray("ab");
    QTest::newRow("U word") << QByteArray("=?x?U?%2&5L;&\\`?=") << QByteArray("Hello");
    QTest::newRow("U text cut at zero byte") << QByteArray("=?x?u?\"`$$`?=") << QByteArray();
    QTest::newRow("U word with bad character") << QByteArray("=?x?U?%abc?=") << QByteArray();
    QTest::newRow("other letter reads as Q") << QByteArray("=?x?X?a_b?=") << QByteArray("a b");
    // This pins how a word without an encoding letter is read: of abc, only c comes out, decoded
    // as Q text.
    QTest::newRow("no encoding letter: Q from third character") << QByteArray("=?x?abc?=") << QByteArray("c");
    // The decoded output is scanned again, so a word whose text decodes to another encoded word
    // ends as that word's text.
    QTest::newRow("decoded word decoded again")
        << QByteArray("=?x?Q?=3D=3Fy=3FQ=3Fz=3F=3D?=") << QByteArray("z");
    QTest::newRow("incomplete word unchanged") << QByteArray("=?x?Q?abc") << QByteArray("=?x?Q?abc");
    QTest::newRow("charset without end unchanged") << QByteArray("a =?xyz") << QByteArray("a =?xyz");
    // The first word is decoded; the incomplete one after it, and the blank before it, stay as
    // they are.
    QTest::newRow("decoding stops at incomplete word") << QByteArray("=?x?Q?a?= =?y") << QByteArray("a =?y");
    QTest::newRow("plain text trimmed") << QByteArray("\t plain text \r\n") << QByteArray("plain text");
    QTest::newRow("words trimmed around") << QByteArray("  =?x?Q?a?=  ") << QByteArray("a");
    QTest::newRow("empty text") << QByteArray() << QByteArray();
}

void TestHeaderUtils::decodeEncodedWords()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(DecodeEncodedWords(text), expected);
}

// An equals sign followed by two upper-case hex digits gives that byte. An equals sign with fewer
// than two characters after it ends the output. An equals sign followed by any other pair drops
// all three characters, which also removes a CRLF soft line break.
void TestHeaderUtils::decodeQuotedPrintable_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("plain text unchanged") << QByteArray("a b_c") << QByteArray("a b_c");
    QTest::newRow("upper-case escape") << QByteArray("x=41=3Dy") << QByteArray("xA=y");
    QTest::newRow("lower-case escape dropped") << QByteArray("a=3db") << QByteArray("ab");
    QTest::newRow("one character left stops") << QByteArray("abc=4") << QByteArray("abc");
    QTest::newRow("equals sign at end stops") << QByteArray("abc=") << QByteArray("abc");
    QTest::newRow("soft line break") << QByteArray("a=\r\nb") << QByteArray("ab");
    QTest::newRow("bad escape consumes two") << QByteArray("=G1x") << QByteArray("x");
    // Zero bytes are kept; the expected value needs its length argument to hold one.
    QTest::newRow("zero byte decoded") << QByteArray("a=00b") << QByteArray("a\0b", 3);
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestHeaderUtils::decodeQuotedPrintable()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(DecodeQuotedPrintable(text), expected);
}

// Input is read in groups of four characters. A full group gives 3 bytes; an equals sign in the
// fourth place gives 2, in the third place 1, and in the first place none. A padded group does not
// end decoding. A trailing group shorter than four is dropped, so SGVsbG, 6 characters, gives 3
// bytes. A character outside the alphabet still takes its place in the group.
void TestHeaderUtils::decodeBase64_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("full groups") << QByteArray("SGVsbG8h") << QByteArray("Hello!");
    QTest::newRow("fourth padding gives two bytes") << QByteArray("SGk=") << QByteArray("Hi");
    QTest::newRow("third padding gives one byte") << QByteArray("SQ==") << QByteArray("I");
    QTest::newRow("first padding gives nothing") << QByteArray("====SGk=") << QByteArray("Hi");
    QTest::newRow("padded group inside text") << QByteArray("SQ==SQ==") << QByteArray("II");
    QTest::newRow("incomplete last group dropped") << QByteArray("SGVsbG") << QByteArray("Hel");
    QTest::newRow("stranger character keeps its place") << QByteArray("S!==") << QByteArray("H");
    QTest::newRow("zero bytes written") << QByteArray("AAAA") << QByteArray(3, '\0');
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestHeaderUtils::decodeBase64()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    // The buffer is prefilled with 0xff so that the zero-byte row proves the decoder really wrote
    // those zeros.
    QByteArray output(Base64DecodedCapacity(text.size()), '\xff');
    const qsizetype written = DecodeBase64(text, output.data(), output.size());
    QCOMPARE(output.left(written), expected);
}

// With room for only 2 bytes, the decoder returns 2 and writes He, leaving the third byte as it
// was even though the first group holds three.
void TestHeaderUtils::decodeBase64StopsAtCapacity()
{
    std::array<char, 3> output{'\x01', '\x02', '\x03'};
    QCOMPARE(DecodeBase64("SGVsbG8h", output.data(), 2), qsizetype(2));
    QCOMPARE(QByteArray(output.data(), 3), QByteArray("He\x03"));
}

// The first character gives the byte count. Each group of four characters after it gives three
// bytes, and a blank reads like the back-quote as zero. The count is held to 45 and at most 60
// data characters are read. A character out of range, in the data or in the count, gives 0. A full
// line that lacks its last character also gives 0, while a lone count character gives that many
// zero bytes.
void TestHeaderUtils::decodeUULine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("bytes");

    const QByteArray fullLine = "M04)#1$5&1TA)2DM,34Y/4%%24U155E=865I;7%U>7V!A8F-D969G:&EJ:VQM";
    const QByteArray fullBytes = "ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklm";
    QTest::newRow("short line") << QByteArray("%2&5L;&\\`") << 5 << QByteArray("Hello");
    QTest::newRow("blank counts as zero") << QByteArray("%2&5L;&\\ ") << 5 << QByteArray("Hello");
    QTest::newRow("full line") << fullLine << 45 << fullBytes;
    QTest::newRow("full line missing a character") << fullLine.chopped(1) << 0 << QByteArray();
    QTest::newRow("full line reads exactly 60") << fullLine + "abc" << 45 << fullBytes;
    QTest::newRow("count beyond the data is zero-filled") << QByteArray("#") << 3 << QByteArray(3, '\0');
    QTest::newRow("count limited to 45") << QByteArray("_") + fullLine.mid(1) << 45 << fullBytes;
    QTest::newRow("characters past 60 not read")
        << QByteArray("%") + fullLine.mid(1) + "abc" << 5 << QByteArray("ABCDE");
    QTest::newRow("bad character") << QByteArray("%2&5l;&\\`") << 0 << QByteArray();
    QTest::newRow("bad count character") << QByteArray("a2&5L") << 0 << QByteArray();
    QTest::newRow("empty line") << QByteArray() << 0 << QByteArray();
}

void TestHeaderUtils::decodeUULine()
{
    QFETCH(QByteArray, line);
    QFETCH(int, count);
    QFETCH(QByteArray, bytes);
    // Sized by UULineMaxBytes, the most that one line can write; only the first count bytes are
    // compared.
    std::array<char, UULineMaxBytes> output{};
    QCOMPARE(DecodeUULine(line, output.data()), count);
    QCOMPARE(QByteArray(output.data(), count), bytes);
}

// Each expected value is the Berlin wall-clock time after shifting from the given zone: 10:20:30
// at -0500 is 15:20:30 UTC, which is 17:20:30 in summer. A date that is read but invalid gives 0,
// while text that cannot be taken apart gives no value.
void TestHeaderUtils::parseMailDate_data()
{
    QTest::addColumn<QByteArray>("date");
    QTest::addColumn<QByteArray>("expected"); // local time, "0" for no date, "error" for a failure

    QTest::newRow("numeric zone, summer")
        << QByteArray("Tue, 15 Jun 2004 10:20:30 +0200") << QByteArray("2004.06.15 10:20:30");
    // 04 becomes 2004, and GMT counts as UTC, so 10:20 is 12:20 in summer.
    QTest::newRow("GMT, no seconds, two-digit year")
        << QByteArray("15 Jun 04 10:20 GMT") << QByteArray("2004.06.15 12:20:00");
    QTest::newRow("comment after zone dropped")
        << QByteArray("Tue, 15 Jun 2004 10:20:30 -0500 (EST)") << QByteArray("2004.06.15 17:20:30");
    QTest::newRow("named zone counts as UTC")
        << QByteArray("Tue, 15 Jun 2004 10:20:30 EST") << QByteArray("2004.06.15 12:20:30");
    QTest::newRow("winter date uses winter offset")
        << QByteArray("Mon, 15 Dec 2003 10:00:00 +0000") << QByteArray("2003.12.15 11:00:00");
    // On the day clocks go forward the offset follows the instant, not the local reading. 00:30
    // UTC is 01:30 at +1, and 01:30 UTC, after the change, is 03:30 at +2.
    QTest::newRow("just before clocks go forward")
        << QByteArray("Sun, 27 Mar 2022 00:30:00 +0000") << QByteArray("2022.03.27 01:30:00");
    QTest::newRow("just after clocks go forward")
        << QByteArray("Sun, 27 Mar 2022 01:30:00 +0000") << QByteArray("2022.03.27 03:30:00");
    QTest::newRow("no seconds with zone")
        << QByteArray("15 Jun 2004 10:20 +0200") << QByteArray("2004.06.15 10:20:00");
    // +0530 means 10:20 is 04:50 UTC, which is 06:50 in summer.
    QTest::newRow("zone minutes") << QByteArray("15 Jun 2004 10:20:00 +0530")
                                  << QByteArray("2004.06.15 06:50:00");
    QTest::newRow("numeric month") << QByteArray("15/06/2004 10:00:00 +0000")
                                   << QByteArray("2004.06.15 12:00:00");
    // 99 maps to 1999 while 49 maps to 2049, so the century switch lies between them.
    QTest::newRow("year 99 is 1999") << QByteArray("15 Jun 99 00:00:00 +0000")
                                     << QByteArray("1999.06.15 02:00:00");
    QTest::newRow("year 49 is 2049") << QByteArray("15 Jun 49 00:00:00 +0000")
                                     << QByteArray("2049.06.15 02:00:00");
    QTest::newRow("empty year is 2000") << QByteArray("15 Jun") << QByteArray("2000.06.15 02:00:00");
    QTest::newRow("unknown month name is January")
        << QByteArray("15 Foo 2004 00:00:00 +0000") << QByteArray("2004.01.15 01:00:00");
    QTest::newRow("month names are case-sensitive")
        << QByteArray("15 jun 2004 00:00:00 +0000") << QByteArray("2004.01.15 01:00:00");
    // Out-of-range parts carry instead of failing: 10:75 is 11:15 UTC and 13:15 local, and 25:00
    // is 01:00 UTC the next day, 03:00 local.
    QTest::newRow("minutes past 59 carry")
        << QByteArray("15 Jun 2004 10:75:00 +0000") << QByteArray("2004.06.15 13:15:00");
    QTest::newRow("hours past 23 carry")
        << QByteArray("15 Jun 2004 25:00:00 +0000") << QByteArray("2004.06.16 03:00:00");
    // x0100 reads as +0100, so 10:00 is 09:00 UTC and 11:00 in summer.
    QTest::newRow("other sign character is plus")
        << QByteArray("15 Jun 2004 10:00:00 x0100") << QByteArray("2004.06.15 11:00:00");
    // A zone of six characters is not read, so the time counts as UTC: 10:00 becomes 12:00 local.
    QTest::newRow("zone of six characters ignored")
        << QByteArray("15 Jun 2004 10:00:00 +01000") << QByteArray("2004.06.15 12:00:00");
    // 23:30 at -0100 is 00:30 UTC on the next day, here the first of March, and 01:30 at the
    // winter offset.
    QTest::newRow("a zone carries past a leap day")
        << QByteArray("Thu, 29 Feb 2024 23:30:00 -0100") << QByteArray("2024.03.01 01:30:00");
    // The year is divisible by 100 but not by 400, so it has no 29 February, and the row expects 0
    // rather than no value.
    QTest::newRow("29 February of a century year that is no leap year")
        << QByteArray("Thu, 29 Feb 1900 10:00:00 +0000") << QByteArray("0");
    QTest::newRow("day 31 of June") << QByteArray("Tue, 31 Jun 2004 10:00:00 +0000") << QByteArray("0");
    // One extra blank after the weekday's comma makes the whole date read as invalid.
    QTest::newRow("two blanks after comma")
        << QByteArray("Tue,  15 Jun 2004 10:20:30 +0200") << QByteArray("0");
    QTest::newRow("day 0") << QByteArray("0 Jun 2004 10:00:00 +0000") << QByteArray("0");
    QTest::newRow("month 0") << QByteArray("15/0/2004") << QByteArray("0");
    QTest::newRow("month 13") << QByteArray("15/13/2004") << QByteArray("0");
    QTest::newRow("zone hours past 23") << QByteArray("15 Jun 2004 10:00:00 +2400") << QByteArray("0");
    QTest::newRow("zone minutes past 59") << QByteArray("15 Jun 2004 10:00:00 +0060") << QByteArray("0");
    QTest::newRow("year past 9999") << QByteArray("15 Jun 10000") << QByteArray("0");
    QTest::newRow("empty text") << QByteArray() << QByteArray("0");
    // Unlike the 0 rows, these give no value at all.
    QTest::newRow("digits and blanks only") << QByteArray("15  2004") << QByteArray("error");
    QTest::newRow("no separator at all") << QByteArray("garbage") << QByteArray("error");
}

// The expected column picks one of three checks: no value, a value of exactly 0.0, or a value that
// Shown renders as the given local text.
void TestHeaderUtils::parseMailDate()
{
    QFETCH(QByteArray, date);
    QFETCH(QByteArray, expected);
    const std::optional<double> value = ParseMailDate(date);
    if (expected == "error") {
        QVERIFY(!value);
        return;
    }
    QVERIFY(value);
    if (expected == "0")
        QCOMPARE(*value, 0.0);
    else
        QCOMPARE(Shown(*value), expected);
}

// QTEST_GUILESS_MAIN builds main() around a QCoreApplication; the moc include after it supplies
// the Q_OBJECT code for the class declared in this file.
QTEST_GUILESS_MAIN(TestHeaderUtils)
#include "TestHeaderUtils.moc"

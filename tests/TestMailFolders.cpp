// Reading the user's own mail folders: the header block of each message from an mbox fed in pieces
// of any size, from MH and maildir files, cleaned of the clients' bookkeeping; the label a folder's
// name proposes; and what a path the user adds holds.

#include "learning/MailFolders.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {
// Reads the whole file in one call. A path that cannot be opened gives an empty array, so a caller
// can only tell a failed read by the result being empty, as mboxSplitAtEveryByte checks before
// scanning.
QByteArray ReadBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Succeeds only when the file opens for writing and the count written equals the size, so a short
// write also fails and callers can wrap it in QVERIFY.
bool WriteBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Builds a fixture path in the learning folder under the data directory given by
// TARNWICK_TEST_DATA at build time; for example, "mh" becomes that directory followed by
// "/learning/mh".
QString Fixture(const char *name)
{
    return QStringLiteral(TARNWICK_TEST_DATA "/learning/") + QLatin1String(name);
}

// Outcome of one scan: the raw header blocks the scanner handed out, in order across both takes,
// and how many messages it gave up on.
struct TScan
{
    QList<QByteArray> Found;
    int Skipped = 0;
};

// The stream fed in pieces: split at position split, then the rest in one piece.
TScan Scan(const QByteArray &bytes, qsizetype split)
{
    // A fresh scanner for each call, so no state from one split point leaks into the next.
    MailFolders::TMboxScanner scanner;
    TScan scan;
    // With split 0 this feed gets no bytes, and with split equal to the size the second feed gets
    // none, so the ends of the loop in mboxSplitAtEveryByte also try empty feeds.
    scanner.Feed(bytes.constData(), split);
    // Taking after the first piece collects blocks that piece already completed and checks that
    // TakeFound between feeds loses nothing. The two takes are appended, so the order of messages
    // is kept.
    scan.Found += scanner.TakeFound();
    scanner.Feed(bytes.constData() + split, bytes.size() - split);
    // Finish closes the stream before the last take, so a message still open at the end is either
    // handed out or counted as skipped.
    scanner.Finish();
    scan.Found += scanner.TakeFound();
    // Read after Finish, so a cut-off last message is already in the count.
    scan.Skipped = scanner.Skipped();
    return scan;
}
} // namespace

class TestMailFolders : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Each row is an mbox fixture, the From: lines expected in file order, and the number of
    // messages that end up unusable, whether the scanner skips them or CleanHeaderBlock rejects
    // them.
    void mboxSplitAtEveryByte_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QList<QByteArray>>("senders");
        QTest::addColumn<int>("skipped");
        QTest::newRow("Body lines beginning with From are no separators")
            << Fixture("Inbox")
            << QList<QByteArray>{"From: Ann Smith <ann@example.org>", "From: Carl <carl@example.com>",
                                 "From: Ann Smith <ann@example.org>"}
            << 0;
        // A message without its blank line, binary junk, no header at all, a cut-off end.
        QTest::newRow("Malformed messages are skipped and counted")
            << Fixture("Broken") << QList<QByteArray>{"From: ok@example.org", "From: second-ok@example.org"}
            << 4;
    }
    // The same senders and the same unusable count must come out wherever the stream is cut. This
    // includes a cut inside a separator line or between CR and LF.
    void mboxSplitAtEveryByte()
    {
        QFETCH(QString, file);
        QFETCH(QList<QByteArray>, senders);
        QFETCH(int, skipped);
        const QByteArray bytes = ReadBytes(file);
        QVERIFY(!bytes.isEmpty());
        // The split runs from 0 to the size inclusive; a 10-byte file, for example, gives 11
        // scans.
        for (qsizetype split = 0; split <= bytes.size(); ++split) {
            const TScan scan = Scan(bytes, split);
            QList<QByteArray> found;
            int unusable = 0;
            // A block the scanner found but CleanHeaderBlock rejects raises unusable. The Broken
            // row's four is therefore the sum of both kinds of rejection.
            for (const QByteArray &raw : scan.Found) {
                const std::optional<QByteArray> block = MailFolders::CleanHeaderBlock(raw);
                if (!block) {
                    ++unusable;
                    continue;
                }
                // Headers only: the body never reaches the block.
                QVERIFY2(!block->contains("Bob,") && !block->contains("body") && !block->contains("Buy"),
                         block->constData());
                // Cleaned lines end in CR LF. Splitting at LF leaves the CR, which trimmed()
                // removes, so the lines compare against senders without line ends.
                for (const QByteArray &line : block->split('\n'))
                    if (line.startsWith("From: "))
                        found.append(line.trimmed());
            }
            QCOMPARE(found, senders);
            // The expected figure counts skips and rejections together, so a message may move from
            // one kind to the other without failing the test.
            QCOMPARE(scan.Skipped + unusable, skipped);
        }
    }

    // A header over MaxHeaderBytes makes the scanner drop that message and count one skip. It must
    // still find the next message after the separator.
    void headerTooLongIsSkipped()
    {
        QByteArray bytes = "From - Mon Dec 14 09:12:01 2026\nFrom: a@example.org\n";
        // Each filler line is 81 bytes (10 + 70 + LF). Lines are added until the size passes
        // MaxHeaderBytes + 1024, so the header is over the limit however the lines fall.
        while (bytes.size() <= MailFolders::MaxHeaderBytes + 1024)
            bytes += "X-Filler: " + QByteArray(70, 'x') + '\n';
        bytes += "\nbody\nFrom - Mon Dec 14 09:13:01 2026\nFrom: b@example.org\n\nbody\n";
        // Cutting at half lands inside the oversized header, so the scanner has to carry its byte
        // count across two Feed calls.
        const TScan scan = Scan(bytes, bytes.size() / 2);
        QCOMPARE(scan.Skipped, 1);
        QCOMPARE(scan.Found.size(), 1);
        // The block begins at the From: field, which shows that the separator line is not part of
        // a found block.
        QVERIFY(scan.Found.first().startsWith("From: b@example.org"));
    }

    // Rows pair raw header text with the expected cleaned block. An empty expected array stands
    // for nullopt, because the test compares value_or(QByteArray()).
    void cleanHeaderBlock_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("clean");
        QTest::newRow("Line ends become CR LF") << QByteArray("From: a@example.org\nSubject: hi\n")
                                                << QByteArray("From: a@example.org\r\nSubject: hi\r\n");
        // Each named bookkeeping field is removed together with its continuation lines, whether
        // they are indented by spaces or by a tab; only Subject survives.
        QTest::newRow("The clients' bookkeeping fields go, with their folded lines")
            << QByteArray("X-Mozilla-Status: 0001\nX-Mozilla-Keys: Junk\n  more\nStatus: RO\nSubject: hi\n"
                          "X-Evolution-Source: x\nX-Claws-Flags: 1\nX-Account-Key: account1\n\tfolded\n")
            << QByteArray("Subject: hi\r\n");
        // The separator line (From followed by a space, with no colon) is removed, while the
        // tab-indented continuation of Received stays attached to it.
        QTest::newRow("A leading From line goes; folded lines stay")
            << QByteArray("From ann@example.org Mon Dec 14 09:12:01 2026\r\nReceived: from a\r\n\tby b\r\n")
            << QByteArray("Received: from a\r\n\tby b\r\n");
        // A single non-field line among fields is dropped without rejecting the block; the "Mostly
        // stray lines" row shows where that stops.
        QTest::newRow("A stray line among fields is dropped")
            << QByteArray("From: a@example.org\nnot a field\nTo: b@example.org\nSubject: x\n")
            << QByteArray("From: a@example.org\r\nTo: b@example.org\r\nSubject: x\r\n");
        // The explicit length of 12 keeps the embedded NUL and the final LF inside the array,
        // instead of ending the literal at the NUL.
        QTest::newRow("A NUL is no header") << QByteArray("Subject: a\0b\n", 12) << QByteArray();
        QTest::newRow("A first line that is no field is no header")
            << QByteArray("Hello there\nSubject: x\n") << QByteArray();
        // One field against three stray lines: with stray lines in the majority, the whole block
        // is rejected.
        QTest::newRow("Mostly stray lines are no header")
            << QByteArray("Subject: x\n\x01\x02\n\xff\xfe\n...\n") << QByteArray();
        // When removing bookkeeping leaves nothing, the result is nullopt rather than an empty
        // block.
        QTest::newRow("Only bookkeeping is nothing to learn")
            << QByteArray("X-Mozilla-Status: 1\n") << QByteArray();
    }
    void cleanHeaderBlock()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, clean);
        QCOMPARE(MailFolders::CleanHeaderBlock(raw).value_or(QByteArray()), clean);
    }

    void messageId()
    {
        QCOMPARE(MailFolders::MessageId("Subject: x\r\nMessage-ID:\r\n <Ab@Example.org>\r\nTo: y\r\n"),
                 QByteArray("<ab@example.org>"));
        QCOMPARE(MailFolders::MessageId("Subject: x\r\n"), QByteArray());
    }

    // Rows: folder name, the role the client reports as an int, and the expected Unwanted and
    // Proposed flags.
    void propose_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("role");
        QTest::addColumn<bool>("unwanted");
        QTest::addColumn<bool>("proposed");
        // With Unknown, only the name decides.
        const int unknown = int(TFolderRole::Unknown);
        QTest::newRow("Inbox") << QStringLiteral("Inbox") << unknown << false << true;
        QTest::newRow("A folder of the user's") << QStringLiteral("Projects") << unknown << false << true;
        // Junk-like names, in any of these spellings or in capitals, are proposed and marked
        // Unwanted.
        QTest::newRow("Junk") << QStringLiteral("Junk") << unknown << true << true;
        QTest::newRow("Junk E-mail") << QStringLiteral("Junk E-mail") << unknown << true << true;
        QTest::newRow("SPAM in capitals") << QStringLiteral("SPAM") << unknown << true << true;
        QTest::newRow("Bulk Mail") << QStringLiteral("Bulk Mail") << unknown << true << true;
        // Trash, sent, draft, template and outbox folders are neither proposed nor unwanted.
        QTest::newRow("Trash") << QStringLiteral("Trash") << unknown << false << false;
        QTest::newRow("Deleted Items") << QStringLiteral("Deleted Items") << unknown << false << false;
        QTest::newRow("Sent") << QStringLiteral("Sent") << unknown << false << false;
        QTest::newRow("Drafts") << QStringLiteral("Drafts") << unknown << false << false;
        QTest::newRow("Templates") << QStringLiteral("Templates") << unknown << false << false;
        QTest::newRow("Unsent Messages") << QStringLiteral("Unsent Messages") << unknown << false << false;
        // "inbox" alone would be proposed, but a Trash role from the client overrides the name.
        QTest::newRow("The client's role over the name")
            << QStringLiteral("inbox") << int(TFolderRole::Trash) << false << false;
    }
    void propose()
    {
        QFETCH(QString, name);
        QFETCH(int, role);
        QFETCH(bool, unwanted);
        QFETCH(bool, proposed);
        // Default-constructed; Propose sets the flags through the pointer.
        TMailFolder folder;
        MailFolders::Propose(&folder, name, TFolderRole(role));
        QCOMPARE(folder.Unwanted, unwanted);
        QCOMPARE(folder.Proposed, proposed);
    }

    void formatOf()
    {
        // An mbox file, an MH directory and a maildir directory are each recognised. A plain text
        // file and an empty directory give nullopt.
        QCOMPARE(MailFolders::FormatOf(Fixture("Inbox")), std::optional(TFolderFormat::Mbox));
        QCOMPARE(MailFolders::FormatOf(Fixture("mh")), std::optional(TFolderFormat::MH));
        QCOMPARE(MailFolders::FormatOf(Fixture("maildir")), std::optional(TFolderFormat::Maildir));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(WriteBytes(dir.filePath(QStringLiteral("notes.txt")), "Shopping list\n"));
        QCOMPARE(MailFolders::FormatOf(dir.filePath(QStringLiteral("notes.txt"))), std::nullopt);
        QCOMPARE(MailFolders::FormatOf(dir.path()), std::nullopt);
        // A FIFO would wait for a writer forever: it is no mbox and is never opened.
        const QString fifo = dir.filePath(QStringLiteral("fifo"));
        // mkfifo returns 0 on success; the FIFO is readable and writable by the owner only.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QCOMPARE(MailFolders::FormatOf(fifo), std::nullopt);
        QByteArray raw;
        // Reading the FIFO reports Unreadable and returns instead of blocking.
        QCOMPARE(MailFolders::ReadMessageHeader(fifo, &raw), MailFolders::TReadResult::Unreadable);
    }

    void messageFiles()
    {
        // MH message files come back as full paths in numeric order.
        const QStringList mh = MailFolders::MessageFiles(Fixture("mh"), TFolderFormat::MH);
        QCOMPARE(mh, (QStringList{Fixture("mh/1"), Fixture("mh/2"), Fixture("mh/3")}));
        // tmp/ holds messages still being delivered.
        const QStringList maildir = MailFolders::MessageFiles(Fixture("maildir"), TFolderFormat::Maildir);
        // Only files under cur/ and new/ are listed, cur first, one from each in this fixture.
        QCOMPARE(maildir.size(), 2);
        QVERIFY(maildir.first().contains(QLatin1String("/cur/")));
        QVERIFY(maildir.last().contains(QLatin1String("/new/")));
    }

    // Rows: file, expected TReadResult as an int, and the bytes expected in raw.
    void readMessageHeader_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("result");
        QTest::addColumn<QByteArray>("header");
        // The header is returned up to the blank line, which is excluded, with its LF endings
        // kept; turning them into CR LF is CleanHeaderBlock's job.
        QTest::newRow("LF") << Fixture("mh/2") << int(MailFolders::TReadResult::Ok)
                            << QByteArray("From: mh2@example.org\nSubject: MH two\n");
        // Without a blank line, the result is Malformed and raw stays empty.
        QTest::newRow("No blank line")
            << Fixture("mh/3") << int(MailFolders::TReadResult::Malformed) << QByteArray();
        QTest::newRow("Missing") << Fixture("mh/99") << int(MailFolders::TReadResult::Unreadable)
                                 << QByteArray();
        // A directory is Unreadable, like a missing file.
        QTest::newRow("A folder") << Fixture("mh") << int(MailFolders::TReadResult::Unreadable)
                                  << QByteArray();
    }
    void readMessageHeader()
    {
        QFETCH(QString, file);
        QFETCH(int, result);
        QFETCH(QByteArray, header);
        QByteArray raw;
        QCOMPARE(int(MailFolders::ReadMessageHeader(file, &raw)), result);
        QCOMPARE(raw, header);
    }

    void readMessageHeaderStopsAtTheBlankLine()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // CR LF, and a body far larger than what is read.
        const QString path = dir.filePath(QStringLiteral("1"));
        // 8 << 20 is 8 MiB of body, written after the blank CR LF line. That line is not part of
        // the header that comes back.
        QVERIFY(WriteBytes(path, "From: a@example.org\r\nSubject: x\r\n\r\n" + QByteArray(8 << 20, 'b')));
        QByteArray raw;
        QCOMPARE(MailFolders::ReadMessageHeader(path, &raw), MailFolders::TReadResult::Ok);
        QCOMPARE(raw, QByteArray("From: a@example.org\r\nSubject: x\r\n"));
        // A header that never ends is given up at the limit.
        QByteArray endless;
        // The same path is overwritten with 81-byte filler lines past MaxHeaderBytes + 1024 and no
        // blank line, so the read must stop at the limit and report Malformed.
        while (endless.size() <= MailFolders::MaxHeaderBytes + 1024)
            endless += "X-Filler: " + QByteArray(70, 'x') + '\n';
        QVERIFY(WriteBytes(path, endless));
        QCOMPARE(MailFolders::ReadMessageHeader(path, &raw), MailFolders::TReadResult::Malformed);
    }
};

// QTEST_GUILESS_MAIN runs every private slot under a QCoreApplication. The moc include supplies
// the meta-object code for the Q_OBJECT class defined in this file.
QTEST_GUILESS_MAIN(TestMailFolders)
#include "TestMailFolders.moc"

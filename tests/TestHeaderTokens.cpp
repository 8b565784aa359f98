/*
 * Checks the header tokenizer against whole message headers. Each data row pairs a raw header with
 * tokens that HeaderTokens::Tokenize must return and tokens it must not, and tokens() looks each
 * one up in the returned list. tokensAreDistinct checks three things: no token comes out twice,
 * the hash kept beside each entry of a TTokenList equals HashToken of its text, and refilling a
 * list keeps nothing from the header before. The odd-input rows feed empty, malformed, overlong
 * and binary headers, and require a non-empty result whose every token fits within MaxTokenLength.
 */
#include "learning/HeaderTokens.h"

#include <QSet>
#include <QTest>

namespace {

// A reply on a mailing list, as it arrives after four relays.
const QByteArray ListReply =
    "Return-Path: <exmh-workers-admin@example.org>\r\n"
    "Received: from listman.example.org (listman.example.org [66.187.233.211]) by\r\n"
    "    mx.example.net (8.11.6/8.11.6) with ESMTP id g7MBYrZ04811 for\r\n"
    "    <user@example.net>; Thu, 22 Aug 2002 12:34:53 +0100\r\n"
    "Received: from delta.cs.mu.OZ.AU (delta.coe.psu.ac.th [172.30.0.98]) by\r\n"
    "    ratree.psu.ac.th (8.11.6/8.11.6) with ESMTP id g7MBWel29762;\r\n"
    "    Thu, 22 Aug 2002 18:32:40 +0700 (ICT)\r\n"
    "From: Robert Elz <kre@munnari.OZ.AU>\r\n"
    "To: Chris Garrigues <cwg@DeepEddy.Com>\r\n"
    "Cc: exmh-workers@example.org\r\n"
    "Subject: Re: New Sequences Window\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "Message-Id: <13258.1030015585@munnari.OZ.AU>\r\n"
    "Precedence: bulk\r\n"
    "Date: Thu, 22 Aug 2002 18:26:25 +0700\r\n";

// Bulk mail with an encoded subject, a hidden recipient list and no Message-ID.
const QByteArray Bulk = "Received: from unknown (HELO mail.example.com) (203.0.113.77)\r\n"
                        "  by 198.51.100.4 with SMTP; 19 Aug 2002 03:01:11 -0000\r\n"
                        "From: \"\" <abc123@hotmail.example>\r\n"
                        "To: undisclosed-recipients:;\r\n"
                        "Subject: =?iso-8859-1?Q?FREE_money_now_!!!?=\r\n"
                        "X-Mailer: Microsoft Outlook Express 6.00.2600.0000\r\n"
                        "Content-Type: text/html; charset=\"iso-8859-1\"\r\n"
                        "Date: 19 Aug 2002 03:01:11 -0000\r\n";

// A stored message: the mbox separator, LF line ends, a folded subject, and a body.
const QByteArray Stored = "From someone@example.com  Thu Aug 22 12:36:23 2002\n"
                          "Received: from a.example.com ([192.0.2.1]) by b.example.com with SMTP;\n"
                          "  Thu, 22 Aug 2002 12:36:16 +0100\n"
                          "From: Someone <someone@example.com>\n"
                          "To: a@example.net, b@example.net, \"Smith, John\" <c@example.net>\n"
                          "Subject: Your\n"
                          "\tinvoice 12345678\n"
                          "Date: Mon, 19 Aug 2002 10:00 +0100\n"
                          "\n"
                          "X-In-Body: not a field\n";

} // namespace

// Qt Test runs each private slot as a test function; a slot ending in _data fills the table that
// QFETCH reads in the slot of the same name without the suffix, once per row.
class TestHeaderTokens : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void tokens_data();
    void tokens();
    void tokensAreDistinct();
    void oddInputGivesTokensWithoutFault_data();
    void oddInputGivesTokensWithoutFault();
};

// Each row has three columns: a raw header, the present tokens, all of which must be produced, and
// the absent tokens, none of which may be. Most tokens begin with the lower-cased name of the
// field they came from, while header: tokens keep the field name as written, such as Message-Id.
void TestHeaderTokens::tokens_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QList<QByteArray>>("present");
    QTest::addColumn<QList<QByteArray>>("absent");

    // The absent list keeps the relays' version text 8.11.6 from being taken as an address or a
    // host. It also shows that subject word pairs keep their order: new sequences is expected, but
    // sequences new is not. The Message-Id 13258.1030015585 is expected only as its shape,
    // form:9.9, and not as its digits.
    QTest::newRow("subject words, sender, relays and their networks, mailer fields")
        << ListReply
        << QList<QByteArray>{"subject:re",
                             "subject:sequences",
                             "subject:new sequences",
                             "from:addr:kre@munnari.oz.au",
                             "from:domain:munnari.oz.au",
                             "from:name:robert",
                             "received:ip:66.187.233.211",
                             "received:net:66.187.233",
                             "received:net:66.187",
                             "received:host:listman.example.org",
                             "received:site:psu.ac.th",
                             "received:with:esmtp",
                             "message-id:domain:munnari.oz.au",
                             "message-id:sender-domain",
                             "message-id:form:9.9",
                             "content-type:text/plain",
                             "charset:us-ascii",
                             "to:count:1",
                             "to:name",
                             "cc:count:1",
                             "cc:addr:exmh-workers@example.org",
                             "return-path:other-domain",
                             "precedence:bulk",
                             "header:Message-Id",
                             "date:weekday",
                             "date:zone:+0700",
                             "mailer:none"}
        << QList<QByteArray>{"received:ip:8.11.6", "received:host:8.11.6", "subject:sequences new",
                             // A /8 holds senders of both kinds; a host's name is its host token.
                             "received:net:66", "received:domain:listman.example.org"};

    // A list's fields name the list, which its spam shares with its good mail: they count by name.
    QTest::newRow("mailing list fields")
        << QByteArray("List-Id: Discussion list <exmh-workers.example.org>\r\n"
                      "List-Post: <mailto:exmh-workers@example.org>\r\n"
                      "List-Unsubscribe: <https://example.org/mailman/listinfo/exmh-workers>,\r\n"
                      "    <mailto:exmh-workers-request@example.org?subject=unsubscribe>\r\n"
                      "List-Archive: <https://example.org/mailman/private/exmh-workers/>\r\n"
                      "X-BeenThere: exmh-workers@example.org\r\n"
                      "Sender: exmh-workers-admin@example.org\r\n"
                      "Errors-To: exmh-workers-admin@example.org\r\n"
                      "X-Mailman-Version: 2.0.1\r\n"
                      "Subject: Re: patch\r\n")
        << QList<QByteArray>{"header:List-Id",      "header:List-Post",       "header:List-Unsubscribe",
                             "header:List-Archive", "header:X-BeenThere",     "header:Sender",
                             "header:Errors-To",    "x-mailman-version:2.0.1"}
        << QList<QByteArray>{"list-id:exmh-workers.example.org",
                             "list-post:mailto",
                             "list-unsubscribe:https",
                             "list-unsubscribe:exmh-workers-request",
                             "list-archive:private",
                             "x-beenthere:exmh-workers",
                             "sender:domain:example.org",
                             "errors-to:domain:example.org"};

    QTest::newRow("encoded subject, shouting, hidden recipients, mailer, no Message-ID")
        << Bulk
        << QList<QByteArray>{"subject:charset:iso-8859-1",
                             "subject:free",
                             "subject:money",
                             "subject:caps",
                             "subject:punct:!!!",
                             "from:local-form:a9",
                             "from:no-name",
                             "from:domain:hotmail.example",
                             "to:undisclosed",
                             "message-id:none",
                             "mailer:microsoft outlook express 9.9.9.9",
                             "mailer:name:microsoft",
                             "content-type:text/html",
                             "charset:iso-8859-1",
                             "received:unknown",
                             "received:ip:203.0.113.77",
                             "date:no-weekday",
                             "date:zone:-0000"}
        << QList<QByteArray>{"subject:=?iso-8859-1?q?free_money_now_!!!?="};

    // The tab-indented line is joined to Subject, so invoice counts as a subject word. The
    // eight-digit number gives subject:number:8 and not the number itself. The Date is three days
    // before the Received stamp, which gives date:days-behind, and its time 10:00 without seconds
    // gives date:no-seconds. The blank line ends the header, so nothing after it may yield a
    // token.
    QTest::newRow("folded subject, several recipients, date days before arrival, body unread")
        << Stored << QList<QByteArray>{"subject:your",    "subject:invoice",       "subject:number:8",
                                       "to:count:4",      "to:domain:example.net", "to:addr:c@example.net",
                                       "date:no-seconds", "date:days-behind",      "received:ip:192.0.2.1",
                                       "header:Subject"}
        << QList<QByteArray>{"header:X-In-Body", "x-in-body:not", "to:addr:\"smith", "subject:12345678"};

    // Letters are lower-cased eight at a time: a long host name in capitals, and words whose
    // 8-bit bytes must come through as they are.
    QTest::newRow("long words in capitals and 8-bit letters")
        << QByteArray("Received: from MAIL.Example-Relay.COM ([10.1.2.3]) by x.example.net;\r\n"
                      "  Thu, 22 Aug 2002 12:36:16 +0100\r\n"
                      "X-Tag: GR\xc3\x9c\xc3\x9cNE Wiese\r\n"
                      "Subject: ZUSAMMENFASSUNG \xc3\x9c"
                      "bersicht\r\n")
        << QList<QByteArray>{"received:host:mail.example-relay.com",
                             "received:site:example-relay.com",
                             "x-tag:gr\xc3\x9c\xc3\x9cne",
                             "x-tag:wiese",
                             "subject:zusammenfassung",
                             "subject:\xc3\x9c"
                             "bersicht",
                             "subject:caps"}
        << QList<QByteArray>{"received:host:MAIL.Example-Relay.COM", "x-tag:GR\xc3\x9c\xc3\x9cNE"};
}

// A missing or unwanted token fails with the whole token list joined by blanks, so a token that is
// spelled differently shows up next to the one that was expected.
void TestHeaderTokens::tokens()
{
    QFETCH(QByteArray, header);
    QFETCH(QList<QByteArray>, present);
    QFETCH(QList<QByteArray>, absent);
    const QList<QByteArray> tokens = HeaderTokens::Tokenize(header);
    for (const QByteArray &token : present)
        QVERIFY2(tokens.contains(token), token + " missing from: " + tokens.join(' '));
    for (const QByteArray &token : absent)
        QVERIFY2(!tokens.contains(token), token + " should not be among: " + tokens.join(' '));
}

// Covers both entry points: the QList form, and the TTokenList form that is filled in place and
// carries a hash for each entry.
void TestHeaderTokens::tokensAreDistinct()
{
    // A subject that repeats a word counts it once, as every message counts each token once.
    const QList<QByteArray> tokens = HeaderTokens::Tokenize("Subject: win win win\r\n");
    QCOMPARE(tokens.count("subject:win"), 1);
    HeaderTokens::TTokenList list;
    // The list belongs to the caller; Hash(i) and Text(i) index the same entry.
    HeaderTokens::Tokenize(ListReply, list);
    QSet<HeaderTokens::TTokenHash> hashes;
    // Every hash must be new to the set, and each must equal HashToken of its own text, so the
    // stored hash and the free function are checked to agree.
    for (qsizetype i = 0; i < list.Size(); ++i) {
        QVERIFY(!hashes.contains(list.Hash(i)));
        hashes.insert(list.Hash(i));
        QCOMPARE(list.Hash(i), HeaderTokens::HashToken(list.Text(i)));
    }
    // The list is filled again for each header, with nothing left of the last one.
    HeaderTokens::Tokenize("Subject: win\r\n", list);
    // ListReply alone yields at least the 27 distinct tokens listed for it in tokens_data, so a
    // list still holding them fails this bound; the comparison below then checks the exact
    // contents.
    QVERIFY(list.Size() < 20);
    QCOMPARE(list.ToList(), HeaderTokens::Tokenize("Subject: win\r\n"));
}

// No tokens are expected for these rows; only the shape of the output is checked.
void TestHeaderTokens::oddInputGivesTokensWithoutFault_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("no colon anywhere") << QByteArray("garbage line\r\nmore garbage\r\n");
    // The folded line has no field before it that it could continue.
    QTest::newRow("continuation before any field") << QByteArray("  folded\r\nSubject: x\r\n");
    QTest::newRow("unclosed brackets and quotes")
        << QByteArray("From: \"a <b@\r\nTo: <<<,,,\"\"\r\nMessage-ID: <@>\r\nReceived: ; ;\r\nDate: ,\r\n");
    // Found by the fuzzer: a time of many digits overflowed the date reader.
    QTest::newRow("a date whose time has many digits")
        << QByteArray("Received: from a by b; Thu, 22 Aug 2002 2977341900:99999999999:1 +0000\r\n"
                      "Date: Thu, 22 Aug 2002 99999999999:1:1 +0000\r\n");
    // A single word of 200000 letters tests the MaxTokenLength cap on what comes out.
    QTest::newRow("a field far too long") << QByteArray("Subject: " + QByteArray(200000, 'A') + "\r\n");
    // The lambda runs once while the row is built. It gives the field prefix followed by bytes 0
    // to 255 in order, so zero, CR and LF all fall inside the field value.
    QTest::newRow("bytes of every value") << [] {
        QByteArray b("Subject: ");
        for (int c = 0; c < 256; ++c)
            b += char(c);
        return b;
    }();
}

void TestHeaderTokens::oddInputGivesTokensWithoutFault()
{
    QFETCH(QByteArray, header);
    const QList<QByteArray> tokens = HeaderTokens::Tokenize(header);
    // Every row must give at least one token, the empty header included.
    QVERIFY(!tokens.isEmpty());
    for (const QByteArray &token : tokens)
        QVERIFY(token.size() <= HeaderTokens::MaxTokenLength);
}

QTEST_GUILESS_MAIN(TestHeaderTokens)
#include "TestHeaderTokens.moc"

// Debian's Thunderbird checks a private dovecot through Tarnwick, as a new user's would. Its
// patience (mailnews.tcptimeout) is shortened with Tarnwick's answer deadline, so the test takes
// seconds: a review left alone longer than Thunderbird waits must still end in a good check, and
// the user's later decision must reach the server at the next one.

#include "app/MainWindow.h"
#include "screening/Screening.h"
#include "support/CapturedDialogs.h"
#include "support/DovecotServer.h"
#include "support/EndToEnd.h"
#include "support/ProgramFolder.h"
#include "support/SampleMail.h"
#include "support/Thunderbird.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>

namespace {
// Bounds on events a loaded machine or the sanitizer build may be slow to bring.
constexpr int CheckWaitMs = 120000;
constexpr int InboxWaitMs = 60000;
constexpr int ServerWaitMs = 60000;
// Thunderbird gives up after this many silent seconds; Tarnwick answers after AnswerDeadlineSec,
// with room between the two for a loaded machine.
constexpr int TcpTimeoutSec = 15;
constexpr int AnswerDeadlineSec = 5;

// Subjects of the sample messages as they stand in the mbox.
const QByteArray Agenda = "Subject: Agenda for Thursday";
const QByteArray BuildLog = "Subject: Nightly build log";
const QByteArray Invoice = "Subject: =?iso-8859-1?Q?Rechnung_f=FCr_November?=";
const QByteArray Prize = "Subject: You have won a prize!!!";
} // namespace

class TestThunderbird : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase()
    {
        QString why;
        if (!DovecotServer::isAvailable(&why))
            E2E_SKIP(why);
        if (!ThunderbirdRun::isAvailable(&why))
            E2E_SKIP(why);
        CaptureDialogs(&m_boxes);
    }

    void checkEndsWellWhateverTheUserTakes_data()
    {
        QTest::addColumn<bool>("pressAtOnce");
        QTest::newRow("Remove Checked pressed at once") << true;
        QTest::newRow("review left longer than Thunderbird waits") << false;
    }
    void checkEndsWellWhateverTheUserTakes()
    {
        QFETCH(bool, pressAtOnce);
        const QList<QByteArray> mail = SampleMail();
        DovecotServer dovecot;
        QString why;
        QVERIFY2(dovecot.startWithMail("alice", mail, &why), qPrintable(why));

        ProgramFolder folder;
        // Messages 2 (build log) and 4 (prize) come from blocked senders.
        QVERIFY(folder.Write("senlist.txt", "winner@\r\nbuild-bot@\r\n"));
        // Pressed at once, the deadline must not come first, however slow the machine.
        const int deadlineSec = pressAtOnce ? TcpTimeoutSec * 4 : AnswerDeadlineSec;
        // No blocklist: the review must be ready well within the short deadline.
        QVERIFY(folder.Write("dnsbl.txt", ""));
        QVERIFY(
            folder.WriteSettings("[Screening]\nAnswerDeadline=" + QByteArray::number(deadlineSec) + "\n"));
        m_boxes.clear();
        TForm1 form(folder.Path(), {});

        ThunderbirdRun thunderbird;
        ThunderbirdRun::Account account;
        account.port = form.MailGateway1->ListeningPort();
        account.user = "alice#127.0.0.1:" + QByteArray::number(dovecot.port());
        account.password = "secret";
        account.tcpTimeoutSec = TcpTimeoutSec;
        QVERIFY2(thunderbird.prepare(account, &why), qPrintable(why));
        QVERIFY2(thunderbird.start(&why), qPrintable(why));

        QTRY_VERIFY2_WITH_TIMEOUT(form.Button1->isEnabled(), qPrintable(thunderbird.log()), CheckWaitMs);
        QElapsedTimer wait;
        wait.start();
        if (pressAtOnce)
            form.Button1->click();
        const QByteArray status = thunderbird.waitForCheck(CheckWaitMs);
        const qint64 clientWaitMs = wait.elapsed();
        QVERIFY2(status == "0x0", qPrintable(thunderbird.log() + thunderbird.windowNames()));
        qInfo("Thunderbird's check ended %lld ms after the review appeared", clientWaitMs);
        // Thunderbird may finish writing its mailbox a moment after it logs the end of the check.
        QTRY_VERIFY_WITH_TIMEOUT(
            thunderbird.inbox().contains(Agenda) && thunderbird.inbox().contains(Invoice), InboxWaitMs);
        QByteArray inbox = thunderbird.inbox();
        QVERIFY(!inbox.contains(Prize) && !inbox.contains(BuildLog));
        if (pressAtOnce) {
            // Thunderbird deletes what it downloaded; Tarnwick deleted the ticked mail unseen.
            QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"), QList<QByteArray>(), ServerWaitMs);
            QCOMPARE(m_boxes, QStringList());
            return;
        }

        // Past Thunderbird's own limit the review is still there, and the ticked mail on the server.
        QTest::qWait(TcpTimeoutSec * 1000 + 1000 - int(wait.elapsed()));
        QVERIFY(form.Button1->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"), (QList<QByteArray>{mail.at(1), mail.at(3)}),
                                  ServerWaitMs);
        thunderbird.stop();

        // The user keeps the prize ticked and lets the build log through.
        TReviewModel *rows = form.Screening->ReviewedRows();
        for (int i = 0; i < rows->Count(); ++i) {
            if (rows->Row(i).From() == "build-bot@example.com")
                rows->SetChecked(i, false);
        }
        form.Button1->click();
        QVERIFY(!form.Button1->isEnabled());

        QVERIFY2(thunderbird.start(&why), qPrintable(why));
        const QByteArray again = thunderbird.waitForCheck(CheckWaitMs);
        QVERIFY2(again == "0x0", qPrintable(thunderbird.log() + thunderbird.windowNames()));
        QVERIFY(!form.Button1->isEnabled()); // nothing new to review
        QTRY_VERIFY_WITH_TIMEOUT(thunderbird.inbox().contains(BuildLog), InboxWaitMs);
        inbox = thunderbird.inbox();
        QVERIFY(!inbox.contains(Prize));
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"), QList<QByteArray>(), ServerWaitMs);
        thunderbird.stop();
        QCOMPARE(m_boxes, QStringList());
    }

    // Thunderbird leaving mail on the server checks, then checks again right after two more
    // messages came: the second check reviews them, and the blocked one is removed unseen.
    void mailBetweenTwoChecksIsReviewedAtTheSecond()
    {
        const QList<QByteArray> mail = SampleMail();
        DovecotServer dovecot;
        QString why;
        QVERIFY2(dovecot.startWithMail("alice", mail, &why), qPrintable(why));
        ProgramFolder folder;
        QVERIFY(folder.Write("senlist.txt", "winner@\r\nbuild-bot@\r\n"));
        QVERIFY(folder.Write("dnsbl.txt", ""));
        QVERIFY(folder.WriteSettings("[Screening]\nAnswerDeadline=" + QByteArray::number(TcpTimeoutSec * 4) +
                                     "\n"));
        m_boxes.clear();
        TForm1 form(folder.Path(), {});

        ThunderbirdRun thunderbird;
        ThunderbirdRun::Account account;
        account.port = form.MailGateway1->ListeningPort();
        account.user = "alice#127.0.0.1:" + QByteArray::number(dovecot.port());
        account.password = "secret";
        account.tcpTimeoutSec = TcpTimeoutSec * 6;
        account.leaveOnServer = true;
        QVERIFY2(thunderbird.prepare(account, &why), qPrintable(why));
        QVERIFY2(thunderbird.start(&why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(form.Button1->isEnabled(), qPrintable(thunderbird.log()), CheckWaitMs);
        form.Button1->click();
        QVERIFY2(thunderbird.waitForCheck(CheckWaitMs) == "0x0",
                 qPrintable(thunderbird.log() + thunderbird.windowNames()));
        QTRY_VERIFY_WITH_TIMEOUT(
            thunderbird.inbox().contains(Agenda) && thunderbird.inbox().contains(Invoice), InboxWaitMs);
        // Kept on the server: what Thunderbird fetched; deleted unseen: the ticked mail.
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"), (QList<QByteArray>{mail.at(0), mail.at(2)}),
                                  ServerWaitMs);
        thunderbird.stop();

        const QByteArray hello = "From: Olga <olga@example.org>\r\nTo: alice@example.org\r\n"
                                 "Subject: Between the checks\r\nMessage-ID: <between@example.org>\r\n\r\n"
                                 "Hello.\r\n";
        const QByteArray prize = "From: Winner <winner@example.com>\r\nTo: alice@example.org\r\n"
                                 "Subject: Another prize\r\nMessage-ID: <prize-2@example.com>\r\n\r\n"
                                 "Claim it.\r\n";
        QVERIFY(dovecot.addMessage("alice", hello));
        QVERIFY(dovecot.addMessage("alice", prize));
        QVERIFY2(thunderbird.start(&why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(form.Button1->isEnabled(),
                                  qPrintable(thunderbird.log() + form.StatusNotes->text()), CheckWaitMs);
        QCOMPARE(form.Screening->ReviewedRows()->Count(), 2);
        form.Button1->click();
        QVERIFY2(thunderbird.waitForCheck(CheckWaitMs) == "0x0",
                 qPrintable(thunderbird.log() + thunderbird.windowNames()));
        QTRY_VERIFY_WITH_TIMEOUT(thunderbird.inbox().contains("Subject: Between the checks"), InboxWaitMs);
        QVERIFY(!thunderbird.inbox().contains("Subject: Another prize"));
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"),
                                  (QList<QByteArray>{mail.at(0), mail.at(2), hello}), ServerWaitMs);
        thunderbird.stop();
        QCOMPARE(m_boxes, QStringList());
    }

  private:
    QStringList m_boxes;
};

QTEST_MAIN(TestThunderbird)
#include "TestThunderbird.moc"

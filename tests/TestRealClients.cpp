// Debian's own POP3 clients fetch their mail through Tarnwick from a private dovecot, and the user
// presses "Remove Checked" as a person would: each client must end well, with the kept mail
// delivered byte for byte and the ticked mail gone from the server unseen.

#include "app/MainWindow.h"
#include "screening/Screening.h"
#include "support/CapturedDialogs.h"
#include "support/DovecotServer.h"
#include "support/EndToEnd.h"
#include "support/FakePop3Server.h"
#include "support/MailClients.h"
#include "support/Pop3TestClient.h"
#include "support/ProgramFolder.h"
#include "support/SampleMail.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

namespace {
constexpr int ReviewWaitMs = 30000;

// The client's account at Tarnwick for user at its server, leaving the mail there, so the server
// shows exactly what Tarnwick removed.
MailAccount AccountThrough(const TForm1 &form, const QByteArray &user)
{
    MailAccount account;
    account.port = form.MailGateway1->ListeningPort();
    account.user = user;
    account.password = "secret";
    account.keep = true;
    return account;
}

QByteArray LaterMessage()
{
    return "From: Carol <carol@example.org>\r\nTo: tom@example.net\r\nSubject: Later news\r\n"
           "Date: Wed, 15 Nov 2023 08:00:00 +0100\r\n\r\nSee you.\r\n";
}

// A mailbox of two messages on the misbehaving test server, the second from a blocked sender;
// uidl is its answer to UIDL.
void ServeTwoMessages(FakePop3Server &server, const QByteArray &uidl)
{
    const QByteArray first = "From: Bob <bob@example.org>\r\nSubject: Lunch\r\n\r\nAt noon.\r\n";
    const QByteArray second = "From: Winner <winner@example.com>\r\nSubject: Prize\r\n\r\nYou won.\r\n";
    const QByteArray size1 = QByteArray::number(first.size());
    const QByteArray size2 = QByteArray::number(second.size());
    server.clearAnswers();
    for (const char *command : {"USER", "PASS", "NOOP", "RSET"})
        server.answerAlways(command, "+OK\r\n");
    server.answerAlways("QUIT", "+OK bye\r\n", FakePop3Server::After::Close);
    server.answerAlways("STAT", "+OK 2 " + QByteArray::number(first.size() + second.size()) + "\r\n");
    server.answerAlways("LIST 1", "+OK 1 " + size1 + "\r\n");
    server.answerAlways("LIST 2", "+OK 2 " + size2 + "\r\n");
    server.answerAlways("LIST", "+OK 2 messages\r\n1 " + size1 + "\r\n2 " + size2 + "\r\n.\r\n");
    server.answerAlways("UIDL", uidl);
    server.answerAlways("TOP 1 ", "+OK\r\n" + first.left(first.indexOf("\r\n\r\n") + 4) + ".\r\n");
    server.answerAlways("TOP 2 ", "+OK\r\n" + second.left(second.indexOf("\r\n\r\n") + 4) + ".\r\n");
    server.answerAlways("RETR 1", "+OK\r\n" + first + ".\r\n");
    server.answerAlways("RETR 2", "+OK\r\n" + second + ".\r\n");
    server.answerAlways("DELE", "+OK\r\n");
}
} // namespace

class TestRealClients : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase()
    {
        QString why;
        if (!DovecotServer::isAvailable(&why))
            E2E_SKIP(why);
        CaptureDialogs(&m_boxes);
    }

    void clientEndsWellWithTheTickedMailGone_data()
    {
        QTest::addColumn<MailClient>("client");
        QTest::newRow("fetchmail") << MailClient::Fetchmail;
        QTest::newRow("mpop") << MailClient::Mpop;
        QTest::newRow("getmail6") << MailClient::Getmail;
    }
    void clientEndsWellWithTheTickedMailGone()
    {
        QFETCH(MailClient, client);
        QString why;
        if (!MailClientRun::isAvailable(client, &why))
            E2E_SKIP(why);
        const QList<QByteArray> mail = SampleMail();
        QCOMPARE(mail.size(), 4); // the last one comes from a blocked sender
        DovecotServer dovecot;
        QVERIFY2(dovecot.startWithMail("alice", mail, &why), qPrintable(why));

        ProgramFolder folder;
        QVERIFY(folder.Write("senlist.txt", "winner@\r\n"));
        m_boxes.clear();
        TForm1 form(folder.Path(), {});
        QVERIFY(form.MailGateway1->ListeningPort() != 0);

        MailClientRun run(client);
        const MailAccount account =
            AccountThrough(form, "alice#127.0.0.1:" + QByteArray::number(dovecot.port()));
        QVERIFY2(run.start(account, &why), qPrintable(why));

        QTRY_VERIFY2_WITH_TIMEOUT(form.Button1->isEnabled(), qPrintable(run.describe()), ReviewWaitMs);
        const TReviewModel *rows = form.Screening->ReviewedRows();
        QCOMPARE(rows->Count(), 4);
        for (int i = 0; i < rows->Count(); ++i)
            QCOMPARE(rows->Row(i).Checked, rows->Row(i).From() == "winner@example.com");
        form.Button1->click();

        QVERIFY2(run.waitForFinished(), qPrintable(run.describe()));
        QVERIFY2(run.exitedNormally() && run.exitCode() == 0, qPrintable(run.describe()));
        QList<QByteArray> expected;
        for (const QByteArray &message : mail.mid(0, 3))
            expected << MailClientRun::expectedDelivery(client, message);
        QCOMPARE(run.messages(), expected);
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"), mail.mid(0, 3), 5000);
        QCOMPARE(m_boxes, QStringList());
    }

    // Nobody presses the button in the client's time: the client still ends well, and the user's
    // later decision is applied by the next check: the removed message is never delivered, the
    // released one arrives.
    void clientEndsWellPastTheDeadline_data() { clientEndsWellWithTheTickedMailGone_data(); }
    void clientEndsWellPastTheDeadline()
    {
        QFETCH(MailClient, client);
        QString why;
        if (!MailClientRun::isAvailable(client, &why))
            E2E_SKIP(why);
        const QList<QByteArray> mail = SampleMail();
        DovecotServer dovecot;
        QVERIFY2(dovecot.startWithMail("alice", mail, &why), qPrintable(why));

        ProgramFolder folder;
        // Messages 2 and 4 come from blocked senders.
        QVERIFY(folder.Write("senlist.txt", "winner@\r\nbuild-bot@\r\n"));
        // No blocklist: the review must be ready well within the short deadline.
        QVERIFY(folder.Write("dnsbl.txt", ""));
        QVERIFY(folder.WriteSettings("[Screening]\nAnswerDeadline=1\n"));
        m_boxes.clear();
        TForm1 form(folder.Path(), {});
        const MailAccount account =
            AccountThrough(form, "alice#127.0.0.1:" + QByteArray::number(dovecot.port()));

        MailClientRun first(client);
        QVERIFY2(first.start(account, &why), qPrintable(why));
        QVERIFY2(first.waitForFinished(), qPrintable(first.describe()));
        QVERIFY2(first.exitedNormally() && first.exitCode() == 0, qPrintable(first.describe()));
        QCOMPARE(first.messages(), (QList<QByteArray>{MailClientRun::expectedDelivery(client, mail.at(0)),
                                                      MailClientRun::expectedDelivery(client, mail.at(2))}));
        QCOMPARE(dovecot.messages("alice"), mail);

        // The review outlived the check: the user keeps the prize mail ticked, releases the other.
        QVERIFY(form.Button1->isEnabled());
        TReviewModel *rows = form.Screening->ReviewedRows();
        QCOMPARE(rows->Count(), 4);
        for (int i = 0; i < rows->Count(); ++i) {
            if (rows->Row(i).From() == "build-bot@example.com")
                rows->SetChecked(i, false);
        }
        form.Button1->click();

        MailClientRun second(client);
        QVERIFY2(second.start(account, &why), qPrintable(why));
        QVERIFY2(second.waitForFinished(), qPrintable(second.describe()));
        QVERIFY2(second.exitedNormally() && second.exitCode() == 0, qPrintable(second.describe()));
        QList<QByteArray> expected;
        for (const QByteArray &message : mail.mid(0, 3))
            expected << MailClientRun::expectedDelivery(client, message);
        QCOMPARE(second.messages(), expected);
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"), mail.mid(0, 3), 5000);
        QCOMPARE(m_boxes, QStringList());
    }

    // "Remove Checked" in time, then the client is killed before QUIT: the server commits no DELE,
    // and the next check still never delivers the removed message.
    void removalInTimeOutlastsAClientThatHangsUp()
    {
        QString why;
        if (!MailClientRun::isAvailable(MailClient::Fetchmail, &why))
            E2E_SKIP(why);
        // The message from the blocked sender is the fourth of five: the client gets the fifth
        // after it, so the bookmark passes it.
        const QList<QByteArray> mail = SampleMail() << LaterMessage();
        DovecotServer dovecot;
        QVERIFY2(dovecot.startWithMail("alice", mail, &why), qPrintable(why));
        ProgramFolder folder;
        QVERIFY(folder.Write("senlist.txt", "winner@\r\n"));
        m_boxes.clear();
        TForm1 form(folder.Path(), {});
        const MailAccount account =
            AccountThrough(form, "alice#127.0.0.1:" + QByteArray::number(dovecot.port()));
        QList<QByteArray> kept;
        for (const int i : {0, 1, 2, 4})
            kept << MailClientRun::expectedDelivery(MailClient::Fetchmail, mail.at(i));

        MailClientRun first(MailClient::Fetchmail);
        MailAccount hangsUp = account;
        hangsUp.hangUpAfter = 4;
        QVERIFY2(first.start(hangsUp, &why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(form.Button1->isEnabled(), qPrintable(first.describe()), ReviewWaitMs);
        form.Button1->click();
        QVERIFY2(first.waitForFinished(), qPrintable(first.describe()));
        QVERIFY2(!first.exitedNormally(), qPrintable(first.describe()));
        QCOMPARE(first.messages(), kept);
        // The session ended without QUIT: nothing was deleted.
        QTRY_VERIFY_WITH_TIMEOUT(!form.Screening->OnScreen(), ReviewWaitMs);
        QCOMPARE(dovecot.messages("alice"), mail);

        MailClientRun second(MailClient::Fetchmail);
        QVERIFY2(second.start(account, &why), qPrintable(why));
        QVERIFY2(second.waitForFinished(), qPrintable(second.describe()));
        QVERIFY2(second.exitedNormally() && second.exitCode() == 0, qPrintable(second.describe()));
        QCOMPARE(second.messages(), kept);
        QTRY_COMPARE_WITH_TIMEOUT(dovecot.messages("alice"),
                                  (QList<QByteArray>{mail.at(0), mail.at(1), mail.at(2), mail.at(4)}), 5000);
        QCOMPARE(m_boxes, QStringList());
    }

    // A message held at the deadline, then a check whose UIDL fails: the client gets an empty
    // mailbox, nothing is deleted, and the status bar says why.
    void heldMailStaysHiddenWhenUidlFails_data()
    {
        QTest::addColumn<MailClient>("client");
        QTest::addColumn<int>("exitCode");
        // fetchmail's status for "no mail".
        QTest::newRow("fetchmail") << MailClient::Fetchmail << 1;
        QTest::newRow("mpop") << MailClient::Mpop << 0;
        QTest::newRow("getmail6") << MailClient::Getmail << 0;
    }
    void heldMailStaysHiddenWhenUidlFails()
    {
        QFETCH(MailClient, client);
        QFETCH(int, exitCode);
        QString why;
        if (!MailClientRun::isAvailable(client, &why))
            E2E_SKIP(why);
        FakePop3Server server;
        ServeTwoMessages(server, "+OK\r\n1 u1\r\n2 u2\r\n.\r\n");
        QVERIFY2(server.start(&why), qPrintable(why));
        ProgramFolder folder;
        QVERIFY(folder.Write("senlist.txt", "winner@\r\n"));
        QVERIFY(folder.Write("dnsbl.txt", ""));
        QVERIFY(folder.WriteSettings("[Screening]\nAnswerDeadline=1\n"));
        m_boxes.clear();
        TForm1 form(folder.Path(), {});
        const QByteArray user = "alice#127.0.0.1:" + QByteArray::number(server.port());

        // The first check: nobody reviews in time, the prize mail stays on the server, held.
        Pop3TestClient check;
        QVERIFY(check.connectToServer(form.MailGateway1->ListeningPort()));
        QVERIFY(check.readLine().startsWith("+OK"));
        QVERIFY(check.command("USER " + user).startsWith("+OK"));
        QVERIFY(check.command("PASS secret").startsWith("+OK"));
        // The prize mail at least is held (on a slow machine the deadline may hold both).
        const QByteArray stat = check.command("STAT", ReviewWaitMs);
        QVERIFY2(stat.startsWith("+OK 1 ") || stat.startsWith("+OK 0 "), stat.constData());
        QVERIFY(check.command("QUIT").startsWith("+OK"));
        QVERIFY(check.waitForClosed());

        // The next check's UIDL fails.
        ServeTwoMessages(server, "-ERR UIDL not supported\r\n");
        const qsizetype before = server.received().size();
        MailClientRun run(client);
        const MailAccount account = AccountThrough(form, user);
        QVERIFY2(run.start(account, &why), qPrintable(why));
        QVERIFY2(run.waitForFinished(), qPrintable(run.describe()));
        QVERIFY2(run.exitedNormally() && run.exitCode() == exitCode, qPrintable(run.describe()));
        QCOMPARE(run.messages(), QList<QByteArray>());
        for (const FakePop3Server::ReceivedLine &line : server.received().mid(before)) {
            QVERIFY2(!line.line.startsWith("RETR") && !line.line.startsWith("DELE") &&
                         !line.line.startsWith("TOP"),
                     line.line.constData());
        }
        QTRY_VERIFY_WITH_TIMEOUT(form.StatusNotes->text().contains("empty mailbox"), ReviewWaitMs);
        QVERIFY2(form.StatusNotes->text().contains("UIDL"), qPrintable(form.StatusNotes->text()));
        QCOMPARE(m_boxes, QStringList());
    }

  private:
    QStringList m_boxes;
};

QTEST_MAIN(TestRealClients)
#include "TestRealClients.moc"

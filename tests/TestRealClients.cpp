// Debian's own POP3 clients fetch their mail through Tarnwick from a private dovecot, and the user
// presses "Remove Checked" as a person would: each client must end well, with the kept mail
// delivered byte for byte and the ticked mail gone from the server unseen.

#include "app/MainWindow.h"
#include "screening/Screening.h"
#include "support/CapturedDialogs.h"
#include "support/DovecotServer.h"
#include "support/EndToEnd.h"
#include "support/MailClients.h"
#include "support/ProgramFolder.h"
#include "support/SampleMail.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>

namespace {
constexpr int ReviewWaitMs = 30000;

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
        MailAccount account;
        account.port = form.MailGateway1->ListeningPort();
        account.user = "alice#127.0.0.1:" + QByteArray::number(dovecot.port());
        account.password = "secret";
        account.keep = true; // so the server shows exactly what Tarnwick removed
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
        MailAccount account;
        account.port = form.MailGateway1->ListeningPort();
        account.user = "alice#127.0.0.1:" + QByteArray::number(dovecot.port());
        account.password = "secret";
        account.keep = true;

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

  private:
    QStringList m_boxes;
};

QTEST_MAIN(TestRealClients)
#include "TestRealClients.moc"

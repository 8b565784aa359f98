// Takes the README's pictures: the review window with a finished mail check, the notice that
// announces it, the setup dialog and "Learn from my mail…", each as the user sees it on an X display. Run it
// through scripts/screenshots.sh, which gives it a private Xvfb display.

#include "accounts/MailClientFolders.h"
#include "accounts/widgets/SetupDialog.h"
#include "app/MSNPopUp.h"
#include "app/MainWindow.h"
#include "learning/widgets/LearnFromMailDialog.h"
#include "support/DovecotServer.h"
#include "support/Pop3TestClient.h"
#include "support/ProgramFolder.h"
#include "support/RegFixture.h"
#include "support/SampleMail.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>

namespace {
constexpr int WaitMs = 30000;

bool LearnFromMail(const QDir &out);

bool Fail(const char *what)
{
    std::fprintf(stderr, "screenshots: %s\n", what);
    return false;
}

bool Save(QWidget *widget, const QDir &out, const char *name)
{
    const QString path = out.filePath(QString::fromLatin1(name));
    if (!widget->grab().save(path))
        return Fail("cannot write a picture");
    std::printf("%s\n", qPrintable(path));
    return true;
}

// An offer of the kind the user ticked before: the learned score catches its like.
QByteArray Offer(int i)
{
    return "Received: from mx" + QByteArray::number(i) + ".cheap-meds.example (unknown [203.0.113." +
           QByteArray::number(10 + i) + "])\r\n\tby pop.example.net (Postfix) with SMTP id 4QxZ9" +
           QByteArray::number(i) + "\r\n\tfor <tom@example.net>; Tue, 14 Nov 2023 14:0" +
           QByteArray::number(i) +
           ":00 +0100 (CET)\r\n"
           "Message-ID: <" +
           QByteArray::number(9000 + i) + ".offer@cheap-meds.example>\r\nDate: Tue, 14 Nov 2023 13:0" +
           QByteArray::number(i) + ":00 +0000\r\nFrom: \"Pharmacy Deals\" <deals" + QByteArray::number(i) +
           "@cheap-meds.example>\r\nTo: undisclosed-recipients:;\r\nSubject: Cheap pills, 80% off " +
           QByteArray::number(i) +
           "\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=windows-1252\r\n\r\nBuy now.\r\n";
}

bool Run(const QDir &out)
{
    DovecotServer dovecot;
    QString why;
    if (!dovecot.startWithMail("alice", SampleMail() << Offer(9), &why))
        return Fail(qPrintable(why));
    ProgramFolder folder;
    folder.Write("senlist.txt", "winner@\r\n");
    folder.Write("dnsbl.txt", ""); // no blocklist: nothing but loopback is asked

    // The sliding notice: a desktop's own notices belong to the desktop, not to this picture.
    folder.WriteSettings("[Notifications]\nStyle=popup\n");
    TForm1 form(folder.Path(), {});
    form.resize(1000, 600);
    form.show();
    // Earlier reviews taught it: offers ticked, the sample senders let through.
    TLearner *learner = form.Screening->Learner();
    if (!learner || !learner->CanLearn())
        return Fail("the learned score could not start");
    const QList<QByteArray> wanted = SampleMail().mid(0, 3);
    for (int i = 0; i < 6; ++i) {
        learner->Train("offer" + QByteArray::number(i), Offer(i), true);
        learner->Train("wanted" + QByteArray::number(i), wanted.at(i % wanted.size()), false);
    }

    Pop3TestClient client;
    if (!client.connectToServer(form.MailGateway1->ListeningPort()) || !client.readLine().startsWith("+OK") ||
        !client.command("USER alice#127.0.0.1:" + QByteArray::number(dovecot.port())).startsWith("+OK") ||
        !client.command("PASS secret").startsWith("+OK"))
        return Fail("the mail check could not log in");
    client.send("STAT");
    if (!QTest::qWaitFor([&] { return form.Button1->isEnabled(); }, WaitMs))
        return Fail("no review appeared");
    // The notice slides in over a second or two.
    QTest::qWait(2500);
    if (!Save(&form, out, "review.png"))
        return false;
    const QList<QWidget *> notices = form.MSNPopUp1->PopUps();
    if (notices.isEmpty() || !Save(notices.last(), out, "notification.png"))
        return Fail("no notice to show");
    form.Button1->click();
    client.readLine();
    client.command("QUIT");

    RegFixture store;
    if (!store.Import(RegFixture::DataFile(QStringLiteral("setup-accounts.reg"))))
        return Fail("the sample accounts could not be imported");
    TForm2 dialog(folder.Path());
    dialog.show();
    QTest::qWait(500);
    return Save(&dialog, out, "setup.png") && LearnFromMail(out);
}

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(bytes) == bytes.size();
}

// "Learn from my mail…" after a run over the folders of three clients, in a home made for it.
bool LearnFromMail(const QDir &out)
{
    RegFixture store;
    const QDir home(QDir::homePath());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral(".local/share")).toLocal8Bit());
    QByteArray mbox;
    for (int i = 0; i < 40; ++i)
        mbox += "From - Mon Dec 14 09:12:01 2026\nFrom: a" + QByteArray::number(i) +
                "@example.org\nSubject: hello\n\nbody\n\n";
    const QByteArray message = "From: b@example.org\nSubject: hi\n\nbody\n";
    bool ok =
        WriteFile(home.filePath(QStringLiteral(".thunderbird/profiles.ini")), "[Profile0]\nPath=p\n") &&
        WriteFile(home.filePath(QStringLiteral(".thunderbird/p/prefs.js")),
                  "user_pref(\"mail.server.server1.type\", \"pop3\");\n"
                  "user_pref(\"mail.server.server1.name\", \"alice@example.org\");\n"
                  "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/pop.example.org\");\n");
    for (const char *name : {"Inbox", "Junk", "Trash", "Sent", "Archives.sbd/2025"})
        ok = ok && WriteFile(home.filePath(QStringLiteral(".thunderbird/p/Mail/pop.example.org/") +
                                           QLatin1String(name)),
                             mbox);
    ok = ok && WriteFile(home.filePath(QStringLiteral(".claws-mail/folderlist.xml")),
                         "<folderlist><folder type=\"mh\" name=\"Mailbox\" path=\"Mail\">"
                         "<folderitem type=\"inbox\" name=\"inbox\" path=\"inbox\"/>"
                         "<folderitem type=\"normal\" name=\"Spam\" path=\"Spam\"/></folder></folderlist>");
    for (const char *name :
         {"Mail/inbox/1", "Mail/inbox/2", "Mail/Spam/1", ".local/share/evolution/mail/local/cur/1:2,S",
          ".local/share/evolution/mail/local/.Junk E-mail/cur/1:2,S"})
        ok = ok && WriteFile(home.filePath(QLatin1String(name)), message);
    for (const char *name :
         {".local/share/evolution/mail/local/new", ".local/share/evolution/mail/local/.Junk E-mail/new"})
        ok = ok && home.mkpath(QLatin1String(name));
    if (!ok)
        return Fail("the sample folders could not be written");
    TLearnFromMailDialog dialog(MailClientFolders::DetectForUser(), {});
    dialog.show();
    QSignalSpy finished(&dialog, &TLearnFromMailDialog::LearningFinished);
    dialog.StartButton->click();
    if (!finished.wait(WaitMs))
        return Fail("the learning did not finish");
    QTest::qWait(500);
    return Save(&dialog, out, "learn.png");
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: ReadmeScreenshots FOLDER\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    return Run(out) ? 0 : 1;
}

// Takes the README's pictures: the review window with a finished mail check, the notice that
// announces it, and the setup dialog, each as the user sees it on an X display. Run it through
// scripts/screenshots.sh, which gives it a private Xvfb display.

#include "accounts/widgets/SetupDialog.h"
#include "app/MSNPopUp.h"
#include "app/MainWindow.h"
#include "support/DovecotServer.h"
#include "support/Pop3TestClient.h"
#include "support/ProgramFolder.h"
#include "support/RegFixture.h"
#include "support/SampleMail.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTest>

#include <cstdio>

namespace {
constexpr int WaitMs = 30000;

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

bool Run(const QDir &out)
{
    DovecotServer dovecot;
    QString why;
    if (!dovecot.startWithMail("alice", SampleMail(), &why))
        return Fail(qPrintable(why));
    ProgramFolder folder;
    folder.Write("senlist.txt", "winner@\r\n");
    folder.Write("dnsbl.txt", ""); // no blocklist: nothing but loopback is asked

    // The sliding notice: a desktop's own notices belong to the desktop, not to this picture.
    folder.WriteSettings("[Notifications]\nStyle=popup\n");
    TForm1 form(folder.Path(), {});
    form.resize(900, 560);
    form.show();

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
    return Save(&dialog, out, "setup.png");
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

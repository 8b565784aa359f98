// The start-up sequence of the main window in a temporary program folder: which files stop it,
// what "-shortcut" opens, and that the gateway greets a mail client once start-up is done.

#include "accounts/widgets/SetupDialog.h"
#include "app/MainWindow.h"
#include "app/Usage.h"
#include "support/FormState.h"
#include "support/ProgramFolder.h"
#include "support/RegFixture.h"
#include "widgets/Dialogs.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {
constexpr int WaitMs = 5000;
// Compared byte for byte, CRLF included, with what Greeting returns.
const QByteArray Banner = "+OK POP3 Gateway ready\r\n";
// The box shown when the gateway's port is taken, compared verbatim.
const QString PortInUseText =
    QStringLiteral("Another software which surveys incomming emails uses the same port as "
                   "Tarnwick. Please exit it to use Tarnwick.");

// First line a mail client receives from the gateway on this port.
QByteArray Greeting(quint16 port)
{
    // Returns an empty array when no whole line arrives within WaitMs, so a comparison with Banner
    // fails instead of hanging.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&client] { return client.canReadLine(); }, WaitMs))
        return {};
    return client.readLine();
}

using Box = QPair<Dialogs::TBoxKind, QString>;
} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void init()
    {
        // Boxes and opened addresses are recorded rather than shown, so start-up never blocks on a
        // dialog and each test can check exactly what would have appeared, in order.
        Dialogs::SetMessageHandler([this](Dialogs::TBoxKind kind, const QString &text) {
            m_boxes.append({kind, text});
        });
        Dialogs::SetOpenUrlHandler([this](const QUrl &url) { m_urls.append(url); });
    }

    void cleanup()
    {
        // Empty handlers put the defaults back, and the records are cleared so no test sees
        // another's boxes.
        Dialogs::SetMessageHandler({});
        Dialogs::SetOpenUrlHandler({});
        m_boxes.clear();
        m_urls.clear();
    }

    void startWithoutArgumentsListensHidden()
    {
        ProgramFolder folder;
        // "N" keeps the setup dialog shut, so with no arguments start-up runs straight through to
        // a serving gateway while the window stays hidden to the tray.
        QVERIFY(folder.Write(QStringLiteral("options.txt"), "N\r\n"));
        TForm1 form(folder.Path(), {});

        QVERIFY(m_boxes.isEmpty());
        QVERIFY(m_urls.isEmpty());
        QVERIFY(!form.findChild<TfrmUsage *>());
        QVERIFY(HiddenToTray(form));
        QCOMPARE(form.ShowSetupDialog, QByteArray("N"));
        QCOMPARE(form.Lists.DnsblZones, TStringList{"zen.spamhaus.org"});
        QVERIFY(!form.Lists.VirusSubjects.isEmpty());
        QVERIFY(form.MailGateway1->Active());
        QCOMPARE(Greeting(form.MailGateway1->ListeningPort()), Banner);
    }

    // vlist.txt is the only missing file that leaves VirusSubjects empty; for the other three the
    // virus list is already loaded when start-up stops.
    void missingRequiredListStopsStartup_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("virusListLoaded");

        QTest::newRow("missing vlist.txt") << QStringLiteral("vlist.txt") << false;
        QTest::newRow("missing sublist.txt") << QStringLiteral("sublist.txt") << true;
        QTest::newRow("missing senlist.txt") << QStringLiteral("senlist.txt") << true;
        QTest::newRow("missing reclist.txt") << QStringLiteral("reclist.txt") << true;
    }

    void missingRequiredListStopsStartup()
    {
        QFETCH(QString, file);
        QFETCH(bool, virusListLoaded);
        ProgramFolder folder;
        QVERIFY(folder.Remove(file));
        TForm1 form(folder.Path(), {});

        // Exactly one error box naming the full path of the missing file, with a period at the
        // end.
        const Box expected(Dialogs::TBoxKind::Error,
                           QStringLiteral("Cannot open file ") + folder.FilePath(file) + QLatin1Char('.'));
        QCOMPARE(m_boxes, QList<Box>{expected});
        QCOMPARE(!form.Lists.VirusSubjects.isEmpty(), virusListLoaded);
        // In every row the DNSBL zones are still empty and the gateway does not listen.
        QVERIFY(form.Lists.DnsblZones.isEmpty());
        QVERIFY(!form.MailGateway1->Active());
        // The program goes on running behind its tray icon.
        QVERIFY(HiddenToTray(form));
    }

    // dnsbl.txt is optional: without it there are no zones and no box, and the gateway still
    // serves.
    void missingDnsblStillListens()
    {
        ProgramFolder folder;
        QVERIFY(folder.Remove(QStringLiteral("dnsbl.txt")));
        TForm1 form(folder.Path(), {});

        QVERIFY(m_boxes.isEmpty());
        QVERIFY(form.Lists.DnsblZones.isEmpty());
        QVERIFY(form.MailGateway1->Active());
        QCOMPARE(Greeting(form.MailGateway1->ListeningPort()), Banner);
    }

    void shortcutShowsHelpUsageThenWindow()
    {
        ProgramFolder folder;
        TForm1 form(folder.Path(), {QStringLiteral("-shortcut")});

        // tarnwick.html from the program folder goes to the address handler; the usage dialog is
        // visible, while the window and the gateway wait for it.
        QCOMPARE(m_urls, QList<QUrl>{QUrl::fromLocalFile(folder.FilePath(QStringLiteral("tarnwick.html")))});
        auto *usage = form.findChild<TfrmUsage *>();
        QVERIFY(usage && usage->isVisible());
        // No mail client is served while a start-up dialog is open.
        QVERIFY(!form.MailGateway1->Active());
        QVERIFY(!form.isVisible());

        // "Click here" opens the setup dialog over the usage dialog.
        RegFixture store;
        QTest::mouseClick(usage->Button1, Qt::LeftButton);
        auto *setup = form.findChild<TForm2 *>();
        QVERIFY(setup && setup->isVisible());
        // The setup dialog is a child of the usage dialog, not of the main window.
        QCOMPARE(setup->parentWidget(), usage);
        // Ticked, so the start-up that follows the usage dialog does not open it again.
        setup->chkmodification->setChecked(true);
        QTest::mouseClick(setup->Button2, Qt::LeftButton);
        // QTRY because the dialog may go away only once events have run.
        QTRY_VERIFY(!form.findChild<TForm2 *>());
        QVERIFY(m_boxes.isEmpty());

        // OK on the usage dialog resumes start-up: the gateway listens and, unlike a start without
        // arguments, the window is shown.
        QTest::mouseClick(usage->OKBtn, Qt::LeftButton);
        QVERIFY(form.MailGateway1->Active());
        QVERIFY(Shown(form));
        QTRY_VERIFY(!form.findChild<TfrmUsage *>());
        QCOMPARE(Greeting(form.MailGateway1->ListeningPort()), Banner);
    }

    void setupDialogWhenClientNotSetUp_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QByteArray>("options");
        QTest::addColumn<bool>("opens");

        // Lower-case localhost counts as set up, while LOCALHOST in capitals, an empty server or
        // no mail client data opens the dialog. Only an exact upper-case N in options.txt keeps it
        // shut; "n" does not.
        QTest::newRow("default account on localhost")
            << "express-localhost.reg" << QByteArray("Y\r\n") << false;
        QTest::newRow("LOCALHOST in capitals") << "capital-localhost.reg" << QByteArray("Y\r\n") << true;
        QTest::newRow("empty server") << "zero-byte-server.reg" << QByteArray("Y\r\n") << true;
        QTest::newRow("no mail client, no options file") << QString() << QByteArray() << true;
        QTest::newRow("option N keeps it shut") << "capital-localhost.reg" << QByteArray("N\r\n") << false;
        QTest::newRow("option n is not N") << "capital-localhost.reg" << QByteArray("n\r\n") << true;
    }

    void setupDialogWhenClientNotSetUp()
    {
        QFETCH(QString, fixture);
        QFETCH(QByteArray, options);
        QFETCH(bool, opens);
        RegFixture store;
        // With no fixture the store stays empty, which stands for a machine with no mail client
        // set up.
        if (!fixture.isEmpty())
            QVERIFY(store.Import(RegFixture::DataFile(fixture)));
        ProgramFolder folder;
        // An empty options value means no options.txt at all, not an empty file.
        if (options.isEmpty())
            QVERIFY(folder.Remove(QStringLiteral("options.txt")));
        else
            QVERIFY(folder.Write(QStringLiteral("options.txt"), options));
        TForm1 form(folder.Path(), {});

        auto *setup = form.findChild<TForm2 *>();
        QCOMPARE(setup != nullptr, opens);
        if (opens) {
            QVERIFY(setup->isVisible());
            // The rest of the start-up waits for the dialog.
            QVERIFY(!form.MailGateway1->Active());
            // Ticking the box and pressing Button2 writes "N\r\n" to options.txt, so the next
            // start skips the dialog.
            setup->chkmodification->setChecked(true);
            QTest::mouseClick(setup->Button2, Qt::LeftButton);
            QCOMPARE(folder.Read(QStringLiteral("options.txt")), QByteArray("N\r\n"));
        }
        // Right after the dialog closes, start-up has gone on to a listening gateway with the
        // window hidden, and no box was shown.
        QVERIFY(form.MailGateway1->Active());
        QVERIFY(HiddenToTray(form));
        QCOMPARE(Greeting(form.MailGateway1->ListeningPort()), Banner);
        QVERIFY(m_boxes.isEmpty());
    }

    void otherSpellingsAreNoOption_data()
    {
        QTest::addColumn<QStringList>("arguments");

        // Only the exact "-shortcut" as the first argument counts; every row here starts like a
        // plain start.
        QTest::newRow("other letter case") << QStringList{QStringLiteral("-Shortcut")};
        QTest::newRow("slash for hyphen") << QStringList{QStringLiteral("/shortcut")};
        QTest::newRow("trailing blank") << QStringList{QStringLiteral("-shortcut ")};
        QTest::newRow("not the first argument")
            << QStringList{QStringLiteral("-x"), QStringLiteral("-shortcut")};
    }

    void otherSpellingsAreNoOption()
    {
        QFETCH(QStringList, arguments);
        ProgramFolder folder;
        TForm1 form(folder.Path(), arguments);

        QVERIFY(m_urls.isEmpty());
        QVERIFY(!form.findChild<TfrmUsage *>());
        QVERIFY(HiddenToTray(form));
        QVERIFY(form.MailGateway1->Active());
    }

    void listenFailureIsReportedAndStartupEnds_data()
    {
        QTest::addColumn<bool>("portBusy");
        QTest::addColumn<QByteArray>("port");

        // A busy port gives two boxes, the in-use text first and then the cause; a service name
        // that cannot be resolved gives the cause alone.
        QTest::newRow("port in use shows the in-use box, then the cause") << true << QByteArray();
        QTest::newRow("unknown service shows only the cause") << false << QByteArray("no-such-service");
    }

    void listenFailureIsReportedAndStartupEnds()
    {
        QFETCH(bool, portBusy);
        QFETCH(QByteArray, port);
        QTcpServer other;
        ProgramFolder folder;
        if (portBusy) {
            // other keeps listening on that loopback port for the whole test, so the gateway's
            // listen on it fails.
            QVERIFY(other.listen(QHostAddress::LocalHost, 0));
            port = QByteArray::number(other.serverPort());
        }
        folder.SetGatewayPort(port);
        TForm1 form(folder.Path(), {});

        QVERIFY(!form.MailGateway1->Active());
        QCOMPARE(m_boxes.size(), portBusy ? 2 : 1);
        if (portBusy)
            QCOMPARE(m_boxes.first(), Box(Dialogs::TBoxKind::Plain, PortInUseText));
        // The last box is always plain and carries a non-empty cause that differs from the in-use
        // text.
        QCOMPARE(m_boxes.last().first, Dialogs::TBoxKind::Plain);
        QVERIFY(!m_boxes.last().second.isEmpty());
        QVERIFY(m_boxes.last().second != PortInUseText);
        QVERIFY(HiddenToTray(form));
    }

  private:
    // Kind and text of each box, in the order the program showed them.
    QList<Box> m_boxes;
    QList<QUrl> m_urls;
};

QTEST_MAIN(TestStartup)
#include "TestStartup.moc"

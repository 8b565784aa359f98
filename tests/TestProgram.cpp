// The real tarnwick executable: it refuses to start without a display in one clear line, and
// started offscreen from a program folder it greets a mail client on its configured port.

#include "support/ProgramFolder.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {
constexpr int WaitMs = 10000;
const QString Program = QStringLiteral(TARNWICK_BINARY_DIR "/tarnwick");

QProcessEnvironment WithoutDisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    return env;
}
} // namespace

class TestProgram : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void noDisplaySaysSoAndExits()
    {
        QProcess tarnwick;
        tarnwick.setProcessEnvironment(WithoutDisplay());
        tarnwick.start(Program, {});
        QVERIFY(tarnwick.waitForFinished(WaitMs));
        QCOMPARE(tarnwick.exitStatus(), QProcess::NormalExit);
        QVERIFY(tarnwick.exitCode() != 0);
        const QByteArray message = tarnwick.readAllStandardError();
        QCOMPARE(message.count('\n'), 1);
        QVERIFY2(message.contains("display"), message.constData());
    }

    void startsListeningFromItsProgramFolder()
    {
        ProgramFolder folder;
        QVERIFY(QFile::copy(Program, folder.FilePath("tarnwick")));
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        folder.SetGatewayPort(QByteArray::number(port));
        QProcess tarnwick;
        QProcessEnvironment env = WithoutDisplay();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        tarnwick.setProcessEnvironment(env);
        tarnwick.start(folder.FilePath("tarnwick"), {});
        QVERIFY(tarnwick.waitForStarted(WaitMs));

        QByteArray greeting;
        QVERIFY(QTest::qWaitFor(
            [&] {
                QTcpSocket client;
                client.connectToHost(QHostAddress::LocalHost, port);
                if (!client.waitForConnected(200) || !client.waitForReadyRead(1000))
                    return false;
                greeting = client.readLine();
                return true;
            },
            WaitMs));
        QCOMPARE(greeting, QByteArray("+OK POP3 Gateway ready\r\n"));
        tarnwick.kill();
        tarnwick.waitForFinished(WaitMs);
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "TestProgram.moc"

// Which program holds a port, read from the real /proc: this test's own listeners and a listener
// in another process, over IPv4 and IPv6.

#include "gateway/PortHolder.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <QTest>

// Each slot opens a listener, asks PortHolder::Find who holds its port and compares against what
// is known about the listening process.
class TestPortHolder : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void namesThisProcess_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("IPv4 loopback") << QStringLiteral("127.0.0.1");
        QTest::newRow("IPv6 loopback") << QStringLiteral("::1");
    }

    void namesThisProcess()
    {
        QFETCH(QString, address);
        QTcpServer server;
        // If the host has no IPv6 loopback, listening fails and the row fails with the reason.
        if (!server.listen(QHostAddress(address), 0))
            QFAIL(qPrintable(QStringLiteral("cannot listen on %1: %2").arg(address, server.errorString())));
        // Listening on port 0 picks a free port; serverPort gives the one actually bound.
        const std::optional<TPortHolder> holder = PortHolder::Find(server.serverPort());
        QVERIFY(holder);
        QCOMPARE(holder->Pid, QCoreApplication::applicationPid());
        // The expected name is this test executable's own name.
        QCOMPARE(holder->Program, QStringLiteral("TestPortHolder"));
        QCOMPARE(holder->Describe(server.serverPort()),
                 QStringLiteral("Port %1 is in use by TestPortHolder (process %2, user %3).")
                     .arg(server.serverPort())
                     .arg(QCoreApplication::applicationPid())
                     .arg(holder->User));
        QVERIFY(!holder->User.isEmpty());
    }

    void namesAnotherProcess()
    {
        // The python3 child listens on a free loopback port, prints its number and holds the
        // socket until its stdin is closed.
        QProcess listener;
        listener.start(QStringLiteral("python3"),
                       {QStringLiteral("-c"),
                        QStringLiteral("import socket,sys\n"
                                       "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
                                       "print(s.getsockname()[1], flush=True); sys.stdin.read()")});
        QVERIFY(listener.waitForReadyRead(10000));
        const quint16 port = listener.readLine().trimmed().toUShort();
        QVERIFY(port != 0);
        const qint64 pid = listener.processId();
        // Find runs while the child still listens. Closing stdin then lets the child exit, and the
        // child is reaped before the checks, so a failed check leaves no process behind.
        const std::optional<TPortHolder> holder = PortHolder::Find(port);
        listener.closeWriteChannel();
        QVERIFY(listener.waitForFinished(10000));
        QVERIFY(holder);
        QVERIFY2(holder->Program.startsWith(QStringLiteral("python3")), qPrintable(holder->Program));
        QCOMPARE(holder->Pid, pid);
    }

    // The probe is destroyed at the end of the block, closing its port, so Find is asked about a
    // port no process in this test holds.
    void freePortHasNoHolder()
    {
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        QVERIFY(!PortHolder::Find(port));
    }
};

QTEST_GUILESS_MAIN(TestPortHolder)
#include "TestPortHolder.moc"

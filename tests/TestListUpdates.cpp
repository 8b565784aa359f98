// List updates: the server setting, a real HTTP server on loopback for the success path, and a
// scripted server for replies that must never replace a list.

#include "base/ListUpdates.h"
#include "support/EndToEnd.h"
#include "support/ProgramFolder.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {
constexpr int WaitMs = 10000;
// Short, so that the server that never answers is given up quickly.
constexpr int TestTransferLimitMs = 400;

const QByteArray VirusList = "ILOVEYOU\r\nNew worm\r\n";
const QByteArray ZoneList = "bl.example.org\r\n";

// Answers every request with the same scripted bytes and then hangs up, or never answers.
class TScriptedServer : public QObject
{
  public:
    explicit TScriptedServer(const QByteArray &reply, bool silent = false) : m_reply(reply), m_silent(silent)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                Serve(socket);
        });
    }
    bool Listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    quint16 Port() const { return m_server.serverPort(); }
    // The request heads received so far.
    QList<QByteArray> Requests;

  private:
    void Serve(QTcpSocket *socket)
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            QByteArray &buffer = m_buffers[socket];
            buffer += socket->readAll();
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            Requests.append(buffer.left(end));
            buffer.clear();
            if (m_silent)
                return;
            socket->write(m_reply);
            socket->disconnectFromHost();
        });
    }

    QTcpServer m_server;
    QByteArray m_reply;
    bool m_silent;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

QByteArray Reply(const QByteArray &statusLine, const QByteArray &headers, const QByteArray &body)
{
    return statusLine + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

QByteArray LengthHeader(qsizetype length)
{
    return "Content-Length: " + QByteArray::number(length) + "\r\n";
}
} // namespace

class TestListUpdates : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase()
    {
        // The test's servers are on loopback; no proxy of the environment may stand in between.
        for (const char *name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(name);
    }

    void init()
    {
        m_folder = std::make_unique<ProgramFolder>();
        QVERIFY(m_folder->Write(QStringLiteral("vlist.txt"), "Old virus\r\n"));
        QVERIFY(m_folder->Write(QStringLiteral("dnsbl.txt"), "old.example.org\r\n"));
        m_updates = std::make_unique<TListUpdates>(m_folder->Path());
        m_updates->TransferLimitMs = TestTransferLimitMs;
    }

    void cleanup()
    {
        m_updates.reset();
        m_folder.reset();
    }

    void serverUrl_data()
    {
        QTest::addColumn<QByteArray>("setting");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("error");
        QTest::newRow("empty: no download") << QByteArray("") << QString() << false;
        QTest::newRow("blanks only: no download") << QByteArray("  ") << QString() << false;
        QTest::newRow("host") << QByteArray("updates.example.org") << "http://updates.example.org" << false;
        QTest::newRow("host and port")
            << QByteArray(" updates.example.org:8080 ") << "http://updates.example.org:8080" << false;
        QTest::newRow("IPv6 and port") << QByteArray("[::1]:8080") << "http://[::1]:8080" << false;
        QTest::newRow("https base URL with a path")
            << QByteArray("https://mirror.example.org/lists/") << "https://mirror.example.org/lists" << false;
        QTest::newRow("another scheme") << QByteArray("ftp://mirror.example.org") << QString() << true;
        QTest::newRow("no host") << QByteArray("http://") << QString() << true;
        QTest::newRow("user and password")
            << QByteArray("http://u:p@mirror.example.org") << QString() << true;
        QTest::newRow("a query") << QByteArray("http://mirror.example.org/?a=b") << QString() << true;
        QTest::newRow("a bad port") << QByteArray("mirror.example.org:99999") << QString() << true;
    }

    void serverUrl()
    {
        QFETCH(QByteArray, setting);
        QFETCH(QString, url);
        QFETCH(bool, error);
        QString why;
        QCOMPARE(TListUpdates::ServerUrl(setting, &why).toString(), url);
        QCOMPARE(!why.isEmpty(), error);
    }

    void emptySettingDownloadsNothing()
    {
        QString why;
        QVERIFY(m_updates->Start("", &why));
        QVERIFY(why.isEmpty());
        QCOMPARE(m_updates->Running(), 0);
    }

    void badSettingIsReported()
    {
        QString why;
        QVERIFY(!m_updates->Start("ftp://example.org", &why));
        QVERIFY(why.contains(QLatin1String("Updates/Server")));
        QCOMPARE(m_updates->Running(), 0);
    }

    // Python's own web server, as an update server would be set up.
    void replacesBothListsFromARealServer()
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            E2E_SKIP(QStringLiteral("python3 is not installed"));
        QTemporaryDir site;
        QVERIFY(QDir(site.path()).mkpath(QStringLiteral("tarnwick")));
        QVERIFY(WriteFile(site.filePath(QStringLiteral("tarnwick/vlist.txt")), VirusList));
        QVERIFY(WriteFile(site.filePath(QStringLiteral("tarnwick/dnsbl.txt")), ZoneList));
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        QProcess server;
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start(python, {QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"),
                              QStringLiteral("127.0.0.1"), QString::number(port),
                              QStringLiteral("--directory"), site.path()});
        if (!server.waitForStarted(WaitMs))
            E2E_SKIP(QStringLiteral("python3 -m http.server did not start"));
        const auto stop = qScopeGuard([&server] {
            server.kill();
            server.waitForFinished(WaitMs);
        });
        QTRY_VERIFY_WITH_TIMEOUT(Accepts(port), WaitMs);

        m_updates->TransferLimitMs = TListUpdates::DefaultTransferLimitMs;
        QSignalSpy updated(m_updates.get(), &TListUpdates::ListUpdated);
        QVERIFY(m_updates->Start("127.0.0.1:" + QByteArray::number(port)));
        QCOMPARE(m_updates->Running(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 2, WaitMs);

        QCOMPARE(QSet<QString>({updated.at(0).at(0).toString(), updated.at(1).at(0).toString()}),
                 QSet<QString>({QStringLiteral("vlist.txt"), QStringLiteral("dnsbl.txt")}));
        QCOMPARE(m_folder->Read(QStringLiteral("vlist.txt")), VirusList);
        QCOMPARE(m_folder->Read(QStringLiteral("dnsbl.txt")), ZoneList);
        QVERIFY(!QFile::exists(m_folder->FilePath(QStringLiteral("vlist1.txt"))));
        QVERIFY(!QFile::exists(m_folder->FilePath(QStringLiteral("dnsbl1.txt"))));
        QCOMPARE(m_updates->Running(), 0);
    }

    void requestUnderABaseUrl()
    {
        TScriptedServer server(Reply("HTTP/1.1 200 OK", LengthHeader(ZoneList.size()), ZoneList));
        QVERIFY(server.Listen());
        QSignalSpy updated(m_updates.get(), &TListUpdates::ListUpdated);
        QVERIFY(m_updates->Start("http://127.0.0.1:" + QByteArray::number(server.Port()) + "/mirror/"));
        QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 2, WaitMs);
        QCOMPARE(server.Requests.size(), 2);
        QStringList lines;
        for (const QByteArray &request : std::as_const(server.Requests))
            lines << QString::fromLatin1(request.left(request.indexOf("\r\n")));
        lines.sort();
        QCOMPARE(lines, (QStringList{"GET /mirror/tarnwick/dnsbl.txt HTTP/1.1",
                                     "GET /mirror/tarnwick/vlist.txt HTTP/1.1"}));
        // The length check counts the bytes on the wire, so nothing may come compressed.
        QVERIFY(server.Requests.first().toLower().contains("accept-encoding: identity"));
    }

    void faultsKeepTheOldLists_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("silent");
        const QByteArray page = "<html><body>Not here</body></html>";
        QTest::newRow("404 with a body of the announced length")
            << Reply("HTTP/1.1 404 Not Found", "Content-Type: text/html\r\n" + LengthHeader(page.size()),
                     page)
            << false;
        QTest::newRow("500 with a body")
            << Reply("HTTP/1.1 500 Oops", LengthHeader(page.size()), page) << false;
        QTest::newRow("no Content-Length")
            << Reply("HTTP/1.0 200 OK", "Content-Type: text/plain\r\n", VirusList) << false;
        QTest::newRow("short body") << Reply("HTTP/1.1 200 OK", LengthHeader(100), VirusList) << false;
        QTest::newRow("a length no list comes near")
            << Reply("HTTP/1.1 200 OK", LengthHeader(TListUpdates::MaxListBytes + 1), VirusList) << false;
        QTest::newRow("no reply at all") << QByteArray("") << false;
        QTest::newRow("server that never answers") << QByteArray() << true;
    }

    void faultsKeepTheOldLists()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, silent);
        TScriptedServer server(reply, silent);
        QVERIFY(server.Listen());
        const QByteArray virusBefore = m_folder->Read(QStringLiteral("vlist.txt"));
        const QByteArray zonesBefore = m_folder->Read(QStringLiteral("dnsbl.txt"));
        QSignalSpy updated(m_updates.get(), &TListUpdates::ListUpdated);
        QSignalSpy failed(m_updates.get(), &TListUpdates::UpdateFailed);
        QVERIFY(m_updates->Start("127.0.0.1:" + QByteArray::number(server.Port())));
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 2, WaitMs);

        QCOMPARE(updated.count(), 0);
        QCOMPARE(m_folder->Read(QStringLiteral("vlist.txt")), virusBefore);
        QCOMPARE(m_folder->Read(QStringLiteral("dnsbl.txt")), zonesBefore);
        QVERIFY(!QFile::exists(m_folder->FilePath(QStringLiteral("vlist1.txt"))));
        QVERIFY(!QFile::exists(m_folder->FilePath(QStringLiteral("dnsbl1.txt"))));
        QCOMPARE(m_updates->Running(), 0);
    }

    void noServerChangesNothing()
    {
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        QSignalSpy failed(m_updates.get(), &TListUpdates::UpdateFailed);
        QVERIFY(m_updates->Start("127.0.0.1:" + QByteArray::number(port)));
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 2, WaitMs);
        QCOMPARE(m_folder->Read(QStringLiteral("vlist.txt")), QByteArray("Old virus\r\n"));
        QVERIFY(!QFile::exists(m_folder->FilePath(QStringLiteral("vlist1.txt"))));
    }

    void listThatCannotBeReplacedStays()
    {
        // A rename cannot put a file where a non-empty folder stands.
        const QString list = m_folder->FilePath(QStringLiteral("vlist.txt"));
        QVERIFY(QFile::remove(list));
        QVERIFY(QDir().mkpath(list));
        QVERIFY(WriteFile(list + QStringLiteral("/kept.txt"), "kept\r\n"));
        TScriptedServer server(Reply("HTTP/1.1 200 OK", LengthHeader(ZoneList.size()), ZoneList));
        QVERIFY(server.Listen());
        QSignalSpy updated(m_updates.get(), &TListUpdates::ListUpdated);
        QSignalSpy failed(m_updates.get(), &TListUpdates::UpdateFailed);
        QVERIFY(m_updates->Start("127.0.0.1:" + QByteArray::number(server.Port())));
        QTRY_COMPARE_WITH_TIMEOUT(updated.count() + failed.count(), 2, WaitMs);

        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("vlist.txt"));
        QCOMPARE(updated.at(0).at(0).toString(), QStringLiteral("dnsbl.txt"));
        QVERIFY(QFileInfo(list).isDir());
        QCOMPARE(m_folder->Read(QStringLiteral("vlist.txt/kept.txt")), QByteArray("kept\r\n"));
        // The download stays beside the list it could not replace.
        QCOMPARE(m_folder->Read(QStringLiteral("vlist1.txt")), ZoneList);
        QCOMPARE(m_folder->Read(QStringLiteral("dnsbl.txt")), ZoneList);
    }

    void downloadFileThatCannotBeWritten()
    {
        QVERIFY(QDir().mkpath(m_folder->FilePath(QStringLiteral("dnsbl1.txt"))));
        TScriptedServer server(Reply("HTTP/1.1 200 OK", LengthHeader(ZoneList.size()), ZoneList));
        QVERIFY(server.Listen());
        QSignalSpy updated(m_updates.get(), &TListUpdates::ListUpdated);
        QSignalSpy failed(m_updates.get(), &TListUpdates::UpdateFailed);
        QVERIFY(m_updates->Start("127.0.0.1:" + QByteArray::number(server.Port())));
        QTRY_COMPARE_WITH_TIMEOUT(updated.count() + failed.count(), 2, WaitMs);
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("dnsbl.txt"));
        QCOMPARE(m_folder->Read(QStringLiteral("dnsbl.txt")), QByteArray("old.example.org\r\n"));
        QCOMPARE(m_folder->Read(QStringLiteral("vlist.txt")), ZoneList);
    }

    void endingDuringADownloadLeavesNoPartialFile()
    {
        TScriptedServer server(QByteArray(), true);
        QVERIFY(server.Listen());
        m_updates->TransferLimitMs = TListUpdates::DefaultTransferLimitMs;
        QVERIFY(m_updates->Start("127.0.0.1:" + QByteArray::number(server.Port())));
        QTRY_COMPARE_WITH_TIMEOUT(server.Requests.size(), 2, WaitMs);
        m_updates.reset();
        QCOMPARE(m_folder->Read(QStringLiteral("vlist.txt")), QByteArray("Old virus\r\n"));
        QVERIFY(!QFile::exists(m_folder->FilePath(QStringLiteral("vlist1.txt"))));
    }

  private:
    static bool WriteFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    static bool Accepts(quint16 port)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(200);
    }

    std::unique_ptr<ProgramFolder> m_folder;
    std::unique_ptr<TListUpdates> m_updates;
};

QTEST_MAIN(TestListUpdates)
#include "TestListUpdates.moc"

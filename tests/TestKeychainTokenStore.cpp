// The refresh-token store in a real Secret Service: gnome-keyring on a private session bus, in a
// temporary home: written, read back by another store object, replaced, removed, and never in a
// file in clear; and a Secret Service that stops answering holds no one up. On Qt's own event
// loop, as the program runs, and (TARNWICK_TEST_GLIB_LOOP=1) on Qt's GLib loop.

#include "oauth/KeychainTokenStore.h"
#include "support/EndToEnd.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

namespace {
constexpr int WaitMs = 10000;
// The store's wait where the Secret Service is stopped.
constexpr int ShortWaitMs = 1000;

// Waits on the event loop for a store call's answer.
std::optional<QByteArray> ReadBack(TTokenStore &store, const QByteArray &key, QString *error)
{
    bool answered = false;
    std::optional<QByteArray> result;
    store.Read(key, [&](const std::optional<QByteArray> &value, const QString &why) {
        answered = true;
        result = value;
        *error = why;
    });
    if (!QTest::qWaitFor([&] { return answered; }, WaitMs))
        *error = QStringLiteral("no answer");
    return result;
}
QString WriteWait(TTokenStore &store, const QByteArray &key, const QByteArray &value)
{
    bool answered = false;
    QString error;
    store.Write(key, value, [&](const QString &why) {
        answered = true;
        error = why;
    });
    if (!QTest::qWaitFor([&] { return answered; }, WaitMs))
        return QStringLiteral("no answer");
    return error;
}
} // namespace

class TestKeychainTokenStore : public QObject
{
    Q_OBJECT

  private:
    QTemporaryDir m_home;
    QProcess m_bus;
    QProcess m_keyring;

    bool BusHasSecrets() const
    {
        QProcess ask;
        ask.start(QStringLiteral("dbus-send"),
                  {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                   QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/"),
                   QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                   QStringLiteral("string:org.freedesktop.secrets")});
        return ask.waitForFinished(WaitMs) && ask.readAllStandardOutput().contains("boolean true");
    }

  private Q_SLOTS:
    void initTestCase()
    {
        for (const char *program : {"dbus-daemon", "gnome-keyring-daemon", "dbus-send"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
                E2E_SKIP(QStringLiteral("%1 is not installed").arg(QLatin1String(program)));
        }
        const QString address = QStringLiteral("unix:path=") + m_home.filePath(QStringLiteral("bus"));
        m_bus.setStandardOutputFile(QProcess::nullDevice());
        m_bus.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--config-file=/usr/share/dbus-1/session.conf"),
                     QStringLiteral("--nofork"), QStringLiteral("--address=") + address});
        QVERIFY(m_bus.waitForStarted(WaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_home.filePath(QStringLiteral("bus"))), WaitMs);
        // Everything from here on, this process included, talks to the private bus and home.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        QDir(m_home.path()).mkpath(QStringLiteral("run"));
        QFile::setPermissions(m_home.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
        m_keyring.setProcessEnvironment(env);
        m_keyring.setStandardOutputFile(QProcess::nullDevice());
        m_keyring.setStandardErrorFile(m_home.filePath(QStringLiteral("keyring.log")));
        m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--components=secrets"),
                         QStringLiteral("--unlock")});
        QVERIFY(m_keyring.waitForStarted(WaitMs));
        // The login keyring's password, then end of input.
        m_keyring.write("test");
        m_keyring.closeWriteChannel();
        QTRY_VERIFY_WITH_TIMEOUT(BusHasSecrets(), WaitMs);
    }
    void cleanupTestCase()
    {
        m_keyring.kill();
        m_keyring.waitForFinished();
        m_bus.kill();
        m_bus.waitForFinished();
    }

    void tokensLiveInTheSecretService()
    {
        QCOMPARE(QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib"),
                 qEnvironmentVariableIsSet("TARNWICK_TEST_GLIB_LOOP"));
        TKeychainTokenStore store(QStringLiteral("Tarnwick test"));
        QString error;
        QCOMPARE(ReadBack(store, "refresh-token:a", &error), std::optional<QByteArray>(QByteArray()));
        QCOMPARE(error, QString());
        QCOMPARE(WriteWait(store, "refresh-token:a", "rt-1"), QString());
        // Another store object (another run of Tarnwick) finds it.
        TKeychainTokenStore later(QStringLiteral("Tarnwick test"));
        QCOMPARE(ReadBack(later, "refresh-token:a", &error), std::optional<QByteArray>("rt-1"));
        QCOMPARE(WriteWait(later, "refresh-token:a", "rt-2"), QString());
        QCOMPARE(ReadBack(store, "refresh-token:a", &error), std::optional<QByteArray>("rt-2"));
        later.Remove("refresh-token:a");
        QTRY_COMPARE_WITH_TIMEOUT(ReadBack(store, "refresh-token:a", &error),
                                  std::optional<QByteArray>(QByteArray()), WaitMs);
        // Nothing of it in the home folder in clear.
        QProcess grep;
        grep.start(QStringLiteral("grep"),
                   {QStringLiteral("-r"), QStringLiteral("-l"), QStringLiteral("rt-2"), m_home.path()});
        QVERIFY(grep.waitForFinished(WaitMs));
        QCOMPARE(grep.readAllStandardOutput(), QByteArray());
    }

    void secretServiceThatStopsAnswering()
    {
        // Stopped, the keyring keeps its name on the bus and answers nothing.
        const qint64 keyring = m_keyring.processId();
        QCOMPARE(::kill(pid_t(keyring), SIGSTOP), 0);
        {
            const auto resume = qScopeGuard([keyring] { ::kill(pid_t(keyring), SIGCONT); });
            TKeychainTokenStore store(QStringLiteral("Tarnwick test"), ShortWaitMs);
            QString error;
            QCOMPARE(ReadBack(store, "refresh-token:b", &error), std::optional<QByteArray>());
            QVERIFY2(error.contains(QLatin1String("did not answer")), qPrintable(error));
            error = WriteWait(store, "refresh-token:b", "rt-stopped");
            QVERIFY2(error.contains(QLatin1String("it lasts until Tarnwick quits")), qPrintable(error));
            // This run has the token all the same.
            QCOMPARE(ReadBack(store, "refresh-token:b", &error), std::optional<QByteArray>("rt-stopped"));
        } // the store is gone before the keyring resumes and its late answers come
        // Answering again, it serves the next store; the first one's late answers reach no one.
        TKeychainTokenStore later(QStringLiteral("Tarnwick test"));
        QCOMPARE(WriteWait(later, "refresh-token:c", "rt-after"), QString());
        QString error;
        QCOMPARE(ReadBack(later, "refresh-token:c", &error), std::optional<QByteArray>("rt-after"));
        QCOMPARE(error, QString());
        later.Remove("refresh-token:c");
        QTRY_COMPARE_WITH_TIMEOUT(ReadBack(later, "refresh-token:c", &error),
                                  std::optional<QByteArray>(QByteArray()), WaitMs);
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("TARNWICK_TEST_GLIB_LOOP"))
        qunsetenv("QT_NO_GLIB");
    else
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    TestKeychainTokenStore test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "TestKeychainTokenStore.moc"

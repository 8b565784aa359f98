// The refresh-token store where no Secret Service answers: with no session bus at all, and on a
// bus where none runs. The write says that the sign-in lasts until Tarnwick quits, this run keeps
// the token in memory, a later run finds nothing and signs in anew, and no file holds the token.
// On Qt's own event loop, as the program runs.

#include "oauth/KeychainTokenStore.h"
#include "support/EndToEnd.h"
#include "support/PrivateBus.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QTest>

namespace {
constexpr int WaitMs = 10000;

struct TReadAnswer
{
    bool Answered = false;
    std::optional<QByteArray> Value;
    QString Error;
};

TReadAnswer ReadBack(TTokenStore &store, const QByteArray &key)
{
    TReadAnswer answer;
    store.Read(key, [&answer](const std::optional<QByteArray> &value, const QString &why) {
        answer = {true, value, why};
    });
    (void)QTest::qWaitFor([&answer] { return answer.Answered; }, WaitMs);
    return answer;
}

std::optional<QString> WriteWait(TTokenStore &store, const QByteArray &key, const QByteArray &value)
{
    std::optional<QString> error;
    store.Write(key, value, [&error](const QString &why) { error = why; });
    (void)QTest::qWaitFor([&error] { return error.has_value(); }, WaitMs);
    return error;
}
} // namespace

class TestNoSecretService : public QObject
{
    Q_OBJECT

  private:
    QTemporaryDir m_home;

    // Everything one store does without a Secret Service.
    void KeepsTheTokenForThisRunOnly(const QByteArray &token)
    {
        const QByteArray key = "refresh-token:" + token;
        {
            TKeychainTokenStore store(QStringLiteral("Tarnwick test"));
            const std::optional<QString> error = WriteWait(store, key, token);
            QVERIFY2(error, "the write was never answered");
            qInfo("%s", qPrintable(*error));
            QVERIFY2(error->startsWith(QLatin1String("no Secret Service keeps the sign-in (")) &&
                         error->endsWith(QLatin1String("): it lasts until Tarnwick quits")),
                     qPrintable(*error));
            const TReadAnswer now = ReadBack(store, key);
            QVERIFY(now.Answered);
            QCOMPARE(now.Value, std::optional<QByteArray>(token));
        }
        // The next run has nothing, and no error that would keep it from signing in anew.
        TKeychainTokenStore later(QStringLiteral("Tarnwick test"));
        const TReadAnswer next = ReadBack(later, key);
        QVERIFY(next.Answered);
        QCOMPARE(next.Value, std::optional<QByteArray>(QByteArray()));
        QCOMPARE(next.Error, QString());
        // Nothing of it in a file: not in the home folder, nor in the settings QtKeychain could
        // fall back to.
        QDirIterator files(m_home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains(token), qPrintable(file.fileName()));
        }
    }

  private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        // No display to start a bus for: D-Bus would otherwise launch one on its own.
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
    }

    // Runs first: once a bus is found, the process keeps it.
    void noSessionBus()
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS",
                ("unix:path=" + m_home.filePath(QStringLiteral("no-bus-here"))).toUtf8());
        KeepsTheTokenForThisRunOnly("rt-without-a-bus");
    }

    void busWithoutSecretService()
    {
        QString error;
        if (!PrivateBus::IsAvailable(&error))
            E2E_SKIP(error);
        PrivateBus bus;
        QVERIFY2(bus.Start(&error), qPrintable(error));
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().toUtf8());
        KeepsTheTokenForThisRunOnly("rt-without-a-keyring");
    }
};

int main(int argc, char **argv)
{
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    TestNoSecretService test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "TestNoSecretService.moc"

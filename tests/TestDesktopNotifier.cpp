// Notices through the desktop's notification service on a private session bus, with a small
// service of the test's own standing in for the desktop's; and the sliding notice where no
// service answers.

#include "app/DesktopNotifier.h"
#include "app/MSNPopUp.h"
#include "support/EndToEnd.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QVariantMap>

namespace {
// Deadline for every polled wait and for the daemon's shutdown; a passing run seldom waits this
// long.
constexpr int WaitMs = 5000;

// The desktop's side: records what it is asked to show and lets the test click.
class FakeNotifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    // One record per Notify call, kept in call order, so index 1 is always the second notice the
    // service was asked to show.
    struct Shown
    {
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
        uint replaces;
    };
    QList<Shown> shown;
    QList<uint> closed;

  public Q_SLOTS:
    // Exported as a bus method because the object is registered with ExportAllSlots. The id comes
    // after the append: a new notice (replaces 0) gets the list size plus 100, so the first one
    // gets 1 + 100 = 101, and a replacing notice keeps the id it names.
    uint Notify(const QString &, uint replaces, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        shown.append({summary, body, actions, hints, timeout, replaces});
        return replaces != 0 ? replaces : uint(shown.size() + 100);
    }
    // Only the ids are kept; the test checks how many closes arrived, not which ids.
    void CloseNotification(uint id) { closed.append(id); }

  Q_SIGNALS:
    // The test emits these itself to play the user; ExportAllSignals sends them over the bus to
    // the notifier's own connection.
    void ActionInvoked(uint id, const QString &action);
    void NotificationClosed(uint id, uint reason);
};

// A private session bus: dbus-daemon on a socket of its own, gone with the test.
class PrivateBus
{
  public:
    // Runs when the test object is destroyed, after every test slot has run, so the bus lasts for
    // the whole run.
    ~PrivateBus()
    {
        m_daemon.kill();
        m_daemon.waitForFinished(WaitMs);
    }
    // On a missing or silent daemon, returns false with the reason in *why. --nofork keeps the
    // daemon as this QProcess's child so kill() reaches it, and --print-address=1 writes the bus
    // address to standard output, which is read back as the first line.
    bool start(QString *why)
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) {
            *why = QStringLiteral("dbus-daemon is not installed");
            return false;
        }
        m_daemon.start(daemon, {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (!m_daemon.waitForStarted(WaitMs) || !m_daemon.waitForReadyRead(WaitMs)) {
            *why = QStringLiteral("dbus-daemon did not start");
            return false;
        }
        address = QString::fromUtf8(m_daemon.readLine().trimmed());
        return !address.isEmpty();
    }
    QString address;

  private:
    QProcess m_daemon;
};
} // namespace

class TestDesktopNotifier : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Without a bus there is nothing to connect either side to, so the whole test case is skipped
    // rather than failed.
    void initTestCase()
    {
        QString why;
        if (!m_bus.start(&why))
            E2E_SKIP(why);
    }

    void noticeGoesThroughTheDesktopService()
    {
        // Two connections with different names to one private bus: "desktop" serves the fake and
        // "tarnwick" carries the notifier, so each call really crosses the bus.
        QDBusConnection desktop = QDBusConnection::connectToBus(m_bus.address, QStringLiteral("desktop"));
        FakeNotifications service;
        QVERIFY(desktop.registerObject(QString::fromLatin1(TDesktopNotifier::Path), &service,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        QVERIFY(desktop.registerService(QString::fromLatin1(TDesktopNotifier::Service)));

        TMSNPopUp popup;
        TDesktopNotifier notifier(QDBusConnection::connectToBus(m_bus.address, QStringLiteral("tarnwick")));
        popup.UseDesktopNotifier(&notifier);
        QSignalSpy clicks(&popup, &TMSNPopUp::Click);
        popup.Title = QStringLiteral("Tarnwick");
        popup.Text = QStringLiteral("New email list has been prepared.");
        popup.TimeOut = 1000000;
        popup.ShowPopUp();
        // Polled, because the call reaches the fake through the event loop and not inside
        // ShowPopUp.
        QTRY_COMPARE_WITH_TIMEOUT(service.shown.size(), 1, WaitMs);
        QCOMPARE(popup.PopUps().size(), 0); // nothing slides in beside it
        const FakeNotifications::Shown first = service.shown.first();
        QCOMPARE(first.summary, popup.Title);
        QCOMPARE(first.body, popup.Text);
        // A TimeOut of 1000000 is expected to reach the service as 0, while a TimeOut of 5 below
        // reaches it as 5000.
        QCOMPARE(first.timeout, 0); // it waits for the user
        QVERIFY(first.actions.contains(QStringLiteral("default")));
        QCOMPARE(first.hints.value(QStringLiteral("desktop-entry")).toString(),
                 QString::fromLatin1(TDesktopNotifier::DesktopEntry));

        // A second notice replaces the first; a click on another program's notice is not ours.
        QTRY_COMPARE_WITH_TIMEOUT(notifier.OnScreen().size(), 1, WaitMs); // the service's answer came back
        popup.TimeOut = 5;
        popup.ShowPopUp();
        QTRY_COMPARE_WITH_TIMEOUT(service.shown.size(), 2, WaitMs);
        QCOMPARE(service.shown.at(1).replaces, 101u);
        QCOMPARE(service.shown.at(1).timeout, 5000);
        // Id 7 was never handed out by the fake and must not count as a click; only 101, the
        // notice on screen, may count.
        Q_EMIT service.ActionInvoked(7, QStringLiteral("default"));
        Q_EMIT service.ActionInvoked(101, QStringLiteral("default"));
        QTRY_COMPARE_WITH_TIMEOUT(clicks.size(), 1, WaitMs);
        // Gives a stray second click time to arrive before checking that the count stays at 1.
        QTest::qWait(100);
        QCOMPARE(clicks.size(), 1);

        // This third notice again replaces 101, so one notice stays on screen; ClosePopUps is then
        // expected to ask the service to close it.
        popup.ShowPopUp();
        QTRY_COMPARE_WITH_TIMEOUT(service.shown.size(), 3, WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(notifier.OnScreen().size(), 1, WaitMs);
        popup.ClosePopUps();
        QTRY_COMPARE_WITH_TIMEOUT(service.closed.size(), 1, WaitMs);
        // Drops the service name and the named connection so no later test finds a notification
        // service on the bus.
        desktop.unregisterService(QString::fromLatin1(TDesktopNotifier::Service));
        QDBusConnection::disconnectFromBus(QStringLiteral("desktop"));
    }

    void noServiceMeansTheSlidingNotice_data()
    {
        QTest::addColumn<bool>("bus");
        QTest::newRow("a session bus, no notification service") << true;
        QTest::newRow("no session bus at all") << false;
    }
    void noServiceMeansTheSlidingNotice()
    {
        QFETCH(bool, bus);
        TMSNPopUp popup;
        // QDBusConnection built from a name that was never connected is a disconnected connection,
        // which stands for "no session bus".
        TDesktopNotifier notifier(bus ? QDBusConnection::connectToBus(m_bus.address, QStringLiteral("alone"))
                                      : QDBusConnection(QStringLiteral("none")));
        popup.UseDesktopNotifier(&notifier);
        popup.Title = QStringLiteral("Tarnwick");
        popup.Text = QStringLiteral("Checking possible viruses...");
        popup.ShowPopUp();
        // Both rows expect the sliding notice within the deadline, whether no service answers or
        // no bus exists at all.
        QTRY_COMPARE_WITH_TIMEOUT(popup.PopUps().size(), 1, WaitMs);
        popup.ClosePopUps();
    }

  private:
    PrivateBus m_bus;
};

QTEST_MAIN(TestDesktopNotifier)
#include "TestDesktopNotifier.moc"

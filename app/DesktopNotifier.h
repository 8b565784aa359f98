#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>

// Notifications through the desktop's own service (org.freedesktop.Notifications on the session
// bus), where one answers: a Wayland desktop does not let a program place its own window at the
// screen's corner. Every call is asynchronous; a notification no service takes is reported
// through Failed, so the caller can show it another way.
class TDesktopNotifier : public QObject
{
    Q_OBJECT
  public:
    static constexpr char Service[] = "org.freedesktop.Notifications";
    static constexpr char Path[] = "/org/freedesktop/Notifications";
    // The desktop entry the service shows the notification under.
    static constexpr char DesktopEntry[] = "org.example.Tarnwick";

    explicit TDesktopNotifier(const QDBusConnection &bus, QObject *parent = nullptr);

    // Whether there is a session bus at all; whether a service answers shows per notification.
    bool IsConnected() const { return m_bus.isConnected(); }
    // timeOutSec 0 or at least a day: it stays until the user closes or clicks it.
    void Notify(const QString &title, const QString &text, int timeOutSec);
    // Closes every notification of ours still on screen.
    void CloseAll();
    // Ids of our notifications the service has shown and not yet closed.
    const QList<uint> &OnScreen() const { return m_ids; }

  Q_SIGNALS:
    // The user clicked a notification or its "Show" action.
    void Clicked();
    // No service took the notification: it is handed back for another way to show it.
    void Failed(const QString &title, const QString &text, int timeOutSec);

  private Q_SLOTS:
    void ActionInvoked(uint id, const QString &action);
    void NotificationClosed(uint id, uint reason);

  private:
    QDBusConnection m_bus;
    QList<uint> m_ids; // ours, on screen
};

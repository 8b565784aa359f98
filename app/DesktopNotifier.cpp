/*
 * Shows notices through the desktop's notification service over D-Bus and keeps the ids of those
 * the service has put on screen. Notify sends each call asynchronously, and a watcher adds the
 * returned id to m_ids when the reply comes. Any failure, or a bus that is not connected, is sent
 * back through Failed with the original arguments. The service's ActionInvoked and
 * NotificationClosed signals remove ids from the list, and a click on one of our ids emits
 * Clicked. CloseAll asks the service to close every listed id and then empties the list.
 */
#include "app/DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
// Notifications that must wait for the user are shown without an expiry.
constexpr int StaysSec = 24 * 60 * 60;
} // namespace

TDesktopNotifier::TDesktopNotifier(const QDBusConnection &bus, QObject *parent) : QObject(parent), m_bus(bus)
{
    if (!m_bus.isConnected())
        return;
    // The subscription takes these signals for every notice on the service, other programs' too,
    // so both slots filter by m_ids. Without a connected bus nothing is subscribed.
    m_bus.connect(QString::fromLatin1(Service), QString::fromLatin1(Path), Interface,
                  QStringLiteral("ActionInvoked"), this, SLOT(ActionInvoked(uint, QString)));
    m_bus.connect(QString::fromLatin1(Service), QString::fromLatin1(Path), Interface,
                  QStringLiteral("NotificationClosed"), this, SLOT(NotificationClosed(uint, uint)));
}

void TDesktopNotifier::Notify(const QString &title, const QString &text, int timeOutSec)
{
    if (!m_bus.isConnected()) {
        Q_EMIT Failed(title, text, timeOutSec);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(Service), QString::fromLatin1(Path), Interface, QStringLiteral("Notify"));
    // A new notice replaces our last one, as the sliding notice covers the last.
    const uint replaces = m_ids.isEmpty() ? 0 : m_ids.last();
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(DesktopEntry));
    // An expiry of 0 means the notice never expires. For example, 5 s gives 5000 ms, while 0, a
    // negative value or 1000000 s (at least StaysSec) all give 0.
    const int expireMs = timeOutSec <= 0 || timeOutSec >= StaysSec ? 0 : timeOutSec * 1000;
    call << QStringLiteral("Tarnwick") << replaces << QString::fromLatin1(DesktopEntry) << title << text
         << QStringList{QStringLiteral("default"), QStringLiteral("Show")} << hints << expireMs;
    // The watcher is a child of the notifier, so a reply that arrives after the notifier is gone
    // is never handled.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, title, text, timeOutSec, replaces] {
                watcher->deleteLater();
                const QDBusPendingReply<uint> reply = *watcher;
                if (reply.isError()) {
                    Q_EMIT Failed(title, text, timeOutSec);
                    return;
                }
                // The replaced id leaves the list before the new one is added. A service that
                // answers with the same id, say 7, therefore leaves [7] and not [7, 7].
                m_ids.removeAll(replaces);
                m_ids.append(reply.value());
            });
}

void TDesktopNotifier::CloseAll()
{
    for (const uint id : std::as_const(m_ids)) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(QString::fromLatin1(Service), QString::fromLatin1(Path), Interface,
                                           QStringLiteral("CloseNotification"));
        call << id;
        m_bus.asyncCall(call);
    }
    // The list empties before the service confirms anything, so the NotificationClosed signals
    // that follow find nothing left to remove.
    m_ids.clear();
}

void TDesktopNotifier::ActionInvoked(uint id, const QString &)
{
    // Any action of ours opens the review; other programs' notices are not ours to answer.
    if (!m_ids.contains(id))
        return;
    m_ids.removeAll(id);
    Q_EMIT Clicked();
}

void TDesktopNotifier::NotificationClosed(uint id, uint)
{
    // Any close reason counts, whether expired, dismissed or closed by call. An id that is not
    // ours does nothing.
    m_ids.removeAll(id);
}

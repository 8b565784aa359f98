#pragma once

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;
class TDesktopNotifier;
class TMSNPopUpWindow;

// Slides small borderless notifications in at the bottom-right corner of the primary screen's
// work area. Title, text, colours and TimeOut are read when a notification is shown.
class TMSNPopUp : public QObject
{
    Q_OBJECT
  public:
    // Colours are given as the system's blue-green-red value.
    static constexpr QRgb ColorFromBgr(quint32 bgr)
    {
        return qRgb(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
    }
    static constexpr quint32 DefaultGradientColor1Bgr = 13395456; // #0066CC

    explicit TMSNPopUp(QObject *owner = nullptr);
    ~TMSNPopUp() override;

    // Slides in a new notification; notifications do not cascade, a new one covers the last.
    void ShowPopUp();
    // Closes every notification on screen at once.
    void ClosePopUps();
    // Notices go through the desktop's notification service from now on; the sliding window
    // stays for a notice that no service takes.
    void UseDesktopNotifier(TDesktopNotifier *notifier);
    // Notifications on screen, oldest first.
    QList<QWidget *> PopUps() const;

    QString Title;
    QString Text;
    QColor GradientColor1 = QColor(ColorFromBgr(DefaultGradientColor1Bgr));
    QColor GradientColor2 = Qt::white;
    int Width = 150;
    int Height = 150;
    int TimeOut = 1000000; // seconds a notification stays before it slides away
    int ScrollSpeed = 1;   // pixels per slide step
    int PopupStartX = 16;  // gap to the work area's right edge
    int PopupStartY = 2;   // gap to the work area's bottom edge

  Q_SIGNALS:
    // A notification was clicked (it closes itself).
    void Click();

  private:
    void Slide(const QString &title, const QString &text, int timeOut);

    QList<QPointer<TMSNPopUpWindow>> m_popups;
    QPointer<TDesktopNotifier> m_notifier;
};

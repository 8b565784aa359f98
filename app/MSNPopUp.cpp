/*
 * Draws and animates a frameless notification window that rises out of a fixed rectangle at the
 * work area's corner, holds there, then sinks and closes itself. TMSNPopUp reads its public fields
 * at show time. It sends the notice either to a TDesktopNotifier or, when there is none, no bus,
 * or the service refuses it, to a new TMSNPopUpWindow. The windows are tracked through QPointer,
 * so ones that have closed and deleted themselves read as null. Clicks from either path come out
 * as the single Click signal.
 */
#include "app/MSNPopUp.h"

#include "app/DesktopNotifier.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <limits>

namespace {
constexpr int SlideIntervalMs = 10;
constexpr int TitleHeight = 22;
constexpr int TitlePointSize = 9;
constexpr int TextPixelSize = 11;
constexpr int Margin = 6;
constexpr qint64 MsPerSecond = 1000;
const QColor TitleColor = Qt::white;
const QColor TextColor = Qt::black;
const QColor HoverColor = Qt::blue;
const QColor BorderColor = QColor(0x00, 0x3D, 0x7A);
} // namespace

// Goes through three phases with two timers. m_slide grows the window by m_step every 10 ms until
// it reaches full height. m_timeOut then waits, and its expiry turns m_slide back on to shrink the
// window until it closes.
class TMSNPopUpWindow : public QWidget
{
  public:
    struct TContent
    {
        QString Title;
        QString Text;
        QColor Color1;
        QColor Color2;
    };

    // scrollSpeed is raised to at least 1, so a 0 or negative speed still moves. onClick runs
    // after the window has closed itself.
    TMSNPopUpWindow(const TContent &content, const QRect &target, int scrollSpeed, int timeOutSeconds,
                    std::function<void()> onClick)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus),
          m_content(content), m_target(target), m_step(std::max(1, scrollSpeed)),
          m_onClick(std::move(onClick))
    {
        setAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setMouseTracking(true);
        m_slide.setInterval(SlideIntervalMs);
        connect(&m_slide, &QTimer::timeout, this, [this] { Slide(); });
        m_timeOut.setSingleShot(true);
        // The interval is computed in 64 bits and clamped to int. For example, 1000000 s gives 1e9
        // ms, which fits, while 3000000 s is cut to INT_MAX ms, about 24.8 days. A negative value
        // counts as 0, so sinking starts on the next loop turn.
        m_timeOut.setInterval(static_cast<int>(std::min<qint64>(
            qint64(std::max(0, timeOutSeconds)) * MsPerSecond, std::numeric_limits<int>::max())));
        connect(&m_timeOut, &QTimer::timeout, this, [this] {
            m_growing = false;
            m_slide.start();
        });
        // The window starts as a strip m_step pixels tall at the target's bottom edge.
        PlaceVisiblePart(m_step);
        show();
        m_slide.start();
    }

  protected:
    void paintEvent(QPaintEvent *) override
    {
        // Drawn once at full size and copied from the top on every step of the slide, so the
        // notification rises out of the corner without laying out its text a hundred times a second.
        if (m_face.isNull())
            m_face = Face();
        QPainter(this).drawPixmap(0, 0, m_face);
    }

    QPixmap Face() const
    {
        // The pixmap is sized in device pixels and tagged with the ratio, so painting uses logical
        // coordinates but stays sharp on high-DPI screens.
        QPixmap face(QSize(m_target.width(), m_target.height()) * devicePixelRatioF());
        face.setDevicePixelRatio(devicePixelRatioF());
        QPainter p(&face);
        QLinearGradient gradient(0, 0, 0, m_target.height());
        gradient.setColorAt(0, m_content.Color1);
        gradient.setColorAt(1, m_content.Color2);
        p.fillRect(QRect(QPoint(0, 0), m_target.size()), gradient);
        p.setPen(BorderColor);
        // The width and height are reduced by 1 because a one-pixel pen's rectangle covers one
        // pixel more than its size, which would leave the right and bottom edges outside the face.
        p.drawRect(0, 0, m_target.width() - 1, m_target.height() - 1);

        QFont titleFont(QStringLiteral("Arial"), TitlePointSize, QFont::Bold);
        p.setFont(titleFont);
        p.setPen(TitleColor);
        p.drawText(QRect(Margin, 0, m_target.width() - 2 * Margin, TitleHeight),
                   Qt::AlignVCenter | Qt::AlignLeft, m_content.Title);

        QFont textFont(QStringLiteral("Arial"));
        textFont.setPixelSize(TextPixelSize);
        textFont.setUnderline(m_hover);
        p.setFont(textFont);
        p.setPen(m_hover ? HoverColor : TextColor);
        p.drawText(TextArea(), Qt::AlignCenter | Qt::TextWordWrap, m_content.Text);
        return face;
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        // Mouse tracking is on, so moves without a pressed button arrive here too.
        SetHover(TextArea().contains(event->position().toPoint()));
    }

    void leaveEvent(QEvent *) override { SetHover(false); }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        // WA_DeleteOnClose deletes the window later from the event loop, so m_onClick can still be
        // reached after close().
        close();
        m_onClick();
    }

  private:
    // The text underlined as a link while the pointer is on it; the face is drawn anew.
    void SetHover(bool hover)
    {
        if (hover == m_hover)
            return;
        m_hover = hover;
        setCursor(hover ? Qt::PointingHandCursor : Qt::ArrowCursor);
        // A null pixmap makes the next paintEvent call Face again with the new hover state.
        m_face = QPixmap();
        update();
    }

    QRect TextArea() const
    {
        // Gives the region below the title band with a margin on the left, right and bottom. A
        // 150×150 target gives (6, 22, 138, 122).
        return QRect(Margin, TitleHeight, m_target.width() - 2 * Margin,
                     m_target.height() - TitleHeight - Margin);
    }

    void PlaceVisiblePart(int visibleHeight)
    {
        // The bottom edge stays fixed and only the top moves. With a target at y 100 and height
        // 150, bottom() is 249, so a visible height of 10 spans y 240 to 249.
        setGeometry(m_target.x(), m_target.bottom() + 1 - visibleHeight, m_target.width(), visibleHeight);
    }

    void Slide()
    {
        if (m_growing) {
            // The last step is capped at the target height. With height 150 and step 4, the window
            // grows 4, 8, … 148 and then 150.
            const int h = std::min(height() + m_step, m_target.height());
            PlaceVisiblePart(h);
            if (h == m_target.height()) {
                m_slide.stop();
                m_timeOut.start();
            }
        } else if (height() <= m_step) {
            m_slide.stop();
            close();
        } else {
            PlaceVisiblePart(height() - m_step);
        }
    }

    TContent m_content;
    QRect m_target;
    int m_step;
    std::function<void()> m_onClick;
    QTimer m_slide;
    QTimer m_timeOut;
    bool m_growing = true;
    bool m_hover = false;
    QPixmap m_face; // the whole notification, drawn once
};

TMSNPopUp::TMSNPopUp(QObject *owner) : QObject(owner) {}

// QPointer turns null once a window deletes itself, and deleting null does nothing.
TMSNPopUp::~TMSNPopUp()
{
    // Notifications are top-level windows; none may outlive the component whose signal they call.
    for (const QPointer<TMSNPopUpWindow> &popup : std::as_const(m_popups))
        delete popup.data();
}

void TMSNPopUp::UseDesktopNotifier(TDesktopNotifier *notifier)
{
    m_notifier = notifier;
    // The notifier's Clicked is forwarded straight to our Click signal, and Failed hands its
    // title, text and timeout to the sliding window.
    connect(notifier, &TDesktopNotifier::Clicked, this, &TMSNPopUp::Click);
    connect(notifier, &TDesktopNotifier::Failed, this, &TMSNPopUp::Slide);
}

void TMSNPopUp::ShowPopUp()
{
    // A connected bus only means a bus exists. A service that does not answer still ends in Slide
    // through Failed.
    if (m_notifier && m_notifier->IsConnected()) {
        m_notifier->Notify(Title, Text, TimeOut);
        return;
    }
    Slide(Title, Text, TimeOut);
}

void TMSNPopUp::Slide(const QString &title, const QString &text, int timeOut)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The rectangle keeps PopupStartX and PopupStartY as gaps from the work area's right and
    // bottom edges. A 1920×1040 area with the defaults gives x 1754 and y 888.
    const QRect target(area.right() + 1 - PopupStartX - Width, area.bottom() + 1 - PopupStartY - Height,
                       Width, Height);
    // Pointers to windows that closed earlier are dropped first, so the list holds only live
    // windows in creation order.
    m_popups.removeAll(nullptr);
    m_popups.append(new TMSNPopUpWindow({title, text, GradientColor1, GradientColor2}, target, ScrollSpeed,
                                        timeOut, [this] { Q_EMIT Click(); }));
}

void TMSNPopUp::ClosePopUps()
{
    // The desktop service's notices close first, then every sliding window still alive.
    if (m_notifier)
        m_notifier->CloseAll();
    for (const QPointer<TMSNPopUpWindow> &popup : std::as_const(m_popups))
        if (popup)
            popup->close();
    m_popups.clear();
}

QList<QWidget *> TMSNPopUp::PopUps() const
{
    QList<QWidget *> result;
    // Windows that exist but are not visible are left out.
    for (const QPointer<TMSNPopUpWindow> &popup : m_popups)
        if (popup && popup->isVisible())
            result.append(popup.data());
    return result;
}

// The notification popup: its colour, where it slides in, how it leaves, and its click.

#include "app/MSNPopUp.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

namespace {
constexpr int WaitMs = 5000;

QRect CornerOfWorkArea(const TMSNPopUp &popUp)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    return QRect(area.right() + 1 - popUp.PopupStartX - popUp.Width,
                 area.bottom() + 1 - popUp.PopupStartY - popUp.Height, popUp.Width, popUp.Height);
}
} // namespace

class TestMSNPopUp : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void firstColourIsBlueInBgrOrder()
    {
        QCOMPARE(TMSNPopUp().GradientColor1, QColor(0x00, 0x66, 0xCC));
        QCOMPARE(QColor(TMSNPopUp::ColorFromBgr(0x0000FF)), QColor(Qt::red));
    }

    void slidesUpIntoTheCorner()
    {
        TMSNPopUp popUp;
        popUp.ScrollSpeed = 10;
        popUp.ShowPopUp();
        QWidget *window = popUp.PopUps().value(0);
        QVERIFY(window);
        const QRect target = CornerOfWorkArea(popUp);
        // It rises from the corner: bottom edge fixed, height growing.
        QCOMPARE(window->geometry().bottom(), target.bottom());
        QVERIFY(window->height() < target.height());
        QTRY_COMPARE_WITH_TIMEOUT(window->geometry(), target, WaitMs);
    }

    void newPopUpCoversThePrevious()
    {
        TMSNPopUp popUp;
        popUp.ScrollSpeed = popUp.Height;
        popUp.ShowPopUp();
        popUp.ShowPopUp();
        const QList<QWidget *> windows = popUp.PopUps();
        QCOMPARE(windows.size(), 2);
        QCOMPARE(windows.at(1)->geometry(), windows.at(0)->geometry());
        popUp.ClosePopUps();
        QVERIFY(popUp.PopUps().isEmpty());
    }

    void slidesAwayAfterTimeOut()
    {
        TMSNPopUp popUp;
        popUp.TimeOut = 1;
        popUp.ScrollSpeed = popUp.Height / 3;
        popUp.ShowPopUp();
        QCOMPARE(popUp.PopUps().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(popUp.PopUps().isEmpty(), WaitMs);
    }

    void clickSignalsAndCloses()
    {
        TMSNPopUp popUp;
        popUp.ScrollSpeed = popUp.Height;
        QSignalSpy clicks(&popUp, &TMSNPopUp::Click);
        popUp.ShowPopUp();
        QTest::mouseClick(popUp.PopUps().value(0), Qt::LeftButton);
        QCOMPARE(clicks.size(), 1);
        QVERIFY(popUp.PopUps().isEmpty());
    }
};

QTEST_MAIN(TestMSNPopUp)
#include "TestMSNPopUp.moc"

#include <QTest>
class TestUndo : public QObject { Q_OBJECT };
QTEST_MAIN(TestUndo)
#include "TestUndo.moc"

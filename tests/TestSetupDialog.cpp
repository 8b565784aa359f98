#include <QTest>
class TestSetupDialog : public QObject { Q_OBJECT };
QTEST_MAIN(TestSetupDialog)
#include "TestSetupDialog.moc"

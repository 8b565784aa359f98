// The review list as a user sees and hears it: the category picture, the Score column, and each
// row's category, score and clues through the accessibility interface a screen reader reads.

#include "review/ReviewModel.h"
#include "review/widgets/HSListView.h"

#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QApplication>
#include <QTest>

namespace {
TReviewRow Row(const QByteArray &number, int category, int score, const QByteArray &clues)
{
    TReviewRow row({"deals@offers.example", "Cheap pills", "455", number, "uid" + number, "tom@example.net",
                    "2023.11.14 13:09:00", "", clues});
    row.ImageIndex = category;
    row.Checked = category != ctUseful;
    row.Score = qint8(score);
    return row;
}
} // namespace

class TestReviewList : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void screenReaderHearsCategoryScoreAndClues_data()
    {
        QTest::addColumn<int>("category");
        QTest::addColumn<int>("score");
        QTest::addColumn<QByteArray>("clues");
        QTest::addColumn<QString>("heard");
        QTest::newRow("learned spam")
            << int(ctLearnedSpam) << 98 << QByteArray("subject:cheap\nfrom-domain:offers.example")
            << QStringLiteral("learned spam; score 98; clues: subject:cheap, from-domain:offers.example");
        QTest::newRow("unsure, unticked") << int(ctUseful) << 60 << QByteArray("subject:pills")
                                          << QStringLiteral("useful; score 60; clues: subject:pills");
        QTest::newRow("a list's category, learning off") << int(ctBlockedSender) << int(TReviewRow::NoScore)
                                                         << QByteArray() << QStringLiteral("blocked sender");
    }
    void screenReaderHearsCategoryScoreAndClues()
    {
        QFETCH(int, category);
        QFETCH(int, score);
        QFETCH(QByteArray, clues);
        QFETCH(QString, heard);
        TReviewModel rows;
        rows.AddRow(Row("1", category, score, clues));
        THSListView view;
        view.SetRows(&rows);
        view.resize(900, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        // The Score column is shown, with the row's score.
        QVERIFY(!view.isColumnHidden(TReviewModel::colScore));
        QCOMPARE(view.model()->headerData(TReviewModel::colScore, Qt::Horizontal).toString(),
                 QStringLiteral("Score"));
        QCOMPARE(view.model()->index(0, TReviewModel::colScore).data().toString(),
                 score == TReviewRow::NoScore ? QString() : QString::number(score));
        // The category's picture is drawn, the learned spam's too.
        QVERIFY(
            !view.model()->index(0, TReviewModel::colFrom).data(Qt::DecorationRole).value<QIcon>().isNull());

        QAccessible::setActive(true);
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&view);
        QVERIFY(list);
        QAccessibleTableInterface *table = list->tableInterface();
        QVERIFY(table);
        for (const int column : {int(TReviewModel::colFrom), int(TReviewModel::colSubject)}) {
            QAccessibleInterface *cell = table->cellAt(0, column);
            QVERIFY(cell);
            QCOMPARE(cell->text(QAccessible::Description), heard);
        }
        QCOMPARE(table->cellAt(0, TReviewModel::colFrom)->text(QAccessible::Name),
                 QStringLiteral("deals@offers.example"));
        QAccessible::setActive(false);
    }
};

QTEST_MAIN(TestReviewList)
#include "TestReviewList.moc"

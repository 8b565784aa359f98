// The review list as a user sees and hears it: the category picture, the Score column, and each
// row's category, score and clues through the accessibility interface a screen reader reads.

#include "review/ReviewModel.h"
#include "review/widgets/HSListView.h"

#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QApplication>
#include <QHeaderView>
#include <QTest>

namespace {
// Builds one review row with a fixed sender, subject and size; the number is also used to form the
// unique id as "uid" plus number. The category goes into ImageIndex, and the row is ticked for
// every category except ctUseful.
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
        // The expected text joins the category words, "score N" and the clues, with the line break
        // between clues turned into ", ".
        QTest::newRow("learned spam")
            << int(ctLearnedSpam) << 98 << QByteArray("subject:cheap\nfrom-domain:offers.example")
            << QStringLiteral("learned spam; score 98; clues: subject:cheap, from-domain:offers.example");
        QTest::newRow("unsure, unticked") << int(ctUseful) << 60 << QByteArray("subject:pills")
                                          << QStringLiteral("useful; score 60; clues: subject:pills");
        // With NoScore and no clues, only the category words are expected: no score part and no
        // clues part.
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
        // Waits for the window so the header, the columns and the accessibility tree exist before
        // they are queried.
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        // The Score column is shown, with the row's score.
        QVERIFY(!view.isColumnHidden(TReviewModel::colScore));
        QCOMPARE(view.model()->headerData(TReviewModel::colScore, Qt::Horizontal).toString(),
                 QStringLiteral("Score"));
        // A row without a score is expected to show empty text in the Score column rather than a
        // number.
        QCOMPARE(view.model()->index(0, TReviewModel::colScore).data().toString(),
                 score == TReviewRow::NoScore ? QString() : QString::number(score));
        // The category's picture is drawn, the learned spam's too.
        QVERIFY(
            !view.model()->index(0, TReviewModel::colFrom).data(Qt::DecorationRole).value<QIcon>().isNull());

        // Accessibility is switched on for the queries below and switched off again at the end of
        // the test.
        QAccessible::setActive(true);
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&view);
        QVERIFY(list);
        QAccessibleTableInterface *table = list->tableInterface();
        QVERIFY(table);
        // Both the From cell and the Subject cell must give the same description, so either one a
        // screen reader lands on says the category, score and clues.
        for (const int column : {int(TReviewModel::colFrom), int(TReviewModel::colSubject)}) {
            QAccessibleInterface *cell = table->cellAt(0, column);
            QVERIFY(cell);
            QCOMPARE(cell->text(QAccessible::Description), heard);
        }
        // The cell's name stays the sender's own text; the category, score and clues are checked
        // on the description.
        QCOMPARE(table->cellAt(0, TReviewModel::colFrom)->text(QAccessible::Name),
                 QStringLiteral("deals@offers.example"));
        QAccessible::setActive(false);
    }

    // New rows in a sorted list go to their places without moving the user's selection or ticks
    // to another message, whether a few go in one by one or many take their places in one pass.
    void selectionStaysWithItsMessageWhenRowsArrive_data()
    {
        QTest::addColumn<int>("listed");
        QTest::addColumn<int>("arriving");
        QTest::newRow("a few") << 40 << 3;
        QTest::newRow("many, spread over a long list") << 3000 << 1000;
    }
    void selectionStaysWithItsMessageWhenRowsArrive()
    {
        QFETCH(int, listed);
        QFETCH(int, arriving);
        const auto make = [](int i) {
            TReviewRow row = Row(QByteArray::number(i + 1), ctUseful, TReviewRow::NoScore, {});
            row.SetText(TReviewRow::tFrom, "sender" + QByteArray::number((i * 7919) % 1009) + "@example.org");
            return row;
        };
        TReviewModel rows;
        QList<TReviewRow> first;
        for (int i = 0; i < listed; ++i)
            first << make(i);
        rows.AddRows(first);
        THSListView view;
        view.SetRows(&rows);
        view.resize(900, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Clicks 5 pixels into the From header section, halfway down the header, to sort by sender
        // the way a user would; the next check proves the click sorted the model.
        QTest::mouseClick(view.horizontalHeader()->viewport(), Qt::LeftButton, {},
                          QPoint(view.horizontalHeader()->sectionViewportPosition(TReviewModel::colFrom) + 5,
                                 view.horizontalHeader()->height() / 2));
        QVERIFY(rows.IsSorted());
        // The row a third of the way down is made current and ticked. Every row so far is
        // ctUseful, which Row leaves unticked, so this is the one tick in the list.
        const int picked = listed / 3;
        view.setCurrentIndex(view.model()->index(picked, TReviewModel::colSubject));
        QVERIFY(view.model()->setData(view.model()->index(picked, TReviewModel::colFrom), Qt::Checked,
                                      Qt::CheckStateRole));
        // The message number identifies the picked row after the arrivals have moved positions.
        const QByteArray number = rows.Row(picked).Number().toByteArray();

        QList<TReviewRow> more;
        for (int i = listed; i < listed + arriving; ++i)
            more << make(i);
        rows.AddRows(more);
        QCOMPARE(rows.Count(), listed + arriving);
        // HSListView1Compare is positive when its second row belongs ahead of its first, so each
        // adjacent pair must compare to zero or less for the list to be in order.
        for (int i = 0; i + 1 < rows.Count(); ++i)
            QVERIFY(TReviewModel::HSListView1Compare(rows.Row(i), rows.Row(i + 1), TReviewModel::colFrom) <=
                    0);
        const QModelIndexList selected = view.selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        // The selection, the current index and the tick must all be on the recorded message, not
        // on whatever row now sits at the old position.
        QCOMPARE(rows.Row(selected.first().row()).Number().toByteArray(), number);
        QCOMPARE(rows.Row(view.currentIndex().row()).Number().toByteArray(), number);
        QCOMPARE(view.model()
                     ->index(view.currentIndex().row(), TReviewModel::colFrom)
                     .data(Qt::CheckStateRole)
                     .value<Qt::CheckState>(),
                 Qt::Checked);
        // Counting ticks across every row catches a tick that moved or was copied to another
        // message.
        int ticked = 0;
        for (int i = 0; i < rows.Count(); ++i)
            ticked += rows.Row(i).Checked;
        QCOMPARE(ticked, 1);
    }
};

QTEST_MAIN(TestReviewList)
#include "TestReviewList.moc"

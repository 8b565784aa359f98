// The review list's sort rule and the ticks that belong to the user.

#include "review/ReviewModel.h"

#include "base/Bytes.h"

#include <QTest>

#include <algorithm>

namespace {
TReviewRow Row(const QByteArray &from, const QByteArray &subject, const QByteArray &size,
               const QByteArray &number, const QByteArray &date = "2026.01.01 00:00:00")
{
    return TReviewRow({from, subject, size, number, "uid" + number, {}, date, {}});
}

TReviewRow Scored(const QByteArray &number, int score)
{
    TReviewRow row = Row("a", "s", "1", number);
    row.Score = qint8(score);
    return row;
}

QByteArrayList Numbers(const TReviewModel &model)
{
    QByteArrayList out;
    for (int i = 0; i < model.Count(); ++i)
        out << model.Row(i).Number().toByteArray();
    return out;
}
} // namespace

class TestReviewModel : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void setTextChangesOnlyItsText_data()
    {
        QTest::addColumn<int>("k");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("room"); // made with room for more text: changed in place
        QTest::newRow("first, longer")
            << int(TReviewRow::tFrom) << QByteArray("someone.else@example.org") << 0;
        QTest::newRow("middle, emptied") << int(TReviewRow::tUID) << QByteArray() << 0;
        QTest::newRow("last, set") << int(TReviewRow::tFile) << QByteArray("report.pdf") << 0;
        QTest::newRow("another text of the row") << int(TReviewRow::tTo) << QByteArray("Lunch") << 0;
        QTest::newRow("in place: id filling the room")
            << int(TReviewRow::tUID) << QByteArray("00000001000003e8") << 15;
        QTest::newRow("in place: first, longer")
            << int(TReviewRow::tFrom) << QByteArray("bobby@example.org") << 4;
        QTest::newRow("in place: middle, emptied") << int(TReviewRow::tSubject) << QByteArray() << 8;
        QTest::newRow("in place: last, set") << int(TReviewRow::tFile) << QByteArray("a.pdf") << 8;
        QTest::newRow("room too small: rebuilt")
            << int(TReviewRow::tUID) << QByteArray("00000001000003e8") << 3;
        QTest::newRow("in place: another text of the row")
            << int(TReviewRow::tTo) << QByteArray("Lunch") << 8;
    }
    void setTextChangesOnlyItsText()
    {
        QFETCH(int, k);
        QFETCH(QByteArray, text);
        QFETCH(int, room);
        const TReviewRow::TTexts texts = {"bob@example.org",     "Lunch", "300", "3", "0", "me@example.org",
                                          "2026.12.15 11:00:00", ""};
        TReviewRow row(texts, room);
        const TReviewRow original(texts);
        // A view into the row itself must survive the change.
        row.SetText(k, QByteArray(QTest::currentDataTag()).endsWith("another text of the row") ? row.Subject()
                                                                                               : text);
        for (int i = 0; i < TReviewRow::TextCount; ++i)
            QCOMPARE(row.Text(i).toByteArray(), i == k ? text : original.Text(i).toByteArray());
        // A copy shares the texts until one of them changes: it keeps its own.
        const TReviewRow copy = row;
        row.SetText(k, original.Text(k));
        for (int i = 0; i < TReviewRow::TextCount; ++i) {
            QCOMPARE(row.Text(i).toByteArray(), original.Text(i).toByteArray());
            QCOMPARE(copy.Text(i).toByteArray(), i == k ? text : original.Text(i).toByteArray());
        }
    }

    void compareText_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<int>("sign");
        QTest::newRow("a to z fold: capital A before small b")
            << QByteArray("Alice") << QByteArray("bob") << -1;
        QTest::newRow("case alone makes no difference") << QByteArray("ABC") << QByteArray("abc") << 0;
        QTest::newRow("shorter prefix first") << QByteArray("abc") << QByteArray("abcd") << -1;
        QTest::newRow("accented letters are not folded")
            << QByteArray("\xe9") << QByteArray("\xc9") << 1; // é (0xE9) after É (0xC9)
        QTest::newRow("bytes above 127 compare unsigned") << QByteArray("\x80") << QByteArray("z") << 1;
        QTest::newRow("underscore sorts after letters, which fold to capitals")
            << QByteArray("_") << QByteArray("a") << 1;
        QTest::newRow("equal") << QByteArray("x") << QByteArray("x") << 0;
        QTest::newRow("both empty") << QByteArray() << QByteArray() << 0;
    }
    void compareText()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(int, sign);
        const int result = Bytes::CompareFoldingAtoZ(a, b);
        QCOMPARE((result > 0) - (result < 0), sign);
    }

    void sort_data()
    {
        QTest::addColumn<QList<TReviewRow>>("rows");
        QTest::addColumn<int>("column");
        QTest::addColumn<QByteArrayList>("expectedNumbers");
        const QList<TReviewRow> sizes = {Row("a", "s", "10", "1"), Row("b", "s", "9", "2"),
                                         Row("c", "s", "100", "3")};
        QTest::newRow("size is numeric, largest first")
            << sizes << int(TReviewModel::colSize) << QByteArrayList{"3", "1", "2"};
        QTest::newRow("from folds a to z")
            << QList<TReviewRow>{Row("bob@x", "s", "1", "1"), Row("Alice@x", "s", "1", "2"),
                                 Row("carol@x", "s", "1", "3")}
            << int(TReviewModel::colFrom) << QByteArrayList{"2", "1", "3"};
        QTest::newRow("date sorts oldest first across a year end")
            << QList<TReviewRow>{Row("a", "s", "1", "1", "2027.01.02 08:00:00"),
                                 Row("b", "s", "1", "2", "2026.12.31 23:59:59")}
            << int(TReviewModel::colDate) << QByteArrayList{"2", "1"};
        QTest::newRow("hidden number column sorts as text")
            << QList<TReviewRow>{Row("a", "s", "1", "9"), Row("b", "s", "1", "10")}
            << int(TReviewModel::colNumber) << QByteArrayList{"10", "9"};
        QTest::newRow("a size of - is compared as text")
            << QList<TReviewRow>{Row("a", "s", "5", "1"), Row("b", "s", "-", "2")}
            << int(TReviewModel::colSize) << QByteArrayList{"2", "1"};
        QTest::newRow("score highest first, rows without one last, ties in list order")
            << QList<TReviewRow>{Scored("1", TReviewRow::NoScore), Scored("2", 40), Scored("3", 99),
                                 Scored("4", 40), Scored("5", 0)}
            << int(TReviewModel::colScore) << QByteArrayList{"3", "2", "4", "5", "1"};
        QTest::newRow("empty list") << QList<TReviewRow>{} << int(TReviewModel::colSubject)
                                    << QByteArrayList{};
        QTest::newRow("one row") << QList<TReviewRow>{Row("a", "s", "1", "1")}
                                 << int(TReviewModel::colSubject) << QByteArrayList{"1"};
    }
    void sort()
    {
        QFETCH(QList<TReviewRow>, rows);
        QFETCH(int, column);
        QFETCH(QByteArrayList, expectedNumbers);
        TReviewModel model;
        for (const TReviewRow &r : rows)
            model.AddRow(r);
        model.sort(column);
        QCOMPARE(Numbers(model), expectedNumbers);
        // No reverse order: the same click sorts the same way.
        model.sort(column, Qt::DescendingOrder);
        QCOMPARE(Numbers(model), expectedNumbers);
        QCOMPARE(model.SortColumn(), column);
    }

    // Texts that share long beginnings, differ only in case or past the sixteenth byte, hold bytes
    // above 127 or a zero byte, and sizes mixed with "-": every column sorts by the list's rule,
    // ties in the order the rows had.
    void sortFollowsTheListRuleOnTiedAndLongTexts_data()
    {
        QTest::addColumn<int>("column");
        for (const int column :
             {int(TReviewModel::colFrom), int(TReviewModel::colSubject), int(TReviewModel::colSize),
              int(TReviewModel::colTo), int(TReviewModel::colDate), int(TReviewModel::colFile),
              int(TReviewModel::colScore), 42})
            QTest::addRow("column %d", column) << column;
    }
    void sortFollowsTheListRuleOnTiedAndLongTexts()
    {
        QFETCH(int, column);
        const QByteArrayList texts = {"newsletter@example.org",
                                      "NEWSLETTER@example.org",
                                      "newsletter@example.net",
                                      "newsletter@exampl",
                                      "newsletter@example.org.uk",
                                      "newsletter@exa",
                                      "newsletter-bounces@example.org",
                                      QByteArray("newsletter\0@example.org", 24),
                                      QByteArray("newsletter\0", 11),
                                      "newsletter",
                                      "\xc9t\xe9 sale",
                                      "\xe9t\xe9 sale",
                                      "_underscore",
                                      "",
                                      "a",
                                      "A"};
        const QByteArrayList sizes = {"100", "-", "9", "100", "1000000000000", "0", "-", "99"};
        TReviewModel model;
        QList<TReviewRow> rows;
        for (int i = 0; i < 3 * texts.size(); ++i) {
            const QByteArray text = texts.at((i * 7) % texts.size());
            rows << TReviewRow({text, text, sizes.at(i % sizes.size()), QByteArray::number(i + 1), "0", text,
                                "2026.01.0" + QByteArray::number(i % 3 + 1) + " 00:00:00", text});
            rows.last().Score = qint8(i % 5 == 0 ? TReviewRow::NoScore : (i * 37) % 101);
        }
        model.AddRows(rows);
        QList<TReviewRow> expected = rows;
        std::stable_sort(expected.begin(), expected.end(),
                         [column](const TReviewRow &a, const TReviewRow &b) {
                             return TReviewModel::HSListView1Compare(b, a, column) > 0;
                         });
        model.sort(column);
        QByteArrayList expectedNumbers;
        for (const TReviewRow &row : expected)
            expectedNumbers << row.Number().toByteArray();
        QCOMPARE(Numbers(model), expectedNumbers);
    }

    void numericSizeComparisonNeverNegative()
    {
        const TReviewRow small = Row("a", "s", "9", "1");
        const TReviewRow large = Row("b", "s", "100", "2");
        QCOMPARE(TReviewModel::HSListView1Compare(small, large, TReviewModel::colSize), 1);
        QCOMPARE(TReviewModel::HSListView1Compare(large, small, TReviewModel::colSize), 0);
        QCOMPARE(TReviewModel::HSListView1Compare(small, small, TReviewModel::colSize), 0);
    }

    void ticksBelongToTheUserAndFollowTheirRowThroughASort()
    {
        TReviewModel model;
        model.AddRow(Row("a", "s", "1", "1"));
        model.AddRow(Row("b", "s", "2", "2"));
        QVERIFY(model.flags(model.index(0, 0)).testFlag(Qt::ItemIsUserCheckable));
        QVERIFY(!model.flags(model.index(0, 1)).testFlag(Qt::ItemIsUserCheckable));
        QVERIFY(model.setData(model.index(0, 0), Qt::Checked, Qt::CheckStateRole));
        model.sort(TReviewModel::colSize);
        QCOMPARE(model.Row(0).Number().toByteArray(), QByteArray("2"));
        QCOMPARE(model.Row(1).Checked, true);
        QCOMPARE(model.Row(0).Checked, false);
        QCOMPARE(model.data(model.index(1, 0), Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);
    }

    // The category is a picture; its words, the score and the clues reach a screen reader and
    // the tooltip.
    void rowSaysWhyItIsTicked_data()
    {
        QTest::addColumn<int>("category");
        QTest::addColumn<int>("score");
        QTest::addColumn<QByteArray>("clues");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("expected");
        QTest::newRow("learned spam with clues")
            << int(ctLearnedSpam) << 97 << QByteArray("subject:viagra\nfrom-domain:spam.example")
            << int(TReviewRow::rsReviewed)
            << QStringLiteral("learned spam; score 97; clues: subject:viagra, from-domain:spam.example");
        QTest::newRow("unsure: useful with its score")
            << int(ctUseful) << 55 << QByteArray() << int(TReviewRow::rsReviewed)
            << QStringLiteral("useful; score 55");
        QTest::newRow("a list's category, held, no score")
            << int(ctBlockedSender) << int(TReviewRow::NoScore) << QByteArray() << int(TReviewRow::rsHeld)
            << QStringLiteral("blocked sender; Held on the server until you press Remove Checked");
        QTest::newRow("received") << int(ctUseful) << 3 << QByteArray("to-form:one")
                                  << int(TReviewRow::rsReceived)
                                  << QStringLiteral(
                                         "useful; Received by the email client; score 3; clues: to-form:one");
    }
    void rowSaysWhyItIsTicked()
    {
        QFETCH(int, category);
        QFETCH(int, score);
        QFETCH(QByteArray, clues);
        QFETCH(int, state);
        QFETCH(QString, expected);
        TReviewRow row = Row("bob@example.org", "Hello", "300", "1");
        row.SetText(TReviewRow::tClues, clues);
        row.ImageIndex = category;
        row.Score = qint8(score);
        row.State = TReviewRow::TState(state);
        TReviewModel model;
        model.AddRow(row);
        QCOMPARE(model.data(model.index(0, TReviewModel::colFrom), Qt::AccessibleDescriptionRole).toString(),
                 expected);
        QCOMPARE(
            model.data(model.index(0, TReviewModel::colSubject), Qt::AccessibleDescriptionRole).toString(),
            expected);
        QCOMPARE(model.data(model.index(0, TReviewModel::colFrom), Qt::ToolTipRole).toString(), expected);
        QCOMPARE(model.data(model.index(0, TReviewModel::colScore), Qt::ToolTipRole).toString(), expected);
        // Other cells show their own text, which the column may cut.
        QCOMPARE(model.data(model.index(0, TReviewModel::colSubject), Qt::ToolTipRole).toString(),
                 QStringLiteral("Hello"));
        QCOMPARE(model.data(model.index(0, TReviewModel::colScore), Qt::DisplayRole).toString(),
                 score == TReviewRow::NoScore ? QString() : QString::number(score));
    }

    void displayText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("valid UTF-8") << QByteArray("J\xc3\xb6rg") << QString::fromUtf8("J\xc3\xb6rg");
        QTest::newRow("Windows-1252 euro sign")
            << QByteArray("\x80 5") << QString::fromUtf8("\xe2\x82\xac 5");
        QTest::newRow("Latin-1 letter") << QByteArray("J\xf6rg") << QString::fromUtf8("J\xc3\xb6rg");
    }
    void displayText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QCOMPARE(Bytes::DisplayText(bytes), expected);
    }
};

QTEST_GUILESS_MAIN(TestReviewModel)
#include "TestReviewModel.moc"

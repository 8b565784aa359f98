// The review list's sort rule and the ticks that belong to the user.

#include "review/ReviewModel.h"

#include "base/Bytes.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <optional>

namespace {
// Builds a row from sender, subject, size, message number and date. The unique id is "uid" plus
// the number, and the recipient and file texts are empty; no clues text is given.
TReviewRow Row(const QByteArray &from, const QByteArray &subject, const QByteArray &size,
               const QByteArray &number, const QByteArray &date = "2026.01.01 00:00:00")
{
    return TReviewRow({from, subject, size, number, "uid" + number, {}, date, {}});
}

// Rows that differ only in number and score, for the score sort case.
TReviewRow Scored(const QByteArray &number, int score)
{
    TReviewRow row = Row("a", "s", "1", number);
    row.Score = qint8(score);
    return row;
}

// Gives the message numbers in model order; orders are compared through these rather than through
// whole rows.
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
        // Rows whose tag ends with this phrase pass a view into the row's own Subject as the new
        // tTo text. SetText must therefore take the bytes before it moves or frees the storage
        // that the view points into; the expected text "Lunch" is that subject.
        const bool ownText = QByteArray(QTest::currentDataTag()).endsWith("another text of the row");
        TReviewRow row(texts);
        const TReviewRow original(texts);
        // A view into the row itself must survive the change.
        row.SetText(k, ownText ? row.Subject() : text);
        for (int i = 0; i < TReviewRow::TextCount; ++i)
            QCOMPARE(row.Text(i).toByteArray(), i == k ? text : original.Text(i).toByteArray());
        // A copy shares the texts until one of them changes: it keeps its own.
        const TReviewRow copy = row;
        // Restoring the row after copying must leave the copy with the changed text, so the two
        // must not go on writing into one shared buffer.
        row.SetText(k, original.Text(k));
        for (int i = 0; i < TReviewRow::TextCount; ++i) {
            QCOMPARE(row.Text(i).toByteArray(), original.Text(i).toByteArray());
            QCOMPARE(copy.Text(i).toByteArray(), i == k ? text : original.Text(i).toByteArray());
        }

        // Packed among others, made with room: the row's neighbours keep their texts, and a row
        // read before the change keeps its own once copied.
        const TReviewRow::TTexts before = {"a@example.org", "Before", "1", "1", "0", "", "", "", "subject:a"};
        const TReviewRow::TTexts after = {"z@example.org", "After", "9", "9", "0", "", "", "", "subject:z"};
        // Three rows are packed in one TReviewRows, with the room under test given only to the
        // middle one. An in-place change or a rebuild must leave rows 0 and 2 as they were,
        // including the ninth text, the clues, which is checked below.
        TReviewRows rows;
        rows.Append(before);
        rows.Append(texts, room);
        rows.Append(after);
        const TReviewRow kept = rows.Row(1);
        const TReviewRow copied = kept;
        // The own-text case passes a view into the list's own storage for the same row, which the
        // change may move.
        rows.SetText(1, k, ownText ? rows.Text(1, TReviewRow::tSubject) : QByteArrayView(text));
        for (int i = 0; i < TReviewRow::TextCount; ++i) {
            QCOMPARE(rows.Text(1, i).toByteArray(), i == k ? text : original.Text(i).toByteArray());
            QCOMPARE(copied.Text(i).toByteArray(), original.Text(i).toByteArray());
            QCOMPARE(rows.Text(0, i).toByteArray(), TReviewRow(before).Text(i).toByteArray());
            QCOMPARE(rows.Text(2, i).toByteArray(), TReviewRow(after).Text(i).toByteArray());
        }
        QCOMPARE(rows.Row(0).Clues(), QByteArray("subject:a"));
        QCOMPARE(rows.Row(2).Clues(), QByteArray("subject:z"));
        // Back as it was: in its room or at the list's end, it reads the same.
        rows.SetText(1, k, original.Text(k));
        for (int i = 0; i < TReviewRow::TextCount; ++i)
            QCOMPARE(rows.Text(1, i).toByteArray(), original.Text(i).toByteArray());
    }

    // Expected signs from Bytes::CompareFoldingAtoZ. Only a to z fold with their capitals, other
    // bytes compare unsigned, a shorter prefix comes first, and two empty texts are equal. For
    // example, "_" against "a": a folds to A, and '_' is above 'Z' in ASCII, so the sign is
    // positive.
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
        // Only the sign is compared, since the magnitude is free; (x > 0) - (x < 0) maps any
        // result to -1, 0 or 1.
        QCOMPARE((result > 0) - (result < 0), sign);
    }

    // Each case lists rows, the column sorted and the expected message numbers.
    void sort_data()
    {
        QTest::addColumn<QList<TReviewRow>>("rows");
        QTest::addColumn<int>("column");
        QTest::addColumn<QByteArrayList>("expectedNumbers");
        const QList<TReviewRow> sizes = {Row("a", "s", "10", "1"), Row("b", "s", "9", "2"),
                                         Row("c", "s", "100", "3")};
        // Sizes 10, 9 and 100 sort numerically, largest first, as 100, 10, 9, which gives numbers
        // 3, 1, 2.
        QTest::newRow("size is numeric, largest first")
            << sizes << int(TReviewModel::colSize) << QByteArrayList{"3", "1", "2"};
        QTest::newRow("from folds a to z")
            << QList<TReviewRow>{Row("bob@x", "s", "1", "1"), Row("Alice@x", "s", "1", "2"),
                                 Row("carol@x", "s", "1", "3")}
            << int(TReviewModel::colFrom) << QByteArrayList{"2", "1", "3"};
        // Dates are "yyyy.mm.dd" text, so 2026.12.31 comes ahead of 2027.01.02 across the year
        // end.
        QTest::newRow("date sorts oldest first across a year end")
            << QList<TReviewRow>{Row("a", "s", "1", "1", "2027.01.02 08:00:00"),
                                 Row("b", "s", "1", "2", "2026.12.31 23:59:59")}
            << int(TReviewModel::colDate) << QByteArrayList{"2", "1"};
        // As text "10" comes ahead of "9", so the Number column is expected as 10, 9.
        QTest::newRow("hidden number column sorts as text")
            << QList<TReviewRow>{Row("a", "s", "1", "9"), Row("b", "s", "1", "10")}
            << int(TReviewModel::colNumber) << QByteArrayList{"10", "9"};
        QTest::newRow("a size of - is compared as text")
            << QList<TReviewRow>{Row("a", "s", "5", "1"), Row("b", "s", "-", "2")}
            << int(TReviewModel::colSize) << QByteArrayList{"2", "1"};
        // Scores 99, 40 (message 2), 40 (message 4), 0, then none give 3, 2, 4, 5, 1; the equal
        // 40s keep their list order.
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
        // The sort column must report the clicked column after both calls.
        QCOMPARE(model.SortColumn(), column);
    }

    // Texts that share long beginnings, differ only in case or past the sixteenth byte, hold bytes
    // above 127 or a zero byte, and sizes mixed with "-": every column sorts by the list's rule,
    // ties in the order the rows had.
    void sortFollowsTheListRuleOnTiedAndLongTexts_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<bool>("unknownSizes");
        // One case per column, all with "-" sizes mixed in. Column 42 is none of the named
        // columns, and it must still give the same order as the comparison's stable sort. The last
        // case checks sizes with no "-".
        for (const int column :
             {int(TReviewModel::colFrom), int(TReviewModel::colSubject), int(TReviewModel::colSize),
              int(TReviewModel::colTo), int(TReviewModel::colDate), int(TReviewModel::colFile),
              int(TReviewModel::colScore), 42})
            QTest::addRow("column %d", column) << column << true;
        QTest::addRow("sizes, all known") << int(TReviewModel::colSize) << false;
    }
    void sortFollowsTheListRuleOnTiedAndLongTexts()
    {
        QFETCH(int, column);
        QFETCH(bool, unknownSizes);
        const QByteArrayList texts = {
            "newsletter@example.org", "NEWSLETTER@example.org", "newsletter@example.net", "newsletter@exampl",
            "newsletter@example.org.uk", "newsletter@exa", "newsletter-bounces@example.org",
            QByteArray("newsletter\0@example.org", 24), QByteArray("newsletter\0", 11), "newsletter",
            "\xc9t\xe9 sale", "\xe9t\xe9 sale", "_underscore", "", "a", "A",
            // Next to a and z: only a to z fold.
            "`tick and @at, before a and A", "{brace and [bracket, after z and Z",
            "zulu [zz] {zz} `zz` @zz@ ~~~~ \x7f\xfa\xfa", "ZULU [ZZ] {zz} `zz` @zz@ ~~~~ \x7f\xda\xda",
            // Tied past eight, sixteen and thirty-two bytes.
            "Your weekly digest: twelve new posts in the forum, part 2",
            "YOUR WEEKLY DIGEST: twelve new posts in the forum, part 10",
            "Your weekly digest: twelve new posts", "Your weekly digest: twelve new post",
            "Your weekly digest: twelve new posts in the forum, part 1"};
        // The 8-entry and 7-entry size lists cycle with periods different from the 25 texts, so
        // equal texts carry different sizes and the ties are broken only by arrival order.
        const QByteArrayList sizes =
            unknownSizes ? QByteArrayList{"100", "-", "9", "100", "1000000000000", "0", "-", "99"}
                         : QByteArrayList{"100", "9", "100", "1000000000000", "0", "99", "9"};
        TReviewModel model;
        QList<TReviewRow> rows;
        // Makes 75 rows. (i * 7) % 25 visits every one of the 25 texts once per 25 rows, because 7
        // and 25 share no factor, so each text appears exactly three times. The date cycles over
        // three days.
        for (int i = 0; i < 3 * texts.size(); ++i) {
            const QByteArray text = texts.at((i * 7) % texts.size());
            rows << TReviewRow({text, text, sizes.at(i % sizes.size()), QByteArray::number(i + 1), "0", text,
                                "2026.01.0" + QByteArray::number(i % 3 + 1) + " 00:00:00", text});
            // Every fifth row, starting with the first, has no score; the rest get (i * 37) % 101,
            // e.g. i = 3 gives 111 % 101 = 10.
            rows.last().Score = qint8(i % 5 == 0 ? TReviewRow::NoScore : (i * 37) % 101);
        }
        model.AddRows(rows);
        QList<TReviewRow> expected = rows;
        // The expected order is a stable sort using the model's own comparison: a goes ahead of b
        // only when Compare(b, a) is positive, that is, when a belongs ahead of b, so ties keep
        // arrival order.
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

    // Rows that arrive in a sorted list go to their places, as a sort of the whole list would put
    // them, and only they are new to the view: the rows there keep their ticks, and a selection
    // (a persistent index) follows its row.
    void rowsArrivingInASortedListTakeTheirPlaces_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("listed");
        QTest::addColumn<int>("arriving");
        QTest::addColumn<bool>("sorted");
        QTest::addColumn<bool>("inOnePass"); // join the end, then take their places in one layout change
        QTest::addRow("one row by subject") << int(TReviewModel::colSubject) << 40 << 1 << true << false;
        QTest::addRow("a few by size") << int(TReviewModel::colSize) << 40 << 3 << true << false;
        // Only five distinct recipients, from i % 5, so arrivals tie with listed rows; the stable
        // expected sort places them after their equals.
        QTest::addRow("ties with listed rows go after them")
            << int(TReviewModel::colTo) << 40 << 5 << true << false;
        QTest::addRow("by score, rows without one last")
            << int(TReviewModel::colScore) << 40 << 12 << true << false;
        // With nothing listed, no index is selected, and the selection checks at the end are
        // skipped.
        QTest::addRow("into an empty sorted list") << int(TReviewModel::colFrom) << 0 << 30 << true << false;
        // Dates 10 + i % 17 give 17 distinct days, so the 1000 arrivals tie with listed rows and
        // gather into at most 17 runs, each after its day's listed rows.
        QTest::addRow("many, in a few runs over a long list")
            << int(TReviewModel::colDate) << 3000 << 1000 << true << false;
        // Arrivals scattered by sender or size across 3000 rows are expected to join the end and
        // then be placed in exactly one layoutChanged; every other case expects none.
        QTest::addRow("many, spread over a long list")
            << int(TReviewModel::colFrom) << 3000 << 1000 << true << true;
        QTest::addRow("many by size, spread over a long list")
            << int(TReviewModel::colSize) << 3000 << 1000 << true << true;
        // The list is never sorted, so the arrivals append in order and IsSorted stays false.
        QTest::addRow("an unsorted list takes them at its end")
            << int(TReviewModel::colFrom) << 40 << 12 << false << false;
    }
    void rowsArrivingInASortedListTakeTheirPlaces()
    {
        QFETCH(int, column);
        QFETCH(int, listed);
        QFETCH(int, arriving);
        QFETCH(bool, sorted);
        QFETCH(bool, inOnePass);
        const auto make = [](int i) {
            // Few distinct keys, so new rows tie with listed ones.
            TReviewRow row({"sender" + QByteArray::number((i * 7919) % 1009) + "@example.org",
                            "Subject " + QByteArray::number((i * 31) % 53),
                            QByteArray::number((i * 13) % 1013 + 1), QByteArray::number(i + 1),
                            "uid" + QByteArray::number(i + 1),
                            "to" + QByteArray::number(i % 5) + "@example.org",
                            "2026.12." + QByteArray::number(10 + i % 17) + " 10:00:00", ""});
            // Every sixth row has no score. For example, i = 2 gives sender703, "Subject 9", size
            // 27 and score 74.
            row.Score = qint8(i % 6 == 0 ? TReviewRow::NoScore : (i * 37) % 101);
            return row;
        };
        TReviewModel model;
        // The model tester walks every row at each change: the short lists only.
        std::optional<QAbstractItemModelTester> tester;
        if (listed + arriving <= 100)
            tester.emplace(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QList<TReviewRow> first;
        for (int i = 0; i < listed; ++i)
            first << make(i);
        model.AddRows(first);
        model.SetSortColumn(column);
        if (sorted)
            model.Sort();
        // Setting a sort column alone does not make the list sorted; only Sort does.
        QCOMPARE(model.IsSorted(), sorted);
        // The user's ticks on every third row, and a selected row.
        for (int i = 0; i < model.Count(); i += 3)
            model.SetChecked(i, true);
        // With listed = 0, index(0, ...) on the empty model is invalid, so the selection is only
        // checked when rows were listed.
        const int selectedRow = listed / 2;
        const QPersistentModelIndex selected(model.index(selectedRow, TReviewModel::colSubject));
        const QByteArray selectedNumber = listed > 0 ? model.Row(selectedRow).Number().toByteArray() : "";
        // Ticks are recorded by message number, because row positions change when the arrivals
        // take their places.
        QSet<QByteArray> ticked;
        for (int i = 0; i < model.Count(); ++i) {
            if (model.Row(i).Checked)
                ticked.insert(model.Row(i).Number().toByteArray());
        }
        // The expected list starts from the current order, so a stable sort after appending the
        // arrivals gives what a whole resort would, with the arrivals after the listed rows they
        // tie with.
        QList<TReviewRow> expected;
        for (int i = 0; i < model.Count(); ++i)
            expected << model.Row(i);

        QList<TReviewRow> more;
        for (int i = listed; i < listed + arriving; ++i)
            more << make(i);
        // Spies on inserts, on the model's own Sorted signal and on layout changes, to show the
        // arrivals went in as row inserts and not as a resort.
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy resorted(&model, &TReviewModel::Sorted);
        QSignalSpy layouts(&model, &QAbstractItemModel::layoutChanged);
        model.AddRows(more);

        expected << more;
        if (sorted)
            std::stable_sort(expected.begin(), expected.end(),
                             [column](const TReviewRow &a, const TReviewRow &b) {
                                 return TReviewModel::HSListView1Compare(b, a, column) > 0;
                             });
        QByteArrayList expectedNumbers;
        for (const TReviewRow &row : expected)
            expectedNumbers << row.Number().toByteArray();
        QCOMPARE(Numbers(model), expectedNumbers);
        QCOMPARE(model.IsSorted(), sorted);
        // Only the new rows were inserted; nothing was sorted again.
        int insertedRows = 0;
        // rowsInserted carries parent, first and last, so each signal adds last - first + 1; rows
        // 5 to 7 count as 3.
        for (const QList<QVariant> &signal : inserted)
            insertedRows += signal.at(2).toInt() - signal.at(1).toInt() + 1;
        QCOMPARE(insertedRows, arriving);
        QCOMPARE(resorted.count(), 0);
        QCOMPARE(layouts.count(), inOnePass ? 1 : 0);
        // Each row must be ticked exactly when its message was ticked before, neither more nor
        // fewer.
        for (int i = 0; i < model.Count(); ++i)
            QCOMPARE(model.Row(i).Checked, ticked.contains(model.Row(i).Number().toByteArray()));
        if (listed > 0) {
            QVERIFY(selected.isValid());
            QCOMPARE(selected.column(), int(TReviewModel::colSubject));
            QCOMPARE(model.Row(selected.row()).Number().toByteArray(), selectedNumber);
        }
    }

    // An order prepared batch by batch as rows arrive leaves them where they are until the Sort,
    // which then gives what a sort of the whole list gives; a change to the column's texts on the
    // way, or a sort by another column, leaves the Sort to work it out itself.
    void preparedOrderIsTheOrderOfAWholeSort_data()
    {
        QTest::addColumn<int>("prepared");
        QTest::addColumn<int>("sortedBy");
        QTest::addColumn<bool>("changeUids");
        QTest::addColumn<bool>("preparedAgain"); // once more, after the first batch
        QTest::addRow("by size, ties kept in arrival order")
            << int(TReviewModel::colSize) << int(TReviewModel::colSize) << false << false;
        QTest::addRow("by sender") << int(TReviewModel::colFrom) << int(TReviewModel::colFrom) << false
                                   << false;
        QTest::addRow("by score, rows without one last")
            << int(TReviewModel::colScore) << int(TReviewModel::colScore) << false << false;
        QTest::addRow("by size, the unique ids filled in on the way")
            << int(TReviewModel::colSize) << int(TReviewModel::colSize) << true << false;
        QTest::addRow("by unique id, which changes on the way")
            << int(TReviewModel::colUID) << int(TReviewModel::colUID) << true << false;
        QTest::addRow("prepared by size, sorted by date")
            << int(TReviewModel::colSize) << int(TReviewModel::colDate) << false << false;
        QTest::addRow("by size, prepared again with rows in")
            << int(TReviewModel::colSize) << int(TReviewModel::colSize) << false << true;
    }
    void preparedOrderIsTheOrderOfAWholeSort()
    {
        QFETCH(int, prepared);
        QFETCH(int, sortedBy);
        QFETCH(bool, changeUids);
        QFETCH(bool, preparedAgain);
        // Keys collide heavily across 600 rows: at most 101 senders, 97 sizes and 17 dates. Every
        // unique id starts as "0".
        const auto make = [](int i) {
            // Few distinct keys, so rows of different batches tie.
            TReviewRow row({"sender" + QByteArray::number((i * 7919) % 101) + "@example.org",
                            "s",
                            QByteArray::number((i * 13) % 97 + 1),
                            QByteArray::number(i + 1),
                            "0",
                            {},
                            "2026.12." + QByteArray::number(10 + i % 17) + " 10:00:00",
                            {}});
            row.Score = qint8(i % 6 == 0 ? TReviewRow::NoScore : (i * 37) % 101);
            return row;
        };
        TReviewModel model;
        TReviewModel whole;
        // The order is prepared before any rows arrive; in the "prepared again" case it is
        // prepared once more after the first batch.
        model.PrepareSort(prepared);
        // In batches of growing size, the ids filled in after each, as classification does.
        for (int first = 0, size = 7; first < 600; first += size, size *= 2) {
            QList<TReviewRow> batch;
            for (int i = first; i < std::min(first + size, 600); ++i)
                batch << make(i);
            // A fresh spy for each batch: no layout change may come while rows arrive, and the
            // model's last row must be the batch's last, so nothing has moved yet.
            QSignalSpy layouts(&model, &QAbstractItemModel::layoutChanged);
            model.AddRows(batch);
            whole.AddRows(batch);
            // The rows stay in arrival order meanwhile.
            QCOMPARE(layouts.count(), 0);
            QCOMPARE(model.Row(model.Count() - 1).Number(), batch.last().Number());
            if (changeUids) {
                // Ids become "u" plus (1000 - number), so message 1 gets u999 and message 600 gets
                // u400. As text this reverses arrival order for the id column, the key the
                // preparation used.
                const auto uid = [](TReviewRow &row) {
                    row.SetText(TReviewRow::tUID, "u" + QByteArray::number(1000 - row.Number().toInt()));
                };
                // Both models get the same change, from the batch's first row to the end, so whole
                // stays the reference for model.
                model.ChangeRows(first, model.Count(), uid);
                whole.ChangeRows(first, whole.Count(), uid);
            }
            if (preparedAgain && first == 0)
                model.PrepareSort(prepared);
        }
        // Row 123 is picked before the Sort; the persistent index must follow that message to its
        // new place.
        const QPersistentModelIndex selected(model.index(123, TReviewModel::colFrom));
        const QByteArray selectedNumber = model.Row(123).Number().toByteArray();
        model.SetSortColumn(sortedBy);
        model.Sort();
        whole.SetSortColumn(sortedBy);
        whole.Sort();
        // The prepared model must end in exactly the order of whole, which sorted once with every
        // row in.
        QCOMPARE(Numbers(model), Numbers(whole));
        QVERIFY(model.IsSorted());
        QCOMPARE(model.Row(selected.row()).Number().toByteArray(), selectedNumber);
    }

    // A change that puts a row out of order leaves the list unsorted: later rows join its end.
    void aChangedKeyEndsTheSortedOrder()
    {
        TReviewModel model;
        model.AddRows({Row("a", "s", "1", "1"), Row("b", "s", "1", "2"), Row("c", "s", "1", "3")});
        // Sorted by unique id, uid1, uid2 and uid3 are already in order.
        model.sort(TReviewModel::colUID);
        // A change that alters nothing keeps the list sorted.
        model.ChangeAllRows([](TReviewRow &) {});
        QVERIFY(model.IsSorted());
        // "zzz" puts row 0 behind uid2 and uid3, out of order, so the list turns unsorted and
        // message 4 then joins the end instead of taking a place.
        model.SetUID(0, "zzz");
        QVERIFY(!model.IsSorted());
        model.AddRow(Row("d", "s", "1", "4"));
        QCOMPARE(Numbers(model), (QByteArrayList{"1", "2", "3", "4"}));
        // After Clear the list counts as unsorted, even though it was sorted before.
        model.Clear();
        QVERIFY(!model.IsSorted());
    }

    void numericSizeComparisonNeverNegative()
    {
        const TReviewRow small = Row("a", "s", "9", "1");
        const TReviewRow large = Row("b", "s", "100", "2");
        // The comparison gives 1 when the second row belongs ahead of the first (100 ahead of 9,
        // largest first) and 0 otherwise, including for equal rows.
        QCOMPARE(TReviewModel::HSListView1Compare(small, large, TReviewModel::colSize), 1);
        QCOMPARE(TReviewModel::HSListView1Compare(large, small, TReviewModel::colSize), 0);
        QCOMPARE(TReviewModel::HSListView1Compare(small, small, TReviewModel::colSize), 0);
    }

    void ticksBelongToTheUserAndFollowTheirRowThroughASort()
    {
        TReviewModel model;
        model.AddRow(Row("a", "s", "1", "1"));
        model.AddRow(Row("b", "s", "2", "2"));
        // Column 0 offers the user's check box; column 1 does not.
        QVERIFY(model.flags(model.index(0, 0)).testFlag(Qt::ItemIsUserCheckable));
        QVERIFY(!model.flags(model.index(0, 1)).testFlag(Qt::ItemIsUserCheckable));
        QVERIFY(model.setData(model.index(0, 0), Qt::Checked, Qt::CheckStateRole));
        // Sorting by size, largest first, puts message 2 (size 2) ahead of message 1; the tick set
        // on row 0 must move with message 1 to row 1.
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
        // Expected descriptions start with the category words, then the state words for held or
        // received rows, then "score N" when there is a score, then the clues joined by ", ".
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
        // The From and Subject cells carry the same description, and the From and Score cells use
        // it as their tooltip too.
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

    // The clues are kept as numbers of shared names; the row still says exactly what it was given.
    void cluesReadBackAsGiven_data()
    {
        QTest::addColumn<QByteArray>("clues");
        QTest::addColumn<QString>("heard");
        QTest::newRow("none") << QByteArray() << QStringLiteral("useful; score 55");
        QTest::newRow("two") << QByteArray("subject:viagra\nfrom-domain:spam.example")
                             << QStringLiteral(
                                    "useful; score 55; clues: subject:viagra, from-domain:spam.example");
        // Empty lines are kept: two breaks in a row give an empty clue between commas, and a
        // trailing break leaves ", " at the end.
        QTest::newRow("an empty line among them")
            << QByteArray("subject:a\n\nto-form:one")
            << QStringLiteral("useful; score 55; clues: subject:a, , to-form:one");
        QTest::newRow("a line break at the end")
            << QByteArray("subject:a\n") << QStringLiteral("useful; score 55; clues: subject:a, ");
        QTest::newRow("UTF-8") << QByteArray("subject:J\xc3\xb6rg")
                               << QStringLiteral("useful; score 55; clues: subject:J\u00f6rg");
        // Bytes that are not UTF-8 make every clue read as Windows-1252, as the whole text did.
        QTest::newRow("Windows-1252 in one clue")
            << QByteArray("subject:J\xc3\xb6rg\nsubject:\x80 5")
            << QStringLiteral("useful; score 55; clues: subject:J\u00c3\u00b6rg, subject:\u20ac 5");
    }
    void cluesReadBackAsGiven()
    {
        QFETCH(QByteArray, clues);
        QFETCH(QString, heard);
        TReviewRow row({"bob@example.org", "Hello", "300", "1", "0", "", "", "", clues});
        row.ImageIndex = ctUseful;
        row.Score = 55;
        // Clues must come back byte for byte, empty lines and trailing break included.
        QCOMPARE(row.Clues(), clues);
        QCOMPARE(TReviewModel::RowDescription(row), heard);
        // Other texts changed leave the clues as they were.
        row.SetText(TReviewRow::tUID, "1234");
        row.SetText(TReviewRow::tSubject, QByteArray(300, 's'));
        QCOMPARE(row.Clues(), clues);
        QCOMPARE(row.UID().toByteArray(), QByteArray("1234"));
        QCOMPARE(TReviewModel::RowDescription(row), heard);
        // Made with eight texts, this row gets its clues through SetText afterwards, and must read
        // and describe them the same as a row made with them.
        TReviewRow later({"bob@example.org", "Hello", "300", "1", "0", "", "", ""});
        later.ImageIndex = ctUseful;
        later.Score = 55;
        later.SetText(TReviewRow::tClues, clues);
        QCOMPARE(later.Clues(), clues);
        QCOMPARE(TReviewModel::RowDescription(later), heard);
    }

    // Texts longer than two bytes can count keep their ends.
    void longTextsKeepTheirEnds_data()
    {
        QTest::addColumn<int>("room");
        QTest::newRow("made long") << 0;
        // Starts with a two-byte subject and 80000 bytes of room, so the 70000-byte subject set
        // later may fit in place; the other case starts long.
        QTest::newRow("made short, with room") << 80000;
    }
    void longTextsKeepTheirEnds()
    {
        QFETCH(int, room);
        // 70000 is more than 65535, the largest count two bytes hold.
        const QByteArray subject(70000, 'x');
        const QByteArray greeting("Hi");
        // The texts are views: what they view must outlive them.
        const TReviewRow::TTexts texts = {"bob@example.org",
                                          room > 0 ? QByteArrayView(greeting) : QByteArrayView(subject),
                                          "300",
                                          "1",
                                          "0",
                                          "to@example.org",
                                          "",
                                          "a.pdf",
                                          "subject:x"};
        // Packed with rows around it, the long row may well be larger than the list's blocks.
        TReviewRows rows;
        rows.Append(TReviewRow::TTexts{"first"});
        rows.Append(texts, room);
        rows.Append(TReviewRow::TTexts{"last"});
        // The subject is set long before the id is set, so a text is changed after the long one;
        // the neighbours must still read "first" and "last".
        rows.SetText(1, TReviewRow::tSubject, subject);
        rows.SetText(1, TReviewRow::tUID, "uid-1");
        QCOMPARE(rows.Text(1, TReviewRow::tSubject).toByteArray(), subject);
        QCOMPARE(rows.Text(1, TReviewRow::tFile).toByteArray(), QByteArray("a.pdf"));
        QCOMPARE(rows.Row(1).Clues(), QByteArray("subject:x"));
        QCOMPARE(rows.Text(0, TReviewRow::tFrom).toByteArray(), QByteArray("first"));
        QCOMPARE(rows.Text(2, TReviewRow::tFrom).toByteArray(), QByteArray("last"));
        // Shrinking the subject back must keep the id, the file and the next row.
        rows.SetText(1, TReviewRow::tSubject, "short again");
        QCOMPARE(rows.Text(1, TReviewRow::tSubject).toByteArray(), QByteArray("short again"));
        QCOMPARE(rows.Text(1, TReviewRow::tUID).toByteArray(), QByteArray("uid-1"));
        QCOMPARE(rows.Text(2, TReviewRow::tFrom).toByteArray(), QByteArray("last"));

        // The same checks on a single row outside any packed list.
        TReviewRow row(texts);
        row.SetText(TReviewRow::tSubject, subject);
        row.SetText(TReviewRow::tUID, "uid-1");
        QCOMPARE(row.Subject().size(), subject.size());
        QCOMPARE(row.Subject().toByteArray(), subject);
        QCOMPARE(row.From().toByteArray(), QByteArray("bob@example.org"));
        QCOMPARE(row.UID().toByteArray(), QByteArray("uid-1"));
        QCOMPARE(row.To().toByteArray(), QByteArray("to@example.org"));
        QCOMPARE(row.File().toByteArray(), QByteArray("a.pdf"));
        QCOMPARE(row.Clues(), QByteArray("subject:x"));
        row.SetText(TReviewRow::tSubject, "short again");
        QCOMPARE(row.Subject().toByteArray(), QByteArray("short again"));
        QCOMPARE(row.File().toByteArray(), QByteArray("a.pdf"));
    }

    // Beyond the shared table's size a row keeps its clues itself; rows made before still read theirs.
    // Last: it fills the table for the rest of the process.
    void cluesBeyondTheSharedNamesStayWithTheRow()
    {
        const TReviewRow early({"a", "s", "1", "1", "0", "", "", "", "subject:early\nsubject:shared"});
        QList<TReviewRow> rows;
        // 70000 distinct clue texts, each paired with the shared "subject:shared".
        for (int i = 0; i < 70000; ++i)
            rows << TReviewRow({"a", "s", "1", "1", "0", "", "", "",
                                "subject:w" + QByteArray::number(i) + "\nsubject:shared"});
        const TReviewRow late({"a", "s", "1", "1", "0", "", "", "", "subject:late\nsubject:shared"});
        QCOMPARE(early.Clues(), QByteArray("subject:early\nsubject:shared"));
        QCOMPARE(late.Clues(), QByteArray("subject:late\nsubject:shared"));
        // Rows are checked on both sides of 65535, the largest value two bytes hold, and at the
        // very last row.
        for (const int i : {0, 65533, 65534, 65535, 69999})
            QCOMPARE(rows.at(i).Clues(), "subject:w" + QByteArray::number(i) + "\nsubject:shared");
    }

    // Recipients and attachment names are shared by the rows up to a limit, and kept in the row
    // beyond it or when long; either way each row reads its own, also once sorted by them.
    void recipientsBeyondTheSharedNamesStayWithTheRow()
    {
        constexpr int Count = 6000;
        // Every third row shares one recipient; each of the others has its own.
        const auto to = [](int i) {
            return i % 3 == 0 ? "own@example.org" : "r" + QByteArray::number(i) + "@example.org";
        };
        const QByteArray longName(300, 'n');
        TReviewRows packed;
        for (int i = 0; i < Count; ++i) {
            const QByteArray number = QByteArray::number(i + 1);
            // Every fifth file name is 300 bytes long; the rest use one of seven short names.
            const QByteArray file = i % 5 == 0 ? longName : "f" + QByteArray::number(i % 7) + ".pdf";
            // Each row is packed with 16 bytes of room.
            packed.Append({"a@example.org", "s", "1", number, "0", to(i), "", file}, 16);
        }
        TReviewModel model;
        model.AddRows(std::move(packed));
        // Row 4, which is message 5, gets an id before the sort; the id must travel with it.
        model.SetUID(4, "uid-5");
        model.SetSortColumn(TReviewModel::colTo);
        model.Sort();
        QCOMPARE(model.Count(), Count);
        // Each row is identified by its message number and must read its own recipient, file and
        // id, and no row may compare as belonging ahead of the one before it.
        for (int r = 0; r < Count; ++r) {
            const TReviewRow row = model.Row(r);
            const int i = row.Number().toInt() - 1;
            QCOMPARE(row.To().toByteArray(), to(i));
            QCOMPARE(row.File().toByteArray(),
                     i % 5 == 0 ? longName : "f" + QByteArray::number(i % 7) + ".pdf");
            QCOMPARE(row.UID().toByteArray(), QByteArray(i == 4 ? "uid-5" : "0"));
            if (r > 0)
                QVERIFY(TReviewModel::HSListView1Compare(model.Row(r - 1), row, TReviewModel::colTo) <= 0);
        }
    }

    void displayText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        // Valid UTF-8 is expected to decode as UTF-8; the other rows expect the bytes read as
        // Windows-1252.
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

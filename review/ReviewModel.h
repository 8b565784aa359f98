#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QList>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

// Message category, shown as the row's picture.
enum TCategory
{
    ctVirus = 0,
    ctSpam = 1,
    ctUseful = 2,
    ctUnclassified = 3,
    ctBlockedSubject = 4,
    ctBlockedSender = 5,
    ctBlockedRecipient = 6,
    // Ticked by the filter that learns from the user's decisions; the lists' categories go first.
    ctLearnedSpam = 7,
    CategoryCount
};

// One prefetched message. All cells are the bytes the header gave (decoded encoded words).
// The texts share one allocation, which also holds where each ends: a review of 100,000 rows would
// otherwise hold 900,000 small strings, each with its own header and allocator overhead. The
// learned score's clues are kept as numbers of names shared by every row (see Clues).
struct TReviewRow
{
    // The texts in the order of the list's columns.
    enum TText
    {
        tFrom, // the sender address, shown in column 0
        tSubject,
        tSize,   // decimal bytes
        tNumber, // POP3 message number
        tUID,    // unique id; "0" until classification
        tTo,
        tDate,  // "yyyy.mm.dd hh:nn:ss", or empty
        tFile,  // attachment name
        tClues, // the learned filter's strongest clues, one per line; read back by Clues()
        TextCount
    };
    using TTexts = std::array<QByteArrayView, TextCount>;

    TReviewRow() = default;
    explicit TReviewRow(const TTexts &texts) { SetTexts(texts); }
    // With room for this many more bytes of text, so a text set later within it is written in place.
    TReviewRow(const TTexts &texts, qsizetype room) { SetTexts(texts, room); }

    // Views into the row: valid until the row changes or goes. Not for tClues: see Clues.
    QByteArrayView Text(int k) const
    {
        if (m_texts.isEmpty())
            return {};
        const char *data = m_texts.constData();
        const quint32 start = k == 0 ? 0 : End(data, k - 1);
        return QByteArrayView(data + EndsSize() + start, End(data, k) - start);
    }
    QByteArrayView From() const { return Text(tFrom); }
    QByteArrayView Subject() const { return Text(tSubject); }
    QByteArrayView Size() const { return Text(tSize); }
    QByteArrayView Number() const { return Text(tNumber); }
    QByteArrayView UID() const { return Text(tUID); }
    QByteArrayView To() const { return Text(tTo); }
    QByteArrayView Date() const { return Text(tDate); }
    QByteArrayView File() const { return Text(tFile); }
    // The clues as they were given, one per line.
    QByteArray Clues() const;

    void SetText(int k, QByteArrayView text);
    // All texts at once: one allocation instead of one per text.
    void SetTexts(const TTexts &texts, qsizetype room = 0);

    // Where the message stands when the review outlives the client's wait.
    enum TState : quint8
    {
        rsReviewed, // an ordinary row: its tick decides
        rsHeld,     // hidden from the client and kept on the server until the user decides
        rsReceived, // already given to the mail client: no tick can change that
    };

    // The learned filter's spam score, 0 to 100; NoScore when it gave none.
    static constexpr qint8 NoScore = -1;

    int ImageIndex = ctUnclassified;
    bool Checked = false; // to be removed from the server
    TState State = rsReviewed;
    qint8 Score = NoScore;

  private:
    // Texts of up to 64 KiB together, nearly every row, need two bytes for each end, not four.
    qsizetype EndsSize() const { return m_wideEnds ? TextCount * 4 : TextCount * 2; }
    quint32 End(const char *data, int k) const
    {
        if (m_wideEnds) {
            quint32 end;
            std::memcpy(&end, data + 4 * k, sizeof end);
            return end;
        }
        quint16 end;
        std::memcpy(&end, data + 2 * k, sizeof end);
        return end;
    }
    // The stored bytes of text k, as they are kept (the clues as numbers of names).
    QByteArrayView Stored(int k) const;
    void Store(const std::array<QByteArrayView, TextCount> &stored, qsizetype room);

    // Where each text ends (TextCount of them, two or four bytes each), then every text.
    QByteArray m_texts;
    bool m_wideEnds = false;
};

// The review list of one session: rows, ticks, categories and the sort rule.
class TReviewModel : public QAbstractTableModel
{
    Q_OBJECT
  public:
    enum Column
    {
        colFrom,
        colSubject,
        colSize,
        colNumber,
        colUID,
        colTo,
        colDate,
        colFile,
        colScore, // the learned filter's score; sorts highest first
        ColumnCount
    };
    // The row's category (image index) for the view's pictures.
    static constexpr int CategoryRole = Qt::UserRole + 1;
    // The row's TReviewRow::TState, for the view's look.
    static constexpr int StateRole = Qt::UserRole + 2;

    explicit TReviewModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Qt's own sort entry point; runs the list's comparison with the given column.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    void Clear();
    void AddRow(const TReviewRow &row);
    // Appends rows with one insertion, so a large listing does not notify the view row by row. A
    // sorted list stays sorted: the rows go to their places, and only they are new to the view.
    void AddRows(const QList<TReviewRow> &rows);
    // Makes room for this many more rows, so a listing of known size is stored without regrowing.
    void Reserve(int more) { m_rows.reserve(m_rows.size() + more); }
    const TReviewRow &Row(int i) const { return m_rows.at(i); }
    int Count() const { return m_rows.size(); }
    // First row whose Number equals the text exactly, or -1.
    int FindNumber(QByteArrayView number) const;
    // A received row keeps its tick: the message is with the client already.
    void SetChecked(int i, bool checked);
    void SetImageIndex(int i, int imageIndex);
    void SetUID(int i, QByteArrayView uid);
    // Changes every row and tells the view once, not once per row.
    void ChangeAllRows(const std::function<void(TReviewRow &)> &change);
    // Changes rows first to last - 1 and tells the view once.
    void ChangeRows(int first, int last, const std::function<void(TReviewRow &)> &change);

    int SortColumn() const { return m_sortColumn; }
    void SetSortColumn(int column);
    // Reorders every row by HSListView1Compare with the current SortColumn; rows added later go to
    // their places in that order.
    void Sort();
    // Whether the rows stand in the order of SortColumn (since a Sort; a cleared list is not).
    bool IsSorted() const { return m_sorted; }
    // Works out, a batch at a time as rows are added, the order of this column, so that a Sort by
    // it later only moves the rows: a large list is not sorted whole in one turn of the event loop.
    // The rows stay where they are until then. A change to a row's text in that column, a Clear or
    // a Sort ends it.
    void PrepareSort(int column);

    // Negative, 0 or positive; positive means that A goes after B.
    static int HSListView1Compare(const TReviewRow &a, const TReviewRow &b, int sortColumn);
    // The category in words, as the legend says it.
    static QString CategoryText(int category);
    // Why the row stands as it does, in words: its category, score, clues and state. Read by
    // screen readers, and shown as the tooltip of the row's first cell and its score.
    static QString RowDescription(const TReviewRow &row);

  Q_SIGNALS:
    // Every row was put in order by Sort (a layout change that is not rows arriving).
    void Sorted();

  private:
    void RowChanged(int i);
    // AddRows for a sorted list.
    void InsertSorted(const QList<TReviewRow> &rows);
    // Whether changed rows first to last - 1 still stand in order among their neighbours.
    bool InOrderAround(int first, int last) const;
    // The rows' positions in sorted order, as Sort leaves them.
    QList<int> SortedOrder(int sortColumn) const;
    // Whether a goes before b in the order of the column (ties keep the list's order).
    static bool Before(const TReviewRow &a, const TReviewRow &b, int column)
    {
        return HSListView1Compare(b, a, column) > 0;
    }
    // What of a row the prepared order depends on, to see whether a change touched it.
    size_t PreparedKey(const TReviewRow &row) const;
    // The row's place in the prepared order as a number, where the column compares as one.
    std::optional<qint64> PreparedNumber(const TReviewRow &row) const;
    void EndPreparedSort();

    QList<TReviewRow> m_rows;
    int m_sortColumn = colFrom;
    bool m_sorted = false;
    // Rows by the order of m_preparedColumn (-1: none), while PrepareSort keeps it up.
    QList<int> m_prepared;
    int m_preparedColumn = -1;
    // Each row's number in that column, while every row has one.
    std::vector<qint64> m_preparedNumbers;
    bool m_preparedByNumber = false;
};

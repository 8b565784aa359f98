#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QList>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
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
// The texts are packed in one run of bytes: each one's length (seven bits a byte), then every
// text; a recipient or attachment name, which repeat from row to row, as the number of a shared
// name. A review of 100,000 rows would otherwise hold 900,000 small strings. The learned score's
// clues are kept as numbers of names shared by every row (see Clues).
//
// A row read from a TReviewRows (TReviewModel::Row) reads the list's bytes in place: its views are
// valid until the list changes. A copy of it holds its own texts.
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
    TReviewRow(const TReviewRow &other) { *this = other; }
    TReviewRow(TReviewRow &&other) noexcept { *this = std::move(other); }
    TReviewRow &operator=(const TReviewRow &other);
    TReviewRow &operator=(TReviewRow &&other) noexcept;
    ~TReviewRow() = default;

    // Views into the row: valid until the row changes or goes. Not for tClues: see Clues.
    QByteArrayView Text(int k) const { return PackedText(m_packed, k); }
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
    void SetTexts(const TTexts &texts);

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

    // The packed texts, as a TReviewRows keeps them.
    QByteArrayView Packed() const { return m_packed; }
    // Text k of packed texts.
    static QByteArrayView PackedText(QByteArrayView packed, int k);
    // Texts ready to pack (the clues already as stored): recipients and attachment names become
    // numbers of names shared by every row.
    struct TPacking
    {
        TTexts Texts;
        std::array<quint64, TextCount> Entries{}; // as Pack writes them: see PackedText
        qsizetype Size = 0;                       // bytes packed
    };
    static TPacking Packing(const TTexts &stored);
    // Text k's entry among the packed lengths: a recipient or attachment name becomes the number
    // of a shared name where it can.
    static quint64 Entry(int k, QByteArrayView text);
    static void Pack(const TPacking &packing, char *out);
    // The bytes of the packed texts that begin these bytes.
    static qsizetype PackedSize(QByteArrayView packed);
    // The clues as a row stores them.
    static QByteArray EncodeClues(QByteArrayView clues);

  private:
    friend class TReviewRows;
    void Own(QByteArrayView packed);

    // The packed texts: m_own, or bytes of a TReviewRows it was read from.
    QByteArrayView m_packed;
    QByteArray m_own;
};

// Rows packed for a large list: each a small record, the texts of many rows in a few shared
// blocks. Rows only move as records; a text set later is written where the row's texts are when it
// fits there, else the row's texts go to the end.
class TReviewRows
{
  public:
    struct TRecord
    {
        quint32 At;   // where the packed texts are: block At / BlockSize, byte At % BlockSize
        quint16 Room; // free bytes after them, for a text that grows later
        quint8 Flags; // image index, tick and state; see the functions below
        qint8 Score;

        int ImageIndex() const { return Flags & 0x0F; }
        bool Checked() const { return Flags & 0x10; }
        TReviewRow::TState State() const { return TReviewRow::TState((Flags >> 5) & 0x03); }
        void Set(int imageIndex, bool checked, TReviewRow::TState state)
        {
            Flags = quint8((imageIndex & 0x0F) | (checked ? 0x10 : 0) | ((int(state) & 0x03) << 5));
        }
    };
    // Small enough that a batch's last block wastes little, large enough that allocations are few.
    static constexpr qsizetype BlockSize = 8 * 1024;

    int Count() const { return int(m_records.size()); }
    bool IsEmpty() const { return m_records.empty(); }
    void Reserve(int more) { m_records.reserve(m_records.size() + size_t(std::max(more, 0))); }
    // Empties the list; it keeps one block for the rows to come.
    void Clear();

    // Appends a row with room for this many more bytes of text, so a text set later within it is
    // written in place. The clues are given one per line, as TReviewRow takes them.
    void Append(const TReviewRow::TTexts &texts, qsizetype room = 0);
    void Append(const TReviewRow &row);
    // Appends every row of the other list, taking its blocks instead of copying them.
    void Append(TReviewRows &&rows);
    void Append(const TReviewRows &rows);

    // The row, reading this list's bytes: valid until the list changes.
    TReviewRow Row(int i) const;
    QByteArrayView Text(int i, int k) const { return TReviewRow::PackedText(Packed(i), k); }
    QByteArrayView Packed(int i) const;
    const TRecord &Record(int i) const { return m_records[size_t(i)]; }
    // Asks for row i's texts ahead of reading them, where rows are read out of order.
    void Prefetch(int i) const { __builtin_prefetch(At(Record(i).At)); }
    TRecord &Record(int i) { return m_records[size_t(i)]; }
    // The records in the list's order, to move rows by.
    std::vector<TRecord> &Records() { return m_records; }
    // Takes a row's fields, and its texts if they changed since it was read by Row.
    void Update(int i, const TReviewRow &row);
    void SetText(int i, int k, QByteArrayView text);

  private:
    // Room for packed texts of this size; returns where they go.
    quint32 Place(qsizetype size);
    char *At(quint32 at) const { return m_blocks[size_t(at / BlockSize)].Data.get() + at % BlockSize; }
    void SetPacked(int i, QByteArrayView packed);

    struct TBlock
    {
        std::unique_ptr<char[]> Data;
        qsizetype Size = 0;
        qsizetype Used = 0;
    };
    std::vector<TBlock> m_blocks;
    std::vector<TRecord> m_records;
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
    // The same for packed rows; moved in, their texts are taken, not copied.
    void AddRows(const TReviewRows &rows);
    void AddRows(TReviewRows &&rows);
    // Makes room for this many more rows, so a listing of known size is stored without regrowing.
    void Reserve(int more) { m_rows.Reserve(more); }
    // The row, reading the model's bytes: valid until the model changes.
    TReviewRow Row(int i) const { return m_rows.Row(i); }
    const TReviewRows &Rows() const { return m_rows; }
    int Count() const { return m_rows.Count(); }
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
    // Tells the view of rows first to the end, just appended to m_rows, and keeps the order.
    void RowsAppended(int first);
    // RowsAppended for a sorted list.
    void InsertSorted(int first);
    // HSListView1Compare of two of the model's rows.
    int Compare(int a, int b, int sortColumn) const;
    static int CompareTexts(QByteArrayView a, qint8 scoreA, QByteArrayView b, qint8 scoreB, int sortColumn);
    // Whether changed rows first to last - 1 still stand in order among their neighbours.
    bool InOrderAround(int first, int last) const;
    // The rows' positions in sorted order, as Sort leaves them.
    QList<int> SortedOrder(int sortColumn) const;
    // A row's text by eight bytes at a time, folded as the comparison folds them, zero-padded,
    // most significant first, with its length: 16 bytes a row while a large list is sorted.
    struct TTextKey
    {
        quint64 Word;
        quint32 Length;
        int Row;
    };
    // Words a text sort reads before it compares the whole texts of rows still tied.
    static constexpr qsizetype MaxKeyWords = 4;
    static constexpr qsizetype PrefetchAhead = 8;
    void SortTextKeys(TTextKey *first, TTextKey *last, qsizetype depth, int k) const;
    // Whether row a goes before row b in the order of the column (ties keep the list's order).
    bool Before(int a, int b, int column) const { return Compare(b, a, column) > 0; }
    // What of a row the prepared order depends on, to see whether a change touched it.
    size_t PreparedKey(int i) const;
    // The row's place in the prepared order as a number, where the column compares as one.
    std::optional<qint64> PreparedNumber(int i) const;
    void EndPreparedSort();

    TReviewRows m_rows;
    int m_sortColumn = colFrom;
    bool m_sorted = false;
    // Rows by the order of m_preparedColumn (-1: none), while PrepareSort keeps it up.
    QList<int> m_prepared;
    int m_preparedColumn = -1;
    // Each row's number in that column, while every row has one.
    std::vector<qint64> m_preparedNumbers;
    bool m_preparedByNumber = false;
};

#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QList>

#include <functional>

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
};

// One prefetched message. All cells are the bytes the header gave (decoded encoded words).
struct TReviewRow
{
    QByteArray From; // the sender address, shown in column 0
    QByteArray Subject;
    QByteArray Size;   // decimal bytes
    QByteArray Number; // POP3 message number
    QByteArray UID;    // unique id; "0" until classification
    QByteArray To;
    QByteArray Date; // "yyyy.mm.dd hh:nn:ss", or empty
    QByteArray File; // attachment name
    int ImageIndex = ctUnclassified;
    bool Checked = false; // to be removed from the server

    // Sub-item k as the list's columns number them (column k + 1).
    const QByteArray &SubItem(int k) const;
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
        ColumnCount
    };
    // The row's category (image index) for the view's pictures.
    static constexpr int CategoryRole = Qt::UserRole + 1;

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
    // Appends rows with one insertion, so a large listing does not notify the view row by row.
    void AddRows(const QList<TReviewRow> &rows);
    // Makes room for this many more rows, so a listing of known size is stored without regrowing.
    void Reserve(int more) { m_rows.reserve(m_rows.size() + more); }
    const TReviewRow &Row(int i) const { return m_rows.at(i); }
    int Count() const { return m_rows.size(); }
    // First row whose Number equals the text exactly, or -1.
    int FindNumber(const QByteArray &number) const;
    void SetChecked(int i, bool checked);
    void SetImageIndex(int i, int imageIndex);
    void SetUID(int i, const QByteArray &uid);
    // Changes every row and tells the view once, not once per row.
    void ChangeAllRows(const std::function<void(TReviewRow &)> &change);

    int SortColumn() const { return m_sortColumn; }
    void SetSortColumn(int column) { m_sortColumn = column; }
    // Reorders every row by HSListView1Compare with the current SortColumn.
    void Sort();

    // Negative, 0 or positive; positive means that A goes after B.
    static int HSListView1Compare(const TReviewRow &a, const TReviewRow &b, int sortColumn);
    // Byte-wise comparison that folds only a to z.
    static int CompareText(const QByteArray &a, const QByteArray &b);
    // Header bytes as text: UTF-8 when valid, otherwise Windows-1252.
    static QString DisplayText(const QByteArray &bytes);

  private:
    void RowChanged(int i);

    QList<TReviewRow> m_rows;
    int m_sortColumn = colFrom;
};

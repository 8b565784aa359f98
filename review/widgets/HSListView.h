#pragma once

#include <QIcon>
#include <QIdentityProxyModel>
#include <QTableView>
#include <QTimer>

class TReviewModel;

// The picture of a message category (the seven 16x16 pictures shipped in the resources).
QIcon CategoryIcon(int category);

// Adds each row's category picture to the review model for display.
class TCategoryIconProxy : public QIdentityProxyModel
{
    Q_OBJECT
  public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex &index, int role) const override;
};

// The review list: report style, a tick box and category picture on every row, grid lines,
// and the list's own sort rule on a header click. A table, not a tree: a tree lays out every row
// again whenever rows arrive, a table only counts them.
class THSListView : public QTableView
{
    Q_OBJECT
  public:
    explicit THSListView(QWidget *parent = nullptr);

    void SetRows(TReviewModel *rows);
    TReviewModel *Rows() const { return m_rows; }
    void HSListView1ColumnClick(int column);

  private:
    void FitColumns();
    void FitNextColumn();

    TCategoryIconProxy *m_proxy;
    TReviewModel *m_rows = nullptr;
    bool m_sortingByClick = false;
    QTimer m_fitTimer;
    int m_nextFit = 0; // the column FitNextColumn measures
};

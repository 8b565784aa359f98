#include "review/widgets/HSListView.h"

#include "review/ReviewModel.h"

#include <QColor>
#include <QFont>
#include <QHeaderView>
#include <QTimer>

#include <algorithm>

namespace {
constexpr int IconSize = 16;
constexpr int SubjectWidth = 250;
// Room above and below a row's picture or text.
constexpr int RowPadding = 4;
} // namespace

QIcon CategoryIcon(int category)
{
    if (category < 0 || category >= CategoryCount)
        return {};
    // Decoded once: the view asks for a row's picture every time it paints the row.
    static const QList<QIcon> icons = [] {
        QList<QIcon> all;
        for (int c = 0; c < CategoryCount; ++c)
            all.append(QIcon(QPixmap(QStringLiteral(":/tarnwick/category%1.png").arg(c))));
        return all;
    }();
    return icons.at(category);
}

QVariant TCategoryIconProxy::data(const QModelIndex &index, int role) const
{
    if (role == Qt::DecorationRole && index.column() == TReviewModel::colFrom)
        return CategoryIcon(QIdentityProxyModel::data(index, TReviewModel::CategoryRole).toInt());
    // Held rows in italics, received rows greyed: the tooltip says the same in words.
    if (role == Qt::FontRole || role == Qt::ForegroundRole) {
        const int state = QIdentityProxyModel::data(index, TReviewModel::StateRole).toInt();
        if (role == Qt::FontRole && state == TReviewRow::rsHeld) {
            QFont font;
            font.setItalic(true);
            return font;
        }
        if (role == Qt::ForegroundRole && state == TReviewRow::rsReceived)
            return QColor(Qt::gray);
    }
    return QIdentityProxyModel::data(index, role);
}

THSListView::THSListView(QWidget *parent) : QTableView(parent), m_proxy(new TCategoryIconProxy(this))
{
    setObjectName(QStringLiteral("HSListView1"));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setTabKeyNavigation(false);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setIconSize(QSize(IconSize, IconSize));
    setShowGrid(true);
    setSortingEnabled(false); // the list's own rule sorts, on every click the same way
    // Every row as high as the picture or the text needs: the rows are never measured one by one.
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(std::max(fontMetrics().height(), IconSize) + RowPadding);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setStretchLastSection(false);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &THSListView::HSListView1ColumnClick);
    m_fitTimer.setSingleShot(true);
    m_fitTimer.setInterval(0);
    connect(&m_fitTimer, &QTimer::timeout, this, &THSListView::FitNextColumn);
    setModel(m_proxy);
}

void THSListView::SetRows(TReviewModel *rows)
{
    if (m_rows == rows)
        return;
    if (m_rows)
        disconnect(m_rows, nullptr, this, nullptr);
    m_rows = rows;
    m_proxy->setSourceModel(rows);
    if (rows) {
        // Fitted on the next turn of the event loop: the sort of a large list and the measuring of
        // its rows each get a turn of their own, and the window paints in between. Rows that
        // arrive in a sorted list change its layout too, but not the columns' widths.
        connect(rows, &TReviewModel::Sorted, this, [this] {
            if (!m_sortingByClick)
                QTimer::singleShot(0, this, &THSListView::FitColumns);
        });
        connect(rows, &QAbstractItemModel::modelReset, this, &THSListView::FitColumns);
    }
    FitColumns();
}

void THSListView::HSListView1ColumnClick(int column)
{
    if (!m_rows)
        return;
    // A click reorders the same rows: the columns keep the widths the user sees. Fitting them
    // would measure a thousand rows per column again on every click.
    m_sortingByClick = true;
    m_rows->sort(column);
    m_sortingByClick = false;
}

void THSListView::FitColumns()
{
    if (m_sortingByClick)
        return;
    for (int c = 0; c < TReviewModel::ColumnCount; ++c) {
        if (c == TReviewModel::colNumber || c == TReviewModel::colUID)
            setColumnHidden(c, true);
        else if (c == TReviewModel::colSubject)
            setColumnWidth(c, SubjectWidth);
    }
    m_nextFit = 0;
    FitNextColumn();
}

void THSListView::FitNextColumn()
{
    while (m_nextFit < TReviewModel::ColumnCount &&
           (isColumnHidden(m_nextFit) || m_nextFit == TReviewModel::colSubject))
        ++m_nextFit;
    if (m_nextFit >= TReviewModel::ColumnCount)
        return;
    // Measuring a column reads up to a thousand rows: each column has a turn of the event loop.
    resizeColumnToContents(m_nextFit++);
    m_fitTimer.start();
}

#include "review/widgets/HSListView.h"

#include "review/ReviewModel.h"

#include <QHeaderView>
#include <QPainter>

namespace
{
constexpr int IconSize = 16;
constexpr int SubjectWidth = 250;

struct TPicture
{
    QColor colour;
    const char *glyph;
};

// Virus, spam, useful, not yet classified, blocked subject, sender, recipient.
const TPicture Pictures[] = {
    {QColor(200, 30, 30), "!"}, {QColor(230, 130, 0), "S"}, {QColor(40, 150, 60), "\u2713"},
    {QColor(150, 150, 150), "?"}, {QColor(120, 60, 170), "T"}, {QColor(30, 90, 200), "F"},
    {QColor(0, 140, 140), "R"},
};
} // namespace

QIcon CategoryIcon(int category)
{
    if (category < 0 || category >= int(std::size(Pictures)))
        return {};
    QPixmap pixmap(IconSize, IconSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Pictures[category].colour.darker(140));
    painter.setBrush(Pictures[category].colour);
    painter.drawEllipse(QRectF(0.5, 0.5, IconSize - 1, IconSize - 1));
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(11);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, IconSize, IconSize), Qt::AlignCenter, QString::fromUtf8(Pictures[category].glyph));
    return QIcon(pixmap);
}

QVariant TCategoryIconProxy::data(const QModelIndex &index, int role) const
{
    if (role == Qt::DecorationRole && index.column() == TReviewModel::colFrom)
        return CategoryIcon(QIdentityProxyModel::data(index, TReviewModel::CategoryRole).toInt());
    return QIdentityProxyModel::data(index, role);
}

THSListView::THSListView(QWidget *parent) : QTreeView(parent), m_proxy(new TCategoryIconProxy(this))
{
    setObjectName(QStringLiteral("HSListView1"));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setIconSize(QSize(IconSize, IconSize));
    setSortingEnabled(false); // the list's own rule sorts, on every click the same way
    header()->setSectionsClickable(true);
    header()->setStretchLastSection(false);
    connect(header(), &QHeaderView::sectionClicked, this, &THSListView::HSListView1ColumnClick);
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
        connect(rows, &QAbstractItemModel::layoutChanged, this, &THSListView::FitColumns);
        connect(rows, &QAbstractItemModel::modelReset, this, &THSListView::FitColumns);
    }
    FitColumns();
}

void THSListView::HSListView1ColumnClick(int column)
{
    if (m_rows)
        m_rows->sort(column);
}

void THSListView::FitColumns()
{
    for (int c = 0; c < TReviewModel::ColumnCount; ++c) {
        if (c == TReviewModel::colNumber || c == TReviewModel::colUID)
            setColumnHidden(c, true);
        else if (c == TReviewModel::colSubject)
            setColumnWidth(c, SubjectWidth);
        else
            resizeColumnToContents(c);
    }
}

void THSListView::drawRow(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QTreeView::drawRow(painter, option, index);
    // Grid lines, as in a report-style list.
    painter->save();
    painter->setPen(palette().color(QPalette::Mid));
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    for (int c = 0; c < TReviewModel::ColumnCount - 1; ++c) {
        if (isColumnHidden(c))
            continue;
        const int x = columnViewportPosition(c) + columnWidth(c) - 1;
        painter->drawLine(x, option.rect.top(), x, option.rect.bottom());
    }
    painter->restore();
}

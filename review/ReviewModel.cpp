#include "review/ReviewModel.h"

#include "base/Bytes.h"

#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace {
const char *const Captions[TReviewModel::ColumnCount] = {"From", "Subject", "Size", "",     "",
                                                         "To",   "Date",    "File", "Score"};
} // namespace

void TReviewRow::SetText(int k, QByteArrayView text)
{
    const quint32 start = k == 0 ? 0 : m_ends[k - 1];
    const qsizetype oldLength = m_ends[k] - start;
    const qsizetype total = m_texts.size() - oldLength + text.size();
    const char *buffer = m_texts.constData();
    const bool inside = text.data() >= buffer && text.data() < buffer + m_texts.capacity();
    if (m_texts.isDetached() && !inside && total <= m_texts.capacity()) {
        // In place, within the room the row was made with: the texts after it move, nothing else.
        const qsizetype tail = m_texts.size() - m_ends[k];
        if (total > m_texts.size())
            m_texts.resize(total);
        char *data = m_texts.data();
        std::memmove(data + start + text.size(), data + m_ends[k], size_t(tail));
        if (!text.isEmpty())
            std::memcpy(data + start, text.data(), size_t(text.size()));
        m_texts.resize(total);
        const qint64 shift = text.size() - oldLength;
        for (int i = k; i < TextCount; ++i)
            m_ends[i] = quint32(m_ends[i] + shift);
        return;
    }
    TTexts texts;
    for (int i = 0; i < TextCount; ++i)
        texts[i] = i == k ? text : Text(i);
    SetTexts(texts);
}

void TReviewRow::SetTexts(const TTexts &texts, qsizetype room)
{
    qsizetype total = 0;
    for (const QByteArrayView text : texts)
        total += text.size();
    // Built apart and then swapped in: a text may be a view into this row.
    QByteArray joined;
    joined.reserve(total + std::max<qsizetype>(room, 0));
    std::array<quint32, TextCount> ends{};
    for (int i = 0; i < TextCount; ++i) {
        joined.append(texts[i]);
        ends[i] = quint32(joined.size());
    }
    m_texts = std::move(joined);
    m_ends = ends;
}

TReviewModel::TReviewModel(QObject *parent) : QAbstractTableModel(parent) {}

int TReviewModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows.size();
}

int TReviewModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TReviewModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const TReviewRow &row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == colScore)
            return row.Score == TReviewRow::NoScore ? QString() : QString::number(row.Score);
        return Bytes::DisplayText(row.Text(index.column()));
    case Qt::ToolTipRole:
        if (index.column() == colFrom || index.column() == colScore)
            return RowDescription(row);
        return Bytes::DisplayText(row.Text(index.column()));
    case Qt::AccessibleDescriptionRole:
        // The category is otherwise only a picture: a screen reader says why the row is ticked.
        return RowDescription(row);
    case StateRole:
        return int(row.State);
    case Qt::CheckStateRole:
        // A received row has no tick box: nothing the user does can change its fate.
        if (index.column() == colFrom && row.State != TReviewRow::rsReceived)
            return row.Checked ? Qt::Checked : Qt::Unchecked;
        return {};
    case CategoryRole:
        return row.ImageIndex;
    default:
        return {};
    }
}

bool TReviewModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || role != Qt::CheckStateRole || index.column() != colFrom)
        return false;
    SetChecked(index.row(), value.value<Qt::CheckState>() == Qt::Checked);
    return true;
}

Qt::ItemFlags TReviewModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() == colFrom && index.row() < m_rows.size() &&
        m_rows.at(index.row()).State != TReviewRow::rsReceived)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant TReviewModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= ColumnCount)
        return {};
    return QString::fromLatin1(Captions[section]);
}

void TReviewModel::sort(int column, Qt::SortOrder)
{
    // There is no reverse order: every click sorts the same way.
    m_sortColumn = column;
    Sort();
}

void TReviewModel::Clear()
{
    if (m_rows.isEmpty())
        return;
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

void TReviewModel::AddRow(const TReviewRow &row)
{
    beginInsertRows(QModelIndex(), m_rows.size(), m_rows.size());
    m_rows.append(row);
    endInsertRows();
}

void TReviewModel::AddRows(const QList<TReviewRow> &rows)
{
    if (rows.isEmpty())
        return;
    beginInsertRows(QModelIndex(), m_rows.size(), m_rows.size() + rows.size() - 1);
    m_rows.append(rows);
    endInsertRows();
}

int TReviewModel::FindNumber(QByteArrayView number) const
{
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i).Number() == number)
            return i;
    }
    return -1;
}

void TReviewModel::SetChecked(int i, bool checked)
{
    if (m_rows.at(i).State == TReviewRow::rsReceived)
        return;
    m_rows[i].Checked = checked;
    RowChanged(i);
}

void TReviewModel::SetImageIndex(int i, int imageIndex)
{
    m_rows[i].ImageIndex = imageIndex;
    RowChanged(i);
}

void TReviewModel::SetUID(int i, QByteArrayView uid)
{
    m_rows[i].SetText(TReviewRow::tUID, uid);
    RowChanged(i);
}

void TReviewModel::ChangeAllRows(const std::function<void(TReviewRow &)> &change)
{
    ChangeRows(0, m_rows.size(), change);
}

void TReviewModel::ChangeRows(int first, int last, const std::function<void(TReviewRow &)> &change)
{
    first = std::max(first, 0);
    last = std::min(last, int(m_rows.size()));
    if (first >= last)
        return;
    for (int i = first; i < last; ++i)
        change(m_rows[i]);
    Q_EMIT dataChanged(index(first, 0), index(last - 1, ColumnCount - 1));
}

void TReviewModel::RowChanged(int i)
{
    Q_EMIT dataChanged(index(i, 0), index(i, ColumnCount - 1));
}

QList<int> TReviewModel::SortedOrder(int sortColumn) const
{
    // Any other column number sorts by the last column, as the list always has.
    const int k = sortColumn >= 0 && sortColumn < ColumnCount ? sortColumn : colFile;
    const int n = m_rows.size();
    QList<int> order;
    order.reserve(n);
    if (k == colScore) {
        // Highest score first, rows without one last; ties keep the list's order.
        std::vector<std::pair<int, int>> keys(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            keys[size_t(i)] = {-int(m_rows.at(i).Score), i};
        std::sort(keys.begin(), keys.end());
        for (const auto &key : keys)
            order.append(key.second);
        return order;
    }
    // Keys are worked out once per row and kept side by side, so the comparisons of a large list
    // read one small array instead of every row's texts. A goes before B exactly when
    // HSListView1Compare(B, A) is positive; ties keep the list's order, by their row numbers, so
    // an in-place sort needs no second copy of the keys.
    if (k == colSize) {
        struct TSizeKey
        {
            qint64 Value;
            bool Known; // a size other than "-" compares as a number
            int Row;
        };
        std::vector<TSizeKey> keys(static_cast<size_t>(n));
        const QByteArrayView unknown("-");
        for (int i = 0; i < n; ++i) {
            const QByteArrayView size = m_rows.at(i).Size();
            keys[size_t(i)] = {size.toLongLong(), size != unknown, i};
        }
        // Stable, not in place: numbers and "-" mixed need not form a strict order.
        std::stable_sort(keys.begin(), keys.end(), [this](const TSizeKey &a, const TSizeKey &b) {
            if (a.Known && b.Known)
                return a.Value > b.Value;
            return Bytes::CompareFoldingAtoZ(m_rows.at(a.Row).Size(), m_rows.at(b.Row).Size()) < 0;
        });
        for (const TSizeKey &key : keys)
            order.append(key.Row);
        return order;
    }
    struct TTextKey
    {
        // The first bytes, folded as the comparison folds them, zero-padded, most significant
        // first, and the length: unequal prefixes decide alone, and so do equal ones of texts
        // that end within them; only longer texts fall back to their whole bytes.
        std::array<quint64, 3> Prefix;
        quint32 Length;
        int Row;
    };
    constexpr qsizetype PrefixBytes = 24;
    std::vector<TTextKey> keys(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const QByteArrayView text = m_rows.at(i).Text(k);
        TTextKey &key = keys[size_t(i)];
        key.Prefix = {0, 0, 0};
        const qsizetype length = std::min(text.size(), PrefixBytes);
        for (qsizetype b = 0; b < length; ++b)
            key.Prefix[size_t(b / 8)] |= quint64(static_cast<unsigned char>(Bytes::FoldAtoZ(text.at(b))))
                                         << (8 * (7 - b % 8));
        key.Length = quint32(std::min<qsizetype>(text.size(), std::numeric_limits<quint32>::max()));
        key.Row = i;
    }
    std::sort(keys.begin(), keys.end(), [this, k](const TTextKey &a, const TTextKey &b) {
        if (a.Prefix != b.Prefix)
            return a.Prefix < b.Prefix;
        if (a.Length != b.Length && (a.Length <= PrefixBytes || b.Length <= PrefixBytes))
            return a.Length < b.Length;
        const int result = a.Length <= PrefixBytes ? 0
                                                   : Bytes::CompareFoldingAtoZ(m_rows.at(a.Row).Text(k),
                                                                               m_rows.at(b.Row).Text(k));
        return result != 0 ? result < 0 : a.Row < b.Row;
    });
    for (const TTextKey &key : keys)
        order.append(key.Row);
    return order;
}

void TReviewModel::Sort()
{
    if (m_rows.size() < 2)
        return;
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    // Each row's place in the new order.
    QList<int> place(m_rows.size());
    {
        const QList<int> order = SortedOrder(m_sortColumn);
        for (int i = 0; i < order.size(); ++i)
            place[order.at(i)] = i;
    }
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex &old : before)
        after.append(index(place.at(old.row()), old.column()));
    // Rows move into place by swaps along the permutation's cycles, using the places up: no second
    // copy of a large list, nor of its order.
    for (int i = 0; i < place.size(); ++i) {
        while (place.at(i) != i) {
            const int target = place.at(i);
            std::swap(m_rows[i], m_rows[target]);
            std::swap(place[i], place[target]);
        }
    }
    changePersistentIndexList(before, after);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int TReviewModel::HSListView1Compare(const TReviewRow &a, const TReviewRow &b, int sortColumn)
{
    // Any other column number sorts by the last column, as the list always has.
    const int k = sortColumn >= 0 && sortColumn < ColumnCount ? sortColumn : colFile;
    if (k == colScore)
        return a.Score < b.Score ? 1 : (a.Score > b.Score ? -1 : 0);
    const int result = Bytes::CompareFoldingAtoZ(a.Text(k), b.Text(k));
    const QByteArrayView unknown("-");
    if (k == colSize && a.Size() != unknown && b.Size() != unknown)
        return a.Size().toLongLong() < b.Size().toLongLong() ? 1 : 0;
    return result;
}

QString TReviewModel::CategoryText(int category)
{
    switch (category) {
    case ctVirus:
        return QStringLiteral("possible virus");
    case ctSpam:
        return QStringLiteral("spam (DNS blocklist)");
    case ctUseful:
        return QStringLiteral("useful");
    case ctBlockedSubject:
        return QStringLiteral("blocked subject");
    case ctBlockedSender:
        return QStringLiteral("blocked sender");
    case ctBlockedRecipient:
        return QStringLiteral("blocked recipient");
    case ctLearnedSpam:
        return QStringLiteral("learned spam");
    default:
        return QStringLiteral("not classified yet");
    }
}

QString TReviewModel::RowDescription(const TReviewRow &row)
{
    QStringList parts{CategoryText(row.ImageIndex)};
    if (row.State == TReviewRow::rsHeld)
        parts.append(QStringLiteral("Held on the server until you press Remove Checked"));
    else if (row.State == TReviewRow::rsReceived)
        parts.append(QStringLiteral("Received by the email client"));
    if (row.Score != TReviewRow::NoScore)
        parts.append(QStringLiteral("score %1").arg(row.Score));
    const QByteArrayView clues = row.Text(TReviewRow::tClues);
    if (!clues.isEmpty())
        parts.append(QStringLiteral("clues: ") +
                     Bytes::DisplayText(clues).split(QLatin1Char('\n')).join(QStringLiteral(", ")));
    return parts.join(QStringLiteral("; "));
}

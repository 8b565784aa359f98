#include "review/ReviewModel.h"

#include "base/Bytes.h"

#include <QHash>
#include <QStringDecoder>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace {
// Rows moved by the insertion of a few runs of new rows one by one, beyond which they join the
// list's end and take their places in one pass instead.
constexpr qint64 InPlaceMoves = 1 << 20;
const char *const Captions[TReviewModel::ColumnCount] = {"From", "Subject", "Size", "",     "",
                                                         "To",   "Date",    "File", "Score"};
// Clue names beyond this many are kept in the row itself, so the shared table stays small.
constexpr qsizetype MaxClueNames = 1 << 16;
// Texts that end within this can say where with two bytes.
constexpr qsizetype NarrowEndsLimit = 0xFFFF;

// The names of the learned score's clues, shared by every row of every review: a review holds
// a few thousand names many times over, each row five of them. Only the window's thread uses it.
class TClueNames
{
  public:
    static TClueNames &Shared()
    {
        static TClueNames names;
        return names;
    }
    // The name's number, added if new; -1 once the table is full.
    qsizetype Number(QByteArrayView name)
    {
        const auto found = m_numbers.constFind(QByteArray::fromRawData(name.data(), name.size()));
        if (found != m_numbers.cend())
            return *found;
        if (m_names.size() >= MaxClueNames)
            return -1;
        m_names.append(name.toByteArray());
        m_numbers.insert(m_names.last(), quint32(m_names.size() - 1));
        return m_names.size() - 1;
    }
    QByteArrayView Name(quint64 number) const
    {
        return number < quint64(m_names.size()) ? QByteArrayView(m_names.at(qsizetype(number)))
                                                : QByteArrayView();
    }

  private:
    QList<QByteArray> m_names;
    QHash<QByteArray, quint32> m_numbers;
};

// Up to eight bytes as one number, the first most significant, zero-padded, a to z folded as
// Bytes::FoldAtoZ does: eight bytes a step when sort keys are made for every row of a large list.
quint64 FoldedWord(const char *data, qsizetype size)
{
    unsigned char bytes[8] = {};
    if (size > 0)
        std::memcpy(bytes, data, size_t(size));
    const quint64 word = qFromBigEndian<quint64>(bytes);
    constexpr quint64 Ones = 0x0101010101010101ULL;
    constexpr quint64 High = 0x8080808080808080ULL;
    // Per byte, with its top bit cleared so no sum carries into the next: the top bit of the sum
    // says whether it is at least 'a', or at least the byte after 'z'.
    const quint64 low = word & ~High;
    const quint64 fromA = low + Ones * (0x80 - 'a');
    const quint64 pastZ = low + Ones * (0x80 - 'z' - 1);
    const quint64 lower = fromA & ~pastZ & ~word & High;
    return word - (lower >> 2); // 0x80 >> 2 is the distance from a to A
}

void AppendNumber(QByteArray &out, quint64 value)
{
    // Seven bits a byte, the last byte's top bit clear.
    while (value >= 0x80) {
        out.append(char(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out.append(char(value));
}

quint64 ReadNumber(QByteArrayView in, qsizetype &at)
{
    quint64 value = 0;
    for (int shift = 0; at < in.size() && shift < 64; shift += 7) {
        const auto byte = static_cast<unsigned char>(in.at(at++));
        value |= quint64(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            break;
    }
    return value;
}

// Each clue as twice its name's number, or as twice its length plus one and then its bytes.
QByteArray EncodeClues(QByteArrayView clues)
{
    QByteArray out;
    if (clues.isEmpty())
        return out;
    TClueNames &names = TClueNames::Shared();
    qsizetype from = 0;
    while (true) {
        const qsizetype newline = clues.indexOf('\n', from);
        const QByteArrayView clue = clues.sliced(from, (newline < 0 ? clues.size() : newline) - from);
        const qsizetype number = names.Number(clue);
        if (number >= 0) {
            AppendNumber(out, quint64(number) << 1);
        } else {
            AppendNumber(out, (quint64(clue.size()) << 1) | 1);
            out.append(clue);
        }
        if (newline < 0)
            return out;
        from = newline + 1;
    }
}

QByteArray DecodeClues(QByteArrayView stored)
{
    QByteArray out;
    const TClueNames &names = TClueNames::Shared();
    qsizetype at = 0;
    while (at < stored.size()) {
        if (at > 0)
            out.append('\n');
        const quint64 value = ReadNumber(stored, at);
        if (value & 1) {
            const qsizetype length = qsizetype(std::min<quint64>(value >> 1, quint64(stored.size() - at)));
            out.append(stored.sliced(at, length));
            at += length;
        } else {
            out.append(names.Name(value >> 1));
        }
    }
    return out;
}
} // namespace

QByteArray TReviewRow::Clues() const
{
    return DecodeClues(Stored(tClues));
}

QByteArrayView TReviewRow::Stored(int k) const
{
    if (m_texts.isEmpty())
        return {};
    const char *data = m_texts.constData();
    const quint32 start = k == 0 ? 0 : End(data, k - 1);
    return QByteArrayView(data + EndsSize() + start, End(data, k) - start);
}

void TReviewRow::SetText(int k, QByteArrayView text)
{
    const QByteArray clues = k == tClues ? EncodeClues(text) : QByteArray();
    if (k == tClues)
        text = clues;
    const qsizetype oldLength = Stored(k).size();
    const qsizetype endsSize = EndsSize();
    const qsizetype textSize = m_texts.size() - endsSize;
    const qsizetype total = textSize - oldLength + text.size();
    const char *buffer = m_texts.constData();
    const bool inside = text.data() >= buffer && text.data() < buffer + m_texts.capacity();
    if (!m_texts.isEmpty() && m_texts.isDetached() && !inside && endsSize + total <= m_texts.capacity() &&
        (m_wideEnds || total <= NarrowEndsLimit)) {
        // In place, within the room the row was made with: the texts after it move, nothing else.
        const quint32 start = k == 0 ? 0 : End(buffer, k - 1);
        const quint32 end = End(buffer, k);
        const qsizetype tail = textSize - end;
        if (endsSize + total > m_texts.size())
            m_texts.resize(endsSize + total);
        char *data = m_texts.data();
        std::memmove(data + endsSize + start + text.size(), data + endsSize + end, size_t(tail));
        if (!text.isEmpty())
            std::memcpy(data + endsSize + start, text.data(), size_t(text.size()));
        m_texts.resize(endsSize + total);
        const qint64 shift = text.size() - oldLength;
        for (int i = k; i < TextCount; ++i) {
            const quint32 moved = quint32(End(data, i) + shift);
            if (m_wideEnds) {
                std::memcpy(data + 4 * i, &moved, sizeof moved);
            } else {
                const quint16 narrow = quint16(moved);
                std::memcpy(data + 2 * i, &narrow, sizeof narrow);
            }
        }
        return;
    }
    std::array<QByteArrayView, TextCount> stored;
    for (int i = 0; i < TextCount; ++i)
        stored[size_t(i)] = i == k ? text : Stored(i);
    Store(stored, 0);
}

void TReviewRow::SetTexts(const TTexts &texts, qsizetype room)
{
    const QByteArray clues = EncodeClues(texts[tClues]);
    TTexts stored = texts;
    stored[tClues] = clues;
    Store(stored, room);
}

void TReviewRow::Store(const std::array<QByteArrayView, TextCount> &stored, qsizetype room)
{
    qsizetype total = 0;
    for (const QByteArrayView text : stored)
        total += text.size();
    room = std::max<qsizetype>(room, 0);
    const bool wide = total + room > NarrowEndsLimit;
    const qsizetype endsSize = wide ? TextCount * 4 : TextCount * 2;
    // Built apart and then swapped in: a text may be a view into this row.
    // Sized once and filled by copies: a row is stored for every header of a listing.
    QByteArray joined;
    joined.reserve(endsSize + total + room);
    joined.resize(endsSize + total);
    char *const data = joined.data();
    quint32 end = 0;
    for (int i = 0; i < TextCount; ++i) {
        const QByteArrayView text = stored[size_t(i)];
        if (!text.isEmpty())
            std::memcpy(data + endsSize + end, text.data(), size_t(text.size()));
        end += quint32(text.size());
        if (wide) {
            std::memcpy(data + 4 * i, &end, sizeof end);
        } else {
            const quint16 narrow = quint16(end);
            std::memcpy(data + 2 * i, &narrow, sizeof narrow);
        }
    }
    m_texts = std::move(joined);
    m_wideEnds = wide;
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
    SetSortColumn(column);
    Sort();
}

void TReviewModel::Clear()
{
    m_sorted = false;
    EndPreparedSort();
    if (m_rows.isEmpty())
        return;
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

void TReviewModel::AddRow(const TReviewRow &row)
{
    AddRows({row});
}

void TReviewModel::AddRows(const QList<TReviewRow> &rows)
{
    if (rows.isEmpty())
        return;
    if (m_sorted)
        return InsertSorted(rows);
    const int first = m_rows.size();
    beginInsertRows(QModelIndex(), first, first + rows.size() - 1);
    m_rows.append(rows);
    endInsertRows();
    if (m_preparedColumn < 0)
        return;
    // The new rows in order among themselves, ties as they came, then merged into the order so
    // far, which takes the earlier row first on a tie: what a sort of the whole list gives.
    for (int i = first; i < m_rows.size(); ++i)
        m_prepared.append(i);
    for (int i = first; i < m_rows.size() && m_preparedByNumber; ++i) {
        const std::optional<qint64> number = PreparedNumber(m_rows.at(i));
        m_preparedByNumber = number.has_value();
        m_preparedNumbers.push_back(number.value_or(0));
    }
    if (m_preparedByNumber) {
        // Biggest first, by numbers read once per row: the merge compares each row once per batch.
        const auto before = [this](int a, int b) {
            return m_preparedNumbers[size_t(a)] > m_preparedNumbers[size_t(b)];
        };
        std::stable_sort(m_prepared.begin() + first, m_prepared.end(), before);
        std::inplace_merge(m_prepared.begin(), m_prepared.begin() + first, m_prepared.end(), before);
        return;
    }
    m_preparedNumbers = std::vector<qint64>();
    const auto before = [this, column = m_preparedColumn](int a, int b) {
        return Before(m_rows.at(a), m_rows.at(b), column);
    };
    std::stable_sort(m_prepared.begin() + first, m_prepared.end(), before);
    std::inplace_merge(m_prepared.begin(), m_prepared.begin() + first, m_prepared.end(), before);
}

std::optional<qint64> TReviewModel::PreparedNumber(const TReviewRow &row) const
{
    // Sizes other than "-" and scores compare as numbers, the biggest first.
    if (m_preparedColumn == colScore)
        return row.Score;
    const QByteArrayView unknown("-");
    if (m_preparedColumn == colSize && row.Size() != unknown)
        return row.Size().toLongLong();
    return std::nullopt;
}

void TReviewModel::PrepareSort(int column)
{
    // A sorted list keeps its order as rows arrive, and the rows of any other have to be in it.
    if (m_sorted || column < 0) {
        EndPreparedSort();
        return;
    }
    // Prepared again, it starts over: the rows' numbers are read afresh.
    EndPreparedSort();
    m_preparedColumn = column;
    m_prepared = SortedOrder(column);
    m_preparedByNumber = column == colSize || column == colScore;
    for (int i = 0; i < m_rows.size() && m_preparedByNumber; ++i) {
        const std::optional<qint64> number = PreparedNumber(m_rows.at(i));
        m_preparedByNumber = number.has_value();
        m_preparedNumbers.push_back(number.value_or(0));
    }
    if (!m_preparedByNumber)
        m_preparedNumbers = std::vector<qint64>();
}

void TReviewModel::EndPreparedSort()
{
    m_preparedColumn = -1;
    m_prepared = QList<int>();
    m_preparedNumbers = std::vector<qint64>();
    m_preparedByNumber = false;
}

size_t TReviewModel::PreparedKey(const TReviewRow &row) const
{
    const int k = m_preparedColumn < ColumnCount ? m_preparedColumn : colFile;
    return k == colScore ? size_t(quint8(row.Score)) : qHash(row.Text(k));
}

void TReviewModel::InsertSorted(const QList<TReviewRow> &rows)
{
    EndPreparedSort();
    const int n = m_rows.size();
    const int k = rows.size();
    const int column = m_sortColumn;
    const auto before = [column](const TReviewRow &a, const TReviewRow &b) {
        return HSListView1Compare(b, a, column) > 0;
    };
    // The new rows in the list's order, ties in the order they came; then each one's place: after
    // every row of the list it does not go before, as a sort of the whole list would put it.
    std::vector<int> order(static_cast<size_t>(k));
    for (int j = 0; j < k; ++j)
        order[size_t(j)] = j;
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return before(rows.at(a), rows.at(b)); });
    std::vector<int> places(static_cast<size_t>(k));
    int groups = 0;
    auto from = m_rows.cbegin();
    for (int j = 0; j < k; ++j) {
        const TReviewRow &row = rows.at(order[size_t(j)]);
        from = std::partition_point(from, m_rows.cend(),
                                    [&](const TReviewRow &old) { return !before(row, old); });
        places[size_t(j)] = int(from - m_rows.cbegin());
        groups += j == 0 || places[size_t(j)] != places[size_t(j - 1)];
    }
    // A few runs of new rows go in one by one, each moving the rows after it; many, spread over a
    // long list, join its end and then take their places in one pass, as one change of layout.
    if (groups == 1 || qint64(groups) * (n - places.front()) <= InPlaceMoves) {
        int inserted = 0;
        for (int j = 0; j < k;) {
            int last = j;
            while (last + 1 < k && places[size_t(last + 1)] == places[size_t(j)])
                ++last;
            const int at = places[size_t(j)] + inserted;
            beginInsertRows(QModelIndex(), at, at + last - j);
            m_rows.insert(at, last - j + 1, TReviewRow());
            for (int i = j; i <= last; ++i)
                m_rows[at + i - j] = rows.at(order[size_t(i)]);
            endInsertRows();
            inserted += last - j + 1;
            j = last + 1;
        }
        return;
    }
    beginInsertRows(QModelIndex(), n, n + k - 1);
    m_rows.reserve(n + k);
    for (int j = 0; j < k; ++j)
        m_rows.append(rows.at(order[size_t(j)]));
    endInsertRows();

    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList persistent = persistentIndexList();
    QModelIndexList moved;
    moved.reserve(persistent.size());
    for (const QModelIndex &old : persistent) {
        const int r = old.row();
        // A row of the list moves down by the new rows placed before it; the j-th new row goes
        // after the list's rows before its place and the new rows before it.
        const int to = r < n ? r + int(std::upper_bound(places.cbegin(), places.cend(), r) - places.cbegin())
                             : places[size_t(r - n)] + (r - n);
        moved.append(index(to, old.column()));
    }
    // Merged from the end, so each row of the list moves once, and those before the first new
    // row's place not at all.
    int i = n - 1;
    for (int j = k - 1, w = n + k - 1; j >= 0; --w) {
        if (i >= 0 && places[size_t(j)] <= i)
            m_rows[w] = std::move(m_rows[i--]);
        else
            m_rows[w] = rows.at(order[size_t(j--)]);
    }
    changePersistentIndexList(persistent, moved);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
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
    const size_t key = m_preparedColumn >= 0 ? PreparedKey(m_rows.at(i)) : 0;
    m_rows[i].SetText(TReviewRow::tUID, uid);
    if (m_preparedColumn >= 0 && PreparedKey(m_rows.at(i)) != key)
        EndPreparedSort();
    if (m_sorted && !InOrderAround(i, i + 1))
        m_sorted = false;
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
    if (m_preparedColumn >= 0) {
        // A change to what the prepared order rests on leaves it to the Sort to work out.
        bool keysKept = true;
        for (int i = first; i < last; ++i) {
            const size_t key = PreparedKey(m_rows.at(i));
            change(m_rows[i]);
            keysKept = keysKept && PreparedKey(m_rows.at(i)) == key;
        }
        if (!keysKept)
            EndPreparedSort();
    } else {
        for (int i = first; i < last; ++i)
            change(m_rows[i]);
    }
    // A change that moves a row out of order leaves the list unsorted, not wrongly merged into.
    if (m_sorted && !InOrderAround(first, last))
        m_sorted = false;
    Q_EMIT dataChanged(index(first, 0), index(last - 1, ColumnCount - 1));
}

bool TReviewModel::InOrderAround(int first, int last) const
{
    const int end = std::min(last + 1, int(m_rows.size()));
    for (int i = std::max(first, 1); i < end; ++i) {
        if (HSListView1Compare(m_rows.at(i - 1), m_rows.at(i), m_sortColumn) > 0)
            return false;
    }
    return true;
}

void TReviewModel::SetSortColumn(int column)
{
    if (column != m_sortColumn)
        m_sorted = false;
    m_sortColumn = column;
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
        for (qsizetype w = 0; w < 3; ++w)
            key.Prefix[size_t(w)] =
                FoldedWord(text.data() + 8 * w, std::clamp<qsizetype>(text.size() - 8 * w, 0, 8));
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
    if (m_rows.size() < 2) {
        m_sorted = true;
        EndPreparedSort();
        return;
    }
    // Rows that arrived since the last sort took their places: nothing moves.
    if (m_sorted) {
        Q_EMIT Sorted();
        return;
    }
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    // Each row's place in the new order.
    QList<int> place(m_rows.size());
    {
        // Worked out as the rows came, when it was prepared for this column.
        const bool prepared = m_preparedColumn == m_sortColumn && m_prepared.size() == m_rows.size();
        const QList<int> order =
            prepared ? std::exchange(m_prepared, QList<int>()) : SortedOrder(m_sortColumn);
        EndPreparedSort();
        for (int i = 0; i < order.size(); ++i)
            place[order.at(i)] = i;
    }
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex &old : before)
        after.append(index(place.at(old.row()), old.column()));
    // Rows move into place by swaps along the permutation's cycles, using the places up: no second
    // copy of a large list, nor of its order.
    TReviewRow *rows = m_rows.data();
    for (int i = 0; i < place.size(); ++i) {
        while (place.at(i) != i) {
            const int target = place.at(i);
            std::swap(rows[i], rows[target]);
            std::swap(place[i], place[target]);
        }
    }
    changePersistentIndexList(before, after);
    m_sorted = true;
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    Q_EMIT Sorted();
}

int TReviewModel::HSListView1Compare(const TReviewRow &a, const TReviewRow &b, int sortColumn)
{
    // Any other column number sorts by the last column, as the list always has.
    const int k = sortColumn >= 0 && sortColumn < ColumnCount ? sortColumn : colFile;
    if (k == colScore)
        return a.Score < b.Score ? 1 : (a.Score > b.Score ? -1 : 0);
    const QByteArrayView unknown("-");
    if (k == colSize && a.Size() != unknown && b.Size() != unknown)
        return a.Size().toLongLong() < b.Size().toLongLong() ? 1 : 0;
    return Bytes::CompareFoldingAtoZ(a.Text(k), b.Text(k));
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
    const QByteArray clues = row.Clues();
    if (!clues.isEmpty())
        parts.append(QStringLiteral("clues: ") +
                     Bytes::DisplayText(clues).split(QLatin1Char('\n')).join(QStringLiteral(", ")));
    return parts.join(QStringLiteral("; "));
}

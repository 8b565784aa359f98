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
// Recipients and attachment names beyond this many, or longer than this, are kept in the row.
constexpr qsizetype MaxColumnNames = 1 << 12;
constexpr qsizetype MaxColumnNameSize = 255;

// Texts shared by every row of every review: a review holds a few thousand names of the learned
// score's clues many times over, each row five of them, and nearly every row names one of the
// user's own few addresses as its recipient. Only the window's thread uses them.
class TSharedNames
{
  public:
    explicit TSharedNames(qsizetype limit) : m_limit(limit) {}
    static TSharedNames &Shared()
    {
        static TSharedNames names(MaxClueNames);
        return names;
    }
    // The recipients' and attachments' names.
    static TSharedNames &Columns()
    {
        static TSharedNames names(MaxColumnNames);
        return names;
    }
    // The name's number, added if new; -1 once the table is full.
    qsizetype Number(QByteArrayView name)
    {
        const auto found = m_numbers.constFind(QByteArray::fromRawData(name.data(), name.size()));
        if (found != m_numbers.cend())
            return *found;
        if (m_names.size() >= m_limit)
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
    qsizetype m_limit;
    QList<QByteArray> m_names;
    QHash<QByteArray, quint32> m_numbers;
};

// A text's entry among the packed lengths: twice its length, or twice the number of its shared
// name plus one.
bool IsName(quint64 entry)
{
    return entry & 1;
}
qsizetype InlineSize(quint64 entry)
{
    return IsName(entry) ? 0 : qsizetype(entry >> 1);
}
qsizetype NumberSize(quint64 value)
{
    qsizetype size = 1;
    for (; value >= 0x80; value >>= 7)
        ++size;
    return size;
}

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

QByteArray DecodeClues(QByteArrayView stored)
{
    QByteArray out;
    const TSharedNames &names = TSharedNames::Shared();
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

// Each clue as twice its name's number, or as twice its length plus one and then its bytes.
QByteArray TReviewRow::EncodeClues(QByteArrayView clues)
{
    QByteArray out;
    if (clues.isEmpty())
        return out;
    TSharedNames &names = TSharedNames::Shared();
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

QByteArray TReviewRow::Clues() const
{
    return DecodeClues(Text(tClues));
}

TReviewRow &TReviewRow::operator=(const TReviewRow &other)
{
    if (this == &other)
        return *this;
    ImageIndex = other.ImageIndex;
    Checked = other.Checked;
    State = other.State;
    Score = other.Score;
    // A row of its own shares its bytes; one read from a list gets a copy of them.
    if (other.m_packed.data() == other.m_own.constData()) {
        m_own = other.m_own;
        m_packed = m_own;
    } else {
        Own(other.m_packed);
    }
    return *this;
}

TReviewRow &TReviewRow::operator=(TReviewRow &&other) noexcept
{
    if (this == &other)
        return *this;
    // A copy of a row of its own only shares its bytes: the move is that copy, and other let go.
    *this = std::as_const(other);
    other.m_own = QByteArray();
    other.m_packed = QByteArrayView();
    return *this;
}

void TReviewRow::Own(QByteArrayView packed)
{
    m_own = packed.toByteArray();
    m_packed = m_own;
}

QByteArrayView TReviewRow::PackedText(QByteArrayView packed, int k)
{
    // The entries first, seven bits a byte, the last byte of each with its top bit clear.
    qsizetype at = 0;
    qsizetype start = 0;
    quint64 entry = 0;
    for (int i = 0; i < TextCount; ++i) {
        const quint64 value = ReadNumber(packed, at);
        if (i < k)
            start += InlineSize(value);
        else if (i == k)
            entry = value;
    }
    if (IsName(entry))
        return TSharedNames::Columns().Name(entry >> 1);
    start = std::min(at + start, packed.size());
    return packed.sliced(start, std::min(InlineSize(entry), packed.size() - start));
}

qsizetype TReviewRow::PackedSize(QByteArrayView packed)
{
    qsizetype at = 0;
    qsizetype total = 0;
    for (int k = 0; k < TextCount; ++k)
        total += InlineSize(ReadNumber(packed, at));
    return at + total;
}

quint64 TReviewRow::Entry(int k, QByteArrayView text)
{
    qsizetype name = -1;
    if ((k == tTo || k == tFile) && !text.isEmpty() && text.size() <= MaxColumnNameSize)
        name = TSharedNames::Columns().Number(text);
    return name >= 0 ? (quint64(name) << 1) | 1 : quint64(text.size()) << 1;
}

TReviewRow::TPacking TReviewRow::Packing(const TTexts &stored)
{
    TPacking packing;
    packing.Texts = stored;
    for (int k = 0; k < TextCount; ++k) {
        const quint64 entry = Entry(k, stored[size_t(k)]);
        packing.Entries[size_t(k)] = entry;
        packing.Size += NumberSize(entry) + InlineSize(entry);
    }
    return packing;
}

void TReviewRow::Pack(const TPacking &packing, char *out)
{
    for (quint64 entry : packing.Entries) {
        while (entry >= 0x80) {
            *out++ = char(0x80 | (entry & 0x7F));
            entry >>= 7;
        }
        *out++ = char(entry);
    }
    for (int k = 0; k < TextCount; ++k) {
        const qsizetype size = InlineSize(packing.Entries[size_t(k)]);
        if (size > 0)
            std::memcpy(out, packing.Texts[size_t(k)].data(), size_t(size));
        out += size;
    }
}

void TReviewRow::SetText(int k, QByteArrayView text)
{
    const QByteArray clues = k == tClues ? EncodeClues(text) : QByteArray();
    if (k == tClues)
        text = clues;
    // Only text k's entry and bytes change; the others are copied as they stand, with no name
    // looked up again: every row's classification sets its unique id here.
    std::array<quint64, TextCount> entries;
    qsizetype at = 0;
    for (quint64 &entry : entries)
        entry = ReadNumber(m_packed, at);
    const QByteArrayView texts = m_packed.sliced(std::min(at, m_packed.size()));
    qsizetype before = 0;
    for (int i = 0; i < k; ++i)
        before += InlineSize(entries[size_t(i)]);
    before = std::min(before, texts.size());
    const qsizetype after = before + std::min(InlineSize(entries[size_t(k)]), texts.size() - before);
    entries[size_t(k)] = Entry(k, text);
    // Built apart and then swapped in: the text may be a view into this row.
    QByteArray packed;
    packed.reserve(at + 10 + texts.size() + text.size());
    for (const quint64 entry : entries)
        AppendNumber(packed, entry);
    packed.append(texts.first(before));
    if (!IsName(entries[size_t(k)]))
        packed.append(text);
    packed.append(texts.sliced(after));
    m_own = std::move(packed);
    m_packed = m_own;
}

void TReviewRow::SetTexts(const TTexts &texts)
{
    const QByteArray clues = EncodeClues(texts[tClues]);
    TTexts stored = texts;
    stored[tClues] = clues;
    const TPacking packing = Packing(stored);
    QByteArray packed(packing.Size, Qt::Uninitialized);
    Pack(packing, packed.data());
    m_own = std::move(packed);
    m_packed = m_own;
}

void TReviewRows::Clear()
{
    m_records.clear();
    if (m_blocks.size() > 1 || (!m_blocks.empty() && m_blocks.front().Size != BlockSize))
        m_blocks.clear();
    if (!m_blocks.empty())
        m_blocks.front().Used = 0;
}

quint32 TReviewRows::Place(qsizetype size)
{
    if (m_blocks.empty() || m_blocks.back().Size - m_blocks.back().Used < size) {
        // A row larger than a block has a block of its own.
        if (qint64(m_blocks.size()) >= (qint64(1) << 32) / BlockSize)
            qFatal("Review rows beyond 4 GiB of text");
        TBlock block;
        block.Size = std::max(size, BlockSize);
        block.Data.reset(new char[size_t(block.Size)]);
        m_blocks.push_back(std::move(block));
    }
    TBlock &block = m_blocks.back();
    const quint32 at = quint32(qint64(m_blocks.size() - 1) * BlockSize + block.Used);
    block.Used += size;
    return at;
}

void TReviewRows::Append(const TReviewRow::TTexts &texts, qsizetype room)
{
    const QByteArray clues = TReviewRow::EncodeClues(texts[TReviewRow::tClues]);
    TReviewRow::TTexts stored = texts;
    stored[TReviewRow::tClues] = clues;
    const TReviewRow::TPacking packing = TReviewRow::Packing(stored);
    room = std::clamp<qsizetype>(room, 0, std::numeric_limits<quint16>::max());
    TRecord record{Place(packing.Size + room), quint16(room), 0, TReviewRow::NoScore};
    record.Set(ctUnclassified, false, TReviewRow::rsReviewed);
    TReviewRow::Pack(packing, At(record.At));
    m_records.push_back(record);
}

void TReviewRows::Append(const TReviewRow &row)
{
    if (row.Packed().isEmpty()) {
        // A row without texts is stored with every length 0.
        Append(TReviewRow::TTexts{});
        m_records.back().Set(row.ImageIndex, row.Checked, row.State);
        m_records.back().Score = row.Score;
        return;
    }
    const QByteArrayView packed = row.Packed();
    TRecord record{Place(packed.size()), 0, 0, row.Score};
    record.Set(row.ImageIndex, row.Checked, row.State);
    std::memcpy(At(record.At), packed.data(), size_t(packed.size()));
    m_records.push_back(record);
}

void TReviewRows::Append(const TReviewRows &rows)
{
    Reserve(rows.Count());
    for (int i = 0; i < rows.Count(); ++i) {
        const QByteArrayView packed = rows.Packed(i);
        TRecord record = rows.Record(i);
        record.At = Place(packed.size());
        record.Room = 0;
        std::memcpy(At(record.At), packed.data(), size_t(packed.size()));
        m_records.push_back(record);
    }
}

void TReviewRows::Append(TReviewRows &&rows)
{
    if (rows.IsEmpty())
        return;
    if (m_records.empty())
        m_blocks.clear();
    // The other list's blocks follow this list's: its rows' places move by as many blocks.
    if (qint64(m_blocks.size() + rows.m_blocks.size()) > (qint64(1) << 32) / BlockSize)
        qFatal("Review rows beyond 4 GiB of text");
    const quint32 shift = quint32(qint64(m_blocks.size()) * BlockSize);
    Reserve(rows.Count());
    for (TRecord record : rows.m_records) {
        record.At += shift;
        m_records.push_back(record);
    }
    for (TBlock &block : rows.m_blocks)
        m_blocks.push_back(std::move(block));
    rows.m_blocks.clear();
    rows.m_records.clear();
}

TReviewRow TReviewRows::Row(int i) const
{
    TReviewRow row;
    const TRecord &record = Record(i);
    row.m_packed = Packed(i);
    row.ImageIndex = record.ImageIndex();
    row.Checked = record.Checked();
    row.State = record.State();
    row.Score = record.Score;
    return row;
}

QByteArrayView TReviewRows::Packed(int i) const
{
    const quint32 place = Record(i).At;
    const char *data = At(place);
    // The entries say how far the texts go.
    const QByteArrayView rest(data, m_blocks[size_t(place / BlockSize)].Used - place % BlockSize);
    return rest.first(TReviewRow::PackedSize(rest));
}

void TReviewRows::Update(int i, const TReviewRow &row)
{
    TRecord &record = Record(i);
    record.Set(row.ImageIndex, row.Checked, row.State);
    record.Score = row.Score;
    if (row.Packed().data() != At(record.At))
        SetPacked(i, row.Packed());
}

void TReviewRows::SetText(int i, int k, QByteArrayView text)
{
    TReviewRow row = Row(i);
    row.SetText(k, text);
    SetPacked(i, row.Packed());
}

void TReviewRows::SetPacked(int i, QByteArrayView packed)
{
    TRecord &record = Record(i);
    const qsizetype room = Packed(i).size() + record.Room;
    if (packed.size() <= room) {
        std::memmove(At(record.At), packed.data(), size_t(packed.size()));
        record.Room = quint16(std::min<qsizetype>(room - packed.size(), std::numeric_limits<quint16>::max()));
        return;
    }
    // Grown past its room: the row's texts go to the end, and the old bytes stay unused.
    record.At = Place(packed.size());
    record.Room = 0;
    std::memcpy(At(record.At), packed.data(), size_t(packed.size()));
}

TReviewModel::TReviewModel(QObject *parent) : QAbstractTableModel(parent) {}

int TReviewModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows.Count();
}

int TReviewModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TReviewModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.Count())
        return {};
    const TReviewRow row = m_rows.Row(index.row());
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
    if (index.isValid() && index.column() == colFrom && index.row() < m_rows.Count() &&
        m_rows.Record(index.row()).State() != TReviewRow::rsReceived)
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
    if (m_rows.IsEmpty())
        return;
    beginResetModel();
    m_rows = TReviewRows();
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
    const int first = m_rows.Count();
    m_rows.Reserve(rows.size());
    for (const TReviewRow &row : rows)
        m_rows.Append(row);
    RowsAppended(first);
}

void TReviewModel::AddRows(const TReviewRows &rows)
{
    if (rows.IsEmpty())
        return;
    const int first = m_rows.Count();
    m_rows.Append(rows);
    RowsAppended(first);
}

void TReviewModel::AddRows(TReviewRows &&rows)
{
    if (rows.IsEmpty())
        return;
    const int first = m_rows.Count();
    m_rows.Append(std::move(rows));
    RowsAppended(first);
}

void TReviewModel::RowsAppended(int first)
{
    if (m_sorted)
        return InsertSorted(first);
    // The view learns of the rows as they go in, the texts being in place already.
    std::vector<TReviewRows::TRecord> &records = m_rows.Records();
    const std::vector<TReviewRows::TRecord> added(records.cbegin() + first, records.cend());
    records.resize(size_t(first));
    beginInsertRows(QModelIndex(), first, first + int(added.size()) - 1);
    records.insert(records.end(), added.cbegin(), added.cend());
    endInsertRows();
    if (m_preparedColumn < 0)
        return;
    // The new rows in order among themselves, ties as they came, then merged into the order so
    // far, which takes the earlier row first on a tie: what a sort of the whole list gives.
    for (int i = first; i < m_rows.Count(); ++i)
        m_prepared.append(i);
    for (int i = first; i < m_rows.Count() && m_preparedByNumber; ++i) {
        const std::optional<qint64> number = PreparedNumber(i);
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
    const auto before = [this, column = m_preparedColumn](int a, int b) { return Before(a, b, column); };
    std::stable_sort(m_prepared.begin() + first, m_prepared.end(), before);
    std::inplace_merge(m_prepared.begin(), m_prepared.begin() + first, m_prepared.end(), before);
}

std::optional<qint64> TReviewModel::PreparedNumber(int i) const
{
    // Sizes other than "-" and scores compare as numbers, the biggest first.
    if (m_preparedColumn == colScore)
        return m_rows.Record(i).Score;
    const QByteArrayView unknown("-");
    const QByteArrayView size = m_rows.Text(i, TReviewRow::tSize);
    if (m_preparedColumn == colSize && size != unknown)
        return size.toLongLong();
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
    for (int i = 0; i < m_rows.Count() && m_preparedByNumber; ++i) {
        const std::optional<qint64> number = PreparedNumber(i);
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

size_t TReviewModel::PreparedKey(int i) const
{
    const int k = m_preparedColumn < ColumnCount ? m_preparedColumn : colFile;
    return k == colScore ? size_t(quint8(m_rows.Record(i).Score)) : qHash(m_rows.Text(i, k));
}

void TReviewModel::InsertSorted(int first)
{
    EndPreparedSort();
    std::vector<TReviewRows::TRecord> &records = m_rows.Records();
    const int n = first;
    const int k = m_rows.Count() - first;
    const int column = m_sortColumn;
    // The new rows in the list's order, ties in the order they came; then each one's place: after
    // every row of the list it does not go before, as a sort of the whole list would put it.
    std::vector<int> order(static_cast<size_t>(k));
    for (int j = 0; j < k; ++j)
        order[size_t(j)] = n + j;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return Before(a, b, column); });
    std::vector<int> places(static_cast<size_t>(k));
    int groups = 0;
    int from = 0;
    for (int j = 0; j < k; ++j) {
        const int row = order[size_t(j)];
        int count = n - from;
        while (count > 0) {
            const int step = count / 2;
            if (!Before(row, from + step, column)) {
                from += step + 1;
                count -= step + 1;
            } else {
                count = step;
            }
        }
        places[size_t(j)] = from;
        groups += j == 0 || places[size_t(j)] != places[size_t(j - 1)];
    }
    // The new records in that order, off the list until they go in.
    std::vector<TReviewRows::TRecord> added(static_cast<size_t>(k));
    for (int j = 0; j < k; ++j)
        added[size_t(j)] = records[size_t(order[size_t(j)])];
    // A few runs of new rows go in one by one, each moving the rows after it; many, spread over a
    // long list, join its end and then take their places in one pass, as one change of layout.
    if (groups == 1 || qint64(groups) * (n - places.front()) <= InPlaceMoves) {
        records.resize(size_t(n));
        int inserted = 0;
        for (int j = 0; j < k;) {
            int last = j;
            while (last + 1 < k && places[size_t(last + 1)] == places[size_t(j)])
                ++last;
            const int at = places[size_t(j)] + inserted;
            beginInsertRows(QModelIndex(), at, at + last - j);
            records.insert(records.begin() + at, added.begin() + j, added.begin() + last + 1);
            endInsertRows();
            inserted += last - j + 1;
            j = last + 1;
        }
        return;
    }
    std::copy(added.cbegin(), added.cend(), records.begin() + n);
    beginInsertRows(QModelIndex(), n, n + k - 1);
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
            records[size_t(w)] = records[size_t(i--)];
        else
            records[size_t(w)] = added[size_t(j--)];
    }
    changePersistentIndexList(persistent, moved);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int TReviewModel::FindNumber(QByteArrayView number) const
{
    for (int i = 0; i < m_rows.Count(); ++i) {
        if (m_rows.Text(i, TReviewRow::tNumber) == number)
            return i;
    }
    return -1;
}

void TReviewModel::SetChecked(int i, bool checked)
{
    TReviewRows::TRecord &record = m_rows.Record(i);
    if (record.State() == TReviewRow::rsReceived)
        return;
    record.Set(record.ImageIndex(), checked, record.State());
    RowChanged(i);
}

void TReviewModel::SetImageIndex(int i, int imageIndex)
{
    TReviewRows::TRecord &record = m_rows.Record(i);
    record.Set(imageIndex, record.Checked(), record.State());
    RowChanged(i);
}

void TReviewModel::SetUID(int i, QByteArrayView uid)
{
    const size_t key = m_preparedColumn >= 0 ? PreparedKey(i) : 0;
    m_rows.SetText(i, TReviewRow::tUID, uid);
    if (m_preparedColumn >= 0 && PreparedKey(i) != key)
        EndPreparedSort();
    if (m_sorted && !InOrderAround(i, i + 1))
        m_sorted = false;
    RowChanged(i);
}

void TReviewModel::ChangeAllRows(const std::function<void(TReviewRow &)> &change)
{
    ChangeRows(0, m_rows.Count(), change);
}

void TReviewModel::ChangeRows(int first, int last, const std::function<void(TReviewRow &)> &change)
{
    first = std::max(first, 0);
    last = std::min(last, m_rows.Count());
    if (first >= last)
        return;
    // A change to what the prepared order rests on leaves it to the Sort to work out.
    bool keysKept = true;
    for (int i = first; i < last; ++i) {
        const size_t key = m_preparedColumn >= 0 ? PreparedKey(i) : 0;
        // The row reads the list's bytes; a text it sets is its own until Update stores it.
        TReviewRow row = m_rows.Row(i);
        change(row);
        m_rows.Update(i, row);
        keysKept = keysKept && (m_preparedColumn < 0 || PreparedKey(i) == key);
    }
    if (!keysKept)
        EndPreparedSort();
    // A change that moves a row out of order leaves the list unsorted, not wrongly merged into.
    if (m_sorted && !InOrderAround(first, last))
        m_sorted = false;
    Q_EMIT dataChanged(index(first, 0), index(last - 1, ColumnCount - 1));
}

bool TReviewModel::InOrderAround(int first, int last) const
{
    const int end = std::min(last + 1, m_rows.Count());
    for (int i = std::max(first, 1); i < end; ++i) {
        if (Compare(i - 1, i, m_sortColumn) > 0)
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
    const int n = m_rows.Count();
    QList<int> order;
    order.reserve(n);
    if (k == colScore) {
        // Highest score first, rows without one last; ties keep the list's order.
        std::vector<std::pair<int, int>> keys(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            keys[size_t(i)] = {-int(m_rows.Record(i).Score), i};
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
        bool allKnown = true;
        for (int i = 0; i < n; ++i) {
            const QByteArrayView size = m_rows.Text(i, TReviewRow::tSize);
            keys[size_t(i)] = {size.toLongLong(), size != unknown, i};
            allKnown = allKnown && keys[size_t(i)].Known;
        }
        if (allKnown) {
            // Numbers alone are a strict order: sorted in place, ties by their row numbers, with
            // no second copy of a large list's keys.
            std::sort(keys.begin(), keys.end(), [](const TSizeKey &a, const TSizeKey &b) {
                return a.Value != b.Value ? a.Value > b.Value : a.Row < b.Row;
            });
        } else {
            // Stable, not in place: numbers and "-" mixed need not form a strict order.
            std::stable_sort(keys.begin(), keys.end(), [this](const TSizeKey &a, const TSizeKey &b) {
                if (a.Known && b.Known)
                    return a.Value > b.Value;
                return Bytes::CompareFoldingAtoZ(m_rows.Text(a.Row, TReviewRow::tSize),
                                                 m_rows.Text(b.Row, TReviewRow::tSize)) < 0;
            });
        }
        for (const TSizeKey &key : keys)
            order.append(key.Row);
        return order;
    }
    std::vector<TTextKey> keys(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const QByteArrayView text = m_rows.Text(i, k);
        keys[size_t(i)] = {FoldedWord(text.data(), std::min<qsizetype>(text.size(), 8)),
                           quint32(std::min<qsizetype>(text.size(), std::numeric_limits<quint32>::max())), i};
    }
    SortTextKeys(keys.data(), keys.data() + keys.size(), 0, k);
    for (const TTextKey &key : keys)
        order.append(key.Row);
    return order;
}

void TReviewModel::SortTextKeys(TTextKey *first, TTextKey *last, qsizetype depth, int k) const
{
    // The bytes the words so far cover. Among equal words, a text that ends within them goes
    // first, the shorter first, and one that goes on after them; equal texts keep the list's order.
    const qsizetype covered = 8 * (depth + 1);
    const auto rank = [covered](const TTextKey &key) { return std::min<qsizetype>(key.Length, covered + 1); };
    std::sort(first, last, [&rank](const TTextKey &a, const TTextKey &b) {
        if (a.Word != b.Word)
            return a.Word < b.Word;
        if (rank(a) != rank(b))
            return rank(a) < rank(b);
        return a.Row < b.Row;
    });
    // Texts that tie and go on are decided by their next eight bytes; past a few words, by their
    // whole bytes, so a list of long equal texts does not read them eight bytes a pass.
    for (TTextKey *run = first; run != last;) {
        TTextKey *end = run + 1;
        while (end != last && end->Word == run->Word && rank(*end) == rank(*run))
            ++end;
        if (end - run > 1 && run->Length > covered) {
            if (depth + 1 < MaxKeyWords) {
                // A recipient or an attachment name that many rows share is one text in the
                // list: those rows are equal, and already in the list's order.
                const QByteArrayView shared = m_rows.Text(run->Row, k);
                bool same = true;
                for (TTextKey *key = run; key != end; ++key) {
                    // The rows of a run lie anywhere in the list: each is asked for a few ahead.
                    if (end - key > PrefetchAhead)
                        m_rows.Prefetch(key[PrefetchAhead].Row);
                    const QByteArrayView text = m_rows.Text(key->Row, k);
                    same = same && text.data() == shared.data() && text.size() == shared.size();
                    key->Word =
                        FoldedWord(text.data() + covered, std::clamp<qsizetype>(text.size() - covered, 0, 8));
                }
                if (!same)
                    SortTextKeys(run, end, depth + 1, k);
            } else {
                std::sort(run, end, [this, k](const TTextKey &a, const TTextKey &b) {
                    const int result =
                        Bytes::CompareFoldingAtoZ(m_rows.Text(a.Row, k), m_rows.Text(b.Row, k));
                    return result != 0 ? result < 0 : a.Row < b.Row;
                });
            }
        }
        run = end;
    }
}

void TReviewModel::Sort()
{
    if (m_rows.Count() < 2) {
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
    // Worked out as the rows came, when it was prepared for this column.
    const bool prepared = m_preparedColumn == m_sortColumn && m_prepared.size() == m_rows.Count();
    QList<int> order = prepared ? std::exchange(m_prepared, QList<int>()) : SortedOrder(m_sortColumn);
    EndPreparedSort();
    // Where the few rows the view holds on to go: one pass over the order, not a second array.
    QHash<int, int> moved;
    for (const QModelIndex &old : before)
        moved.insert(old.row(), -1);
    for (int i = 0; !moved.isEmpty() && i < order.size(); ++i) {
        const auto it = moved.find(order.at(i));
        if (it != moved.end())
            *it = i;
    }
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex &old : before)
        after.append(index(moved.value(old.row()), old.column()));
    // Row i takes the row order[i] named, along the permutation's cycles: each entry is marked done
    // (made negative) as its row arrives, so no second copy of a large list, nor of its order, is
    // needed.
    TReviewRows::TRecord *rows = m_rows.Records().data();
    int *from = order.data();
    for (int i = 0; i < int(order.size()); ++i) {
        if (from[i] < 0)
            continue;
        const TReviewRows::TRecord first = rows[i];
        for (int j = i;;) {
            const int source = from[j];
            from[j] = ~source;
            if (source == i) {
                rows[j] = first;
                break;
            }
            rows[j] = rows[source];
            j = source;
        }
    }
    order = QList<int>();
    changePersistentIndexList(before, after);
    m_sorted = true;
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    Q_EMIT Sorted();
}

int TReviewModel::HSListView1Compare(const TReviewRow &a, const TReviewRow &b, int sortColumn)
{
    const int k = sortColumn >= 0 && sortColumn < ColumnCount ? sortColumn : colFile;
    return CompareTexts(k == colScore ? QByteArrayView() : a.Text(k), a.Score,
                        k == colScore ? QByteArrayView() : b.Text(k), b.Score, sortColumn);
}

int TReviewModel::Compare(int a, int b, int sortColumn) const
{
    const int k = sortColumn >= 0 && sortColumn < ColumnCount ? sortColumn : colFile;
    return CompareTexts(k == colScore ? QByteArrayView() : m_rows.Text(a, k), m_rows.Record(a).Score,
                        k == colScore ? QByteArrayView() : m_rows.Text(b, k), m_rows.Record(b).Score,
                        sortColumn);
}

int TReviewModel::CompareTexts(QByteArrayView a, qint8 scoreA, QByteArrayView b, qint8 scoreB, int sortColumn)
{
    // Any other column number sorts by the last column, as the list always has.
    const int k = sortColumn >= 0 && sortColumn < ColumnCount ? sortColumn : colFile;
    if (k == colScore)
        return scoreA < scoreB ? 1 : (scoreA > scoreB ? -1 : 0);
    const QByteArrayView unknown("-");
    if (k == colSize && a != unknown && b != unknown)
        return a.toLongLong() < b.toLongLong() ? 1 : 0;
    return Bytes::CompareFoldingAtoZ(a, b);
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

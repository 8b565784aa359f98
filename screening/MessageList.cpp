/*
 * Reads LIST and UIDL answers, whether fed piece by piece or whole, into compact storage of
 * message numbers, sizes and unique ids by position. TLines splits the pieces into lines across
 * piece boundaries and keeps back each line until the next one arrives, so the closing line is
 * never handed on. A number or size whose decimal text its value gives back is stored as a
 * quint32; any other text goes to m_keptText, found through TKept entries sorted by position. The
 * order is BeginList, AddList, EndList, then BeginUids, AddUids, EndUids, because each UIDL line
 * is checked against the LIST number at its position.
 */
#include "screening/MessageList.h"

#include "gateway/HeaderUtils.h"

#include <algorithm>
#include <cstring>

namespace {

// Lines a status line such as "+OK 3 messages" announces, as room to make before they come. Only
// a hint: a server that says less or more costs a larger vector or some unused room.
size_t AnnouncedLines(QByteArrayView status)
{
    // Caps the hint at 1 << 22 lines, so a status line announcing a huge count reserves bounded
    // room.
    constexpr size_t Most = 1 << 22;
    if (!status.startsWith("+OK "))
        return 0;
    size_t count = 0;
    // Reads digits up to the first other byte: "+OK 12 messages" gives 12, and "+OK" without a
    // blank gives 0.
    for (qsizetype i = 4; i < status.size() && status[i] >= '0' && status[i] <= '9'; ++i) {
        count = count * 10 + size_t(status[i] - '0');
        if (count > Most)
            return Most;
    }
    return count;
}

// Shorter first, then byte by byte: for decimal numbers without leading zeros this is their
// numeric order, the order a LIST answer gives, so the usual answer is found sorted as it is.
int CompareText(QByteArrayView a, QByteArrayView b)
{
    // "9" against "10" compares sizes 1 and 2 and returns -1, which puts 9 first as numbers would.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return std::memcmp(a.data(), b.data(), size_t(a.size()));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Lines across pieces

void TMessageList::TLines::Reset(int skip)
{
    m_partial.clear();
    m_held.clear();
    m_holding = false;
    m_afterCr = false;
    // Skip counts lines dropped before any is held, such as 1 for the status line when a whole
    // answer is fed.
    m_skip = skip;
}

template <typename Take> void TMessageList::TLines::Ended(QByteArrayView line, Take take)
{
    if (m_skip > 0) {
        --m_skip;
        return;
    }
    // A line is handed on once the next one shows it is not the last.
    if (m_holding)
        take(QByteArrayView(m_held.data(), qsizetype(m_held.size())));
    m_held.assign(line.data(), size_t(line.size()));
    m_holding = true;
}

template <typename Take> void TMessageList::TLines::Feed(QByteArrayView piece, Take take)
{
    const char *const data = piece.data();
    const qsizetype end = piece.size();
    qsizetype i = 0;
    // A CR that ended the last piece and the LF that starts this one are one line end.
    if (m_afterCr && end > 0 && data[0] == '\n')
        i = 1;
    m_afterCr = false;
    while (i < end) {
        qsizetype j = i;
        // A line ends at LF, at CR or at CRLF, so a lone CR also ends a line, and "\r\r" yields an
        // empty line.
        while (j < end && data[j] != '\n' && data[j] != '\r')
            ++j;
        if (j == end) {
            // Text without a line end waits in m_partial for the next piece.
            m_partial.append(data + i, size_t(end - i));
            return;
        }
        if (m_partial.empty()) {
            // When the whole line lies within this piece, it is handed on without a copy.
            Ended(QByteArrayView(data + i, j - i), take);
        } else {
            m_partial.append(data + i, size_t(j - i));
            Ended(QByteArrayView(m_partial.data(), qsizetype(m_partial.size())), take);
            m_partial.clear();
        }
        if (data[j] == '\n') {
            i = j + 1;
        } else if (j + 1 < end) {
            i = data[j + 1] == '\n' ? j + 2 : j + 1;
        } else {
            // A CR at the very end of a piece leaves it open whether an LF follows, which the next
            // Feed settles.
            m_afterCr = true;
            i = end;
        }
    }
}

template <typename Take> void TMessageList::TLines::End(Take take)
{
    // Text left without a line end still counts as a line, and the line held after that is the one
    // Reset drops.
    if (!m_partial.empty())
        Ended(QByteArrayView(m_partial.data(), qsizetype(m_partial.size())), take);
    // What is held now is the closing line.
    Reset(0);
}

// ---------------------------------------------------------------------------------------------
// Numbers and sizes

void TMessageList::Clear()
{
    m_numbers = {};
    m_sizes = {};
    m_keptNumbers = {};
    m_keptSizes = {};
    m_keptText = {};
    m_byNumber = {};
    m_uids = {};
    m_uidEnds = {};
    m_lines.Reset(0);
    m_valid = false;
    // An empty list counts as ordered, so EndList sorts nothing unless ListLine found numbers out
    // of order.
    m_ordered = true;
}

TListedText TMessageList::Text(quint32 value, const std::vector<TKept> &kept, int position) const
{
    TListedText text;
    if (value == KeptAsText) {
        // This binary search finds the entry because Store adds entries in rising position order,
        // and KeptAsText in the slot promises that an entry exists.
        const auto found =
            std::lower_bound(kept.cbegin(), kept.cend(), quint32(position),
                             [](const TKept &entry, quint32 wanted) { return entry.Position < wanted; });
        text.m_kept = m_keptText.constData() + found->Start;
        text.m_size = found->Length;
        return text;
    }
    // Digits are written backwards from the end of the buffer: 305 puts '5', '0', '3' in the last
    // three slots and m_start on '3'. The do-while turns 0 into "0".
    int start = int(sizeof text.m_digits);
    do {
        text.m_digits[--start] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    text.m_start = quint8(start);
    text.m_size = qsizetype(sizeof text.m_digits) - start;
    return text;
}

namespace {
// The value of a decimal text that its value gives back, or KeptAsText.
quint32 CompactValue(QByteArrayView text, quint32 keptAsText)
{
    // "007" stays text because 7 would give back "7". An empty text, one over ten digits, one with
    // any non-digit, or a value at or above the sentinel is also kept as text.
    if (text.isEmpty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return keptAsText;
    quint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return keptAsText;
        value = value * 10 + quint64(c - '0');
    }
    return value < keptAsText ? quint32(value) : keptAsText;
}
} // namespace

quint32 TMessageList::Store(QByteArrayView text, std::vector<TKept> &kept, int position)
{
    const quint32 value = CompactValue(text, KeptAsText);
    if (value == KeptAsText) {
        // Records the position, offset and length of the text, and the returned sentinel marks the
        // slot as kept.
        kept.push_back({quint32(position), quint32(m_keptText.size()), quint32(text.size())});
        m_keptText.append(text);
    }
    return value;
}

int TMessageList::CompareNumber(int position, quint32 value, QByteArrayView text) const
{
    const quint32 listed = NumberValue(position);
    if (listed != KeptAsText && value != KeptAsText)
        return listed < value ? -1 : listed > value ? 1 : 0;
    // If either side is kept text, the comparison is by text. This agrees with the numeric order
    // because compact values are canonical decimals.
    return CompareText(Number(position).View(), text);
}

bool TMessageList::NumberBefore(int a, int b) const
{
    const quint32 first = NumberValue(a);
    const quint32 second = NumberValue(b);
    if (first != KeptAsText && second != KeptAsText)
        return first < second;
    return CompareText(Number(a).View(), Number(b).View()) < 0;
}

// ---------------------------------------------------------------------------------------------
// LIST

void TMessageList::BeginList(QByteArrayView status)
{
    Clear();
    m_valid = true;
    const size_t announced = AnnouncedLines(status);
    // The announced count only reserves room; no later check holds the answer to it.
    m_sizes.reserve(announced);
}

void TMessageList::ListLine(QByteArrayView line)
{
    if (!m_valid)
        return;
    // Each line must be "number size" with both parts decimal; anything else makes the whole
    // listing invalid.
    const auto *blank = static_cast<const char *>(std::memchr(line.data(), ' ', size_t(line.size())));
    if (!blank) {
        m_valid = false;
        return;
    }
    const QByteArrayView number = line.first(blank - line.data());
    const QByteArrayView size = HeaderUtils::TrimView(line.sliced(number.size() + 1));
    if (!HeaderUtils::IsDecimal(number) || !HeaderUtils::IsDecimal(size)) {
        m_valid = false;
        return;
    }
    const int position = Count();
    // m_numbers stays empty while each number is its position plus one. For "1 10", "2 20", "5
    // 30", position 2 finds 5 where 3 was expected, so 1 and 2 are filled in first and then 5 is
    // stored.
    if (!m_numbers.empty() || CompactValue(number, KeptAsText) != quint32(position) + 1) {
        if (m_numbers.empty()) {
            m_numbers.reserve(m_sizes.capacity());
            for (int p = 0; p < position; ++p)
                m_numbers.push_back(quint32(p) + 1);
        }
        m_numbers.push_back(Store(number, m_keptNumbers, position));
    }
    m_sizes.push_back(Store(size, m_keptSizes, position));
    // Listed in their order, as usual, the numbers need no sort and no search for one listed twice.
    m_ordered = m_ordered && (position == 0 || NumberBefore(position - 1, position));
}

void TMessageList::AddList(QByteArrayView piece)
{
    m_lines.Feed(piece, [this](QByteArrayView line) { ListLine(line); });
}

bool TMessageList::EndList()
{
    m_lines.End([this](QByteArrayView line) { ListLine(line); });
    if (m_valid && !m_ordered) {
        m_byNumber.resize(m_sizes.size());
        for (quint32 p = 0; p < m_byNumber.size(); ++p)
            m_byNumber[p] = p;
        std::sort(m_byNumber.begin(), m_byNumber.end(),
                  [this](quint32 a, quint32 b) { return NumberBefore(int(a), int(b)); });
        // After the sort, each neighbour must come strictly before the next, so a number listed
        // twice, such as two 3s, makes the listing invalid.
        for (size_t k = 1; m_valid && k < m_byNumber.size(); ++k)
            m_valid = NumberBefore(int(m_byNumber[k - 1]), int(m_byNumber[k]));
    }
    if (!m_valid) {
        Clear();
        return false;
    }
    // Room beyond a quarter more than used was a status line's wrong count.
    if (m_sizes.capacity() > m_sizes.size() + m_sizes.size() / 4)
        m_sizes.shrink_to_fit();
    if (m_numbers.capacity() > m_numbers.size() + m_numbers.size() / 4)
        m_numbers.shrink_to_fit();
    m_keptText.squeeze();
    return true;
}

bool TMessageList::SetList(QByteArrayView answer)
{
    BeginList({});
    // This must come after BeginList, whose Clear resets the line splitter to skip nothing.
    m_lines.Reset(1); // the status line
    AddList(answer);
    return EndList();
}

// ---------------------------------------------------------------------------------------------
// UIDL

void TMessageList::BeginUids()
{
    m_uids = {};
    m_uidEnds = {};
    // A valid UIDL answer has exactly one line per listed message, so the LIST count is the
    // expected size.
    m_uidEnds.reserve(m_sizes.size());
    m_lines.Reset(0);
    m_uidsValid = true;
}

void TMessageList::UidLine(QByteArrayView line)
{
    const int position = int(m_uidEnds.size());
    // Lines are matched to LIST positions in order, and a line beyond the listed count makes the
    // ids invalid.
    if (!m_uidsValid || position >= Count()) {
        m_uidsValid = false;
        return;
    }
    // "number id"; a line without a blank is its own number and id.
    const auto *blank = static_cast<const char *>(std::memchr(line.data(), ' ', size_t(line.size())));
    const QByteArrayView number = blank ? line.first(blank - line.data()) : line;
    // Each id line must name the same number as the LIST line at its position.
    if (CompareNumber(position, CompactValue(number, KeptAsText), number) != 0) {
        m_uidsValid = false;
        return;
    }
    m_uids.append(blank ? line.sliced(number.size() + 1) : line);
    // Ids are stored back to back, each with its end offset: "ab" then "cde" give "abcde" with
    // ends 2 and 5.
    m_uidEnds.push_back(quint32(m_uids.size()));
}

void TMessageList::AddUids(QByteArrayView piece)
{
    m_lines.Feed(piece, [this](QByteArrayView line) { UidLine(line); });
}

bool TMessageList::EndUids()
{
    m_lines.End([this](QByteArrayView line) { UidLine(line); });
    // Fewer id lines than listed messages also fails.
    const bool valid = m_uidsValid && m_uidEnds.size() == m_sizes.size();
    if (!valid) {
        ClearUids();
        return false;
    }
    // Clearing the flag makes UidLine refuse further lines until BeginUids runs again.
    m_uidsValid = false;
    m_uids.squeeze();
    return true;
}

void TMessageList::ClearUids()
{
    m_uids = {};
    m_uidEnds = {};
    m_lines.Reset(0);
    m_uidsValid = false;
}

bool TMessageList::SetUids(QByteArrayView answer)
{
    BeginUids();
    // As in SetList, this reset must follow BeginUids, which resets the splitter to skip nothing.
    m_lines.Reset(1); // the status line
    AddUids(answer);
    return EndUids();
}

// ---------------------------------------------------------------------------------------------
// Reading

QByteArrayView TMessageList::Uid(int position) const
{
    // An empty view is returned for a position beyond the ids read, including when no UIDL answer
    // was kept.
    if (size_t(position) >= m_uidEnds.size())
        return {};
    const quint32 start = position > 0 ? m_uidEnds[size_t(position) - 1] : 0;
    return QByteArrayView(m_uids).sliced(start, m_uidEnds[size_t(position)] - start);
}

int TMessageList::Find(QByteArrayView number) const
{
    const quint32 value = CompactValue(number, KeptAsText);
    // Numbered as servers number: the number says the position. Each row's classification asks.
    if (m_numbers.empty() && value != KeptAsText)
        return value >= 1 && value <= quint32(Count()) ? int(value - 1) : -1;
    const auto before = [&](quint32 position, int) {
        return CompareNumber(int(position), value, number) < 0;
    };
    quint32 found = 0;
    // Without m_byNumber the positions are already in number order, so this lower-bound search
    // runs over the positions themselves.
    if (m_byNumber.empty()) {
        // Listed in order: the positions are the order.
        int low = 0;
        int high = Count();
        while (low < high) {
            const int middle = low + (high - low) / 2;
            if (before(quint32(middle), 0))
                low = middle + 1;
            else
                high = middle;
        }
        found = quint32(low);
    } else {
        const auto at = std::lower_bound(m_byNumber.cbegin(), m_byNumber.cend(), 0, before);
        if (at == m_byNumber.cend())
            return -1;
        found = *at;
    }
    // The lower bound only gives a candidate position, which must match the number exactly or -1
    // is returned.
    return int(found) < Count() && CompareNumber(int(found), value, number) == 0 ? int(found) : -1;
}

int TMessageList::FindUid(QByteArrayView uid) const
{
    // This is a linear scan that returns the first position with that id, or -1 when none matches
    // or no ids were read.
    for (int p = 0; p < int(m_uidEnds.size()); ++p) {
        if (Uid(p) == uid)
            return p;
    }
    return -1;
}

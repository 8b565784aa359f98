#include "screening/MessageList.h"

#include "gateway/HeaderUtils.h"

#include <algorithm>
#include <cstring>

namespace {

// The lines between the status line and the closing ".", each ended by CR LF, CR or LF alone, in
// one pass over the answer: a line is handed on once the next one shows it is not the last.
template <typename Line> void ForEachBodyLine(QByteArrayView text, Line line)
{
    const char *const data = text.data();
    const qsizetype end = text.size();
    qsizetype i = 0;
    qsizetype index = 0; // lines ended so far
    qsizetype heldStart = -1;
    qsizetype heldLength = 0;
    const auto ended = [&](qsizetype lineStart, qsizetype lineLength) {
        if (heldStart >= 0)
            line(heldStart, heldLength);
        if (index++ > 0) {
            heldStart = lineStart;
            heldLength = lineLength;
        }
    };
    // Searches for the next LF and for a CR before it: far quicker than a test of every byte. The LF
    // found is kept while CRs alone end the lines before it.
    qsizetype lfAt = -1;
    while (i < end) {
        if (lfAt < i) {
            const auto *lf = static_cast<const char *>(std::memchr(data + i, '\n', size_t(end - i)));
            lfAt = lf ? lf - data : end;
        }
        const auto *cr = static_cast<const char *>(std::memchr(data + i, '\r', size_t(lfAt - i)));
        if (cr) {
            const qsizetype crAt = cr - data;
            ended(i, crAt - i);
            i = crAt + 1 < end && data[crAt + 1] == '\n' ? crAt + 2 : crAt + 1;
        } else {
            ended(i, lfAt - i);
            i = lfAt + 1;
        }
    }
}

// The first blank of a line, or -1: one of these for every line of a listing.
qsizetype BlankIn(QByteArrayView line)
{
    const auto *blank = static_cast<const char *>(std::memchr(line.data(), ' ', size_t(line.size())));
    return blank ? blank - line.data() : -1;
}

// Lines in the answer: a listing of 100,000 messages gets its room at once.
size_t LineCount(const QByteArray &text)
{
    return size_t(std::count(text.cbegin(), text.cend(), '\n'));
}

// Shorter first, then byte by byte: for decimal numbers without leading zeros this is their
// numeric order, the order a LIST answer gives, so the usual answer is found sorted as it is.
bool NumberBefore(QByteArrayView a, QByteArrayView b)
{
    return a.size() != b.size() ? a.size() < b.size() : std::memcmp(a.data(), b.data(), size_t(a.size())) < 0;
}

} // namespace

void TMessageList::Clear()
{
    m_list.clear();
    m_uids.clear();
    m_messages = {};
    m_byNumber = {};
}

bool TMessageList::SetList(QByteArray answer)
{
    Clear();
    m_list = std::move(answer);
    m_list.squeeze();
    m_messages.reserve(LineCount(m_list));
    bool valid = true;
    // Listed in their order, as usual, the numbers need no sort and no search for one listed twice.
    bool ordered = true;
    QByteArrayView previous;
    ForEachBodyLine(m_list, [&](qsizetype start, qsizetype length) {
        const QByteArrayView line = QByteArrayView(m_list).sliced(start, length);
        const qsizetype blank = BlankIn(line);
        const QByteArrayView size =
            blank < 0 ? QByteArrayView() : HeaderUtils::TrimView(line.sliced(blank + 1));
        if (blank < 0 || !HeaderUtils::IsDecimal(line.first(blank)) || !HeaderUtils::IsDecimal(size)) {
            valid = false;
            return;
        }
        const QByteArrayView number = line.first(blank);
        ordered = ordered && (previous.isEmpty() || NumberBefore(previous, number));
        previous = number;
        TMessage message;
        message.Number = {quint32(start), quint32(blank)};
        message.Size = {quint32(size.data() - m_list.constData()), quint32(size.size())};
        m_messages.push_back(message);
    });
    m_byNumber.resize(m_messages.size());
    for (quint32 p = 0; p < m_byNumber.size(); ++p)
        m_byNumber[p] = p;
    if (valid && !ordered) {
        const auto before = [this](quint32 a, quint32 b) {
            return NumberBefore(Number(int(a)), Number(int(b)));
        };
        std::sort(m_byNumber.begin(), m_byNumber.end(), before);
        for (size_t k = 1; valid && k < m_byNumber.size(); ++k)
            valid = Number(int(m_byNumber[k - 1])) != Number(int(m_byNumber[k]));
    }
    if (!valid)
        Clear();
    return valid;
}

bool TMessageList::SetUids(QByteArray answer)
{
    m_uids = std::move(answer);
    m_uids.squeeze();
    int position = 0;
    bool valid = true;
    ForEachBodyLine(m_uids, [&](qsizetype start, qsizetype length) {
        if (!valid || position >= Count()) {
            valid = false;
            return;
        }
        // "number id"; a line without a blank is its own number and id.
        const QByteArrayView line = QByteArrayView(m_uids).sliced(start, length);
        const qsizetype blank = BlankIn(line);
        const QByteArrayView number = blank < 0 ? line : line.first(blank);
        if (number != Number(position)) {
            valid = false;
            return;
        }
        m_messages[position++].Uid = blank < 0
                                         ? TSpan{quint32(start), quint32(length)}
                                         : TSpan{quint32(start + blank + 1), quint32(length - blank - 1)};
    });
    valid = valid && position == Count();
    if (!valid) {
        m_uids.clear();
        for (TMessage &message : m_messages)
            message.Uid = {};
    }
    return valid;
}

int TMessageList::Find(QByteArrayView number) const
{
    const auto found = std::lower_bound(m_byNumber.cbegin(), m_byNumber.cend(), number,
                                        [this](quint32 position, QByteArrayView wanted) {
                                            return NumberBefore(Number(int(position)), wanted);
                                        });
    return found != m_byNumber.cend() && Number(int(*found)) == number ? int(*found) : -1;
}

int TMessageList::FindUid(QByteArrayView uid) const
{
    for (int p = 0; p < Count(); ++p) {
        if (Uid(p) == uid)
            return p;
    }
    return -1;
}

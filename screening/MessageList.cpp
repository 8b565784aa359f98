#include "screening/MessageList.h"

#include "gateway/HeaderUtils.h"

#include <algorithm>

namespace {

// The lines between the status line and the closing ".", each ended by CR LF, CR or LF alone.
template <typename Line> void ForEachBodyLine(QByteArrayView text, Line line)
{
    std::vector<std::pair<qsizetype, qsizetype>> lines;
    // Room for every line at once: a listing of 100,000 messages would otherwise regrow it often.
    lines.reserve(size_t(text.count('\n')) + 1);
    const qsizetype end = text.size();
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < end) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        lines.emplace_back(start, i - start);
        i += (c == '\r' && i + 1 < end && text[i + 1] == '\n') ? 2 : 1;
        start = i;
    }
    if (start < end)
        lines.emplace_back(start, end - start);
    for (size_t k = 1; k + 1 < lines.size(); ++k)
        line(lines[k].first, lines[k].second);
}

// Shorter first, then byte by byte: for decimal numbers without leading zeros this is their
// numeric order, the order a LIST answer gives, so the usual answer is found sorted as it is.
bool NumberBefore(QByteArrayView a, QByteArrayView b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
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
    m_messages.reserve(size_t(m_list.count('\n')));
    bool valid = true;
    ForEachBodyLine(m_list, [&](qsizetype start, qsizetype length) {
        const QByteArrayView line = QByteArrayView(m_list).sliced(start, length);
        const qsizetype blank = line.indexOf(' ');
        const QByteArrayView size =
            blank < 0 ? QByteArrayView() : HeaderUtils::TrimView(line.sliced(blank + 1));
        if (blank < 0 || !HeaderUtils::IsDecimal(line.first(blank)) || !HeaderUtils::IsDecimal(size)) {
            valid = false;
            return;
        }
        TMessage message;
        message.Number = {quint32(start), quint32(blank)};
        message.Size = {quint32(size.data() - m_list.constData()), quint32(size.size())};
        m_messages.push_back(message);
    });
    m_byNumber.resize(m_messages.size());
    for (quint32 p = 0; p < m_byNumber.size(); ++p)
        m_byNumber[p] = p;
    const auto before = [this](quint32 a, quint32 b) { return NumberBefore(Number(int(a)), Number(int(b))); };
    if (!std::is_sorted(m_byNumber.begin(), m_byNumber.end(), before))
        std::sort(m_byNumber.begin(), m_byNumber.end(), before);
    for (size_t k = 1; valid && k < m_byNumber.size(); ++k)
        valid = Number(int(m_byNumber[k - 1])) != Number(int(m_byNumber[k]));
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
        const qsizetype blank = line.indexOf(' ');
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

/*
 * Byte helpers for QByteArray and views: trimming the codes 0 to 32, splitting on one separator,
 * taking the N-th token, comparing while folding only ASCII letters, and decoding header bytes for
 * display. Trim is built on TrimView.
 */
#include "base/Bytes.h"

#include <QStringDecoder>

#include <algorithm>

namespace Bytes {

namespace {

bool IsTrimmed(char c)
{
    // Through uchar, bytes above 127 compare as large, not negative, so they are never trimmed.
    return uchar(c) <= ' ';
}

} // namespace

QByteArrayView TrimView(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsTrimmed(text[begin]))
        ++begin;
    while (end > begin && IsTrimmed(text[end - 1]))
        --end;
    // An all-blank text gives begin equal to end, which is an empty view.
    return text.sliced(begin, end - begin);
}

QByteArray Trim(const QByteArray &text)
{
    const QByteArrayView kept = TrimView(text);
    // mid() shares the text when nothing is trimmed.
    return text.mid(kept.data() - text.constData(), kept.size());
}

QList<QByteArrayView> SplitViews(QByteArrayView text, char separator)
{
    QList<QByteArrayView> runs;
    qsizetype start = 0;
    // "a,,b" split on ',' gives "a", "" and "b"; a trailing separator adds an empty last run, and
    // an empty text gives one empty run.
    for (qsizetype end; (end = text.indexOf(separator, start)) >= 0; start = end + 1)
        runs.append(text.sliced(start, end - start));
    runs.append(text.sliced(start));
    return runs;
}

// Token("u#h", '#', 1) is "h", and Token("u", '#', 1) is empty. With n of 0, a text without the
// separator comes back whole.
QByteArray Token(const QByteArray &text, char separator, int n)
{
    qsizetype start = 0;
    for (int i = 0; i < n; ++i) {
        const qsizetype next = text.indexOf(separator, start);
        if (next < 0)
            return QByteArray();
        start = next + 1;
    }
    const qsizetype end = text.indexOf(separator, start);
    return text.mid(start, end < 0 ? -1 : end - start);
}

int CompareFoldingAtoZ(QByteArrayView a, QByteArrayView b)
{
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        const int diff = int(static_cast<unsigned char>(FoldAtoZ(a.at(i)))) -
                         int(static_cast<unsigned char>(FoldAtoZ(b.at(i))));
        if (diff != 0)
            return diff;
    }
    // With equal common bytes the shorter sorts first, so "AB" comes before "abc".
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

QString DisplayText(QByteArrayView bytes)
{
    if (bytes.isValidUtf8())
        return QString::fromUtf8(bytes);
    // Windows-1252 is used when the decoder is available; otherwise the bytes are read as Latin-1.
    QStringDecoder windows1252("windows-1252");
    if (windows1252.isValid())
        return windows1252.decode(bytes);
    return QString::fromLatin1(bytes);
}

} // namespace Bytes

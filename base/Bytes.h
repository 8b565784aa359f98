#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

// Byte and text helpers that every folder uses. Protocol lines and header values stay bytes; they
// become text only for display.
namespace Bytes {

// Without the codes 0 to 32 at either end, as the protocol and the header routines trim.
QByteArray Trim(const QByteArray &text);
// The same without a copy: a view into the text.
QByteArrayView TrimView(QByteArrayView text);
// The runs between separators, as views into the text (which must outlive them); like
// QByteArray::split, without copying.
QList<QByteArrayView> SplitViews(QByteArrayView text, char separator);
// Run of characters after the N-th separator and before the next one.
QByteArray Token(const QByteArray &text, char separator, int n);
// Only a to z folded to upper case, as the lists and the review compare.
inline char FoldAtoZ(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}
// Byte-wise comparison that folds only a to z: negative, 0 or positive.
int CompareFoldingAtoZ(QByteArrayView a, QByteArrayView b);
// Header bytes as text: UTF-8 when valid, otherwise Windows-1252.
QString DisplayText(QByteArrayView bytes);

} // namespace Bytes

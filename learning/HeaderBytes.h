#pragma once

// Byte-level helpers shared by the header tokenizer's units (HeaderTokens.cpp, ReceivedTokens.cpp):
// byte classes in one table, searches and comparisons without Qt's out-of-line calls, lower-casing
// eight bytes at a time, a byte buffer reused from header to header, and the token list's adding.
// Inline: the tokenizer calls them at nearly every byte of a header.

#include "learning/HeaderTokens.h"

#include <QByteArrayView>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace HeaderTokens::ByteScan {

// A literal's view with its length known at compile time (no search for its end).
constexpr QByteArrayView operator""_v(const char *text, size_t length)
{
    return QByteArrayView(text, qsizetype(length));
}

inline char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}

// Byte classes in one table: the loops over a header's bytes ask for them at every byte.
enum : uchar
{
    ClassAlnum = 1,
    ClassDigit = 2,
    ClassHost = 4, // letters, digits, '.', '-', '_'
    ClassSpace = 8,
    ClassWord = 16, // letters, digits and any byte from 0x80 up
    ClassDot = 32,
    ClassHostLetter = 64, // a host byte that is neither a digit nor a dot
    ClassFieldWord = 128, // a host byte or any byte from 0x80 up
};

constexpr std::array<uchar, 256> MakeClasses()
{
    std::array<uchar, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        const bool digit = c >= '0' && c <= '9';
        const bool alnum = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        uchar k = 0;
        k |= alnum ? ClassAlnum : 0;
        k |= digit ? ClassDigit : 0;
        k |= alnum || c == '.' || c == '-' || c == '_' ? ClassHost : 0;
        k |= c == ' ' || c == '\t' || c == '\r' || c == '\n' ? ClassSpace : 0;
        k |= alnum || c >= 0x80 ? ClassWord : 0;
        k |= c == '.' ? ClassDot : 0;
        k |= (alnum && !digit) || c == '-' || c == '_' ? ClassHostLetter : 0;
        k |= alnum || c == '.' || c == '-' || c == '_' || c >= 0x80 ? ClassFieldWord : 0;
        classes[size_t(c)] = k;
    }
    return classes;
}

inline constexpr std::array<uchar, 256> Classes = MakeClasses();

inline bool Is(char c, uchar classes)
{
    return (Classes[uchar(c)] & classes) != 0;
}

inline bool IsAlnum(char c)
{
    return Is(c, ClassAlnum);
}

inline bool IsDigit(char c)
{
    return Is(c, ClassDigit);
}

// Letters of any script count as word bytes: UTF-8 and 8-bit words stay whole.
inline bool IsWordByte(char c)
{
    return Is(c, ClassWord);
}

inline bool IsHostByte(char c)
{
    return Is(c, ClassHost);
}

inline bool IsSpace(char c)
{
    return Is(c, ClassSpace);
}

// Below this many bytes a backward search is a plain loop: most look for the last dot of a
// domain, a few bytes from its end, sooner than a call to the C library's search returns.
constexpr qsizetype ShortSearch = 32;

// Searches for one byte, inline: Qt's general search costs more than the short fields it scans.
inline qsizetype IndexOf(QByteArrayView v, char c, qsizetype from = 0)
{
    if (from >= v.size())
        return -1;
    const void *found = std::memchr(v.data() + from, c, size_t(v.size() - from));
    return found ? static_cast<const char *>(found) - v.data() : -1;
}

// The last c at or before from.
inline qsizetype LastIndexOf(QByteArrayView v, char c, qsizetype from)
{
    const qsizetype n = std::min(from, v.size() - 1) + 1;
    if (n <= 0)
        return -1;
    if (n < ShortSearch) {
        const char *const bytes = v.data();
        for (qsizetype i = n - 1; i >= 0; --i)
            if (bytes[i] == c)
                return i;
        return -1;
    }
    const void *found = memrchr(v.data(), c, size_t(n));
    return found ? static_cast<const char *>(found) - v.data() : -1;
}

inline qsizetype LastIndexOf(QByteArrayView v, char c)
{
    return LastIndexOf(v, c, v.size() - 1);
}

inline qsizetype IndexOf(QByteArrayView v, QByteArrayView needle)
{
    for (qsizetype i = IndexOf(v, needle.front()); i >= 0 && i + needle.size() <= v.size();
         i = IndexOf(v, needle.front(), i + 1))
        if (std::memcmp(v.data() + i, needle.data(), size_t(needle.size())) == 0)
            return i;
    return -1;
}

inline bool Contains(QByteArrayView v, QByteArrayView needle)
{
    return IndexOf(v, needle) >= 0;
}

inline QByteArrayView Trimmed(QByteArrayView v)
{
    const char *begin = v.data();
    const char *end = begin + v.size();
    while (begin < end && IsSpace(*begin))
        ++begin;
    while (end > begin && IsSpace(end[-1]))
        --end;
    return QByteArrayView(begin, end - begin);
}

// Eight bytes lower-cased at once: each byte from 'A' to 'Z' gains 0x20; bytes from 0x80 up
// stay as they are.
inline quint64 LowerWord(quint64 w)
{
    constexpr quint64 Ones = 0x0101010101010101ULL;
    const quint64 low7 = w & (0x7F * Ones);
    const quint64 atLeastA = low7 + (0x80 - 'A') * Ones; // high bit set from 'A' up
    const quint64 aboveZ = low7 + (0x7F - 'Z') * Ones;   // high bit set above 'Z'
    const quint64 upper = atLeastA & ~aboveZ & ~w & (0x80 * Ones);
    return w | upper >> 2;
}

inline quint64 Load64(const char *p)
{
    quint64 w;
    std::memcpy(&w, p, 8);
    return w;
}

inline quint32 Load32(const char *p)
{
    quint32 w;
    std::memcpy(&w, p, 4);
    return w;
}

// Whether text, lower-cased, is lower: a word at a time, as every field's name is compared.
inline bool EqualsLower(QByteArrayView text, QByteArrayView lower)
{
    const qsizetype n = text.size();
    if (n != lower.size())
        return false;
    const char *const a = text.data();
    const char *const b = lower.data();
    if (n >= 8) {
        for (qsizetype k = 0; k + 8 < n; k += 8)
            if (LowerWord(Load64(a + k)) != Load64(b + k))
                return false;
        return LowerWord(Load64(a + n - 8)) == Load64(b + n - 8);
    }
    if (n >= 4)
        return LowerWord(Load32(a)) == Load32(b) && LowerWord(Load32(a + n - 4)) == Load32(b + n - 4);
    for (qsizetype i = 0; i < n; ++i)
        if (Lower(a[i]) != b[i])
            return false;
    return true;
}

// Bytes reused from header to header: appends without QByteArray's out-of-line calls and
// sharing checks, which cost more than the few bytes a token takes.
class TBuffer
{
  public:
    void Clear() { Length = 0; }
    bool IsEmpty() const { return Length == 0; }
    qsizetype Size() const { return Length; }
    char Back() const { return Bytes[size_t(Length - 1)]; }
    // Room for n more bytes after the current ones.
    char *Reserve(qsizetype n)
    {
        if (qsizetype(Bytes.size()) < Length + n)
            Bytes.resize(size_t(std::max<qsizetype>(2 * (Length + n), 256)));
        return Bytes.data() + Length;
    }
    void Grow(qsizetype n) { Length += n; }
    void Append(char c)
    {
        *Reserve(1) = c;
        ++Length;
    }
    void Append(QByteArrayView v)
    {
        if (v.isEmpty())
            return;
        std::memcpy(Reserve(v.size()), v.data(), size_t(v.size()));
        Length += v.size();
    }
    QByteArrayView View() const { return QByteArrayView(Bytes.data(), Length); }
    operator QByteArrayView() const { return View(); }

  private:
    std::vector<char> Bytes;
    qsizetype Length = 0;
};

// Lower-cased copy into a small reusable buffer.
inline QByteArrayView ToLower(QByteArrayView text, TBuffer &buffer)
{
    buffer.Clear();
    char *out = buffer.Reserve(text.size());
    const char *in = text.data();
    const qsizetype n = text.size();
    qsizetype i = 0;
    for (; i + 8 <= n; i += 8) {
        quint64 w;
        std::memcpy(&w, in + i, 8);
        w = LowerWord(w);
        std::memcpy(out + i, &w, 8);
    }
    if (i < n && n >= 8) {
        // The last word again, overlapping: the bytes it writes twice come out the same.
        const quint64 w = LowerWord(Load64(in + n - 8));
        std::memcpy(out + n - 8, &w, 8);
    } else {
        for (; i < n; ++i)
            out[i] = Lower(in[i]);
    }
    buffer.Grow(n);
    return buffer;
}

// The registered domain of a host or mail domain: its last two labels, three under a country's
// second level ("example.co.uk"); empty when it has no dot.
inline QByteArrayView RegisteredDomain(QByteArrayView domain)
{
    const qsizetype last = LastIndexOf(domain, '.');
    if (last <= 0)
        return {};
    qsizetype dot = LastIndexOf(domain, '.', last - 1);
    if (dot > 0 && domain.size() - last - 1 == 2 && last - dot - 1 <= 3)
        dot = LastIndexOf(domain, '.', dot - 1);
    return dot > 0 ? domain.sliced(dot + 1) : QByteArrayView();
}

// Tokens are short: overlapping word moves instead of a byte loop or a call to memcpy.
inline void CopyShort(char *to, const char *from, qsizetype n)
{
    if (n >= 8) {
        qsizetype k = 0;
        for (; k + 8 < n; k += 8) {
            quint64 word;
            std::memcpy(&word, from + k, 8);
            std::memcpy(to + k, &word, 8);
        }
        quint64 last;
        std::memcpy(&last, from + n - 8, 8);
        std::memcpy(to + n - 8, &last, 8);
    } else if (n >= 4) {
        quint32 a, b;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + n - 4, 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + n - 4, &b, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// CopyShort, lower-casing as it goes (each word read from the source, so no load waits for a
// store to a scratch buffer; the overlapping last word is lower-cased again, to the same bytes).
inline void CopyLower(char *to, const char *from, qsizetype n)
{
    if (n >= 8) {
        qsizetype k = 0;
        for (; k + 8 < n; k += 8) {
            quint64 word;
            std::memcpy(&word, from + k, 8);
            word = LowerWord(word);
            std::memcpy(to + k, &word, 8);
        }
        quint64 last;
        std::memcpy(&last, from + n - 8, 8);
        last = LowerWord(last);
        std::memcpy(to + n - 8, &last, 8);
    } else {
        for (qsizetype k = 0; k < n; ++k)
            to[k] = Lower(from[k]);
    }
}

} // namespace HeaderTokens::ByteScan

namespace HeaderTokens {

// The token list's adding, inline: nearly every call passes a literal prefix, whose copy then
// takes a few fixed moves.

inline char *TTokenList::Start(QByteArrayView prefix, QByteArrayView middle, qsizetype *length)
{
    if (qsizetype(Entries.size()) >= MaxAdded)
        return nullptr;
    // Room for the longest token and the word HashPadded reads past its end.
    if (qsizetype(Texts.size()) < Used + MaxTokenLength + 8)
        Texts.resize(std::max<size_t>(2 * Texts.size(), size_t(Used + 4 * MaxTokenLength + 8)));
    char *out = Texts.data() + Used;
    qsizetype n = std::min(prefix.size(), MaxTokenLength);
    ByteScan::CopyShort(out, prefix.data(), n);
    const qsizetype m = std::min(middle.size(), MaxTokenLength - n);
    ByteScan::CopyShort(out + n, middle.data(), m);
    *length = n + m;
    return out;
}

inline void TTokenList::End(qsizetype length)
{
    // Field by field: a whole entry built on the stack and copied at once would wait for the
    // narrower stores that built it.
    TEntry &entry = Entries.emplace_back();
    entry.Offset = int(Used);
    entry.Length = int(length);
    Used += length;
}

inline void TTokenList::Add(QByteArrayView prefix, QByteArrayView middle, QByteArrayView value)
{
    qsizetype length = 0;
    char *out = Start(prefix, middle, &length);
    if (!out)
        return;
    const qsizetype v = std::min(value.size(), MaxTokenLength - length);
    ByteScan::CopyShort(out + length, value.data(), v);
    End(length + v);
}

inline void TTokenList::AddLowered(QByteArrayView prefix, QByteArrayView middle, QByteArrayView value)
{
    qsizetype length = 0;
    char *out = Start(prefix, middle, &length);
    if (!out)
        return;
    const qsizetype v = std::min(value.size(), MaxTokenLength - length);
    ByteScan::CopyLower(out + length, value.data(), v);
    End(length + v);
}

} // namespace HeaderTokens

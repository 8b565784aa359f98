// The header tokenizer: a header block split into fields, and each field's tokens (subject,
// sender, recipients, identifiers, mailer, content type, date); the relays' Received fields are
// read by ReceivedTokens.cpp. Also the token list's storage, its hashes and its repeats.

#include "learning/HeaderTokens.h"

#include "gateway/HeaderUtils.h"
#include "learning/HeaderBytes.h"
#include "learning/ReceivedTokens.h"

#include <QtAlgorithms>
#include <QtEndian>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace HeaderTokens {

namespace {

using namespace ByteScan;

// Most fields read, and most tokens taken from one field's words: the first words of a field
// name its program or its sender; the rest vary with each message and only add weak tokens
// (first-half 1-AUC 0.206 % with twelve words and six of the sender's name, 0.201 % with six,
// 0.198 % with four, 0.191 % with two and one; spam ticked 862 of 902, then 864; good mail
// ticked 17 of 1,621, then 16).
constexpr int MaxFields = 200;
constexpr int MaxWordsPerField = 2;
constexpr int MaxNameWords = 1;
// The relays further down count too: with only five, the first-half 1-AUC rose from 0.289 % to 0.310 %.
constexpr int MaxReceivedFields = 12;
constexpr int MaxAddresses = 8;
// Fields whose order makes one token.
constexpr int FieldsInOrder = 3;
// Longest field name kept in a token, and longest shape of an identifier.
constexpr qsizetype MaxNameLength = 40;
constexpr qsizetype MaxShapeLength = 16;
// How much of a header Split() asks the memory for before it reads.
constexpr qsizetype PrefetchBytes = 8 * 1024;
// Words of the subject: shorter ones say little, longer ones are mostly random strings.
constexpr qsizetype MinWordLength = 2;
constexpr qsizetype MaxWordLength = 20;
// Hours between the Date field and the newest Received stamp that make a date odd.
constexpr double SkewHours = 2.0;

// The fields the tokenizer reads in their own way; any other field's words are taken as they are.
enum class TKind : uchar
{
    Other,
    Subject,
    Received,
    Date,
    MessageId,
    Mailer,
    ContentType,
    To,
    Cc,
    From,
    ReturnPath,
    DeliveredTo,
    Address,    // reply-to, sender, errors-to: their domains
    Identifier, // values unique to each message
    ListLinks,  // a mailing list's name and addresses
};

struct TFieldName
{
    QByteArrayView Lower;
    TKind Kind;
};

// By length: KindOf() compares a name only with those of its own length.
constexpr std::array<TFieldName, 29> KnownFields = {{
    {"to", TKind::To},
    {"cc", TKind::Cc},
    {"date", TKind::Date},
    {"from", TKind::From},
    {"sender", TKind::ListLinks},
    {"subject", TKind::Subject},
    {"list-id", TKind::ListLinks},
    {"received", TKind::Received},
    {"x-mailer", TKind::Mailer},
    {"reply-to", TKind::Address},
    {"errors-to", TKind::ListLinks},
    {"list-help", TKind::ListLinks},
    {"list-post", TKind::ListLinks},
    {"message-id", TKind::MessageId},
    {"user-agent", TKind::Mailer},
    {"references", TKind::Identifier},
    {"return-path", TKind::ReturnPath},
    {"in-reply-to", TKind::Identifier},
    {"x-beenthere", TKind::ListLinks},
    {"content-type", TKind::ContentType},
    {"delivered-to", TKind::DeliveredTo},
    {"thread-index", TKind::Identifier},
    {"list-archive", TKind::ListLinks},
    {"delivery-date", TKind::Identifier},
    {"list-subscribe", TKind::ListLinks},
    {"dkim-signature", TKind::Identifier},
    {"x-original-date", TKind::Identifier},
    {"list-unsubscribe", TKind::ListLinks},
    {"x-originalarrivaltime", TKind::Identifier},
}};
constexpr qsizetype LongestKnownField = 21;

constexpr bool ByLength()
{
    for (size_t i = 1; i < KnownFields.size(); ++i)
        if (KnownFields[i].Lower.size() < KnownFields[i - 1].Lower.size())
            return false;
    return KnownFields.back().Lower.size() == LongestKnownField;
}
// A name out of place would hide the names of its length after it.
static_assert(ByLength(), "KnownFields must be ordered by length");

// The first of KnownFields at least n bytes long, for each n up to one past the longest.
constexpr std::array<uchar, LongestKnownField + 2> MakeFieldsByLength()
{
    std::array<uchar, LongestKnownField + 2> first{};
    for (qsizetype n = 0; n <= LongestKnownField + 1; ++n) {
        uchar i = 0;
        while (i < KnownFields.size() && KnownFields[i].Lower.size() < n)
            ++i;
        first[size_t(n)] = i;
    }
    return first;
}
constexpr std::array<uchar, LongestKnownField + 2> FieldsByLength = MakeFieldsByLength();

// Which field a name is, without regard to case: among the names of its length, by first letter
// before all its bytes.
TKind KindOf(QByteArrayView name)
{
    if (name.size() > LongestKnownField)
        return TKind::Other;
    const char first = Lower(name.front());
    const size_t end = FieldsByLength[size_t(name.size() + 1)];
    for (size_t i = FieldsByLength[size_t(name.size())]; i < end; ++i)
        if (KnownFields[i].Lower.front() == first && EqualsLower(name, KnownFields[i].Lower))
            return KnownFields[i].Kind;
    return TKind::Other;
}

// Whether a field's tokens may differ when its folded lines are read as they stand: the Received
// fields and the words of other fields are split at any blank or line end anyway, and fields
// whose values are ignored need no copy either.
bool NeedsUnfolding(TKind kind)
{
    switch (kind) {
    case TKind::Received:
    case TKind::Other:
    case TKind::Identifier:
    case TKind::ListLinks:
    case TKind::DeliveredTo:
        return false;
    default:
        return true;
    }
}

struct TField
{
    QByteArrayView Name;
    QByteArrayView Value;
    TKind Kind = TKind::Other;
};

// The form of an identifier: digits become 9, letters a, runs collapse ("13258.10300" -> "9.9").
QByteArrayView Shape(QByteArrayView text, TBuffer &shape)
{
    shape.Clear();
    for (const char c : text) {
        const char s = IsDigit(c) ? '9' : IsAlnum(c) || uchar(c) >= 0x80 ? 'a' : c;
        if (shape.IsEmpty() || shape.Back() != s)
            shape.Append(s);
        if (shape.Size() >= MaxShapeLength)
            break;
    }
    return shape;
}

// The value of a parameter ("charset=" ...) of a field, without quotes; the name is compared
// without regard to case.
QByteArrayView Parameter(QByteArrayView value, QByteArrayView nameIs)
{
    for (qsizetype i = 0; i + nameIs.size() <= value.size(); ++i) {
        if (Lower(value[i]) != nameIs.front() || (i > 0 && IsAlnum(value[i - 1])) ||
            !EqualsLower(value.sliced(i, nameIs.size()), nameIs))
            continue;
        qsizetype start = i + nameIs.size();
        const bool quoted = start < value.size() && value[start] == '"';
        start += quoted;
        qsizetype end = start;
        while (end < value.size() && (quoted ? value[end] != '"' : value[end] != ';' && !IsSpace(value[end])))
            ++end;
        return value.sliced(start, end - start);
    }
    return {};
}

// Counts fall into powers of two, so "to:count:4" covers three to four recipients.
QByteArrayView CountBucket(int n)
{
    static constexpr std::array<const char *, 12> Buckets = {"0",  "1",  "2",   "4",   "8",   "16",
                                                             "32", "64", "128", "256", "512", "many"};
    size_t i = 0;
    for (int bucket = 0; i + 1 < Buckets.size() && bucket < n; bucket = bucket ? bucket * 2 : 1)
        ++i;
    return QByteArrayView(Buckets[i]);
}

struct TAddress
{
    QByteArrayView Name;
    QByteArrayView Address;
};

class TTokenizer
{
  public:
    // The tokenizer keeps its buffers from header to header; Tokens is where a run puts its tokens.
    TTokenList *Tokens = nullptr;

    void Run(QByteArrayView block);

  private:
    QByteArray Values; // unfolded field values, one after another
    std::vector<TField> Fields;
    TBuffer Lowered;
    TBuffer NameBuffer;
    TBuffer ShapeBuffer;
    TBuffer Previous;
    TBuffer Order;
    TBuffer SenderDomain;
    TBuffer SenderAddress;
    std::vector<TAddress> AddressBuffer;

    void Split(QByteArrayView block);
    void Field(const TField &field, QByteArrayView lname);
    void Subject(QByteArrayView value);
    void Words(QByteArrayView prefix, QByteArrayView value, int maxWords);
    void Sender(QByteArrayView value);
    void Recipients(QByteArrayView prefix, QByteArrayView value);
    void AddressField(QByteArrayView prefix, QByteArrayView value);
    // The domain's token and its registered domain's.
    void Domain(QByteArrayView prefix, QByteArrayView domain, QByteArrayView separator = {});
    void MessageId(QByteArrayView value);
    void Mailer(QByteArrayView value);
    void ContentType(QByteArrayView value);
    void Date(QByteArrayView value, QByteArrayView newestReceived);
};

// The first quote, angle bracket or comma at or after i (or the end): the rest of an address
// list's bytes only pass by, sixteen at a time where the processor has SSE2.
qsizetype NextAddressMark(QByteArrayView value, qsizetype i)
{
    const char *const p = value.data();
    const qsizetype size = value.size();
#if defined(__SSE2__)
    for (; size - i >= 16; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i quotes = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
        const __m128i commas = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(','));
        const __m128i opens = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('<'));
        const __m128i closes = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('>'));
        const __m128i marks = _mm_or_si128(_mm_or_si128(quotes, commas), _mm_or_si128(opens, closes));
        const unsigned found = unsigned(_mm_movemask_epi8(marks));
        if (found)
            return i + qCountTrailingZeroBits(found);
    }
#endif
    for (; i < size; ++i)
        if (p[i] == '"' || p[i] == ',' || p[i] == '<' || p[i] == '>')
            break;
    return i;
}

// The addresses of an address field: "Name <a@b>", "a@b (Name)" or a bare "a@b", comma-separated
// outside quotes and angle brackets.
const std::vector<TAddress> &Addresses(QByteArrayView value, std::vector<TAddress> &result)
{
    result.clear();
    qsizetype start = 0;
    bool quoted = false;
    int angle = 0;
    const auto part = [&](qsizetype end) {
        const QByteArrayView p = Trimmed(value.sliced(start, end - start));
        if (p.isEmpty())
            return;
        TAddress a;
        const qsizetype open = LastIndexOf(p, '<');
        const qsizetype close = open >= 0 ? IndexOf(p, '>', open) : -1;
        if (open >= 0 && close > open) {
            a.Address = Trimmed(p.sliced(open + 1, close - open - 1));
            a.Name = Trimmed(p.first(open));
        } else {
            const qsizetype paren = IndexOf(p, '(');
            a.Address = Trimmed(paren >= 0 ? p.first(paren) : p);
            if (paren >= 0)
                a.Name = Trimmed(p.sliced(paren + 1));
        }
        while (!a.Name.isEmpty() && (a.Name.front() == '"' || a.Name.front() == '\''))
            a.Name = a.Name.sliced(1);
        while (!a.Name.isEmpty() && (a.Name.back() == '"' || a.Name.back() == '\'' || a.Name.back() == ')'))
            a.Name.chop(1);
        result.push_back(a);
    };
    for (qsizetype i = NextAddressMark(value, 0); i < value.size() && qsizetype(result.size()) < MaxAddresses;
         i = NextAddressMark(value, i + 1)) {
        const char c = value[i];
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '<')
            ++angle;
        else if (!quoted && c == '>' && angle > 0)
            --angle;
        else if (!quoted && angle == 0 && c == ',') {
            part(i);
            start = i + 1;
        }
    }
    if (qsizetype(result.size()) < MaxAddresses)
        part(value.size());
    return result;
}

QByteArrayView DomainOf(QByteArrayView address)
{
    const qsizetype at = LastIndexOf(address, '@');
    if (at < 0)
        return {};
    QByteArrayView domain = address.sliced(at + 1);
    while (!domain.isEmpty() && !IsHostByte(domain.back()))
        domain.chop(1);
    return domain;
}

// The end of the line from p (its '\n', or end) and its first colon (or nullptr), in one pass:
// sixteen bytes at a time where the processor has SSE2.
const char *LineEnd(const char *p, const char *end, const char **colon)
{
#if defined(__SSE2__)
    const __m128i newlines = _mm_set1_epi8('\n');
    const __m128i colons = _mm_set1_epi8(':');
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const unsigned newline = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newlines)));
        const unsigned colonBits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, colons)));
        // Only colons before the line's end count.
        const unsigned before = newline ? (newline & -newline) - 1 : 0xFFFFu;
        if (!*colon && (colonBits & before))
            *colon = p + qCountTrailingZeroBits(colonBits & before);
        if (newline)
            return p + qCountTrailingZeroBits(newline);
    }
#endif
    for (; p < end && *p != '\n'; ++p)
        if (!*colon && *p == ':')
            *colon = p;
    return p;
}

void TTokenizer::Split(QByteArrayView block)
{
    if (block.size() > MaxHeaderBytes)
        block.truncate(MaxHeaderBytes);
    // A field on one line is read where it stands; only a folded value is copied, unfolded, into
    // Values, which never outgrows the block: a fold's line end and blanks become one space.
    if (Values.size() < block.size() + 1)
        Values.resize(block.size() + 1);
    char *values = Values.data();
    qsizetype used = 0;
    Fields.clear();
    // The header's lines asked for at once: the first reads of a header wait on memory, and
    // this way they wait together rather than line after line.
    for (qsizetype at = 0; at < std::min<qsizetype>(block.size(), PrefetchBytes); at += 64)
        __builtin_prefetch(block.data() + at);
    int lines = 0;         // fields and lines that are none, as MaxFields counts them
    bool inField = false;  // a folded line continues the last field
    bool unfolded = false; // the last field's value is in Values already
    const char *p = block.data();
    const char *const end = p + block.size();
    while (p < end) {
        const char *colonAt = nullptr;
        const char *const lineStart = p;
        const char *const lineEnd = LineEnd(p, end, &colonAt);
        p = lineEnd == end ? end : lineEnd + 1;
        // The line's bounds as plain pointers: a view's checked access at every line costs more
        // than the few comparisons made with them.
        const char *lineStop = lineEnd;
        if (lineStop > lineStart && lineStop[-1] == '\r')
            --lineStop;
        if (lineStop == lineStart)
            break; // the end of the header
        const QByteArrayView line(lineStart, lineStop - lineStart);
        if (*lineStart == ' ' || *lineStart == '\t') {
            if (inField) {
                TField &f = Fields.back();
                if (!NeedsUnfolding(f.Kind)) {
                    // The line ends and blanks between its words make no difference to it.
                    f.Value = QByteArrayView(f.Value.data(), line.data() + line.size() - f.Value.data());
                    continue;
                }
                if (!unfolded) {
                    char *const start = values + used;
                    if (!f.Value.isEmpty())
                        std::memcpy(start, f.Value.data(), size_t(f.Value.size()));
                    used += f.Value.size();
                    f.Value = QByteArrayView(start, f.Value.size());
                    unfolded = true;
                }
                values[used++] = ' ';
                const QByteArrayView more = Trimmed(line);
                if (!more.isEmpty())
                    std::memcpy(values + used, more.data(), size_t(more.size()));
                used += more.size();
                f.Value = QByteArrayView(f.Value.data(), values + used - f.Value.data());
            }
            continue;
        }
        // The mbox separator of a stored message is no field.
        if (lines == 0 && line.startsWith("From "))
            continue;
        const bool field = colonAt && colonAt > lineStart && lines < MaxFields;
        ++lines;
        // A line that is no field ends the previous one: its words would mislead.
        inField = false;
        if (!field)
            continue;
        const QByteArrayView name = Trimmed(QByteArrayView(lineStart, colonAt - lineStart));
        if (name.isEmpty())
            continue;
        Fields.push_back({name, Trimmed(QByteArrayView(colonAt + 1, lineStop - colonAt - 1)), KindOf(name)});
        inField = true;
        unfolded = false;
    }
}

void TTokenizer::Run(QByteArrayView block)
{
    Split(block);
    SenderDomain.Clear();
    SenderAddress.Clear();
    QByteArrayView subject, date, received, messageId, mailer, contentType;
    bool haveSubject = false, haveDate = false, haveMessageId = false, haveMailer = false,
         haveContentType = false, haveTo = false;
    int receivedCount = 0;
    // The sender first: other fields compare their domains with it.
    for (const TField &f : Fields)
        if (f.Kind == TKind::From) {
            Sender(f.Value);
            break;
        }
    QByteArrayView previousName;
    for (const TField &f : Fields) {
        const QByteArrayView name = f.Name.first(std::min(f.Name.size(), MaxNameLength));
        // Which fields a message has, and how their names are spelled ("Message-Id" or
        // "Message-ID"), tells mailers apart. A run of one field (the relays' Received) adds
        // its name once.
        if (name != previousName)
            Tokens->Add("header:"_v, name);
        previousName = name;
        switch (f.Kind) {
        case TKind::Subject:
            if (!haveSubject)
                subject = f.Value;
            haveSubject = true;
            break;
        case TKind::Received:
            if (receivedCount == 0)
                received = f.Value;
            if (receivedCount < MaxReceivedFields)
                ReceivedTokens(f.Value, *Tokens);
            ++receivedCount;
            break;
        case TKind::Date:
            date = f.Value;
            haveDate = true;
            break;
        case TKind::MessageId:
            messageId = f.Value;
            haveMessageId = true;
            break;
        case TKind::Mailer:
            if (!haveMailer)
                mailer = f.Value;
            haveMailer = true;
            break;
        case TKind::ContentType:
            if (!haveContentType)
                contentType = f.Value;
            haveContentType = true;
            break;
        case TKind::To:
            haveTo = true;
            Recipients("to:"_v, f.Value);
            break;
        case TKind::Cc:
            Recipients("cc:"_v, f.Value);
            break;
        case TKind::From:
            break; // done above
        case TKind::ReturnPath:
        case TKind::Address:
            AddressField(ToLower(name, NameBuffer), f.Value);
            break;
        case TKind::DeliveredTo:
        case TKind::Identifier:
            // Their values are identifiers and time stamps, unique to each message.
            break;
        case TKind::ListLinks:
            // A list's fields count by name only: their words say which list, which its spam
            // shares with its good mail, and in numbers that outweigh the spam's own words
            // (first-half 1-AUC 0.292 % with the words of List-Id, List-Post, X-Beenthere,
            // Sender and Errors-To, 0.219 % without; spam ticked 853 of 902, then 856).
            break;
        case TKind::Other:
            Words(ToLower(name, NameBuffer), f.Value, MaxWordsPerField);
            break;
        }
    }
    Tokens->Add("header:count:"_v, CountBucket(int(Fields.size())));
    // The order of the first fields after the relays' stamps: each mail program has its own
    // (first-half 1-AUC 0.289 % without, 0.265 % with three fields, 0.281 % with five).
    Order.Clear();
    int ordered = 0;
    for (const TField &f : std::as_const(Fields)) {
        if (f.Kind == TKind::Received || f.Kind == TKind::ReturnPath || f.Kind == TKind::DeliveredTo)
            continue;
        Order.Append(f.Name.first(std::min<qsizetype>(f.Name.size(), 12)));
        Order.Append('>');
        if (++ordered == FieldsInOrder)
            break;
    }
    Tokens->Add("header:order:"_v, Order);
    Tokens->Add("received:count:"_v, CountBucket(receivedCount));
    if (haveSubject)
        Subject(subject);
    else
        Tokens->Add("subject:"_v, "none"_v);
    if (!haveTo)
        Tokens->Add("to:"_v, "none"_v);
    if (haveMessageId)
        MessageId(messageId);
    else
        Tokens->Add("message-id:"_v, "none"_v);
    if (haveMailer)
        Mailer(mailer);
    else
        Tokens->Add("mailer:"_v, "none"_v);
    if (haveContentType)
        ContentType(contentType);
    else
        Tokens->Add("content-type:"_v, "none"_v);
    if (haveDate)
        Date(date, received);
    else
        Tokens->Add("date:"_v, "none"_v);
}

void TTokenizer::Words(QByteArrayView prefix, QByteArrayView value, int maxWords)
{
    int words = 0;
    qsizetype i = 0;
    const char *const bytes = value.data();
    const qsizetype size = value.size();
    while (i < size && words < maxWords) {
        while (i < size && !Is(bytes[i], ClassFieldWord))
            ++i;
        const qsizetype start = i;
        while (i < size && Is(bytes[i], ClassFieldWord))
            ++i;
        QByteArrayView word(bytes + start, i - start);
        while (!word.isEmpty() && (word.back() == '.' || word.back() == '-'))
            word.chop(1);
        if (word.size() < MinWordLength)
            continue;
        if (word.size() > MaxWordLength * 2)
            word = word.first(MaxWordLength * 2);
        Tokens->AddLowered(prefix, ":"_v, word);
        ++words;
    }
}

void TTokenizer::Subject(QByteArrayView raw)
{
    QByteArrayView value = raw;
    QByteArray decoded;
    if (Contains(raw, "=?"_v)) {
        // The charset of an encoded word says which language the sender writes in.
        const qsizetype start = IndexOf(raw, "=?"_v);
        const qsizetype end = IndexOf(raw, '?', start + 2);
        if (end > start)
            Tokens->AddLowered("subject:charset:"_v, {}, raw.sliced(start + 2, end - start - 2));
        decoded = HeaderUtils::DecodeEncodedWords(raw.toByteArray());
        value = decoded;
    }
    if (Trimmed(value).isEmpty()) {
        Tokens->Add("subject:"_v, "empty"_v);
        return;
    }
    qsizetype i = 0;
    const char *const bytes = value.data();
    const qsizetype size = value.size();
    Previous.Clear();
    bool capsWord = false;
    int words = 0;
    while (i < size) {
        const qsizetype start = i;
        if (IsWordByte(bytes[i])) {
            while (i < size && IsWordByte(bytes[i]))
                ++i;
            const QByteArrayView word(bytes + start, i - start);
            int upper = 0, letters = 0, digits = 0;
            for (const char c : word) {
                upper += c >= 'A' && c <= 'Z';
                letters += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                digits += IsDigit(c);
            }
            // Shouting is a spammer's habit; a short acronym is not.
            if (letters >= 4 && upper == letters)
                capsWord = true;
            ++words;
            if (digits == word.size() && word.size() > 4)
                Tokens->Add("subject:number:"_v, QByteArray::number(word.size()));
            else if (word.size() > MaxWordLength)
                Tokens->Add("subject:"_v, "long-word"_v);
            else if (word.size() >= MinWordLength) {
                const QByteArrayView lower = ToLower(word, Lowered);
                Tokens->Add("subject:"_v, lower);
                // Word pairs: "act now" says more than "act" and "now" apart (first-half 1-AUC of
                // bench/BenchLearning 0.311 % without, 0.291 % with).
                if (!Previous.IsEmpty())
                    Tokens->Add("subject:"_v, Previous, lower);
                Previous.Clear();
                Previous.Append(lower);
                Previous.Append(' ');
            }
        } else {
            while (i < size && !IsWordByte(bytes[i]) && !IsSpace(bytes[i]))
                ++i;
            if (i == start) {
                ++i; // a space
                continue;
            }
            // Runs like "!!!", "$$" or "***" say more than the words around them.
            const QByteArrayView run(bytes + start, std::min<qsizetype>(i - start, 4));
            const char c = bytes[start];
            if (run.size() > 1 || (c != '-' && c != ':' && c != ',' && c != '.' && c != '\''))
                Tokens->Add("subject:punct:"_v, run);
        }
    }
    if (capsWord)
        Tokens->Add("subject:"_v, "caps"_v);
    Tokens->Add("subject:words:"_v, CountBucket(words));
}

void TTokenizer::Domain(QByteArrayView prefix, QByteArrayView domain, QByteArrayView separator)
{
    if (domain.isEmpty())
        return;
    // Lower-cased as the tokens are copied.
    Tokens->AddLowered(prefix, separator.isEmpty() ? "domain:"_v : ":domain:"_v, domain);
    const QByteArrayView site = RegisteredDomain(domain);
    if (!site.isEmpty())
        Tokens->AddLowered(prefix, separator.isEmpty() ? "site:"_v : ":site:"_v, site);
}

void TTokenizer::Sender(QByteArrayView value)
{
    QByteArray decoded;
    if (Contains(value, "=?"_v)) {
        decoded = HeaderUtils::DecodeEncodedWords(value.toByteArray());
        value = decoded;
    }
    const std::vector<TAddress> &addresses = Addresses(value, AddressBuffer);
    if (addresses.empty()) {
        Tokens->Add("from:"_v, "none"_v);
        return;
    }
    const TAddress &a = addresses.front();
    Tokens->Add("from:addr:"_v, ToLower(a.Address, SenderAddress));
    const QByteArrayView domain = DomainOf(a.Address);
    ToLower(domain, SenderDomain);
    Domain("from:"_v, domain);
    const qsizetype at = IndexOf(a.Address, '@');
    if (at < 0)
        Tokens->Add("from:"_v, "no-domain"_v);
    else
        Tokens->Add("from:local-form:"_v, Shape(a.Address.first(at), ShapeBuffer));
    if (a.Name.isEmpty())
        Tokens->Add("from:"_v, "no-name"_v);
    else {
        Words("from:name"_v, a.Name, MaxNameWords);
        Tokens->AddLowered("from:fullname:"_v, {}, a.Name);
    }
}

void TTokenizer::Recipients(QByteArrayView prefix, QByteArrayView value)
{
    const QByteArrayView p = prefix;
    const std::vector<TAddress> &addresses = Addresses(value, AddressBuffer);
    Tokens->Add(p, "count:"_v, CountBucket(int(addresses.size())));
    if (addresses.empty())
        return;
    if (Contains(value, "ndisclosed"_v) || Contains(value, "ecipient list"_v))
        Tokens->Add(p, "undisclosed"_v);
    Tokens->Add(p, addresses.front().Name.isEmpty() ? "no-name"_v : "name"_v);
    for (const TAddress &a : addresses) {
        const QByteArrayView lower = ToLower(a.Address, Lowered);
        if (!SenderAddress.IsEmpty() && lower == SenderAddress.View())
            Tokens->Add(p, "is-sender"_v);
        Tokens->Add(p, "addr:"_v, lower);
        Domain(p, DomainOf(a.Address));
    }
}

void TTokenizer::AddressField(QByteArrayView prefix, QByteArrayView value)
{
    const std::vector<TAddress> &addresses = Addresses(value, AddressBuffer);
    if (addresses.empty())
        return;
    const QByteArrayView domain = DomainOf(addresses.front().Address);
    Domain(prefix, domain, ":");
    if (!SenderDomain.IsEmpty())
        Tokens->Add(prefix, EqualsLower(domain, SenderDomain) ? ":sender-domain"_v : ":other-domain"_v);
}

void TTokenizer::MessageId(QByteArrayView value)
{
    const qsizetype open = IndexOf(value, '<');
    const qsizetype close = open >= 0 ? IndexOf(value, '>', open) : -1;
    const QByteArrayView id = open >= 0 && close > open ? value.sliced(open + 1, close - open - 1) : value;
    if (open < 0)
        Tokens->Add("message-id:"_v, "no-brackets"_v);
    const qsizetype at = LastIndexOf(id, '@');
    if (at < 0) {
        Tokens->Add("message-id:"_v, "no-domain"_v);
        Tokens->Add("message-id:form:"_v, Shape(id, ShapeBuffer));
        return;
    }
    Tokens->Add("message-id:form:"_v, Shape(id.first(at), ShapeBuffer));
    const QByteArrayView domain = id.sliced(at + 1);
    Domain("message-id:"_v, domain);
    if (!SenderDomain.IsEmpty()) {
        // A sender whose own servers number the message, or a forged sender.
        const QByteArrayView lower = ToLower(domain, Lowered);
        const QByteArrayView sender(SenderDomain);
        const auto within = [](QByteArrayView inner, QByteArrayView outer) {
            return inner == outer || (inner.endsWith(outer) && inner[inner.size() - outer.size() - 1] == '.');
        };
        const bool same = within(lower, sender) || within(sender, lower);
        Tokens->Add("message-id:"_v, same ? "sender-domain"_v : "other-domain"_v);
    }
}

void TTokenizer::Mailer(QByteArrayView value)
{
    value = Trimmed(value);
    const QByteArrayView lower =
        ToLower(value.first(std::min<qsizetype>(value.size(), MaxTokenLength)), Lowered);
    TBuffer &form = ShapeBuffer;
    form.Clear();
    // Build numbers change often; the mailer and its major version stay.
    for (const char c : lower) {
        const char s = IsDigit(c) ? '9' : c;
        if (!(s == '9' && !form.IsEmpty() && form.Back() == '9'))
            form.Append(s);
    }
    Tokens->Add("mailer:"_v, form);
    qsizetype end = 0;
    while (end < lower.size() && !IsSpace(lower[end]) && lower[end] != '/' && lower[end] != '(')
        ++end;
    Tokens->Add("mailer:name:"_v, lower.first(end));
}

void TTokenizer::ContentType(QByteArrayView value)
{
    qsizetype end = IndexOf(value, ';');
    if (end < 0)
        end = value.size();
    Tokens->AddLowered("content-type:"_v, {}, Trimmed(value.first(end)));
    const QByteArrayView charset = Parameter(value, "charset=");
    if (!charset.isEmpty())
        Tokens->AddLowered("charset:"_v, {}, charset);
    const QByteArrayView boundary = Parameter(value, "boundary=");
    // Each mail program draws its boundaries in its own way.
    if (!boundary.isEmpty())
        Tokens->Add("content-type:boundary:"_v, Shape(boundary, ShapeBuffer));
}

void TTokenizer::Date(QByteArrayView value, QByteArrayView newestReceived)
{
    value = Trimmed(value);
    Tokens->Add("date:"_v, IndexOf(value, ',') >= 0 ? "weekday"_v : "no-weekday"_v);
    // The zone as written: "+0200", "-0700 (PDT)", "GMT" or none.
    qsizetype i = value.size();
    while (i > 0 && !IsSpace(value[i - 1]))
        --i;
    QByteArrayView zone = value.sliced(i);
    if (zone.startsWith('(') && i > 0) {
        Tokens->Add("date:"_v, "zone-name"_v);
        qsizetype j = i - 1;
        while (j > 0 && IsSpace(value[j - 1]))
            --j;
        qsizetype k = j;
        while (k > 0 && !IsSpace(value[k - 1]))
            --k;
        zone = value.sliced(k, j - k);
    }
    Tokens->Add("date:zone:"_v, zone.first(std::min<qsizetype>(zone.size(), 8)));
    int colons = 0;
    for (const char c : value)
        colons += c == ':';
    if (colons < 2)
        Tokens->Add("date:"_v, "no-seconds"_v);
    if (newestReceived.isEmpty())
        return;
    const qsizetype semicolon = LastIndexOf(newestReceived, ';');
    if (semicolon < 0)
        return;
    const std::optional<qint64> sent = UtcSeconds(value);
    const std::optional<qint64> arrived = UtcSeconds(newestReceived.sliced(semicolon + 1));
    if (!sent || !arrived) {
        Tokens->Add("date:"_v, "unreadable"_v);
        return;
    }
    // A date far from the arrival: a wrong clock, or a message made long before it was sent.
    const double hours = double(*sent - *arrived) / 3600;
    if (hours > SkewHours)
        Tokens->Add("date:"_v, "ahead"_v);
    else if (hours < -24)
        Tokens->Add("date:"_v, "days-behind"_v);
    else if (hours < -SkewHours)
        Tokens->Add("date:"_v, "hours-behind"_v);
}

} // namespace

namespace {

constexpr quint64 HashMultiplier = 0x9E3779B97F4A7C15ULL;

inline quint64 HashStep(quint64 h, quint64 word)
{
    h = (h ^ word) * HashMultiplier;
    return h ^ (h >> 29);
}

inline TTokenHash HashEnd(quint64 h)
{
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 32);
}

// HashToken's value for text that has at least 8 readable bytes after its end: the last few
// bytes are read as one word and masked instead of one at a time.
inline TTokenHash HashPadded(const char *p, qsizetype length)
{
    quint64 h = 0x6A09E667F3BCC909ULL ^ quint64(length);
    const char *const end = p + (length & ~qsizetype(7));
    for (; p < end; p += 8)
        h = HashStep(h, qFromLittleEndian<quint64>(p));
    const qsizetype left = length & 7;
    if (left > 0)
        h = HashStep(h, qFromLittleEndian<quint64>(end) & (~quint64(0) >> (64 - 8 * left)));
    return HashEnd(h);
}

} // namespace

TTokenHash HashToken(QByteArrayView text)
{
    // Eight bytes at a time (read as little-endian, so a store moves between machines), each
    // step multiplied and folded; the length goes in so that trailing zeros count.
    quint64 h = 0x6A09E667F3BCC909ULL ^ quint64(text.size());
    const char *p = text.data();
    qsizetype left = text.size();
    for (; left >= 8; left -= 8, p += 8)
        h = HashStep(h, qFromLittleEndian<quint64>(p));
    if (left > 0) {
        quint64 tail = 0;
        for (qsizetype i = 0; i < left; ++i)
            tail |= quint64(uchar(p[i])) << (8 * i);
        h = HashStep(h, tail);
    }
    return HashEnd(h);
}

TTokenList::TTokenList() : Seen(MinSlots)
{
    Entries.reserve(MinSlots / 2);
}

void TTokenList::Clear()
{
    // The buffers keep their capacity: the list is filled again for the next header.
    Used = 0;
    Entries.clear();
}

inline bool TTokenList::Insert(TTokenHash hash)
{
    TSlot *seen = Seen.data();
    const quint64 mask = quint64(Seen.size() - 1);
    for (quint64 slot = hash & mask;; slot = (slot + 1) & mask) {
        TSlot &s = seen[slot];
        if (s.Stamp != Stamp) {
            s = {hash, Stamp};
            return true;
        }
        if (s.Hash == hash)
            return false;
    }
}

void TTokenList::Finish()
{
    // Hashed here rather than in Add(): reading a token's words right after the narrower stores
    // that wrote them would wait for each store, and the hashes of many tokens overlap in time.
    const char *texts = Texts.data();
    for (TEntry &e : Entries)
        e.Hash = HashPadded(texts + e.Offset, e.Length);
    // At most half full.
    size_t slots = Seen.size();
    while (slots < 2 * std::min<size_t>(Entries.size(), MaxTokens))
        slots *= 2;
    if (slots != Seen.size()) {
        Seen.assign(slots, TSlot());
        Stamp = 1;
    } else if (++Stamp == 0) {
        std::fill(Seen.begin(), Seen.end(), TSlot());
        Stamp = 1;
    }
    TEntry *const entries = Entries.data();
    const size_t added = Entries.size();
    size_t kept = 0;
    for (size_t i = 0; i < added && kept < size_t(MaxTokens); ++i)
        if (Insert(entries[i].Hash))
            entries[kept++] = entries[i];
    Entries.resize(kept);
}

QList<QByteArray> TTokenList::ToList() const
{
    QList<QByteArray> list;
    list.reserve(Size());
    for (qsizetype i = 0; i < Size(); ++i)
        list.append(Text(i).toByteArray());
    return list;
}

void Tokenize(QByteArrayView headerBlock, TTokenList &tokens)
{
    tokens.Clear();
    thread_local TTokenizer tokenizer;
    tokenizer.Tokens = &tokens;
    tokenizer.Run(headerBlock);
    tokenizer.Tokens = nullptr;
    tokens.Finish();
}

QList<QByteArray> Tokenize(QByteArrayView headerBlock)
{
    TTokenList tokens;
    Tokenize(headerBlock, tokens);
    return tokens.ToList();
}

} // namespace HeaderTokens

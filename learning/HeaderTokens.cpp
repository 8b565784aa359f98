#include "learning/HeaderTokens.h"

#include "gateway/HeaderUtils.h"

#include <QtEndian>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace HeaderTokens {

namespace {

// Most fields read, and most tokens taken from one field's words or one Received field.
constexpr int MaxFields = 200;
constexpr int MaxWordsPerField = 12;
constexpr int MaxTokensPerReceived = 16;
// The relays further down count too: with only five, the first-half 1-AUC rose from 0.289 % to 0.310 %.
constexpr int MaxReceivedFields = 12;
constexpr int MaxAddresses = 8;
// Fields whose order makes one token.
constexpr int FieldsInOrder = 3;
// Longest field name kept in a token, and longest shape of an identifier.
constexpr qsizetype MaxNameLength = 40;
constexpr qsizetype MaxShapeLength = 16;
// Words of the subject: shorter ones say little, longer ones are mostly random strings.
constexpr qsizetype MinWordLength = 2;
constexpr qsizetype MaxWordLength = 20;
// Hours between the Date field and the newest Received stamp that make a date odd.
constexpr double SkewHours = 2.0;

// A literal's view with its length known at compile time (no search for its end).
constexpr QByteArrayView operator""_v(const char *text, size_t length)
{
    return QByteArrayView(text, qsizetype(length));
}

struct TField
{
    QByteArrayView Name;
    QByteArrayView Value;
};

inline char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}

inline bool IsAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

inline bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Letters of any script count as word bytes: UTF-8 and 8-bit words stay whole.
inline bool IsWordByte(char c)
{
    return IsAlnum(c) || uchar(c) >= 0x80;
}

inline bool IsHostByte(char c)
{
    return IsAlnum(c) || c == '.' || c == '-' || c == '_';
}

inline bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

QByteArrayView Trimmed(QByteArrayView v)
{
    while (!v.isEmpty() && IsSpace(v.front()))
        v = v.sliced(1);
    while (!v.isEmpty() && IsSpace(v.back()))
        v.chop(1);
    return v;
}

bool EqualsLower(QByteArrayView text, QByteArrayView lower)
{
    if (text.size() != lower.size())
        return false;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (Lower(text[i]) != lower[i])
            return false;
    return true;
}

// Lower-cased copy into a small reusable buffer.
QByteArrayView ToLower(QByteArrayView text, QByteArray &buffer)
{
    buffer.resize(text.size());
    char *out = buffer.data();
    for (qsizetype i = 0; i < text.size(); ++i)
        out[i] = Lower(text[i]);
    return QByteArrayView(buffer.constData(), text.size());
}

// The form of an identifier: digits become 9, letters a, runs collapse ("13258.10300" -> "9.9").
QByteArrayView Shape(QByteArrayView text, QByteArray &shape)
{
    shape.resize(0);
    for (const char c : text) {
        const char s = IsDigit(c) ? '9' : IsAlnum(c) || uchar(c) >= 0x80 ? 'a' : c;
        if (shape.isEmpty() || shape.back() != s)
            shape += s;
        if (shape.size() >= MaxShapeLength)
            break;
    }
    return shape;
}

// The value of a parameter ("charset=" ...) of a field, without quotes; the name is compared
// without regard to case.
QByteArrayView Parameter(QByteArrayView value, QByteArrayView nameIs)
{
    for (qsizetype i = 0; i + nameIs.size() <= value.size(); ++i) {
        if ((i > 0 && IsAlnum(value[i - 1])) || !EqualsLower(value.sliced(i, nameIs.size()), nameIs))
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

// Seconds since 1970 in UTC of a mail date ("Thu, 22 Aug 2002 18:26:25 +0700"), or nothing.
// Only differences matter here, so no local time is involved (HeaderUtils::ParseMailDate gives
// local time, at many times the cost).
std::optional<qint64> UtcSeconds(QByteArrayView date)
{
    static constexpr char Months[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    int numbers[3] = {-1, -1, -1}; // day, year, and the time's first field found
    int n = 0, month = 0;
    int clock[3] = {0, 0, 0};
    qint64 zone = 0;
    qsizetype i = 0;
    while (i < date.size()) {
        while (i < date.size() && (IsSpace(date[i]) || date[i] == ','))
            ++i;
        const qsizetype start = i;
        while (i < date.size() && !IsSpace(date[i]) && date[i] != ',')
            ++i;
        const QByteArrayView word = date.sliced(start, i - start);
        if (word.isEmpty())
            break;
        if (word.contains(':')) {
            int field = 0, value = 0;
            for (const char c : word) {
                if (c == ':') {
                    if (field < 2)
                        clock[field++] = value;
                    value = 0;
                } else if (IsDigit(c)) {
                    value = value * 10 + (c - '0');
                }
            }
            clock[field] = value;
        } else if ((word.front() == '+' || word.front() == '-') && word.size() == 5) {
            const int hhmm = word.sliced(1).toInt();
            zone = (word.front() == '-' ? -1 : 1) * qint64(hhmm / 100 * 3600 + hhmm % 100 * 60);
        } else if (IsDigit(word.front()) && n < 2) {
            numbers[n++] = word.toInt();
        } else if (month == 0 && word.size() >= 3 && !IsDigit(word.front())) {
            char lower[3] = {Lower(word[0]), Lower(word[1]), Lower(word[2])};
            const char *found = std::search(Months, Months + 36, lower, lower + 3);
            if (found != Months + 36 && (found - Months) % 3 == 0)
                month = int(found - Months) / 3 + 1;
        }
    }
    int year = numbers[1];
    const int day = numbers[0];
    if (month == 0 || day < 1 || day > 31 || year < 0)
        return std::nullopt;
    if (year < 50)
        year += 2000;
    else if (year < 1000)
        year += 1900;
    // Days from civil date (proleptic Gregorian), after Howard Hinnant's algorithm.
    const int y = year - (month <= 2);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const qint64 days = qint64(era) * 146097 + doe - 719468;
    return days * 86400 + clock[0] * 3600 + clock[1] * 60 + clock[2] - zone;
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
    QList<TField> Fields;
    struct TSpan
    {
        qsizetype NameStart, NameLength, ValueStart;
    };
    QList<TSpan> Spans;
    QByteArray Lowered;
    QByteArray ShapeBuffer;
    QByteArray Previous;
    QByteArray Order;
    QByteArray SenderDomain;
    QByteArray SenderAddress;
    QList<TAddress> AddressBuffer;

    void Split(QByteArrayView block);
    void Field(const TField &field, QByteArrayView lname);
    void Subject(QByteArrayView value);
    void Words(QByteArrayView prefix, QByteArrayView value, int maxWords);
    void Sender(QByteArrayView value);
    void Recipients(QByteArrayView prefix, QByteArrayView value);
    void AddressField(QByteArrayView prefix, QByteArrayView value);
    void Domain(QByteArrayView prefix, QByteArrayView domain, QByteArrayView separator = {});
    void Received(QByteArrayView value);
    void MessageId(QByteArrayView value);
    void Mailer(QByteArrayView value);
    void ContentType(QByteArrayView value);
    void Date(QByteArrayView value, QByteArrayView newestReceived);
};

// The addresses of an address field: "Name <a@b>", "a@b (Name)" or a bare "a@b", comma-separated
// outside quotes and angle brackets.
const QList<TAddress> &Addresses(QByteArrayView value, QList<TAddress> &result)
{
    result.resize(0);
    qsizetype start = 0;
    bool quoted = false;
    int angle = 0;
    const auto part = [&](qsizetype end) {
        const QByteArrayView p = Trimmed(value.sliced(start, end - start));
        if (p.isEmpty())
            return;
        TAddress a;
        const qsizetype open = p.lastIndexOf('<');
        const qsizetype close = open >= 0 ? p.indexOf('>', open) : -1;
        if (open >= 0 && close > open) {
            a.Address = Trimmed(p.sliced(open + 1, close - open - 1));
            a.Name = Trimmed(p.first(open));
        } else {
            const qsizetype paren = p.indexOf('(');
            a.Address = Trimmed(paren >= 0 ? p.first(paren) : p);
            if (paren >= 0)
                a.Name = Trimmed(p.sliced(paren + 1));
        }
        while (!a.Name.isEmpty() && (a.Name.front() == '"' || a.Name.front() == '\''))
            a.Name = a.Name.sliced(1);
        while (!a.Name.isEmpty() && (a.Name.back() == '"' || a.Name.back() == '\'' || a.Name.back() == ')'))
            a.Name.chop(1);
        result.append(a);
    };
    for (qsizetype i = 0; i < value.size() && result.size() < MaxAddresses; ++i) {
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
    if (result.size() < MaxAddresses)
        part(value.size());
    return result;
}

QByteArrayView DomainOf(QByteArrayView address)
{
    const qsizetype at = address.lastIndexOf('@');
    if (at < 0)
        return {};
    QByteArrayView domain = address.sliced(at + 1);
    while (!domain.isEmpty() && !IsHostByte(domain.back()))
        domain.chop(1);
    return domain;
}

void TTokenizer::Split(QByteArrayView block)
{
    if (block.size() > MaxHeaderBytes)
        block.truncate(MaxHeaderBytes);
    // Unfolded values never outgrow the block: a fold's line end and blanks become one space.
    if (Values.size() < block.size() + 1)
        Values.resize(block.size() + 1);
    char *values = Values.data();
    qsizetype used = 0;
    const auto put = [&](QByteArrayView part) {
        if (!part.isEmpty())
            std::memcpy(values + used, part.data(), size_t(part.size()));
        used += part.size();
    };
    QList<TSpan> &spans = Spans;
    spans.resize(0);
    qsizetype pos = 0;
    while (pos < block.size()) {
        qsizetype end = block.indexOf('\n', pos);
        if (end < 0)
            end = block.size();
        QByteArrayView line = block.sliced(pos, end - pos);
        pos = end + 1;
        if (!line.isEmpty() && line.back() == '\r')
            line.chop(1);
        if (line.isEmpty())
            break; // the end of the header
        if (line.front() == ' ' || line.front() == '\t') {
            if (!spans.isEmpty()) {
                values[used++] = ' ';
                put(Trimmed(line));
            }
            continue;
        }
        // The mbox separator of a stored message is no field.
        if (spans.isEmpty() && line.startsWith("From "))
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || spans.size() >= MaxFields) {
            // A line that is no field ends the previous one: its words would mislead.
            spans.append({used, 0, used});
            continue;
        }
        const qsizetype nameStart = used;
        put(Trimmed(line.first(colon)));
        spans.append({nameStart, used - nameStart, used});
        put(Trimmed(line.sliced(colon + 1)));
    }
    Fields.resize(0);
    for (qsizetype i = 0; i < spans.size(); ++i) {
        const qsizetype valueEnd = i + 1 < spans.size() ? spans[i + 1].NameStart : used;
        if (spans[i].NameLength == 0)
            continue;
        const qsizetype valueStart = spans[i].ValueStart;
        Fields.append({QByteArrayView(values + spans[i].NameStart, spans[i].NameLength),
                       QByteArrayView(values + valueStart, std::max<qsizetype>(0, valueEnd - valueStart))});
    }
}

void TTokenizer::Run(QByteArrayView block)
{
    Split(block);
    SenderDomain.resize(0);
    SenderAddress.resize(0);
    QByteArrayView subject, date, received, messageId, mailer, contentType;
    bool haveSubject = false, haveDate = false, haveMessageId = false, haveMailer = false,
         haveContentType = false, haveTo = false;
    int receivedCount = 0;
    QByteArray nameBuffer;
    // The sender first: other fields compare their domains with it.
    for (const TField &f : Fields)
        if (EqualsLower(f.Name, "from")) {
            Sender(f.Value);
            break;
        }
    for (const TField &f : Fields) {
        const QByteArrayView lname =
            ToLower(f.Name.first(std::min(f.Name.size(), MaxNameLength)), nameBuffer);
        // Which fields a message has, and how their names are spelled ("Message-Id" or
        // "Message-ID"), tells mailers apart.
        Tokens->Add("header:"_v, f.Name.first(std::min(f.Name.size(), MaxNameLength)));
        if (lname == "subject") {
            if (!haveSubject)
                subject = f.Value;
            haveSubject = true;
        } else if (lname == "received") {
            if (receivedCount == 0)
                received = f.Value;
            if (receivedCount < MaxReceivedFields)
                Received(f.Value);
            ++receivedCount;
        } else if (lname == "date") {
            date = f.Value;
            haveDate = true;
        } else if (lname == "message-id") {
            messageId = f.Value;
            haveMessageId = true;
        } else if (lname == "x-mailer" || lname == "user-agent") {
            if (!haveMailer)
                mailer = f.Value;
            haveMailer = true;
        } else if (lname == "content-type") {
            if (!haveContentType)
                contentType = f.Value;
            haveContentType = true;
        } else if (lname == "to") {
            haveTo = true;
            Recipients("to:"_v, f.Value);
        } else if (lname == "cc") {
            Recipients("cc:"_v, f.Value);
        } else if (lname == "from") {
            // done above
        } else if (lname == "reply-to" || lname == "return-path" || lname == "sender" ||
                   lname == "errors-to") {
            AddressField(lname, f.Value);
        } else if (lname == "references" || lname == "in-reply-to" || lname == "delivery-date" ||
                   lname == "x-original-date" || lname == "thread-index" || lname == "dkim-signature" ||
                   lname == "delivered-to" || lname == "x-originalarrivaltime") {
            // Their values are identifiers and time stamps, unique to each message.
        } else {
            Words(lname, f.Value, MaxWordsPerField);
        }
    }
    Tokens->Add("header:count:"_v, CountBucket(int(Fields.size())));
    // The order of the first fields after the relays' stamps: each mail program has its own
    // (first-half 1-AUC 0.289 % without, 0.265 % with three fields, 0.281 % with five).
    Order.resize(0);
    int ordered = 0;
    for (const TField &f : std::as_const(Fields)) {
        if (EqualsLower(f.Name, "received"_v) || EqualsLower(f.Name, "return-path"_v) ||
            EqualsLower(f.Name, "delivered-to"_v))
            continue;
        Order.append(f.Name.first(std::min<qsizetype>(f.Name.size(), 12)));
        Order.append('>');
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
    while (i < value.size() && words < maxWords) {
        while (i < value.size() && !IsHostByte(value[i]) && uchar(value[i]) < 0x80)
            ++i;
        const qsizetype start = i;
        while (i < value.size() && (IsHostByte(value[i]) || uchar(value[i]) >= 0x80))
            ++i;
        QByteArrayView word = value.sliced(start, i - start);
        while (!word.isEmpty() && (word.back() == '.' || word.back() == '-'))
            word.chop(1);
        if (word.size() < MinWordLength)
            continue;
        if (word.size() > MaxWordLength * 2)
            word = word.first(MaxWordLength * 2);
        Tokens->Add(prefix, ":"_v, ToLower(word, Lowered));
        ++words;
    }
}

void TTokenizer::Subject(QByteArrayView raw)
{
    QByteArrayView value = raw;
    QByteArray decoded;
    if (raw.contains("=?")) {
        // The charset of an encoded word says which language the sender writes in.
        const qsizetype start = raw.indexOf("=?");
        const qsizetype end = raw.indexOf('?', start + 2);
        if (end > start)
            Tokens->Add("subject:charset:"_v, ToLower(raw.sliced(start + 2, end - start - 2), Lowered));
        decoded = HeaderUtils::DecodeEncodedWords(raw.toByteArray());
        value = decoded;
    }
    if (Trimmed(value).isEmpty()) {
        Tokens->Add("subject:"_v, "empty"_v);
        return;
    }
    qsizetype i = 0;
    Previous.resize(0);
    bool capsWord = false;
    int words = 0;
    while (i < value.size()) {
        const qsizetype start = i;
        if (IsWordByte(value[i])) {
            while (i < value.size() && IsWordByte(value[i]))
                ++i;
            const QByteArrayView word = value.sliced(start, i - start);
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
                if (!Previous.isEmpty())
                    Tokens->Add("subject:"_v, Previous, lower);
                Previous.resize(0);
                Previous.append(lower);
                Previous.append(' ');
            }
        } else {
            while (i < value.size() && !IsWordByte(value[i]) && !IsSpace(value[i]))
                ++i;
            if (i == start) {
                ++i; // a space
                continue;
            }
            // Runs like "!!!", "$$" or "***" say more than the words around them.
            const QByteArrayView run = value.sliced(start, std::min<qsizetype>(i - start, 4));
            if (run != "-" && run != ":" && run != "," && run != "." && run != "'")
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
    const QByteArrayView lower = ToLower(domain, Lowered);
    Tokens->Add(prefix, separator.isEmpty() ? "domain:"_v : ":domain:"_v, lower);
    // The registered domain too, so a new host of a known sender still counts: the last two
    // labels, three under a country's second level ("example.co.uk").
    const qsizetype last = lower.lastIndexOf('.');
    if (last <= 0)
        return;
    qsizetype dot = lower.lastIndexOf('.', last - 1);
    if (dot > 0 && lower.size() - last - 1 == 2 && last - dot - 1 <= 3)
        dot = lower.lastIndexOf('.', dot - 1);
    if (dot > 0)
        Tokens->Add(prefix, separator.isEmpty() ? "site:"_v : ":site:"_v, lower.sliced(dot + 1));
}

void TTokenizer::Sender(QByteArrayView value)
{
    QByteArray decoded;
    if (value.contains("=?")) {
        decoded = HeaderUtils::DecodeEncodedWords(value.toByteArray());
        value = decoded;
    }
    const QList<TAddress> &addresses = Addresses(value, AddressBuffer);
    if (addresses.isEmpty()) {
        Tokens->Add("from:"_v, "none"_v);
        return;
    }
    const TAddress &a = addresses.front();
    SenderAddress.resize(0);
    SenderAddress.append(ToLower(a.Address, Lowered));
    Tokens->Add("from:addr:"_v, SenderAddress);
    const QByteArrayView domain = DomainOf(a.Address);
    SenderDomain.resize(0);
    SenderDomain.append(ToLower(domain, Lowered));
    Domain("from:"_v, domain);
    const qsizetype at = a.Address.indexOf('@');
    if (at < 0)
        Tokens->Add("from:"_v, "no-domain"_v);
    else
        Tokens->Add("from:local-form:"_v, Shape(a.Address.first(at), ShapeBuffer));
    if (a.Name.isEmpty())
        Tokens->Add("from:"_v, "no-name"_v);
    else {
        Words("from:name"_v, a.Name, MaxWordsPerField / 2);
        Tokens->Add("from:fullname:"_v, ToLower(a.Name, Lowered));
    }
}

void TTokenizer::Recipients(QByteArrayView prefix, QByteArrayView value)
{
    const QByteArrayView p = prefix;
    const QList<TAddress> &addresses = Addresses(value, AddressBuffer);
    Tokens->Add(p, "count:"_v, CountBucket(int(addresses.size())));
    if (addresses.isEmpty())
        return;
    if (value.contains("ndisclosed") || value.contains("ecipient list"))
        Tokens->Add(p, "undisclosed"_v);
    Tokens->Add(p, addresses.front().Name.isEmpty() ? "no-name"_v : "name"_v);
    for (const TAddress &a : addresses) {
        const QByteArrayView lower = ToLower(a.Address, Lowered);
        if (!SenderAddress.isEmpty() && lower == SenderAddress)
            Tokens->Add(p, "is-sender"_v);
        Tokens->Add(p, "addr:"_v, lower);
        Domain(p, DomainOf(a.Address));
    }
}

void TTokenizer::AddressField(QByteArrayView prefix, QByteArrayView value)
{
    const QList<TAddress> &addresses = Addresses(value, AddressBuffer);
    if (addresses.isEmpty())
        return;
    const QByteArrayView domain = DomainOf(addresses.front().Address);
    Domain(prefix, domain, ":");
    if (!SenderDomain.isEmpty())
        Tokens->Add(prefix, EqualsLower(domain, SenderDomain) ? ":sender-domain"_v : ":other-domain"_v);
}

void TTokenizer::Received(QByteArrayView value)
{
    // Up to the ";" before the time stamp: host names, addresses and the protocol.
    const qsizetype semicolon = value.lastIndexOf(';');
    if (semicolon > 0)
        value = value.first(semicolon);
    int tokens = 0;
    qsizetype i = 0;
    bool withNext = false;
    while (i < value.size() && tokens < MaxTokensPerReceived) {
        while (i < value.size() && !IsHostByte(value[i]))
            ++i;
        const qsizetype start = i;
        bool letters = false, dots = false;
        while (i < value.size() && IsHostByte(value[i])) {
            letters |= !IsDigit(value[i]) && value[i] != '.';
            dots |= value[i] == '.';
            ++i;
        }
        QByteArrayView word = value.sliced(start, i - start);
        while (!word.isEmpty() && word.back() == '.')
            word.chop(1);
        if (word.isEmpty())
            continue;
        if (withNext) {
            withNext = false;
            Tokens->Add("received:with:"_v, ToLower(word, Lowered));
            ++tokens;
            continue;
        }
        if (!dots) {
            if (EqualsLower(word, "with"))
                withNext = true;
            else if (EqualsLower(word, "unknown"))
                Tokens->Add("received:"_v, "unknown"_v);
            continue;
        }
        // A version number ("8.11.6/8.11.6") is neither a host nor an address.
        if (i < value.size() && value[i] == '/')
            continue;
        if (!letters) {
            // An address and the networks around it, as a blocklist sees them.
            std::array<qsizetype, 3> dotsAt{};
            int n = 0;
            for (qsizetype k = 0; k < word.size() && n < 4; ++k)
                if (word[k] == '.') {
                    if (n < 3)
                        dotsAt[n] = k;
                    ++n;
                }
            if (n != 3)
                continue;
            Tokens->Add("received:ip:"_v, word);
            Tokens->Add("received:net:"_v, word.first(dotsAt[2]));
            Tokens->Add("received:net:"_v, word.first(dotsAt[1]));
            Tokens->Add("received:net:"_v, word.first(dotsAt[0]));
            tokens += 4;
            continue;
        }
        Tokens->Add("received:host:"_v, ToLower(word, Lowered));
        Domain("received:"_v, word);
        tokens += 3;
    }
}

void TTokenizer::MessageId(QByteArrayView value)
{
    const qsizetype open = value.indexOf('<');
    const qsizetype close = open >= 0 ? value.indexOf('>', open) : -1;
    const QByteArrayView id = open >= 0 && close > open ? value.sliced(open + 1, close - open - 1) : value;
    if (open < 0)
        Tokens->Add("message-id:"_v, "no-brackets"_v);
    const qsizetype at = id.lastIndexOf('@');
    if (at < 0) {
        Tokens->Add("message-id:"_v, "no-domain"_v);
        Tokens->Add("message-id:form:"_v, Shape(id, ShapeBuffer));
        return;
    }
    Tokens->Add("message-id:form:"_v, Shape(id.first(at), ShapeBuffer));
    const QByteArrayView domain = id.sliced(at + 1);
    Domain("message-id:"_v, domain);
    if (!SenderDomain.isEmpty()) {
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
    QByteArray &form = ShapeBuffer;
    form.resize(0);
    // Build numbers change often; the mailer and its major version stay.
    for (const char c : lower) {
        const char s = IsDigit(c) ? '9' : c;
        if (!(s == '9' && !form.isEmpty() && form.back() == '9'))
            form += s;
    }
    Tokens->Add("mailer:"_v, form);
    qsizetype end = 0;
    while (end < lower.size() && !IsSpace(lower[end]) && lower[end] != '/' && lower[end] != '(')
        ++end;
    Tokens->Add("mailer:name:"_v, lower.first(end));
}

void TTokenizer::ContentType(QByteArrayView value)
{
    qsizetype end = value.indexOf(';');
    if (end < 0)
        end = value.size();
    Tokens->Add("content-type:"_v, ToLower(Trimmed(value.first(end)), Lowered));
    const QByteArrayView charset = Parameter(value, "charset=");
    if (!charset.isEmpty())
        Tokens->Add("charset:"_v, ToLower(charset, Lowered));
    const QByteArrayView boundary = Parameter(value, "boundary=");
    // Each mail program draws its boundaries in its own way.
    if (!boundary.isEmpty())
        Tokens->Add("content-type:boundary:"_v, Shape(boundary, ShapeBuffer));
}

void TTokenizer::Date(QByteArrayView value, QByteArrayView newestReceived)
{
    value = Trimmed(value);
    Tokens->Add("date:"_v, value.contains(',') ? "weekday"_v : "no-weekday"_v);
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
    const qsizetype semicolon = newestReceived.lastIndexOf(';');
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

TTokenHash HashToken(QByteArrayView text)
{
    // Eight bytes at a time (read as little-endian, so a store moves between machines), each
    // step multiplied and folded; the length goes in so that trailing zeros count.
    constexpr quint64 Multiplier = 0x9E3779B97F4A7C15ULL;
    quint64 h = 0x6A09E667F3BCC909ULL ^ quint64(text.size());
    const char *p = text.data();
    qsizetype left = text.size();
    for (; left >= 8; left -= 8, p += 8) {
        h = (h ^ qFromLittleEndian<quint64>(p)) * Multiplier;
        h ^= h >> 29;
    }
    if (left > 0) {
        quint64 tail = 0;
        for (qsizetype i = 0; i < left; ++i)
            tail |= quint64(uchar(p[i])) << (8 * i);
        h = (h ^ tail) * Multiplier;
        h ^= h >> 29;
    }
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 32;
    return h;
}

TTokenList::TTokenList() : Seen(MinSlots) {}

void TTokenList::Clear()
{
    // The buffers keep their capacity: the list is filled again for the next header.
    Used = 0;
    Entries.resize(0);
    if (++Stamp == 0) {
        Seen.fill(TSlot());
        Stamp = 1;
    }
}

bool TTokenList::Insert(TTokenHash hash)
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

namespace {

// Tokens are short: a plain loop beats the string instructions a compiler may put in for memcpy.
inline void CopyShort(char *to, const char *from, qsizetype n)
{
    qsizetype k = 0;
    for (; k + 8 <= n; k += 8) {
        quint64 word;
        std::memcpy(&word, from + k, 8);
        std::memcpy(to + k, &word, 8);
    }
    for (; k < n; ++k)
        to[k] = from[k];
}

} // namespace

void TTokenList::Add(QByteArrayView prefix, QByteArrayView middle, QByteArrayView value)
{
    if (Entries.size() >= MaxTokens)
        return;
    if (Texts.size() < Used + MaxTokenLength)
        Texts.resize(std::max<qsizetype>(2 * Texts.size(), Used + 4 * MaxTokenLength));
    char *out = Texts.data() + Used;
    qsizetype length = 0;
    const auto put = [&](QByteArrayView part) {
        const qsizetype n = std::min(part.size(), MaxTokenLength - length);
        CopyShort(out + length, part.data(), n);
        length += std::max<qsizetype>(n, 0);
    };
    put(prefix);
    put(middle);
    put(value);
    const TTokenHash hash = HashToken(QByteArrayView(out, length));
    // The table stays at most half full: it grows, and takes the tokens so far again.
    if (2 * (Entries.size() + 1) > Seen.size()) {
        Seen = QList<TSlot>(2 * Seen.size());
        ++Stamp;
        for (const TEntry &e : std::as_const(Entries))
            Insert(e.Hash);
    }
    if (!Insert(hash))
        return;
    Entries.append({hash, int(Used), int(length)});
    Used += length;
}

QList<QByteArray> TTokenList::ToList() const
{
    QList<QByteArray> list;
    list.reserve(Entries.size());
    for (qsizetype i = 0; i < Entries.size(); ++i)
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
}

QList<QByteArray> Tokenize(QByteArrayView headerBlock)
{
    TTokenList tokens;
    Tokenize(headerBlock, tokens);
    return tokens.ToList();
}

} // namespace HeaderTokens

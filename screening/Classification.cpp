#include "screening/Classification.h"

#include "gateway/HeaderUtils.h"
#include "review/ReviewModel.h"

#include <QDate>

#include <cmath>

namespace {
// The column a classified list is sorted by, biggest first; its order is prepared as rows arrive.
constexpr int SortColumn = TReviewModel::colSize;
// A message must be larger than this to count as a possible virus.
constexpr qint64 VirusMinimumSize = 6000;
constexpr qint64 MillisecondsPerDay = 24 * 60 * 60 * 1000;
} // namespace

TClassifier::TClassifier(const TScreeningLists &lists)
    : VirusSubjects(lists.VirusSubjects), BlockedSubjects(lists.BlockedSubjects),
      BlockedSenders(lists.BlockedSenders), BlockedRecipients(lists.BlockedRecipients)
{
}

bool TClassification::BeginsWithAny(const QByteArray &text, const TStringList &entries)
{
    const QByteArray upper = HeaderUtils::UpperCase(text);
    return std::any_of(entries.cbegin(), entries.cend(), [&upper](const QByteArray &entry) {
        return !entry.isEmpty() && upper.startsWith(HeaderUtils::UpperCase(entry));
    });
}

void TClassification::Listele(TReviewModel &rows, const TClassifier &classifier, const TFactsOf &factsOf)
{
    ClassifyRows(rows, classifier, factsOf, 0, rows.Count());
    SortClassified(rows);
}

void TClassification::ClassifyRows(TReviewModel &rows, const TClassifier &classifier, const TFactsOf &factsOf,
                                   int first, int last)
{
    rows.ChangeRows(first, last, [&](TReviewRow &row) {
        const TListedFacts facts = factsOf ? factsOf(row.Number()) : TListedFacts{};
        const bool virus = classifier.VirusSubjects.MatchesBeginningOf(row.Subject()) &&
                           row.Size().toLongLong() > VirusMinimumSize;
        int category = ctUseful;
        if (virus)
            category = ctVirus;
        else if (facts.Spam)
            category = ctSpam;
        else if (classifier.BlockedSenders.MatchesBeginningOf(row.From()))
            category = ctBlockedSender;
        else if (classifier.BlockedRecipients.MatchesBeginningOf(row.To()))
            category = ctBlockedRecipient;
        else if (classifier.BlockedSubjects.MatchesBeginningOf(row.Subject()))
            category = ctBlockedSubject;
        else if (facts.LearnedSpam)
            category = ctLearnedSpam;
        row.ImageIndex = category;
        row.Checked = category != ctUseful;
        row.SetText(TReviewRow::tUID, facts.Uid);
    });
}

void TClassification::PrepareSort(TReviewModel &rows)
{
    rows.PrepareSort(SortColumn);
}

void TClassification::SortClassified(TReviewModel &rows)
{
    rows.SetSortColumn(SortColumn);
    rows.Sort();
}

QByteArray TClassification::FormatDateValue(double value)
{
    if (!std::isfinite(value) || std::abs(value) > 3e6)
        return QByteArray();
    // The whole days count from 30 December 1899 and the fraction is the time of day, also
    // for values before that date. Plain day arithmetic, as no clock change may shift it; the
    // fraction may round up to the next day.
    const double days = std::trunc(value);
    const qint64 msecs = std::llround(std::abs(value - days) * MillisecondsPerDay);
    const QDate date = QDate(1899, 12, 30).addDays(qint64(days) + msecs / MillisecondsPerDay);
    int year = 0;
    int month = 0;
    int day = 0;
    date.getDate(&year, &month, &day);
    if (!date.isValid() || year < 1 || year > 9999)
        return QByteArray();
    const int seconds = int(msecs % MillisecondsPerDay / 1000);
    // Written straight into its bytes: this runs for every row of a listing.
    char text[] = "0000.00.00 00:00:00";
    const auto put = [&text](int at, int number, int digits) {
        for (int i = digits - 1; i >= 0; --i, number /= 10)
            text[at + i] = char('0' + number % 10);
    };
    put(0, year, 4);
    put(5, month, 2);
    put(8, day, 2);
    put(11, seconds / 3600, 2);
    put(14, seconds / 60 % 60, 2);
    put(17, seconds % 60, 2);
    return QByteArray(text, sizeof text - 1);
}

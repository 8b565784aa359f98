#include "screening/Classification.h"

#include "gateway/HeaderUtils.h"
#include "review/ReviewModel.h"

#include <QDate>
#include <QDateTime>

#include <cmath>
#include <cstdio>

namespace {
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
    rows.PrepareSort(TReviewModel::colSize);
}

void TClassification::SortClassified(TReviewModel &rows)
{
    rows.SetSortColumn(TReviewModel::colSize);
    rows.Sort();
}

QByteArray TClassification::FormatDateValue(double value)
{
    if (!std::isfinite(value) || std::abs(value) > 3e6)
        return QByteArray();
    // The whole days count from 30 December 1899 and the fraction is the time of day, also
    // for values before that date.
    const double days = std::trunc(value);
    const qint64 msecs = std::llround(std::abs(value - days) * MillisecondsPerDay);
    // UTC arithmetic: the value is local time already, and no clock change may shift it.
    const QDateTime moment =
        QDateTime(QDate(1899, 12, 30).addDays(qint64(days)), QTime(0, 0), Qt::UTC).addMSecs(msecs);
    if (!moment.isValid() || moment.date().year() < 1 || moment.date().year() > 9999)
        return QByteArray();
    // Formatted straight into its bytes: the text is kept for every row of a listing, and a
    // converted QString would keep its larger buffer.
    const QDate date = moment.date();
    const QTime time = moment.time();
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%04d.%02d.%02d %02d:%02d:%02d", date.year(),
                                     date.month(), date.day(), time.hour(), time.minute(), time.second());
    return QByteArray(text, length);
}

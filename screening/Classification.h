#pragma once

#include "base/DataFiles.h"
#include "screening/PrefixIndex.h"

#include <QByteArray>
#include <QByteArrayView>

#include <functional>

class TReviewModel;

// The in-memory lists that classification reads; the main window owns and loads them.
struct TScreeningLists
{
    TStringList VirusSubjects;
    TStringList BlockedSubjects;
    TStringList BlockedSenders;
    TStringList BlockedRecipients;
    TStringList DnsblZones;
};

// The four lists that classification matches beginnings against, indexed for large lists.
struct TClassifier
{
    explicit TClassifier(const TScreeningLists &lists);
    TPrefixIndex VirusSubjects;
    TPrefixIndex BlockedSubjects;
    TPrefixIndex BlockedSenders;
    TPrefixIndex BlockedRecipients;
};

// What a listing tells of one message beyond its header.
struct TListedFacts
{
    bool Spam = false;  // a Received address is on a DNS blocklist
    QByteArrayView Uid; // valid while the listing that gave it is
    // The learned score is at or above its spam cut-off; the lists' categories go first.
    bool LearnedSpam = false;
};

// Categories and ticks of the review's rows.
class TClassification
{
  public:
    // What the listing tells of a message, by its number.
    using TFactsOf = std::function<TListedFacts(QByteArrayView number)>;
    // Categories, ticks and unique ids of a finished listing; sorts it by size.
    // Spam flags and unique ids are paired with the rows through the message number; without
    // factsOf no message is spam and none has an id.
    static void Listele(TReviewModel &rows, const TClassifier &classifier, const TFactsOf &factsOf);
    // Listele in parts, for a list too large to classify at one go: rows first to last - 1, then
    // the sort once every row is classified.
    static void ClassifyRows(TReviewModel &rows, const TClassifier &classifier, const TFactsOf &factsOf,
                             int first, int last);
    static void SortClassified(TReviewModel &rows);
    // Before the first row arrives: the order SortClassified puts the rows in is kept up as they come.
    static void PrepareSort(TReviewModel &rows);
    // Whether text begins with any non-empty entry, a to z folded on both sides: the plain scan
    // that the classifier's indexes must agree with.
    static bool BeginsWithAny(const QByteArray &text, const TStringList &entries);
    // "yyyy.mm.dd hh:nn:ss" of a local date-time value (days since 30 December 1899).
    static QByteArray FormatDateValue(double value);
};

#pragma once

#include "base/DataFiles.h"

#include <QByteArray>
#include <QString>

class TReviewModel;
struct TReviewRow;

// The three block lists that the review list's context menu and the editors maintain.
enum class TBlockKind
{
    Subject,
    Sender,
    Recipient,
};

// The main window's in-memory block lists, not owned.
struct TBlockLists
{
    TStringList *BlockedSubjects = nullptr;
    TStringList *BlockedSenders = nullptr;
    TStringList *BlockedRecipients = nullptr;

    TStringList &Of(TBlockKind kind) const;
};

namespace BlockCommands {
// The list file of a kind, a name in the program folder.
const char *ListFileOf(TBlockKind kind);
// The category a block command gives the rows it ticks.
int CategoryOf(TBlockKind kind);
// The row's field that a kind of list blocks: subject, sender (the caption) or recipient.
QByteArrayView FieldOf(const TReviewRow &row, TBlockKind kind);

// Whether some entry equals the value as a whole, compared without regard to case by the
// locale's rules; unlike classification, a beginning does not count.
bool IsInList(QByteArrayView value, const TStringList &list);

// Which of the five context menu items are enabled for the row under the pointer.
struct TMenuState
{
    bool BlockSubject = false;
    bool BlockSender = false;
    bool BlockRecipient = false;
    bool UnselectSubject = false;
    bool UnselectSender = false;
};
// row is -1 when the pointer is over no row: everything is disabled.
TMenuState MenuState(const TReviewModel &rows, int row, const TBlockLists &lists);

struct TBlockResult
{
    // The in-memory list was reloaded (and perhaps grew): indexes built on it are stale.
    bool ListChanged = false;
    // "Cannot open file <path>" or "Cannot create file <path>"; empty on success.
    QString Error;
};

// Blocks the field of the given row: reloads the list from its file, appends the field when it is
// not yet in the list and saves the file at once, then ticks every row whose field is byte for
// byte the same and gives it the kind's category. On an open failure nothing changes; on a save
// failure the list holds the new entry, the file is as it was, and no row is ticked.
TBlockResult Block(TBlockKind kind, TReviewModel &rows, int row, const TBlockLists &lists,
                   const QString &programFolder);

// Unticks the row and marks it useful; no list changes.
void Unselect(TReviewModel &rows, int row);
} // namespace BlockCommands

/*
 * Maps each block kind to its in-memory list, list file, category and row field, and carries out
 * the review list's context menu commands with them. MenuState decides which items are enabled,
 * Block reloads a list from its file, appends the row's field when missing, saves it and ticks the
 * matching rows, and Unselect unticks one row. In each switch, Recipient and any value other than
 * Subject or Sender fall through to the recipient answer after the switch.
 */
#include "review/BlockCommands.h"

#include "base/Bytes.h"
#include "review/ReviewModel.h"

#include <QCollator>
#include <QDir>

TStringList &TBlockLists::Of(TBlockKind kind) const
{
    switch (kind) {
    case TBlockKind::Subject:
        return *BlockedSubjects;
    case TBlockKind::Sender:
        return *BlockedSenders;
    case TBlockKind::Recipient:
        break;
    }
    return *BlockedRecipients;
}

namespace BlockCommands {

const char *ListFileOf(TBlockKind kind)
{
    switch (kind) {
    case TBlockKind::Subject:
        return DataFiles::SubjectListFile;
    case TBlockKind::Sender:
        return DataFiles::SenderListFile;
    case TBlockKind::Recipient:
        break;
    }
    return DataFiles::RecipientListFile;
}

int CategoryOf(TBlockKind kind)
{
    switch (kind) {
    case TBlockKind::Subject:
        return ctBlockedSubject;
    case TBlockKind::Sender:
        return ctBlockedSender;
    case TBlockKind::Recipient:
        break;
    }
    return ctBlockedRecipient;
}

QByteArrayView FieldOf(const TReviewRow &row, TBlockKind kind)
{
    switch (kind) {
    case TBlockKind::Subject:
        return row.Subject();
    case TBlockKind::Sender:
        return row.From();
    case TBlockKind::Recipient:
        break;
    }
    return row.To();
}

bool IsInList(QByteArrayView value, const TStringList &list)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    const QString text = Bytes::DisplayText(value);
    for (const QByteArray &entry : list) {
        if (entry == value || collator.compare(Bytes::DisplayText(entry), text) == 0)
            return true;
    }
    return false;
}

// Both Unselect items follow the tick alone; a row out of range leaves every item disabled.
TMenuState MenuState(const TReviewModel &rows, int row, const TBlockLists &lists)
{
    TMenuState state;
    if (row < 0 || row >= rows.Count())
        return state;
    const TReviewRow &r = rows.Row(row);
    state.BlockSubject = !IsInList(r.Subject(), *lists.BlockedSubjects);
    state.UnselectSubject = r.Checked;
    state.BlockSender = !IsInList(r.From(), *lists.BlockedSenders);
    state.BlockRecipient = !IsInList(r.To(), *lists.BlockedRecipients);
    state.UnselectSender = r.Checked;
    return state;
}

TBlockResult Block(TBlockKind kind, TReviewModel &rows, int row, const TBlockLists &lists,
                   const QString &programFolder)
{
    TBlockResult result;
    if (row < 0 || row >= rows.Count())
        return result;
    const QString path = QDir(programFolder).filePath(QString::fromLatin1(ListFileOf(kind)));
    TStringList &list = lists.Of(kind);
    // A copy: the field is taken unchanged, no trimming and no change of case.
    const QByteArray field = FieldOf(rows.Row(row), kind).toByteArray();
    try {
        // Loaded whole before anything changes, so an open failure leaves the list as it was; the
        // reload keeps what an editor saved since the last load.
        list = DataFiles::LoadList(path);
        // Set as soon as the load succeeds, so a later save failure still reports that the
        // in-memory list was replaced.
        result.ListChanged = true;
        if (!IsInList(field, list)) {
            list.append(field);
            DataFiles::SaveList(path, list);
        }
    } catch (const EFileError &e) {
        result.Error = QString::fromStdString(e.what());
        return result;
    }
    // The row itself is among them; other case or a mere beginning waits for the next check.
    const int category = CategoryOf(kind);
    // Every row is scanned, the clicked one included, so rows sharing the exact field are ticked
    // in the same pass.
    for (int i = 0; i < rows.Count(); ++i) {
        if (FieldOf(rows.Row(i), kind) == field) {
            rows.SetChecked(i, true);
            rows.SetImageIndex(i, category);
        }
    }
    return result;
}

// The row becomes useful whatever its category was before.
void Unselect(TReviewModel &rows, int row)
{
    if (row < 0 || row >= rows.Count())
        return;
    rows.SetChecked(row, false);
    rows.SetImageIndex(row, ctUseful);
}

} // namespace BlockCommands

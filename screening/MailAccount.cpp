/*
 * Keeps one account's bookmark file, its held-mail list (loaded at construction) and a review
 * model that outlives its session. Adopt makes handed rows the open review or merges them into it,
 * and mirrors tick changes on held rows into the held list. Decide turns those ticks into Remove
 * or Release decisions for the next check, and CloseReview lets the model go. SaveHeld records
 * whether the file matches memory and signals any failure.
 */
#include "screening/MailAccount.h"

#include "base/AccountKey.h"
#include "base/DataFiles.h"
#include "gateway/HeaderUtils.h"
#include "review/ReviewModel.h"

#include <QDir>
#include <QFile>

TMailAccount::TMailAccount(const QString &programFolder, const QByteArray &accountText, QObject *parent)
    : QObject(parent), m_programFolder(programFolder), m_accountText(accountText),
      m_fileName(FileNameOf(accountText)),
      m_held(AccountKey::FilePath(programFolder, accountText, QStringLiteral(".held")))
{
    // A load failure does not stop construction: the reason waits in m_loadError for LoadError.
    m_held.Load(&m_loadError);
}

QByteArray TMailAccount::FileNameOf(const QByteArray &accountText)
{
    return AccountKey::OldFileName(accountText);
}

QString TMailAccount::AccountText() const
{
    return QStringLiteral("Current account:") + QString::fromLatin1(m_fileName);
}

QString TMailAccount::DisplayName() const
{
    return QString::fromLatin1(HeaderUtils::Trim(m_accountText));
}

QString TMailAccount::BookmarkPath() const
{
    return QDir(m_programFolder).filePath(QString::fromLatin1(m_fileName) + QStringLiteral(".UID"));
}

QByteArray TMailAccount::Bookmark() const
{
    try {
        const TStringList bookmark = DataFiles::LoadList(BookmarkPath());
        // Only the first line counts; an empty file falls through to "0" like a missing one.
        if (!bookmark.isEmpty())
            return bookmark.first();
    } catch (const EFileError &) {
        // No bookmark yet: every message is new.
    }
    return "0";
}

bool TMailAccount::SaveBookmark(const QByteArray &uid, QString *error)
{
    try {
        DataFiles::SaveList(BookmarkPath(), {uid});
    } catch (const EFileError &e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

bool TMailAccount::SaveHeld(QString *error)
{
    QString reason;
    // Set on every attempt, so a later success clears an earlier failure.
    m_heldSaved = m_held.Save(&reason);
    if (!m_heldSaved) {
        if (error)
            *error = reason;
        // Emitted even when the caller also takes the error, so the status bar always hears of it.
        Q_EMIT HeldSaveFailed(reason);
    }
    return m_heldSaved;
}

void TMailAccount::Adopt(TReviewModel *rows)
{
    if (!m_review) {
        // The first rows handed over become the open review, owned by this account.
        rows->setParent(this);
        m_review = rows;
        // The user's tick on a held row is kept with it, so a restart brings it back as it was.
        connect(rows, &QAbstractItemModel::dataChanged, this,
                [this, rows](const QModelIndex &topLeft, const QModelIndex &bottomRight) {
                    bool changed = false;
                    // The changed range is clamped to the model's rows; only held rows carry a
                    // tick worth keeping.
                    for (int i = topLeft.row(); i <= bottomRight.row() && i < rows->Count(); ++i) {
                        const TReviewRow &row = rows->Row(i);
                        if (row.State == TReviewRow::rsHeld)
                            changed = m_held.SetTicked(row.UID().toByteArray(), row.Checked) || changed;
                    }
                    if (changed)
                        SaveHeld();
                });
        return;
    }
    // A review is already open: the rows are merged into it and the handed model is deleted later.
    m_review->AddRows(rows->Rows());
    rows->deleteLater();
}

QSet<QByteArray> TMailAccount::ReviewUids() const
{
    QSet<QByteArray> uids;
    if (!m_review)
        return uids;
    uids.reserve(m_review->Count());
    for (int i = 0; i < m_review->Count(); ++i)
        uids.insert(m_review->Row(i).UID().toByteArray());
    return uids;
}

TMailAccount::TDecisions TMailAccount::Decide()
{
    TDecisions decisions;
    if (!m_review)
        return decisions;
    for (int i = 0; i < m_review->Count(); ++i) {
        const TReviewRow &row = m_review->Row(i);
        if (row.State != TReviewRow::rsHeld)
            continue;
        // A ticked held row becomes Remove and an unticked one Release; a uid Decide rejects is
        // not counted.
        const THeldDecision decision = row.Checked ? THeldDecision::Remove : THeldDecision::Release;
        if (!m_held.Decide(row.UID().toByteArray(), decision))
            continue;
        ++(row.Checked ? decisions.Remove : decisions.Release);
    }
    // One save covers all decisions; on failure Saved is false and Error holds the reason.
    decisions.Saved = SaveHeld(&decisions.Error);
    return decisions;
}

void TMailAccount::CloseReview()
{
    // Later: the window may still show the rows until it hears that the review is closed.
    if (m_review)
        m_review->deleteLater();
    // Cleared at once, so HasOpenReview is false even before the deferred deletion runs.
    m_review = nullptr;
}

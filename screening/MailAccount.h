#pragma once

#include "screening/HeldMail.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

class TReviewModel;

// One mail account as the screening knows it across its checks: its bookmark, its held mail and
// the review that outlives a session whose client could not wait for it. The screening makes one
// per account and hands it to each session of that account.
class TMailAccount : public QObject
{
    Q_OBJECT
  public:
    // accountText is the user command from its 6th character on (account, "#", server, CR LF).
    TMailAccount(const QString &programFolder, const QByteArray &accountText, QObject *parent = nullptr);

    // The account text in file-name form: the base name of the bookmark file. Other files of the
    // account are named by AccountKey, which no two accounts share.
    static QByteArray FileNameOf(const QByteArray &accountText);
    const QByteArray &FileName() const { return m_fileName; }
    // For the window: "Current account:" and the file-name form, as a check shows it.
    QString AccountText() const;
    // The account as the user wrote it, for messages.
    QString DisplayName() const;

    // The unique id of the last new message retrieved, or "0" for none.
    QByteArray Bookmark() const;
    // False with the reason when the file cannot be written.
    bool SaveBookmark(const QByteArray &uid, QString *error);
    QString BookmarkPath() const;

    THeldMail &Held() { return m_held; }
    // Why the held list could not be read when the account was first seen; empty when it could.
    const QString &LoadError() const { return m_loadError; }
    const THeldMail &Held() const { return m_held; }
    // Writes the held list; the error (if any) goes to the status bar through HeldSaveFailed.
    bool SaveHeld(QString *error = nullptr);
    // The held list on disk is the one in memory: its last save succeeded.
    bool HeldSaved() const { return m_heldSaved; }

    // A check of this account begins: a review of another session of it is held at once.
    void StartCheck(QObject *session) { Q_EMIT CheckStarted(session); }
    // The session whose review waits for "Remove Checked" within the client's time.
    QObject *PendingSession() const { return m_pendingSession; }
    void SetPendingSession(QObject *session) { m_pendingSession = session; }

    // The review that outlived its session (held rows editable), or nullptr.
    TReviewModel *Review() const { return m_review; }
    bool HasOpenReview() const { return m_review != nullptr; }
    // Rows of a held review join the open one, or become it.
    void Adopt(TReviewModel *rows);
    // Unique ids of the rows in the open review.
    QSet<QByteArray> ReviewUids() const;
    struct TDecisions
    {
        int Remove = 0;
        int Release = 0;
        bool Saved = true;
        QString Error; // why they could not be saved
    };
    // "Remove Checked" on a held review: ticked held rows are to be removed, unticked ones
    // released, at the account's next check.
    TDecisions Decide();
    void CloseReview();

    // The server left a command sent behind another unanswered, or answered out of turn: until
    // Tarnwick restarts, its listings are fetched one request at a time unless it offers
    // PIPELINING, so no check waits for that test again.
    bool OneRequestAtATime() const { return m_oneAtATime; }
    void SetOneRequestAtATime() { m_oneAtATime = true; }

  Q_SIGNALS:
    void CheckStarted(QObject *session);
    void HeldSaveFailed(const QString &reason);

  private:
    QString m_programFolder;
    QByteArray m_accountText;
    QByteArray m_fileName;
    THeldMail m_held;
    QString m_loadError;
    bool m_heldSaved = true;
    QPointer<QObject> m_pendingSession; // a session machine, known here only as an object
    QPointer<TReviewModel> m_review;
    bool m_oneAtATime = false;
};

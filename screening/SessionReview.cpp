// How a session's review ends: "Remove Checked" in time, the review held when the client's clock
// runs out or the session ends, or the listing passed on unscreened; then the client's view and
// the bookmark.

#include "review/ReviewModel.h"
#include "screening/MailAccount.h"
#include "screening/Pop3Command.h"
#include "screening/SessionScreening.h"

#include <QSet>

namespace {
using Pop3Command::CrLf;
} // namespace

// ---------------------------------------------------------------------------------------------
// The end of the review

void TSessionScreening::Release()
{
    if (m_phase != TPhase::Review)
        return;
    // The ticks are final here: the client never sees these messages, whatever the list shows later.
    std::vector<int> ticked;
    QSet<QByteArray> released; // held from an earlier check, given to the client now
    bool removals = false;
    const bool hide = Options().RemoveMode == TRemoveMode::Hide;
    THeldMail *held = m_account ? &m_account->Held() : nullptr;
    for (int i = 0; i < m_rows->Count(); ++i) {
        const TReviewRow &row = m_rows->Row(i);
        const int position = Messages().Find(row.Number());
        // Every decision teaches: ticked rows as unwanted (a list's catch too), the rest as wanted.
        if (row.State != TReviewRow::rsReceived)
            m_listing.Learn(position, row.Checked);
        if (row.State != TReviewRow::rsHeld && !row.Checked)
            continue;
        if (position < 0)
            continue;
        const QByteArray uid = Messages().Uid(position).toByteArray();
        if (!row.Checked) {
            m_listing.SetMark(position, mkReviewed);
            released.insert(uid);
            continue;
        }
        // A removal lasts until the server no longer lists the message: a client that hangs up
        // before QUIT commits no DELE, and the next check hides the message and deletes it again.
        if (held) {
            held->Remove(uid, row.ImageIndex);
            removals = true;
        }
        if (hide) {
            m_listing.SetMark(position, mkRemove);
            ticked.push_back(position);
        } else {
            // Its RETR becomes DELE while the row stays ticked.
            m_listing.SetMark(position, mkReviewed);
        }
    }
    if (held) {
        const bool dropped = !released.isEmpty() && held->DropUnlisted([&released](const QByteArray &uid) {
            return !released.contains(uid);
        }) > 0;
        if (dropped || removals)
            m_account->SaveHeld();
    }
    m_heldBoundKnown = false;
    Screen(ticked);
}

void TSessionScreening::Screen(const std::vector<int> &ticked)
{
    m_deadlineTimer.stop();
    m_keepAliveTimer.stop();
    m_phase = TPhase::Screened;
    const TMessageList &messages = Messages();
    if (m_listing.Listed() && Options().RemoveMode == TRemoveMode::Hide) {
        // Marked by position: with thousands ticked, a search of the list per message would
        // freeze the window.
        std::vector<bool> hidden(size_t(messages.Count()), false);
        QList<QByteArray> deleted;
        for (const int position : ticked) {
            hidden[size_t(position)] = true;
            deleted.append(messages.Number(position).toByteArray());
        }
        bool anyHidden = !ticked.empty();
        for (int p = 0; p < messages.Count(); ++p) {
            const TListingMark mark = m_listing.Mark(p);
            if (mark == mkRemove && !hidden[size_t(p)])
                deleted.append(messages.Number(p).toByteArray());
            if (mark == mkRemove || mark == mkHeld) {
                hidden[size_t(p)] = true;
                anyHidden = true;
            }
        }
        // Deleted now, committed only by the client's QUIT: a client that hangs up deletes nothing.
        for (const QByteArray &number : std::as_const(deleted)) {
            TInFlight dele{TJob::HiddenDele};
            dele.Number = number;
            Send(dele, "DELE " + number + CrLf);
        }
        if (anyHidden) {
            std::vector<int> kept;
            kept.reserve(size_t(messages.Count()));
            for (int p = 0; p < messages.Count(); ++p) {
                if (!hidden[size_t(p)])
                    kept.push_back(p);
            }
            m_view.Show(kept, deleted);
        }
    }
    AnswerTrigger();
    ReplayHeldLines();
}

void TSessionScreening::AnswerTrigger()
{
    const QByteArray trigger = std::exchange(m_trigger, {});
    if (!trigger.isEmpty())
        Forward(trigger);
}

void TSessionScreening::ReplayHeldLines()
{
    // Lines held during the listing go on in order, as if they had just arrived.
    if (m_replaying)
        return;
    m_replaying = true;
    while (!m_heldLines.isEmpty() && m_phase == TPhase::Screened)
        ClientLine(m_heldLines.takeFirst());
    m_replaying = false;
}

void TSessionScreening::AnswerDeadlinePassed()
{
    HoldReview(QStringLiteral("the review was not finished in time"));
}

void TSessionScreening::HoldReview(const QString &reason, bool answerClient)
{
    if ((m_phase != TPhase::Listing && m_phase != TPhase::Review) || m_reviewHeld)
        return;
    m_deadlineTimer.stop();
    m_keepAliveTimer.stop();
    if (!m_listing.Listed()) {
        // Which messages are new is not known yet: they are all held as soon as it is, for this
        // reason (a deadline, or another check of the account).
        m_deadlinePassed = true;
        m_holdReason = reason;
        return;
    }
    m_reviewHeld = true;
    const bool listing = m_phase == TPhase::Listing;
    if (listing) {
        // The requests since the last check get one of their own, so every answer still due is
        // read under a check before the client's commands go; the rest are dropped.
        m_listing.Hold();
        m_answerTimer.stop();
        m_blocklistTimer.stop();
        m_queries.clear();
        // Shown classified, so the user can decide; none of it reaches the client.
        Classify();
    }

    // Unclassified at the deadline, ticked, or joining an open review: held. The rest the client gets.
    THeldMail *held = m_account ? &m_account->Held() : nullptr;
    int heldCount = 0;
    int heldRows = 0;
    m_rows->ChangeAllRows([&](TReviewRow &row) {
        const int position = Messages().Find(row.Number());
        const bool hold = listing || m_listing.Joins() || row.Checked;
        row.State = hold ? TReviewRow::rsHeld : TReviewRow::rsReceived;
        heldRows += hold ? 1 : 0;
        if (position < 0)
            return;
        m_listing.SetMark(position, hold ? mkHeld : mkReviewed);
        // The client gets it: wanted, as far as the user let it through.
        if (!hold)
            m_listing.Learn(position, false);
        if (hold && held) {
            held->Hold(Messages().Uid(position).toByteArray(), row.ImageIndex, row.Checked);
            ++heldCount;
        }
    });
    // Headers that never came: held too, and fetched first at the next check.
    const std::vector<int> &fetch = m_listing.Fetch();
    for (size_t i = size_t(m_listing.Verified()); i < fetch.size(); ++i) {
        const int position = fetch[i];
        const QByteArray uid = Messages().Uid(position).toByteArray();
        m_listing.SetMark(position, mkHeld);
        // One held before keeps the category the user saw then.
        if (held && !held->IsHeld(uid))
            held->Hold(uid, ctUnclassified);
        ++heldCount;
    }
    QString saveError;
    const bool saved = !held || m_account->SaveHeld(&saveError);
    m_heldBoundKnown = false;
    if (m_account && heldRows > 0) {
        // The rows outlive this session: the account keeps them until the user decides.
        m_account->Adopt(m_rows);
        m_rows = new TReviewModel(this);
    }
    // Held before a header came: nothing is on screen to decide, so the user hears when it will be.
    const bool unreviewed = heldRows == 0 && heldCount > 0;
    const QString outcome =
        unreviewed       ? (heldCount == 1
                                ? QStringLiteral("1 new message stays on the server unreviewed")
                                : QStringLiteral("%1 new messages stay on the server unreviewed").arg(heldCount))
        : heldCount == 0 ? QStringLiteral("nothing had to stay on the server")
        : heldCount == 1 ? QStringLiteral("1 message stays on the server until you decide")
                         : QStringLiteral("%1 messages stay on the server until you decide").arg(heldCount);
    const QString unsaved =
        saved ? QString()
              : QStringLiteral(" (the list of held mail could not be saved: %1; they come back for review "
                               "at the next check)")
                    .arg(saveError);
    Q_EMIT Event(unreviewed ? TScreeningEvent::HeldUnreviewed : TScreeningEvent::Held,
                 QStringLiteral("%1; %2%3").arg(reason, outcome, unsaved));
    if (!answerClient)
        return;
    // Without pipelining the server takes one command at a time, and the answers of a server that
    // only passed the probe count once a check vouches for them: the client's commands go after.
    if (listing && (!m_listing.Pipelined() || m_listing.Probed()) && OwnRequestsInFlight()) {
        m_screenWhenDrained = true;
        m_answerTimer.start(Options().Times.AnswerTimeoutMs);
        return;
    }
    Screen({});
}

void TSessionScreening::NotScreened(const QString &reason)
{
    m_listing.Drop();
    m_answerTimer.stop();
    m_blocklistTimer.stop();
    m_queries.clear();
    m_rows->Clear();
    if (!m_listing.Listed() && AnythingHeld()) {
        // Without the unique ids no message can be told from a held one: the client is shown none
        // (hide) or gets none (error), and nothing is deleted. The next check tries again.
        m_blind = true;
        if (Options().RemoveMode == TRemoveMode::Hide)
            m_view.Show({}, {});
        Screen({});
        Q_EMIT Event(TScreeningEvent::HeldUnproven, reason);
        return;
    }
    // Mail held for an earlier review stays hidden; what is new reaches the client unscreened.
    Screen({});
    Q_EMIT Event(TScreeningEvent::NotScreened, reason);
}

bool TSessionScreening::AnythingHeld() const
{
    return m_account &&
           (!m_account->Held().IsEmpty() || m_account->HasOpenReview() || !m_account->LoadError().isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Bookmark

void TSessionScreening::MoveBookmark(int position)
{
    if (m_account && !m_account->HeldSaved()) {
        // The file lacks what is held now: the bookmark stops before the first held message.
        if (!m_heldBoundKnown) {
            m_heldBound = -1;
            for (int p = m_listing.FirstNew(); p < Messages().Count() && m_heldBound < 0; ++p) {
                if (m_account->Held().IsHeld(Messages().Uid(p).toByteArray()))
                    m_heldBound = p;
            }
            m_heldBoundKnown = true;
        }
        if (m_heldBound >= 0)
            position = std::min(position, m_heldBound - 1);
        if (position < m_listing.FirstNew())
            return;
    }
    SaveBookmark(Messages().Uid(position).toByteArray());
}

void TSessionScreening::SaveBookmark(const QByteArray &uid)
{
    QString error;
    if (m_account && !m_account->SaveBookmark(uid, &error)) {
        // The message still reaches the client; the next check may only list it again.
        Q_EMIT StatusMessage(error);
    }
}

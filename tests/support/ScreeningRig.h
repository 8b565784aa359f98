#pragma once

// The session machine with the screening around it, driven directly: client lines and server
// bytes in, what it sent either side, its rows and its events out. Shared by the tests of the
// session machine and of its listing.

#include "base/DataFiles.h"
#include "review/ReviewModel.h"
#include "screening/MailAccount.h"
#include "screening/Screening.h"
#include "screening/SessionScreening.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

// One step of a recorded exchange: a line from the mail client, data from the mail server, or
// the user's "Remove Checked".
struct Step
{
    enum Kind
    {
        Client,
        Server,
        Release,
        Tls // the connection's TLS handshake completed
    } kind;
    QByteArray bytes;
};

inline const QByteArray Header2 = "+OK\r\n"
                                  "Return-Path: <spammer@bad.example>\r\n"
                                  "Received: from relay (relay [192.0.2.1]) by mx\r\n"
                                  "From: \"Spam King\" <spammer@bad.example>\r\n"
                                  "To: alice@example.org\r\n"
                                  "Subject: =?UTF-8?B?Q2hlYXAgcGlsbHM=?=\r\n"
                                  "Date: Tue, 15 Dec 2026 10:00:00 +0100\r\n"
                                  "\r\n.\r\n";
inline const QByteArray Header3 = "+OK\r\n"
                                  "From: Bob <bob@example.org>\r\n"
                                  "To: Alice <alice@example.org>\r\n"
                                  "Subject: Lunch\r\n"
                                  " tomorrow\r\n"
                                  "..Dotted: yes\r\n"
                                  "Date: Mon, 14 Dec 2026 12:30:00 +0000\r\n"
                                  "\r\n.\r\n";
inline const QByteArray ListAnswer = "+OK 3 messages\r\n1 1200\r\n2 7000\r\n3 300\r\n.\r\n";
inline const QByteArray UidlAnswer = "+OK\r\n1 uid-a\r\n2 uid-b\r\n3 uid-c\r\n.\r\n";
inline const QByteArray Body3 =
    "+OK 300 octets\r\nFrom: Bob <bob@example.org>\r\nSubject: Lunch\r\n\r\n..hi\r\n.\r\n";

// Login and the listing of one account with three messages, the first fetched on an earlier
// visit: message 2 comes from a blocked sender, message 3 is useful.
inline QList<Step> ListingSteps(const QByteArray &trigger)
{
    return {
        {Step::Server, "+OK ready\r\n"},   {Step::Server, "+OK send PASS\r\n"},
        {Step::Client, "PASS secret\r\n"}, {Step::Server, "+OK logged in\r\n"},
        {Step::Client, trigger},           {Step::Server, ListAnswer},
        {Step::Server, UidlAnswer},        {Step::Server, Header2},
        {Step::Server, Header3},
    };
}

inline const QStringList ExpectedRows = {"2 uid-b 5 ticked spammer@bad.example Cheap pills 7000",
                                         "3 uid-c 2 kept bob@example.org Lunch 300"};

// Number, UID, category, tick, sender, subject and size of every row, in list order.
inline QStringList Snapshot(const TReviewModel &rows)
{
    QStringList out;
    for (int i = 0; i < rows.Count(); ++i) {
        const TReviewRow &r = rows.Row(i);
        out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
                   .arg(QString::fromLatin1(r.Number()), QString::fromLatin1(r.UID()))
                   .arg(r.ImageIndex)
                   .arg(r.Checked ? "ticked" : "kept", QString::fromUtf8(r.From()),
                        QString::fromUtf8(r.Subject()), QString::fromLatin1(r.Size()));
    }
    return out;
}

// The subject of the row of server message number, whatever the list's order.
inline QByteArray SubjectOf(const TReviewModel &rows, const QByteArray &number)
{
    for (int i = 0; i < rows.Count(); ++i) {
        if (rows.Row(i).Number() == number)
            return rows.Row(i).Subject().toByteArray();
    }
    return {};
}

// Whether the row of server message number is ticked.
inline bool TickOf(const TReviewModel &rows, const QByteArray &number)
{
    for (int i = 0; i < rows.Count(); ++i) {
        if (rows.Row(i).Number() == number)
            return rows.Row(i).Checked;
    }
    return false;
}

// The answers a server that keeps to the order gives to header requests and their checks (every
// message 100 bytes); with wrongLastCheck, the last check is answered for message 1 instead.
inline QByteArray AnswersInTurn(const QByteArray &requests, bool wrongLastCheck)
{
    QList<QByteArray> answers;
    qsizetype lastCheck = -1;
    for (const QByteArray &line : requests.split('\n')) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        if (words.first() == "TOP") {
            answers << "+OK\r\nFrom: a@x\r\nSubject: s" + words.at(1) + "\r\n\r\n.\r\n";
        } else if (words.first() == "LIST") {
            lastCheck = answers.size();
            answers << "+OK " + words.at(1) + " 100\r\n";
        }
    }
    if (wrongLastCheck && lastCheck >= 0)
        answers[lastCheck] = "+OK 1 100\r\n";
    return answers.join();
}

// The screening with its lists and program folder, and one session machine with what it sent.
class Rig
{
  public:
    // held: lines of the account's held-mail file as an earlier run left it.
    explicit Rig(TRemoveMode mode = TRemoveMode::Hide, const TStringList &held = {})
        : screening(folder.path(), lists)
    {
        if (!held.isEmpty())
            DataFiles::SaveList(HeldPath(), held);
        lists.BlockedSenders = {"SPAMMER@"};
        screening.Times.KeepAliveMs = 0;
        screening.RemoveMode = mode;
        // The recorded exchanges are serial; pipelining has its own test.
        screening.Pipelining = TPipelining::Off;
        SetBookmark("uid-a");
        session = NewSession();
    }

    TSessionScreening *NewSession()
    {
        auto *s = new TSessionScreening(screening.Context(), &screening);
        QObject::connect(s, &TSessionScreening::ToServer, [this](const QByteArray &b) { toServer += b; });
        QObject::connect(s, &TSessionScreening::ToClient, [this](const QByteArray &b) { toClient += b; });
        QObject::connect(s, &TSessionScreening::CloseRequested, [this] { ++closeRequests; });
        QObject::connect(s, &TSessionScreening::StartTlsRequested, [this] { ++tlsRequests; });
        QObject::connect(s, &TSessionScreening::BlocklistQuery,
                         [this](quint64 token, const QByteArray &name) {
                             queries.append({token, name});
                         });
        QObject::connect(s, &TSessionScreening::Event, [this](TScreeningEvent e, const QString &reason) {
            events.append(e);
            if (!reason.isEmpty())
                reasons << reason;
        });
        QObject::connect(s, &TSessionScreening::StatusMessage, [this](const QString &t) { status << t; });
        s->ClientLine("USER alice#pop.example.org\r\n");
        s->SetUserLine("USER alice\r\n");
        // Plain text unless a test asks for TLS, so the dialogues below stay the client's own.
        s->SetUpstream(TTlsPlan::Plain, QStringLiteral("pop.example.org:110"), false);
        return s;
    }

    // The learned score as settings say, for the sessions made from now on: this one is replaced.
    TLearner *Learning(const TLearningSettings &settings = {})
    {
        screening.StartLearning(settings);
        session = NewSession();
        return screening.Learner();
    }

    void Client(const QByteArray &line) { session->ClientLine(line); }
    void Server(const QByteArray &bytes) { session->ServerData(bytes); }

    // Runs the steps; the server step splitStep arrives in two reads split at splitAt, or byte by
    // byte when splitAt is -1.
    void Run(const QList<Step> &steps, int splitStep = -1, int splitAt = 0)
    {
        for (int i = 0; i < steps.size(); ++i) {
            const Step &step = steps.at(i);
            if (step.kind == Step::Client) {
                Client(step.bytes);
            } else if (step.kind == Step::Tls) {
                session->TlsEstablished();
            } else if (step.kind == Step::Release) {
                rowsAtRelease = Snapshot(*session->Rows());
                session->Release();
            } else if (i == splitStep && splitAt < 0) {
                for (char c : step.bytes)
                    Server(QByteArray(1, c));
            } else if (i == splitStep) {
                Server(step.bytes.left(splitAt));
                Server(step.bytes.mid(splitAt));
            } else {
                Server(step.bytes);
            }
        }
    }

    void SetBookmark(const QByteArray &uid)
    {
        DataFiles::SaveList(QDir(folder.path()).filePath("alice_pop_example_org.UID"), {uid});
    }
    QString HeldPath() const { return QDir(folder.path()).filePath("alice#pop.example.org.held"); }
    // The held-mail file as saved, or empty when there is none.
    TStringList Held() const
    {
        return QFile::exists(HeldPath()) ? DataFiles::LoadList(HeldPath()) : TStringList();
    }
    QByteArray Bookmark() const
    {
        return DataFiles::LoadList(QDir(folder.path()).filePath("alice_pop_example_org.UID")).value(0);
    }

    QTemporaryDir folder;
    TScreeningLists lists;
    TScreening screening;
    TSessionScreening *session = nullptr;
    QByteArray toServer;
    QByteArray toClient;
    QList<QPair<quint64, QByteArray>> queries;
    QList<TScreeningEvent> events;
    QStringList status;
    QStringList reasons;
    QStringList rowsAtRelease;
    int closeRequests = 0;
    int tlsRequests = 0;
};

// The LIST and UIDL answers for this many messages of 100 bytes with ids u1, u2, ..., without their
// closing dot.
struct TListingAnswers
{
    QByteArray List;
    QByteArray Uidl;
};
inline TListingAnswers ListingAnswers(int messages)
{
    TListingAnswers answers{"+OK\r\n", "+OK\r\n"};
    for (int n = 1; n <= messages; ++n) {
        answers.List += QByteArray::number(n) + " 100\r\n";
        answers.Uidl += QByteArray::number(n) + " u" + QByteArray::number(n) + "\r\n";
    }
    return answers;
}

// A listing of this many new messages after a server that pipelines; requests are what it sent.
inline void StartPipelinedListing(Rig &rig, int messages)
{
    rig.screening.Pipelining = TPipelining::Advertised;
    rig.SetBookmark("none");
    rig.Server("+OK ready\r\n+OK\r\n");
    rig.Client("STAT\r\n");
    rig.Server("+OK\r\nPIPELINING\r\n.\r\n");
    const auto [list, uidl] = ListingAnswers(messages);
    rig.toServer.clear();
    rig.Server(list + ".\r\n" + uidl + ".\r\n");
}
inline QByteArray HeaderAnswer(int n)
{
    return "+OK\r\nFrom: a@x\r\nSubject: s" + QByteArray::number(n) + "\r\n\r\n.\r\n";
}
// Answers the header requests in one burst for each round the session sends, until messages of
// them are answered; afterBurst runs after each burst. False when a round asked for nothing new.
inline bool AnswerHeaderRequests(Rig &rig, int messages, const std::function<QByteArray(int)> &header,
                                 const std::function<void()> &afterBurst = {})
{
    int answered = 0;
    while (answered < messages) {
        const int requested = int(rig.toServer.count("TOP "));
        if (requested <= answered)
            return false;
        QByteArray answers;
        while (answered < requested)
            answers += header(++answered);
        rig.toServer.clear();
        rig.Server(answers);
        rig.toServer = QByteArray("TOP ").repeated(requested) + rig.toServer;
        if (afterBurst)
            afterBurst();
    }
    return true;
}

// Drives one session machine with client lines, server bytes (stray and unsolicited answers
// included), timers, blocklist answers, tick changes and "Remove Checked", and checks that it never
// deletes mail the user did not tick in a finished review and never answers the client more often
// than the client asked.

#include "FuzzCheck.h"
#include "gateway/HeaderUtils.h"
#include "review/ReviewModel.h"
#include "screening/Screening.h"
#include "screening/SessionScreening.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {
// Answers a real server gives, so the machine gets far into a listing often.
const char *const Canned[] = {
    "+OK ready\r\n",
    "+OK\r\n",
    "-ERR no\r\n",
    "+OK 3 messages\r\n1 1200\r\n2 7000\r\n3 300\r\n.\r\n",
    "+OK\r\n1 uid-a\r\n2 uid-b\r\n3 uid-c\r\n.\r\n",
    "+OK\r\nFrom: SPAM <spam@x>\r\nReceived: from x [192.0.2.1]\r\nSubject: hi\r\n\r\n.\r\n",
    "+OK\r\nFrom: bob@example.org\r\nSubject: =?UTF-8?B?aGk=?=\r\n..dot\r\n\r\n.\r\n",
    "+OK 300 octets\r\nbody\r\n..x\r\n.\r\n",
    "+OK\r\nTOP\r\nSTLS\r\nPIPELINING\r\n.\r\n",
    ".\r\n",
    "+OK\r\nTOP\r\nUIDL\r\n.\r\n",
    "+OK 3 300\r\n",
};
const char *const Commands[] = {"STAT",   "LIST", "UIDL", "RETR 1", "RETR 2", "RETR 3", "TOP 2 0", "LIST 2",
                                "UIDL 9", "NOOP", "RSET", "QUIT",   "CAPA",   "LAST",   "retr 2",  "PASS x"};

class TInput
{
  public:
    TInput(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool AtEnd() const { return m_at >= m_size; }
    uint8_t Byte() { return AtEnd() ? 0 : m_data[m_at++]; }
    QByteArray Bytes(size_t n)
    {
        n = std::min(n, m_size - m_at);
        QByteArray bytes(reinterpret_cast<const char *>(m_data + m_at), qsizetype(n));
        m_at += n;
        return bytes;
    }

  private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

bool IsClientDele(const QByteArray &line)
{
    return HeaderUtils::UpperCase(HeaderUtils::Trim(line)).startsWith("DELE");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    // A folder per input: held mail and bookmarks must not carry one input into the next.
    QTemporaryDir folder;

    TInput input(data, size);
    TScreeningLists lists;
    lists.BlockedSenders = {"SPAM"};
    lists.DnsblZones = {"bl.test"};
    TScreening screening(folder.path(), lists);
    const uint8_t setup = input.Byte();
    screening.RemoveMode = setup % 2 ? TRemoveMode::Error : TRemoveMode::Hide;
    const QString server = QStringLiteral("pop.example.org:110");
    // The server may have passed the pipelining probe on an earlier check.
    if (setup & 2)
        screening.Context().PipelinedServers->Remember(server);
    auto *session = new TSessionScreening(screening.Context(), &screening);

    bool released = false;
    QList<QByteArray> tickedAtRelease;
    int clientCommands = 0;
    QList<quint64> queries;
    QByteArray serverLine;
    QObject::connect(session, &TSessionScreening::BlocklistQuery,
                     [&queries](quint64 token, const QByteArray &) { queries.append(token); });
    QObject::connect(session, &TSessionScreening::ToServer, [&](const QByteArray &bytes) {
        // Client DELEs are never sent, so every DELE is Tarnwick's: it must name a row the user
        // left ticked in a finished review.
        serverLine += bytes;
        qsizetype end;
        while ((end = serverLine.indexOf("\r\n")) >= 0) {
            const QByteArray line = serverLine.left(end);
            serverLine.remove(0, end + 2);
            if (!line.startsWith("DELE "))
                continue;
            const QByteArray number = line.mid(5);
            const int row = session->Rows()->FindNumber(number);
            FUZZ_CHECK(released);
            FUZZ_CHECK(tickedAtRelease.contains(number) || (row >= 0 && session->Rows()->Row(row).Checked));
        }
    });

    session->ClientLine("USER alice#pop.example.org\r\n");
    session->SetUserLine("USER alice\r\n");
    // STLS asked first, or a plain connection; on loopback a server without STLS stays plain.
    session->SetUpstream(setup & 4 ? TTlsPlan::Plain : TTlsPlan::StartTls, server, setup & 8);
    clientCommands = 1;
    while (!input.AtEnd()) {
        const uint8_t op = input.Byte();
        switch (op % 9) {
        case 0: {
            QByteArray line = input.Bytes(input.Byte() % 64).replace('\n', ' ').replace('\r', ' ') + "\r\n";
            if (IsClientDele(line))
                break;
            const auto phase = session->Phase();
            session->ClientLine(line);
            if (phase != TSessionScreening::TPhase::Greeting && phase != TSessionScreening::TPhase::Closed)
                ++clientCommands;
            break;
        }
        case 1: {
            const auto phase = session->Phase();
            session->ClientLine(QByteArray(Commands[input.Byte() % std::size(Commands)]) + "\r\n");
            if (phase != TSessionScreening::TPhase::Greeting && phase != TSessionScreening::TPhase::Closed)
                ++clientCommands;
            break;
        }
        case 2:
            session->ServerData(input.Bytes(input.Byte()));
            break;
        case 3:
        case 4:
            session->ServerData(Canned[input.Byte() % std::size(Canned)]);
            break;
        case 5:
            if (session->Phase() == TSessionScreening::TPhase::Review) {
                released = true;
                for (int i = 0; i < session->Rows()->Count(); ++i) {
                    if (session->Rows()->Row(i).Checked)
                        tickedAtRelease.append(session->Rows()->Row(i).Number().toByteArray());
                }
            }
            session->Release();
            break;
        case 6: {
            const int rows = session->Rows()->Count();
            if (rows > 0) {
                const int row = input.Byte() % rows;
                session->Rows()->SetChecked(row, !session->Rows()->Row(row).Checked);
            }
            break;
        }
        case 7:
            if (!queries.isEmpty())
                session->BlocklistAnswered(queries.takeAt(input.Byte() % queries.size()),
                                           input.Byte() % 2 ? Dnsbl::TListing::Listed
                                                            : Dnsbl::TListing::NotListed);
            break;
        case 8:
            switch (input.Byte() % 4) {
            case 0:
                session->AnswerTimedOut();
                break;
            case 3:
                // Held mail is never deleted: the DELE check above holds past the deadline too.
                session->AnswerDeadlinePassed();
                break;
            case 1:
                session->KeepAlive();
                break;
            default:
                session->BlocklistDeadline();
                break;
            }
            break;
        }
        FUZZ_CHECK(session->AnswersToClient() <= clientCommands);
    }
    return 0;
}

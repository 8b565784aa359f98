// Whole-program mail-check benchmarks against a private dovecot on loopback, each figure measured
// next to its baseline in the same run, with the compared runs alternating in order:
//  prefetch:  a client's LIST until "Remove Checked" is enabled, through the main window on a real
//             X11 display (Xvfb), for 20,000 and 5,000 new messages, with and without pipelining;
//             the baseline is a bare client sending UIDL and one TOP n 0 at a time;
//  window:    the GUI thread's time in the window path (row inserts, classification, sort, layout,
//             paint) as a share of the prefetch, also with a screen reader's bridge active;
//  blocklist: 1,000 new messages with three Received addresses each, against a DNS blocklist that
//             answers every query after 50 ms; the baseline is the same listing with no blocklist;
//  relay:     RETR of 100 x 1 MiB through Tarnwick, straight from dovecot and through nginx's mail proxy;
//  learning:  review ready for 20,000 new messages, pipelined, with the learned score on (a store
//             that has seen both kinds of mail, so every header is scored) against learning off;
//  memory:    peak resident memory of a whole process that holds a 20,000-row review;
//  delayed:   the prefetch of 300, 1,000 and 5,000 new messages through a relay that holds each
//             direction for 25 ms (TARNWICK_BENCH_DELAY_MS), as a server across the internet; then
//             the same through a relay that also takes PIPELINING out of the capabilities (Tarnwick
//             on auto; the first check, which tests the server, is not timed), and 300 with
//             pipelining off; the baseline is a bare client through the same relay sending UIDL and
//             then every TOP n 0 at once; both are timed from the client's first mailbox command;
//  scale:     one check of 100,000 new messages on loopback: review ready against the bare
//             all-at-once client, peak memory, header clicks (sorted and repainted) and the longest
//             gap between ticks of a 2 ms timer on the window's thread from LIST to painted; the
//             learned score is on, with a store that has seen both kinds of mail (off with
//             TARNWICK_BENCH_SCALE_LEARNING=off).
// The driver (no arguments) starts the servers and runs each measurement in a child process of its
// own; every child checks what it sent and received before it reports a figure.

#include "BenchServers.h"
#include "BlockingPop3.h"
#include "SlowDnsResponder.h"

#include "app/EventLoopChoice.h"
#include "app/HeapUse.h"
#include "app/MSNPopUp.h"
#include "app/MainWindow.h"
#include "learning/Learner.h"
#include "review/ReviewModel.h"
#include "review/widgets/HSListView.h"
#include "screening/MailboxListing.h"
#include "screening/Screening.h"
#include "screening/Settings.h"
#include "support/DovecotServer.h"
#include "widgets/Dialogs.h"

#include <QAbstractEventDispatcher>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHeaderView>
#include <QLocale>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace {
constexpr int LargeListing = 20000;
constexpr int SmallListing = 5000;
// Requests the bare pipelining client keeps in flight: the server's floor for the prefetch.
constexpr int FloorWindow = 128;
constexpr int Rounds = 3;
// Mailboxes of the review over a slow link, and the smaller one asked without pipelining, where
// every header costs a round trip.
constexpr int DelayedSerialListing = 300;
constexpr int DelayedListings[] = {DelayedSerialListing, 1000, SmallListing};
// The delayed part's own mailboxes; the largest is the prefetch's.
constexpr int DelayedMailboxes[] = {DelayedSerialListing, 1000};
// A server that does not offer PIPELINING, with Tarnwick testing it: the serial case's size too.
constexpr int DelayedProbedListings[] = {DelayedSerialListing, 1000, SmallListing};
constexpr int DefaultDelayMs = 25;
// One check of a mailbox with this many new messages, on loopback.
constexpr int ScaleListing = 100000;
constexpr int ScaleRounds = 3;
// The stall timer's period; a gap between ticks counts this period too.
constexpr int StallTickMs = 2;
constexpr int AccessibilityRounds = 2;
// Learning on against off: a small difference, so more rounds than the other figures.
constexpr int LearningRounds = 5;
// Headers of each kind the learned score is taught before it is measured.
constexpr int PreTrainedHeaders = 40;
constexpr int BlocklistMessages = 1000;
// The warm-up and both runs of every round: each checks a mailbox of its own, because a check that
// removed the listed mail leaves it hidden from the next check of the same mailbox.
constexpr int BlocklistMailboxes = 1 + 2 * Rounds;
constexpr int BlocklistDelayMs = 50;
constexpr int AddressesPerMessage = 3;
constexpr int ListedEvery = 10; // every tenth message's first relay is on the blocklist
constexpr int BlocklistTimeoutMs = 2000;
constexpr int RelayMessages = 100;
constexpr int RelayMessageBytes = 1024 * 1024;
// A relay round takes about a second; more of them keep the median clear of the machine's noise.
constexpr int RelayRounds = 7;
// Bounds that turn a stuck run into an error instead of a hang.
constexpr int RunTimeoutMs = 300 * 1000;
// A listing through Tarnwick that takes longer is cut off (below Tarnwick's own 60 s answer
// timeout), counted as at least this long, and not repeated.
constexpr int ListingCutOffMs = 40 * 1000;
// A figure whose warm-up run takes longer is measured in one round, to keep the whole run short.
constexpr double SlowRunSec = 10.0;
constexpr int ChildTimeoutMs = 540 * 1000;
constexpr int PaintTimeoutMs = 10 * 1000;
constexpr int AccessibilityTimeoutMs = 10 * 1000;
constexpr int SettleMs = 200;
constexpr int IdleSettleMs = 1000;

// Goals of the issue.
constexpr double PipelinedGoal = 0.5;
constexpr double SerialGoal = 1.2;
constexpr double WindowShareGoal = 0.10;
constexpr double BlocklistGoalSec = 3.0;
constexpr double RelayGoal = 1.0;
constexpr double MemoryGoalMb = 50.0;
// Over the slow link, review ready within the bare client's time plus one round trip, plus this
// share: a proxy must learn the listing before it can ask for headers.
constexpr double DelayedSlack = 1.10;
constexpr double ScaleGoal = 1.1;
constexpr double ScaleMemoryGoalMb = 60.0;
constexpr double SortGoalMs = 50.0;
constexpr double StallGoalMs = 16.0;
constexpr double LearningGoal = 1.10;

const QByteArray Password = "secret";
const QByteArray BlocklistZone = "bl.bench";
const QByteArray ResultMark = "RESULT ";

qint64 NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double Seconds(qint64 ns)
{
    return double(ns) / 1e9;
}

[[noreturn]] void Fail(const QString &what)
{
    std::printf("FAIL %s\n", qPrintable(what));
    std::fflush(stdout);
    // A client thread may still be blocked on its socket; the driver stops the servers.
    std::_Exit(1);
}

void Check(bool condition, const QString &what)
{
    if (!condition)
        Fail(what);
}

void Report(const QByteArray &key, double value)
{
    std::printf("%s%s %.6f\n", ResultMark.constData(), key.constData(), value);
    std::fflush(stdout);
}

double Median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// --- the mailboxes ---------------------------------------------------------------------------

QByteArray HeaderMessage(int index)
{
    QByteArray message =
        "From: sender" + QByteArray::number(index) +
        "@example.org\r\nTo: bench@example.org\r\nSubject: message " + QByteArray::number(index) +
        "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nReceived: from relay (relay [192.0.2." +
        QByteArray::number(index % 250) + "]) by mx\r\n\r\n";
    const QByteArray line = QByteArray(76, 'x') + "\r\n";
    const int bytes = 2000 + (index % 7) * 500;
    while (message.size() < bytes)
        message += line;
    return message;
}

// A small message for the very large mailbox: a real header, a few body lines.
QByteArray ScaleMessage(int index)
{
    const QByteArray n = QByteArray::number(index);
    return "Received: from relay (relay [192.0.2." + QByteArray::number(index % 250) +
           "]) by mx\r\nFrom: \"Sender " + n + "\" <sender" + n + "@example.org>\r\nTo: bench" +
           QByteArray::number(index % 97) + "@example.org\r\nSubject: scale message " + n +
           "\r\nDate: Tue, 15 Dec 2026 " + QByteArray::number(10 + index % 12) + ":" +
           QByteArray::number(10 + index % 50) + ":00 +0000\r\nMessage-ID: <" + n + "@example.org>\r\n\r\n" +
           QByteArray(70, char('a' + index % 26)) + "\r\n" + QByteArray(index % 300, 'z') + "\r\n";
}

// Unwanted mail for teaching the learned score: nothing like the mailboxes' messages.
QByteArray UnwantedHeader(int index)
{
    const QByteArray n = QByteArray::number(index);
    return "Received: from mail" + n + ".cheap-offers.example (unknown [203.0.113." +
           QByteArray::number(index % 250) + "]) by mx\r\nFrom: \"Best Deals\" <deals" + n +
           "@cheap-offers.example>\r\nTo: undisclosed-recipients:;\r\nSubject: WIN CASH NOW, limited offer " +
           n + "\r\nDate: Mon, 01 Jan 2001 00:00:00 +0000\r\nMessage-ID: <" + n +
           ".bulk@cheap-offers.example>\r\nX-Mailer: Bulk Mailer Pro 9\r\nContent-Type: text/html; "
           "charset=\"windows-1252\"\r\n";
}

// The header part of a message, as TOP n 0 gives it without the blank line.
QByteArray HeaderPart(const QByteArray &message)
{
    return message.left(message.indexOf("\r\n\r\n") + 2);
}

// A message relayed three times, each relay with its own address.
QByteArray RelayedMessage(int index)
{
    QByteArray received;
    for (int hop = 1; hop <= AddressesPerMessage; ++hop) {
        const QByteArray ip = "10." + QByteArray::number(index / 250) + "." +
                              QByteArray::number(index % 250) + "." + QByteArray::number(hop);
        received += "Received: from hop" + QByteArray::number(hop) + " (hop" + QByteArray::number(hop) +
                    " [" + ip + "]) by mx\r\n";
    }
    return received + "From: sender@example.org\r\nTo: bench@example.org\r\nSubject: relayed " +
           QByteArray::number(index) + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\nbody\r\n";
}

// The blocklist names of the listed first relays.
QList<QByteArray> ListedNames()
{
    QList<QByteArray> names;
    for (int i = 0; i < BlocklistMessages; i += ListedEvery)
        names << "1." + QByteArray::number(i % 250) + "." + QByteArray::number(i / 250) + ".10." +
                     BlocklistZone;
    return names;
}

// 1 MiB of text that no line of the screening lists ticks; no line starts with a dot.
QByteArray RelayMessage(int index)
{
    QByteArray message = "From: big" + QByteArray::number(index) +
                         "@example.org\r\nTo: bench@example.org\r\nSubject: large " +
                         QByteArray::number(index) + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\n";
    const QByteArray line =
        QByteArray::number(index).rightJustified(6, '0') + ' ' + QByteArray(69, 'y') + "\r\n";
    while (message.size() + line.size() <= RelayMessageBytes)
        message += line;
    return message;
}

QByteArray PrefetchUser(int messages)
{
    return "prefetch" + QByteArray::number(messages);
}

QByteArray BlocklistUser(int mailbox)
{
    return "blocklist" + QByteArray::number(mailbox);
}

// --- measuring the window path ----------------------------------------------------------------

// The GUI thread's time in the window and what the review looked like when it became ready.
// Window time is the wall time of every event delivered to a widget or window (layout, paint,
// show, the view's timers), of every row insert the view hears of, and of the stretch from the
// last rows' insert through classification and the sort until "Remove Checked" is enabled.
// Nested spans count once.
class TWindowProbe : public QObject
{
  public:
    explicit TWindowProbe(TForm1 &form) : m_form(form)
    {
        form.Button1->installEventFilter(this);
        form.HSListView1->viewport()->installEventFilter(this);
        connect(form.Screening, &TScreening::OnScreenChanged, this, &TWindowProbe::FollowRows);
        FollowRows();
        // A tick every few milliseconds whenever the loop is free: a gap between two ticks is how
        // long the window could not paint or answer input.
        m_stallTimer.setTimerType(Qt::PreciseTimer);
        m_stallTimer.setInterval(StallTickMs);
        connect(&m_stallTimer, &QTimer::timeout, this, [this] {
            const qint64 now = NowNs();
            if (m_lastTick != 0 && m_listSent.load() != 0)
                m_result.LongestStallNs = std::max(m_result.LongestStallNs, now - m_lastTick);
            m_lastTick = now;
        });
    }

    struct TListing
    {
        qint64 ListSentNs = 0;
        qint64 EnabledNs = 0;
        qint64 PaintedNs = 0;
        qint64 WindowNs = 0;    // all window time from LIST to painted
        qint64 InsertNs = 0;    // row inserts while headers came in
        qint64 FinalNs = 0;     // last rows' insert, classification and sort, to the enabled button
        qint64 LastPaintNs = 0; // enabled button to the review painted
        qint64 ReleaseNs = 0;   // the click on "Remove Checked", through what its decisions train
        bool CutOff = false;
        qint64 CutOffNs = 0;
        int Rows = 0;
        int Checked = 0;
        int Spam = 0;
        int Scored = 0;      // rows with a learned score
        int LearnedSpam = 0; // rows the learned score ticked
        int InsertSignals = 0;
        int DataChangedSignals = 0;
        int LayoutSignals = 0;
        // The longest the window's thread went without serving its event loop, LIST to painted.
        qint64 LongestStallNs = 0;
    };

    // The next listing should bring this many rows; with windowFigure, the last rows' insert
    // opens the final stretch (only for listings that wait for no blocklist answer).
    void Arm(int expectedRows, bool windowFigure)
    {
        m_result = {};
        m_expectedRows = expectedRows;
        m_windowFigure = windowFigure;
        m_armed = true;
        m_inFinal = false;
        m_sawViewportPaint = false;
        m_listSent.store(0);
        m_lastTick = 0;
        m_stallTimer.start();
    }
    void ListSent(qint64 ns) { m_listSent.store(ns); }
    // Runs once the review is ready and painted, before it is released (while it is on screen).
    std::function<void()> BeforeRelease;
    // The listing was given up: its figures are those so far.
    void CutOff(int rows)
    {
        m_result.CutOff = true;
        m_result.CutOffNs = NowNs();
        m_result.Rows = rows;
        m_armed = false;
        m_inFinal = false;
        m_stallTimer.stop();
        if (m_depth > 0 && m_listSent.load() != 0)
            m_result.WindowNs += m_result.CutOffNs - m_spanStart;
        m_depth = 0;
    }
    const TListing &Result()
    {
        m_result.ListSentNs = m_listSent.load();
        return m_result;
    }

    void Begin()
    {
        if (m_depth++ == 0)
            m_spanStart = NowNs();
    }
    void End()
    {
        if (m_depth == 0 || --m_depth > 0)
            return;
        const qint64 now = NowNs();
        if (m_armed && m_listSent.load() != 0)
            m_result.WindowNs += now - m_spanStart;
        if (m_armed && m_result.EnabledNs != 0 && m_sawViewportPaint && m_result.PaintedNs == 0) {
            m_result.PaintedNs = now;
            m_result.LastPaintNs = now - m_result.EnabledNs;
            m_armed = false;
            m_stallTimer.stop();
            // The user's review is instant here: the withheld answer goes to the client.
            QTimer::singleShot(0, m_form.Button1, [this] {
                // Counted once the figures are taken: reading every row of a large review is the
                // probe's own work, not the program's.
                CountRows();
                if (BeforeRelease)
                    BeforeRelease();
                const qint64 start = NowNs();
                m_form.Button1->click();
                m_result.ReleaseNs = NowNs() - start;
            });
        }
    }
    bool Waiting() const { return m_armed; }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_form.Button1 && event->type() == QEvent::EnabledChange &&
            m_form.Button1->isEnabled() && m_armed && m_result.EnabledNs == 0) {
            m_result.EnabledNs = NowNs();
            if (m_inFinal) {
                m_result.FinalNs = m_result.EnabledNs - m_finalStart;
                m_inFinal = false;
                End();
            }
        } else if (watched == m_form.HSListView1->viewport() && event->type() == QEvent::Paint &&
                   m_result.EnabledNs != 0) {
            m_sawViewportPaint = true;
        }
        return false;
    }

  private:
    // The review as the user finds it; it waits for the user, so it is the same until the click.
    void CountRows()
    {
        const TReviewModel *rows = m_form.Screening->ReviewedRows();
        m_result.Rows = rows->Count();
        for (int i = 0; i < rows->Count(); ++i) {
            const TReviewRow row = rows->Row(i);
            m_result.Checked += row.Checked;
            m_result.Spam += row.ImageIndex == ctSpam;
            m_result.Scored += row.Score != TReviewRow::NoScore;
            m_result.LearnedSpam += row.ImageIndex == ctLearnedSpam;
        }
    }

    void FollowRows()
    {
        TReviewModel *rows = m_form.Screening->ReviewedRows();
        if (rows == m_rows)
            return;
        if (m_rows)
            disconnect(m_rows, nullptr, this, nullptr);
        m_rows = rows;
        connect(rows, &QAbstractItemModel::rowsAboutToBeInserted, this,
                [this](const QModelIndex &, int, int last) {
                    if (!m_armed)
                        return;
                    ++m_result.InsertSignals;
                    m_insertStart = NowNs();
                    Begin();
                    if (m_windowFigure && last + 1 == m_expectedRows) {
                        m_inFinal = true;
                        m_finalStart = m_insertStart;
                    }
                });
        connect(rows, &QAbstractItemModel::rowsInserted, this, [this] {
            if (!m_armed || m_inFinal)
                return;
            m_result.InsertNs += NowNs() - m_insertStart;
            End();
        });
        connect(rows, &QAbstractItemModel::dataChanged, this,
                [this] { m_result.DataChangedSignals += m_armed; });
        connect(rows, &QAbstractItemModel::layoutChanged, this,
                [this] { m_result.LayoutSignals += m_armed; });
    }

    TForm1 &m_form;
    TReviewModel *m_rows = nullptr;
    TListing m_result;
    std::atomic<qint64> m_listSent{0};
    int m_expectedRows = 0;
    bool m_windowFigure = false;
    bool m_armed = false;
    bool m_inFinal = false;
    bool m_sawViewportPaint = false;
    int m_depth = 0;
    qint64 m_spanStart = 0;
    qint64 m_insertStart = 0;
    qint64 m_finalStart = 0;
    QTimer m_stallTimer;
    qint64 m_lastTick = 0;
};

// Times every event that reaches a widget or a window, for the probe.
class TBenchApplication : public QApplication
{
  public:
    using QApplication::QApplication;
    TWindowProbe *Probe = nullptr;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!Probe || !(receiver->isWidgetType() || receiver->isWindowType()))
            return QApplication::notify(receiver, event);
        Probe->Begin();
        const bool result = QApplication::notify(receiver, event);
        Probe->End();
        return result;
    }
};

// TScreening gains a switch for pipelined header requests; without it every run pipelines as the
// build does, and the no-pipelining figure is left out.
template <typename T, typename = void> struct THasPipelining : std::false_type
{
};
template <typename T>
struct THasPipelining<T, std::void_t<decltype(std::declval<T &>().Pipelining)>> : std::true_type
{
};
template <typename T> bool SetPipelining(T &screening, bool on)
{
    if constexpr (THasPipelining<T>::value) {
        using TChoice = std::decay_t<decltype(screening.Pipelining)>;
        if constexpr (std::is_same_v<TChoice, bool>)
            screening.Pipelining = on;
        else
            screening.Pipelining = on ? TChoice::Advertised : TChoice::Off;
        return true;
    } else {
        (void)screening;
        (void)on;
        return false;
    }
}
// Later builds also test a server that does not offer PIPELINING ("auto"); false where they cannot.
template <typename T> bool SetProbedPipelining(T &screening)
{
    if constexpr (THasPipelining<T>::value) {
        using TChoice = std::decay_t<decltype(screening.Pipelining)>;
        if constexpr (!std::is_same_v<TChoice, bool>) {
            screening.Pipelining = TChoice::Auto;
            return true;
        }
    }
    (void)screening;
    return false;
}

// How the delayed link's server and Tarnwick treat back-to-back requests.
enum class TLink
{
    Pipelined, // the server offers PIPELINING
    Probed,    // the relay hides it; Tarnwick tests the server ("auto")
    Serial,    // pipelining off in Tarnwick
};
QByteArray LinkSuffix(TLink link)
{
    return link == TLink::Pipelined ? QByteArray() : link == TLink::Probed ? "-probed" : "-serial";
}

// The blocklist on a thread of its own, so its 50 ms answers do not wait on the window's thread.
class TBlocklistThread : public QThread
{
  public:
    ~TBlocklistThread() override
    {
        quit();
        wait();
    }
    QByteArray Start()
    {
        start();
        m_ready.acquire();
        return m_hostPort;
    }
    int Answered()
    {
        int answered = 0;
        QMetaObject::invokeMethod(
            m_responder, [this, &answered] { answered = m_responder->queriesAnswered(); },
            Qt::BlockingQueuedConnection);
        return answered;
    }

  protected:
    void run() override
    {
        SlowDnsResponder responder(BlocklistDelayMs);
        responder.setListed(ListedNames());
        QString error;
        if (!responder.start(&error))
            Fail("the DNS blocklist did not start: " + error);
        m_responder = &responder;
        m_hostPort = responder.hostPort();
        m_ready.release();
        exec();
        m_responder = nullptr;
    }

  private:
    SlowDnsResponder *m_responder = nullptr;
    QByteArray m_hostPort;
    QSemaphore m_ready;
};

// Runs a blocking client on its own thread while this thread serves the window's event loop.
void OnClientThread(const std::function<void()> &work, const QString &what)
{
    QThread *thread = QThread::create(work);
    QEventLoop loop;
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&what] { Fail(what + " did not finish in time"); });
    watchdog.start(RunTimeoutMs);
    thread->start();
    loop.exec();
    thread->wait();
    delete thread;
}

void Settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Body lines of a multi-line answer: its lines between the status line and the terminator.
int BodyLineCount(const QByteArray &answer)
{
    return int(answer.count("\r\n")) - 2;
}

long StatusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// What makes up the resident memory now: library pages are shared with every other Qt program,
// the heap is this process's own (large blocks are mapped apart from it, and counted with it).
QString MemoryMix()
{
    const struct mallinfo2 heap = mallinfo2();
    return QStringLiteral("%1 MB anonymous, %2 MB file pages (libraries, fonts), %3 MB of heap in use")
        .arg(StatusKb("RssAnon:") / 1024.0, 0, 'f', 1)
        .arg(StatusKb("RssFile:") / 1024.0, 0, 'f', 1)
        .arg(double(heap.uordblks + heap.hblkhd) / (1 << 20), 0, 'f', 1);
}

// --- the window process -----------------------------------------------------------------------

struct TChildOptions
{
    QByteArray Mode;
    quint16 DovecotPort = 0;
    quint16 NginxPort = 0;
    // The delaying relay to dovecot (the "delayed" child only) and its delay each way.
    quint16 RelayPort = 0;
    quint16 HiddenRelayPort = 0; // the same link, with PIPELINING taken out of the capabilities
    int DelayMs = 0;
};

class TWindowBench
{
  public:
    TWindowBench(TBenchApplication &app, const TChildOptions &options, const QByteArray &dnsServer)
        : m_app(app), m_options(options)
    {
        const QDir defaults(QStringLiteral(TARNWICK_DEFAULTS_DIR));
        for (const QString &name : defaults.entryList(QDir::Files))
            QFile::copy(defaults.filePath(name), m_folder.filePath(name));
        // No blocklist zone to begin with: the prefetch figures measure headers only. Queries go to
        // the benchmark's own slow blocklist, never to the shipped public one.
        // The setup dialog is not what is measured.
        Write("options.txt", "N\r\n");
        Write("dnsbl.txt", "");
        m_settings = "[Gateway]\nPort=0\n[Dnsbl]\nServer=" +
                     (dnsServer.isEmpty() ? QByteArray("127.0.0.1:1") : dnsServer) +
                     "\nTimeoutMs=" + QByteArray::number(BlocklistTimeoutMs) + "\n";
        Write("settings.ini", m_settings);
        Dialogs::SetMessageHandler([this](Dialogs::TBoxKind, const QString &text) { m_boxes << text; });
        Dialogs::SetOpenUrlHandler([](const QUrl &) {});
        m_form = std::make_unique<TForm1>(m_folder.path(), QStringList());
        m_form->CreateHiddenEditors();
        Check(m_form->MailGateway1->Active(), "the gateway did not open");
        m_probe = std::make_unique<TWindowProbe>(*m_form);
        m_app.Probe = m_probe.get();
        m_form->ShowMainWindow();
        Check(QTest::qWaitForWindowExposed(m_form.get()), "the main window was not exposed on the X display");
        Settle(SettleMs);
    }
    ~TWindowBench() { m_app.Probe = nullptr; }

    TForm1 &Form() { return *m_form; }

    QByteArray ViaTarnwick(const QByteArray &user) const
    {
        return user + "#127.0.0.1:" + QByteArray::number(m_upstreamPort);
    }

    // One mail check through the window: LIST until the review is ready and painted; the review is
    // released at once and the client's LIST answer must show the kept rows.
    TWindowProbe::TListing Listing(const QByteArray &user, int expectedRows, int expectedSpam,
                                   bool windowFigure)
    {
        // The last session's notifications would still be sliding, a hundred window resizes a
        // second, on the window's thread: a check minutes after the last starts with none.
        m_form->MSNPopUp1->ClosePopUps();
        Settle(SettleMs);
        m_probe->Arm(expectedRows, windowFigure);
        bool loggedIn = false;
        QByteArray answer;
        std::mutex clientLock;
        BlockingPop3 *active = nullptr;
        QTimer cutOff;
        cutOff.setSingleShot(true);
        QObject::connect(&cutOff, &QTimer::timeout, [&] {
            m_probe->CutOff(m_form->Screening->ReviewedRows()->Count());
            const std::lock_guard<std::mutex> hold(clientLock);
            if (active)
                active->abort();
        });
        cutOff.start(ListingCutOffMs);
        OnClientThread(
            [&] {
                BlockingPop3 client(m_form->MailGateway1->ListeningPort());
                {
                    const std::lock_guard<std::mutex> hold(clientLock);
                    active = &client;
                }
                loggedIn = client.login(ViaTarnwick(user), Password);
                m_probe->ListSent(NowNs());
                client.send("LIST");
                answer = client.multiline();
                const std::lock_guard<std::mutex> hold(clientLock);
                active = nullptr;
            },
            "the listing of " + user);
        cutOff.stop();
        const TWindowProbe::TListing result = m_probe->Result();
        Check(loggedIn, "login through Tarnwick failed for " + user);
        if (result.CutOff) {
            // The session ends with the client; let the window catch up before the next run.
            Settle(SettleMs * 5);
            return result;
        }
        Check(!m_probe->Waiting(), QStringLiteral("the review of %1 never became ready and painted (%2 rows, "
                                                  "button %3; notification: %4; status: %5)")
                                       .arg(QString(user))
                                       .arg(result.Rows)
                                       .arg(result.EnabledNs ? "enabled" : "never enabled")
                                       .arg(m_form->MSNPopUp1->Text, m_form->StatusNotes->text()));
        Check(
            result.Rows == expectedRows,
            QStringLiteral("%1: %2 rows, expected %3").arg(QString(user)).arg(result.Rows).arg(expectedRows));
        Check(result.Spam == expectedSpam, QStringLiteral("%1: %2 spam rows, expected %3")
                                               .arg(QString(user))
                                               .arg(result.Spam)
                                               .arg(expectedSpam));
        Check(answer.startsWith("+OK") && BodyLineCount(answer) == result.Rows - result.Checked,
              QStringLiteral("%1: the client's LIST shows %2 messages, expected the %3 kept")
                  .arg(QString(user))
                  .arg(BodyLineCount(answer))
                  .arg(result.Rows - result.Checked));
        Check(m_boxes.isEmpty(), "the window showed a message box: " + m_boxes.join(" | "));
        Settle(SettleMs);
        return result;
    }

    // A bare client straight to dovecot: UIDL, then TOP n 0 for every message with up to window
    // requests in flight. With 1 it is the serial baseline; with more it is the server's floor,
    // which no proxy can beat.
    double Bare(const QByteArray &user, int expectedMessages, int window = 1)
    {
        return Bare(user, expectedMessages, window, m_options.DovecotPort);
    }
    double Bare(const QByteArray &user, int expectedMessages, int window, quint16 port)
    {
        const QString name =
            window > 1 ? QStringLiteral("bare pipelining client") : QStringLiteral("bare client");
        double seconds = 0;
        int headers = 0;
        int uids = -1;
        OnClientThread(
            [&] {
                BlockingPop3 client(port);
                if (!client.login(user, Password))
                    return;
                const qint64 start = NowNs();
                client.send("UIDL");
                uids = BodyLineCount(client.multiline());
                int sent = 0;
                const auto sendUpTo = [&](int last) {
                    QByteArray batch;
                    for (; sent < std::min(last, uids); ++sent)
                        batch += "TOP " + QByteArray::number(sent + 1) + " 0\r\n";
                    if (!batch.isEmpty())
                        client.send(batch.chopped(2));
                };
                // All at once: written from a thread of its own, as answers stream back meanwhile
                // (one blocking write could fill both directions' buffers and never end).
                std::thread writer;
                if (window >= uids)
                    writer = std::thread([&] { sendUpTo(uids); });
                else
                    sendUpTo(window);
                while (headers < uids) {
                    const QByteArray header = client.multiline();
                    if (!header.startsWith("+OK") || !header.endsWith("\r\n.\r\n"))
                        break;
                    ++headers;
                    if (!writer.joinable() && sent - headers <= window / 2)
                        sendUpTo(headers + window);
                }
                seconds = Seconds(NowNs() - start);
                if (writer.joinable()) {
                    // A server that stopped answering may never take the rest: end the write.
                    if (headers < uids)
                        client.abort();
                    writer.join();
                }
                client.close();
            },
            QStringLiteral("the %1 on %2").arg(name, QString(user)));
        Check(uids == expectedMessages && headers == expectedMessages,
              QStringLiteral("%1 on %2: %3 unique ids and %4 headers, expected %5 each")
                  .arg(name, QString(user))
                  .arg(uids)
                  .arg(headers)
                  .arg(expectedMessages));
        return seconds;
    }

    void SetZones(const TStringList &zones)
    {
        m_form->Lists.DnsblZones = zones;
        m_form->Screening->ListsChanged();
    }

    // Teaches the learned score both kinds of mail, so that every header is scored: the
    // mailboxes' kind of message as wanted, bulk offers as unwanted.
    void PreTrain();
    // Learning on or off as settings.ini says it, read again as at start-up.
    void SetLearning(bool on);
    void Prefetch(int messages, bool withSerial, int rounds, const QByteArray &prefix);
    void Learning(int messages, int rounds);
    void ScoringAlone(int messages);
    void Delayed(int messages, TLink link, int rounds);
    void Scale(bool learning);
    void Blocklist(TBlocklistThread &dns);
    void Relay();

  private:
    void Write(const char *name, const QByteArray &bytes)
    {
        QFile file(m_folder.filePath(QLatin1String(name)));
        Check(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size(),
              QStringLiteral("cannot write %1").arg(QLatin1String(name)));
    }

    TBenchApplication &m_app;
    TChildOptions m_options;
    QByteArray m_settings;
    // Where Tarnwick's sessions go: dovecot, or the delaying relay in front of it.
    quint16 m_upstreamPort = m_options.DovecotPort;
    QTemporaryDir m_folder;
    QStringList m_boxes;
    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<TWindowProbe> m_probe;
};

// LIST until "Remove Checked" is enabled, or until the run was cut off.
double ReadySeconds(const TWindowProbe::TListing &run)
{
    return Seconds((run.CutOff ? run.CutOffNs : run.EnabledNs) - run.ListSentNs);
}

void PrintWindowPath(const TWindowProbe::TListing &run)
{
    const double painted = Seconds(run.PaintedNs - run.ListSentNs);
    std::printf(
        "      window path %.3f s of %.3f s to painted (%.1f %%): row inserts %.3f s in %d batches, last "
        "insert + classify + sort %.3f s, painting the review %.3f s, other layout and paint %.3f s; "
        "%d row-change and %d layout signals\n",
        Seconds(run.WindowNs), painted, 100.0 * Seconds(run.WindowNs) / painted, Seconds(run.InsertNs),
        run.InsertSignals, Seconds(run.FinalNs), Seconds(run.LastPaintNs),
        Seconds(run.WindowNs - run.InsertNs - run.FinalNs - run.LastPaintNs), run.DataChangedSignals,
        run.LayoutSignals);
}

void TWindowBench::Prefetch(int messages, bool withSerial, int rounds, const QByteArray &prefix)
{
    const QByteArray user = PrefetchUser(messages);
    std::printf("%sprefetch of %d new messages through the window (%d rounds, order alternating)\n",
                prefix.isEmpty() ? "" : "[accessibility on] ", messages, rounds);
    // Warm dovecot's caches for this mailbox and Tarnwick's code paths; checked, not timed.
    Bare(user, messages);
    SetPipelining(*m_form->Screening, true);
    const TWindowProbe::TListing warm = Listing(user, messages, 0, true);
    const QByteArray key = prefix + "prefetch" + QByteArray::number(messages);
    const QByteArray windowKey = prefix + "window" + QByteArray::number(messages);

    enum TVariant
    {
        BareClient,
        BareFloor,
        Pipelined,
        Serial
    };
    QList<TVariant> order{BareClient, BareFloor, Pipelined};
    if (withSerial)
        order << Serial;
    if (warm.CutOff) {
        // Too slow to repeat: the warm-up run is the figure, as a lower bound.
        const double seconds = Seconds(warm.CutOffNs - warm.ListSentNs);
        const double share = double(warm.WindowNs) / double(warm.CutOffNs - warm.ListSentNs);
        std::printf(
            "  Tarnwick was cut off after %.1f s with %d of %d rows in the review; the window path took "
            "%.1f %% of that time (row inserts %.3f s in %d batches); Tarnwick's rounds are left out\n",
            seconds, warm.Rows, messages, 100 * share, Seconds(warm.InsertNs), warm.InsertSignals);
        Report(key + "-pipelined", seconds);
        Report(key + "-cutoff", warm.Rows);
        Report(windowKey + "-share", share);
        Report(windowKey + "-painted", seconds);
        order = {BareClient, BareFloor};
    }
    if (!warm.CutOff && Seconds(warm.EnabledNs - warm.ListSentNs) > SlowRunSec) {
        std::printf("  the warm-up took %.1f s: one round only\n", Seconds(warm.EnabledNs - warm.ListSentNs));
        rounds = 1;
    }
    QMap<TVariant, QList<double>> times;
    QList<double> shares;
    QList<double> painted;
    for (int round = 0; round < rounds; ++round) {
        std::printf("  round %d:", round + 1);
        TWindowProbe::TListing pipelinedRun;
        for (const TVariant variant : order) {
            if (variant == BareClient) {
                times[variant] << Bare(user, messages);
                std::printf(" bare client %.3f s;", times[variant].last());
                continue;
            }
            if (variant == BareFloor) {
                times[variant] << Bare(user, messages, FloorWindow);
                std::printf(" bare pipelining client %.3f s;", times[variant].last());
                continue;
            }
            SetPipelining(*m_form->Screening, variant == Pipelined);
            const TWindowProbe::TListing run = Listing(user, messages, 0, true);
            times[variant] << ReadySeconds(run);
            if (run.CutOff) {
                // Counted as at least as long as it ran.
                Report(key + (variant == Pipelined ? "-cutoff" : "-serial-cutoff"), run.Rows);
                std::printf(" Tarnwick cut off after %.1f s with %d rows;", times[variant].last(), run.Rows);
                continue;
            }
            std::printf(" Tarnwick %s %.3f s (painted %.3f s);",
                        variant == Pipelined ? "pipelined" : "not pipelined", times[variant].last(),
                        Seconds(run.PaintedNs - run.ListSentNs));
            if (variant == Pipelined) {
                pipelinedRun = run;
                shares << double(run.WindowNs) / double(run.PaintedNs - run.ListSentNs);
                painted << Seconds(run.PaintedNs - run.ListSentNs);
            }
        }
        std::printf("\n");
        if (pipelinedRun.PaintedNs != 0)
            PrintWindowPath(pipelinedRun);
        std::reverse(order.begin(), order.end());
    }
    SetPipelining(*m_form->Screening, true);
    Report(key + "-bare", Median(times.value(BareClient)));
    if (times.contains(BareFloor))
        Report(key + "-floor", Median(times.value(BareFloor)));
    if (!warm.CutOff) {
        Report(key + "-pipelined", Median(times.value(Pipelined)));
        if (withSerial)
            Report(key + "-serial", Median(times.value(Serial)));
        if (!shares.isEmpty()) {
            Report(windowKey + "-share", Median(shares));
            Report(windowKey + "-painted", Median(painted));
        }
    }

    // Classification and the sort alone, on rows like the last review's, with no view attached.
    {
        TReviewModel rows;
        QList<TReviewRow> copy;
        QHash<QByteArray, QByteArray> uids;
        for (int i = 0; i < messages; ++i) {
            const QByteArray number = QByteArray::number(i + 1);
            copy << TReviewRow({"sender" + QByteArray::number(i) + "@example.org",
                                "message " + QByteArray::number(i),
                                QByteArray::number(HeaderMessage(i).size()),
                                number,
                                "0",
                                "bench@example.org",
                                "2026.12.15 11:00:00",
                                {}});
            uids.insert(number, "uid" + number);
        }
        rows.AddRows(copy);
        const qint64 start = NowNs();
        TClassification::Listele(rows, m_form->Screening->Classifier(), [&uids](QByteArrayView number) {
            // The id is a view: it must point into the table, not into a copy of its entry.
            const auto uid = uids.constFind(number.toByteArray());
            return TListedFacts{false, uid == uids.cend() ? QByteArrayView() : QByteArrayView(*uid)};
        });
        const double alone = Seconds(NowNs() - start);
        std::printf("  classify and sort alone (Listele on %d rows, no view): %.3f s\n", messages, alone);
        Report(prefix + "listele" + QByteArray::number(messages), alone);
    }
}

void TWindowBench::PreTrain()
{
    TLearner *learner = m_form->Screening->Learner();
    Check(learner && learner->CanLearn(), "the learned score is off or cannot learn");
    for (int i = 0; i < PreTrainedHeaders; ++i) {
        // Indices past every mailbox: these messages are not the ones the checks list.
        const int index = 1000000 + i;
        const QByteArray wanted = HeaderPart(i % 2 == 0 ? HeaderMessage(index) : ScaleMessage(index));
        const bool trained = learner->Train("bench-wanted\n" + QByteArray::number(i), wanted, false) ==
                                 TLearningStore::TTrainResult::Trained &&
                             learner->Train("bench-unwanted\n" + QByteArray::number(i), UnwantedHeader(i),
                                            true) == TLearningStore::TTrainResult::Trained;
        Check(trained, "the learned score did not take a training header");
    }
    Check(learner->Flush(), "the learned score's store was not written");
    const TLearningStore *store = learner->LearningStore();
    Check(store->SpamMessages() == PreTrainedHeaders && store->HamMessages() == PreTrainedHeaders,
          QStringLiteral("the store holds %1 unwanted and %2 wanted messages, expected %3 each")
              .arg(store->SpamMessages())
              .arg(store->HamMessages())
              .arg(PreTrainedHeaders));
    const TLearnedScore unwanted = learner->Score(UnwantedHeader(PreTrainedHeaders));
    const TLearnedScore wanted = learner->Score(HeaderPart(HeaderMessage(0)));
    Check(unwanted.Category == TLearnedCategory::Spam && wanted.Category == TLearnedCategory::Ham,
          QStringLiteral("the learned score does not tell the two kinds apart after training: %1 for bulk "
                         "offers, %2 for the mailboxes' messages")
              .arg(unwanted.Score)
              .arg(wanted.Score));
}

void TWindowBench::SetLearning(bool on)
{
    if (TLearner *learner = m_form->Screening->Learner())
        Check(!learner->CanLearn() || learner->Flush(), "the learned score's store was not written");
    Write("settings.ini", m_settings + (on ? QByteArray() : QByteArray("[Learning]\nEnabled=false\n")));
    m_form->Screening->StartLearning(TSettings::Load(m_folder.path()).Learning);
    const TLearner *learner = m_form->Screening->Learner();
    Check(learner && learner->IsEnabled() == on,
          QStringLiteral("learning did not turn %1").arg(on ? "on" : "off"));
    Check(!on ||
              (learner->LearningStore()->SpamMessages() > 0 && learner->LearningStore()->HamMessages() > 0),
          "the learned score's store lost its training");
    Settle(SettleMs);
}

// Review ready with the learned score on against off, alternating; every row of a run with it on
// must carry a score, and none of a run with it off.
void TWindowBench::Learning(int messages, int rounds)
{
    const QByteArray user = PrefetchUser(messages);
    const QByteArray key = "learning" + QByteArray::number(messages);
    std::printf(
        "learning: review of %d new messages, pipelined, learned score on (store taught %d wanted and "
        "%d unwanted headers) against off (%d rounds, order alternating)\n",
        messages, PreTrainedHeaders, PreTrainedHeaders, rounds);
    SetPipelining(*m_form->Screening, true);
    const auto run = [&](bool on) {
        SetLearning(on);
        const TWindowProbe::TListing listing = Listing(user, messages, 0, true);
        if (listing.CutOff)
            return listing;
        Check(listing.Scored == (on ? messages : 0),
              QStringLiteral("learning %1: %2 of %3 rows have a learned score, expected %4")
                  .arg(on ? "on" : "off")
                  .arg(listing.Scored)
                  .arg(messages)
                  .arg(on ? messages : 0));
        // A ticked row would leave the mailbox smaller for the next run.
        Check(
            listing.LearnedSpam == 0 && listing.Checked == 0,
            QStringLiteral("learning %1: %2 rows learned spam, %3 ticked; the mailbox's messages are wanted")
                .arg(on ? "on" : "off")
                .arg(listing.LearnedSpam)
                .arg(listing.Checked));
        return listing;
    };
    // Warm-up, checked and not timed: the first run with learning on also trains the store with
    // this mailbox's decisions, as a user's first check would.
    Bare(user, messages);
    const TWindowProbe::TListing warmOn = run(true);
    const TWindowProbe::TListing warmOff = run(false);
    if (warmOn.CutOff || warmOff.CutOff) {
        std::printf("  a warm-up run was cut off (learning %s): the rounds are left out\n",
                    warmOn.CutOff ? "on" : "off");
        Report(key + "-on", ReadySeconds(warmOn));
        Report(key + "-off", ReadySeconds(warmOff));
        Report(key + "-cutoff", warmOn.CutOff ? warmOn.Rows : warmOff.Rows);
        return;
    }
    QList<double> on;
    QList<double> off;
    bool onFirst = true;
    for (int round = 0; round < rounds; ++round) {
        std::printf("  round %d:", round + 1);
        TWindowProbe::TListing onRun;
        for (const bool learning : {onFirst, !onFirst}) {
            const TWindowProbe::TListing listing = run(learning);
            (learning ? on : off) << ReadySeconds(listing);
            if (listing.CutOff)
                Report(key + "-cutoff", listing.Rows);
            std::printf(" learning %s %s%.3f s (Remove Checked %.3f s);", learning ? "on" : "off",
                        listing.CutOff ? "cut off after " : "", (learning ? on : off).last(),
                        Seconds(listing.ReleaseNs));
            if (learning)
                onRun = listing;
        }
        std::printf("\n");
        if (onRun.PaintedNs != 0)
            PrintWindowPath(onRun);
        onFirst = !onFirst;
    }
    SetLearning(true);
    Report(key + "-on", Median(on));
    Report(key + "-off", Median(off));
    ScoringAlone(messages);
}

// The learned score's parts alone, on the window's thread as the session runs them, for the
// mailbox's headers: joining the header's lines, scoring, keeping the hashes, the clues' text.
void TWindowBench::ScoringAlone(int messages)
{
    TLearner *learner = m_form->Screening->Learner();
    QList<QList<QByteArray>> blocks;
    for (int i = 0; i < messages; ++i) {
        QList<QByteArray> block = HeaderPart(HeaderMessage(i)).split('\n');
        block.removeLast();
        for (QByteArray &line : block)
            line.chop(1);
        block.prepend("+OK");
        blocks << block;
    }
    QList<QByteArray> headers;
    qint64 start = NowNs();
    for (const QList<QByteArray> &block : blocks) {
        qsizetype size = 0;
        for (qsizetype i = 1; i < block.size(); ++i)
            size += block.at(i).size() + 2;
        QByteArray header;
        header.reserve(size);
        for (qsizetype i = 1; i < block.size(); ++i)
            header.append(block.at(i)).append("\r\n");
        headers << header;
    }
    const double join = Seconds(NowNs() - start);
    start = NowNs();
    int scored = 0;
    for (const QByteArray &header : headers)
        scored += learner->Score(header).Category != TLearnedCategory::None;
    const double score = Seconds(NowNs() - start);
    QList<TLearnedScore> results;
    results.reserve(messages);
    start = NowNs();
    for (int i = 0; i < messages; ++i)
        results << learner->ScoreAndKeep("bench-alone\n" + QByteArray::number(i), headers.at(i));
    const double scoreAndKeep = Seconds(NowNs() - start);
    start = NowNs();
    qsizetype clueBytes = 0;
    for (const TLearnedScore &learned : results)
        clueBytes += learned.ClueText.size();
    const double clueText = Seconds(NowNs() - start);
    Check(scored == messages, QStringLiteral("%1 of %2 headers scored alone").arg(scored).arg(messages));
    std::printf(
        "  the learned score alone on %d headers: joining the lines %.3f s, scoring %.3f s, scoring and "
        "keeping the hashes %.3f s, the clues' text %.3f s (%.0f bytes a row)\n",
        messages, join, score, scoreAndKeep, clueText, double(clueBytes) / messages);
    Report("learning" + QByteArray::number(messages) + "-alone", join + scoreAndKeep + clueText);
    SetLearning(true);
}

void TWindowBench::Blocklist(TBlocklistThread &dns)
{
    std::printf("blocklist: %d new messages, %d Received addresses each, every DNS answer after %d ms (%d "
                "rounds, order alternating)\n",
                BlocklistMessages, AddressesPerMessage, BlocklistDelayMs, Rounds);
    const int expectedQueries = BlocklistMessages * AddressesPerMessage;
    const int expectedSpam = BlocklistMessages / ListedEvery;
    int mailbox = 0;
    const auto run = [&](bool withBlocklist) {
        SetZones(withBlocklist ? TStringList{BlocklistZone} : TStringList{});
        m_form->StatusNotes->clear();
        const int before = dns.Answered();
        const TWindowProbe::TListing listing =
            Listing(BlocklistUser(mailbox++), BlocklistMessages, withBlocklist ? expectedSpam : 0, false);
        if (listing.CutOff)
            return listing;
        // Every answer goes out 50 ms after its query; wait for the last ones to be counted.
        Settle(BlocklistDelayMs * 2);
        const int answered = dns.Answered() - before;
        Check(answered == (withBlocklist ? expectedQueries : 0),
              QStringLiteral("the blocklist answered %1 queries, expected %2")
                  .arg(answered)
                  .arg(withBlocklist ? expectedQueries : 0));
        Check(!m_form->StatusNotes->text().contains(QLatin1String("unanswered")),
              "blocklist queries went unanswered: " + m_form->StatusNotes->text());
        return listing;
    };
    const TWindowProbe::TListing warm = run(true);
    if (warm.CutOff) {
        const double seconds = Seconds(warm.CutOffNs - warm.ListSentNs);
        std::printf(
            "  Tarnwick was cut off after %.1f s with %d of %d rows in the review; the rounds are left out\n",
            seconds, warm.Rows, BlocklistMessages);
        Report("blocklist-with", seconds);
        Report("blocklist-cutoff", warm.Rows);
        SetZones({});
        return;
    }
    const int rounds = Seconds(warm.EnabledNs - warm.ListSentNs) > SlowRunSec ? 1 : Rounds;
    QList<double> with;
    QList<double> without;
    bool blocklistFirst = true;
    for (int round = 0; round < rounds; ++round) {
        for (const bool withBlocklist : {blocklistFirst, !blocklistFirst}) {
            const TWindowProbe::TListing listing = run(withBlocklist);
            (withBlocklist ? with : without) << ReadySeconds(listing);
            if (listing.CutOff)
                Report(withBlocklist ? "blocklist-with-cutoff" : "blocklist-without-cutoff", listing.Rows);
        }
        std::printf("  round %d: review ready %.3f s with the blocklist (%d spam rows, %d queries answered), "
                    "%.3f s with no blocklist\n",
                    round + 1, with.last(), expectedSpam, expectedQueries, without.last());
        blocklistFirst = !blocklistFirst;
    }
    SetZones({});
    Report("blocklist-with", Median(with));
    Report("blocklist-without", Median(without));
}

void TWindowBench::Relay()
{
    std::printf(
        "relay: RETR of %d x %d KiB, straight from dovecot, through Tarnwick and through nginx (proxy_buffer "
        "%s) (%d rounds, order alternating)\n",
        RelayMessages, RelayMessageBytes / 1024, NginxMailProxy::ProxyBuffer, RelayRounds);
    QList<QByteArray> expected;
    qint64 expectedBytes = 0;
    for (int i = 0; i < RelayMessages; ++i) {
        expected << RelayMessage(i) + ".\r\n";
        expectedBytes += expected.last().size();
    }
    enum TPath
    {
        Direct,
        ThroughTarnwick,
        ThroughNginx
    };
    const auto fetch = [&](TPath path) {
        const quint16 port = path == Direct            ? m_options.DovecotPort
                             : path == ThroughTarnwick ? m_form->MailGateway1->ListeningPort()
                                                       : m_options.NginxPort;
        if (path == ThroughTarnwick)
            m_probe->Arm(RelayMessages, false);
        double seconds = 0;
        qint64 bytes = 0;
        int whole = 0;
        int listed = -1;
        bool loggedIn = false;
        OnClientThread(
            [&] {
                BlockingPop3 client(port);
                loggedIn = client.login(path == ThroughTarnwick ? ViaTarnwick("relay") : QByteArray("relay"),
                                        Password);
                if (!loggedIn)
                    return;
                // A mail client lists first; through Tarnwick that is the review, released at once.
                m_probe->ListSent(NowNs());
                client.send("LIST");
                listed = BodyLineCount(client.multiline());
                const qint64 start = NowNs();
                for (int n = 1; n <= RelayMessages; ++n) {
                    client.send("RETR " + QByteArray::number(n));
                    const QByteArray answer = client.multiline();
                    const qsizetype body = answer.indexOf("\r\n") + 2;
                    bytes += answer.size() - body;
                    // Byte for byte what dovecot holds (no line starts with a dot to unstuff).
                    whole += answer.startsWith("+OK") &&
                             QByteArrayView(answer).sliced(body) == QByteArrayView(expected.at(n - 1));
                }
                seconds = Seconds(NowNs() - start);
                client.close();
            },
            "the relay");
        const char *name = path == Direct ? "direct" : path == ThroughTarnwick ? "Tarnwick" : "nginx";
        Check(loggedIn, QStringLiteral("relay login failed (%1)").arg(QLatin1String(name)));
        Check(listed == RelayMessages, QStringLiteral("relay LIST (%1) showed %2 messages, expected %3")
                                           .arg(QLatin1String(name))
                                           .arg(listed)
                                           .arg(RelayMessages));
        Check(whole == RelayMessages && bytes == expectedBytes,
              QStringLiteral("relay (%1): %2 of %3 messages arrived whole, %4 of %5 bytes")
                  .arg(QLatin1String(name))
                  .arg(whole)
                  .arg(RelayMessages)
                  .arg(bytes)
                  .arg(expectedBytes));
        Settle(SettleMs);
        return seconds;
    };
    for (const TPath path : {Direct, ThroughTarnwick, ThroughNginx})
        fetch(path); // warm-up
    QList<TPath> order{Direct, ThroughTarnwick, ThroughNginx};
    QMap<TPath, QList<double>> times;
    for (int round = 0; round < RelayRounds; ++round) {
        for (const TPath path : order)
            times[path] << fetch(path);
        std::printf(
            "  round %d: direct %.3f s, through Tarnwick %.3f s, through nginx %.3f s (%lld bytes each, "
            "byte for byte)\n",
            round + 1, times[Direct].last(), times[ThroughTarnwick].last(), times[ThroughNginx].last(),
            qlonglong(expectedBytes));
        std::reverse(order.begin(), order.end());
    }
    Report("relay-direct", Median(times[Direct]));
    Report("relay-tarnwick", Median(times[ThroughTarnwick]));
    Report("relay-nginx", Median(times[ThroughNginx]));
}

void TWindowBench::Delayed(int messages, TLink link, int rounds)
{
    const QByteArray user = PrefetchUser(messages);
    const QByteArray key = "delayed" + QByteArray::number(messages) + LinkSuffix(link);
    std::printf(
        "review of %d new messages over a link of %d ms each way, %s (%d rounds, order alternating)\n",
        messages, m_options.DelayMs,
        link == TLink::Pipelined ? "pipelined"
        : link == TLink::Probed  ? "server without PIPELINING, Tarnwick on auto"
                                 : "not pipelined",
        rounds);
    const quint16 port = link == TLink::Probed ? m_options.HiddenRelayPort : m_options.RelayPort;
    m_upstreamPort = port;
    if (link == TLink::Probed)
        SetProbedPipelining(*m_form->Screening);
    else
        SetPipelining(*m_form->Screening, link == TLink::Pipelined);
    int listings = 1;
    const auto bare = [&] {
        const double seconds = Bare(user, messages, messages, port);
        // UIDL and the TOPs are two round trips at least: less means the relay did not delay.
        Check(seconds >= 4 * m_options.DelayMs / 1000.0,
              QStringLiteral("the bare client took %1 s over a link of %2 ms each way")
                  .arg(seconds)
                  .arg(m_options.DelayMs));
        return seconds;
    };
    // Warm-up, checked and not timed: for a server without PIPELINING, the check that tests it.
    bare();
    const TWindowProbe::TListing warm = Listing(user, messages, 0, false);
    std::printf("  first check (not timed): Tarnwick %.3f s\n", ReadySeconds(warm));
    QList<double> tarnwick;
    QList<double> baseline;
    if (warm.CutOff || ReadySeconds(warm) > SlowRunSec)
        rounds = 1;
    for (int round = 0; round < rounds; ++round) {
        std::printf("  round %d:", round + 1);
        const bool bareFirst = round % 2 == 0;
        if (bareFirst) {
            baseline << bare();
            std::printf(" bare all-at-once client %.3f s;", baseline.last());
        }
        const bool reuse = round == 0 && rounds == 1;
        const TWindowProbe::TListing run = reuse ? warm : Listing(user, messages, 0, false);
        listings += reuse ? 0 : 1;
        tarnwick << ReadySeconds(run);
        std::printf(" Tarnwick %s%.3f s;", run.CutOff ? "cut off after " : "", tarnwick.last());
        if (run.CutOff)
            Report(key + "-cutoff", run.Rows);
        if (!bareFirst) {
            baseline << bare();
            std::printf(" bare all-at-once client %.3f s;", baseline.last());
        }
        std::printf("\n");
    }
    Report(key + "-bare", Median(baseline));
    Report(key + "-tarnwick", Median(tarnwick));
    // The relay counts the LIST commands: the parent holds them against these listings.
    Report(key + "-listings", listings);
    SetPipelining(*m_form->Screening, true);
    m_upstreamPort = m_options.DovecotPort;
}

// One check with 100,000 new messages: memory and header clicks on the first, then the review
// against the bare all-at-once client on loopback, alternating.
void TWindowBench::Scale(bool learning)
{
    const QByteArray user = PrefetchUser(ScaleListing);
    std::printf("scale: one check with %d new messages on loopback (%d rounds, order alternating), learned "
                "score %s\n",
                ScaleListing, ScaleRounds, learning ? "on" : "off");
    const int scored = learning ? ScaleListing : 0;
    SetPipelining(*m_form->Screening, true);
    Settle(IdleSettleMs);
    const long idle = StatusKb("VmHWM:");
    std::printf("  memory after start-up: %s\n", qPrintable(MemoryMix()));

    // Header clicks while the first review is on screen: each sorts the whole list and repaints it.
    QMap<int, double> sortMs;
    QString unsorted;
    // The peak before the review is released, and with it what its decisions train.
    long onScreen = 0;
    m_probe->BeforeRelease = [&] {
        THSListView *view = m_form->HSListView1;
        QHeaderView *header = view->horizontalHeader();
        const TReviewModel *rows = m_form->Screening->ReviewedRows();
        for (const int column : {TReviewModel::colFrom, TReviewModel::colSubject, TReviewModel::colSize,
                                 TReviewModel::colTo, TReviewModel::colDate, TReviewModel::colSize}) {
            // The header scrolls with the list: bring the section into sight first, as a user would.
            view->horizontalScrollBar()->setValue(header->sectionPosition(column));
            QCoreApplication::processEvents();
            const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
            if (x < 0 || x >= header->viewport()->width()) {
                unsorted += QStringLiteral("column %1 out of sight; ").arg(column);
                continue;
            }
            const qint64 start = NowNs();
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
            view->viewport()->repaint();
            const double ms = double(NowNs() - start) / 1e6;
            sortMs[column] = std::max(sortMs.value(column), ms);
            if (rows->Count() != ScaleListing || rows->SortColumn() != column)
                unsorted += QStringLiteral("column %1 not sorted (%2 rows); ").arg(column).arg(rows->Count());
            for (int i = 0; i + 1 < rows->Count(); ++i) {
                if (TReviewModel::HSListView1Compare(rows->Row(i), rows->Row(i + 1), column) > 0) {
                    unsorted += QStringLiteral("column %1 out of order at row %2; ").arg(column).arg(i);
                    break;
                }
            }
        }
        view->horizontalScrollBar()->setValue(0);
        onScreen = StatusKb("VmHWM:");
        std::printf("  memory with the review on screen: %s\n", qPrintable(MemoryMix()));
    };
    const TWindowProbe::TListing first = Listing(user, ScaleListing, 0, false);
    m_probe->BeforeRelease = nullptr;
    // The review was on screen, and sorted six times, until the line above released it.
    const long peak = StatusKb("VmHWM:");
    Check(idle > 0 && peak >= idle, "no VmHWM in /proc/self/status");
    std::printf("  memory: peak resident %.1f MB after start-up, %.1f MB with the %s%d-row review on screen, "
                "%.1f MB once it was released and its decisions trained\n",
                idle / 1024.0, onScreen / 1024.0, first.CutOff ? "(cut off) " : "", first.Rows,
                peak / 1024.0);
    Report("scale-idle-mb", idle / 1024.0);
    Report("scale-peak-mb", peak / 1024.0);
    if (first.CutOff) {
        std::printf("  Tarnwick was cut off after %.1f s with %d rows: the rounds are left out\n",
                    ReadySeconds(first), first.Rows);
        Report("scale-tarnwick", ReadySeconds(first));
        Report("scale-cutoff", first.Rows);
        return;
    }
    Check(unsorted.isEmpty(), "header clicks: " + unsorted);
    // With the learned score on, it has seen both kinds of mail: every header was scored.
    Check(first.Scored == scored && first.LearnedSpam == 0,
          QStringLiteral(
              "%1 of %2 rows have a learned score and %3 are learned spam; expected %4 scored, none spam")
              .arg(first.Scored)
              .arg(ScaleListing)
              .arg(first.LearnedSpam)
              .arg(scored));
    Check(sortMs.size() == 5, "not every header was clicked");
    double slowestSort = 0;
    std::printf("  header click to sorted and repainted:");
    for (auto it = sortMs.cbegin(); it != sortMs.cend(); ++it) {
        std::printf(" column %d %.1f ms;", it.key(), it.value());
        slowestSort = std::max(slowestSort, it.value());
    }
    std::printf("\n  first run (cold server): review ready %.3f s, longest stall %.1f ms\n",
                ReadySeconds(first), double(first.LongestStallNs) / 1e6);
    Report("scale-sort-ms", slowestSort);

    // Warm-up of the baseline, checked and not timed.
    Bare(user, ScaleListing, ScaleListing);
    QList<double> tarnwick;
    QList<double> baseline;
    qint64 longestStall = 0;
    for (int round = 0; round < ScaleRounds; ++round) {
        std::printf("  round %d:", round + 1);
        const bool bareFirst = round % 2 == 0;
        if (bareFirst) {
            baseline << Bare(user, ScaleListing, ScaleListing);
            std::printf(" bare all-at-once client %.3f s;", baseline.last());
        }
        const TWindowProbe::TListing run = Listing(user, ScaleListing, 0, true);
        tarnwick << ReadySeconds(run);
        longestStall = std::max(longestStall, run.LongestStallNs);
        Check(run.CutOff || run.Scored == scored,
              QStringLiteral("%1 of %2 rows have a learned score").arg(run.Scored).arg(ScaleListing));
        std::printf(" Tarnwick %s%.3f s (longest stall %.1f ms, Remove Checked %.3f s);",
                    run.CutOff ? "cut off after " : "", tarnwick.last(), double(run.LongestStallNs) / 1e6,
                    Seconds(run.ReleaseNs));
        if (run.CutOff)
            Report("scale-cutoff", run.Rows);
        if (!bareFirst) {
            baseline << Bare(user, ScaleListing, ScaleListing);
            std::printf(" bare all-at-once client %.3f s;", baseline.last());
        }
        std::printf("\n");
        if (!run.CutOff)
            PrintWindowPath(run);
    }
    Report("scale-bare", Median(baseline));
    Report("scale-tarnwick", Median(tarnwick));
    Report("scale-stall-ms", double(longestStall) / 1e6);
}

int ChildMain(int argc, char **argv, const TChildOptions &options)
{
    // The allocator and the event loop the program itself runs on.
    KeepHeapCompact();
    const bool loopChosen = ChooseQtEventLoop();
    TBenchApplication app(argc, argv);
    ForgetEventLoopChoice(loopChosen);
    QApplication::setQuitOnLastWindowClosed(false);
    Check(!QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib"),
          "the window runs on GLib's event loop, not the program's");
    Check(QGuiApplication::platformName() == QLatin1String("xcb"),
          "the window must run on X11 (xcb), not " + QGuiApplication::platformName());
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (options.Mode == "memory") {
        TWindowBench bench(app, options, {});
        Settle(IdleSettleMs);
        const long idle = StatusKb("VmHWM:");
        const TWindowProbe::TListing run = bench.Listing(PrefetchUser(LargeListing), LargeListing, 0, false);
        // The review was on screen until the line above released it; its peak stays in VmHWM.
        const long peak = StatusKb("VmHWM:");
        std::printf("memory: peak resident %.1f MB after start-up, %.1f MB with %s%d-row review on screen\n",
                    idle / 1024.0, peak / 1024.0, run.CutOff ? "only part of the (cut off) " : "the ",
                    run.Rows);
        Check(idle > 0 && peak >= idle, "no VmHWM in /proc/self/status");
        if (run.CutOff)
            Report("memory-cutoff", run.Rows);
        Report("memory-idle-mb", idle / 1024.0);
        Report("memory-peak-mb", peak / 1024.0);
        return 0;
    }
    if (options.Mode == "scale") {
        TWindowBench bench(app, options, {});
        // TARNWICK_BENCH_SCALE_LEARNING=off measures the large review with the learned score off.
        const bool learning = qgetenv("TARNWICK_BENCH_SCALE_LEARNING") != "off";
        if (learning)
            bench.PreTrain();
        else
            bench.SetLearning(false);
        bench.Scale(learning);
        return 0;
    }
    if (options.Mode == "learning") {
        TWindowBench bench(app, options, {});
        bench.PreTrain();
        bench.Learning(LargeListing, LearningRounds);
        return 0;
    }
    if (options.Mode == "delayed") {
        TWindowBench bench(app, options, {});
        for (const int messages : DelayedListings)
            bench.Delayed(messages, TLink::Pipelined, Rounds);
        if (options.HiddenRelayPort != 0 && SetProbedPipelining(*bench.Form().Screening)) {
            for (const int messages : DelayedProbedListings)
                bench.Delayed(messages, TLink::Probed, Rounds);
        }
        if (SetPipelining(*bench.Form().Screening, false))
            bench.Delayed(DelayedSerialListing, TLink::Serial, 1);
        return 0;
    }
    if (options.Mode == "accessibility") {
        TWindowBench bench(app, options, {});
        // Qt's bridge comes on once it has reached the accessibility bus.
        QElapsedTimer waited;
        waited.start();
        while (!QAccessible::isActive() && waited.elapsed() < AccessibilityTimeoutMs)
            Settle(SettleMs);
        Check(QAccessible::isActive(), "accessibility did not come on (no accessibility bus reached)");
        std::printf("accessibility is active\n");
        bench.Prefetch(LargeListing, false, AccessibilityRounds, "a11y-");
        return 0;
    }
    TBlocklistThread dns;
    const QByteArray dnsServer = dns.Start();
    TWindowBench bench(app, options, dnsServer);
    Check(!QAccessible::isActive(), "accessibility is on in the plain window run");
    const bool withSerial = SetPipelining(*bench.Form().Screening, true);
    if (!withSerial)
        std::printf("this build has no TScreening::Pipelining switch: the no-pipelining runs are left out\n");
    Report("pipelining-switch", withSerial);
    bench.Prefetch(LargeListing, withSerial, Rounds, {});
    bench.Prefetch(SmallListing, withSerial, Rounds, {});
    // The relay goes before the blocklist: it does not depend on how fast the window is.
    bench.Relay();
    bench.Blocklist(dns);
    return 0;
}

// --- the driver -------------------------------------------------------------------------------

class TDriver
{
  public:
    int Run();

  private:
    bool RunChild(const QByteArray &mode, const QProcessEnvironment &environment);
    // Each probed listing sends a LIST after every group of header requests (and the server's
    // first one the probe too); fewer through the relay mean the figures are not of a probed
    // server, and they are dropped.
    void CheckProbedRuns(int listCommands);
    void PrintTable() const;
    double Value(const QByteArray &key) const { return m_results.value(key, -1); }
    bool Has(const QByteArray &key) const { return m_results.contains(key); }

    quint16 m_dovecotPort = 0;
    quint16 m_nginxPort = 0;
    int m_delayMs = 0;
    QMap<QByteArray, double> m_results;
    QStringList m_failures;
};

void TDriver::CheckProbedRuns(int listCommands)
{
    int expected = 0;
    for (const int messages : DelayedProbedListings) {
        const QByteArray key = "delayed" + QByteArray::number(messages) + LinkSuffix(TLink::Probed);
        if (Has(key + "-listings"))
            expected += int(Value(key + "-listings")) *
                        ((messages + TMailboxListing::CheckEvery - 1) / TMailboxListing::CheckEvery);
    }
    if (expected == 0 || listCommands >= expected)
        return;
    m_failures << QStringLiteral("the probed listings sent %1 LIST commands through the relay that hides "
                                 "PIPELINING, %2 expected: their figures are left out")
                      .arg(listCommands)
                      .arg(expected);
    for (const int messages : DelayedProbedListings)
        m_results.remove("delayed" + QByteArray::number(messages) + LinkSuffix(TLink::Probed) + "-tarnwick");
}

bool TDriver::RunChild(const QByteArray &mode, const QProcessEnvironment &environment)
{
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QByteArray pending;
    QEventLoop loop;
    QObject::connect(&child, &QProcess::readyReadStandardOutput, [&] {
        pending += child.readAllStandardOutput();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line.startsWith(ResultMark)) {
                const QList<QByteArray> parts = line.mid(ResultMark.size()).split(' ');
                m_results.insert(parts.value(0), parts.value(1).toDouble());
                continue;
            }
            if (line.startsWith("FAIL "))
                m_failures << QString::fromUtf8(mode + ": " + line.mid(5));
            std::printf("%s\n", line.constData());
            std::fflush(stdout);
        }
    });
    QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&child, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            loop.quit();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &loop, [&] {
        m_failures << QString::fromUtf8(mode + ": did not finish in time");
        child.kill();
    });
    watchdog.start(ChildTimeoutMs);
    QStringList arguments{QCoreApplication::applicationFilePath(), "--child", QString::fromLatin1(mode),
                          QString::number(m_dovecotPort), QString::number(m_nginxPort)};
    // TARNWICK_BENCH_WRAP="heaptrack -o /tmp/child" (or perf, valgrind, ...) runs each child under
    // that tool, for looking into a figure.
    const QStringList wrapper =
        qEnvironmentVariable("TARNWICK_BENCH_WRAP").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    arguments = wrapper + arguments;
    child.start(arguments.takeFirst(), arguments);
    loop.exec();
    child.waitForFinished();
    const bool ok = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    if (!ok && m_failures.isEmpty())
        m_failures << QString::fromUtf8(mode + ": the child process failed");
    return ok;
}

int TDriver::Run()
{
    QString why;
    if (!DovecotServer::isAvailable(&why) || !NginxMailProxy::isAvailable(&why)) {
        std::fprintf(stderr, "cannot run the mail-check benchmark: %s\n", qPrintable(why));
        return 1;
    }
    QElapsedTimer setup;
    setup.start();
    DovecotServer dovecot;
    bool added = dovecot.addUser(PrefetchUser(LargeListing), Password) &&
                 dovecot.addUser(PrefetchUser(SmallListing), Password) && dovecot.addUser("relay", Password);
    for (const int messages : DelayedMailboxes) {
        added = added && dovecot.addUser(PrefetchUser(messages), Password);
        for (int i = 0; added && i < messages; ++i)
            added = dovecot.addMessage(PrefetchUser(messages), HeaderMessage(i));
    }
    for (int i = 0; added && i < LargeListing; ++i)
        added = dovecot.addMessage(PrefetchUser(LargeListing), HeaderMessage(i));
    for (int i = 0; added && i < SmallListing; ++i)
        added = dovecot.addMessage(PrefetchUser(SmallListing), HeaderMessage(i));
    for (int mailbox = 0; added && mailbox < BlocklistMailboxes; ++mailbox) {
        added = dovecot.addUser(BlocklistUser(mailbox), Password);
        for (int i = 0; added && i < BlocklistMessages; ++i)
            added = dovecot.addMessage(BlocklistUser(mailbox), RelayedMessage(i));
    }
    for (int i = 0; added && i < RelayMessages; ++i)
        added = dovecot.addMessage("relay", RelayMessage(i));
    // TARNWICK_BENCH_ONLY=window,accessibility,learning,memory,delayed,scale runs some of the children, while
    // working on one.
    const QList<QByteArray> only = qgetenv("TARNWICK_BENCH_ONLY").split(',');
    const auto wanted = [&only](const QByteArray &mode) {
        return only == QList<QByteArray>{{}} || only.contains(mode);
    };
    if (wanted("scale")) {
        added = added && dovecot.addUser(PrefetchUser(ScaleListing), Password) &&
                dovecot.addMessages(PrefetchUser(ScaleListing), ScaleListing, ScaleMessage);
    }
    QString error;
    if (!added || !dovecot.start(&error)) {
        std::fprintf(stderr, "dovecot did not start: %s\n", qPrintable(error));
        return 1;
    }
    m_dovecotPort = dovecot.port();
    NginxMailProxy nginx;
    XvfbDisplay display;
    AccessibilityBus bus;
    if (!nginx.start(m_dovecotPort, &error) || !display.start(&error) || !bus.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    m_nginxPort = nginx.port();
    std::printf("servers ready in %.1f s: dovecot on port %u, nginx on port %u, X display %s\n",
                setup.elapsed() / 1000.0, m_dovecotPort, m_nginxPort, qPrintable(display.display()));

    QTemporaryDir runtime;
    QProcessEnvironment plain = QProcessEnvironment::systemEnvironment();
    plain.insert(QStringLiteral("DISPLAY"), display.display());
    plain.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    plain.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    plain.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    plain.remove(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"));
    plain.remove(QStringLiteral("QT_ACCESSIBILITY"));
    QProcessEnvironment accessible = plain;
    accessible.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(bus.address()));
    accessible.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));

    QElapsedTimer measuring;
    measuring.start();
    if (wanted("window"))
        RunChild("window", plain);
    std::printf("\n");
    if (wanted("accessibility"))
        RunChild("accessibility", accessible);
    std::printf("\n");
    if (wanted("learning"))
        RunChild("learning", plain);
    std::printf("\n");
    if (wanted("memory"))
        RunChild("memory", plain);
    std::printf("\n");
    if (wanted("delayed")) {
        bool delayOk = false;
        const int delayMs = qEnvironmentVariableIntValue("TARNWICK_BENCH_DELAY_MS", &delayOk);
        DelayRelay relay(m_dovecotPort, delayOk && delayMs > 0 ? delayMs : DefaultDelayMs);
        DelayRelay hidden(m_dovecotPort, relay.delayMs());
        hidden.hidePipelining(true);
        if (!relay.start(&error) || !hidden.start(&error)) {
            m_failures << error;
        } else {
            QProcessEnvironment delayed = plain;
            delayed.insert(QStringLiteral("TARNWICK_BENCH_RELAY_PORT"), QString::number(relay.port()));
            delayed.insert(QStringLiteral("TARNWICK_BENCH_HIDDEN_RELAY_PORT"),
                           QString::number(hidden.port()));
            delayed.insert(QStringLiteral("TARNWICK_BENCH_DELAY_MS"), QString::number(relay.delayMs()));
            m_delayMs = relay.delayMs();
            RunChild("delayed", delayed);
            CheckProbedRuns(hidden.listCommands());
        }
    }
    std::printf("\n");
    if (wanted("scale"))
        RunChild("scale", plain);
    std::printf("\nmeasured in %.0f s\n\n", measuring.elapsed() / 1000.0);
    PrintTable();
    if (!m_failures.isEmpty()) {
        std::printf("\nFAILED checks:\n");
        for (const QString &failure : m_failures)
            std::printf("  %s\n", qPrintable(failure));
        return 1;
    }
    return 0;
}

void TDriver::PrintTable() const
{
    struct TLine
    {
        QString Figure;
        QString Tarnwick;
        QString Baseline;
        QString Ratio;
        QString Goal;
        QString Met;
    };
    QList<TLine> lines;
    const auto seconds = [](double value) { return QString::number(value, 'f', 3) + QStringLiteral(" s"); };
    const auto met = [](bool ok) { return ok ? QStringLiteral("yes") : QStringLiteral("NO"); };
    const auto missing = [](const QString &figure, const QString &goal, const QString &why) {
        return TLine{figure, why, QString(), QString(), goal, QStringLiteral("n/a")};
    };
    const auto prefetch = [&](const QByteArray &prefix, int messages, const char *variant,
                              const QString &label, double goal) {
        const QByteArray key = prefix + "prefetch" + QByteArray::number(messages);
        const QString goalText =
            goal > 0 ? QStringLiteral("<= %1").arg(goal, 0, 'f', 1) : QStringLiteral("-");
        if (!Has(key + "-" + variant) || !Has(key + "-bare"))
            return lines << missing(label, goalText, QStringLiteral("not measured")), void();
        const double ratio = Value(key + "-" + variant) / Value(key + "-bare");
        // A cut-off run counts as at least as long as it ran.
        const bool cutOff = Has(key + "-cutoff") && QByteArray(variant) == "pipelined";
        lines << TLine{
            label,
            (cutOff ? QStringLiteral("> ") : QString()) + seconds(Value(key + "-" + variant)) +
                (cutOff ? QStringLiteral(" (cut off, %1 rows)").arg(Value(key + "-cutoff")) : QString()),
            seconds(Value(key + "-bare")) + QStringLiteral(" bare UIDL+TOP"),
            (cutOff ? QStringLiteral("> ") : QString()) + QString::number(ratio, 'f', 2),
            goalText,
            goal > 0 ? met(ratio <= goal) : QStringLiteral("-")};
    };
    const bool serial = Value("pipelining-switch") > 0;
    prefetch({}, LargeListing, "pipelined", QStringLiteral("Prefetch 20,000, pipelined"), PipelinedGoal);
    prefetch({}, LargeListing, "floor", QStringLiteral("Bare pipelining client, 20,000"), 0);
    // How near Tarnwick comes to a client that does nothing but pipeline, against the same server.
    if (Has("prefetch20000-pipelined") && Has("prefetch20000-floor") && !Has("prefetch20000-cutoff"))
        lines << TLine{
            QStringLiteral("Pipelined, against that client"),
            seconds(Value("prefetch20000-pipelined")),
            seconds(Value("prefetch20000-floor")) + QStringLiteral(" bare pipelining"),
            QString::number(Value("prefetch20000-pipelined") / Value("prefetch20000-floor"), 'f', 2),
            QStringLiteral("-"),
            QStringLiteral("-")};
    if (serial && Has("prefetch20000-cutoff"))
        lines << missing(QStringLiteral("Prefetch 20,000, no PIPELINING"), QStringLiteral("<= 1.2"),
                         QStringLiteral("left out: the pipelined run was cut off"));
    else if (serial)
        prefetch({}, LargeListing, "serial", QStringLiteral("Prefetch 20,000, no PIPELINING"), SerialGoal);
    else
        lines << missing(QStringLiteral("Prefetch 20,000, no PIPELINING"), QStringLiteral("<= 1.2"),
                         QStringLiteral("no switch in this build"));
    prefetch({}, SmallListing, "pipelined", QStringLiteral("Prefetch 5,000, pipelined"), 0);
    if (serial)
        prefetch({}, SmallListing, "serial", QStringLiteral("Prefetch 5,000, no PIPELINING"), 0);
    prefetch("a11y-", LargeListing, "pipelined", QStringLiteral("Prefetch 20,000, accessibility on"), 0);

    const auto window = [&](const QByteArray &prefix, const QString &label) {
        const QByteArray key = prefix + "window" + QByteArray::number(LargeListing);
        if (!Has(key + "-share"))
            return lines << missing(label, QStringLiteral("<= 10 %"), QStringLiteral("not measured")), void();
        const double share = Value(key + "-share");
        const bool cutOff = Has(prefix + "prefetch" + QByteArray::number(LargeListing) + "-cutoff");
        lines << TLine{label + (cutOff ? QStringLiteral(" (cut off)") : QString()),
                       seconds(share * Value(key + "-painted")),
                       seconds(Value(key + "-painted")) +
                           (cutOff ? QStringLiteral(" LIST to cut-off") : QStringLiteral(" LIST to painted")),
                       QString::number(100 * share, 'f', 1) + QStringLiteral(" %"),
                       QStringLiteral("<= 10 %"),
                       met(share <= WindowShareGoal)};
    };
    window({}, QStringLiteral("Window path, 20,000 rows"));
    window("a11y-", QStringLiteral("Window path, 20,000, accessibility"));

    const QString learningLabel = QStringLiteral("Review 20,000, learned score on vs off");
    if (Has("learning20000-cutoff"))
        lines << TLine{learningLabel,
                       QStringLiteral("> %1 (cut off, %2 rows)")
                           .arg(seconds(Value("learning20000-on")))
                           .arg(Value("learning20000-cutoff")),
                       seconds(Value("learning20000-off")) + QStringLiteral(" learning off"),
                       QString(),
                       QStringLiteral("<= 1.10"),
                       met(false)};
    else if (Has("learning20000-on") && Has("learning20000-off"))
        lines << TLine{learningLabel,
                       seconds(Value("learning20000-on")),
                       seconds(Value("learning20000-off")) + QStringLiteral(" learning off"),
                       QString::number(Value("learning20000-on") / Value("learning20000-off"), 'f', 2),
                       QStringLiteral("<= 1.10"),
                       met(Value("learning20000-on") / Value("learning20000-off") <= LearningGoal)};
    else
        lines << missing(learningLabel, QStringLiteral("<= 1.10"), QStringLiteral("not measured"));
    // What the score itself costs the window's thread, against the review with learning off.
    if (Has("learning20000-alone") && Has("learning20000-off"))
        lines << TLine{QStringLiteral("Learned score alone, 20,000 headers"),
                       seconds(Value("learning20000-alone")),
                       seconds(Value("learning20000-off")) + QStringLiteral(" review, learning off"),
                       QString::number(Value("learning20000-alone") / Value("learning20000-off"), 'f', 2),
                       QStringLiteral("-"),
                       QStringLiteral("-")};

    if (Has("blocklist-cutoff") || Has("blocklist-with-cutoff") || Has("blocklist-without-cutoff"))
        std::printf("Some blocklist runs were cut off after %d s; their figures are lower bounds.\n",
                    ListingCutOffMs / 1000);
    if (Has("blocklist-cutoff"))
        lines << TLine{QStringLiteral("Blocklist 1,000 x 3 @ 50 ms"),
                       QStringLiteral("> %1 (cut off, %2 rows)")
                           .arg(seconds(Value("blocklist-with")))
                           .arg(Value("blocklist-cutoff")),
                       QStringLiteral("not measured"),
                       QString(),
                       QStringLiteral("<= 3 s"),
                       met(false)};
    else if (Has("blocklist-with"))
        lines << TLine{QStringLiteral("Blocklist 1,000 x 3 @ 50 ms"),
                       seconds(Value("blocklist-with")),
                       seconds(Value("blocklist-without")) + QStringLiteral(" no blocklist"),
                       QString::number(Value("blocklist-with") / Value("blocklist-without"), 'f', 2),
                       QStringLiteral("<= 3 s"),
                       met(Value("blocklist-with") <= BlocklistGoalSec)};
    else
        lines << missing(QStringLiteral("Blocklist 1,000 x 3 @ 50 ms"), QStringLiteral("<= 3 s"),
                         QStringLiteral("not measured"));

    if (Has("relay-tarnwick")) {
        const double direct = Value("relay-direct");
        lines << TLine{
            QStringLiteral("Relay RETR 100 x 1 MiB (time)"),
            seconds(Value("relay-tarnwick")) + QStringLiteral(" = ") +
                QString::number(Value("relay-tarnwick") / direct, 'f', 2) + QStringLiteral(" x direct"),
            seconds(Value("relay-nginx")) + QStringLiteral(" nginx = ") +
                QString::number(Value("relay-nginx") / direct, 'f', 2) + QStringLiteral(" x direct"),
            QString::number(Value("relay-tarnwick") / Value("relay-nginx"), 'f', 2),
            QStringLiteral("<= 1.0 (vs nginx)"),
            met(Value("relay-tarnwick") / Value("relay-nginx") <= RelayGoal)};
    } else {
        lines << missing(QStringLiteral("Relay RETR 100 x 1 MiB (time)"), QStringLiteral("<= 1.0 (vs nginx)"),
                         QStringLiteral("not measured"));
    }

    if (Has("memory-peak-mb"))
        lines << TLine{Has("memory-cutoff")
                           ? QStringLiteral("Peak memory, cut off at %1 rows").arg(Value("memory-cutoff"))
                           : QStringLiteral("Peak memory, 20,000-row review"),
                       QString::number(Value("memory-peak-mb"), 'f', 1) + QStringLiteral(" MB"),
                       QString::number(Value("memory-idle-mb"), 'f', 1) + QStringLiteral(" MB idle"),
                       QString(), QStringLiteral("<= 50 MB"),
                       // Cut off, the peak is a lower bound: over the goal already, or not known.
                       Has("memory-cutoff") && Value("memory-peak-mb") <= MemoryGoalMb
                           ? QStringLiteral("n/a")
                           : met(Value("memory-peak-mb") <= MemoryGoalMb)};
    else
        lines << missing(QStringLiteral("Peak memory, 20,000-row review"), QStringLiteral("<= 50 MB"),
                         QStringLiteral("not measured"));

    const auto delayed = [&](int messages, TLink link) {
        // The goal holds with and without PIPELINING offered; pipelining off is reported as it is.
        const bool goal = link != TLink::Serial;
        const QByteArray key = "delayed" + QByteArray::number(messages) + LinkSuffix(link);
        const QString label =
            QStringLiteral("Review %1 new, %2 ms RTT%3")
                .arg(QLocale(QLocale::English).toString(messages))
                .arg(2 * m_delayMs)
                .arg(link == TLink::Pipelined ? QString()
                     : link == TLink::Probed  ? QStringLiteral(", no PIPELINING offered (auto)")
                                              : QStringLiteral(", serial (pipelining off)"));
        const QString goalText = goal ? QStringLiteral("<= (bare + RTT) x 1.1") : QStringLiteral("-");
        if (!Has(key + "-tarnwick") || !Has(key + "-bare"))
            return lines << missing(label, goalText, QStringLiteral("not measured")), void();
        const double ratio = Value(key + "-tarnwick") / Value(key + "-bare");
        const double limit = (Value(key + "-bare") + 2 * m_delayMs / 1000.0) * DelayedSlack;
        const bool cutOff = Has(key + "-cutoff");
        lines << TLine{label,
                       (cutOff ? QStringLiteral("> ") : QString()) + seconds(Value(key + "-tarnwick")),
                       seconds(Value(key + "-bare")) + QStringLiteral(" bare UIDL+all TOPs"),
                       (cutOff ? QStringLiteral("> ") : QString()) + QString::number(ratio, 'f', 2),
                       goalText,
                       goal ? met(!cutOff && Value(key + "-tarnwick") <= limit) : QStringLiteral("-")};
    };
    for (const int messages : DelayedListings)
        delayed(messages, TLink::Pipelined);
    for (const int messages : DelayedProbedListings)
        delayed(messages, TLink::Probed);
    delayed(DelayedSerialListing, TLink::Serial);

    const QString scaleLabel = QStringLiteral("Review 100,000 new, loopback");
    if (Has("scale-cutoff"))
        lines << TLine{scaleLabel,
                       QStringLiteral("> %1 (cut off, %2 rows)")
                           .arg(seconds(Value("scale-tarnwick")))
                           .arg(Value("scale-cutoff")),
                       Has("scale-bare")
                           ? seconds(Value("scale-bare")) + QStringLiteral(" bare UIDL+all TOPs")
                           : QStringLiteral("not measured"),
                       QString(),
                       QStringLiteral("<= 1.1"),
                       met(false)};
    else if (Has("scale-tarnwick") && Has("scale-bare"))
        lines << TLine{scaleLabel,
                       seconds(Value("scale-tarnwick")),
                       seconds(Value("scale-bare")) + QStringLiteral(" bare UIDL+all TOPs"),
                       QString::number(Value("scale-tarnwick") / Value("scale-bare"), 'f', 2),
                       QStringLiteral("<= 1.1"),
                       met(Value("scale-tarnwick") / Value("scale-bare") <= ScaleGoal)};
    else
        lines << missing(scaleLabel, QStringLiteral("<= 1.1"), QStringLiteral("not measured"));
    if (Has("scale-peak-mb"))
        lines << TLine{QStringLiteral("Peak memory, 100,000-row review"),
                       QString::number(Value("scale-peak-mb"), 'f', 1) + QStringLiteral(" MB"),
                       QString::number(Value("scale-idle-mb"), 'f', 1) + QStringLiteral(" MB idle"),
                       QString(),
                       QStringLiteral("<= 60 MB"),
                       Has("scale-cutoff") && Value("scale-peak-mb") <= ScaleMemoryGoalMb
                           ? QStringLiteral("n/a")
                           : met(Value("scale-peak-mb") <= ScaleMemoryGoalMb)};
    else
        lines << missing(QStringLiteral("Peak memory, 100,000-row review"), QStringLiteral("<= 60 MB"),
                         QStringLiteral("not measured"));
    if (Has("scale-sort-ms"))
        lines << TLine{QStringLiteral("Header click, 100,000 rows (slowest column)"),
                       QString::number(Value("scale-sort-ms"), 'f', 1) + QStringLiteral(" ms"),
                       QStringLiteral("sorted and repainted"),
                       QString(),
                       QStringLiteral("<= 50 ms"),
                       met(Value("scale-sort-ms") <= SortGoalMs)};
    else
        lines << missing(QStringLiteral("Header click, 100,000 rows (slowest column)"),
                         QStringLiteral("<= 50 ms"), QStringLiteral("not measured"));
    if (Has("scale-stall-ms"))
        lines << TLine{QStringLiteral("Longest event-loop stall, 100,000 listing"),
                       QString::number(Value("scale-stall-ms"), 'f', 1) + QStringLiteral(" ms"),
                       QStringLiteral("%1 ms timer ticks, LIST to painted").arg(StallTickMs),
                       QString(),
                       QStringLiteral("<= 16 ms"),
                       met(Value("scale-stall-ms") <= StallGoalMs)};
    else
        lines << missing(QStringLiteral("Longest event-loop stall, 100,000 listing"),
                         QStringLiteral("<= 16 ms"), QStringLiteral("not measured"));

    const TLine header{QStringLiteral("Figure"), QStringLiteral("Tarnwick"), QStringLiteral("Baseline"),
                       QStringLiteral("Ratio"),  QStringLiteral("Goal"),     QStringLiteral("Met")};
    lines.prepend(header);
    int widths[6] = {};
    for (const TLine &line : lines) {
        const QString cells[6] = {line.Figure, line.Tarnwick, line.Baseline, line.Ratio, line.Goal, line.Met};
        for (int c = 0; c < 6; ++c)
            widths[c] = std::max(widths[c], int(cells[c].size()));
    }
    for (int i = 0; i < lines.size(); ++i) {
        const TLine &line = lines.at(i);
        const QString cells[6] = {line.Figure, line.Tarnwick, line.Baseline, line.Ratio, line.Goal, line.Met};
        QString text = QStringLiteral("|");
        for (int c = 0; c < 6; ++c)
            text += QLatin1Char(' ') + cells[c].leftJustified(widths[c]) + QStringLiteral(" |");
        std::printf("%s\n", qPrintable(text));
        if (i == 0) {
            QString rule = QStringLiteral("|");
            for (const int width : widths)
                rule += QString(width + 2, QLatin1Char('-')) + QLatin1Char('|');
            std::printf("%s\n", qPrintable(rule));
        }
    }
    std::printf("Times are medians of the rounds; the prefetch runs from the client's LIST until \"Remove "
                "Checked\" is enabled.\n");
}
} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && qstrcmp(argv[1], "--child") == 0) {
        TChildOptions options;
        options.Mode = argv[2];
        options.DovecotPort = quint16(QByteArray(argv[3]).toUInt());
        options.NginxPort = quint16(QByteArray(argv[4]).toUInt());
        options.RelayPort = quint16(qgetenv("TARNWICK_BENCH_RELAY_PORT").toUInt());
        options.HiddenRelayPort = quint16(qgetenv("TARNWICK_BENCH_HIDDEN_RELAY_PORT").toUInt());
        options.DelayMs = qEnvironmentVariableIntValue("TARNWICK_BENCH_DELAY_MS");
        return ChildMain(argc, argv, options);
    }
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    TDriver driver;
    return driver.Run();
}

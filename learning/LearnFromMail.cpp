/*
 * Learns from mail folders in short timer-driven slices so the event loop keeps its turn. Start()
 * begins measuring, which lists each folder's message files into a work queue and adds each file's
 * size to a byte total; reading then passes each cleaned header to the sink, an mbox being read
 * chunk by chunk across slices through a scanner. Progress is bytes done against that total.
 * Cancel(), the end of the queue and a sink exception all end the run through Finish(), which
 * emits the counts.
 */
#include "learning/LearnFromMail.h"

#include <QFileInfo>

#include <exception>

namespace {
// Each slice works this long, then gives the event loop its turn.
constexpr qint64 SliceMs = 15;
// The clock is checked only between reads, so a whole chunk is scanned and its messages learnt
// before a slice can end.
constexpr qint64 MboxReadChunk = 64 * 1024;
} // namespace

TLearnFromMail::TLearnFromMail(const QList<TMailFolder> &folders, TLearnSink sink, QObject *parent)
    : QObject(parent), m_folders(folders), m_sink(std::move(sink))
{
    // A zero interval runs Slice again once the event loop has handled what is pending, until
    // Finish() stops the timer.
    m_slice.setInterval(0);
    connect(&m_slice, &QTimer::timeout, this, &TLearnFromMail::Slice);
}

TLearnFromMail::~TLearnFromMail() = default;

void TLearnFromMail::Start()
{
    // A run happens once: after Done, Start() is ignored too.
    if (m_phase != TPhase::Idle)
        return;
    m_phase = TPhase::Measuring;
    Q_EMIT Progress(0, 0);
    m_slice.start();
}

void TLearnFromMail::Cancel()
{
    if (IsRunning())
        Finish(true);
}

void TLearnFromMail::Slice()
{
    QElapsedTimer clock;
    clock.start();
    try {
        if (m_phase == TPhase::Measuring)
            MeasureSome(clock);
        if (m_phase == TPhase::Reading)
            ReadSome(clock);
    } catch (const std::exception &e) {
        // The sink's failure (a store that cannot be written) ends the run; the counts so far stand.
        m_counts.Error = QString::fromLocal8Bit(e.what());
        Finish(false);
        return;
    }
    if (m_phase == TPhase::Reading)
        Q_EMIT Progress(m_done, m_total);
}

void TLearnFromMail::MeasureSome(const QElapsedTimer &clock)
{
    // Files already queued are sized before the next folder is listed, so m_total keeps growing
    // until the last folder is listed and sized.
    while (clock.elapsed() < SliceMs) {
        if (m_measured < m_work.size()) {
            // Sizes are taken a few at a time: a maildir may hold a hundred thousand files.
            TWork &work = m_work[m_measured++];
            work.Size = QFileInfo(work.Path).size();
            m_total += work.Size;
            continue;
        }
        if (m_folder >= m_folders.size()) {
            m_phase = TPhase::Reading;
            m_folder = 0;
            return;
        }
        const TMailFolder &folder = m_folders[m_folder];
        const QFileInfo info(folder.Path);
        // An mbox must be a file and any other format a directory; a folder failing this is
        // reported by name, or by path when it has none.
        const bool present = folder.Format == TFolderFormat::Mbox ? info.isFile() : info.isDir();
        if (!present || !info.isReadable())
            m_counts.UnreadableFolders.append(folder.Name.isEmpty() ? folder.Path : folder.Name);
        else
            for (const QString &path : MailFolders::MessageFiles(folder.Path, folder.Format))
                m_work.append({path, 0, m_folder});
        ++m_folder;
    }
}

void TLearnFromMail::ReadSome(const QElapsedTimer &clock)
{
    while (m_phase == TPhase::Reading && clock.elapsed() < SliceMs) {
        if (m_mbox) {
            // The current mbox is m_next - 1. False means it ended or the run stopped; the reset
            // is skipped when Finish() already dropped the file.
            if (!ReadMbox(m_work[m_next - 1]) && m_mbox) {
                m_mbox.reset();
                m_scanner.reset();
            }
            continue;
        }
        if (m_next >= m_work.size()) {
            Finish(false);
            return;
        }
        // A copy, so it stays valid if Learn() ends the run and Finish() clears m_work.
        const TWork work = m_work[m_next++];
        const TMailFolder &folder = m_folders[work.Folder];
        if (folder.Format == TFolderFormat::Mbox) {
            auto file = std::make_unique<QFile>(work.Path);
            if (!file->open(QIODevice::ReadOnly) || file->isSequential()) {
                m_counts.UnreadableFolders.append(folder.Name.isEmpty() ? folder.Path : folder.Name);
                m_done += work.Size;
                continue;
            }
            m_mbox = std::move(file);
            // Progress before this file; ReadMbox adds its position within it.
            m_mboxBase = m_done;
            m_scanner = std::make_unique<MailFolders::TMboxScanner>();
            continue;
        }
        QByteArray raw;
        if (MailFolders::ReadMessageHeader(work.Path, &raw) == MailFolders::TReadResult::Ok)
            Learn(raw, folder.Unwanted);
        else
            ++m_counts.Skipped;
        m_done += work.Size;
    }
}

bool TLearnFromMail::ReadMbox(const TWork &work)
{
    const bool unwanted = m_folders[work.Folder].Unwanted;
    const QByteArray chunk = m_mbox->read(MboxReadChunk);
    const bool end = chunk.isEmpty();
    if (end)
        m_scanner->Finish();
    else
        m_scanner->Feed(chunk.constData(), chunk.size());
    // A file that grew or shrank while read still fills its own share of the bar, no more.
    m_done = m_mboxBase + (end ? work.Size : std::min(m_mbox->pos(), work.Size));
    // The scanner's skipped count is taken only once the file has ended.
    const int skipped = end ? m_scanner->Skipped() : 0;
    for (const QByteArray &raw : m_scanner->TakeFound()) {
        Learn(raw, unwanted);
        // The sink may have ended the run, which reset the scanner and file.
        if (!IsRunning())
            return false;
    }
    m_counts.Skipped += skipped;
    return !end;
}

void TLearnFromMail::Learn(const QByteArray &rawHeader, bool unwanted)
{
    const std::optional<QByteArray> block = MailFolders::CleanHeaderBlock(rawHeader);
    if (!block) {
        ++m_counts.Skipped;
        return;
    }
    // A message filed in two folders teaches once, by the first folder's label.
    const QByteArray id = MailFolders::MessageId(*block);
    // A message without an ID is never counted as a copy.
    if (!id.isEmpty()) {
        if (m_seen.contains(id)) {
            ++m_counts.Copies;
            return;
        }
        m_seen.insert(id);
    }
    if (m_sink)
        m_sink(*block, unwanted);
    ++(unwanted ? m_counts.Unwanted : m_counts.Wanted);
}

void TLearnFromMail::Finish(bool cancelled)
{
    m_slice.stop();
    m_phase = TPhase::Done;
    m_mbox.reset();
    m_scanner.reset();
    m_work.clear();
    m_seen.clear();
    // A finished run shows a full bar; a cancelled one leaves it where it stopped.
    if (!cancelled)
        Q_EMIT Progress(m_total, m_total);
    Q_EMIT Finished(m_counts, cancelled);
}

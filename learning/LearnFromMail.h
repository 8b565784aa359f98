#pragma once

#include "learning/MailFolders.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

// Takes one header block with the label of its folder: the trainer's door.
using TLearnSink = std::function<void(const QByteArray &headerBlock, bool unwanted)>;

struct TLearnCounts
{
    int Wanted = 0;
    int Unwanted = 0;
    // Messages that could not be read or were no mail: no blank line, junk, a cut-off end.
    int Skipped = 0;
    // Copies of a message already learned in this run (the same Message-ID), learned once.
    int Copies = 0;
    // Folders that could not be opened at all.
    QStringList UnreadableFolders;
    // Why the run stopped early, when the sink failed.
    QString Error;
};

// Works through the chosen folders in short slices on the event loop, so the window stays
// responsive: first it measures them (the bytes to read), then it hands the header block of each
// message to the sink. Cancel stops it at once; the sink is not called after Cancel returns.
class TLearnFromMail : public QObject
{
    Q_OBJECT
  public:
    TLearnFromMail(const QList<TMailFolder> &folders, TLearnSink sink, QObject *parent = nullptr);
    ~TLearnFromMail() override;

    void Start();
    void Cancel();
    bool IsRunning() const { return m_phase != TPhase::Idle && m_phase != TPhase::Done; }
    const TLearnCounts &Counts() const { return m_counts; }

  Q_SIGNALS:
    // Bytes read of the total; total stays 0 while the folders are measured.
    void Progress(qint64 done, qint64 total);
    void Finished(const TLearnCounts &counts, bool cancelled);

  private:
    enum class TPhase
    {
        Idle,
        Measuring,
        Reading,
        Done,
    };
    struct TWork
    {
        QString Path;
        qint64 Size = 0;
        int Folder = 0;
    };
    void Slice();
    void MeasureSome(const QElapsedTimer &clock);
    void ReadSome(const QElapsedTimer &clock);
    // Reads on in the open mbox file; false when it is done.
    bool ReadMbox(const TWork &work);
    void Learn(const QByteArray &rawHeader, bool unwanted);
    void Finish(bool cancelled);

    QList<TMailFolder> m_folders;
    TLearnSink m_sink;
    TLearnCounts m_counts;
    TPhase m_phase = TPhase::Idle;
    QTimer m_slice;
    // Measuring: the folder being listed. Reading: the next work to start.
    int m_folder = 0;
    QList<TWork> m_work;
    qsizetype m_measured = 0;
    qsizetype m_next = 0;
    std::unique_ptr<QFile> m_mbox;
    std::unique_ptr<MailFolders::TMboxScanner> m_scanner;
    qint64 m_mboxBase = 0;
    qint64 m_done = 0;
    qint64 m_total = 0;
    QSet<QByteArray> m_seen;
};

// Learning from the mail the user already has: the job reads the chosen folders in slices on the
// event loop, hands each header block with its folder's label to the sink, counts what it learned
// and skipped, stops at once when cancelled, and changes nothing in the folders.

#include "learning/LearnFromMail.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

#include <sys/stat.h>

namespace {
struct TLesson
{
    QByteArray Block;
    bool Unwanted = false;
};

bool WriteBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Every file and folder under root with its mode, size, modification time and content hash.
QStringList Snapshot(const QString &root)
{
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QByteArray hash;
        if (info.isFile()) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                hash = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
        }
        lines << QStringLiteral("%1 %2 %3 %4 %5")
                     .arg(path)
                     .arg(int(info.permissions()))
                     .arg(info.size())
                     .arg(info.lastModified().toMSecsSinceEpoch())
                     .arg(QString::fromLatin1(hash));
    }
    lines.sort();
    return lines;
}

TMailFolder Folder(const QString &path, TFolderFormat format, bool unwanted)
{
    TMailFolder folder;
    folder.Path = path;
    folder.Format = format;
    folder.Name = QFileInfo(path).fileName();
    folder.Unwanted = unwanted;
    return folder;
}

// An mbox of count small messages.
QByteArray BigMbox(int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += "From - Mon Dec 14 09:12:01 2026\nFrom: sender" + QByteArray::number(i) +
                 "@example.org\nSubject: number " + QByteArray::number(i) + "\n\n" + QByteArray(400, 'b') +
                 "\n\n";
    return bytes;
}
} // namespace

class TestLearnFromMail : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // A copy of the fixtures, so the folders can hold what a repository cannot (a FIFO).
        QProcess copy;
        copy.start(QStringLiteral("cp"),
                   {QStringLiteral("-a"), QStringLiteral(TARNWICK_TEST_DATA "/learning/."), m_dir->path()});
        QVERIFY(copy.waitForFinished());
        QCOMPARE(copy.exitCode(), 0);
    }

    void learnsFromEachFormat()
    {
        const QString root = m_dir->path();
        // Not a message file, yet named as one: read as nothing, and never waited on.
        QCOMPARE(::mkfifo(QFile::encodeName(root + QStringLiteral("/mh/4")).constData(), 0600), 0);
        const QStringList before = Snapshot(root);
        QList<TLesson> lessons;
        TLearnFromMail job({Folder(root + QStringLiteral("/Inbox"), TFolderFormat::Mbox, false),
                            Folder(root + QStringLiteral("/Junk"), TFolderFormat::Mbox, true),
                            Folder(root + QStringLiteral("/Broken"), TFolderFormat::Mbox, false),
                            Folder(root + QStringLiteral("/mh"), TFolderFormat::MH, false),
                            Folder(root + QStringLiteral("/maildir"), TFolderFormat::Maildir, false),
                            Folder(root + QStringLiteral("/gone"), TFolderFormat::Maildir, false)},
                           [&lessons](const QByteArray &block, bool unwanted) {
                               lessons.append({block, unwanted});
                           });
        QSignalSpy finished(&job, &TLearnFromMail::Finished);
        QSignalSpy progress(&job, &TLearnFromMail::Progress);
        job.Start();
        // Nothing happens before the event loop turns: the caller's click returns at once.
        QVERIFY(lessons.isEmpty());
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.first().at(1).toBool(), false);
        const TLearnCounts counts = job.Counts();
        // Inbox 3, Broken 2, MH 2, maildir 2; Junk 1, its other message a copy of an Inbox one.
        QCOMPARE(counts.Wanted, 9);
        QCOMPARE(counts.Unwanted, 1);
        QCOMPARE(counts.Copies, 1);
        // Broken 4, MH: one without a blank line and the FIFO.
        QCOMPARE(counts.Skipped, 6);
        QCOMPARE(counts.UnreadableFolders, QStringList{QStringLiteral("gone")});
        QCOMPARE(lessons.size(), 10);
        for (const TLesson &lesson : lessons) {
            QVERIFY(lesson.Block.endsWith("\r\n"));
            QVERIFY2(!lesson.Block.contains("\r\n\r\n") && !lesson.Block.contains("X-Mozilla") &&
                         !lesson.Block.contains("Body") && !lesson.Block.contains("Buy now"),
                     lesson.Block.constData());
            QCOMPARE(lesson.Unwanted, lesson.Block.contains("cheap-pills"));
        }
        const QList<QVariant> last = progress.last();
        QVERIFY(last.at(1).toLongLong() > 0);
        QCOMPARE(last.at(0).toLongLong(), last.at(1).toLongLong());
        QCOMPARE(Snapshot(root), before);
    }

    void cancelStopsAtOnce()
    {
        const QString mbox = m_dir->filePath(QStringLiteral("big"));
        QVERIFY(WriteBytes(mbox, BigMbox(40000)));
        int learned = 0;
        TLearnFromMail job({Folder(mbox, TFolderFormat::Mbox, false)},
                           [&learned](const QByteArray &, bool) { ++learned; });
        QSignalSpy finished(&job, &TLearnFromMail::Finished);
        QSignalSpy progress(&job, &TLearnFromMail::Progress);
        job.Start();
        QTRY_VERIFY_WITH_TIMEOUT(learned > 0, 60000);
        QVERIFY(job.IsRunning());
        const QList<QVariant> last = progress.last();
        QVERIFY(last.at(1).toLongLong() == QFileInfo(mbox).size());
        QVERIFY(last.at(0).toLongLong() < last.at(1).toLongLong());
        job.Cancel();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(1).toBool(), true);
        QVERIFY(!job.IsRunning());
        const int atCancel = learned;
        QCOMPARE(job.Counts().Wanted, atCancel);
        QVERIFY(atCancel < 40000);
        // Nothing more arrives once cancelled.
        QTest::qWait(100);
        QCOMPARE(learned, atCancel);
        QCOMPARE(finished.size(), 1);
    }

    void sinkFailureEndsTheRun()
    {
        int calls = 0;
        TLearnFromMail job({Folder(m_dir->filePath(QStringLiteral("Inbox")), TFolderFormat::Mbox, false)},
                           [&calls](const QByteArray &, bool) {
                               if (++calls == 2)
                                   throw std::runtime_error("The token store cannot be written");
                           });
        QSignalSpy finished(&job, &TLearnFromMail::Finished);
        job.Start();
        QVERIFY(finished.wait(60000));
        QCOMPARE(calls, 2);
        QCOMPARE(job.Counts().Wanted, 1);
        QCOMPARE(job.Counts().Error, QStringLiteral("The token store cannot be written"));
    }

    void nothingChosenFinishesAtOnce()
    {
        TLearnFromMail job({}, [](const QByteArray &, bool) {});
        QSignalSpy finished(&job, &TLearnFromMail::Finished);
        job.Start();
        QVERIFY(finished.wait(60000));
        QCOMPARE(job.Counts().Wanted + job.Counts().Unwanted + job.Counts().Skipped, 0);
    }

  private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

QTEST_GUILESS_MAIN(TestLearnFromMail)
#include "TestLearnFromMail.moc"

/*
 * Builds a dialog from the given folders and runs one learning job at a time over the ticked ones.
 * m_folders and the tree's top-level items are parallel lists: row i of the tree is always
 * m_folders[i], and Folders() joins the two to read back the user's ticks and labels. Start
 * creates a TLearnFromMail job whose Progress and Finished signals drive the bar and the status
 * line. UpdateButtons runs after every change of state, so the widgets follow whether a job runs
 * and whether anything is ticked.
 */
#include "learning/widgets/LearnFromMailDialog.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {
constexpr int FolderColumn = 0;
constexpr int LabelColumn = 1;
// The bar runs from 0 to 1000 rather than over raw counts, so any total fits an int and the bar
// moves in tenths of a percent.
constexpr int ProgressSteps = 1000;
constexpr int DialogWidth = 620;
constexpr int DialogHeight = 420;

// Only exactly one takes the singular; zero reads "0 messages".
QString Messages(int count)
{
    return count == 1 ? QStringLiteral("1 message") : QStringLiteral("%1 messages").arg(count);
}

// A folder the user added has no Client and is shown by its native path; a found one is shown as
// "Client: Name", with Name such as "Local Folders/Junk".
QString FolderText(const TMailFolder &folder)
{
    return folder.Client.isEmpty() ? QDir::toNativeSeparators(folder.Path)
                                   : QStringLiteral("%1: %2").arg(folder.Client, folder.Name);
}
} // namespace

TLearnFromMailDialog::TLearnFromMailDialog(const QList<TMailFolder> &folders, TLearnSink sink,
                                           QWidget *parent)
    : QDialog(parent), m_sink(std::move(sink))
{
    setWindowTitle(QStringLiteral("Learn from my mail"));
    auto *intro = new QLabel(
        QStringLiteral("Tarnwick learns what you want and what you do not from the headers of the mail you "
                       "already have. Tick the folders to learn from and say what each one holds. Only the "
                       "headers are read; nothing in the folders is changed."),
        this);
    intro->setWordWrap(true);

    FolderList = new QTreeWidget(this);
    FolderList->setObjectName(QStringLiteral("FolderList"));
    FolderList->setColumnCount(2);
    FolderList->setHeaderLabels({QStringLiteral("Folder"), QStringLiteral("Learn as")});
    FolderList->setRootIsDecorated(false);
    FolderList->header()->setStretchLastSection(false);
    FolderList->header()->setSectionResizeMode(FolderColumn, QHeaderView::Stretch);
    FolderList->header()->setSectionResizeMode(LabelColumn, QHeaderView::ResizeToContents);
    // Ticking or unticking a row emits itemChanged, which is how the Start button follows the
    // ticks.
    connect(FolderList, &QTreeWidget::itemChanged, this, &TLearnFromMailDialog::UpdateButtons);

    AddMboxButton = new QPushButton(QStringLiteral("Add mbox…"), this);
    AddMboxButton->setObjectName(QStringLiteral("AddMboxButton"));
    connect(AddMboxButton, &QPushButton::clicked, this, [this] { ChooseFolder(true); });
    AddMaildirButton = new QPushButton(QStringLiteral("Add maildir…"), this);
    AddMaildirButton->setObjectName(QStringLiteral("AddMaildirButton"));
    connect(AddMaildirButton, &QPushButton::clicked, this, [this] { ChooseFolder(false); });

    ProgressBar = new QProgressBar(this);
    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    ProgressBar->setRange(0, ProgressSteps);
    ProgressBar->setValue(0);
    StatusLabel = new QLabel(this);
    StatusLabel->setObjectName(QStringLiteral("StatusLabel"));
    StatusLabel->setWordWrap(true);
    StatusLabel->setTextFormat(Qt::PlainText);

    StartButton = new QPushButton(QStringLiteral("Start"), this);
    StartButton->setObjectName(QStringLiteral("StartButton"));
    StartButton->setDefault(true);
    connect(StartButton, &QPushButton::clicked, this, &TLearnFromMailDialog::Start);
    CancelButton = new QPushButton(QStringLiteral("Close"), this);
    CancelButton->setObjectName(QStringLiteral("CancelButton"));
    connect(CancelButton, &QPushButton::clicked, this, &TLearnFromMailDialog::CancelOrClose);

    auto *addRow = new QHBoxLayout;
    addRow->addWidget(AddMboxButton);
    addRow->addWidget(AddMaildirButton);
    addRow->addStretch();
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    buttonRow->addWidget(StartButton);
    buttonRow->addWidget(CancelButton);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(FolderList, 1);
    layout->addLayout(addRow);
    layout->addWidget(ProgressBar);
    layout->addWidget(StatusLabel);
    layout->addLayout(buttonRow);

    // Rows are added in list order, which sets up the index match between m_folders and the tree.
    for (const TMailFolder &folder : folders)
        AddRow(folder);
    if (folders.isEmpty())
        StatusLabel->setText(
            QStringLiteral("No mail folders of Thunderbird, Claws Mail or Evolution were found. "
                           "Add your own with \"Add mbox…\" or \"Add maildir…\"."));
    resize(DialogWidth, DialogHeight);
    // With nothing ticked, Start stays disabled.
    UpdateButtons();
}

TLearnFromMailDialog::~TLearnFromMailDialog()
{
    // The sink may belong to an owner that goes first: no call reaches it from here on, and the
    // half-destroyed dialog hears nothing of the stop.
    if (m_job) {
        m_job->disconnect(this);
        m_job->Cancel();
    }
}

void TLearnFromMailDialog::AddRow(const TMailFolder &folder)
{
    // Appended before the item is made, so both lists grow together and indexes stay matched.
    m_folders.append(folder);
    // Blocks itemChanged while the row is built, so UpdateButtons does not run on a half-made row;
    // the constructor and AddFolder call it themselves afterwards.
    const QSignalBlocker blocker(FolderList);
    auto *item = new QTreeWidgetItem(FolderList);
    item->setText(FolderColumn, FolderText(folder));
    item->setToolTip(FolderColumn, QDir::toNativeSeparators(folder.Path));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(FolderColumn, folder.Proposed ? Qt::Checked : Qt::Unchecked);
    auto *label = new QComboBox(FolderList);
    // Index 0 is wanted and index 1 unwanted; Folders reads index 1 as Unwanted, so this order
    // must not change.
    label->addItems({QLatin1String(WantedText), QLatin1String(UnwantedText)});
    label->setCurrentIndex(folder.Unwanted ? 1 : 0);
    label->setAccessibleName(QStringLiteral("Learn %1 as").arg(FolderText(folder)));
    // The combo is placed in the tree as the row's item widget, and Folders finds it again through
    // itemWidget.
    FolderList->setItemWidget(item, LabelColumn, label);
}

bool TLearnFromMailDialog::AddFolder(const QString &path)
{
    const QString shown = QDir::toNativeSeparators(path);
    const std::optional<TFolderFormat> format = MailFolders::FormatOf(path);
    if (!format) {
        StatusLabel->setText(
            QStringLiteral("%1 is neither an mbox file (one that begins with a \"From \" line) nor a maildir "
                           "(a folder with cur and new in it) nor an MH folder (numbered files).")
                .arg(shown));
        return false;
    }
    // Compares resolved paths, so one file reached by two paths (a symlink, say) is not listed
    // twice.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    for (int i = 0; i < m_folders.size(); ++i) {
        if (QFileInfo(m_folders[i].Path).canonicalFilePath() == canonical) {
            // No blocker here, so this tick emits itemChanged and the buttons update on their own.
            FolderList->topLevelItem(i)->setCheckState(FolderColumn, Qt::Checked);
            FolderList->setCurrentItem(FolderList->topLevelItem(i));
            StatusLabel->setText(QStringLiteral("%1 is in the list already.").arg(shown));
            // A duplicate still counts as success: it is ticked and selected, and the status line
            // says so.
            return true;
        }
    }
    TMailFolder folder;
    folder.Path = path;
    folder.Format = *format;
    folder.Name = QFileInfo(path).fileName();
    // The file's name stands in for the last name part, so an mbox named "Junk" is proposed as
    // unwanted.
    MailFolders::Propose(&folder, folder.Name);
    // The user chose it: it is ticked whatever its name.
    folder.Proposed = true;
    AddRow(folder);
    FolderList->setCurrentItem(FolderList->topLevelItem(FolderList->topLevelItemCount() - 1));
    StatusLabel->clear();
    UpdateButtons();
    return true;
}

void TLearnFromMailDialog::ChooseFolder(bool mbox)
{
    // Not exec(): the dialog reports its choice, and the event loop stays the only one.
    auto *chooser = new QFileDialog(
        this, mbox ? QStringLiteral("Add an mbox file") : QStringLiteral("Add a maildir"), QDir::homePath());
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    // A maildir and an MH folder are both directories, so one directory chooser serves both, and
    // AddFolder tells them apart.
    chooser->setFileMode(mbox ? QFileDialog::ExistingFile : QFileDialog::Directory);
    if (!mbox)
        chooser->setOption(QFileDialog::ShowDirsOnly);
    chooser->setOption(QFileDialog::ReadOnly);
    // fileSelected comes only when the user accepts; the connection ends with this dialog, so a
    // late choice reaches no destroyed dialog.
    connect(chooser, &QFileDialog::fileSelected, this, [this](const QString &path) { AddFolder(path); });
    chooser->open();
}

QList<TMailFolder> TLearnFromMailDialog::Folders(bool ticked) const
{
    QList<TMailFolder> folders;
    for (int i = 0; i < m_folders.size(); ++i) {
        QTreeWidgetItem *item = FolderList->topLevelItem(i);
        if (ticked && item->checkState(FolderColumn) != Qt::Checked)
            continue;
        TMailFolder folder = m_folders[i];
        // Proposed carries the current tick, so the unticked list (ticked false) still reports
        // each row's state.
        folder.Proposed = item->checkState(FolderColumn) == Qt::Checked;
        const auto *label = qobject_cast<const QComboBox *>(FolderList->itemWidget(item, LabelColumn));
        // A row without a combo counts as wanted.
        folder.Unwanted = label && label->currentIndex() == 1;
        folders.append(folder);
    }
    return folders;
}

bool TLearnFromMailDialog::IsRunning() const
{
    return m_job && m_job->IsRunning();
}

void TLearnFromMailDialog::Start()
{
    const QList<TMailFolder> chosen = Folders(true);
    // Ignored while a job runs, and when nothing is ticked.
    if (IsRunning() || chosen.isEmpty())
        return;
    // Deletes the previous finished job, if any; the QPointer is null once that job is gone, and
    // deleting null does nothing.
    delete m_job.data();
    m_job = new TLearnFromMail(chosen, m_sink, this);
    // Connected before Start, so no early signal is lost.
    connect(m_job, &TLearnFromMail::Progress, this, &TLearnFromMailDialog::ShowProgress);
    connect(m_job, &TLearnFromMail::Finished, this, &TLearnFromMailDialog::ShowResult);
    StatusLabel->setText(QStringLiteral("Reading the folders…"));
    m_job->Start();
    // A running job disables the list and the add buttons, and turns Close into Cancel.
    UpdateButtons();
}

void TLearnFromMailDialog::CancelOrClose()
{
    // Cancelling does not close the dialog: ShowResult, once the job reports Finished, restores
    // the buttons.
    if (IsRunning())
        m_job->Cancel();
    else
        reject();
}

// Every way of closing the dialog (accept, reject, Escape, the window's close box) goes through
// done, so none leaves a job running.
void TLearnFromMailDialog::done(int result)
{
    if (IsRunning())
        m_job->Cancel();
    QDialog::done(result);
}

void TLearnFromMailDialog::UpdateButtons()
{
    const bool running = IsRunning();
    // Builds the ticked list each time, so the cost grows with the number of rows.
    StartButton->setEnabled(!running && !Folders(true).isEmpty());
    CancelButton->setText(running ? QStringLiteral("Cancel") : QStringLiteral("Close"));
    FolderList->setEnabled(!running);
    AddMboxButton->setEnabled(!running);
    AddMaildirButton->setEnabled(!running);
}

void TLearnFromMailDialog::ShowProgress(qint64 done, qint64 total)
{
    // While the folders are measured, the bar only shows that something happens.
    if (total <= 0) {
        // A range of 0 to 0 makes the bar a busy indicator.
        ProgressBar->setRange(0, 0);
        return;
    }
    ProgressBar->setRange(0, ProgressSteps);
    // For done 3 of total 7 this gives 3000 / 7 = 428; the product is taken in qint64, and the min
    // keeps done above total from passing 1000.
    ProgressBar->setValue(int(std::min<qint64>(ProgressSteps, done * ProgressSteps / total)));
}

void TLearnFromMailDialog::ShowResult(const TLearnCounts &counts, bool cancelled)
{
    QStringList parts;
    const QString learned = QStringLiteral("%1: %2 wanted, %3 unwanted.")
                                .arg(Messages(counts.Wanted + counts.Unwanted))
                                .arg(counts.Wanted)
                                .arg(counts.Unwanted);
    if (cancelled)
        parts << QStringLiteral("Stopped. Learned from ") + learned;
    else if (!counts.Error.isEmpty())
        parts << QStringLiteral("Learning stopped: %1. Learned from ").arg(counts.Error) + learned;
    else
        parts << QStringLiteral("Learned from ") + learned;
    if (counts.Skipped > 0)
        parts << QStringLiteral("%1 skipped: unreadable, or not mail.").arg(Messages(counts.Skipped));
    if (counts.Copies > 0)
        parts
            << QStringLiteral("%1 found in more than one folder, learned once.").arg(Messages(counts.Copies));
    if (!counts.UnreadableFolders.isEmpty())
        parts
            << QStringLiteral("Could not read: %1.").arg(counts.UnreadableFolders.join(QStringLiteral(", ")));
    StatusLabel->setText(parts.join(QLatin1Char(' ')));
    // Only a cancelled run resets the bar, and the range is set again in case the bar was still
    // busy; a finished run keeps its last value.
    if (cancelled) {
        ProgressBar->setRange(0, ProgressSteps);
        ProgressBar->setValue(0);
    }
    UpdateButtons();
    // Emitted after the status line and buttons are updated, so a receiver sees the dialog's final
    // state.
    Q_EMIT LearningFinished(counts, cancelled);
}

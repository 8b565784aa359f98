#pragma once

#include "learning/LearnFromMail.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// "Learn from my mail…": the local folders found, each ticked or not with its label (wanted or
// unwanted mail, changeable), buttons to add the user's own mbox or maildir, and the run itself
// with a progress bar and Cancel. The window stays usable while it runs.
class TLearnFromMailDialog : public QDialog
{
    Q_OBJECT
  public:
    static constexpr char WantedText[] = "Wanted mail";
    static constexpr char UnwantedText[] = "Unwanted mail";

    TLearnFromMailDialog(const QList<TMailFolder> &folders, TLearnSink sink, QWidget *parent = nullptr);
    ~TLearnFromMailDialog() override;

    // Adds a folder the user chose: an mbox file, a maildir or an MH folder. False, with the
    // reason in the status line, when it is none of them.
    bool AddFolder(const QString &path);
    // The folders as listed, with the user's labels; only the ticked ones when ticked is true.
    QList<TMailFolder> Folders(bool ticked) const;
    void Start();
    // Cancels a run; closes the dialog when none runs.
    void CancelOrClose();
    bool IsRunning() const;

    QTreeWidget *FolderList;
    QPushButton *AddMboxButton;
    QPushButton *AddMaildirButton;
    QProgressBar *ProgressBar;
    QLabel *StatusLabel;
    QPushButton *StartButton;
    QPushButton *CancelButton;

  Q_SIGNALS:
    void LearningFinished(const TLearnCounts &counts, bool cancelled);

  protected:
    // Closing the dialog stops the run.
    void done(int result) override;

  private:
    void AddRow(const TMailFolder &folder);
    void ChooseFolder(bool mbox);
    void UpdateButtons();
    void ShowProgress(qint64 done, qint64 total);
    void ShowResult(const TLearnCounts &counts, bool cancelled);

    QList<TMailFolder> m_folders;
    TLearnSink m_sink;
    QPointer<TLearnFromMail> m_job;
};

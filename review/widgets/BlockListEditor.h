#pragma once

#include "review/BlockCommands.h"

#include <QDialog>
#include <QInputDialog>
#include <QPointer>

class QLabel;
class QListWidget;
class QPushButton;

// Editor of one block list file: the entries with tick boxes that mark them for removal, "Add
// new", and OK. Every change is saved to the file at once; there is nothing to cancel.
class TBlockListEditor : public QDialog
{
    Q_OBJECT
  public:
    // The longest entry the "Add new" box accepts.
    static constexpr int MaxEntryLength = 255;

    TBlockListEditor(TBlockKind kind, const QString &programFolder, QWidget *parent = nullptr);

    TBlockKind Kind() const { return m_kind; }
    QString FilePath() const { return m_path; }
    // The entries in the box, in order, as the file holds them.
    TStringList Entries() const;
    // The "Add new" box while it is open.
    QInputDialog *InputBox() const { return m_input; }

    void btnUnlistClick();
    void btnNewClick();
    void btnOKClick();

    QLabel *Label1;
    QListWidget *CheckListBox1;
    QPushButton *btnUnlist;
    QPushButton *btnNew;
    QPushButton *btnOK;

  Q_SIGNALS:
    // The file was saved with these entries: the window's in-memory list and the classifier follow
    // them at once, so an entry removed here stops ticking mail.
    void ListChanged(TBlockKind kind, const TStringList &entries);

  private:
    void FormCreate();
    void AddEntry(const QByteArray &entry);
    void InputBoxFinished(int result);
    // Saves every entry; a failure is shown and the dialog stays open with its entries.
    void SaveEntries();

    TBlockKind m_kind;
    QString m_path;
    QPointer<QInputDialog> m_input;
};

// The three editors differ only in their texts and file.
class TfrmSubjects : public TBlockListEditor
{
    Q_OBJECT
  public:
    explicit TfrmSubjects(const QString &programFolder, QWidget *parent = nullptr)
        : TBlockListEditor(TBlockKind::Subject, programFolder, parent)
    {
    }
};

class TfrmSenders : public TBlockListEditor
{
    Q_OBJECT
  public:
    explicit TfrmSenders(const QString &programFolder, QWidget *parent = nullptr)
        : TBlockListEditor(TBlockKind::Sender, programFolder, parent)
    {
    }
};

class TfrmRecipients : public TBlockListEditor
{
    Q_OBJECT
  public:
    explicit TfrmRecipients(const QString &programFolder, QWidget *parent = nullptr)
        : TBlockListEditor(TBlockKind::Recipient, programFolder, parent)
    {
    }
};

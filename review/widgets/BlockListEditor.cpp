/*
 * Builds and runs the dialog that edits one block list file, chosen by the kind passed to the
 * constructor. The constructor lays out the widgets and then calls FormCreate, which loads the
 * file into the list box. Each list item keeps the entry's bytes under EntryRole, and Entries
 * reads them back in list order. Removing ticked items and adding a new entry both end in
 * SaveEntries, which writes the whole list and emits ListChanged only when the write succeeds. The
 * "Add new" box is opened without blocking, and m_input allows only one such box at a time.
 */
#include "review/widgets/BlockListEditor.h"

#include "base/Bytes.h"
#include "review/ReviewModel.h"
#include "widgets/Dialogs.h"

#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {
constexpr int EditorWidth = 358;
constexpr int EditorHeight = 415;
constexpr int EditorBorder = 5;
// The entry's bytes, kept beside its display text so that saving writes back what was read.
constexpr int EntryRole = Qt::UserRole + 1;

struct TEditorTexts
{
    const char *ObjectName;
    const char *Caption;
    const char *Label;
    const char *InputCaption;
    const char *InputPrompt;
};

// Recipient breaks out of the switch, so it gets the texts after the switch, as does any value
// that no case names.
TEditorTexts TextsOf(TBlockKind kind)
{
    switch (kind) {
    case TBlockKind::Subject:
        return {"frmSubjects", "Subjects", "Subjects of the emails to be removed from email accounts:",
                "Subject to be blocked:", "Add new subject"};
    case TBlockKind::Sender:
        return {"frmSenders", "Senders", "Senders of the emails to be removed from email accounts:",
                "Sender to be blocked:", "Add new subject"};
    case TBlockKind::Recipient:
        break;
    }
    return {"frmRecipients", "Recipients", "Recipients of the emails to be removed from email accounts:",
            "Subject to be blocked:", "Add new subject"};
}
} // namespace

// The file name comes from BlockCommands::ListFileOf for this kind and is read as Latin-1, then
// joined to the program folder.
TBlockListEditor::TBlockListEditor(TBlockKind kind, const QString &programFolder, QWidget *parent)
    : QDialog(parent), m_kind(kind),
      m_path(QDir(programFolder).filePath(QString::fromLatin1(BlockCommands::ListFileOf(kind))))
{
    const TEditorTexts texts = TextsOf(kind);
    setObjectName(QString::fromLatin1(texts.ObjectName));
    setWindowTitle(QString::fromLatin1(texts.Caption));
    setSizeGripEnabled(true);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(EditorBorder, EditorBorder, EditorBorder, EditorBorder);
    Label1 = new QLabel(QString::fromLatin1(texts.Label), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    layout->addWidget(Label1);
    CheckListBox1 = new QListWidget(this);
    CheckListBox1->setObjectName(QStringLiteral("CheckListBox1"));
    layout->addWidget(CheckListBox1, 1);

    auto *buttons = new QHBoxLayout;
    btnUnlist = new QPushButton(QStringLiteral("Remove checked from the list"), this);
    btnUnlist->setObjectName(QStringLiteral("btnUnlist"));
    btnNew = new QPushButton(QStringLiteral("Add new"), this);
    btnNew->setObjectName(QStringLiteral("btnNew"));
    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    // Enter in the list must not close the dialog by itself.
    for (QPushButton *button : {btnUnlist, btnNew, btnOK})
        button->setAutoDefault(false);
    buttons->addWidget(btnUnlist);
    buttons->addWidget(btnNew);
    buttons->addWidget(btnOK);
    layout->addLayout(buttons);
    connect(btnUnlist, &QPushButton::clicked, this, &TBlockListEditor::btnUnlistClick);
    connect(btnNew, &QPushButton::clicked, this, &TBlockListEditor::btnNewClick);
    connect(btnOK, &QPushButton::clicked, this, &TBlockListEditor::btnOKClick);

    resize(EditorWidth, EditorHeight);
    // The dialog is centred on the primary screen's free area. For example, with a 1920x1040 area
    // at the origin the centre is (959,519), the 358x415 rect's centre is (178,207), and the
    // dialog moves to (781,312). With no primary screen the dialog keeps its default position.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    // This call comes last so that the list box it fills already exists.
    FormCreate();
}

void TBlockListEditor::FormCreate()
{
    // If LoadList throws, this stays empty and the loop below adds nothing.
    TStringList entries;
    try {
        entries = DataFiles::LoadList(m_path);
    } catch (const EFileError &e) {
        // The editor still opens, empty; its next save writes what it then holds.
        Dialogs::ShowMessage(parentWidget(), Dialogs::TBoxKind::Error,
                             QString::fromStdString(e.what()) + QLatin1Char('.'));
    }
    for (const QByteArray &entry : entries)
        AddEntry(entry);
}

void TBlockListEditor::AddEntry(const QByteArray &entry)
{
    // The shown text is only for display. Entries returns the bytes stored under EntryRole, so the
    // display conversion never changes what is saved.
    auto *item = new QListWidgetItem(Bytes::DisplayText(entry), CheckListBox1);
    item->setData(EntryRole, entry);
    // Every item starts unticked, because a tick marks the entry for removal.
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
}

TStringList TBlockListEditor::Entries() const
{
    TStringList entries;
    entries.reserve(CheckListBox1->count());
    for (int i = 0; i < CheckListBox1->count(); ++i)
        entries.append(CheckListBox1->item(i)->data(EntryRole).toByteArray());
    return entries;
}

void TBlockListEditor::btnUnlistClick()
{
    // The loop runs backwards so that takeItem never shifts an item that is still to be checked.
    // For example, with items 0 to 3 and items 1 and 2 ticked, i=3 is kept, i=2 is removed, and
    // i=1 is still at index 1 when it is removed. takeItem hands the item over, so it is deleted
    // here.
    for (int i = CheckListBox1->count() - 1; i >= 0; --i) {
        if (CheckListBox1->item(i)->checkState() == Qt::Checked)
            delete CheckListBox1->takeItem(i);
    }
    // Saved even when nothing was ticked, as the user asked for the list to be written.
    SaveEntries();
}

void TBlockListEditor::btnNewClick()
{
    // m_input becomes null once the closed box is deleted (WA_DeleteOnClose), which allows a new
    // box to open.
    if (m_input)
        return;
    const TEditorTexts texts = TextsOf(m_kind);
    m_input = new QInputDialog(this);
    m_input->setAttribute(Qt::WA_DeleteOnClose);
    m_input->setObjectName(QStringLiteral("InputBox"));
    m_input->setInputMode(QInputDialog::TextInput);
    m_input->setWindowTitle(QString::fromLatin1(texts.InputCaption));
    m_input->setLabelText(QString::fromLatin1(texts.InputPrompt));
    m_input->setTextValue(QString());
    // If no line edit is found, the left() call in InputBoxFinished still caps the length.
    if (auto *edit = m_input->findChild<QLineEdit *>())
        edit->setMaxLength(MaxEntryLength);
    connect(m_input, &QDialog::finished, this, &TBlockListEditor::InputBoxFinished);
    // Not exec(): socket events of a mail check keep flowing while the box is up.
    m_input->open();
}

void TBlockListEditor::InputBoxFinished(int result)
{
    if (!m_input)
        return;
    // left() caps the text at MaxEntryLength characters. The UTF-8 bytes of non-ASCII text can
    // still run longer than that.
    const QString text = m_input->textValue().left(MaxEntryLength);
    // Cancel, or OK on an empty box, means the user added nothing.
    if (result != QDialog::Accepted || text.isEmpty())
        return;
    // The new entry goes to the end of the list, unticked, and the whole list is saved straight
    // away.
    AddEntry(text.toUtf8());
    SaveEntries();
}

void TBlockListEditor::btnOKClick()
{
    // Nothing is left to save here, because every change was written when it was made.
    accept();
}

void TBlockListEditor::SaveEntries()
{
    const TStringList entries = Entries();
    try {
        DataFiles::SaveList(m_path, entries);
    } catch (const EFileError &e) {
        Dialogs::ShowMessage(this, Dialogs::TBoxKind::Error,
                             QString::fromStdString(e.what()) + QLatin1Char('.'));
        return;
    }
    // Listeners only hear of a list that reached the file. After a failed save they keep the
    // entries they had before.
    Q_EMIT ListChanged(m_kind, entries);
}

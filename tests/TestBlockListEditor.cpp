// The three block-list editors: their texts and layout, removing and adding entries, the cases in
// which nothing may be added, failed saves, and that a change reaches the next classification.

#include "review/ReviewModel.h"
#include "review/widgets/BlockListEditor.h"
#include "screening/Screening.h"
#include "support/ProgramFolder.h"
#include "widgets/Dialogs.h"

#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {
using Box = QPair<Dialogs::TBoxKind, QString>;

std::unique_ptr<TBlockListEditor> MakeEditor(TBlockKind kind, const QString &folder)
{
    // Recipient breaks out of the switch to the final return, so every kind, including any value
    // outside the three, yields an editor.
    switch (kind) {
    case TBlockKind::Subject:
        return std::make_unique<TfrmSubjects>(folder);
    case TBlockKind::Sender:
        return std::make_unique<TfrmSenders>(folder);
    case TBlockKind::Recipient:
        break;
    }
    return std::make_unique<TfrmRecipients>(folder);
}

// entry must be a valid row index in CheckListBox1.
void Tick(TBlockListEditor &editor, int entry)
{
    editor.CheckListBox1->item(entry)->setCheckState(Qt::Checked);
}
} // namespace

class TestBlockListEditor : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void init()
    {
        Dialogs::SetMessageHandler([this](Dialogs::TBoxKind kind, const QString &text) {
            m_boxes.append({kind, text});
        });
        m_folder = std::make_unique<ProgramFolder>();
        // Five lines: the ends are CRLF, LF, CRLF, an empty line ended by CRLF, and a last line
        // with no end.
        QVERIFY(m_folder->Write(QStringLiteral("sublist.txt"), "Casino\r\nWin big\nLoans\r\n\r\nPromo"));
    }

    void cleanup()
    {
        m_folder.reset();
        Dialogs::SetMessageHandler({});
        m_boxes.clear();
    }

    void textsAndLayout_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("inputCaption");
        QTest::newRow("subjects") << int(TBlockKind::Subject) << "TfrmSubjects"
                                  << "Subjects"
                                  << "Subjects of the emails to be removed from email accounts:"
                                  << "sublist.txt"
                                  << "Subject to be blocked:";
        QTest::newRow("senders") << int(TBlockKind::Sender) << "TfrmSenders"
                                 << "Senders"
                                 << "Senders of the emails to be removed from email accounts:"
                                 << "senlist.txt"
                                 << "Sender to be blocked:";
        QTest::newRow("recipients") << int(TBlockKind::Recipient) << "TfrmRecipients"
                                    << "Recipients"
                                    << "Recipients of the emails to be removed from email accounts:"
                                    << "reclist.txt"
                                    << "Subject to be blocked:";
    }

    void textsAndLayout()
    {
        QFETCH(int, kind);
        QFETCH(QString, className);
        QFETCH(QString, caption);
        QFETCH(QString, label);
        QFETCH(QString, file);
        QFETCH(QString, inputCaption);
        // Each row writes its own file so that its editor finds two entries to load.
        QVERIFY(m_folder->Write(file, "one\r\ntwo\r\n"));
        auto editor = MakeEditor(TBlockKind(kind), m_folder->Path());
        QCOMPARE(QString::fromLatin1(editor->metaObject()->className()), className);
        QCOMPARE(editor->windowTitle(), caption);
        QCOMPARE(editor->Label1->text(), label);
        QCOMPARE(editor->FilePath(), QDir(m_folder->Path()).filePath(file));
        QCOMPARE(editor->size(), QSize(358, 415));
        QCOMPARE(editor->CheckListBox1->objectName(), QStringLiteral("CheckListBox1"));
        QCOMPARE(editor->Entries(), (TStringList{"one", "two"}));
        QCOMPARE(editor->CheckListBox1->item(0)->checkState(), Qt::Unchecked);
        QCOMPARE(editor->btnUnlist->text(), QStringLiteral("Remove checked from the list"));
        QCOMPARE(editor->btnNew->text(), QStringLiteral("Add new"));
        QCOMPARE(editor->btnOK->text(), QStringLiteral("OK"));

        // The geometry checks need the editor shown and exposed.
        editor->open();
        QVERIFY(QTest::qWaitForWindowExposed(editor.get()));
        // Label on top, the list in the middle, the buttons along the bottom from left to right.
        QVERIFY(editor->Label1->geometry().bottom() < editor->CheckListBox1->geometry().top());
        QVERIFY(editor->CheckListBox1->geometry().bottom() < editor->btnUnlist->geometry().top());
        QVERIFY(editor->btnUnlist->x() < editor->btnNew->x());
        QVERIFY(editor->btnNew->x() < editor->btnOK->x());

        // btnNew opens the input box, which InputBox returns. It starts empty and limits input to
        // 255 characters, and rejecting it adds nothing.
        QTest::mouseClick(editor->btnNew, Qt::LeftButton);
        QInputDialog *input = editor->InputBox();
        QVERIFY(input);
        QVERIFY(input->isVisible());
        QCOMPARE(input->windowTitle(), inputCaption);
        QCOMPARE(input->labelText(), QStringLiteral("Add new subject"));
        QCOMPARE(input->textValue(), QString());
        QCOMPARE(input->findChild<QLineEdit *>()->maxLength(), 255);
        input->reject();

        // OK hides the editor without raising any box.
        QTest::mouseClick(editor->btnOK, Qt::LeftButton);
        QVERIFY(!editor->isVisible());
        QVERIFY(m_boxes.isEmpty());
    }

    void removeChecked()
    {
        TfrmSubjects editor(m_folder->Path());
        QSignalSpy changed(&editor, &TBlockListEditor::ListChanged);
        // The empty line is kept as an entry, and lines ended by CRLF and by LF are split the same
        // way.
        QCOMPARE(editor.Entries(), (TStringList{"Casino", "Win big", "Loans", "", "Promo"}));
        Tick(editor, 1);
        Tick(editor, 2);
        Tick(editor, 4);
        QTest::mouseClick(editor.btnUnlist, Qt::LeftButton);

        // Ticking entries 1, 2 and 4 leaves "Casino" and the empty entry. The file gets CRLF after
        // every entry, including the last, and ListChanged's second argument carries the remaining
        // entries.
        QCOMPARE(editor.Entries(), (TStringList{"Casino", ""}));
        QCOMPARE(m_folder->Read(QStringLiteral("sublist.txt")), QByteArray("Casino\r\n\r\n"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(1).value<TStringList>(), (TStringList{"Casino", ""}));
        QVERIFY(m_boxes.isEmpty());
    }

    void removeWithNothingTickedRewritesWithCrLf()
    {
        TfrmSubjects editor(m_folder->Path());
        // Even with nothing ticked the list is saved: the LF becomes CRLF and the unended last
        // line gains a CRLF.
        QTest::mouseClick(editor.btnUnlist, Qt::LeftButton);
        QCOMPARE(m_folder->Read(QStringLiteral("sublist.txt")),
                 QByteArray("Casino\r\nWin big\r\nLoans\r\n\r\nPromo\r\n"));
    }

    void entriesKeepTheirBytes()
    {
        // Not UTF-8: shown as Windows-1252, written back as read.
        QVERIFY(m_folder->Write(QStringLiteral("senlist.txt"), "caf\xe9@a.example\r\nb@a.example\r\n"));
        TfrmSenders editor(m_folder->Path());
        QCOMPARE(editor.CheckListBox1->item(0)->text(), QStringLiteral("caf\u00e9@a.example"));
        Tick(editor, 1);
        QTest::mouseClick(editor.btnUnlist, Qt::LeftButton);
        // Removing entry 1 writes entry 0 back with its original single non-UTF-8 byte, not
        // re-encoded.
        QCOMPARE(m_folder->Read(QStringLiteral("senlist.txt")), QByteArray("caf\xe9@a.example\r\n"));
    }

    void addNew()
    {
        TfrmSubjects editor(m_folder->Path());
        QSignalSpy changed(&editor, &TBlockListEditor::ListChanged);
        editor.open();
        QTest::mouseClick(editor.btnNew, Qt::LeftButton);
        QVERIFY(editor.InputBox());
        auto *edit = editor.InputBox()->findChild<QLineEdit *>();
        // The new entry keeps its leading blank, is saved as UTF-8 after the existing entries, and
        // the editor stays open after the add.
        QTest::keyClicks(edit, QStringLiteral(" Caf"));
        edit->insert(QStringLiteral("\u00e9 deals"));
        editor.InputBox()->accept();

        QCOMPARE(m_folder->Read(QStringLiteral("sublist.txt")),
                 QByteArray("Casino\r\nWin big\r\nLoans\r\n\r\nPromo\r\n Caf\xc3\xa9 deals\r\n"));
        QCOMPARE(editor.CheckListBox1->count(), 6);
        QCOMPARE(changed.count(), 1);
        QVERIFY(editor.isVisible());
    }

    void addNewCapsTheLength()
    {
        TfrmSubjects editor(m_folder->Path());
        QTest::mouseClick(editor.btnNew, Qt::LeftButton);
        // 300 characters are typed, and the line edit's length limit keeps only 255 of them.
        QTest::keyClicks(editor.InputBox()->findChild<QLineEdit *>(), QString(300, QLatin1Char('x')));
        editor.InputBox()->accept();
        QCOMPARE(editor.Entries().last(), QByteArray(255, 'x'));
    }

    void addNothing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accept");
        QTest::newRow("Cancel with text") << QStringLiteral("Casino night") << false;
        QTest::newRow("Cancel on an empty box") << QString() << false;
        // Cancel never adds, and OK on an empty box adds nothing either. The count stays 5, the
        // file is unchanged and no signal fires.
        QTest::newRow("OK on an empty box") << QString() << true;
    }

    void addNothing()
    {
        QFETCH(QString, text);
        QFETCH(bool, accept);
        const QByteArray before = m_folder->Read(QStringLiteral("sublist.txt"));
        TfrmSubjects editor(m_folder->Path());
        QSignalSpy changed(&editor, &TBlockListEditor::ListChanged);
        QTest::mouseClick(editor.btnNew, Qt::LeftButton);
        editor.InputBox()->setTextValue(text);
        if (accept)
            editor.InputBox()->accept();
        else
            editor.InputBox()->reject();
        QCOMPARE(editor.CheckListBox1->count(), 5);
        QCOMPARE(m_folder->Read(QStringLiteral("sublist.txt")), before);
        QCOMPARE(changed.count(), 0);
    }

    void missingFileOpensEmpty()
    {
        // A missing file raises one error box naming its path when the editor is built, and the
        // editor opens empty. Adding an entry then creates the file with that one line.
        QVERIFY(m_folder->Remove(QStringLiteral("reclist.txt")));
        const QString path = m_folder->FilePath(QStringLiteral("reclist.txt"));
        TfrmRecipients editor(m_folder->Path());
        QCOMPARE(m_boxes,
                 (QList<Box>{{Dialogs::TBoxKind::Error, QStringLiteral("Cannot open file %1.").arg(path)}}));
        QCOMPARE(editor.CheckListBox1->count(), 0);

        QTest::mouseClick(editor.btnNew, Qt::LeftButton);
        editor.InputBox()->setTextValue(QStringLiteral("all@a.example"));
        editor.InputBox()->accept();
        QCOMPARE(m_folder->Read(QStringLiteral("reclist.txt")), QByteArray("all@a.example\r\n"));
    }

    void failedSaveKeepsTheDialogOpen()
    {
        TfrmSubjects editor(m_folder->Path());
        editor.open();
        QSignalSpy changed(&editor, &TBlockListEditor::ListChanged);
        // Nothing can be written where a folder stands.
        const QString path = m_folder->FilePath(QStringLiteral("sublist.txt"));
        QVERIFY(QFile::remove(path));
        // A folder now stands at the file's path.
        QVERIFY(QDir().mkdir(path));
        Tick(editor, 0);
        QTest::mouseClick(editor.btnUnlist, Qt::LeftButton);

        QCOMPARE(m_boxes, (QList<Box>{{Dialogs::TBoxKind::Error,
                                       QStringLiteral("Cannot create file %1.").arg(path)}}));
        QVERIFY(editor.isVisible());
        // The save failed, yet the ticked entry is already gone from the editor's list. The dialog
        // stays open, no signal fires and the folder remains.
        QCOMPARE(editor.Entries(), (TStringList{"Win big", "Loans", "", "Promo"}));
        QCOMPARE(changed.count(), 0);
        QVERIFY(QFileInfo(path).isDir());
    }

    void editedListChangesTheNextClassification()
    {
        TScreeningLists lists;
        // The lists come from the file, and the connection below copies every saved list into
        // them, just as the window does.
        lists.BlockedSubjects = DataFiles::LoadList(m_folder->FilePath(QStringLiteral("sublist.txt")));
        TfrmSubjects editor(m_folder->Path());
        // What the window does with the signal.
        connect(&editor, &TBlockListEditor::ListChanged, this,
                [&lists](TBlockKind, const TStringList &entries) { lists.BlockedSubjects = entries; });

        const TReviewRow promo({"", "PROMO: spring sale", "", "1", "", "", "", ""});
        const TReviewRow news({"", "Newsletter #12", "", "2", "", "", "", ""});
        // Each call builds fresh rows, classifies them with a classifier made from the current
        // lists, and maps each row number to its category if ticked, or to -1 if not.
        const auto classify = [&] {
            TReviewModel rows;
            rows.AddRow(promo);
            rows.AddRow(news);
            TClassification::Listele(rows, TClassifier(lists), {});
            QMap<QByteArray, int> categories;
            for (int i = 0; i < rows.Count(); ++i)
                categories.insert(rows.Row(i).Number().toByteArray(),
                                  rows.Row(i).Checked ? rows.Row(i).ImageIndex : -1);
            return categories;
        };
        // With "Promo" in the list only row 1 is blocked. After "Promo" is removed and
        // "newsletter" added, the result flips, so ListChanged carries the edit into the next
        // classification.
        QCOMPARE(classify(), (QMap<QByteArray, int>{{"1", ctBlockedSubject}, {"2", -1}}));

        Tick(editor, 4); // "Promo"
        QTest::mouseClick(editor.btnUnlist, Qt::LeftButton);
        QTest::mouseClick(editor.btnNew, Qt::LeftButton);
        editor.InputBox()->setTextValue(QStringLiteral("newsletter"));
        editor.InputBox()->accept();

        QCOMPARE(classify(), (QMap<QByteArray, int>{{"1", -1}, {"2", ctBlockedSubject}}));
    }

  private:
    std::unique_ptr<ProgramFolder> m_folder;
    QList<Box> m_boxes;
};

QTEST_MAIN(TestBlockListEditor)
#include "TestBlockListEditor.moc"

// The review list's context menu: which items are enabled, and what blocking and unselecting a row
// does to the rows, the in-memory lists and the list files.

#include "review/BlockCommands.h"
#include "review/ReviewModel.h"
#include "review/widgets/HSListView.h"
#include "review/widgets/ReviewContextMenu.h"
#include "support/ProgramFolder.h"
#include "widgets/Dialogs.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {
using Box = QPair<Dialogs::TBoxKind, QString>;

// Tests the review list's context menu: the captions and order of its items, which items are
// enabled for the row under the pointer, and what each block or unselect command changes. init
// writes three list files into a fresh program folder and fills in-memory lists that differ from
// the files in content and case. It then builds five rows, shows the view and attaches the menu,
// giving it pointers to the three lists. RightClick sends a real context-menu event to the
// viewport and checks which point and row the menu recorded. The commands act on that row even if
// the current index moves afterwards. CompareRows checks each row's tick and category after a
// command.
TReviewRow Row(const QByteArray &from, const QByteArray &subject, const QByteArray &to, bool checked,
               int category)
{
    // The fourth field is a hash of sender plus subject, so each row gets a distinct value (rows 0
    // and 3 share a sender but not a subject). The tick and category are set after construction,
    // and the category is stored in ImageIndex.
    TReviewRow r({from, subject, "1000", QByteArray::number(qHash(from + subject)), "0", to, {}, {}});
    r.Checked = checked;
    r.ImageIndex = category;
    return r;
}

// The expected tick and category of one row, with Category compared against ImageIndex.
struct TRowState
{
    bool Checked;
    int Category;
};
} // namespace

class TestBlockCommands : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void init()
    {
        Dialogs::SetMessageHandler([this](Dialogs::TBoxKind kind, const QString &text) {
            m_boxes.append({kind, text});
        });
        m_folder = std::make_unique<ProgramFolder>();
        // Files and memory differ on purpose: the subject file holds "Casino" while memory holds
        // "casino", and the sender file is empty while memory holds the sender in upper case.
        // Later tests show whether a command reads the file or the memory.
        QVERIFY(m_folder->Write(QStringLiteral("sublist.txt"), "Casino\r\n"));
        QVERIFY(m_folder->Write(QStringLiteral("senlist.txt"), ""));
        QVERIFY(m_folder->Write(QStringLiteral("reclist.txt"), "undisclosed\r\n"));
        m_subjects = {"casino"};
        m_senders = {"PROMO@SHOP.EXAMPLE"};
        m_recipients = {"undisclosed"};

        m_rows = std::make_unique<TReviewModel>();
        // Rows 0 and 1 have the exact subject "Hello". Row 2 has it in another case, and row 3
        // only begins with it. Row 4 is ticked spam whose subject, sender and recipient match list
        // entries only in another case.
        m_rows->AddRow(Row("ann@a.example", "Hello", "me@b.example", false, ctUseful));
        m_rows->AddRow(Row("bob@a.example", "Hello", "me@b.example", false, ctUseful));
        m_rows->AddRow(Row("cid@a.example", "HELLO", "me@b.example", false, ctUseful));
        m_rows->AddRow(Row("ann@a.example", "Hello world", "you@b.example", false, ctUseful));
        m_rows->AddRow(Row("promo@shop.example", "CASINO", "undisclosed", true, ctSpam));

        m_view = std::make_unique<THSListView>();
        m_view->SetRows(m_rows.get());
        m_view->resize(700, 400);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
        // The menu is built after the view is shown. It gets the folder path and pointers to the
        // three lists, and the tests read those lists to see whether the menu updated them.
        m_menu = std::make_unique<TReviewContextMenu>(m_view.get(), m_folder->Path(),
                                                      TBlockLists{&m_subjects, &m_senders, &m_recipients});
    }

    void cleanup()
    {
        // Objects are destroyed in dependency order: the menu before the view it is attached to,
        // and the view before the model it shows.
        m_menu.reset();
        m_view.reset();
        m_rows.reset();
        m_folder.reset();
        Dialogs::SetMessageHandler({});
        m_boxes.clear();
    }

    void itemsInOrder()
    {
        QStringList captions;
        for (const QAction *action : m_menu->actions())
            captions << action->text();
        QCOMPARE(captions, (QStringList{"Block this subject", "Block this sender (From: field)",
                                        "Block this recipient (To: field)", "Unselect this subject",
                                        "Unselect this sender"}));
        QCOMPARE(m_menu->objectName(), QStringLiteral("PopupMenu2"));
    }

    void enablement_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("blockSubject");
        QTest::addColumn<bool>("blockSender");
        QTest::addColumn<bool>("blockRecipient");
        QTest::addColumn<bool>("unselect");
        // -1 stands for a click on the empty space below the rows.
        QTest::newRow("empty space disables everything") << -1 << false << false << false << false;
        QTest::newRow("unticked row: blocks on, unselects off") << 0 << true << true << true << false;
        // Row 4 matches every list only when case is ignored, yet its block items are off and its
        // unselect items are on. So enablement compares case-insensitively against the in-memory
        // lists.
        QTest::newRow("ticked row already blocked in other case: blocks off, unselects on")
            << 4 << false << false << false << true;
        // Row 3 matches no list entry, so every block item is on and both unselect items are off.
        QTest::newRow("a beginning is not in the list") << 3 << true << true << true << false;
    }

    void enablement()
    {
        QFETCH(int, row);
        RightClick(row);
        // A failed QCOMPARE inside RightClick returns only from RightClick, so the failure flag
        // must be checked here before going on.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(m_menu->isVisible());
        QFETCH(bool, blockSubject);
        QFETCH(bool, blockSender);
        QFETCH(bool, blockRecipient);
        QFETCH(bool, unselect);
        QCOMPARE(m_menu->Block1->isEnabled(), blockSubject);
        QCOMPARE(m_menu->Block2->isEnabled(), blockSender);
        QCOMPARE(m_menu->BlocktherecipientTofield1->isEnabled(), blockRecipient);
        QCOMPARE(m_menu->Unblockthissubject1->isEnabled(), unselect);
        QCOMPARE(m_menu->Unblockthissender1->isEnabled(), unselect);
    }

    void blockSubjectTicksByteEqualRowsOnly()
    {
        QSignalSpy changed(m_menu.get(), &TReviewContextMenu::ListChanged);
        RightClick(0);
        // The selection moves on, the command stays with the row under the pointer.
        m_view->setCurrentIndex(m_view->model()->index(3, 0));
        m_menu->Block1->trigger();

        // Row 0's subject is appended to the file with CRLF. The in-memory list is then reloaded
        // from the file, so its "casino" gives way to the file's "Casino".
        QCOMPARE(m_folder->Read(QStringLiteral("sublist.txt")), QByteArray("Casino\r\nHello\r\n"));
        QCOMPARE(m_subjects, (TStringList{"Casino", "Hello"}));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).value<TBlockKind>(), TBlockKind::Subject);
        // Only rows whose subject equals "Hello" byte for byte, rows 0 and 1, are ticked and
        // marked as a blocked subject.
        CompareRows({{true, ctBlockedSubject},
                     {true, ctBlockedSubject},
                     {false, ctUseful}, // other case waits for the next mail check
                     {false, ctUseful}, // so does a subject that only begins with it
                     {true, ctSpam}});
        QVERIFY(m_boxes.isEmpty());
    }

    void blockSenderAlreadyInFileInOtherCase()
    {
        // Added in the editor since the lists were loaded.
        QVERIFY(m_folder->Write(QStringLiteral("senlist.txt"), "ANN@A.EXAMPLE\r\n"));
        m_senders.clear();
        RightClick(3);
        QVERIFY(m_menu->Block2->isEnabled());
        m_menu->Block2->trigger();

        QCOMPARE(m_folder->Read(QStringLiteral("senlist.txt")), QByteArray("ANN@A.EXAMPLE\r\n"));
        QCOMPARE(m_senders, TStringList{"ANN@A.EXAMPLE"});
        CompareRows({{true, ctBlockedSender},
                     {false, ctUseful},
                     {false, ctUseful},
                     {true, ctBlockedSender},
                     {true, ctSpam}});
    }

    void blockRecipientKeepsTheFieldUnchanged()
    {
        m_rows->AddRow(Row("dan@a.example", "Hi", " Me@B.example ", false, ctUseful));
        RightClick(5);
        m_menu->BlocktherecipientTofield1->trigger();
        QCOMPARE(m_folder->Read(QStringLiteral("reclist.txt")),
                 QByteArray("undisclosed\r\n Me@B.example \r\n"));
        QCOMPARE(m_rows->Row(5).Checked, true);
        QCOMPARE(m_rows->Row(5).ImageIndex, int(ctBlockedRecipient));
        QCOMPARE(m_rows->Row(0).Checked, false);
    }

    void openFailureChangesNothing()
    {
        QSignalSpy changed(m_menu.get(), &TReviewContextMenu::ListChanged);
        // With the file gone, opening it fails. The only effect is an error box naming the path:
        // no list change, no signal, no ticked row, and the file is not recreated.
        QVERIFY(m_folder->Remove(QStringLiteral("sublist.txt")));
        RightClick(0);
        m_menu->Block1->trigger();

        QCOMPARE(m_boxes, (QList<Box>{{Dialogs::TBoxKind::Error,
                                       QStringLiteral("Cannot open file %1.")
                                           .arg(m_folder->FilePath(QStringLiteral("sublist.txt")))}}));
        QCOMPARE(m_subjects, TStringList{"casino"});
        QCOMPARE(changed.count(), 0);
        QVERIFY(!QFile::exists(m_folder->FilePath(QStringLiteral("sublist.txt"))));
        CompareRows(
            {{false, ctUseful}, {false, ctUseful}, {false, ctUseful}, {false, ctUseful}, {true, ctSpam}});
    }

    void saveFailureTicksNoRow()
    {
        // Readable, but nothing can be created beside its target.
        const QString path = m_folder->FilePath(QStringLiteral("sublist.txt"));
        // A symbolic link to a readable system file makes reading succeed while the save fails
        // with "Cannot create file". The link and its target's contents stay as they were.
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link(QStringLiteral("/proc/version"), path));
        const QByteArray before = m_folder->Read(QStringLiteral("sublist.txt"));
        QVERIFY(!before.isEmpty());
        QSignalSpy changed(m_menu.get(), &TReviewContextMenu::ListChanged);
        RightClick(0);
        m_menu->Block1->trigger();

        QCOMPARE(m_boxes, (QList<Box>{{Dialogs::TBoxKind::Error,
                                       QStringLiteral("Cannot create file %1.").arg(path)}}));
        QCOMPARE(m_folder->Read(QStringLiteral("sublist.txt")), before);
        QCOMPARE(QFileInfo(path).symLinkTarget(), QStringLiteral("/proc/version"));
        // The list was reloaded and holds the new entry, as the file would have.
        QCOMPARE(m_subjects.last(), QByteArray("Hello"));
        // The list change is still signalled once even though no row is ticked.
        QCOMPARE(changed.count(), 1);
        CompareRows(
            {{false, ctUseful}, {false, ctUseful}, {false, ctUseful}, {false, ctUseful}, {true, ctSpam}});
    }

    void unselectUnticksTheRowUnderThePointer()
    {
        const QByteArray files = m_folder->Read(QStringLiteral("sublist.txt")) +
                                 m_folder->Read(QStringLiteral("senlist.txt")) +
                                 m_folder->Read(QStringLiteral("reclist.txt"));
        // The current index moves to row 0 after the right click on row 4, yet the sender unselect
        // unticks row 4 and resets its category to ctUseful.
        RightClick(4);
        m_view->setCurrentIndex(m_view->model()->index(0, 0));
        m_menu->Unblockthissender1->trigger();
        CompareRows(
            {{false, ctUseful}, {false, ctUseful}, {false, ctUseful}, {false, ctUseful}, {false, ctUseful}});

        // Row 1 is marked by hand so the subject unselect has a ticked row to act on.
        m_rows->SetChecked(1, true);
        m_rows->SetImageIndex(1, ctBlockedSubject);
        RightClick(1);
        m_menu->Unblockthissubject1->trigger();
        QCOMPARE(m_rows->Row(1).Checked, false);
        QCOMPARE(m_rows->Row(1).ImageIndex, int(ctUseful));
        // The three files are byte-identical to before, so unselecting never writes a list.
        QCOMPARE(m_folder->Read(QStringLiteral("sublist.txt")) +
                     m_folder->Read(QStringLiteral("senlist.txt")) +
                     m_folder->Read(QStringLiteral("reclist.txt")),
                 files);
    }

    void commandOverEmptySpaceDoesNothing()
    {
        RightClick(-1);
        // Disabled items cannot be chosen, but a stale trigger must not act either.
        m_menu->Block1->setEnabled(true);
        m_menu->Block1->trigger();
        QCOMPARE(m_folder->Read(QStringLiteral("sublist.txt")), QByteArray("Casino\r\n"));
        QVERIFY(m_boxes.isEmpty());
    }

    void isInListIsCaseInsensitiveWholeString_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("in");
        // As the row names say, matching ignores case even beyond ASCII, must cover the whole
        // string including a trailing blank, and treats an accented letter as different from a
        // plain one.
        QTest::newRow("same bytes") << QByteArray("Casino") << true;
        QTest::newRow("other case") << QByteArray("cASINO") << true;
        QTest::newRow("other case beyond ASCII") << QByteArray("CAF\xc3\x89") << true;
        QTest::newRow("a beginning") << QByteArray("Casino night") << false;
        QTest::newRow("a trailing blank") << QByteArray("Casino ") << false;
        QTest::newRow("another accent") << QByteArray("cafe") << false;
    }

    void isInListIsCaseInsensitiveWholeString()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, in);
        QCOMPARE(BlockCommands::IsInList(value, {"Casino", "caf\xc3\xa9"}), in);
    }

  private:
    // A right click on a row (or, for -1, on the empty space below the rows).
    void RightClick(int row)
    {
        // Hiding first means the visibility checked after the event comes from this click and not
        // from a menu left open earlier.
        m_menu->hide();
        QWidget *viewport = m_view->viewport();
        // The point is the centre of the row's column 1. For -1 it is 5 pixels above the
        // viewport's bottom edge, below the rows in a 400-pixel-high view.
        const QPoint pos = row >= 0 ? m_view->visualRect(m_view->model()->index(row, 1)).center()
                                    : QPoint(20, viewport->height() - 5);
        QContextMenuEvent event(QContextMenuEvent::Mouse, pos, viewport->mapToGlobal(pos));
        QApplication::sendEvent(viewport, &event);
        // The menu stores the global point of the click, and RowAt must map it back to the clicked
        // row, or to -1 for empty space.
        QCOMPARE(m_menu->PopupPoint, viewport->mapToGlobal(pos));
        QCOMPARE(m_menu->RowAt(m_menu->PopupPoint), row);
        // A right click on a row also makes that row current.
        if (row >= 0)
            QCOMPARE(m_view->currentIndex().row(), row);
    }

    void CompareRows(const QList<TRowState> &expected)
    {
        // The counts are compared first so the loop only reads rows that exist. Each failure
        // message gives the row index.
        QCOMPARE(m_rows->Count(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QVERIFY2(m_rows->Row(i).Checked == expected.at(i).Checked, qPrintable(QString::number(i)));
            QVERIFY2(m_rows->Row(i).ImageIndex == expected.at(i).Category, qPrintable(QString::number(i)));
        }
    }

    std::unique_ptr<ProgramFolder> m_folder;
    TStringList m_subjects;
    TStringList m_senders;
    TStringList m_recipients;
    std::unique_ptr<TReviewModel> m_rows;
    std::unique_ptr<THSListView> m_view;
    std::unique_ptr<TReviewContextMenu> m_menu;
    QList<Box> m_boxes;
};

QTEST_MAIN(TestBlockCommands)
#include "TestBlockCommands.moc"

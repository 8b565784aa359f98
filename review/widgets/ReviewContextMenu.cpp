/*
 * Provides the review list's context menu and attaches itself to the view. The constructor creates
 * the five actions and takes over the view's context-menu requests, which go through Open. Open
 * records PopupPoint before showing the menu. aboutToShow then runs PopupMenu2Popup, which enables
 * the actions from BlockCommands::MenuState for the row at that point and selects the row. Each
 * command looks up the row at PopupPoint again when it is triggered, then hands the work to
 * BlockCommands.
 */
#include "review/widgets/ReviewContextMenu.h"

#include "review/ReviewModel.h"
#include "review/widgets/HSListView.h"
#include "widgets/Dialogs.h"

#include <QAction>
#include <QItemSelectionModel>

TReviewContextMenu::TReviewContextMenu(THSListView *view, const QString &programFolder,
                                       const TBlockLists &lists, QWidget *parent)
    : QMenu(parent), m_view(view), m_programFolder(programFolder), m_lists(lists)
{
    setObjectName(QStringLiteral("PopupMenu2"));
    Block1 = AddItem(QStringLiteral("Block this subject"), "Block1", &TReviewContextMenu::Block1Click);
    Block2 = AddItem(QStringLiteral("Block this sender (From: field)"), "Block2",
                     &TReviewContextMenu::Block2Click);
    BlocktherecipientTofield1 =
        AddItem(QStringLiteral("Block this recipient (To: field)"), "BlocktherecipientTofield1",
                &TReviewContextMenu::BlocktherecipientTofield1Click);
    Unblockthissubject1 = AddItem(QStringLiteral("Unselect this subject"), "Unblockthissubject1",
                                  &TReviewContextMenu::Unblockthissubject1Click);
    Unblockthissender1 = AddItem(QStringLiteral("Unselect this sender"), "Unblockthissender1",
                                 &TReviewContextMenu::Unblockthissender1Click);
    connect(this, &QMenu::aboutToShow, this, &TReviewContextMenu::PopupMenu2Popup);

    // With CustomContextMenu set, the view emits the request with a viewport-relative position,
    // which the lambda maps to screen coordinates.
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_view, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { Open(m_view->viewport()->mapToGlobal(pos)); });
}

QAction *TReviewContextMenu::AddItem(const QString &caption, const char *name,
                                     void (TReviewContextMenu::*handler)())
{
    QAction *action = addAction(caption);
    action->setObjectName(QString::fromLatin1(name));
    connect(action, &QAction::triggered, this, handler);
    return action;
}

void TReviewContextMenu::Open(const QPoint &globalPos)
{
    // PopupPoint must be set before popup(), because aboutToShow fires during popup() and
    // PopupMenu2Popup reads it.
    PopupPoint = globalPos;
    popup(globalPos);
}

int TReviewContextMenu::RowAt(const QPoint &globalPos) const
{
    if (!m_view->Rows())
        return -1;
    // The view shows the rows through an identity proxy, so its row numbers are the model's.
    const QModelIndex index = m_view->indexAt(m_view->viewport()->mapFromGlobal(globalPos));
    return index.isValid() ? index.row() : -1;
}

void TReviewContextMenu::PopupMenu2Popup()
{
    const int row = RowAt(PopupPoint);
    TReviewModel *rows = m_view->Rows();
    // With no model, a default-constructed TMenuState decides the enabled flags.
    const BlockCommands::TMenuState state =
        rows ? BlockCommands::MenuState(*rows, row, m_lists) : BlockCommands::TMenuState();
    Block1->setEnabled(state.BlockSubject);
    Unblockthissubject1->setEnabled(state.UnselectSubject);
    Block2->setEnabled(state.BlockSender);
    BlocktherecipientTofield1->setEnabled(state.BlockRecipient);
    Unblockthissender1->setEnabled(state.UnselectSender);
    // The row under the pointer replaces any selection, as a whole row, so the row the commands
    // will act on is the one shown selected.
    if (row >= 0) {
        const QModelIndex index = m_view->model()->index(row, 0);
        m_view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                             QItemSelectionModel::Rows);
    }
}

void TReviewContextMenu::Block1Click()
{
    BlockCommand(TBlockKind::Subject);
}

void TReviewContextMenu::Block2Click()
{
    BlockCommand(TBlockKind::Sender);
}

void TReviewContextMenu::BlocktherecipientTofield1Click()
{
    BlockCommand(TBlockKind::Recipient);
}

void TReviewContextMenu::Unblockthissubject1Click()
{
    UnselectCommand();
}

void TReviewContextMenu::Unblockthissender1Click()
{
    UnselectCommand();
}

void TReviewContextMenu::BlockCommand(TBlockKind kind)
{
    TReviewModel *rows = m_view->Rows();
    // The row is resolved again at trigger time. A point that no longer lies over a row gives -1
    // and the command does nothing.
    const int row = RowAt(PopupPoint);
    if (!rows || row < 0)
        return;
    const BlockCommands::TBlockResult result =
        BlockCommands::Block(kind, *rows, row, m_lists, m_programFolder);
    // The two fields are checked separately, so a result that both changed the list and carries an
    // error both emits the signal and shows the message.
    if (result.ListChanged)
        Q_EMIT ListChanged(kind);
    if (!result.Error.isEmpty())
        Dialogs::ShowMessage(m_view->window(), Dialogs::TBoxKind::Error, result.Error + QLatin1Char('.'));
}

void TReviewContextMenu::UnselectCommand()
{
    // Unlike BlockCommand, this passes the row on without checking it, so -1 can reach Unselect.
    if (TReviewModel *rows = m_view->Rows())
        BlockCommands::Unselect(*rows, RowAt(PopupPoint));
}

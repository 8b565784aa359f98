#pragma once

#include "review/BlockCommands.h"

#include <QMenu>
#include <QPoint>

class QAction;
class THSListView;

// The review list's context menu: block the subject, sender or recipient of the row under the
// pointer, or untick that row. It acts on the rows the list shows when a command is chosen.
class TReviewContextMenu : public QMenu
{
    Q_OBJECT
  public:
    // lists are the window's in-memory block lists; they outlive this menu.
    TReviewContextMenu(THSListView *view, const QString &programFolder, const TBlockLists &lists,
                       QWidget *parent = nullptr);

    // Opens the menu at a screen position (the pointer's, or the list's choice for the menu key).
    void Open(const QPoint &globalPos);

    void PopupMenu2Popup();
    void Block1Click();
    void Block2Click();
    void BlocktherecipientTofield1Click();
    void Unblockthissubject1Click();
    void Unblockthissender1Click();

    // Row of the list's model under the screen position, or -1.
    int RowAt(const QPoint &globalPos) const;

    // The pointer's screen position when the menu last opened; the commands act on the row there.
    QPoint PopupPoint;

    QAction *Block1;
    QAction *Block2;
    QAction *BlocktherecipientTofield1;
    QAction *Unblockthissubject1;
    QAction *Unblockthissender1;

  Q_SIGNALS:
    // A block command reloaded (and perhaps extended) this in-memory list: indexes built on it,
    // such as the classifier's, must be rebuilt.
    void ListChanged(TBlockKind kind);

  private:
    void BlockCommand(TBlockKind kind);
    void UnselectCommand();
    QAction *AddItem(const QString &caption, const char *name, void (TReviewContextMenu::*handler)());

    THSListView *m_view;
    QString m_programFolder;
    TBlockLists m_lists;
};

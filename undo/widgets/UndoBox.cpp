#include "undo/widgets/UndoBox.h"

#include <QMessageBox>

namespace UndoBox {
namespace {
THandler &Handler()
{
    static THandler handler;
    return handler;
}
} // namespace

void SetHandler(THandler handler)
{
    Handler() = std::move(handler);
}

void ShowError(QWidget *parent, const QString &text)
{
    if (Handler()) {
        Handler()(text);
        return;
    }
    auto *box =
        new QMessageBox(QMessageBox::Critical, QString::fromLatin1(Title), text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
} // namespace UndoBox

/*
 * Routes message boxes and URL opening through replaceable handlers kept in function-local
 * statics. Each call checks its handler and uses it if one is set, otherwise it shows a
 * non-blocking box or calls QDesktopServices.
 */
#include "app/Dialogs.h"

#include <QDesktopServices>
#include <QMessageBox>

namespace Dialogs {
namespace {
TMessageHandler &messageHandler()
{
    // A function-local static is built on first use, so setting a handler before any other use is
    // safe at start-up.
    static TMessageHandler handler;
    return handler;
}

TOpenUrlHandler &openUrlHandler()
{
    static TOpenUrlHandler handler;
    return handler;
}
} // namespace

void SetMessageHandler(TMessageHandler handler)
{
    messageHandler() = std::move(handler);
}

void SetOpenUrlHandler(TOpenUrlHandler handler)
{
    openUrlHandler() = std::move(handler);
}

void ShowMessage(QWidget *parent, TBoxKind kind, const QString &text)
{
    // When a handler is set, the parent is ignored and only the kind and text reach it.
    if (messageHandler()) {
        messageHandler()(kind, text);
        return;
    }
    // Not exec(): a nested event loop would deliver socket events in the middle of a handler.
    auto *box = new QMessageBox(kind == TBoxKind::Error ? QMessageBox::Critical : QMessageBox::Information,
                                QString::fromLatin1(ApplicationTitle), text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
}

void OpenUrl(const QUrl &url)
{
    if (openUrlHandler())
        openUrlHandler()(url);
    else
        QDesktopServices::openUrl(url);
}
} // namespace Dialogs

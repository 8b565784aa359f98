#include "widgets/Dialogs.h"

#include <QDesktopServices>
#include <QMessageBox>

namespace Dialogs {
namespace {
TMessageHandler &messageHandler()
{
    static TMessageHandler handler;
    return handler;
}

TOpenUrlHandler &openUrlHandler()
{
    static TOpenUrlHandler handler;
    return handler;
}

TQuestionHandler &questionHandler()
{
    static TQuestionHandler handler;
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

void SetQuestionHandler(TQuestionHandler handler)
{
    questionHandler() = std::move(handler);
}

void ShowMessage(QWidget *parent, TBoxKind kind, const QString &text)
{
    ShowMessage(parent, kind, text, {});
}

void ShowMessage(QWidget *parent, TBoxKind kind, const QString &text, std::function<void()> closed)
{
    if (messageHandler()) {
        messageHandler()(kind, text);
        if (closed)
            closed();
        return;
    }
    const QMessageBox::Icon icon = kind == TBoxKind::Error     ? QMessageBox::Critical
                                   : kind == TBoxKind::Warning ? QMessageBox::Warning
                                                               : QMessageBox::Information;
    // Not exec(): a nested event loop would deliver socket events in the middle of a handler.
    auto *box = new QMessageBox(icon, QString::fromLatin1(ApplicationTitle), text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    if (closed)
        QObject::connect(box, &QDialog::finished, box, [closed = std::move(closed)] { closed(); });
    box->show();
}

void Ask(QWidget *parent, const QString &text, std::function<void(bool yes)> answered)
{
    if (questionHandler() || messageHandler()) {
        answered(questionHandler() && questionHandler()(text));
        return;
    }
    auto *box = new QMessageBox(QMessageBox::Question, QString::fromLatin1(ApplicationTitle), text,
                                QMessageBox::Yes | QMessageBox::No, parent);
    box->setDefaultButton(QMessageBox::Yes);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    QObject::connect(box, &QDialog::finished, box, [box, answered = std::move(answered)] {
        answered(box->clickedButton() == box->button(QMessageBox::Yes));
    });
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

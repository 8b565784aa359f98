#pragma once

#include "app/MainWindow.h"
#include "support/TokenEndpoint.h"
#include "widgets/Dialogs.h"

#include <QAction>
#include <QDirIterator>
#include <QInputDialog>
#include <QNetworkAccessManager>
#include <QNetworkReply>

// An OAuth2 account's sign-in as the user does it in the window, with the test's browser.
namespace SignInWindow {

// settings.ini for alice on a plain-text server at serverPort, signing in at the mock provider.
inline QByteArray Settings(quint16 serverPort, const TokenEndpoint &provider)
{
    return "[Upstream]\nTls=off\n[OAuth2.alice_127_0_0_1_" + QByteArray::number(serverPort) +
           "]\nAuthorizeUrl=" + provider.AuthorizeUrl().toUtf8() + "\nTokenUrl=" + provider.Url().toUtf8() +
           "\nClientId=tarnwick-test\nScope=pop\n";
}

// Options > Sign in…, the account typed into the dialog and OK pressed.
inline bool SignIn(TForm1 &form, const QByteArray &account)
{
    auto *action = form.findChild<QAction *>(QStringLiteral("SignIn1"));
    if (!action)
        return false;
    action->trigger();
    auto *ask = form.findChild<QInputDialog *>();
    if (!ask || !ask->isVisible())
        return false;
    ask->setTextValue(QString::fromUtf8(account));
    ask->accept();
    return true;
}

// The first file under folder that holds any of secrets, empty when none does.
inline QString FileHolding(const QString &folder, const QList<QByteArray> &secrets)
{
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly))
            return file.fileName() + QStringLiteral(" (unreadable)");
        const QByteArray bytes = file.readAll();
        for (const QByteArray &secret : secrets) {
            if (bytes.contains(secret))
                return file.fileName();
        }
    }
    return QString();
}

// The program's "open in the browser" while it lives: the page is fetched, and redirects followed
// as a browser does. Message boxes are collected.
class Browser
{
  public:
    QList<QUrl> opened;
    QList<QNetworkReply::NetworkError> visits;
    QStringList boxes;

    Browser()
    {
        Dialogs::SetMessageHandler([this](Dialogs::TBoxKind, const QString &text) { boxes << text; });
        Dialogs::SetOpenUrlHandler([this](const QUrl &url) {
            opened.append(url);
            QNetworkReply *reply = m_network.get(QNetworkRequest(url));
            QObject::connect(reply, &QNetworkReply::finished, &m_network, [this, reply] {
                visits.append(reply->error());
                reply->deleteLater();
            });
        });
    }
    ~Browser()
    {
        Dialogs::SetMessageHandler({});
        Dialogs::SetOpenUrlHandler({});
    }
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

  private:
    QNetworkAccessManager m_network;
};

} // namespace SignInWindow

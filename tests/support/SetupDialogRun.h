#pragma once

#include "accounts/widgets/SetupDialog.h"
#include "app/MainWindow.h"
#include "widgets/Dialogs.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QListWidget>
#include <QPair>
#include <QStringList>

// What one run of the setup dialog listed, said and ended with.
struct TSetupDialogRun
{
    QList<QPair<Dialogs::TBoxKind, QString>> Boxes;
    QStringList Items;
    bool Accepted = false;
};

// Opens the setup dialog from the window, as its menu does, lists what it shows and presses
// "Change Settings Automatically" with every row as the dialog ticked it. The message boxes are
// collected instead of shown; a dialog that stays open is closed.
inline TSetupDialogRun RunSetupDialog(TForm1 *form)
{
    TSetupDialogRun run;
    Dialogs::SetMessageHandler([&run](Dialogs::TBoxKind kind, const QString &text) {
        run.Boxes.append({kind, text});
    });
    form->SetupWizard1Click();
    if (TForm2 *dialog = form->findChild<TForm2 *>()) {
        for (int i = 0; i < dialog->CheckListBox1->count(); ++i)
            run.Items << dialog->CheckListBox1->item(i)->text();
        dialog->Button1Click();
        run.Accepted = dialog->result() == QDialog::Accepted;
        if (!run.Accepted)
            dialog->reject();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    Dialogs::SetMessageHandler([](Dialogs::TBoxKind, const QString &) {});
    return run;
}

// The SHA-256 of a file, in hex; empty when it cannot be read.
inline QByteArray FileChecksum(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

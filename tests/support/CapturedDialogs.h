#pragma once

#include "widgets/Dialogs.h"

#include <QStringList>

// A window test collects the program's message boxes instead of showing them, and opens no web
// address: a box no one closes would stop the test, a browser would leave the machine.
inline void CaptureDialogs(QStringList *boxes)
{
    Dialogs::SetMessageHandler([boxes](Dialogs::TBoxKind, const QString &text) { *boxes << text; });
    Dialogs::SetOpenUrlHandler([](const QUrl &) {});
}

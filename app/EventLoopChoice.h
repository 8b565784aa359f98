#pragma once

#include <QtGlobal>

// The program runs on Qt's own event loop rather than GLib's. GLib signals its wake-up descriptor
// every time a socket notifier is switched on or off, as each command to the mail server does:
// three more system calls per message header while a listing is screened one header at a time.
// A user who sets QT_NO_GLIB keeps the choice. Call before the application object is made.
// True when this set the variable; pass that to ForgetEventLoopChoice once the object exists.
inline bool ChooseQtEventLoop()
{
    if (qEnvironmentVariableIsSet("QT_NO_GLIB"))
        return false;
    qputenv("QT_NO_GLIB", "1");
    return true;
}

// Programs started from this one choose their own loop.
inline void ForgetEventLoopChoice(bool chosen)
{
    if (chosen)
        qunsetenv("QT_NO_GLIB");
}

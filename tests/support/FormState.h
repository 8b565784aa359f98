#pragma once

#include "app/MainWindow.h"

// Hidden behind the tray icon, or minimised where there is no tray.
inline bool HiddenToTray(const TForm1 &form)
{
    return form.TrayAvailable() ? !form.isVisible() : form.isVisible() && form.isMinimized();
}

inline bool Shown(const TForm1 &form)
{
    return form.isVisible() && !form.isMinimized();
}

#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>

// Qt aborts when its X11 or Wayland plugin finds no display; the programs say so plainly before
// that. False (after one line on standard error) when there is no display to draw on.
inline bool DisplayReachable(const char *program)
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const bool needsDisplay =
        platform.isEmpty() || platform.startsWith("xcb") || platform.startsWith("wayland");
    if (!needsDisplay || !qEnvironmentVariableIsEmpty("DISPLAY") ||
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return true;
    std::fprintf(stderr,
                 "%s: no graphical display found (set DISPLAY or WAYLAND_DISPLAY, or run under Xvfb)\n",
                 program);
    return false;
}

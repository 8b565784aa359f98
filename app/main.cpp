#include "app/Dialogs.h"
#include "app/MainWindow.h"

#include <QApplication>

#include <cstdio>

namespace {
// Qt aborts when its X11 or Wayland plugin finds no display; say so plainly before that.
bool DisplayReachable()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const bool needsDisplay =
        platform.isEmpty() || platform.startsWith("xcb") || platform.startsWith("wayland");
    return !needsDisplay || !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}
} // namespace

int main(int argc, char *argv[])
{
    if (!DisplayReachable()) {
        std::fputs(
            "tarnwick: no graphical display found (set DISPLAY or WAYLAND_DISPLAY, or run under Xvfb)\n",
            stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(Dialogs::ApplicationTitle));
    // The program lives in the tray: closing the window only hides it, "Exit" ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    TForm1 form(QCoreApplication::applicationDirPath(), QCoreApplication::arguments().mid(1));
    form.CreateHiddenEditors();
    return QApplication::exec();
}

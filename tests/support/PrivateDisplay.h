#pragma once

// A private X display for a real desktop program under test, so it never touches the user's own.

#include <QElapsedTimer>
#include <QProcess>
#include <QString>

// Starts Xvfb on a display it picks itself and sets display to ":N". False, with the reason, when
// it names no display within timeoutMs.
inline bool StartPrivateDisplay(QProcess &xvfb, int timeoutMs, QString *display, QString *error)
{
    // Xvfb writes the number of the display it took to the descriptor given.
    xvfb.start(QStringLiteral("Xvfb"),
               {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    if (!xvfb.waitForStarted(timeoutMs)) {
        *error = QStringLiteral("Xvfb did not start");
        return false;
    }
    QByteArray number;
    QElapsedTimer clock;
    clock.start();
    while (!number.contains('\n') && clock.elapsed() < timeoutMs) {
        xvfb.waitForReadyRead(100);
        number += xvfb.readAllStandardOutput();
    }
    if (!number.contains('\n')) {
        *error = QStringLiteral("Xvfb named no display");
        return false;
    }
    *display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    return true;
}

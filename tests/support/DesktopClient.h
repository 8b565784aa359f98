#pragma once

// What a real desktop mail client under test needs: a private X display, so it never touches the
// user's own, and a bounded wait for every process it started.

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QThread>

#include <cerrno>
#include <signal.h>
#include <sys/types.h>

// Starts Xvfb on a display it picks itself and sets display to ":N". False, with the reason, when
// it names no display within timeoutMs.
inline bool StartPrivateDisplay(QProcess &xvfb, int timeoutMs, QString *display, QString *error)
{
    // Xvfb writes the number of the display it took to the descriptor given. It listens only on
    // the network namespace's own socket: display files in /tmp are shared with every other Xvfb
    // on the machine, which may take the same number and remove them. And it never resets: a
    // reset when the last client leaves is under way as the client's next start connects, and
    // that start was seen to wait on the display until it gave up.
    xvfb.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                        "-nolisten", "unix", "-noreset"});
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

// Ends the private display, bounded in time.
inline void StopPrivateDisplay(QProcess &xvfb, int timeoutMs)
{
    if (xvfb.state() == QProcess::NotRunning)
        return;
    xvfb.terminate();
    if (!xvfb.waitForFinished(timeoutMs))
        xvfb.kill();
    xvfb.waitForFinished(timeoutMs);
}

// Waits, bounded, until no process of the leader's group is left; the leader is reaped meanwhile.
inline bool WaitForGroupGone(QProcess &leader, pid_t group, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!(::kill(-group, 0) != 0 && errno == ESRCH)) {
        if (clock.elapsed() > timeoutMs)
            return false;
        if (leader.state() == QProcess::NotRunning || !leader.waitForFinished(50))
            QThread::msleep(50);
    }
    return true;
}

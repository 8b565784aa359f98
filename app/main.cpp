#include "app/MainWindow.h"
#include "widgets/Dialogs.h"

#include "app/EventLoopChoice.h"
#include "app/HeapUse.h"
#include "app/SingleInstance.h"
#include "base/CommandLine.h"
#include "base/DataFolder.h"
#include "base/DisplayCheck.h"

#include <QApplication>
#include <QDir>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {
int TermPipe[2] = {-1, -1};

void OnTerminate(int)
{
    // Only what is safe in a signal handler: the event loop reads the byte and quits.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(TermPipe[1], &byte, 1);
}

// SIGTERM (as the undo tool sends it) and SIGINT end the program through its event loop, the way
// "Exit" does, so the window and the gateway close in order. Caught from the very start: a signal
// that comes while the program is still starting waits in the pipe until the window is there.
void CatchTermination()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, TermPipe) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = OnTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void ExitOnTermination(QApplication &app, TForm1 &form)
{
    if (TermPipe[0] < 0)
        return;
    auto *notifier = new QSocketNotifier(TermPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &form, [&form] { form.Exit1Click(); });
}

} // namespace

int main(int argc, char *argv[])
{
    KeepHeapCompact();
    if (const std::optional<int> answered = CommandLine::AnswerHelpOrVersion(
            argc, argv, "tarnwick",
            "Screens POP3 mail: a mail client fetches from localhost with the login "
            "account#server[:port], and Tarnwick shows the new messages' headers for review first.",
            {{"-shortcut", "Show the window, the help page and the usage dialog at start-up.",
              "[-shortcut]"}}))
        return *answered;
    if (!DisplayReachable("tarnwick"))
        return 1;
    CatchTermination();
    const bool loopChosen = ChooseQtEventLoop();
    QApplication app(argc, argv);
    ForgetEventLoopChoice(loopChosen);
    QApplication::setApplicationName(QString::fromLatin1(Dialogs::ApplicationTitle));
    // The program lives in the tray: closing the window only hides it, "Exit" ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    const QString dataFolder = DataFolder::Locate();
    TSingleInstance instance(dataFolder);
    switch (instance.Start()) {
    case TSingleInstance::TStart::First:
        break;
    case TSingleInstance::TStart::HandedOver:
        return 0;
    case TSingleInstance::TStart::NoAnswer:
        std::fprintf(stderr, "tarnwick: another Tarnwick is running with %s but does not answer\n",
                     qPrintable(QDir::toNativeSeparators(dataFolder)));
        return 1;
    }

    TForm1 form(dataFolder, QCoreApplication::arguments().mid(1));
    QObject::connect(&instance, &TSingleInstance::ShowRequested, &form, &TForm1::Show1Click);
    form.CreateHiddenEditors();
    ExitOnTermination(app, form);
    return QApplication::exec();
}

#pragma once

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QList>
#include <QStringList>

#include <cstdio>
#include <optional>
#include <utility>

// --help and --version for Tarnwick's programs. They are answered before a program looks for a
// display, so they work on a console; every other argument keeps the meaning the program gives
// it, so an unknown one is no error here.
namespace CommandLine {

struct TArgument
{
    const char *Name;
    const char *Description;
    const char *Syntax;
};

// The exit status when --help or --version was asked (the answer is printed), else nothing.
inline std::optional<int> AnswerHelpOrVersion(int &argc, char **argv, const char *program,
                                              const char *description, const QList<TArgument> &arguments)
{
    QStringList words;
    for (int i = 0; i < argc; ++i)
        words << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    // "-shortcut" is one word, not six one-letter options, and must never be read as "-h".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QString::fromUtf8(description));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    for (const TArgument &argument : arguments)
        parser.addPositionalArgument(QString::fromUtf8(argument.Name),
                                     QString::fromUtf8(argument.Description),
                                     QString::fromUtf8(argument.Syntax));
    parser.parse(words);
    const bool wantsHelp = parser.isSet(help);
    if (!wantsHelp && !parser.isSet(version))
        return std::nullopt;
    // The help text names the program as it was started, which needs an application object.
    QCoreApplication app(argc, argv);
    const QString text = wantsHelp ? parser.helpText()
                                   : QStringLiteral("%1 %2\n").arg(QString::fromUtf8(program),
                                                                   QStringLiteral(TARNWICK_VERSION));
    std::fputs(text.toLocal8Bit().constData(), stdout);
    return 0;
}

} // namespace CommandLine

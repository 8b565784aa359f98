// tarnreg: the registry editor's two verbs for Tarnwick's own registry store.
//   tarnreg /s FILE       imports a registry export file silently (the undo tool runs this)
//   tarnreg /e FILE KEY   writes KEY and its subkeys to FILE, replacing it
#include "accounts/RegImport.h"
#include "accounts/RegStore.h"
#include "accounts/regexpo.h"
#include "base/AtomicWrite.h"
#include "base/CommandLine.h"

#include <QFile>

#include <cstdio>
#include <cstring>

namespace {

// Exit codes: 1 when an import or export fails, 2 for a command line of the wrong shape.
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

int Usage()
{
    std::fputs("usage: tarnreg /s FILE        import FILE into HKEY_CURRENT_USER\n"
               "       tarnreg /e FILE KEY    export KEY and its subkeys to FILE\n",
               stderr);
    return ExitUsage;
}

// Accepts / or - and the letter in either case, with nothing after it, as in /e or -E. arg[1] is
// tested before arg[2], so a lone "/" stops at its terminating zero.
bool IsSwitch(const char *arg, char letter)
{
    return (arg[0] == '/' || arg[0] == '-') && (arg[1] == letter || arg[1] == letter - 'a' + 'A') &&
           arg[2] == '\0';
}

void Report(const QString &fileName, const QString &message)
{
    std::fprintf(stderr, "tarnreg: %s: %s\n", qPrintable(fileName), qPrintable(message));
}

int Import(const QString &fileName)
{
    QString error;
    if (RegImport::ImportFile(fileName, &error))
        return 0;
    Report(fileName, error);
    return ExitFailure;
}

int Export(const QString &fileName, const QByteArray &key)
{
    const qsizetype slash = key.indexOf('\\');
    // The part before the first backslash names the root and the rest is the key path. A bare root
    // name gives an empty path, which exports the root itself.
    const std::optional<Registry::TRootKey> root = Registry::RootFromName(slash < 0 ? key : key.first(slash));
    const QByteArray path = slash < 0 ? QByteArray() : key.sliced(slash + 1);
    const std::optional<QList<QByteArray>> names = Registry::SplitKeyPath(path);
    // Also rejected when the path cannot be split into key names.
    if (!root || *root != Registry::HKEY_CURRENT_USER || !names) {
        Report(fileName, QStringLiteral("only keys under HKEY_CURRENT_USER can be exported: %1")
                             .arg(QString::fromLocal8Bit(key)));
        return ExitFailure;
    }
    QString error;
    std::optional<TRegNode> hive = TRegStore::Load(&error);
    if (!hive) {
        Report(fileName, error);
        return ExitFailure;
    }
    // A missing key is reported here, because AddKeyToRegLines would add nothing for it and the
    // file would hold only a header.
    if (!hive->Find(*names)) {
        Report(fileName, QStringLiteral("no such key: %1").arg(QString::fromLocal8Bit(key)));
        return ExitFailure;
    }
    QList<QByteArray> lines;
    // The lines start empty, so they get the REGEDIT4 header that HeaderForVersion gives for code
    // 7, then the key and all its subkeys.
    regexpo::AddKeyToRegLines(lines, *root, std::make_shared<const TRegNode>(std::move(*hive)), path, true);
    // The old file is never read; the export replaces it whole.
    if (!WriteFileAtomic(fileName, regexpo::JoinRegLines(lines), &error)) {
        Report(fileName, error);
        return ExitFailure;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // A help or version request is answered and ends the program before the verbs are looked at.
    if (const std::optional<int> answered = CommandLine::AnswerHelpOrVersion(
            argc, argv, "tarnreg",
            "Imports and exports registry export files (REGEDIT4 or version 5.00) for Tarnwick's registry "
            "store, as the Windows registry editor does.",
            {{"/s FILE", "Import FILE into HKEY_CURRENT_USER; a malformed file changes nothing.", "/s FILE"},
             {"/e FILE KEY", "Export KEY and its subkeys to FILE, replacing it.", "| /e FILE KEY"}}))
        return *answered;
    // argc counts the program name, so /s FILE makes 3 and /e FILE KEY makes 4; any other shape
    // prints the usage.
    if (argc == 3 && IsSwitch(argv[1], 's'))
        return Import(QFile::decodeName(argv[2]));
    if (argc == 4 && IsSwitch(argv[1], 'e'))
        return Export(QFile::decodeName(argv[2]), QByteArray(argv[3]));
    return Usage();
}

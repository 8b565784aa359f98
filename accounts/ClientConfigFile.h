#pragma once

// What the client formats share: reading a file, its lines with their own line ends, and the one
// skeleton that finds a format's accounts in its files and points one of them at the gateway.

#include "accounts/ClientConfigs.h"

namespace ClientConfigs {

inline constexpr quint16 PlainPop3Port = 110;
inline constexpr quint16 TlsPop3Port = 995;

// Values to set, each under its name, in the order they are added to a file.
using TKeyValues = QList<QPair<QByteArray, QByteArray>>;

bool ReadWhole(const QString &path, QByteArray *bytes, QString *error);

std::optional<quint16> PortNumber(const QByteArray &text);
// The port the text names, else the standard one for the security.
quint16 PortOr(const QByteArray &text, TClientSecurity security);

// The file's lines with their own line ends, so an edit keeps every other byte.
QList<QByteArray> SplitLines(const QByteArray &bytes);
// The line end of the file, CR LF when any line has it.
QByteArray LineEnd(const QList<QByteArray> &lines);
// The line without its line end, and the line end alone.
QByteArray Body(const QByteArray &line);
QByteArray EndOf(const QByteArray &line);

// A double-quoted string with backslash escapes, as prefs.js, mpop and fetchmail write them.
QByteArray Quote(const QByteArray &text);
QByteArray Unquote(const QByteArray &quoted);

// The files in each folder whose names match the wildcard pattern, folder by folder, by name.
QStringList FilesMatching(const QStringList &folders, const QString &pattern);

// Every line of the file; false when it cannot be read.
bool ReadFileLines(const QString &path, QList<QByteArray> *lines);
QStringList FileOfAccount(const TClientAccount &account);

// One client format: where its files are, which accounts a file's lines hold, and how to point one
// of them at the gateway. Detect() and Rewrite() are the skeleton every format goes through: Detect()
// reads and splits each candidate file; Rewrite() reads and splits the account's file, lets the
// format patch the lines and writes the file whole through the one atomic write, keeping its mode.
struct TClientFormat
{
    TClientKind Kind;
    // The files that may hold accounts, in the order they are listed.
    QStringList (*Candidates)(const QString &home, const QString &xdgConfigHome);
    // The accounts in a file's lines; Detect() fills in Kind, File and OnTarnwick.
    QList<TClientAccount> (*Accounts)(const QString &path, const QList<QByteArray> &lines);
    // Points the account at the gateway in its file's lines. False, with the reason, when the file
    // no longer holds it (NoLongerHolds) or another file of the account cannot be written.
    bool (*Patch)(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
                  QString *error);
    // The lines a candidate's accounts are read from; false when there are none.
    bool (*ReadLines)(const QString &path, QList<QByteArray> *lines) = ReadFileLines;
    // The files Patch() may write.
    QStringList (*FilesOf)(const TClientAccount &account) = FileOfAccount;

    QList<TClientAccount> Detect(const QString &home, const QString &xdgConfigHome) const;
    bool Rewrite(const TClientAccount &account, const TGatewayPlace &gateway, QString *error) const;
};

bool NoLongerHolds(const TClientAccount &account, QString *error);
bool WriteKeepingMode(const QString &path, const QByteArray &bytes, QString *error);

// The formats, each in a file of its own.
extern const TClientFormat ThunderbirdConfig;
extern const TClientFormat ClawsMailConfig;
extern const TClientFormat FetchmailConfig;
extern const TClientFormat MpopConfig;
extern const TClientFormat GetmailConfig;
extern const TClientFormat EvolutionConfig;
extern const TClientFormat KMailConfig;

} // namespace ClientConfigs

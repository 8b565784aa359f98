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
QByteArray Body(const QByteArray &line);
QByteArray EndOf(const QByteArray &line);

// A double-quoted string with backslash escapes, as prefs.js, mpop and fetchmail write them.
QByteArray Quote(const QByteArray &text);
QByteArray Unquote(const QByteArray &quoted);

// One client format. Detect() reads each of the format's files and asks it for the accounts in the
// lines; Rewrite() reads the account's file, lets the format patch its lines and writes the file
// whole through the one atomic write, keeping its mode.
class TClientConfigFile
{
  public:
    explicit TClientConfigFile(TClientKind kind) : FormatKind(kind) {}
    virtual ~TClientConfigFile() = default;

    TClientKind Kind() const { return FormatKind; }
    QList<TClientAccount> Detect(const QString &home, const QString &xdgConfigHome) const;
    bool Rewrite(const TClientAccount &account, const TGatewayPlace &gateway, QString *error) const;
    virtual QStringList FilesOf(const TClientAccount &account) const { return {account.File}; }

  protected:
    // The files that may hold accounts, in the order they are listed.
    virtual QStringList Candidates(const QString &home, const QString &xdgConfigHome) const = 0;
    // The lines a candidate's accounts are read from; false when there are none to read.
    virtual bool ReadLines(const QString &path, QList<QByteArray> *lines) const;
    // The accounts in a file's lines; Kind, File and OnTarnwick are filled in by Detect().
    virtual QList<TClientAccount> Accounts(const QString &path, const QList<QByteArray> &lines) const = 0;
    // Points the account at the gateway in the lines of its file. False, with the reason, when the
    // file no longer holds it (see NoLongerHolds) or another file of the account cannot be written.
    virtual bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
                       QString *error) const = 0;

    static bool NoLongerHolds(const TClientAccount &account, QString *error);
    static bool WriteKeepingMode(const QString &path, const QByteArray &bytes, QString *error);

  private:
    const TClientKind FormatKind;
};

} // namespace ClientConfigs

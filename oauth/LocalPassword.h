#pragma once

#include <QByteArray>
#include <QString>

// The password a mail client logs in to Tarnwick with for an account that signs in with OAuth2:
// Tarnwick's port is open to every local user, so only the client that knows it reads the mail.
// Kept as a salted PBKDF2-SHA256 hash in "<account>.login" in the program folder (named by
// AccountKey), never in clear.
namespace LocalPassword {
enum class TCheck
{
    Unset, // none is kept yet: the account takes no login until one is set
    Match,
    Mismatch,
};

// Rounds of PBKDF2: slow enough to make guessing from a stolen file costly, quick enough for a login.
constexpr int Iterations = 100000;
// A file that asks for more rounds than this is damaged (or planted): each login would hold the
// window for as long as the count says.
constexpr int MaxIterations = 1000000;
// A wrong password is answered after this wait, doubled after each further one in a row up to the
// maximum, so passwords cannot be tried at full speed.
constexpr int WrongPasswordDelayMs = 1000;
constexpr int MaxWrongPasswordDelayMs = 30000;

// The wait before the answer to the failures-th wrong password in a row (from 1).
int WrongPasswordWaitMs(int failures);

QString PathOf(const QString &programFolder, const QByteArray &accountText);
TCheck Check(const QString &programFolder, const QByteArray &accountText, const QByteArray &password);
bool IsSet(const QString &programFolder, const QByteArray &accountText);
// Writes the hash with a new salt, mode 0600, through the one atomic write.
bool Set(const QString &programFolder, const QByteArray &accountText, const QByteArray &password,
         QString *error);
// Removes the password; the screening decides when the next one is kept.
bool Reset(const QString &programFolder, const QByteArray &accountText);
} // namespace LocalPassword

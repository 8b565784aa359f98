#pragma once

#include <QByteArray>
#include <QString>

// The password a mail client logs in to Tarnwick with for an account that signs in with OAuth2:
// Tarnwick's port is open to every local user, so only the client that knows it reads the mail.
// Kept as a salted PBKDF2-SHA256 hash in "<account>.login" in the program folder, never in clear.
namespace LocalPassword {
enum class TCheck
{
    Unset, // none is kept yet: the next login that succeeds sets it
    Match,
    Mismatch,
};

// Rounds of PBKDF2: slow enough to make guessing from a stolen file costly, quick enough for a login.
constexpr int Iterations = 100000;

QString PathOf(const QString &programFolder, const QByteArray &accountText);
TCheck Check(const QString &programFolder, const QByteArray &accountText, const QByteArray &password);
// Writes the hash with a new salt, mode 0600, whole or not at all.
bool Set(const QString &programFolder, const QByteArray &accountText, const QByteArray &password,
         QString *error);
// The next login's password becomes the account's.
bool Reset(const QString &programFolder, const QByteArray &accountText);
} // namespace LocalPassword

#pragma once

#include <QByteArray>
#include <QString>

// Who an account is: the user as the client typed it, the server without regard to case, and the
// port. Every piece of per-account state (the account object, held mail, the local password, the
// sign-in) is keyed by this, never by a file-name form, so two mailboxes whose names differ only
// in "." against "_" never share anything.
namespace AccountKey {

// "user#host" with the host in lower case, then ":port" when the port is not POP3's 110.
// accountText is the user command from its 6th character on.
QByteArray Of(const QByteArray &accountText);

// The key as a file's base name: letters, digits and ".#@_-+" stay, every other byte is written
// %XX, so two accounts never share a name and no name leads out of the folder. A name that would
// be too long for the file system keeps its beginning and ends in "~" and a SHA-256 of the key.
QString FileBaseName(const QByteArray &accountText);

// The account's file with the given suffix (".held", ".login") in folder. A file kept under the
// older file-name form (".", "@", "#" as "_") is renamed to it the first time it is asked for,
// unless another account known to this run or to the folder has the same older name: then nobody
// can tell whose it is, and it stays where it is.
QString FilePath(const QString &folder, const QByteArray &accountText, const QString &suffix);

// False when another account met in this run has the same older file-name form, so that
// something kept under the older name (a refresh token) cannot be told to be this account's.
bool OwnsOldName(const QByteArray &accountText);

// The older file-name form; still the name of the bookmark file.
QByteArray OldFileName(const QByteArray &accountText);

} // namespace AccountKey

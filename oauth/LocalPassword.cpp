/*
 * Hashes each account's local login password with salted PBKDF2-SHA256 and checks candidates
 * against that hash. Set writes a single "scheme$iterations$salt$hash" line with a fresh random
 * salt through the atomic write, and Check parses that same line, derives again with the stored
 * salt and round count, and compares without early exit. PathOf names the file for Set, Check,
 * IsSet and Reset alike. WrongPasswordWaitMs only computes the backoff; callers apply it.
 */
#include "oauth/LocalPassword.h"

#include "base/AccountKey.h"
#include "base/AtomicWrite.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPasswordDigestor>
#include <QRandomGenerator>

#include <algorithm>

namespace {
constexpr int SaltBytes = 16;
constexpr int HashBytes = 32;
const QByteArray Scheme = "pbkdf2-sha256";

QByteArray Derive(const QByteArray &password, const QByteArray &salt, int iterations)
{
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password, salt, iterations,
                                              HashBytes);
}

// Compares without stopping at the first difference, so the time taken tells nothing.
bool SameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return difference == 0;
}
} // namespace

namespace LocalPassword {

// Doubles from the base delay: failures 1 gives 1000, 2 gives 2000, 3 gives 4000, and 6 reaches
// 32000, which is cut to 30000. The loop stops once the maximum is reached, so a huge count cannot
// overflow. Zero or negative counts give 1000.
int WrongPasswordWaitMs(int failures)
{
    int wait = WrongPasswordDelayMs;
    for (int i = 1; i < failures && wait < MaxWrongPasswordDelayMs; ++i)
        wait *= 2;
    return std::min(wait, MaxWrongPasswordDelayMs);
}

QString PathOf(const QString &programFolder, const QByteArray &accountText)
{
    return AccountKey::FilePath(programFolder, accountText, QStringLiteral(".login"));
}

bool IsSet(const QString &programFolder, const QByteArray &accountText)
{
    return QFile::exists(PathOf(programFolder, accountText));
}

TCheck Check(const QString &programFolder, const QByteArray &accountText, const QByteArray &password)
{
    QFile file(PathOf(programFolder, accountText));
    // A file that exists but cannot be opened reports Mismatch, so Unset is kept for a file that
    // is truly absent.
    if (!file.open(QIODevice::ReadOnly))
        return file.exists() ? TCheck::Mismatch : TCheck::Unset;
    // "pbkdf2-sha256$iterations$salt$hash", salt and hash in base64
    const QList<QByteArray> parts = file.readAll().trimmed().split('$');
    bool ok = false;
    // value(1) gives an empty array on a short list, so toInt fails before the size is checked.
    const int iterations = parts.value(1).toInt(&ok);
    if (parts.size() != 4 || parts.at(0) != Scheme || !ok || iterations < 1 || iterations > MaxIterations)
        return TCheck::Mismatch; // a damaged file lets nobody in; Reset mends it
    const QByteArray salt = QByteArray::fromBase64(parts.at(2));
    const QByteArray expected = QByteArray::fromBase64(parts.at(3));
    // Salt or hash text that is not base64 decodes to bytes of the wrong length or content, and
    // the comparison then fails.
    return SameBytes(Derive(password, salt, iterations), expected) ? TCheck::Match : TCheck::Mismatch;
}

bool Set(const QString &programFolder, const QByteArray &accountText, const QByteArray &password,
         QString *error)
{
    QByteArray salt(SaltBytes, Qt::Uninitialized);
    // Four 32-bit words fill all 16 salt bytes.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(salt.data()), SaltBytes / 4);
    const QByteArray line = Scheme + '$' + QByteArray::number(Iterations) + '$' + salt.toBase64() + '$' +
                            Derive(password, salt, Iterations).toBase64() + '\n';
    return WriteFileAtomic(PathOf(programFolder, accountText), line, error, 0600);
}

bool Reset(const QString &programFolder, const QByteArray &accountText)
{
    const QString path = PathOf(programFolder, accountText);
    // No file counts as reset already; false only when an existing file cannot be removed.
    return !QFile::exists(path) || QFile::remove(path);
}

} // namespace LocalPassword

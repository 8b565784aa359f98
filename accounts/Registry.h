#pragma once

// The registry seam: the program's view of the Windows registry keys it reads and writes.
// Keys are addressed by backslash-separated paths relative to a root; key and value names
// compare without regard to case. Reads never raise: a missing key or value is reported as absent.

#include <QByteArray>

#include <optional>

namespace Registry {

// Under HKEY_CLASSES_ROOT, each MIME type is a sub-key of this key, carrying the file extension
// registered for it as the string value MimeExtensionValue (".gif").
inline constexpr char MimeContentTypeKey[] = "MIME\\Database\\Content Type";
inline constexpr char MimeExtensionValue[] = "Extension";

// Key and value names match the way the registry matches them: letters compare without case.
bool SameName(const QByteArray &a, const QByteArray &b);

} // namespace Registry

// HKEY_CLASSES_ROOT, read only. The only part of it the program uses is the MIME type database,
// which is answered from the system's shared-mime-info database.
class TRegistryClassesRoot
{
  public:
    // The string value valueName of the key at path; nullopt when the key or the value is missing.
    static std::optional<QByteArray> ReadString(const QByteArray &path, const QByteArray &valueName);
};

#pragma once

#include <QByteArray>

// The file extension registered for a MIME type, from the system's shared-mime-info database.
namespace MimeTypes {

// ".gif" for "image/gif", matched without regard to case and through the type's aliases; empty
// when the type is unknown or has no extension.
QByteArray ExtensionOf(const QByteArray &mimeType);

} // namespace MimeTypes

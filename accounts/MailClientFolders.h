#pragma once

// The local mail folders of the clients the setup finds, each with the label its name proposes:
// Thunderbird's mbox folders (or its maildir store), Claws Mail's MH folders and Evolution's local
// maildir. Only read, never written.

#include "learning/MailFolders.h"

#include <QList>
#include <QString>

namespace MailClientFolders {

// Every folder under home; xdgDataHome is the user's data folder ($XDG_DATA_HOME, else
// home/.local/share). Empty folders are left out: they have nothing to teach.
QList<TMailFolder> Detect(const QString &home, const QString &xdgDataHome);

// The same for the user who runs Tarnwick.
QList<TMailFolder> DetectForUser();

} // namespace MailClientFolders

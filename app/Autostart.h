#pragma once

#include <QByteArray>
#include <QString>

// "Start with the desktop": an XDG autostart entry that starts Tarnwick, hidden in the tray, when
// the user logs in to a desktop session.
namespace Autostart {

inline constexpr char EntryName[] = "org.example.Tarnwick.desktop";

// $XDG_CONFIG_HOME/autostart/org.example.Tarnwick.desktop (~/.config when the variable is unset).
QString EntryPath();
// The entry's text for the executable at program, quoted as the desktop entry format asks.
QByteArray Entry(const QString &program);
// True when the entry exists and is not switched off with Hidden=true.
bool IsEnabled();
// Writes the entry (whole: a new file renamed over the old) or removes it. False, with the
// reason, when that fails.
bool SetEnabled(bool enabled, const QString &program, QString *error);

} // namespace Autostart

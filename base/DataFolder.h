#pragma once

#include <QString>
#include <QStringList>

// Where the data files live. A copy run from a writable folder that holds its own lists (the
// build folder, an unpacked copy) keeps everything beside the executable; an installed copy,
// whose executable folder the user cannot write, keeps them in the user's configuration folder
// and fills it from the installed defaults on first start. Nothing else decides this.
namespace DataFolder {

// The file that marks the executable's folder as a program folder of its own.
inline constexpr char PortableMarker[] = "vlist.txt";
inline constexpr char FolderName[] = "tarnwick";
inline constexpr char HelpFile[] = "tarnwick.html";
inline constexpr char SettingsFile[] = "settings.ini";
// An installed copy runs as an ordinary user, who cannot listen on the POP3 port 110.
inline constexpr char InstalledGatewayPort[] = "1110";

enum class TKind
{
    Portable,
    Installed,
};

struct TChoice
{
    TKind Kind = TKind::Portable;
    // The data folder, without a trailing separator.
    QString Path;
    // Installed copies only: the folder of the default lists and the help page.
    QString DefaultsPath;
};

// The lists an installed copy brings with it; a user's own copy of each is never overwritten.
QStringList DefaultLists();

// $XDG_CONFIG_HOME/tarnwick, or ~/.config/tarnwick when the variable is unset or not absolute.
QString UserFolder();

// Decides the data folder of a program whose executable sits in executableFolder; touches nothing.
// defaultsRelative is the way from the executable's folder to the installed defaults.
TChoice Choose(const QString &executableFolder, const QString &defaultsRelative);

// Creates an installed copy's folder and copies the default lists it lacks; the help page, which
// is the program's own file, is always brought up to date. A folder without settings.ini gets
// one that names InstalledGatewayPort. Nothing to do for a portable copy.
// False, with the reason, when the folder cannot be created or a file cannot be copied.
bool Seed(const TChoice &choice, QString *error);

// Choose() for the running executable; the undo tool, which writes no list, stops here.
TChoice ForThisProgram();

// The data folder of this run: ForThisProgram(), then Seed(). A seeding
// failure is reported on standard error; start-up then stops at the first missing list, as it
// would in a program folder without it.
QString Locate();

} // namespace DataFolder

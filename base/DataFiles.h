#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <stdexcept>

// A list file that cannot be opened or created; the text is what the user sees.
class EFileError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

using TStringList = QList<QByteArray>;

namespace DataFiles {
inline constexpr char OptionsFile[] = "options.txt";
inline constexpr char VirusListFile[] = "vlist.txt";
inline constexpr char SubjectListFile[] = "sublist.txt";
inline constexpr char SenderListFile[] = "senlist.txt";
inline constexpr char RecipientListFile[] = "reclist.txt";
inline constexpr char DnsblListFile[] = "dnsbl.txt";

// Splits text into lines at CR LF, a lone CR or a lone LF; the empty rest after the last
// line end is not a line.
TStringList SplitLines(QByteArrayView text);
// Splits list-file text into entries: CR LF, lone CR and lone LF end a line, a NUL ends the
// text, a break at the very end adds no entry, nothing is trimmed.
TStringList ParseList(const QByteArray &text);
// Every entry followed by CR LF, the last one included.
QByteArray FormatList(const TStringList &list);

// Throws EFileError "Cannot open file <path>" when the file cannot be read.
TStringList LoadList(const QString &path);
// Replaces the file whole (new file renamed over the old), so a failed save leaves the old
// file intact. Throws EFileError "Cannot create file <path>" on failure, also when the folder
// takes no new file.
void SaveList(const QString &path, const TStringList &list);

// First entry of options.txt in the program folder; "Y" on any failure.
QByteArray ReadOptions(const QString &programFolder);
// Saves "N" when the "do not show again" box is ticked, else "Y"; failures are ignored.
void WriteOptions(const QString &programFolder, bool doNotShowAgain);
} // namespace DataFiles

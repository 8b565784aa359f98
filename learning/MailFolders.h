#pragma once

// The user's own mail folders as lessons: the header block of each message in an mbox file, an MH
// folder or a maildir, and the label a folder's name proposes. Headers only: a body is streamed
// past, never held, and nothing in a folder is ever written.

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

enum class TFolderFormat
{
    Mbox,
    MH,
    Maildir,
};

// What a client's special folder is for, when the client says so (Claws Mail's folder types).
enum class TFolderRole
{
    Unknown,
    Inbox,
    Junk,
    Trash,
    Sent,
    Drafts,
    Queue,
    Templates,
};

struct TMailFolder
{
    QString Path;
    TFolderFormat Format = TFolderFormat::Mbox;
    // The client the folder belongs to; empty for a folder the user added.
    QString Client;
    // The folder as its client shows it, e.g. "Local Folders/Junk".
    QString Name;
    // True when its messages teach unwanted mail.
    bool Unwanted = false;
    // Ticked for learning when the list opens.
    bool Proposed = true;
};

namespace MailFolders {

// A header block longer than this is no header: a message whose blank line never comes.
inline constexpr qsizetype MaxHeaderBytes = 256 * 1024;

// Sets the folder's label and tick from its role, or from its last name part when the role is
// unknown: Junk, Spam and Bulk folders teach unwanted mail, the user's other folders wanted mail,
// and trash, sent mail, drafts, templates and queues are left unticked (mixed or not received).
void Propose(TMailFolder *folder, const QString &lastName, TFolderRole role = TFolderRole::Unknown);

// The format of a folder the user points at: a maildir (cur/ and new/), an MH folder (numbered
// files), or an mbox file (a regular file that begins with a "From " line).
std::optional<TFolderFormat> FormatOf(const QString &path);

// The header block as it is learned from: CR LF after every line, without a leading "From " line
// and without the fields local mail clients keep for themselves (X-Mozilla-Status and the like,
// which no server ever sends). Nothing when the bytes are no header: a NUL, a first line that is no
// field, or mostly lines that are neither fields nor their continuations.
std::optional<QByteArray> CleanHeaderBlock(const QByteArray &raw);

// The Message-ID's value, lower-cased, from a cleaned header block; empty when there is none.
QByteArray MessageId(const QByteArray &headerBlock);

// Splits an mbox stream, fed in pieces of any size, into raw header blocks. A separator is a line
// "From <sender> <date>" with a time and a year in it, so a body line that merely begins with
// "From " is no separator. A message whose header has no blank line before the next separator or
// the end, a header past MaxHeaderBytes, and junk before the first separator count as skipped.
class TMboxScanner
{
  public:
    void Feed(const char *data, qsizetype size);
    // The end of the stream: a message still in its header was cut off.
    void Finish();
    // Header blocks found since the last call, without their blank line.
    QList<QByteArray> TakeFound();
    int Skipped() const { return m_skipped; }

  private:
    enum class TState
    {
        Start,
        Header,
        HeaderTooLong,
        Body,
    };
    void EndLine();

    TState m_state = TState::Start;
    // The first bytes of the current line, enough to tell a separator; and its whole length.
    QByteArray m_probe;
    qsizetype m_lineLength = 0;
    // The header so far; the current line starts at m_lineStart.
    QByteArray m_header;
    qsizetype m_lineStart = 0;
    bool m_junkFirst = false;
    int m_skipped = 0;
    QList<QByteArray> m_found;
};

enum class TReadResult
{
    Ok,
    Malformed,
    Unreadable,
};

// The raw header block of one message file (MH or maildir), read no further than its blank line.
TReadResult ReadMessageHeader(const QString &path, QByteArray *rawHeader);

// The message files of an MH folder (all-digit names) or a maildir (cur/ and new/), in order.
QStringList MessageFiles(const QString &folder, TFolderFormat format);

// Whether the folder holds a message at all; stops at the first, so a large folder costs no more.
bool HasMessages(const QString &folder, TFolderFormat format);

} // namespace MailFolders

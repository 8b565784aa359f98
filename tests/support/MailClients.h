#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

// Debian's real POP3 clients, run the way a user would run them, against a server on loopback.
enum class MailClient
{
    Fetchmail,
    Mpop,
    Getmail
};

// One mailbox to fetch. The user name is written into the client's configuration verbatim, so a
// Tarnwick login such as "alice#127.0.0.1:11000" reaches the server exactly as typed.
struct MailAccount
{
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;
    QByteArray user;
    QByteArray password;
    // false (the default): the client deletes on the server what it downloaded, as clients do out of
    // the box; true: it leaves everything there.
    bool keep = false;
    // Lets the client log its POP3 dialogue into output() (mpop then shows the password).
    bool traceProtocol = false;
    // fetchmail only: once it has delivered this many messages it is killed, so it hangs up
    // without QUIT as a client that crashes or loses its connection does (0: never).
    int hangUpAfter = 0;
};

// Runs one client once, asynchronously, in a temporary folder of its own: configuration (mode 600),
// state files and mailbox stay there. Nothing here blocks the event loop, so a proxy living in the
// same thread keeps working while the client talks to it; the test waits with waitForFinished(),
// QTRY_* or a QSignalSpy on finished(). A client still running after the time bound is killed.
//
// Every client fetches every message on the server each run (no "only new" bookkeeping across runs)
// and speaks plain POP3 with USER/PASS: TLS stays off, because Tarnwick's side to the client is
// plain text on loopback.
class MailClientRun : public QObject
{
    Q_OBJECT

  public:
    static constexpr int DefaultTimeoutMs = 60000;

    explicit MailClientRun(MailClient client, QObject *parent = nullptr);
    ~MailClientRun() override;

    static QString name(MailClient client);
    // False, with the reason, when the client's program is not installed (tests skip then).
    static bool isAvailable(MailClient client, QString *why);
    // What the client is expected to deliver for a message as the server holds it, byte for byte
    // and with CRLF line ends like messages(): the message itself, except that getmail6 always
    // writes a Return-Path header first (the message's own, moved to the top, or "<unknown>").
    static QByteArray expectedDelivery(MailClient client, const QByteArray &serverMessage);
    // Every bare LF becomes CRLF: the form a POP3 server keeps and sends.
    static QByteArray withCrLf(const QByteArray &text);

    MailClient client() const { return m_client; }
    // Writes the configuration and starts the client; returns at once.
    bool start(const MailAccount &account, QString *error, int timeoutMs = DefaultTimeoutMs);
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    // Runs the client again from the configuration as it now stands on disk (rewritten by a test,
    // say); returns at once. False when start() never wrote one or the client still runs.
    bool rerun(QString *error, int timeoutMs = DefaultTimeoutMs);
    // The configuration file the client reads.
    QString configFile() const;
    // Spins the event loop until the client has ended (or was killed at the time bound).
    bool waitForFinished(int timeoutMs = DefaultTimeoutMs + 5000);

    // True when the client ran to its end by itself (not killed, not crashed).
    bool exitedNormally() const;
    int exitCode() const { return m_process.exitCode(); }
    bool timedOut() const { return m_timedOut; }
    // stdout and stderr, interleaved as written.
    QByteArray output() const { return m_output; }
    // The messages delivered this run, in delivery order, with mbox framing and mboxrd ">From "
    // quoting undone and CRLF line ends (see expectedDelivery()).
    QList<QByteArray> messages() const;
    // Program, exit and output in one text, for failure messages.
    QString describe() const;
    // The folder holding configuration, state and mailbox.
    QString folder() const { return m_dir.path(); }

  Q_SIGNALS:
    void finished();

  private:
    void launch(int timeoutMs);
    bool writeFetchmail(const MailAccount &account, QString *error);
    bool writeMpop(const MailAccount &account, QString *error);
    bool writeGetmail(const MailAccount &account, QString *error);
    QString path(const QString &name) const { return m_dir.filePath(name); }

    MailClient m_client;
    QTemporaryDir m_dir;
    QProcess m_process;
    QTimer m_deadline;
    QStringList m_arguments;
    QByteArray m_output;
    bool m_timedOut = false;
};

#pragma once

#include <QByteArray>

// A minimal POP3 client on a blocking loopback socket, as a mail client in its own process would
// talk: one command, then its whole answer. Every read is bounded, so a stuck peer ends the
// benchmark with an error instead of hanging it.
class BlockingPop3
{
  public:
    // Longest wait for any one read.
    static constexpr int ReadTimeoutSec = 300;

    explicit BlockingPop3(quint16 port);
    virtual ~BlockingPop3();
    BlockingPop3(const BlockingPop3 &) = delete;
    BlockingPop3 &operator=(const BlockingPop3 &) = delete;

    virtual bool ok() const { return m_fd >= 0; }
    void send(const QByteArray &line);
    // One status line with its CR LF; empty when the connection ended or timed out.
    QByteArray line();
    // A whole multi-line answer, status line and terminating ".\r\n" included.
    QByteArray multiline();
    QByteArray command(const QByteArray &text);
    // Greeting, USER and PASS; false unless all three were "+OK".
    bool login(const QByteArray &user, const QByteArray &password);
    // Hangs up without QUIT, so the server commits no deletion.
    void close();
    // From another thread: ends the connection, so a blocked read returns at once.
    void abort();

  protected:
    // For a client on another transport: it supplies ok(), receive() and transmit().
    BlockingPop3() = default;
    // Reads at most max bytes, waiting for at least one; 0 or less at the end or on a timeout.
    virtual qint64 receive(char *data, qint64 max);
    virtual void transmit(const QByteArray &data);

  private:
    QByteArray until(const QByteArray &end);

    int m_fd = -1;
    QByteArray m_buffer;
    qsizetype m_start = 0;
};

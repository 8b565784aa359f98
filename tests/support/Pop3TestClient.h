#pragma once

#include <QByteArray>
#include <QTcpSocket>

#include <functional>

// A test-side POP3 client on loopback. Every wait keeps the event loop running, so a gateway in
// the same thread goes on working; a wait that times out returns empty (or false) and keeps
// whatever arrived so far for the next read.
class Pop3TestClient
{
  public:
    static constexpr int DefaultTimeoutMs = 5000;

    bool connectToServer(quint16 port, int timeoutMs = DefaultTimeoutMs);
    // Adds CR LF unless the line already ends with it.
    void send(QByteArray line);
    // One line with its line end, exactly as received.
    QByteArray readLine(int timeoutMs = DefaultTimeoutMs);
    // Everything up to and including the next ".\r\n" line: the status line too, when not yet read.
    QByteArray readMultiline(int timeoutMs = DefaultTimeoutMs);
    // Sends line and returns the status line of the answer.
    QByteArray command(const QByteArray &line, int timeoutMs = DefaultTimeoutMs);
    // Sends line and returns the whole answer: the status line alone when it is not "+OK".
    QByteArray multiline(const QByteArray &line, int timeoutMs = DefaultTimeoutMs);
    // True once the other side has closed the connection.
    bool waitForClosed(int timeoutMs = DefaultTimeoutMs);
    void close() { m_socket.abort(); }

    // The data of a multi-line answer: status line and terminating line removed, dot-stuffing undone.
    static QByteArray unstuffed(const QByteArray &answer);

  private:
    // Waits until complete(buffer) gives the length of a finished piece, then takes that piece.
    QByteArray take(const std::function<qsizetype(const QByteArray &)> &complete, int timeoutMs);

    QTcpSocket m_socket;
    QByteArray m_buffer;
};

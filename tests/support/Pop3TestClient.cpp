#include "Pop3TestClient.h"

#include <QHostAddress>
#include <QTest>

namespace {

const QByteArray LineEnd = "\r\n";
const QByteArray Terminator = ".\r\n";

// Length up to and including the first ".\r\n" that starts a line, or 0.
qsizetype multilineLength(const QByteArray &buffer)
{
    for (qsizetype start = 0; start < buffer.size();) {
        if (buffer.mid(start, Terminator.size()) == Terminator)
            return start + Terminator.size();
        const qsizetype end = buffer.indexOf('\n', start);
        if (end < 0)
            return 0;
        start = end + 1;
    }
    return 0;
}

} // namespace

bool Pop3TestClient::connectToServer(quint16 port, int timeoutMs)
{
    m_socket.abort();
    m_buffer.clear();
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::ConnectedState; }, timeoutMs);
}

void Pop3TestClient::send(QByteArray line)
{
    if (!line.endsWith(LineEnd))
        line += LineEnd;
    m_socket.write(line);
    m_socket.flush();
}

QByteArray Pop3TestClient::take(const std::function<qsizetype(const QByteArray &)> &complete, int timeoutMs)
{
    qsizetype length = 0;
    const bool done = QTest::qWaitFor(
        [&] {
            m_buffer += m_socket.readAll();
            length = complete(m_buffer);
            return length > 0;
        },
        timeoutMs);
    if (!done)
        return {};
    const QByteArray piece = m_buffer.left(length);
    m_buffer.remove(0, length);
    return piece;
}

QByteArray Pop3TestClient::readLine(int timeoutMs)
{
    return take([](const QByteArray &buffer) { return buffer.indexOf('\n') + 1; }, timeoutMs);
}

QByteArray Pop3TestClient::readMultiline(int timeoutMs)
{
    return take(multilineLength, timeoutMs);
}

QByteArray Pop3TestClient::command(const QByteArray &line, int timeoutMs)
{
    send(line);
    return readLine(timeoutMs);
}

QByteArray Pop3TestClient::multiline(const QByteArray &line, int timeoutMs)
{
    const QByteArray status = command(line, timeoutMs);
    if (!status.startsWith("+OK"))
        return status;
    const QByteArray data = readMultiline(timeoutMs);
    return data.isEmpty() ? QByteArray() : status + data;
}

bool Pop3TestClient::waitForClosed(int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            m_buffer += m_socket.readAll();
            return m_socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
}

QByteArray Pop3TestClient::unstuffed(const QByteArray &answer)
{
    // The status line ends with CR LF, so even an empty answer ends with CR LF "." CR LF.
    if (!answer.endsWith(LineEnd + Terminator))
        return {};
    const qsizetype first = answer.indexOf('\n') + 1;
    QByteArray data;
    const QByteArray lines = answer.mid(first, answer.size() - first - Terminator.size());
    for (qsizetype start = 0; start < lines.size();) {
        const qsizetype end = lines.indexOf('\n', start);
        const qsizetype next = end < 0 ? lines.size() : end + 1;
        const qsizetype skip = lines.at(start) == '.' ? 1 : 0;
        data += lines.mid(start + skip, next - start - skip);
        start = next;
    }
    return data;
}

#include "BlockingPop3.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

namespace {
constexpr int ReadChunk = 256 * 1024;
}

BlockingPop3::BlockingPop3(quint16 port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    timeval timeout{};
    timeout.tv_sec = ReadTimeoutSec;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Commands are single small writes; Nagle would hold each behind the previous answer's ACK.
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        close();
}

BlockingPop3::~BlockingPop3()
{
    close();
}

void BlockingPop3::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void BlockingPop3::abort()
{
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
}

void BlockingPop3::send(const QByteArray &line)
{
    if (m_fd < 0)
        return;
    const QByteArray data = line + "\r\n";
    ::send(m_fd, data.constData(), data.size(), MSG_NOSIGNAL);
}

QByteArray BlockingPop3::line()
{
    return until("\r\n");
}

QByteArray BlockingPop3::multiline()
{
    const QByteArray status = until("\r\n");
    // An error answer has no body.
    if (!status.startsWith("+OK"))
        return status;
    // The status line's CR LF may start the terminator of an empty body.
    m_buffer.prepend("\r\n");
    const QByteArray rest = until("\r\n.\r\n");
    return rest.isEmpty() ? QByteArray() : status + rest.mid(2);
}

QByteArray BlockingPop3::command(const QByteArray &text)
{
    send(text);
    return line();
}

bool BlockingPop3::login(const QByteArray &user, const QByteArray &password)
{
    return line().startsWith("+OK") && command("USER " + user).startsWith("+OK") &&
           command("PASS " + password).startsWith("+OK");
}

QByteArray BlockingPop3::until(const QByteArray &end)
{
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = m_buffer.indexOf(end, from);
        if (at >= 0) {
            QByteArray piece = m_buffer.left(at + end.size());
            m_buffer.remove(0, at + end.size());
            return piece;
        }
        if (m_fd < 0)
            return {};
        from = std::max<qsizetype>(0, m_buffer.size() - end.size() + 1);
        const qsizetype size = m_buffer.size();
        m_buffer.resize(size + ReadChunk);
        const ssize_t n = ::recv(m_fd, m_buffer.data() + size, ReadChunk, 0);
        m_buffer.resize(size + std::max<ssize_t>(n, 0));
        if (n <= 0)
            return {};
    }
}

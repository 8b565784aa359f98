#include "BlockingPop3.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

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
    if (ok())
        transmit(line + "\r\n");
}

void BlockingPop3::transmit(const QByteArray &data)
{
    ::send(m_fd, data.constData(), data.size(), MSG_NOSIGNAL);
}

qint64 BlockingPop3::receive(char *data, qint64 max)
{
    return ::recv(m_fd, data, size_t(max), 0);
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
    // Read the whole answer again from its start: the status line's CR LF may begin the
    // terminator of an empty body, and the answer comes out in one copy.
    m_start -= status.size();
    return until("\r\n.\r\n");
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
    // Bytes before m_start were handed out. The buffer keeps its capacity, so a read never
    // reallocates, and an answer is copied out once.
    qsizetype from = m_start;
    for (;;) {
        // Qt's substring search hashes every byte; this one jumps between first characters, so
        // the client spends as little as possible of the machine the proxies are measured on.
        const std::string_view text(m_buffer.constData(), size_t(m_buffer.size()));
        const size_t found = text.find(std::string_view(end.constData(), size_t(end.size())), size_t(from));
        const qsizetype at = found == std::string_view::npos ? -1 : qsizetype(found);
        if (at >= 0) {
            // A copy of its own, never a share, so the buffer is never detached and copied.
            QByteArray piece(m_buffer.constData() + m_start, at + end.size() - m_start);
            m_start = at + end.size();
            return piece;
        }
        if (!ok())
            return {};
        const qsizetype kept = m_buffer.size() - m_start;
        if (m_start > 0) {
            std::memmove(m_buffer.data(), m_buffer.constData() + m_start, size_t(kept));
            m_buffer.resize(kept);
            m_start = 0;
        }
        from = std::max<qsizetype>(0, kept - end.size() + 1);
        if (m_buffer.capacity() < kept + ReadChunk)
            m_buffer.reserve(std::max<qsizetype>(2 * m_buffer.capacity(), kept + ReadChunk));
        m_buffer.resize(kept + ReadChunk);
        const qint64 n = receive(m_buffer.data() + kept, ReadChunk);
        m_buffer.resize(kept + std::max<qint64>(n, 0));
        if (n <= 0)
            return {};
    }
}

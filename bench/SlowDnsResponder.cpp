#include "SlowDnsResponder.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTimer>
#include <QtEndian>

namespace {
constexpr int HeaderSize = 12;
constexpr int FlagsOffset = 2;
constexpr int QuestionCountOffset = 4;
constexpr int AnswerCountOffset = 6;
constexpr int TypeAndClassSize = 4;
constexpr quint16 QueryResponse = 0x8000;
constexpr quint16 OpcodeMask = 0x7800;
constexpr quint16 RecursionDesired = 0x0100;
constexpr quint16 RecursionAvailable = 0x0080;
constexpr quint16 NameError = 3;
constexpr quint16 TypeA = 1;
constexpr quint16 ClassIn = 1;
constexpr quint16 PointerToQuestionName = 0xc000 | HeaderSize;
constexpr quint32 AnswerTtl = 60;
constexpr quint16 AddressLength = 4;
constexpr quint32 ListedAddress = 0x7f000002; // 127.0.0.2
constexpr int MaxLabel = 63;

quint16 ReadBigEndian(const QByteArray &data, qsizetype offset)
{
    return qFromBigEndian<quint16>(data.constData() + offset);
}

void SetBigEndian(QByteArray *data, qsizetype offset, quint16 value)
{
    qToBigEndian(value, data->data() + offset);
}

template <typename T> void AppendBigEndian(QByteArray *data, T value)
{
    const T big = qToBigEndian(value);
    data->append(reinterpret_cast<const char *>(&big), sizeof big);
}
} // namespace

SlowDnsResponder::SlowDnsResponder(int delayMs, QObject *parent) : QObject(parent), m_delayMs(delayMs)
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &SlowDnsResponder::readQueries);
}

void SlowDnsResponder::setListed(const QList<QByteArray> &names)
{
    m_listed.clear();
    for (const QByteArray &name : names)
        m_listed.append(name.toLower());
}

bool SlowDnsResponder::start(QString *error)
{
    if (m_socket.bind(QHostAddress::LocalHost, 0))
        return true;
    *error = m_socket.errorString();
    return false;
}

QByteArray SlowDnsResponder::hostPort() const
{
    return "127.0.0.1:" + QByteArray::number(port());
}

void SlowDnsResponder::readQueries()
{
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram query = m_socket.receiveDatagram();
        const QByteArray reply = answer(query.data());
        if (reply.isEmpty())
            continue;
        QTimer::singleShot(m_delayMs, this,
                           [this, reply, to = query.senderAddress(), port = query.senderPort()] {
                               m_socket.writeDatagram(reply, to, port);
                               ++m_answered;
                           });
    }
}

QByteArray SlowDnsResponder::answer(const QByteArray &query) const
{
    if (query.size() < HeaderSize ||
        (ReadBigEndian(query, FlagsOffset) & (QueryResponse | OpcodeMask)) != 0 ||
        ReadBigEndian(query, QuestionCountOffset) != 1)
        return {};
    QByteArray name;
    qsizetype at = HeaderSize;
    while (at < query.size() && query.at(at) != 0) {
        const int length = quint8(query.at(at));
        if (length > MaxLabel || at + 1 + length >= query.size())
            return {};
        name += (name.isEmpty() ? QByteArray() : QByteArray(".")) + query.mid(at + 1, length);
        at += 1 + length;
    }
    const qsizetype questionEnd = at + 1 + TypeAndClassSize;
    if (questionEnd > query.size())
        return {};
    const bool isA = ReadBigEndian(query, at + 1) == TypeA && ReadBigEndian(query, at + 3) == ClassIn;
    const bool listed = isA && isListed(name.toLower());

    QByteArray reply = query.left(questionEnd);
    const quint16 flags =
        QueryResponse | RecursionAvailable | (ReadBigEndian(query, FlagsOffset) & RecursionDesired);
    SetBigEndian(&reply, FlagsOffset, listed ? flags : flags | NameError);
    // Only the question is echoed: no authority or additional records.
    reply.replace(AnswerCountOffset, HeaderSize - AnswerCountOffset,
                  QByteArray(HeaderSize - AnswerCountOffset, '\0'));
    if (listed) {
        SetBigEndian(&reply, AnswerCountOffset, 1);
        for (quint16 field : {PointerToQuestionName, TypeA, ClassIn})
            AppendBigEndian(&reply, field);
        AppendBigEndian(&reply, AnswerTtl);
        AppendBigEndian(&reply, AddressLength);
        AppendBigEndian(&reply, ListedAddress);
    }
    return reply;
}

bool SlowDnsResponder::isListed(const QByteArray &name) const
{
    for (const QByteArray &listed : m_listed) {
        if (name == listed || name.endsWith('.' + listed))
            return true;
    }
    return false;
}

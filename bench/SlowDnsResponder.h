#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QUdpSocket>

// A DNS blocklist on a loopback UDP port that answers every query after a fixed delay, like a
// slow resolver: A queries for a listed name (or a name below one) get 127.0.0.2, every other
// query gets NXDOMAIN. Answers go out on this thread's event loop; queries overlap freely.
class SlowDnsResponder : public QObject
{
    Q_OBJECT
  public:
    explicit SlowDnsResponder(int delayMs, QObject *parent = nullptr);

    // Names are matched without regard to ASCII case.
    void setListed(const QList<QByteArray> &names);
    // Binds 127.0.0.1 on a free port; false with the reason on failure.
    bool start(QString *error);
    quint16 port() const { return m_socket.localPort(); }
    // "127.0.0.1:port", as the resolver's server setting takes it.
    QByteArray hostPort() const;
    int queriesAnswered() const { return m_answered; }

  private:
    void readQueries();
    // The answer to one query datagram; empty when it is no query to answer.
    QByteArray answer(const QByteArray &query) const;
    bool isListed(const QByteArray &name) const;

    int m_delayMs;
    QList<QByteArray> m_listed;
    QUdpSocket m_socket;
    int m_answered = 0;
};

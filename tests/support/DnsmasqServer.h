#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A private dnsmasq on a free loopback port that answers like a DNS blocklist: A queries for the
// added names (and names below them) get the given address, every other name gets NXDOMAIN.
class DnsmasqServer
{
  public:
    DnsmasqServer() = default;
    ~DnsmasqServer();
    DnsmasqServer(const DnsmasqServer &) = delete;
    DnsmasqServer &operator=(const DnsmasqServer &) = delete;

    // False, with the reason, when dnsmasq is not installed (tests skip then).
    static bool isAvailable(QString *why);
    // A standard recursive A query for name, as a resolver would send it over UDP.
    static QByteArray addressQuery(quint16 id, const QByteArray &name);

    // Call before start(); name and ip must not contain '/'.
    bool addAddress(const QByteArray &name, const QByteArray &ip);
    bool start(QString *error);
    void stop();
    quint16 port() const { return m_port; }
    // dnsmasq's own output, for failure messages.
    QString log() const;

  private:
    // One launch on a fresh free port; *portTaken tells a lost race for the port from other failures.
    bool launch(bool *portTaken, QString *error);
    bool answers();

    QTemporaryDir m_dir;
    QProcess m_process;
    QList<QByteArray> m_addressOptions;
    quint16 m_port = 0;
};

#pragma once

#include <QString>
#include <QTemporaryDir>

// A throw-away certificate authority and a server certificate for "localhost" (a DNS name only, no IP
// address, so a client that connects to "127.0.0.1" must fail the name check), made with the openssl
// program. A second, unrelated authority stands in for "a CA the server's certificate does not chain to".
class TestCertificates
{
  public:
    // False, with the reason, when the openssl program is missing (tests skip then).
    static bool isAvailable(QString *why);

    // Writes every file into a temporary folder of its own; readable by every user, so a server
    // that drops privileges (dovecot's login process) can still read the key.
    bool create(QString *error);
    bool isCreated() const { return m_created; }

    QString caFile() const { return path(QStringLiteral("ca.pem")); }
    QString untrustedCaFile() const { return path(QStringLiteral("other-ca.pem")); }
    QString serverCertificateFile() const { return path(QStringLiteral("server.pem")); }
    QString serverKeyFile() const { return path(QStringLiteral("server.key")); }
    // The only name the server certificate holds.
    static QString serverName() { return QStringLiteral("localhost"); }

  private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    bool openssl(const QStringList &arguments, QString *error) const;

    QTemporaryDir m_dir;
    bool m_created = false;
};

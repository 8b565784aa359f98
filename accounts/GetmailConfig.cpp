// getmail: one POP3 retriever per rc file, in ~/.getmail and the XDG folder.

#include "accounts/ClientConfigFile.h"

#include "accounts/IniSections.h"

#include <QDir>
#include <QFileInfo>

namespace ClientConfigs {
namespace {

// Only sections with exactly this name are read and patched.
const QByteArray RetrieverSection = "retriever";

// Matches any type name that ends in either class name, qualified or not.
bool IsPop3(const QByteArray &type)
{
    return type.endsWith("POP3Retriever") || type.endsWith("POP3SSLRetriever");
}

// The retriever's TLS options, which a plain POP3Retriever refuses.
const QList<QByteArray> &SslOnly()
{
    // Patch removes these keys, because it turns the retriever into a plain POP3 one.
    static const QList<QByteArray> keys = {"keyfile",         "certfile",    "ca_certs",
                                           "ssl_version",     "ssl_ciphers", "ssl_cert_hostname",
                                           "ssl_fingerprints"};
    return keys;
}

QStringList Candidates(const QString &home, const QString &xdgConfigHome)
{
    // Both folders are searched for files whose names start with "getmailrc".
    return FilesMatching({QDir(home).filePath(QStringLiteral(".getmail")),
                          QDir(xdgConfigHome).filePath(QStringLiteral("getmail"))},
                         QStringLiteral("getmailrc*"));
}

QList<TClientAccount> Accounts(const QString &path, const QList<QByteArray> &lines)
{
    QList<TClientAccount> accounts;
    for (const TSection &section : Sections(lines)) {
        if (section.Name != RetrieverSection)
            continue;
        const QHash<QByteArray, QByteArray> values = Values(lines, section);
        const QByteArray type = values.value("type");
        if (!IsPop3(type))
            continue;
        TClientAccount account;
        // The file name is both key and account name, so two retriever sections in one file share
        // a key. Patch always rewrites the first one.
        account.Key = QFileInfo(path).fileName().toUtf8();
        account.Account = QFileInfo(path).fileName();
        account.Server = values.value("server");
        account.User = values.value("username");
        // The SSL retriever means implicit TLS. Any other POP3 retriever is taken as plain, never
        // STARTTLS.
        account.Security =
            type.endsWith("POP3SSLRetriever") ? TClientSecurity::Implicit : TClientSecurity::Plain;
        account.Port = PortOr(values.value("port"), account.Security);
        accounts.append(account);
    }
    return accounts;
}

bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
           QString *error)
{
    // Patches the first retriever section without checking its type again.
    for (const TSection &section : Sections(*lines)) {
        if (section.Name != RetrieverSection)
            continue;
        QByteArray type = Values(*lines, section).value("type");
        // Turns the SSL retriever into the plain one while keeping any prefix before the class
        // name.
        type.replace("POP3SSLRetriever", "POP3Retriever");
        // APOP is switched off and every TLS-only key is dropped. Values are written with " = "
        // between key and value.
        SetValues(lines, section,
                  {{"type", type},
                   {"server", gateway.Host},
                   {"port", QByteArray::number(gateway.Port)},
                   {"username", TarnwickUser(account)},
                   {"use_apop", "False"}},
                  SslOnly(), " = ");
        return true;
    }
    *error = QStringLiteral("%1 no longer holds a POP3 retriever.").arg(account.File);
    return false;
}

} // namespace

const TClientFormat GetmailConfig = {TClientKind::Getmail, Candidates, Accounts, Patch};

} // namespace ClientConfigs

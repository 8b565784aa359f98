#pragma once

// getmail: one POP3 retriever per rc file, in ~/.getmail and the XDG folder.

#include "accounts/ClientConfigFile.h"

namespace ClientConfigs {

class TGetmailConfig final : public TClientConfigFile
{
  public:
    TGetmailConfig() : TClientConfigFile(TClientKind::Getmail) {}

  protected:
    QStringList Candidates(const QString &home, const QString &xdgConfigHome) const override;
    QList<TClientAccount> Accounts(const QString &path, const QList<QByteArray> &lines) const override;
    bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
               QString *error) const override;
};

} // namespace ClientConfigs

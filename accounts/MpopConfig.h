#pragma once

// mpop: "account" blocks in ~/.mpoprc or the XDG folder, which may build on defaults and each other.

#include "accounts/ClientConfigFile.h"

namespace ClientConfigs {

class TMpopConfig final : public TClientConfigFile
{
  public:
    TMpopConfig() : TClientConfigFile(TClientKind::Mpop) {}

  protected:
    QStringList Candidates(const QString &home, const QString &xdgConfigHome) const override;
    QList<TClientAccount> Accounts(const QString &path, const QList<QByteArray> &lines) const override;
    bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
               QString *error) const override;
};

} // namespace ClientConfigs

#pragma once

// Claws Mail: the POP3 accounts of ~/.claws-mail/accountrc, one "[Account: N]" section each.

#include "accounts/ClientConfigFile.h"

namespace ClientConfigs {

class TClawsMailConfig final : public TClientConfigFile
{
  public:
    TClawsMailConfig() : TClientConfigFile(TClientKind::ClawsMail) {}

  protected:
    QStringList Candidates(const QString &home, const QString &xdgConfigHome) const override;
    QList<TClientAccount> Accounts(const QString &path, const QList<QByteArray> &lines) const override;
    bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
               QString *error) const override;
};

} // namespace ClientConfigs

#pragma once

// KMail: one Akonadi POP3 resource per KConfig file; the account's name is in Akonadi's agent settings.

#include "accounts/ClientConfigFile.h"

namespace ClientConfigs {

class TKMailConfig final : public TClientConfigFile
{
  public:
    TKMailConfig() : TClientConfigFile(TClientKind::KMail) {}

  protected:
    QStringList Candidates(const QString &home, const QString &xdgConfigHome) const override;
    QList<TClientAccount> Accounts(const QString &path, const QList<QByteArray> &lines) const override;
    bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
               QString *error) const override;
};

} // namespace ClientConfigs

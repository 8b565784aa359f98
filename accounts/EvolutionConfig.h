#pragma once

// Evolution: one GKeyFile ".source" file per account in its sources folder.

#include "accounts/ClientConfigFile.h"

namespace ClientConfigs {

class TEvolutionConfig final : public TClientConfigFile
{
  public:
    TEvolutionConfig() : TClientConfigFile(TClientKind::Evolution) {}

  protected:
    QStringList Candidates(const QString &home, const QString &xdgConfigHome) const override;
    QList<TClientAccount> Accounts(const QString &path, const QList<QByteArray> &lines) const override;
    bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
               QString *error) const override;
};

} // namespace ClientConfigs

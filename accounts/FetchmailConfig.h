#pragma once

// fetchmail: the "poll" entries of ~/.fetchmailrc, a free-form file of words that may span lines.

#include "accounts/ClientConfigFile.h"

namespace ClientConfigs {

class TFetchmailConfig final : public TClientConfigFile
{
  public:
    TFetchmailConfig() : TClientConfigFile(TClientKind::Fetchmail) {}

  protected:
    QStringList Candidates(const QString &home, const QString &xdgConfigHome) const override;
    QList<TClientAccount> Accounts(const QString &path, const QList<QByteArray> &lines) const override;
    bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
               QString *error) const override;
};

} // namespace ClientConfigs

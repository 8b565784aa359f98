#pragma once

// Thunderbird: the POP3 servers of each profile's prefs.js, with user.js over it.

#include "accounts/ClientConfigFile.h"

namespace ClientConfigs {

class TThunderbirdConfig final : public TClientConfigFile
{
  public:
    TThunderbirdConfig() : TClientConfigFile(TClientKind::Thunderbird) {}

    // The folders of the user's profiles, as profiles.ini names them.
    static QStringList ProfileFolders(const QString &home);
    // A profile's preferences, prefs.js with user.js over it, as Thunderbird reads them at start.
    static QHash<QByteArray, QByteArray> Prefs(const QString &profile);

    // prefs.js and, when there is one, user.js: a value user.js sets wins over prefs.js.
    QStringList FilesOf(const TClientAccount &account) const override;

  protected:
    QStringList Candidates(const QString &home, const QString &xdgConfigHome) const override;
    bool ReadLines(const QString &path, QList<QByteArray> *lines) const override;
    QList<TClientAccount> Accounts(const QString &path, const QList<QByteArray> &lines) const override;
    bool Patch(const TClientAccount &account, const TGatewayPlace &gateway, QList<QByteArray> *lines,
               QString *error) const override;
};

} // namespace ClientConfigs

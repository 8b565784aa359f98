#pragma once

#include <QStandardPaths>
#include <QString>

// A system program by name, also where /usr/sbin is not on the PATH; empty when missing.
inline QString SystemProgram(const QString &name)
{
    const QString inPath = QStandardPaths::findExecutable(name);
    return inPath.isEmpty() ? QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin")}) : inPath;
}

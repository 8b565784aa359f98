#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

// The sample messages of tests/data/mail, in file-name order; the last comes from a blocked sender.
inline QList<QByteArray> SampleMail()
{
    QList<QByteArray> mail;
    const QDir dir(QStringLiteral(TARNWICK_TEST_DATA "/mail"));
    for (const QString &name : dir.entryList({"*.eml"}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            mail << file.readAll();
    }
    return mail;
}

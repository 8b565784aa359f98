// The password a mail client logs in to Tarnwick with for an OAuth2 account: kept as a salted hash,
// checked, and reset.

#include "screening/LocalPassword.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestLocalPassword : public QObject
{
    Q_OBJECT

  private:
    const QByteArray m_account = "j.doe@outlook.com#outlook.office365.com\r\n";

  private Q_SLOTS:
    void setCheckAndReset()
    {
        QTemporaryDir folder;
        QCOMPARE(LocalPassword::Check(folder.path(), m_account, "pw"), LocalPassword::TCheck::Unset);
        QString error;
        QVERIFY(LocalPassword::Set(folder.path(), m_account, "correct horse", &error));
        QCOMPARE(LocalPassword::PathOf(folder.path(), m_account),
                 folder.filePath(QStringLiteral("j_doe_outlook_com_outlook_office365_com.login")));
        QCOMPARE(LocalPassword::Check(folder.path(), m_account, "correct horse"),
                 LocalPassword::TCheck::Match);
        QCOMPARE(LocalPassword::Check(folder.path(), m_account, "correct horsE"),
                 LocalPassword::TCheck::Mismatch);
        QCOMPARE(LocalPassword::Check(folder.path(), m_account, ""), LocalPassword::TCheck::Mismatch);
        QFile file(LocalPassword::PathOf(folder.path(), m_account));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray first = file.readAll();
        file.close();
        QVERIFY(!first.contains("correct horse"));
        QVERIFY(first.startsWith("pbkdf2-sha256$100000$"));
        QCOMPARE(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser |
                                        QFileDevice::ReadOwner | QFileDevice::WriteOwner),
                 QFileDevice::Permissions());
        // The same password again gets a new salt.
        QVERIFY(LocalPassword::Set(folder.path(), m_account, "correct horse", &error));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() != first);
        file.close();
        QVERIFY(LocalPassword::Reset(folder.path(), m_account));
        QCOMPARE(LocalPassword::Check(folder.path(), m_account, "anything"), LocalPassword::TCheck::Unset);
        QVERIFY(LocalPassword::Reset(folder.path(), m_account));
    }

    void damagedFileLetsNobodyIn_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("another scheme") << QByteArray("md5$1$AAAA$AAAA\n");
        QTest::newRow("no rounds") << QByteArray("pbkdf2-sha256$0$AAAA$AAAA\n");
        QTest::newRow("cut short") << QByteArray("pbkdf2-sha256$100000$AAAA\n");
    }
    void damagedFileLetsNobodyIn()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir folder;
        QFile file(LocalPassword::PathOf(folder.path(), m_account));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QCOMPARE(LocalPassword::Check(folder.path(), m_account, ""), LocalPassword::TCheck::Mismatch);
        QCOMPARE(LocalPassword::Check(folder.path(), m_account, "x"), LocalPassword::TCheck::Mismatch);
    }
};

QTEST_GUILESS_MAIN(TestLocalPassword)
#include "TestLocalPassword.moc"

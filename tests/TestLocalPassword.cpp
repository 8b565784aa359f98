// The password a mail client logs in to Tarnwick with for an OAuth2 account: kept as a salted hash,
// checked, and reset.

#include "oauth/LocalPassword.h"
#include "support/FileSizeLimit.h"

#include <QDir>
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
                 folder.filePath(QStringLiteral("j.doe@outlook.com#outlook.office365.com.login")));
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
        // Checking would hold the window for hours.
        QTest::newRow("a count of rounds past the bound")
            << QByteArray("pbkdf2-sha256$2147483647$AAAA$AAAA\n");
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

    void accountsWhoseFileNamesOnceMetHaveTheirOwnPassword()
    {
        QTemporaryDir folder;
        const QByteArray other = "j_doe@outlook.com#outlook.office365.com\r\n";
        QString error;
        QVERIFY(LocalPassword::Set(folder.path(), m_account, "first", &error));
        QVERIFY(LocalPassword::PathOf(folder.path(), m_account) !=
                LocalPassword::PathOf(folder.path(), other));
        QCOMPARE(LocalPassword::Check(folder.path(), other, "first"), LocalPassword::TCheck::Unset);
    }

    void fullDiskKeepsTheOldPassword()
    {
        QTemporaryDir folder;
        QString error;
        QVERIFY(LocalPassword::Set(folder.path(), m_account, "old", &error));
        {
            const FileSizeLimit diskFull(10);
            QVERIFY(!LocalPassword::Set(folder.path(), m_account, "new", &error));
        }
        QVERIFY2(error.startsWith(QStringLiteral("Cannot create file ") +
                                  LocalPassword::PathOf(folder.path(), m_account) + QStringLiteral(": ")),
                 qPrintable(error));
        QCOMPARE(LocalPassword::Check(folder.path(), m_account, "old"), LocalPassword::TCheck::Match);
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    void wrongPasswordsWaitLongerEachTime_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("waitMs");
        QTest::newRow("the first") << 1 << LocalPassword::WrongPasswordDelayMs;
        QTest::newRow("the second waits twice as long") << 2 << 2 * LocalPassword::WrongPasswordDelayMs;
        QTest::newRow("the third, four times") << 3 << 4 * LocalPassword::WrongPasswordDelayMs;
        QTest::newRow("never past the bound") << 1000 << LocalPassword::MaxWrongPasswordDelayMs;
    }
    void wrongPasswordsWaitLongerEachTime()
    {
        QFETCH(int, failures);
        QFETCH(int, waitMs);
        QCOMPARE(LocalPassword::WrongPasswordWaitMs(failures), waitMs);
    }
};

QTEST_GUILESS_MAIN(TestLocalPassword)
#include "TestLocalPassword.moc"

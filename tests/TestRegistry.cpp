/*
 * Table-driven check of TRegistryClassesRoot::ReadString. Each data row gives a key path and a
 * value name, says whether a string should be found, and gives the expected string. The test
 * function reads once per row and compares both presence and content. Rows that find a value sit
 * below the content-type key named by Registry::MimeContentTypeKey; the other rows cover a
 * different value name, a type with no extension, a subkey, the key itself and a key elsewhere.
 */
#include "accounts/Registry.h"

#include <QTest>

class TestRegistry : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void classesRootReadString_data();
    void classesRootReadString();
};

void TestRegistry::classesRootReadString_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("valueName");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QByteArray>("value");

    // Paths below the database are built from the key constant plus a backslash separator, so
    // these rows follow whatever that constant holds.
    const QByteArray types = QByteArray(Registry::MimeContentTypeKey) + '\\';
    QTest::newRow("extension of a registered type")
        << types + "image/gif" << QByteArray("Extension") << true << QByteArray(".gif");
    QTest::newRow("alias of a registered type")
        << types + "application/x-pdf" << QByteArray("Extension") << true << QByteArray(".pdf");
    // The same lookup as the first row, with key and value names written in other cases; a match
    // is expected, so case must not matter in either name.
    QTest::newRow("key and value names without case")
        << QByteArray("mime\\DATABASE\\content type\\Image/GIF") << QByteArray("EXTENSION") << true
        << QByteArray(".gif");
    // From here on every row expects no value, and an empty expected array to match.
    QTest::newRow("other value of a type")
        << types + "image/gif" << QByteArray("CLSID") << false << QByteArray();
    QTest::newRow("type without extension")
        << types + "multipart/mixed" << QByteArray("Extension") << false << QByteArray();
    QTest::newRow("key below a type")
        << types + "image/gif\\sub" << QByteArray("Extension") << false << QByteArray();
    QTest::newRow("database key itself")
        << QByteArray(Registry::MimeContentTypeKey) << QByteArray("Extension") << false << QByteArray();
    QTest::newRow("key outside the MIME database")
        << QByteArray("Software\\image/gif") << QByteArray("Extension") << false << QByteArray();
}

void TestRegistry::classesRootReadString()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, valueName);
    QFETCH(bool, found);
    QFETCH(QByteArray, value);
    const std::optional<QByteArray> read = TRegistryClassesRoot::ReadString(path, valueName);
    QCOMPARE(read.has_value(), found);
    // value_or turns an absent result into an empty array, so a not-found row only passes with an
    // empty expected value.
    QCOMPARE(read.value_or(QByteArray()), value);
}

QTEST_GUILESS_MAIN(TestRegistry)
#include "TestRegistry.moc"

#include "learning/CountTable.h"

#include <QHash>
#include <QRandomGenerator>
#include <QTest>

class TestCountTable : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void matchesAHashThroughGrowthAndRemovals();
};

void TestCountTable::matchesAHashThroughGrowthAndRemovals()
{
    // Few distinct keys in a small range, so runs of neighbouring slots form and removals must
    // close their gaps; the table grows several times on the way.
    QRandomGenerator random(7);
    TCountTable table;
    QHash<quint64, quint32> reference;
    for (int step = 0; step < 200000; ++step) {
        const quint64 key = 2 + random.bounded(6000) * 1024 + random.bounded(3); // clustered slots
        if (random.bounded(3) == 0) {
            table.Remove(key);
            reference.remove(key);
        } else {
            ++table.Insert(key).Spam;
            ++reference[key];
        }
    }
    QCOMPARE(table.Size(), reference.size());
    for (auto it = reference.cbegin(); it != reference.cend(); ++it) {
        const TTokenCounts *c = table.Find(it.key());
        QVERIFY(c);
        QCOMPARE(c->Spam, it.value());
    }
    for (quint64 key = 0; key < 6000 * 1024; key += 1023)
        QCOMPARE(table.Find(key) != nullptr, reference.contains(key));
}

QTEST_GUILESS_MAIN(TestCountTable)
#include "TestCountTable.moc"

/*
 * Keeps spam and ham counts per header token, and the labels of trained messages, in memory, read
 * once from a SQLite file when the store opens. Train, Relabel and the hashes-only Train all go
 * through TrainHashes, which changes the in-memory counts and marks what changed (Dirty, NewTexts,
 * PendingMessages, TotalsDirty). Flush then writes all of it in one transaction. A file found
 * damaged, whether at opening or at a flush, is renamed aside and a fresh one is made. Any other
 * failure clears Writable and adds a message for TakeMessages, while scoring goes on with the
 * counts in memory.
 */
#include "learning/LearningStore.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QtEndian>

#include <atomic>

namespace {

constexpr char Driver[] = "QSQLITE";
// The layout of the file; a file of another layout is set aside, not misread.
constexpr char Format[] = "1";

// SQLite's primary result codes for a file that is not, or no longer, a database.
constexpr int SqliteCorrupt = 11;
constexpr int SqliteNotADatabase = 26;

bool IsDamage(const QSqlError &error)
{
    bool ok = false;
    // nativeErrorCode carries SQLite's extended code, and its low byte is the primary code: an
    // extended 267 masks to 11, counted as corrupt.
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    return ok && (code == SqliteCorrupt || code == SqliteNotADatabase);
}

QString Native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QByteArray PackHashes(const QList<HeaderTokens::TTokenHash> &hashes)
{
    // Each hash becomes 8 little-endian bytes, so the blob reads the same on any machine: three
    // hashes make a 24-byte blob.
    QByteArray blob(hashes.size() * qsizetype(sizeof(quint64)), Qt::Uninitialized);
    char *out = blob.data();
    for (const HeaderTokens::TTokenHash h : hashes) {
        qToLittleEndian<quint64>(h, out);
        out += sizeof(quint64);
    }
    return blob;
}

QList<HeaderTokens::TTokenHash> UnpackHashes(const QByteArray &blob)
{
    QList<HeaderTokens::TTokenHash> hashes;
    // A trailing part shorter than 8 bytes is dropped: a 20-byte blob gives two hashes.
    const qsizetype n = blob.size() / qsizetype(sizeof(quint64));
    hashes.reserve(n);
    for (qsizetype i = 0; i < n; ++i)
        hashes.append(qFromLittleEndian<quint64>(blob.constData() + i * qsizetype(sizeof(quint64))));
    return hashes;
}

} // namespace

TLearningStore::TLearningStore(const QString &path, qint32 today) : FilePath(path), Today(today)
{
    // QSqlDatabase keys connections by name, so each store gets its own numbered name; two stores
    // in one process never share a connection.
    static std::atomic<int> serial{0};
    Connection = QStringLiteral("tarnwick-learning-%1").arg(++serial);
    if (!QSqlDatabase::isDriverAvailable(QLatin1String(Driver))) {
        Stop(QStringLiteral("Qt's SQLite driver is not installed (Debian package libqt6sql6-sqlite)"));
        return;
    }
    QString reason;
    TOpen result = OpenFile(&reason);
    // A damaged file is opened only once more after being set aside; a second failure of any kind
    // stops learning.
    if (result == TOpen::Damaged) {
        if (!SetAside(reason))
            return;
        result = OpenFile(&reason);
    }
    if (result != TOpen::Ok)
        Stop(reason);
}

TLearningStore::~TLearningStore()
{
    // Unwritten training is written before Close removes the connection.
    if (Writable && HasPending())
        Flush();
    Close();
}

qint32 TLearningStore::CurrentDay()
{
    // A Julian day number, so days apart are a plain subtraction: the expiry cut-off is Today -
    // ExpiryDays.
    return qint32(QDate::currentDate().toJulianDay());
}

QStringList TLearningStore::TakeMessages()
{
    QStringList taken;
    taken.swap(Messages);
    return taken;
}

void TLearningStore::Close()
{
    {
        // The handle lives in its own block so it is destroyed before removeDatabase, which Qt
        // expects of a connection being removed.
        QSqlDatabase db = QSqlDatabase::database(Connection, false);
        if (db.isValid())
            db.close();
    }
    if (QSqlDatabase::contains(Connection))
        QSqlDatabase::removeDatabase(Connection);
}

void TLearningStore::Stop(const QString &reason)
{
    // From here Train returns Stopped and Flush returns false; the counts already in memory stay
    // for scoring.
    Writable = false;
    Messages.append(
        QStringLiteral("Learning stopped: %1. Screening goes on with what was learned so far.").arg(reason));
}

TLearningStore::TOpen TLearningStore::OpenFile(QString *reason)
{
    // Memory is emptied first, so a reopen after SetAside starts from nothing; Writable stays
    // false until every step below has succeeded.
    Tokens.Clear();
    TrainedIds.clear();
    SpamTotal = HamTotal = 0;
    Writable = false;
    // The counts tell much about whom the user writes with: only the user may read them.
    QFile file(FilePath);
    const QFile::Permissions privateMode = QFile::ReadOwner | QFile::WriteOwner;
    if (!file.exists()) {
        // NewOnly creates the file only if it is still absent, with owner-only read and write from
        // the start.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, privateMode)) {
            *reason = QStringLiteral("cannot create %1: %2").arg(Native(FilePath), file.errorString());
            return TOpen::Failed;
        }
        file.close();
    } else if (file.permissions() & ~(privateMode | QFile::ReadUser | QFile::WriteUser)) {
        // An existing file keeps only owner read and write once it has any wider bit.
        file.setPermissions(privateMode);
    }

    QSqlDatabase db = QSqlDatabase::addDatabase(QLatin1String(Driver), Connection);
    db.setDatabaseName(FilePath);
    // Another connection's lock is waited on for up to BusyTimeoutMs before a statement fails.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    if (!db.open()) {
        *reason = QStringLiteral("cannot open %1: %2").arg(Native(FilePath), db.lastError().text());
        return TOpen::Failed;
    }
    QSqlQuery q(db);
    const auto failed = [&](const QString &what) {
        *reason = QStringLiteral("cannot %1 %2: %3").arg(what, Native(FilePath), q.lastError().text());
        // Damage codes lead the caller to set the file aside; any other error is a plain failure.
        return IsDamage(q.lastError()) ? TOpen::Damaged : TOpen::Failed;
    };
    // The counts are read once into memory and what changed is written in one transaction a
    // flush: SQLite's own page cache (2 MB by default) would hold pages used once, for as long as
    // the program runs.
    if (!q.exec(QStringLiteral("PRAGMA cache_size = -%1").arg(PageCacheKiB)))
        return failed(QStringLiteral("read"));
    // quick_check answers a single "ok" row when it finds nothing; otherwise its first row
    // describes a problem, and the file counts as damaged.
    if (!q.exec(QStringLiteral("PRAGMA quick_check")) || !q.next())
        return failed(QStringLiteral("read"));
    if (q.value(0).toString() != QLatin1String("ok")) {
        *reason = QStringLiteral("its check found: %1").arg(q.value(0).toString());
        return TOpen::Damaged;
    }
    // Releases the check's statement before the setup transaction begins.
    q.finish();

    // The tables, and the expiry of what was not seen for long, in one transaction; a store that
    // cannot take it is read, and learning stops.
    const QString cutoff = QString::number(Today - ExpiryDays);
    const QStringList setup = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS tokens (hash INTEGER PRIMARY KEY, token BLOB NOT NULL, "
                       "spam INTEGER NOT NULL, ham INTEGER NOT NULL, day INTEGER NOT NULL)"),
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS messages (uid BLOB PRIMARY KEY, unwanted INTEGER NOT NULL, "
            "day INTEGER NOT NULL, tokens BLOB NOT NULL)"),
        QStringLiteral("INSERT OR IGNORE INTO meta (key, value) VALUES ('format', '%1')")
            .arg(QLatin1String(Format)),
        QStringLiteral("DELETE FROM tokens WHERE day < %1").arg(cutoff),
        QStringLiteral("DELETE FROM messages WHERE day < %1").arg(cutoff),
    };
    // Each statement runs only while all before it succeeded, and the commit only when they all
    // did.
    bool writable = db.transaction();
    for (const QString &statement : setup) {
        if (!writable)
            break;
        writable = q.exec(statement);
    }
    writable = writable && db.commit();
    QString writeError;
    // A damaged file is set aside at once. Any other write failure is kept in writeError while
    // reading goes on, so the counts load even from a file that cannot be written.
    if (!writable) {
        const QSqlError error = q.lastError().isValid() ? q.lastError() : db.lastError();
        db.rollback();
        if (IsDamage(error)) {
            *reason = QStringLiteral("cannot write %1: %2").arg(Native(FilePath), error.text());
            return TOpen::Damaged;
        }
        writeError = error.text();
    }

    if (!q.exec(QStringLiteral("SELECT value FROM meta WHERE key = 'format'")))
        return failed(QStringLiteral("read"));
    // A missing format row passes; only a different value sets the file aside.
    if (q.next() && q.value(0).toString() != QLatin1String(Format)) {
        *reason =
            QStringLiteral("it has a layout this version does not know (%1)").arg(q.value(0).toString());
        return TOpen::Damaged;
    }
    if (!q.exec(QStringLiteral("SELECT key, value FROM meta WHERE key IN ('spam', 'ham')")))
        return failed(QStringLiteral("read"));
    while (q.next())
        (q.value(0).toString() == QLatin1String("spam") ? SpamTotal : HamTotal) = q.value(1).toUInt();
    // Rows are read once in order, so the driver need not keep those already passed.
    q.setForwardOnly(true);
    // Which messages the file has trained, by a hash of their ids: a decision about a message it
    // never saw (nearly every one) is then told apart without a query, so "Remove Checked" on a
    // large review does not make one query per row.
    if (!q.exec(QStringLiteral("SELECT uid FROM messages")))
        return failed(QStringLiteral("read"));
    while (q.next())
        TrainedIds.insert(HeaderTokens::HashToken(q.value(0).toByteArray()));
    if (!q.exec(QStringLiteral("SELECT hash, spam, ham, day FROM tokens")))
        return failed(QStringLiteral("read"));
    while (q.next()) {
        // Loaded tokens are marked as in the file, so Flush updates their rows instead of
        // inserting them.
        TCounts &c = Tokens.Insert(HeaderTokens::TTokenHash(q.value(0).toLongLong()));
        c.Spam = q.value(1).toUInt();
        c.Ham = q.value(2).toUInt();
        Tokens.Age(c) = {q.value(3).toInt(), true};
    }
    // Catches an error that ended a row loop early, which next() alone reports as the end.
    if (q.lastError().isValid())
        return failed(QStringLiteral("read"));
    // The counts are loaded for scoring, but the constructor stops learning on this result.
    if (!writable) {
        *reason = QStringLiteral("cannot write %1: %2").arg(Native(FilePath), writeError);
        return TOpen::Failed;
    }
    Writable = true;
    return TOpen::Ok;
}

bool TLearningStore::SetAside(const QString &reason)
{
    Close();
    Tokens.Clear();
    TrainedIds.clear();
    SpamTotal = HamTotal = 0;
    QString aside = FilePath + QStringLiteral(".damaged-") +
                    QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // A name already taken gets ~2, then ~3: cutting at '~' drops the last suffix, so "...~2"
    // becomes "...~3" and not "...~2~3".
    for (int n = 2; QFile::exists(aside); ++n)
        aside = aside.section(QLatin1Char('~'), 0, 0) + QStringLiteral("~%1").arg(n);
    // On false the caller must not reopen: the damaged file still sits at FilePath.
    if (!QFile::rename(FilePath, aside)) {
        Stop(QStringLiteral("the store %1 is damaged (%2) and cannot be set aside")
                 .arg(Native(FilePath), reason));
        return false;
    }
    // A journal left by a crash belongs to the damaged file, not to the fresh one.
    const QString journal = FilePath + QStringLiteral("-journal");
    // A failed rename of the journal is ignored; only the database file's rename decides the
    // result.
    if (QFile::exists(journal))
        QFile::rename(journal, aside + QStringLiteral("-journal"));
    Messages.append(
        QStringLiteral("The learning store %1 was damaged (%2). It was set aside as %3, and learning "
                       "starts afresh.")
            .arg(Native(FilePath), reason, Native(aside)));
    return true;
}

bool TLearningStore::LoadMessage(const QByteArray &uid, TMessage *message)
{
    // Unflushed training is looked up first, since the file does not have it yet.
    const auto pending = PendingMessages.constFind(uid);
    if (pending != PendingMessages.cend()) {
        *message = *pending;
        return true;
    }
    // The hash set turns away, without a query, a message never trained; a hash collision costs
    // only a query that finds no row.
    if (!TrainedIds.contains(HeaderTokens::HashToken(uid)))
        return false;
    QSqlDatabase db = QSqlDatabase::database(Connection, false);
    if (!db.isOpen())
        return false;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT unwanted, day, tokens FROM messages WHERE uid = ?"));
    q.addBindValue(uid);
    if (!q.exec() || !q.next())
        return false;
    message->Unwanted = q.value(0).toInt() != 0;
    message->Day = q.value(1).toInt();
    message->Hashes = UnpackHashes(q.value(2).toByteArray());
    return true;
}

int TLearningStore::Label(const QByteArray &uid)
{
    TMessage message;
    // -1 for a message never trained, 0 for wanted, 1 for unwanted.
    return LoadMessage(uid, &message) ? int(message.Unwanted) : -1;
}

void TLearningStore::Count(const QList<HeaderTokens::TTokenHash> &hashes, bool unwanted, int delta)
{
    for (const HeaderTokens::TTokenHash h : hashes) {
        TCounts *it = Tokens.Find(h);
        if (!it)
            continue; // expired since
        quint32 &n = unwanted ? it->Spam : it->Ham;
        // Taking one from zero leaves zero instead of wrapping around to 4294967295.
        n = delta < 0 && n == 0 ? 0 : n + delta;
        Dirty.insert(h);
    }
    quint32 &total = unwanted ? SpamTotal : HamTotal;
    total = delta < 0 && total == 0 ? 0 : total + delta;
    TotalsDirty = true;
}

TLearningStore::TTrainResult TLearningStore::Train(const QByteArray &uid,
                                                   const HeaderTokens::TTokenList &tokens, bool unwanted)
{
    QList<HeaderTokens::TTokenHash> hashes;
    hashes.reserve(tokens.Size());
    for (qsizetype i = 0; i < tokens.Size(); ++i)
        hashes.append(tokens.Hash(i));
    // The token texts go along by index, so tokens new to the store get their readable text.
    return TrainHashes(uid, &hashes, unwanted, [&tokens](qsizetype i) { return tokens.Text(i); });
}

TLearningStore::TTrainResult
TLearningStore::Train(const QByteArray &uid, const QList<HeaderTokens::TTokenHash> &hashes, bool unwanted)
{
    // Hashes only: tokens new to the file are written under the "#" hex name Flush gives them.
    return TrainHashes(uid, &hashes, unwanted, [](qsizetype) { return QByteArrayView(); });
}

TLearningStore::TTrainResult TLearningStore::Relabel(const QByteArray &uid, bool unwanted)
{
    // With no hashes, only a message trained before can move; any other returns Unknown.
    return TrainHashes(uid, nullptr, unwanted, [](qsizetype) { return QByteArrayView(); });
}

TLearningStore::TTrainResult
TLearningStore::TrainHashes(const QByteArray &uid, const QList<HeaderTokens::TTokenHash> *hashes,
                            bool unwanted, const std::function<QByteArrayView(qsizetype)> &textOf)
{
    if (!Writable)
        return TTrainResult::Stopped;
    TMessage old;
    const bool known = LoadMessage(uid, &old);
    if (!hashes && !known)
        return TTrainResult::Unknown;
    // A decision already recorded changes nothing, so repeating one never counts a message twice.
    if (known && old.Unwanted == unwanted)
        return TTrainResult::Unchanged;
    if (known)
        Count(old.Hashes, old.Unwanted, -1);

    TMessage message;
    message.Unwanted = unwanted;
    message.Day = Today;
    // Without new tokens the message keeps the ones it was trained with.
    message.Hashes = hashes ? *hashes : old.Hashes;
    for (qsizetype i = 0; i < message.Hashes.size(); ++i) {
        const HeaderTokens::TTokenHash h = message.Hashes.at(i);
        // Insert makes a zero entry for a token not yet known.
        TCounts &c = Tokens.Insert(h);
        ++(unwanted ? c.Spam : c.Ham);
        TTokenAge &age = Tokens.Age(c);
        // The day is refreshed on every training, so expiry counts from a token's last use.
        age.Day = Today;
        // The text is for people reading the file. A token kept only by its hash is named by it when
        // it is written: a large review trains tens of thousands of them, and a name each until then
        // would cost more than their counts.
        if (!age.InFile && !NewTexts.contains(h)) {
            const QByteArrayView text = textOf(i);
            if (!text.isEmpty())
                NewTexts.insert(h, text.toByteArray());
        }
        Dirty.insert(h);
    }
    ++(unwanted ? SpamTotal : HamTotal);
    TotalsDirty = true;
    // Held until Flush writes it; LoadMessage finds it here meanwhile.
    PendingMessages.insert(uid, message);
    TrainedIds.insert(HeaderTokens::HashToken(uid));
    return known ? TTrainResult::Moved : TTrainResult::Trained;
}

bool TLearningStore::Flush()
{
    if (!Writable)
        return false;
    if (!HasPending())
        return true;
    QSqlError error;
    QList<HeaderTokens::TTokenHash> inserted, removed;
    {
        QSqlDatabase db = QSqlDatabase::database(Connection, false);
        // Every statement is prepared once and rebound per row, all inside this one transaction.
        bool ok = db.transaction();
        if (!ok)
            error = db.lastError();
        QSqlQuery insert(db), update(db), remove(db), record(db), meta(db);
        // After the first failure the rest are skipped, so error holds the first cause.
        const auto run = [&](QSqlQuery &q) {
            if (ok && !q.exec()) {
                ok = false;
                error = q.lastError();
            }
        };
        if (ok) {
            insert.prepare(QStringLiteral("INSERT OR REPLACE INTO tokens (hash, token, spam, ham, day) "
                                          "VALUES (?, ?, ?, ?, ?)"));
            update.prepare(QStringLiteral("UPDATE tokens SET spam = ?, ham = ?, day = ? WHERE hash = ?"));
            remove.prepare(QStringLiteral("DELETE FROM tokens WHERE hash = ?"));
            record.prepare(QStringLiteral("INSERT OR REPLACE INTO messages (uid, unwanted, day, tokens) "
                                          "VALUES (?, ?, ?, ?)"));
            meta.prepare(QStringLiteral("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)"));
        }
        for (auto h = Dirty.cbegin(); ok && h != Dirty.cend(); ++h) {
            const TCounts *it = std::as_const(Tokens).Find(*h);
            if (!it)
                continue;
            const TTokenAge &age = std::as_const(Tokens).Age(*it);
            const qint64 key = qint64(*h);
            // A token whose counts fell to zero loses its row, or is never written if it was new;
            // it leaves memory only after the commit.
            if (it->Spam == 0 && it->Ham == 0) {
                removed.append(*h);
                if (!age.InFile)
                    continue;
                remove.addBindValue(key);
                run(remove);
            } else if (age.InFile) {
                update.addBindValue(it->Spam);
                update.addBindValue(it->Ham);
                update.addBindValue(age.Day);
                update.addBindValue(key);
                run(update);
            } else {
                inserted.append(*h);
                insert.addBindValue(key);
                const QByteArray text = NewTexts.value(*h);
                // A token kept only by its hash is named "#" and its hash in hexadecimal.
                insert.addBindValue(text.isEmpty() ? "#" + QByteArray::number(*h, 16) : text);
                insert.addBindValue(it->Spam);
                insert.addBindValue(it->Ham);
                insert.addBindValue(age.Day);
                run(insert);
            }
        }
        for (auto m = PendingMessages.cbegin(); ok && m != PendingMessages.cend(); ++m) {
            record.addBindValue(m.key());
            record.addBindValue(int(m->Unwanted));
            record.addBindValue(m->Day);
            record.addBindValue(PackHashes(m->Hashes));
            run(record);
        }
        // Both totals are rewritten at every flush, whether or not they changed.
        for (const auto &[key, value] : {std::pair{"spam", SpamTotal}, std::pair{"ham", HamTotal}}) {
            meta.addBindValue(QString::fromLatin1(key));
            meta.addBindValue(QString::number(value));
            run(meta);
        }
        if (ok && !db.commit()) {
            ok = false;
            error = db.lastError();
        }
        if (!ok)
            db.rollback();
    }
    // A damaged file is set aside with everything pending dropped, then reopened fresh; any other
    // error stops learning. Either way the changes are not in the file, and false is returned.
    if (error.isValid()) {
        if (IsDamage(error) && SetAside(error.text())) {
            Dirty.clear();
            NewTexts.clear();
            PendingMessages.clear();
            TotalsDirty = false;
            QString reason;
            if (OpenFile(&reason) != TOpen::Ok)
                Stop(reason);
        } else {
            Stop(QStringLiteral("cannot write %1: %2").arg(Native(FilePath), error.text()));
        }
        return false;
    }
    // Memory changes only after a commit, so a rolled-back insert is still inserted, not updated,
    // next time.
    for (const HeaderTokens::TTokenHash h : inserted) {
        Tokens.Age(Tokens.Insert(h)).InFile = true;
        NewTexts.remove(h);
    }
    for (const HeaderTokens::TTokenHash h : removed) {
        Tokens.Remove(h);
        NewTexts.remove(h);
    }
    Dirty.clear();
    PendingMessages.clear();
    TotalsDirty = false;
    return true;
}

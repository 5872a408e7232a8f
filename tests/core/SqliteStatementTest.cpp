// The statement guard, the prepared-statement set and the RAII transaction on
// real SQLite files: reset after use (also after an exception), prepare once
// and finalize, commit, rollback on exception and scope exit, nesting as a
// savepoint, and the write lock of an immediate transaction.
#include "core/SqliteStatement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/Dom.h"
#include "core/SqliteDatabase.h"
#include "core/SqliteTransaction.h"
#include "tests/core/TestUtil.h"

using namespace OrvCore;
using OrvTest::TempDir;

namespace {

// Converts the UTF-8 paths and texts of the tests into the wxString the database wrapper takes.
wxString W(const std::string& s)
{
    return wxString::FromUTF8(s);
}

// Runs a one-value query and returns its first column as a 64-bit integer, or -1 when the query
// yields no row, so a missing row shows up as a plain mismatch in the expectation.
long long Count(CSqliteDatabase& db, const wxString& sql = "SELECT count(*) FROM t;")
{
    wxSQLite3ResultSet rs = db.Db().ExecuteQuery(sql);
    return rs.NextRow() ? rs.GetInt64(0).GetValue() : -1;
}

// A WAL database t(id INTEGER PRIMARY KEY, v) with no rows, opened on db.
void OpenTable(CSqliteDatabase& db, const std::string& path)
{
    ASSERT_TRUE(db.Open(W(path), CSqliteDatabase::SyncNormal, WXSQLITE_JOURNALMODE_WAL, true, false));
    // IF NOT EXISTS lets the set test reopen its file with this same helper and find the row it
    // wrote earlier, instead of failing on the existing table.
    db.Db().ExecuteUpdate("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT);");
}

// Whether another connection could take the write lock right now (busy timeout 0).
bool OtherConnectionCanWrite(const std::string& path)
{
    // The isolated settings only serve to give this second connection a busy timeout of 0, so a
    // held lock fails at once with SQLITE_BUSY instead of being waited out.
    CDom dom = CDom::CreateIsolated();
    dom.Set("app.sqlite.busyTimeoutMs", 0LL);
    CSqliteDatabase other(dom, "orv.test.sqlite.other");
    // If the second connection cannot even open the file, the helper reports that it cannot write.
    if (!other.Open(W(path), CSqliteDatabase::SyncNormal, WXSQLITE_JOURNALMODE_WAL, false, false))
        return false;
    try {
        // Begin(true) asks for the write lock at once; getting it means no other connection holds
        // it, and the rollback releases it again before the helper returns.
        other.Begin(true);
        other.Rollback();
        return true;
    } catch (const wxSQLite3Exception& e) {
        // SQLite's extended result codes keep the primary code in their low 8 bits, so masking
        // with 0xff matches any variant of SQLITE_BUSY.
        EXPECT_EQ(e.GetErrorCode() & 0xff, SQLITE_BUSY) << e.GetMessage();
        return false;
    }
}

}  // namespace

// ---- the guard

TEST(SqliteStatementUse, ResetsAndClearsBindingsWhateverEndsTheUse)
{
    TempDir dir;
    CSqliteDatabase db(CDom::CreateIsolated(), "orv.test.sqlite");
    OpenTable(db, dir / "use.db");
    db.Db().ExecuteUpdate("INSERT INTO t(v) VALUES('a'),('b'),('c');");
    // The parameter appears twice: bound to 'b' it counts 1 row, left NULL it counts all 3, which
    // is how the check below tells a cleared binding from a kept one.
    wxSQLite3Statement select = db.Db().PrepareStatement("SELECT count(*) FROM t WHERE v=?1 OR ?1 IS NULL;");

    struct Case
    {
        const char* name;
        bool throwAfterStep;
    } cases[] = {{"normal end", false}, {"exception after the step", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The guard holds the statement for this scope; leaving the scope, normally or by the
            // throw below, has to reset it and clear its bindings.
            CSqliteStatementUse use(select);
            use->Bind(1, wxString("b"));
            // The result set is still open at the end of the scope, so the guard must reset a
            // statement that is in the middle of its rows.
            wxSQLite3ResultSet rows = use->ExecuteQuery();
            ASSERT_TRUE(rows.NextRow());
            EXPECT_EQ(rows.GetInt(0), 1);
            if (c.throwAfterStep) throw std::runtime_error("the use failed");
        } catch (const std::runtime_error&) {
        }
        // Reset: a fresh use runs from the start; cleared: ?1 is NULL again.
        wxSQLite3ResultSet rows = select.ExecuteQuery();
        ASSERT_TRUE(rows.NextRow());
        EXPECT_EQ(rows.GetInt(0), 3) << "the binding was not cleared";
        // Resetting here gives the next case a statement that starts from the beginning.
        select.Reset();
    }
}

TEST(SqliteStatementUse, AFailedStepDoesNotThrowFromTheGuard)
{
    TempDir dir;
    CSqliteDatabase db(CDom::CreateIsolated(), "orv.test.sqlite");
    OpenTable(db, dir / "fail.db");
    // The UNIQUE column makes the second insert of the same key fail inside ExecuteUpdate.
    db.Db().ExecuteUpdate("CREATE TABLE u(k TEXT UNIQUE);");
    wxSQLite3Statement insert = db.Db().PrepareStatement("INSERT INTO u(k) VALUES(?1);");
    // On i == 1 the guard's destructor runs while the exception unwinds the stack; an exception
    // thrown from it then would terminate the program, so reaching the catch shows the guard stays
    // quiet.
    for (int i = 0; i < 2; ++i) {
        try {
            CSqliteStatementUse use(insert);
            use->Bind(1, wxString("same"));
            use->ExecuteUpdate();
            EXPECT_EQ(i, 0) << "the second insert must fail";
        } catch (const wxSQLite3Exception& e) {
            EXPECT_EQ(i, 1) << e.GetMessage();
        }
    }
    // The statement is usable again after the failure.
    CSqliteStatementUse use(insert);
    use->Bind(1, wxString("other"));
    // One changed row shows the statement was reset and rebound after the failed step.
    EXPECT_EQ(use->ExecuteUpdate(), 1);
}

// ---- the set

enum class TestStatement
{
    Count,
    Insert,
    // Its text names a table that does not exist yet, so preparing it throws.
    Bad,
    Size
};

TEST(SqliteStatementSet, PreparesOnceKeepsThePreparedOnesAndFinalizes)
{
    TempDir dir;
    CSqliteDatabase db(CDom::CreateIsolated(), "orv.test.sqlite");
    OpenTable(db, dir / "set.db");
    using Set = CSqliteStatementSet<TestStatement, TestStatement::Size>;
    Set set;
    EXPECT_EQ(set.Get(TestStatement::Count), nullptr);
    std::vector<wxString> texts = {"SELECT count(*) FROM t;", "INSERT INTO t(v) VALUES(?1);",
                                   "SELECT * FROM no_such_table;"};
    EXPECT_THROW(set.Prepare(db.Db(), texts), wxSQLite3Exception);
    EXPECT_FALSE(set.IsPrepared());
    // The statements before the failing one stay prepared although Prepare threw, and IsPrepared
    // stays false until every entry is.
    wxSQLite3Statement* count = set.Get(TestStatement::Count);
    ASSERT_NE(count, nullptr);
    ASSERT_NE(set.Get(TestStatement::Insert), nullptr);
    EXPECT_EQ(set.Get(TestStatement::Bad), nullptr);

    // Once the table exists the second Prepare succeeds; the unchanged pointer for Count shows
    // that entries already prepared are kept.
    db.Db().ExecuteUpdate("CREATE TABLE no_such_table(x);");
    set.Prepare(db.Db(), texts);
    EXPECT_TRUE(set.IsPrepared());
    EXPECT_EQ(set.Get(TestStatement::Count), count) << "a prepared statement was prepared again";
    {
        CSqliteStatementUse use(*set.Get(TestStatement::Insert));
        use->Bind(1, wxString("x"));
        use->ExecuteUpdate();
    }
    // One text for three slots is refused with an exception.
    EXPECT_THROW(set.Prepare(db.Db(), {"SELECT 1;"}), wxSQLite3Exception);  // wrong number of texts

    set.Finalize();
    EXPECT_EQ(set.Get(TestStatement::Count), nullptr);
    // Nothing keeps the connection busy: it closes cleanly and the row is there.
    db.Close();
    CSqliteDatabase again(CDom::CreateIsolated(), "orv.test.sqlite");
    OpenTable(again, dir / "set.db");
    // The insert ran without a transaction, so it was committed at once and survives the close and
    // reopen.
    EXPECT_EQ(Count(again), 1);
}

// ---- the transaction

TEST(SqliteTransaction, CommitsOrRollsBackAtTheEndOfItsScope)
{
    struct Case
    {
        const char* name;
        CSqliteTransaction::Kind kind;
        bool commit;
        bool throwInside;
        long long rowsAfter;
    } cases[] = {
        {"immediate, committed", CSqliteTransaction::Immediate, true, false, 1},
        {"deferred, committed", CSqliteTransaction::Deferred, true, false, 1},
        {"immediate, scope left without commit", CSqliteTransaction::Immediate, false, false, 0},
        {"deferred, exception", CSqliteTransaction::Deferred, false, true, 0},
        {"immediate, exception after the insert", CSqliteTransaction::Immediate, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CSqliteDatabase db(CDom::CreateIsolated(), "orv.test.sqlite");
        OpenTable(db, dir / "tx.db");
        try {
            // At the outermost level a transaction is a real BEGIN, not a savepoint, whatever its
            // kind.
            CSqliteTransaction transaction(db, c.kind);
            EXPECT_FALSE(transaction.IsSavepoint());
            EXPECT_TRUE(db.IsInTransaction());
            db.Db().ExecuteUpdate("INSERT INTO t(v) VALUES('x');");
            // The exception leaves the scope without Commit, so the destructor has to roll back
            // the insert.
            if (c.throwInside) throw wxSQLite3Exception(SQLITE_ERROR, "failed inside");
            if (c.commit) transaction.Commit();
            // Commit ends the transaction at once; without it the transaction stays open until the
            // scope ends.
            EXPECT_EQ(db.IsInTransaction(), !c.commit);
        } catch (const wxSQLite3Exception&) {
            EXPECT_TRUE(c.throwInside);
        }
        // Whichever way the scope ended, committed or rolled back by the destructor, no
        // transaction may be left open.
        EXPECT_FALSE(db.IsInTransaction());
        EXPECT_EQ(Count(db), c.rowsAfter);
    }
}

TEST(SqliteTransaction, NestedScopeIsASavepointWhoseRollbackKeepsTheOuterWork)
{
    struct Case
    {
        const char* name;
        bool commitInner;
        bool commitOuter;
        std::vector<std::string> rowsAfter;
    } cases[] = {
        {"inner rolled back, outer committed", false, true, {"outer"}},
        {"both committed", true, true, {"inner", "outer"}},
        {"inner committed, outer rolled back", true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CSqliteDatabase db(CDom::CreateIsolated(), "orv.test.sqlite");
        OpenTable(db, dir / "nest.db");
        {
            CSqliteTransaction outer(db);
            db.Db().ExecuteUpdate("INSERT INTO t(v) VALUES('outer');");
            try {
                // A second transaction on a connection that already has one becomes a savepoint.
                CSqliteTransaction inner(db);
                EXPECT_TRUE(inner.IsSavepoint());
                db.Db().ExecuteUpdate("INSERT INTO t(v) VALUES('inner');");
                // Skipping Commit makes the inner destructor roll back to its savepoint only,
                // undoing the 'inner' row and keeping 'outer'.
                if (!c.commitInner) throw std::runtime_error("inner failed");
                inner.Commit();
            } catch (const std::runtime_error&) {
            }
            EXPECT_TRUE(db.IsInTransaction()) << "the inner scope ended the outer transaction";
            // Without Commit the outer destructor rolls back everything, including the inner work
            // committed into its savepoint, hence no rows in the third case.
            if (c.commitOuter) outer.Commit();
        }
        std::vector<std::string> rows;
        // ORDER BY v puts 'inner' before 'outer', the order of the expected vectors.
        wxSQLite3ResultSet rs = db.Db().ExecuteQuery("SELECT v FROM t ORDER BY v;");
        while (rs.NextRow()) rows.push_back(rs.GetString(0).utf8_string());
        EXPECT_EQ(rows, c.rowsAfter);
    }
}

TEST(SqliteTransaction, ImmediateTakesTheWriteLockAndDeferredDoesNot)
{
    TempDir dir;
    const std::string path = dir / "lock.db";
    CSqliteDatabase db(CDom::CreateIsolated(), "orv.test.sqlite");
    OpenTable(db, path);
    {
        // No statement runs inside this deferred transaction, so it never takes a lock and another
        // connection can still write.
        CSqliteTransaction transaction(db, CSqliteTransaction::Deferred);
        EXPECT_TRUE(OtherConnectionCanWrite(path)) << "a deferred transaction locked before its first write";
    }
    {
        // An immediate transaction takes the write lock at BEGIN, before any statement runs.
        CSqliteTransaction transaction(db, CSqliteTransaction::Immediate);
        EXPECT_FALSE(OtherConnectionCanWrite(path)) << "the second connection was not kept out";
    }
    // Both scopes ended without Commit, so their destructors rolled back and released the lock.
    EXPECT_TRUE(OtherConnectionCanWrite(path)) << "the rollback did not release the lock";
}

TEST(SqliteTransaction, RollbackAfterSqliteEndedTheTransactionIsQuiet)
{
    TempDir dir;
    CSqliteDatabase db(CDom::CreateIsolated(), "orv.test.sqlite");
    OpenTable(db, dir / "ended.db");
    CSqliteTransaction outer(db);
    // The inner transaction is a savepoint inside the outer one.
    CSqliteTransaction inner(db);
    db.Db().ExecuteUpdate("INSERT INTO t(v) VALUES('x');");
    // A raw ROLLBACK ends the whole transaction, savepoint included, without either wrapper
    // knowing.
    db.Db().ExecuteUpdate("ROLLBACK;");  // as SQLite does by itself after some errors
    // Neither rollback may throw: the test has no try, so an exception here would fail it.
    inner.Rollback();
    outer.Rollback();
    EXPECT_FALSE(db.IsInTransaction());
    // The insert was undone by the raw ROLLBACK.
    EXPECT_EQ(Count(db), 0);
}

/*
 * Stores entity records in one SQLite table keyed by id, through a single connection and three
 * statements prepared once by Open and reused by Put, Get and Delete. Each of those binds its
 * arguments, steps once and leaves the statement reset through StatementGuard, so the next call
 * can bind again. Fail and Exec collect error text in m_error. Every operation needs a successful
 * Open first, and Begin and Commit bracket a batch of writes in one immediate transaction.
 */
#include "agent/EntityCache.h"

namespace OrvAgent {

namespace {

// Resets a statement however the caller leaves its scope.
struct StatementGuard
{
    sqlite3_stmt* statement;
    // Resetting lets the statement be stepped again with new bindings and ends a SELECT left on
    // SQLITE_ROW. Clearing the bindings keeps one call's values out of the next.
    ~StatementGuard()
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

void BindText(sqlite3_stmt* statement, int index, const std::string& text)
{
    // The explicit byte count keeps embedded NUL bytes, and SQLITE_TRANSIENT makes SQLite copy the
    // text, so the caller's string may go away before the step.
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* statement, int column)
{
    // A NULL column gives an empty string. The length is read after sqlite3_column_text, as SQLite
    // requires, so embedded NULs survive.
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

}  // namespace

CEntityCache::~CEntityCache()
{
    Close();
}

bool CEntityCache::Fail(const char* what)
{
    // Always returns false, so callers can write return Fail(...).
    m_error = std::string(what) + ": " + (m_db ? sqlite3_errmsg(m_db) : "no database");
    return false;
}

bool CEntityCache::Exec(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        m_error = message ? message : "unknown error";
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool CEntityCache::Open(const std::string& path)
{
    Close();
    m_error.clear();
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        Fail(("cannot open " + path).c_str());
        // sqlite3_open_v2 can hand back a handle even when it fails, so Close releases it.
        Close();
        return false;
    }
    // Waits up to 10000 ms for another connection's lock instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(m_db, 10000);
    if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
              "CREATE TABLE IF NOT EXISTS Entities (id INTEGER PRIMARY KEY, type TEXT NOT NULL,"
              " ruleId INTEGER NOT NULL, key TEXT NOT NULL, fastHash TEXT NOT NULL,"
              " fingerprinted INTEGER NOT NULL, attributes TEXT NOT NULL);")) {
        Close();
        return false;
    }
    if (sqlite3_prepare_v2(m_db, "INSERT OR REPLACE INTO Entities VALUES (?1,?2,?3,?4,?5,?6,?7);", -1, &m_put,
                           nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(m_db,
                           "SELECT id, type, ruleId, key, fastHash, fingerprinted, attributes FROM Entities "
                           "WHERE id=?1;",
                           -1, &m_get, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(m_db, "DELETE FROM Entities WHERE id BETWEEN ?1 AND ?2;", -1, &m_delete,
                           nullptr) != SQLITE_OK) {
        Fail("cannot prepare the entity cache");
        Close();
        return false;
    }
    return true;
}

void CEntityCache::Close()
{
    // Statements must be finalized before sqlite3_close, which otherwise reports SQLITE_BUSY.
    // Finalizing a null statement does nothing, so Close is harmless after a partial Open or a
    // second call.
    for (sqlite3_stmt** statement : {&m_put, &m_get, &m_delete}) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    if (m_db) sqlite3_close(m_db);
    m_db = nullptr;
}

bool CEntityCache::Put(const CachedEntity& entity)
{
    if (!m_put) return Fail("entity cache");
    StatementGuard guard{m_put};
    sqlite3_bind_int64(m_put, 1, entity.id);
    BindText(m_put, 2, entity.type);
    sqlite3_bind_int64(m_put, 3, entity.ruleId);
    BindText(m_put, 4, entity.key);
    BindText(m_put, 5, entity.fastHash);
    sqlite3_bind_int64(m_put, 6, entity.fingerprinted);
    BindText(m_put, 7, entity.attributesJson);
    if (sqlite3_step(m_put) != SQLITE_DONE) return Fail("cannot store an entity");
    return true;
}

bool CEntityCache::Get(long long id, CachedEntity& entity)
{
    // Cleared first, so a false return with an empty LastError means the id is absent rather than
    // a failure.
    m_error.clear();
    if (!m_get) return Fail("entity cache");
    StatementGuard guard{m_get};
    sqlite3_bind_int64(m_get, 1, id);
    int rc = sqlite3_step(m_get);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return Fail("cannot read an entity");
    entity.id = sqlite3_column_int64(m_get, 0);
    entity.type = ColumnText(m_get, 1);
    entity.ruleId = sqlite3_column_int64(m_get, 2);
    entity.key = ColumnText(m_get, 3);
    entity.fastHash = ColumnText(m_get, 4);
    entity.fingerprinted = sqlite3_column_int64(m_get, 5);
    entity.attributesJson = ColumnText(m_get, 6);
    return true;
}

bool CEntityCache::Delete(long long firstId, long long lastId)
{
    if (!m_delete) return Fail("entity cache");
    StatementGuard guard{m_delete};
    // BETWEEN includes both ends: Delete(5, 7) removes ids 5, 6 and 7, and a firstId above lastId
    // matches nothing.
    sqlite3_bind_int64(m_delete, 1, firstId);
    sqlite3_bind_int64(m_delete, 2, lastId);
    if (sqlite3_step(m_delete) != SQLITE_DONE) return Fail("cannot delete entities");
    return true;
}

bool CEntityCache::Begin()
{
    // IMMEDIATE takes the write lock at once, so a competing writer waits on the busy timeout here
    // rather than failing later inside the batch.
    return m_db ? Exec("BEGIN IMMEDIATE;") : Fail("entity cache");
}

bool CEntityCache::Commit()
{
    return m_db ? Exec("COMMIT;") : Fail("entity cache");
}

}  // namespace OrvAgent

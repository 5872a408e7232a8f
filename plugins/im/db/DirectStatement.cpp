// CDirectStatement: a statement on the SQLite handle beneath a wxSQLite3 connection.
#include "plugins/im/db/DirectStatement.h"

#include <sqlite3.h>

namespace OrvPluginIm {

namespace {

// wxSQLite3 keeps the handle to itself (a protected member); a pointer to
// that member taken through a derived class reaches it on any connection.
struct HandleAccess : wxSQLite3Database
{
    // Yields null when the connection has no handle; the constructor turns that into an exception.
    static sqlite3* Of(wxSQLite3Database& db)
    {
        return static_cast<sqlite3*>((db.*(&HandleAccess::GetDatabaseHandle))());
    }
};

}  // namespace

CDirectStatement::CDirectStatement(wxSQLite3Database& db, const wxString& sql)
{
    m_db = db.IsOpen() ? HandleAccess::Of(db) : nullptr;
    if (!m_db)
        throw wxSQLite3Exception(WXSQLITE_ERROR, wxT("preparing a statement: the database is not open"));
    // The UTF-8 buffer must outlive the prepare call; length -1 makes SQLite read up to its
    // terminating NUL.
    const wxScopedCharBuffer text = sql.utf8_str();
    const int rc = sqlite3_prepare_v2(m_db, text.data(), -1, &m_statement, nullptr);
    if (rc != SQLITE_OK) {
        const wxString message = wxString::FromUTF8(sqlite3_errmsg(m_db));
        // On failure m_statement is null or partial, and finalizing null does nothing, so this
        // always leaves no statement behind.
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
        throw wxSQLite3Exception(rc, message);
    }
}

CDirectStatement::~CDirectStatement()
{
    sqlite3_finalize(m_statement);
}

// Turns any non-OK bind result into an exception carrying the connection's current error text.
void CDirectStatement::Check(int rc, const char* what)
{
    if (rc == SQLITE_OK) return;
    throw wxSQLite3Exception(
        rc, wxString::FromAscii(what) + wxT(": ") + wxString::FromUTF8(sqlite3_errmsg(m_db)));
}

void CDirectStatement::BindInt64(int index, long long value)
{
    Check(sqlite3_bind_int64(m_statement, index, value), "binding an integer");
}

void CDirectStatement::BindNull(int index)
{
    Check(sqlite3_bind_null(m_statement, index), "binding NULL");
}

void CDirectStatement::BindText(int index, const std::string& utf8)
{
    // SQLITE_STATIC: SQLite keeps the pointer without copying, so the string must stay alive until
    // Execute has run.
    Check(sqlite3_bind_text(m_statement, index, utf8.c_str(), -1, SQLITE_STATIC), "binding a text");
}

void CDirectStatement::BindBlob(int index, const void* data, size_t size)
{
    // A null pointer would bind NULL; pointing at a dummy byte with size 0 binds an empty blob
    // instead.
    static const unsigned char empty = 0;
    Check(sqlite3_bind_blob(m_statement, index, size ? data : &empty, static_cast<int>(size), SQLITE_STATIC),
          "binding a blob");
}

int CDirectStatement::Execute()
{
    // Result rows are stepped through and dropped, so a statement that returns rows still runs to
    // completion.
    int rc = sqlite3_step(m_statement);
    while (rc == SQLITE_ROW) rc = sqlite3_step(m_statement);
    // Read before the reset; for a non-modifying statement it is the count left by the
    // connection's last INSERT, UPDATE or DELETE.
    const int changes = sqlite3_changes(m_db);
    // After a failed step, reset returns the statement's error code.
    const int reset = sqlite3_reset(m_statement);
    if (rc != SQLITE_DONE) {
        const wxString message = wxString::FromUTF8(sqlite3_errmsg(m_db));
        sqlite3_clear_bindings(m_statement);
        throw wxSQLite3Exception(reset != SQLITE_OK ? reset : rc, message);
    }
    // Parameters go back to NULL, so the statement can be bound and executed again.
    sqlite3_clear_bindings(m_statement);
    return changes;
}

long long CDirectStatement::LastInsertRowId() const
{
    // The connection's most recent insert, which may be from another statement.
    return sqlite3_last_insert_rowid(m_db);
}

}  // namespace OrvPluginIm

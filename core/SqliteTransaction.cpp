// CSqliteTransaction: a transaction or savepoint that rolls back unless committed.
#include "core/SqliteTransaction.h"

#include <atomic>

#include "core/Log.h"
#include "core/SqliteDatabase.h"

namespace OrvCore {

namespace {
// Savepoint names only need to differ among the open savepoints of one
// connection; a process-wide counter makes them differ everywhere.
std::atomic<unsigned long long> s_savepointNumber{0};
}  // namespace

CSqliteTransaction::CSqliteTransaction(CSqliteDatabase& db, Kind kind)
    : m_db(db.Db()), m_logName(db.GetName())
{
    Begin(kind);
}

CSqliteTransaction::CSqliteTransaction(wxSQLite3Database& db, const wxString& logName, Kind kind)
    : m_db(db), m_logName(logName)
{
    Begin(kind);
}

void CSqliteTransaction::Begin(Kind kind)
{
    if (m_db.GetAutoCommit()) {
        m_db.ExecuteUpdate(kind == Immediate ? "BEGIN IMMEDIATE;" : "BEGIN DEFERRED;");
    } else {
        const wxString name = wxString::Format("orv_savepoint_%llu", ++s_savepointNumber);
        m_db.ExecuteUpdate("SAVEPOINT " + name + ";");
        m_savepoint = name;
    }
    m_active = true;
}

CSqliteTransaction::~CSqliteTransaction()
{
    Rollback();
}

void CSqliteTransaction::Commit()
{
    if (!m_active) return;
    m_db.ExecuteUpdate(IsSavepoint() ? "RELEASE " + m_savepoint + ";" : wxString("COMMIT;"));
    m_active = false;
}

void CSqliteTransaction::Rollback()
{
    if (!m_active) return;
    m_active = false;
    // SQLite may have rolled the whole transaction back already (a full disk,
    // an interrupt); then neither the transaction nor the savepoint exists.
    try {
        if (!m_db.IsOpen() || m_db.GetAutoCommit()) return;
        if (IsSavepoint()) {
            m_db.ExecuteUpdate("ROLLBACK TO " + m_savepoint + ";");
            m_db.ExecuteUpdate("RELEASE " + m_savepoint + ";");
        } else {
            m_db.ExecuteUpdate("ROLLBACK;");
        }
    } catch (const wxSQLite3Exception& e) {
        Report(e.GetMessage());
    } catch (...) {
        Report("unexpected error");
    }
}

void CSqliteTransaction::Report(const wxString& error) noexcept
{
    try {
        LogError(m_logName,
                 "cannot roll back " +
                     (IsSavepoint() ? "to the savepoint " + m_savepoint : wxString("the transaction")) +
                     ": " + error);
    } catch (...) {
        // Logging is best effort here: a rollback must never throw.
    }
}

}  // namespace OrvCore

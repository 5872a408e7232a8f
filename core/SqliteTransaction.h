// CSqliteTransaction: one transaction on a SQLite connection, as a scope.
//
// On a connection with no open transaction it begins one, IMMEDIATE (takes
// the write lock now, waiting up to the connection's busy timeout) or
// DEFERRED (locks on first use). On a connection that already has a
// transaction open it opens a SAVEPOINT instead (the kind is then the outer
// transaction's), so that code which needs "all or nothing" can nest inside
// a caller's transaction: rolling the savepoint back undoes only its own work
// and keeps the outer transaction's.
//
// Unless Commit() succeeded, the end of the scope (also by an exception) rolls
// back: ROLLBACK for a transaction, ROLLBACK TO and RELEASE for a savepoint.
// A rollback never throws; a failure is logged under the connection's name.
// When SQLite already rolled the whole transaction back by itself (some
// errors do), nothing is left to undo and nothing is logged.
//
// Errors: the constructor and Commit() throw wxSQLite3Exception (a busy
// database, a failed COMMIT); after a failed Commit() the transaction is
// still open and the scope's end rolls it back.
//
// Threads: like its connection, used only on the connection's own thread;
// transactions of one connection nest strictly (end in reverse order).
#pragma once

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include "core/CoreApi.h"

namespace OrvCore {

class CSqliteDatabase;

class ORV_CORE_API CSqliteTransaction
{
  public:
    enum Kind
    {
        Immediate,
        Deferred
    };

    explicit CSqliteTransaction(CSqliteDatabase& db, Kind kind = Immediate);
    // logName: the component of the log line of a failed rollback.
    CSqliteTransaction(wxSQLite3Database& db, const wxString& logName, Kind kind = Immediate);
    ~CSqliteTransaction();
    CSqliteTransaction(const CSqliteTransaction&) = delete;
    CSqliteTransaction& operator=(const CSqliteTransaction&) = delete;

    // COMMIT, or RELEASE of the savepoint. Throws wxSQLite3Exception; a
    // second call (or one after Rollback) does nothing.
    void Commit();
    // Ends the scope's work early without keeping it. Never throws.
    void Rollback();
    // True when this scope is a savepoint inside an outer transaction.
    bool IsSavepoint() const { return !m_savepoint.empty(); }
    bool IsActive() const { return m_active; }

  private:
    void Begin(Kind kind);
    void Report(const wxString& error) noexcept;

    wxSQLite3Database& m_db;
    wxString m_logName;
    wxString m_savepoint;  // empty for a transaction of its own
    bool m_active = false;
};

}  // namespace OrvCore

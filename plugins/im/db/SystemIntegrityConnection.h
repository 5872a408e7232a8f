// CSystemIntegrityConnection: one connection to si.db with the prepared
// statements of its owner. The controller, every scanner and the on-change
// journal each own one; nothing else opens si.db for writing.
//
// Modes: only the controller creates the file and its schema (CreateOrOpen:
// a missing or empty file gets the schema, an older one is upgraded). Every
// other owner opens an existing si.db that already has the current schema
// (OpenExisting) or fails: a scanner whose si.db vanished during a run must
// not build a fresh, empty baseline, and it creates no file. In both modes a
// file that is not an si.db of this version is refused and left unchanged
// (no -wal or -shm file appears beside it); an accepted file and its
// -wal/-shm files are made 0600.
//
// Statements: PrepareStatements(texts) prepares, once per connection, every
// text not prepared yet, indexed by the owner's enum (GetStatement(e)); they
// are finalized before the connection closes. Each use goes through an
// OrvCore::CSqliteStatementUse, which resets the statement and clears its
// bindings afterwards.
//
// Errors: Open() is a boundary operation: it returns a CImStatus (event code
// 3010 and the reason on failure, also logged under the connection's name)
// and throws nothing. PrepareStatements and every use of Db() report
// database errors as wxSQLite3Exception, caught at the owner's boundary.
//
// Ownership and threads: the connection owns its CSqliteDatabase and its
// statements. It belongs to the thread that opened it and is never shared.
#pragma once

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <memory>
#include <vector>

#include "core/Dom.h"
#include "core/SqliteDatabase.h"
#include "core/SqliteStatement.h"
#include "plugins/im/db/ImStatus.h"

namespace OrvPluginIm {

class CSystemIntegrityConnection
{
  public:
    enum class Mode
    {
        CreateOrOpen,  // the controller
        OpenExisting   // scanners, the on-change journal, everything else
    };

    // name: the owner's trace component (log lines, SQL trace, memory statistics).
    CSystemIntegrityConnection(const OrvCore::CDom& dom, const wxString& name, Mode mode);
    ~CSystemIntegrityConnection();
    CSystemIntegrityConnection(const CSystemIntegrityConnection&) = delete;
    CSystemIntegrityConnection& operator=(const CSystemIntegrityConnection&) = delete;

    // Opens si.db (GetSystemIntegrityDbPath): synchronous mode 1, write-ahead
    // log, checked before a writing connection touches it; see Modes above.
    // Ok at once when open.
    CImStatus Open();
    // Before Open: the owner's thread alone ever uses the connection, so it is
    // opened without SQLite's connection mutex (OrvCore::CSqliteDatabase).
    void SetOwnerThreadOnly(bool on) { m_db.SetOwnerThreadOnly(on); }
    // Finalizes the statements; with dumpStats writes the connection's memory
    // statistics under traceComponent first; closes. Harmless when closed.
    void Close(bool dumpStats = false, const wxString& traceComponent = wxString());
    bool IsOpen() const { return m_db.IsOpen(); }
    Mode GetMode() const { return m_mode; }

    OrvCore::CSqliteDatabase& Database() { return m_db; }
    wxSQLite3Database& Db() { return m_db.Db(); }

    // texts: one per statement, indexed by the owner's enum. Throws
    // wxSQLite3Exception; the statements before a failing one stay prepared.
    void PrepareStatements(const std::vector<wxString>& texts);
    template <class Enum>
    wxSQLite3Statement* GetStatement(Enum statement) const
    {
        return m_statements ? m_statements->Get(static_cast<size_t>(statement)) : nullptr;
    }
    // True when statements were prepared and every one of them is.
    bool AreStatementsPrepared() const { return m_statements && m_statements->IsPrepared(); }

  private:
    OrvCore::CDom m_dom;
    wxString m_name;
    Mode m_mode;
    OrvCore::CSqliteDatabase m_db;
    std::unique_ptr<OrvCore::CSqliteStatementStore> m_statements;
};

}  // namespace OrvPluginIm

// Prepared statements of one SQLite connection: a guard for each use of a
// statement, and a set of statements prepared once per connection.
//
// CSqliteStatementUse: binds nothing itself; when the use ends (also by an
// exception) it resets the statement and clears its bindings, so that a
// prepared statement never keeps a read lock or a stale value after use. Its
// destructor never throws: Reset repeats the error of a failed step, which the
// caller has already received from that step.
//
// CSqliteStatementSet<Enum>: the statements of one owner, indexed by an enum
// whose last value is the count. Prepare() prepares, once, every text that is
// not prepared yet; a text that fails surfaces as wxSQLite3Exception and the
// ones before it stay prepared (so a later Finalize() deletes just those).
// Get() returns null for a statement that is not prepared.
//
// Ownership and threads: the set owns its statements; they belong to the
// connection they were prepared on and must be finalized (Finalize(), or the
// set's destructor) before that connection closes. A set, like its
// connection, is used only on the thread that opened the connection.
#pragma once

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "core/CoreApi.h"

namespace OrvCore {

class ORV_CORE_API CSqliteStatementUse
{
  public:
    explicit CSqliteStatementUse(wxSQLite3Statement& statement) : m_statement(statement) {}
    ~CSqliteStatementUse();
    CSqliteStatementUse(const CSqliteStatementUse&) = delete;
    CSqliteStatementUse& operator=(const CSqliteStatementUse&) = delete;

    wxSQLite3Statement& operator*() { return m_statement; }
    wxSQLite3Statement* operator->() { return &m_statement; }

  private:
    wxSQLite3Statement& m_statement;
};

// The untyped store of CSqliteStatementSet: statements by index.
class ORV_CORE_API CSqliteStatementStore
{
  public:
    explicit CSqliteStatementStore(size_t count);
    ~CSqliteStatementStore();
    CSqliteStatementStore(const CSqliteStatementStore&) = delete;
    CSqliteStatementStore& operator=(const CSqliteStatementStore&) = delete;

    // Prepares texts[i] on db for every i not prepared yet. texts must hold
    // one text per statement. Throws wxSQLite3Exception (SQLITE_MISUSE for a
    // wrong number of texts).
    void Prepare(wxSQLite3Database& db, const std::vector<wxString>& texts);
    wxSQLite3Statement* Get(size_t index) const;
    // True when every statement is prepared.
    bool IsPrepared() const;
    // Deletes every prepared statement. Never throws.
    void Finalize();
    size_t Count() const { return m_statements.size(); }

  private:
    std::vector<std::unique_ptr<wxSQLite3Statement>> m_statements;
};

template <class Enum, Enum CountValue>
class CSqliteStatementSet
{
  public:
    static constexpr size_t kCount = static_cast<size_t>(CountValue);

    CSqliteStatementSet() : m_store(kCount) {}

    // texts: indexed by Enum, kCount of them.
    void Prepare(wxSQLite3Database& db, const std::vector<wxString>& texts) { m_store.Prepare(db, texts); }
    wxSQLite3Statement* Get(Enum statement) const { return m_store.Get(static_cast<size_t>(statement)); }
    bool IsPrepared() const { return m_store.IsPrepared(); }
    void Finalize() { m_store.Finalize(); }

  private:
    CSqliteStatementStore m_store;
};

}  // namespace OrvCore

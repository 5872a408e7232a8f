// CDirectStatement: one statement prepared on the SQLite handle beneath a
// wxSQLite3 connection, for the few writes a scan makes per entity (the
// version row, its attribute rows), where wxSQLite3's own binding cost more
// than SQLite's insert: about 850 instructions per bound text (a checked
// wrapper call, then SQLite copying the bytes) against about 100 here.
//
// Text and blobs are bound without a copy: the caller keeps the bytes alive
// and unchanged until Execute returns. Execute runs the statement to its end,
// resets it and clears its bindings, also when it fails, so that neither a
// read lock nor a pointer to the caller's bytes outlives the call.
//
// Ownership: owns its sqlite3_stmt and finalizes it when destroyed, which
// must happen before its connection closes. Threads: the connection's
// thread only. Errors: the constructor and Execute throw wxSQLite3Exception
// with SQLite's error code and message, as wxSQLite3 would.
#pragma once

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace OrvPluginIm {

class CDirectStatement
{
  public:
    // Prepares sql on db, which must be open.
    CDirectStatement(wxSQLite3Database& db, const wxString& sql);
    ~CDirectStatement();
    CDirectStatement(const CDirectStatement&) = delete;
    CDirectStatement& operator=(const CDirectStatement&) = delete;

    // Parameters are numbered from 1.
    void BindInt64(int index, long long value);
    void BindNull(int index);
    // utf8 up to its first NUL, as a C string is bound.
    void BindText(int index, const std::string& utf8);
    // size bytes at data (a zero-length blob when size is 0, never NULL).
    void BindBlob(int index, const void* data, size_t size);

    // Runs the statement to its end; returns the number of rows it changed.
    int Execute();
    // The row id of the last row the connection inserted.
    long long LastInsertRowId() const;

  private:
    void Check(int rc, const char* what);

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_statement = nullptr;
};

}  // namespace OrvPluginIm

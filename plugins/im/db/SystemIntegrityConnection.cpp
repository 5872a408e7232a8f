// CSystemIntegrityConnection: opening si.db in the owner's mode, and the owner's statements.
#include "plugins/im/db/SystemIntegrityConnection.h"

#include "core/Log.h"
#include "plugins/im/db/SystemIntegrityDbSchema.h"

namespace OrvPluginIm {

// The constructor opens nothing. Open must be called before PrepareStatements, which throws on a
// closed database.
CSystemIntegrityConnection::CSystemIntegrityConnection(const OrvCore::CDom& dom, const wxString& name,
                                                       Mode mode)
    : m_dom(dom), m_name(name), m_mode(mode), m_db(dom, name)
{
}

CSystemIntegrityConnection::~CSystemIntegrityConnection()
{
    // Close finalizes the prepared statements before the handle closes, so destruction needs no
    // particular order from the owner.
    Close();
}

CImStatus CSystemIntegrityConnection::Open()
{
    // Repeated calls return Ok while the database is open, without checking the file or schema
    // again.
    if (m_db.IsOpen()) return CImStatus::Ok();
    const wxString path = GetSystemIntegrityDbPath(m_dom);
    // Only CreateOrOpen may create the file and the schema; every other mode opens the file and
    // verifies the schema.
    const bool create = m_mode == Mode::CreateOrOpen;
    CImStatus status = RunImOperation("cannot open the integrity database " + path, [&]() -> CImStatus {
        if (path.empty())
            return CImStatus::Error(
                kImEventDatabaseError,
                "cannot open the integrity database: no usable path (orp.im.dbPath or the "
                "plugin work directory)");
        wxString error;
        // The file check runs before SQLite touches the path, so a rejected file gets a specific
        // reason in the message.
        if (!CheckSystemIntegrityDbFile(m_dom, path, error, create))
            return CImStatus::Error(kImEventDatabaseError, "cannot use " + path + ": " + error);
        // Opens with WAL journaling and normal synchronisation, passing the create flag; the final
        // argument is false.
        if (!m_db.Open(path, OrvCore::CSqliteDatabase::SyncNormal, WXSQLITE_JOURNALMODE_WAL, create, false))
            return CImStatus::Error(kImEventDatabaseError, "cannot open the integrity database " + path);
        // Checked again on the writing connection: the file may have changed
        // since the look, and only now is a schema creation safe.
        const bool ready = create ? EnsureSystemIntegritySchema(m_db.Db(), error)
                                  : VerifySystemIntegritySchema(m_db.Db(), error);
        if (!ready) {
            // On a schema failure the handle is closed, so a later Open starts from scratch.
            m_db.Close();
            return CImStatus::Error(kImEventDatabaseError, "cannot use " + path + ": " + error);
        }
        return CImStatus::Ok();
    });
    if (!status.IsOk()) {
        // After any failure the connection is left closed and the error is logged under the
        // connection's name.
        if (m_db.IsOpen()) m_db.Close();
        OrvCore::LogError(m_name, status.GetMessage());
    }
    return status;
}

void CSystemIntegrityConnection::Close(bool dumpStats, const wxString& traceComponent)
{
    // The statements are finalized and released before the handle closes, even when the database
    // is already closed.
    if (m_statements) m_statements->Finalize();
    m_statements.reset();
    if (!m_db.IsOpen()) return;
    // With no trace component given, the memory statistics are logged under the connection's name.
    if (dumpStats) m_db.DumpMemoryStats(traceComponent.empty() ? m_name : traceComponent, false);
    m_db.Close();
}

void CSystemIntegrityConnection::PrepareStatements(const std::vector<wxString>& texts)
{
    if (!m_db.IsOpen())
        throw wxSQLite3Exception(WXSQLITE_ERROR,
                                 "cannot prepare statements: the integrity database is not open");
    // The store is created on the first call, sized for that call's list, and reused by later
    // calls.
    if (!m_statements) m_statements.reset(new OrvCore::CSqliteStatementStore(texts.size()));
    m_statements->Prepare(m_db.Db(), texts);
}

}  // namespace OrvPluginIm

// CIntegrityScanThread: the base of the scanner threads, one per subscan. Each
// scanner owns its own connection to si.db (CSystemIntegrityConnection in
// OpenExisting mode: a scanner never creates si.db or its schema) and
// prepares, once per connection, every statement it runs per entity, so that
// the per-entity work parses no SQL. Each use of a statement goes through
// OrvCore::CSqliteStatementUse.
//
// Ownership: the scanner owns its connection, which owns the prepared
// statements (finalized before it closes). Threads: the connection and the
// statements are used only on the scanner's own thread; GetPathFormat and
// BuildStatementTexts may be called from any thread.
#pragma once

#include <wx/filename.h>
#include <wx/wxsqlite3.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/Runnable.h"
#include "core/SqliteDatabase.h"
#include "core/SqliteStatement.h"
#include "core/Syslogger.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/db/SystemIntegrityConnection.h"

namespace OrvPluginIm {

class CSqlEntitySet;

class CIntegrityScanThread : public OrvCore::CRunnable
{
  public:
    static const char* const s_Trace;  // "orp.im.scanner"

    // The per-entity statements, in the order they are prepared.
    enum Statement
    {
        StmtAttributeHash,            // digest of one version's attributes (?1 entityId)
        StmtCopyAttributes,           // copy the attributes of version ?2 to version ?1
        StmtDeleteEntity,             // delete one Entitys row by key
        StmtDeleteRealtimeChanges,    // delete the change records of (?1 type, ?2 key)
        StmtSameContent,              // older version with the same content digest
        StmtPreviousAwaiting,         // previous version still awaiting confirmation
        StmtCurrentVersions,          // current versions of a key, newest first
        StmtLiveVersions,             // all live versions of a key, oldest first
        StmtAttributesOfVersion,      // attributes of one version by name
        StmtAttributesOfTwoVersions,  // attributes of two versions interleaved by name
        StmtOneAttribute,             // one named attribute of one version
        StmtCurrentVersionAnySet,     // current versions of a key in any set
        StmtChangedKeys,              // distinct changed keys of a type, by latest change
        StmtChangeDetailsOfKey,       // change details of one key in time order
        StmtResumeEntities,           // entities of the scanner's set table in key order
        StmtInsertAttribute,
        StmtInsertEntity,
        StmtInsertIntegrityEvent,
        StmtStoreDigest,  // attributeHash and whenScanned of one version
        StmtUpdateEntity,
        StmtUpdateSubscan,
        StmtCount
    };

    explicit CIntegrityScanThread(const OrvCore::CDom& dom);
    ~CIntegrityScanThread() override;

    // The host's path format: DOS when the host protects Windows, else the native (Unix) format.
    static wxPathFormat GetPathFormat(const OrvCore::CDom& dom)
    {
        return dom.IsProtectingWindows() ? wxPATH_DOS : wxPATH_NATIVE;
    }

    // A new row object of the scanner's entity-set table (CSqlFileEntitySet, ...).
    virtual CSqlEntitySet* CreateEntitySetObject() const = 0;

    // The texts of the statements, indexed by Statement, for a scanner whose
    // set row is setRow. Table and column names come from the row classes.
    static std::vector<wxString> BuildStatementTexts(const CSqlEntitySet& setRow);

    // Opens the scanner's connection when needed and prepares every statement
    // that is not prepared yet; true when all are. False, with the reason
    // logged, when si.db is missing or not an si.db of this version (nothing is
    // created). A statement that cannot be prepared surfaces as
    // wxSQLite3Exception (the ones before it stay prepared).
    bool OpenSystemIntegrityDb();
    // Finalizes the prepared statements, dumps the connection's memory
    // statistics, closes and deletes the connection. Harmless when closed.
    void CloseSystemIntegrityDb();
    // The scanner's connection; null before OpenSystemIntegrityDb and after CloseSystemIntegrityDb.
    CSystemIntegrityConnection* GetConnection() const { return m_connection.get(); }
    OrvCore::CSqliteDatabase* GetDb() const { return m_connection ? &m_connection->Database() : nullptr; }
    // A prepared statement (null before OpenSystemIntegrityDb prepared it).
    wxSQLite3Statement* GetStatement(Statement statement) const
    {
        return m_connection ? m_connection->GetStatement(statement) : nullptr;
    }

    // ---- the subscan
    // The scanner's subscan row; set by the controller (or a test) before
    // the thread starts.
    void SetSubscan(const CSqlSubscan& subscan);
    // The subscan's scanId and entityType, read under the subscan mutex
    // (the controller calls these while the scanner runs).
    long long GetScanId() const;
    wxString GetEntityType() const;

    // ---- integrity events (SystemIntegrityScannerThread.Events.cpp)

    // ---- end of integrity events

  protected:
    std::unique_ptr<CSystemIntegrityConnection> m_connection;
    // Guards m_subscan for readers on other threads; the scanner's own thread
    // takes it only to write the row.
    mutable std::mutex m_subscanMutex;
    CSqlSubscan m_subscan;
    // The scanner's syslog sender (facility name "integrity"); sending never
    // blocks the scan.
    OrvCore::CSyslogger m_syslog;

    // ---- integrity event state (SystemIntegrityScannerThread.Events.cpp)

    // ---- end of integrity event state
};

}  // namespace OrvPluginIm

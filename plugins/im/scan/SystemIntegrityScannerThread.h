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
    //
    // Every change a scanner decides on (create 1, update 2, delete 3,
    // rename 4) goes through ReportIntegrityEvent, on the scanner's thread.
    // In the normalized mode the event is an IntegrityEvents row; in the
    // denormalized mode a JSON document for the host's event channels. Either
    // way a CEF message is offered to the scanner's syslog sender.
    //
    // Outbound contract: what leaves the process (the JSON document, the
    // syslog message) must never tell of a change that si.db does not hold.
    // So an event reported while the connection has a transaction open is
    // only queued; the step machine calls FlushPendingEvents() right after
    // that transaction commits (the documents and messages then leave in
    // report order) and DiscardPendingEvents() when it rolls back (the redo
    // reports them again). An event reported outside a transaction leaves at
    // once. Queued events that are neither flushed nor discarded are dropped
    // when the scanner is destroyed. The IntegrityEvents row and the
    // eventDropped mark are written in the caller's transaction.
    //
    // Errors: a database error while reading attributes for the change
    // description, inserting the row or marking eventDropped surfaces as
    // wxSQLite3Exception (a per-entity database error for the caller); a
    // failed channel write or syslog send is logged and the scan goes on.

    enum EventMode
    {
        EventModeNormalized = 1,
        EventModeDenormalized = 2
    };
    // The process-wide event mode; 2 selects the denormalized form, anything
    // else the normalized one. 1 until the controller sets it from the
    // configuration. Any thread.
    static int GetEventMode();
    static void SetEventMode(int mode);
    // The next id of a denormalized event: a process-wide 64-bit counter
    // under its own mutex, 1 for the first call after the library loads.
    // Any thread. Ids of events discarded by a rollback are not reused.
    static long long GetIntegrityEventId();

    // Reports one change from was (old version, may be null) to is (new
    // version, may be null). time is milliseconds since 1970, 0 for now;
    // user and process may be empty. An update of two versions whose
    // attributes show no reportable difference produces nothing: is gets
    // eventDropped 1 and its row is written. Returns true when an event was
    // produced (queued per the outbound contract), false when dropped. Rule
    // statistics are the caller's: count an event only when this is true.
    bool ReportIntegrityEvent(const CSqlEntity* was, CSqlEntity* is, int status, long long ruleId, int change,
                              long long time, const wxString& user, const wxString& process);
    // Builds the JSON document of one event and queues it for the event
    // channels. description is not part of the document. False when the
    // document could not be built (attributes unreadable, serialization).
    bool ReportDenormalizedIntegrityEvent(const CSqlEntity* was, const CSqlEntity* is, int status,
                                          long long ruleId, int change, long long time, const wxString& user,
                                          const wxString& process);
    // Walks the attributes of both versions by name. description gets one
    // line per differing attribute ("name:<old base64>_<new base64>"),
    // count their number. True when count is above 0.
    bool GetUpdatedEventDescription(const CSqlEntity& was, const CSqlEntity& is, wxString& description,
                                    int& count);
    // Appends one changed attribute to description and its name to names
    // (comma-separated). Timestamp values go in as milliseconds since 1970.
    static void AppendChangeDetails(wxString& description, wxString& names, const wxString& attributeName,
                                    const wxString& oldValue, const wxString& oldFriendly,
                                    const wxString& newValue, const wxString& newFriendly);
    // True when the operations filter of the entity's directory or file set
    // (among sets, a list of set rows) leaves out this change kind, i.e. the
    // event must be suppressed. Sets with an empty filter suppress nothing.
    static bool CheckOperationFilter(const OrvCore::XMLObjectList& sets, int change,
                                     const CSqlEntity* entity);
    // Formats the CEF message of one event and queues it for the syslog
    // sender (per the outbound contract). True when syslog is not configured
    // or the message was queued; false when it could not be formatted.
    bool SyslogSend(const CSqlEntity* was, const CSqlEntity* is, int status, long long ruleId, int change,
                    const wxString& description, long long time, const wxString& user,
                    const wxString& process);
    // The CEF message (at most 65535 bytes) for the given syslog format.
    // False when the rule cannot be read.
    bool SyslogFormat(std::string& out, const CSqlEntity* was, const CSqlEntity* is, long long ruleId,
                      int change, const wxString& description, const wxString& user, const wxString& process,
                      int format);
    // The CEF signature id of a rule identifier: the decimal number (above
    // 999999 plus 1000000), else 30 with a warning naming ruleId.
    static long SignatureId(long long ruleId, const wxString& identifier);
    // CEF severity of the new version's rule severity (else the old one's):
    // 1:3, 2:6, 3:8, 4:10, anything else 9.
    static int CefSeverity(const CSqlEntity* was, const CSqlEntity* is);

    // Sends what was queued since the last flush or discard (after commit).
    void FlushPendingEvents();
    // Forgets what was queued since the last flush (after rollback).
    void DiscardPendingEvents();
    size_t GetPendingEventCount() const { return m_pendingEvents.size(); }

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
    // One document or message waiting for the commit of its transaction.
    struct PendingEvent
    {
        bool syslog = false;  // true: a CEF message, false: a JSON document
        std::string text;
    };
    std::vector<PendingEvent> m_pendingEvents;
    // Name and signature id of each rule met so far (rules do not change
    // while a scanner runs), so a bad identifier is warned about once.
    // (A scanner meets few rules: a vector searched in order is enough.)
    struct EventRule
    {
        long long ruleId = 0;
        wxString name;
        long signatureId = 30;
    };
    std::vector<EventRule> m_eventRules;
    const EventRule* GetEventRule(long long ruleId);
    // Queues an outbound item, or sends it now when no transaction is open.
    void QueueOutbound(bool syslog, std::string text);
    void SendOutbound(const PendingEvent& event);
    // A syslog send failed and no send succeeded since (the failure was logged).
    bool m_syslogSendFailing = false;
    // ---- end of integrity event state
};

}  // namespace OrvPluginIm

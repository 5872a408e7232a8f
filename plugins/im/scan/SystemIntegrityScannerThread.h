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
//
// The step machine (SystemIntegrityScannerThread.Steps.cpp): the scanner
// walks its subscan through the steps of StepValue, storing the next step in
// the Subscans row as the last action of each step, so that a scanner that
// stops (agent exit, stop request) leaves the step it was in and the next
// scanner for the row redoes it from its checkpoint. Recording and change
// detection (SystemIntegrityScannerThread.Recording.cpp) turn the entities a
// subclass matches into versions and decide, per key, whether it is new,
// unchanged, changed, renamed or gone.
//
// Contract with the controller, read after the thread has ended:
// - ReachedFinished(): the subscan row is at step 999999999 (complete);
// - WasAborted(): a step failed; the stored step is kept (never 999999999),
//   agent event 3010 "<type> scan aborted" was written, and the controller
//   must treat the subscan as failed (retry it, and when it keeps failing
//   run the cleanup of an aborted scan), never as a completed one;
// - neither: the scanner stopped (shutdown) or could not open si.db; the
//   row keeps its step and a later scanner resumes it.
// Database errors inside a step surface as wxSQLite3Exception and are caught
// at the boundary of each entity (retried, see RunEntityWithRetry) or of the
// step (the step fails and the subscan is aborted); no database error
// escapes OnRun. Any other exception rolls back, closes the connection and
// goes on to the host's runnable, which logs it; OnExit still runs.
#pragma once

#include <wx/filename.h>
#include <wx/wxsqlite3.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/Runnable.h"
#include "core/SqliteDatabase.h"
#include "core/SqliteStatement.h"
#include "core/SqliteTransaction.h"
#include "core/Syslogger.h"
#include "core/Text.h"
#include "core/XMLObject.h"
#include "plugins/im/db/DirectStatement.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/db/SystemIntegrityConnection.h"

namespace OrvPluginIm {

class CSqlEntitySet;
class CSystemIntegrityKeyMatch;

// The entity rows of one key handled together (one per matching set), each
// with the set row it was matched by. The set rows are read once per step
// and owned by the scanner (compiling a set's expression per key would cost
// more than recording the key); they stay valid for the whole step.
struct EntityInfo
{
    std::unique_ptr<CSqlEntity> entity;
    const CSqlEntitySet* set = nullptr;
};
typedef std::vector<EntityInfo> EntityInfoList;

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
        StmtDeleteRealtimeChanges,    // delete change record ?3 while it holds (?1 type, ?2 key)
        StmtSameContent,              // older versions (id, set) with the same content digest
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

    // The stored steps of a subscan (Subscans.scanStep).
    enum StepValue
    {
        StepInitial = 0,
        StepResetSupersededBy = 100000,
        StepMatchEntities = 200000,
        StepProcessRealtimeChanges = 250000,
        StepGatherAttributeValues = 300000,
        StepProcessExternalEntities = 350000,
        StepPostProcessing = 400000,
        StepFinished = 999999999
    };
    // Scans.incrementalScan.
    enum ScanType
    {
        ScanBaseline = 0,
        ScanIncremental = 1,
        ScanRealtime = 2,
        ScanPseudoRealtime = 3
    };
    // Change codes of the integrity events.
    enum ChangeType
    {
        ChangeCreate = 1,
        ChangeUpdate = 2,
        ChangeDelete = 3,
        ChangeRename = 4,
        ChangeDeprecated = 5
    };
    static constexpr int kDefaultCommitIntervalMs = 3000;
    static constexpr int kMaxConsecutiveEntityFailures = 5;
    static constexpr int kEntityRetryPauseMs = 500;
    static constexpr long long kDefaultMinContentSizeForRenameDetection = 17;

    explicit CIntegrityScanThread(const OrvCore::CDom& dom);
    ~CIntegrityScanThread() override;

    // Creates the scanner of the subscan's entity type, not started, holding
    // the subscan row and parent (woken when the scanner exits). "File" is
    // tested first; on a host in "orv.mode.vmsafeGuest" mode no other type
    // gets a scanner; then "Directory", "Group", "InstalledSoftware", "Port",
    // "Process", "User" in that order (names compared ignoring case). A type
    // gets a scanner only when its entry in the entity-type table has one
    // registered; any other type is logged as unknown or unsupported and
    // gives null.
    static CIntegrityScanThread* CreateIntegrityScanThread(const OrvCore::CDom& dom,
                                                           OrvCore::CRunnable* parent,
                                                           const CSqlSubscan& subscan);

    // The controller's view of the highest entity id at the start of the
    // scan. The scanner records with the id of its Scans row
    // (startingHighestExistingEntityId), read at startup, which stays right
    // when a scan is resumed, retried or restarted later; this value is used
    // only until then.
    void SetHighestEntityIdAtStartOfScan(long long id) { m_highestEntityIdAtStartOfScan = id; }
    long long GetHighestEntityIdAtStartOfScan() const { return m_highestEntityIdAtStartOfScan; }
    // Whether gathering reads the previous versions of its keys a read batch
    // at a time and runs the statements of unchanged versions together
    // (the default), or one key at a time (for tests and the benchmark,
    // which compare the two). Before the thread starts.
    void SetBatchedVersionDecisions(bool on) { m_batchedDecisions = on; }
    // How many held-back statements of unchanged versions gathering keeps
    // before it runs them (inside the transaction, ahead of its commit).
    // Before the thread starts.
    void SetMaxHeldBackVersionWrites(size_t count) { m_maxDeferredVersionWrites = count ? count : 1; }
    // The controller whose wait this scanner's end wakes (once the scanner no
    // longer counts as running, so the woken controller reaps it at once).
    void SetParent(OrvCore::CRunnable* parent) { AwakenWhenEnded(parent); }

    // After the thread ended (see the contract above).
    bool WasAborted() const { return m_aborted.load(); }
    bool ReachedFinished() const { return m_finished.load(); }
    // The scan type read at startup (-1 before).
    int GetScanType() const { return m_scanType; }

    // The stored step of the subscan, under the subscan mutex.
    int GetScanStep() const;

    // True when the agent should exit or this thread was asked to stop.
    bool ShouldShutdown();

    // "monitorSize" gives "size": a name of at least 8 characters that begins
    // with "monitor" loses it and its next character is lower-cased; other
    // names are returned unchanged.
    static wxString TrimAttributeName(const wxString& name);
    // The largest number of components among the patterns (read as paths in
    // Unix form); INT_MAX when there are none or one has a "**" component.
    static int MaxKeyPathDepth(const CSqlIncludeExcludePatterns& patterns);
    // Makes every version that condition selects obsolete (supercededBy
    // -1) and records one deprecation event row per run of consecutive ids
    // (change 5, wasEntity the first and isEntity the last id of the run);
    // returns the number of versions. condition is the text of a WHERE
    // clause over Entitys. Runs in the caller's transaction, if any; throws
    // wxSQLite3Exception. ranges, when given, receives the runs.
    static long long MarkExistingEntitiesAsDeprecated(
        wxSQLite3Database& db, const wxString& condition,
        std::vector<std::pair<long long, long long>>* ranges = nullptr);
    // Loads one IntegrityRules row by id; false when there is none.
    static bool GetIntegrityRule(wxSQLite3Database& db, long long ruleId, CSqlIntegrityRule& rule);

    // ---- file access for content hashing (-1 / null on failure)
    static int FileOpenReadonly(const wxString& path, int flags = 0);
    static bool FileRead(int fd, void* buffer, size_t length, size_t& read);
    static void FileClose(int fd);
    static int FileCreateMemoryMapping(int fd);  // no separate mapping object here: -1
    static void* FileMemoryMapRegion(int fd, int mapping, unsigned long long offset, size_t length);
    static void FileMemoryUnmapRegion(void* address, size_t length);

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

    // The current versions of the type bound to ?3 whose keys lie in
    // [?1, ?2) in the sets of setRow's table that are monitored on change:
    // the descendants of a renamed directory.
    static wxString RenamedDescendantsQuery(const CSqlEntitySet& setRow);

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

    // ---- external entities (SystemIntegrityScannerThread.External.cpp)
    //
    // A scanner whose matching step stores step 350000 receives its entities,
    // already described, from another component through the host's message
    // bus instead of enumerating them. How a producer puts them on the queue:
    // - the queue is ExternalEntityQueueName(type), "orp.im.ExternalEntity."
    //   followed by the entity type ("orp.im.ExternalEntity.File");
    // - one message per entity (CDom::MsgBusEnqueue): the UTF-8 XML text of
    //   one Entity element (CSqlEntity: entityType, entitySetId,
    //   integrityRuleId, integrityRuleSeverity, keyCanonical, key) holding an
    //   Attributes list of Attribute elements (name, value, friendlyValue,
    //   internalValue), for example
    //     <Entity entityType="File" entitySetId="3" integrityRuleId="1"
    //             keyCanonical="/etc/hosts" key="/etc/hosts">
    //       <Attributes><Attribute name="size" value="220"/></Attributes>
    //     </Entity>
    //   (CSqlEntity::ToXML of a row whose m_attributes list is filled writes
    //   it). entityId, whenScanned, attributeHash and supercededBy are the
    //   scanner's: received values are ignored. An empty entityType means the
    //   queue's type; another type is refused. An empty keyCanonical is the
    //   key and an empty key is the keyCanonical;
    // - after the last entity, the end marker: an Entity element whose key
    //   and keyCanonical are both empty ("<Entity/>").
    // The step ends as complete (step 400000) only after the end marker. It
    // fails (the subscan is aborted, nothing is reported deleted) after
    // "orp.im.MaxDequeueErrors" (default 64) consecutive dequeues without a
    // usable entity: a wake-up without a message (an Awaken() of the
    // scanner's thread) or a message that does not parse, each logged. A
    // database error is retried like any entity's, then fails the step. A
    // stop leaves the step stored: what was committed stays, and the next
    // scanner goes on with the queue (an entity taken and not yet recorded
    // is kept in the subscan's checkpointInfo and recorded first). An entity
    // whose key, set and rule this scan already recorded is skipped, so a
    // producer may send its whole list again (the file scanner of a guest
    // asks for it again on resume). Each entity is committed before the next
    // is dequeued.
    static wxString ExternalEntityQueueName(const wxString& entityType)
    {
        return wxT("orp.im.ExternalEntity.") + entityType;
    }
    static constexpr int kDefaultMaxDequeueErrors = 64;
    // Messages of the last external-entity step that did not parse, and
    // repeats that were skipped (any thread, for tests and status).
    size_t GetExternalMessagesDropped() const { return m_externalDropped.load(); }
    size_t GetExternalRepeatsSkipped() const { return m_externalRepeats.load(); }
    // ---- end of external entities

  protected:
    // ---- external entities, steps (SystemIntegrityScannerThread.External.cpp)
    enum class ExternalEntityResult
    {
        Recorded,   // recorded (or a repeat, skipped); committed
        EndOfData,  // the end marker
        Failed      // a database error outlasted the retries
    };
    // Step 350000 (see the protocol above). False when the step failed.
    virtual bool OnProcessExternalEntities();
    // Records one received entity with its attributes and change decision,
    // committed on return.
    ExternalEntityResult ProcessExternalEntity(CSqlEntity& entity);
    // Records one received attribute for the versions entityIds (inside the
    // entity's transaction). The base: "size" becomes the content size and
    // "sha1", "sha256", "md5" the content digests (for rename detection,
    // stored as lower-case hex); "owner" and "group" without a friendly value
    // get the host's name of the id. Throws wxSQLite3Exception.
    virtual bool ProcessExternalEntityAttribute(const CSqlEntity& entity, const OrvCore::Int64Set& entityIds,
                                                const CSqlAttribute& attribute);
    // "orp.im.MaxDequeueErrors", 64 when unset or below 1.
    int GetMaxDequeueErrors();
    // An entity taken from the queue that could not be recorded (its
    // database error outlasted the retries, or the scanner stopped during
    // them) is kept as the subscan's checkpointInfo (its message text) and
    // recorded first when the step runs again; ForgetPendingEntity clears it
    // in the transaction that records it. When even that write fails, the
    // loss is logged.
    void KeepPendingEntity(const std::string& data, const CSqlEntity& entity);
    void ForgetPendingEntity();
    std::atomic<size_t> m_externalDropped{0}, m_externalRepeats{0};
    // Whether this scan recorded a key, set and rule already (prepared on
    // first use in the step, released when the step ends).
    std::unique_ptr<wxSQLite3Statement> m_externalRepeatQuery;
    // ---- end of external entities, steps

    // ---- real-time changes (SystemIntegrityScannerThread.Realtime.cpp)
    //
    // A realtime scan goes from step 0 to step 250000, which turns the change
    // records of the scanner's type (RealtimeChanges joined with
    // ChangeDetails, written by the on-change journal) into versions and
    // events, one changed key at a time. Each key is one transaction: its new
    // versions, the supersededBy changes, its events and the removal of
    // exactly the records it loaded commit together, so a key is either done
    // and its records gone, or not done and its records still there. Records
    // that arrive for a key while it is processed are not removed; the next
    // realtime scan picks them up. A stop between keys (or during a key, which
    // is rolled back) leaves the step stored: the next scanner goes on with
    // the records that are left.
    //
    // Scope: only the sets named by a record that exist and have real-time
    // monitoring on are touched. Versions of other sets at the key (a set
    // with real time off, a set that does not cover the key) are left to
    // their own scans; the one exception is a rename, where a version at the
    // old key in a real-time set that does not take the new key is retired
    // (-1) and reported deleted.
  public:
    // The digest of a version recorded without attributes (an earlier record
    // of a key, whose state was not read): SHA-1 of empty input.
    static const std::string& AttributeHashNull();
    // Condenses the records of one key in time order: each run of
    // consecutive updates (2), and each create (1) with the updates right
    // after it, becomes its first record, spanning the run's first and last
    // times, with the distinct non-empty users and processes of the run
    // joined by newlines. Returns the number of records removed.
    static size_t CondenseRecords(std::vector<std::unique_ptr<CSqlRealtimeChangeDetail>>& records);
    // Parses an id list "(3,7,12)"; false (ids empty) when it does not parse.
    static bool ParseIdList(const wxString& text, std::vector<long long>& ids);

  protected:
    // The entity sets of one type loaded for a realtime step (all of them,
    // the real-time ones marked by their onChange flag), with the type's key
    // matcher and each set's entries for coverage tests.
    struct RealtimeTypeSets
    {
        wxString type;
        std::unique_ptr<OrvCore::XMLObjectList> sets;  // every set of the type
        std::map<long long, const CSqlEntitySet*> byId;
        std::unique_ptr<CSystemIntegrityKeyMatch> matcher;
        struct Entries
        {
            std::unique_ptr<CSqlIncludeExcludeFeatures> features;
            std::unique_ptr<CSqlIncludeExcludePatterns> patterns;
            OrvCore::Int64Set ids;
        };
        std::map<long long, Entries> entries;  // loaded on first use
    };
    // What the step keeps while it runs.
    struct RealtimeStep
    {
        std::map<wxString, std::unique_ptr<RealtimeTypeSets>> types;  // the scanner's type and its leaf type
        std::map<long long, int> severities;                          // rule id -> severity
    };
    enum class RealtimeKeyResult
    {
        Done,     // processed and its records removed, committed
        Stopped,  // the thread must stop: rolled back, records kept
        Failed    // attribute gathering failed: the step fails
    };
    // Step 250000. True unless the step failed (the subscan is aborted);
    // a stop returns true with the step still stored.
    virtual bool OnProcessRealtimeChanges();
    // All records of one (key, entitySetIds) pair. Throws wxSQLite3Exception.
    RealtimeKeyResult ProcessRealtimeChanges(RealtimeStep& step, const wxString& key,
                                             const wxString& entitySetIds);
    // CondenseRecords with the trace and the metric "realtimeEventDroppedCondensing".
    void CondenseChangeRecords(std::vector<std::unique_ptr<CSqlRealtimeChangeDetail>>& records);
    // One (condensed) record of key; sets are the record's sets. False when
    // gathering failed or the thread must stop (stopped says which).
    virtual bool ProcessRealtimeChange(RealtimeStep& step, const wxString& key,
                                       const std::vector<long long>& setIds,
                                       const std::vector<const CSqlEntitySet*>& sets,
                                       const CSqlRealtimeChangeDetail& record, bool isLast, bool& stopped);
    // Records one new version of key per set; gathers the attributes when
    // isLast, else gives them the placeholder digest. gone: gathering found
    // the entity gone (its new versions were dropped). False when gathering
    // failed or the thread must stop.
    bool CreateNewEntitiesForRealtimeChange(RealtimeStep& step, const wxString& key,
                                            const std::vector<const CSqlEntitySet*>& sets,
                                            const CSqlRealtimeChangeDetail& record, bool isLast,
                                            EntityInfoList& list, bool& gone, bool& stopped);
    // Records again, at their keys below newKey, the changes below oldKey
    // (the range [lower, upper)) that found their entry gone before this
    // rename reached the journal. True when one was recorded.
    bool RecordGoneChangesAgain(RealtimeTypeSets& types, const wxString& typeName, const wxString& oldKey,
                                const wxString& newKey, const wxString& lower, const wxString& upper,
                                const CSqlRealtimeChangeDetail& rename);
    // Moves the journal's records of types.type below oldKey (the range
    // [lower, upper)), made before the rename, to the same keys below newKey.
    // True when a record moved (a realtime scan has work).
    bool MovePendingRecords(RealtimeTypeSets& types, const wxString& oldKey, const wxString& newKey,
                            const wxString& lower, const wxString& upper,
                            const CSqlRealtimeChangeDetail& rename);
    // Moves the current versions below oldKey (a case-sensitive prefix: the
    // key and a separator) of the scanner's type and its leaf type in
    // real-time sets to newKey: each gets a new version with its attributes
    // and a rename event, or, when its set does not cover the new key, -1
    // and a delete event. An empty newKey retires every descendant (the
    // old key was deleted).
    void HandleRenamedEntity(RealtimeStep& step, const wxString& oldKey, const wxString& newKey,
                             const CSqlRealtimeChangeDetail& record);
    // The loaded sets of a type (loaded on first use in the step).
    RealtimeTypeSets& GetRealtimeTypeSets(RealtimeStep& step, const wxString& type);
    // Whether set (of types) takes key: the key lies below its search base
    // and its entries match it.
    bool SetCoversKey(RealtimeTypeSets& types, const CSqlEntitySet& set, const wxString& key);
    // Reports one change of the real-time paths: the operation filter of the
    // set, then the event with the record's time, user and process.
    void ReportRealtimeEvent(const OrvCore::XMLObjectList& sets, const CSqlEntity* was, CSqlEntity* is,
                             int change, const CSqlRealtimeChangeDetail& record);
    // The key under which a record's entity is recorded: for types with
    // structured keys, without trailing separators (the root stays).
    wxString EntityKeyOfRecord(const wxString& key);
    // Removes the rows the key's records were loaded from (by
    // realtimeChangeId, never by key), each only while it still holds key:
    // one moved to another key since it was loaded stays.
    void DeleteRealtimeChangeRows(const std::vector<long long>& ids, const wxString& key);
    // ---- end of real-time changes

  protected:
    // ---- the run (Steps.cpp)
    int OnRun() override;
    int OnExit() override;
    // Reads the scan's rules, type, starting id and sets; false (logged) when
    // the scan's row is missing or a database error occurs.
    virtual bool OnThreadStartup();
    virtual bool OnInit();
    virtual bool OnResetSupersededBy();
    virtual bool OnMatchEntities();
    virtual bool OnGatherAttributeValues();
    virtual bool OnScanPostProcessing();
    // Any step value the base does not handle (the real-time and external
    // entity steps are handled by the scanners that support them); the base
    // logs the unknown step and fails.
    virtual bool OnCustomStep(int step);
    // A step failed: the subscan is aborted (see the contract above).
    virtual void OnError();

    // ---- what a scanner of a type supplies
    // A new empty list of the type's set rows (from the entity-type table).
    virtual OrvCore::XMLObjectList* CreateEntitySetCollection() const;
    // The type's key matcher (from the entity-type table; owned by the scanner), or null.
    virtual CSystemIntegrityKeyMatch* GetKeyMatcher();
    virtual wxString GetTraceMask() const { return s_Trace; }
    // Enumerates the entities of one set and records one Entitys row per
    // matching key (InsertEntity). False fails the step.
    virtual bool MatchSet(const OrvCore::XMLObjectList& sets, const CSqlEntitySet& set,
                          const CSqlIncludeExcludeFeatures& features,
                          const CSqlIncludeExcludePatterns& patterns, const CSqlIntegrityRule& rule,
                          int maxDepth, const OrvCore::Int64Set& includeExcludeIds) = 0;
    // Gathers every monitored attribute of one key (GatherAttributesOfEntity).
    virtual void GatherAttributes(const wxString& key, EntityInfoList& entities) = 0;
    virtual bool GatherAttributesWithResult(const wxString& key, EntityInfoList& entities)
    {
        GatherAttributes(key, entities);
        return true;
    }
    // Produces and writes (WriteAttribute) one attribute of one key for the given versions.
    virtual void RecordAttribute(const wxString& key, const wxString& attributeName,
                                 const OrvCore::Int64Set& entityIds) = 0;
    // A re-recorded entity has the digest of its previous version: old is the
    // surviving (previous) version, fresh the new row that is deleted next.
    // fresh's attribute rows are held back and dropped with it, never
    // inserted, unless the hook reads them: GetAttribute (or FlushAttributes
    // before the subclass's own SQL) inserts them first.
    virtual void OnEntityUnchanged(CSqlEntity& old, const CSqlEntity& fresh)
    {
        (void)old;
        (void)fresh;
    }
    // Releases what was gathered for the current entity (content size and digests).
    virtual void ClearEntityAttributeData();
    // Content access for HashContent; the base has no content.
    virtual bool OnReadContentBegin(const wxString& key, unsigned long long& size);
    virtual bool OnReadContent(const wxString& key, size_t bufferSize, unsigned long long offset,
                               const unsigned char*& data, size_t& length);
    virtual void OnReadContentEnd(const wxString& key, unsigned long long size);

    // The events of the scan engine go here: one call per change decided by
    // recording and change detection (create, update, delete, rename), made
    // inside the transaction that records the change. was/is are null where
    // a change has no old or no new version. Status is -1 and user/process
    // empty for scan results. The base reports it (ReportIntegrityEvent) and
    // returns whether an event was produced (false: an update without a
    // reportable difference, dropped); the rule statistics count only
    // produced events.
    virtual bool OnIntegrityEvent(const CSqlEntity* was, CSqlEntity* is, long long ruleId, int changeType,
                                  int status, const wxString& user, const wxString& process);
    // The scanner's write transaction ended: what OnIntegrityEvent reported
    // since the last commit is now durable (committed: the queued documents
    // and syslog messages leave now), or undone (rolled back: they are
    // discarded; the work is redone and reported again).
    virtual void OnTransactionCommitted() { FlushPendingEvents(); }
    virtual void OnTransactionRolledBack() { DiscardPendingEvents(); }

    // ---- helpers of the steps
    // Whether the key was handled before an interruption of matching (see Steps.cpp).
    int CompareCheckpointInfoToEntity(int step, const CSqlEntitySet& set, const wxString& key);
    bool ShouldDescend(const CSqlIncludeExcludeFeatures& features, const CSqlIncludeExcludePatterns& patterns,
                       const OrvCore::Int64Set& includeExcludeIds, const wxString& searchBase,
                       const wxString& path);
    void SortKeys(std::vector<wxString>& keys);
    // " AND [column] IN (ids)", empty for an empty set.
    static wxString IdFilter(const wxString& column, const OrvCore::Int64Set& ids);

    // ---- the lazy write transaction
    // Opens an immediate transaction unless one is open.
    void BeginTransactionIfNeeded();
    bool IsTransactionOpen() const { return m_transaction != nullptr; }
    // Commits when the open transaction is older than the commit interval.
    void CommitIfIntervalElapsed();
    // Whether a transaction is open and older than the commit interval.
    bool IsCommitDue() const;
    void CommitTransaction();
    // Never throws.
    void RollbackTransaction();
    void SetCommitInterval(unsigned milliseconds) { m_commitIntervalMs = milliseconds; }

    // Runs work for one entity (key) under the retry rule: a database error
    // is written as agent event 3010, rolled back (with checkpoint and
    // counters reloaded from the stored row by ReloadSubscanProgress), and
    // after a 500 ms pause the caller's work is retried; after 5 consecutive
    // failures it gives up. Returns false when it gave up or the thread must
    // stop during the pause.
    bool RunEntityWithRetry(const wxString& key, const std::function<void()>& work);
    // Re-reads checkpointInfo and numEntitiesDeleted of the subscan from
    // si.db (the last committed progress).
    void ReloadSubscanProgress();

    // Writes the subscan row (inside the open transaction, if any).
    void WriteSubscan();
    // Stores step with checkpointInfo NULL and commits.
    void StoreStep(int step);
    void SetCheckpoint(const wxString& checkpoint);
    wxString GetCheckpoint() const;

    // ---- recording and change detection (Recording.cpp)
    // Inserts a new version (matching); returns its id.
    long long InsertEntity(CSqlEntity& entity);
    // Deletes one entity version and its Attributes rows together.
    void DeleteEntityVersion(long long entityId);
    void GatherAttributesOfEntity(const wxString& key,
                                  const std::map<wxString, OrvCore::Int64Set>& attributes);
    // Inserts one attribute row per version in entityIds. While a key is
    // being gathered, the rows are also remembered so that SetAttributeHash
    // digests them without reading them back: the attributes of a version
    // that is gathered are written through WriteAttribute only.
    void WriteAttribute(const wxString& attributeName, const wxString& value, const wxString& friendlyValue,
                        const OrvCore::Int64Set& entityIds, const wxString& internalValue = wxString());
    // The bytes a text value is stored as: its UTF-8 form up to its first
    // NUL (the text binding's C string); false (out empty) when the text has
    // no UTF-8 form, which is stored as NULL.
    static bool TextBytes(const wxString& text, std::string& out);
    // Inserts the attribute rows WriteAttribute holds back while a key is
    // gathered. A subclass that reads the rows of the version it gathers with
    // its own SQL calls it first (GetAttribute and the base's steps do).
    void FlushAttributes();
    // One stored attribute row as bytes: name and value null for NULL.
    struct AttributeBytes
    {
        const std::string* name;
        const std::string* value;
    };
    // The digest of one version's attribute rows, given in insert order:
    // what the attribute-hash statement (HASH(value,'sha1') over the values
    // ordered by name) returns for them. Reorders rows.
    static std::string AttributeDigest(std::vector<AttributeBytes>& rows);
    bool HashContent(const wxString& key, bool md5, bool sha1, bool sha256);
    // Computes the digest of the entity's attributes and stores it with
    // whenScanned on its row (ComputeAttributeHash, then StoreAttributeHash).
    void SetAttributeHash(CSqlEntity& entity);
    // Sets the entity object's attributeHash and whenScanned, not its row.
    void ComputeAttributeHash(CSqlEntity& entity);
    // Writes the object's attributeHash and whenScanned to its row.
    void StoreAttributeHash(const CSqlEntity& entity);
    bool FindPreviousVersionOfEntity(const CSqlEntity& entity, CSqlEntity& previous);
    bool FindMatchingContentHash(const CSqlEntity& entity, const wxString& digestName,
                                 const std::string& digest, long long& foundId);
    void DoPerEntityIncrementalScanProcessing(CSqlEntity& entity);
    // DoPerEntityIncrementalScanProcessing for an entity whose digest is
    // computed and, unless digestStored, not yet on its row: it is stored
    // only if the version is kept (a version found unchanged is deleted).
    void DecideEntityVersion(CSqlEntity& entity, bool digestStored);
    bool GetAttribute(long long entityId, const wxString& name, CSqlAttribute& attribute);
    void UpdateEntity(CSqlEntity& entity);
    // The content of the entity being gathered (set by HashContent or the subclass).
    void SetContentSize(unsigned long long size) { m_contentSize = size; }
    static std::string HexText(const std::string& raw);

    long long m_highestEntityIdAtStartOfScan = 0;
    int m_scanType = -1;
    OrvCore::Int64Set m_ruleIds;
    OrvCore::Int64Set m_entitySetIds;  // empty: every set of the type
    unsigned m_commitIntervalMs = kDefaultCommitIntervalMs;
    long long m_minContentSizeForRenameDetection = kDefaultMinContentSizeForRenameDetection;
    bool m_traceEnabled = false;
    bool m_traceStats = false;
    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_finished{false};
    std::unique_ptr<CSystemIntegrityKeyMatch> m_keyMatcher;
    // The current entity's gathered data.
    unsigned long long m_contentSize = 0;
    bool m_hasContentSize = false;
    std::string m_md5, m_sha1, m_sha256;

  private:
    bool RunSteps();
    // The set rows met during gathering, by entitySetId.
    std::map<long long, std::unique_ptr<CSqlEntitySet>> m_gatherSets;
    // Gathering's rows of the keys after the current one, read kKeysPerRead
    // keys at a time (see OnGatherAttributeValues). Each key carries the key
    // before it (it is used only while that is the checkpoint), its bytes as
    // stored, and, in an incremental scan, its versions from before the scan
    // that change detection looks at (read for the whole batch in one query).
    struct ReadAheadKey
    {
        wxString before;
        std::string keyBytes;
        EntityInfoList list;
        bool versionsRead = false;
        std::vector<std::unique_ptr<CSqlEntity>> versions;
    };
    std::deque<ReadAheadKey> m_readAhead;
    static constexpr size_t kKeysPerRead = 32;
    // Reads the versions from before the scan of the keys in m_readAhead
    // (live ones, as the live-versions statement selects them) in one query.
    void ReadVersionsOfReadAhead();
    std::unique_ptr<wxSQLite3Statement> m_batchVersions;
    std::vector<int> m_batchColumns;
    // The versions of the key being decided, taken from its read batch
    // (m_keyVersionsValid), and the (set, rule) pairs decided from them: a
    // second decision of one pair reads the table, which the first changed.
    std::vector<std::unique_ptr<CSqlEntity>> m_keyVersions;
    bool m_keyVersionsValid = false;
    std::vector<std::pair<long long, long long>> m_keyVersionsUsed;
    std::vector<CSqlEntity*> m_candidates;
    bool m_batchedDecisions = true;
    // While gathering decides its keys, the statements of unchanged versions
    // (delete the new row, clear the old row's supercededBy) are held back
    // and run together, by runs of consecutive ids, before the transaction
    // commits (FlushDeferredVersionWrites, from CommitTransaction); a
    // rollback forgets them. Nothing the scan reads before that commit tells
    // them apart: later keys' statements select other keys, the same-content
    // lookup takes an old version at 0 as at NULL, and the per-key
    // live-versions statement runs them first.
    bool m_deferVersionWrites = false;
    std::vector<long long> m_deferredDeletes, m_deferredClears;
    size_t m_maxDeferredVersionWrites = 4096;
    std::unique_ptr<wxSQLite3Statement> m_deleteRange, m_clearRange;
    void FlushDeferredVersionWrites();
    // Drops the attribute rows of entityId still held back (never inserted).
    void DropHeldBackRows(long long entityId);
    // The attribute rows written for the key being gathered, in write order
    // (entries up to m_writtenCount are in use; the rest keep their
    // buffers for reuse). While m_trackWrites is set (gathering a key),
    // SetAttributeHash digests a version's rows from here instead of reading
    // them back: the bytes here are the bytes bound to the insert.
    // Rows from m_insertedCount to m_writtenCount are not in the table yet:
    // while a key is gathered they are inserted together (FlushAttributes)
    // before anything reads them. A row's attributeId numbers the rows of
    // its name in its version (0 for the first): counted here while a key is
    // gathered, by the insert itself (InsertNumberedAttributeStatement) for
    // a row written outside gathering.
    struct WrittenAttribute
    {
        long long entityId = 0;
        long long attributeId = 0;
        const std::string* name = nullptr;  // UTF-8, from m_attributeNames
        bool valueNull = false, friendlyNull = true, internalNull = true;
        std::string value;  // UTF-8 as bound (up to its first NUL)
        std::string friendly, internal;
    };
    std::vector<WrittenAttribute> m_written;
    size_t m_writtenCount = 0;
    size_t m_insertedCount = 0;
    bool m_trackWrites = false;
    // Inserts of 1..kMaxRowsPerInsert attribute rows, prepared on first use
    // on the open connection and finalized before it closes.
    static constexpr size_t kMaxRowsPerInsert = 16;
    std::vector<std::unique_ptr<CDirectStatement>> m_insertAttributes;
    CDirectStatement& InsertAttributesStatement(size_t rows);
    // InsertEntity's statement (the text of StmtInsertEntity) and the bytes
    // of the text columns it binds, kept from row to row; prepared on first
    // use and finalized before the connection closes.
    std::unique_ptr<CDirectStatement> m_insertEntity;
    std::vector<std::string> m_entityColumnBytes;
    std::unique_ptr<wxSQLite3Statement> m_insertNumberedAttribute;
    wxSQLite3Statement& InsertNumberedAttributeStatement();
    // Attribute names as given to WriteAttribute -> the trimmed name's bytes
    // (null when it has no UTF-8 form).
    std::vector<std::pair<wxString, std::unique_ptr<std::string>>> m_attributeNames;
    std::vector<AttributeBytes> m_digestRows;
    // Column maps of the per-key selects (see LoadRow in Recording.cpp) and
    // the reused rows of the live-versions select.
    std::vector<int> m_resumeColumns, m_liveColumns;
    int m_resumeKeyColumn = -1;
    std::vector<std::unique_ptr<CSqlEntity>> m_versions;
    // Entity rows reused from key to key (an entity object costs more to
    // construct than to reset): the gathered rows of finished keys, and the
    // previous version change detection compares with.
    std::vector<std::unique_ptr<CSqlEntity>> m_spareEntities;
    CSqlEntity m_previousVersion;
    // The row of m_versions FindPreviousVersionOfEntity took the previous
    // version from (null when none): an unchanged key whose hook left the
    // previous version as stored clears its supercededBy alone
    // (m_clearSupercededBy, prepared on first use) instead of rewriting it.
    const CSqlEntity* m_previousRow = nullptr;
    std::unique_ptr<wxSQLite3Statement> m_clearSupercededBy;
    const std::string* AttributeNameBytes(const wxString& attributeName);
    // The digest of one version's rows in m_written (HASH(value,'sha1') over
    // them in name order).
    std::string DigestOfWrittenAttributes(long long entityId);
    std::unique_ptr<OrvCore::CSqliteTransaction> m_transaction;
    uint32_t m_transactionStartTick = 0;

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

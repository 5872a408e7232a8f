// CSystemIntegrityThread: the controller of integrity monitoring. It owns the
// controller's connection to si.db, translates rule patterns and bases into
// the expressions stored with the rules, keeps the stored rules in step with
// the configuration, and (as the agent's "main") runs the loop that starts,
// reaps, retries and closes scans.
//
// Ownership: the controller owns its database connection (the only one that
// may create si.db) and the prepared statements kept with it, and every
// scanner thread it created (waiting or running); scanners are created,
// started, stopped and deleted only by the controller's thread. Threads:
// everything here runs on the host thread that runs the controller, except
// PatternToRegEx, which only reads the host's settings and may be called from
// any thread. Errors: database errors inside a loop step surface as
// wxSQLite3Exception to the loop, which reports them and goes on with the
// next pass; configuration problems are agent events and log lines.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/Runnable.h"
#include "core/SqliteDatabase.h"
#include "core/XMLObject.h"
#include "core/Xml.h"
#include "plugins/im/db/SystemIntegrityConnection.h"
#include "plugins/im/model/IntegrityRules.h"

namespace OrvPluginIm {

class CIntegrityRule;
class CIntegrityRules;
class CEntitySet;
class CSqlEntitySet;
class CIntegrityScanThread;
class CSystemIntegrityOnChangeThreadLegacy;
class CEntitys;
class CImScanStatus;

class CSystemIntegrityThread : public OrvCore::CRunnable
{
  public:
    static const char* const s_Trace;  // "orp.im.ImThread"

    // The controller works on the agent of the calling thread (CDom::This()).
    CSystemIntegrityThread();
    // The controller of the given agent (tests, several agents in one process).
    explicit CSystemIntegrityThread(const OrvCore::CDom& dom);
    ~CSystemIntegrityThread() override;
    wxString GetThreadName() const override { return "CSystemIntegrityThread"; }

    // ---- si.db
    // The controller's prepared statements, on its connection.
    enum Statement
    {
        StmtRulesWithoutEntities,  // (integrityRuleId, name) of the rules without a current entity
        StmtCount
    };
    // Opens the controller's connection when it is not open yet (creating
    // si.db and its schema when missing: only the controller may) and
    // prepares its statements once; true when the connection is open
    // afterwards. Open failures are logged and return false; a statement that
    // cannot be prepared surfaces as wxSQLite3Exception.
    bool OpenSystemIntegrityDb();
    // Finalizes the statements, closes and deletes the connection. Harmless when closed.
    void CloseSystemIntegrityDb();
    // The controller's connection; null when closed.
    CSystemIntegrityConnection* GetConnection() const { return m_connection.get(); }
    OrvCore::CSqliteDatabase* GetDb() const { return m_connection ? &m_connection->Database() : nullptr; }
    wxSQLite3Statement* GetStatement(Statement statement) const
    {
        return m_connection ? m_connection->GetStatement(statement) : nullptr;
    }
    // The rules for which no current entity exists: (integrityRuleId, name) rows.
    wxSQLite3Statement* GetRulesWithoutEntitiesStatement() const
    {
        return GetStatement(StmtRulesWithoutEntities);
    }
    // Makes the versions condition (a WHERE clause over Entitys) selects
    // obsolete, with one deprecation event row per run of consecutive ids;
    // returns how many (CIntegrityScanThread::MarkExistingEntitiesAsDeprecated).
    // Throws wxSQLite3Exception.
    static long long MarkExistingEntitiesAsDeprecated(wxSQLite3Database& db, const wxString& condition);
    // SQLite trace callback: prints each statement with its values expanded
    // ("IM SQL [...]") and connection closes ("IM DB CLOSE") to standard output.
    static int TraceHandler(unsigned mask, void* context, void* p, void* x);

    // ---- patterns and search bases
    // Translates a key pattern into an anchored extended regular expression.
    // patternFormat is the format the pattern is split in; rooted anchors the
    // expression at the file-system root and also matches everything below;
    // hierarchical is false for entity types whose keys are not paths (they
    // get the empty expression).
    wxString PatternToRegEx(const wxString& pattern, wxPathFormat patternFormat, bool rooted,
                            bool hierarchical) const;

    typedef std::function<void(const wxString&)> Setter;
    // Expands and checks a set's base and hands the base as written, its
    // search base and (when the base has wildcards) its expression to the
    // setters. With report, problems raise agent events 8003 (undefined
    // environment variable) and 8004 (invalid base) and set the rule-warning
    // flag. False when the base cannot be used.
    bool PopulateSearchBaseInfo(long long ruleId, const wxString& ruleName, const wxString& base,
                                bool validate, bool report, const Setter& setDirectory,
                                const Setter& setSearchBase, const Setter& setRegEx);
    template <class Row>
    bool PopulateSearchBaseInfo(const CIntegrityRule& rule, const wxString& base, bool validate, bool report,
                                Row& row, void (Row::*setDirectory)(const wxString&),
                                void (Row::*setSearchBase)(const wxString&),
                                void (Row::*setRegEx)(const wxString&));

    bool GetRuleWarning() const { return m_ruleWarning; }
    void SetRuleWarning(bool warning) { m_ruleWarning = warning; }

    // ---- rule persistence: one rule object flattened into the rule tables
    // of si.db (IntegrityRules, the set tables, IncludeExcludes, Patterns,
    // Features), on the controller's open connection. Rule ids are 64-bit
    // throughout. Name problems are reported as agent events 8005 to 8011, a
    // key pattern whose expression does not compile as 8004 (once, here),
    // and each sets the rule-warning flag; database errors surface as
    // wxSQLite3Exception.
    void AddRuleToDb(const CIntegrityRule& rule);
    // One set into a new row of its type's table (the row comes from the
    // entity-type table: CreateSqlEntitySet). File and directory sets first
    // get their base, search base and base expression (false, nothing stored,
    // when the base cannot be used), their flags and operations; every set
    // then gets its monitor flags, is inserted, and its entries follow.
    bool PopulateEntitySet(const CIntegrityRule& rule, const CEntitySet& set, CSqlEntitySet& row);
    void PopulateIncludeExcludes(const CIntegrityRule& rule, const CSqlEntitySet& setRow,
                                 const OrvCore::XMLObjectList& entries, bool exclude);
    // Stores one pattern row; false when the pattern's expression does not
    // compile (the caller reports it; the row is stored all the same and
    // matches no key).
    bool PopulatePattern(long long includeExcludeId, const wxString& pattern,
                         const wxString& caseSensitiveText, bool hierarchical);
    void PopulateFeature(long long includeExcludeId, const wxString& name, const wxString& value,
                         const wxString& caseSensitiveText);

    // The hash names that the rule attribute "contents" stands for
    // (configuration "contentShortHandMapping"; "sha1" when empty).
    const wxString& GetContentShortHandMapping() const { return m_contentShortHandMapping; }
    void SetContentShortHandMapping(const wxString& mapping)
    {
        m_contentShortHandMapping = mapping.empty() ? wxString("sha1") : mapping;
    }
    // On a VMsafe guest ("orv.mode.vmsafeGuest") only file sets are stored and scanned.
    bool IsVmsafeGuest() const { return m_vmsafeGuest; }

    // ---- the loop (.Loop.cpp)
    // OnRun(), then OnExit(), on the calling thread as this runnable (so that
    // requestExit() on the controller, the agent's stop and the conditions
    // the loop watches end its waits): what the Lua method "main" runs.
    int main();
    // The loop: returns when the thread or the agent is told to stop, in
    // "orp.im.orspMode", at the end of unit-test mode ("app.mode.unittest"
    // with "orp.im.unittest.iterations"), or at once when si.db cannot be
    // opened. A database error in a pass is reported (agent event 3010
    // "Accessing si.db: ...") and logged, its transaction rolled back, and
    // the loop goes on with the next pass after its normal wait. The free
    // disk space is checked every 30 s while scanners run; in unit-test mode
    // "orp.im.unittest.diskCheckIntervalMs" (1 to 29999) shortens that.
    int OnRun() override;
    // Deletes the waiting scanners, stops the running ones, closes si.db.
    int OnExit() override;
    // Asks the legacy on-change thread and every running scanner to exit,
    // then stops and deletes each; the waiting ones stay queued. Removes
    // "orp.im.bScanRunning".
    void StopScannerThreads();
    // Whether the legacy on-change thread runs (any thread may ask).
    bool HasLegacyOnChangeThread();
    // Deletes the scanners that were queued and never started.
    void DeleteScannersWaiting();
    size_t GetScannersRunningLimit() const { return m_scannersRunningLimit; }
    size_t GetRunningScannerCount() const { return m_runningScanners.size(); }
    size_t GetWaitingScannerCount() const { return m_waitingScanners.size(); }

    // The pseudo-realtime schedule: whether a pseudo-realtime scan is due
    // elapsedMs after the last one completed (sinceStartMs after the loop
    // began; when that is the shorter, none completed since, and the row of
    // the shortest duration applies), given how long the last one took.
    // waitMs becomes the loop's wait for the rows that shorten it and is
    // otherwise left as it is.
    static bool PseudoRealtimeDue(uint32_t elapsedMs, uint32_t sinceStartMs, long long lastDurationMs,
                                  uint32_t& waitMs);
    // The minimum for which the low-disk warning (event 6012) was last given.
    static int GetWarnedOfLowDiskMb() { return s_WarnedOfLowDiskMb; }

    // ---- scan start and completion (.ScanStart.cpp)
    // Starts a new scan of the kind the need-flags ask for (baseline,
    // incremental, pseudo-realtime, else realtime), writes its rows, queues
    // its scanners, or closes it at once (in the same transaction) when it
    // has no subscan. The rule list it consumes is emptied only once the
    // scan's rows are committed.
    void InitiateScan();
    // Queues one scanner per open subscan of an open scan; returns how many.
    // Nothing is queued when a database error interrupts it.
    int QueueIncompleteScanners();
    // The database's current highest entity id (through a marker row).
    long long GetCurrentHighestEntityId();
    // Reports a closed scan (events 8000, 8001 with 8015, 8002) and returns
    // its duration in milliseconds.
    void GenerateScanCompletedEvent(long long scanId, long long& durationMs);
    // The scan time text: whole seconds (at least 1) with the thousands
    // separators of the process's numeric locale (none in the "C" locale),
    // then " seconds".
    static wxString ScanTimeText(long long durationMs);
    // value in decimal with separator between groups of digits sized as
    // localeconv()'s grouping says ("\3": threes).
    static wxString FormatWithThousandsSeparators(unsigned long long value, const wxString& separator,
                                                  const std::string& grouping);

    // ---- configuration and rule changes (.Config.cpp)
    // Reads the tuning values of the agent configuration into the fields below
    // and sets the scanning event mode of the scan engine.
    void UpdateSettingsFromConfig();
    // Decides at start-up whether the stored rules differ from the configured
    // ones ("orp.im.bRulesChanged"). An explicitly empty configuration (none,
    // no "IntegrityRules" element, or an empty one) deactivates; rules
    // that cannot be read are reported (agent event 8012 and a log line) and
    // the stored rules stay.
    void OnStartupConfigCheck();
    // Retires changed and removed rules (their current versions obsolete),
    // writes new and changed ones and asks for a baseline of them, all in one
    // transaction. Rules that cannot be read change nothing (reported as in
    // OnStartupConfigCheck); an explicitly empty configuration deactivates.
    // Database errors surface as wxSQLite3Exception with nothing changed.
    void OnRulesChanged();
    // Whether variable expansion of the rule's file (and, except on a VMsafe
    // guest, directory) set bases now gives other search bases than stored.
    bool RuleExpansionDiffers(const CIntegrityRule& rule);
    // setCount: how many of the rule's sets of that table would be stored now.
    bool RuleExpansionDiffersFileOrDir(const CIntegrityRule& rule, size_t setCount,
                                       const wxString& setTableName);
    // Whether the hash names the rule's file (and directory) sets monitor
    // differ between the two "contents" mappings.
    bool RuleHashesDiffer(const CIntegrityRule& rule, const wxString& oldMapping, const wxString& newMapping);
    bool RuleHashesDiffer(const OrvCore::XMLObjectList& sets, const wxString& oldMapping,
                          const wxString& newMapping);
    // Whether a file set of the rule monitors "md5" (deprecated: events 8017, 8018).
    bool RuleHashesScan(const CIntegrityRule& rule);
    bool RuleHashesScan(const OrvCore::XMLObjectList& sets);
    // Reloads the statistics' rule-name map from the rules in si.db, on a
    // short-lived connection of its own (any thread). A database error is
    // agent event 3010 and a log line.
    static void GetNames(OrvCore::CDom& dom);
    // Agent event 8012 (error) and a log line for rules of the configuration
    // root that cannot be read; once per document.
    void ReportUnreadableRules(const std::shared_ptr<const OrvCore::CXmlNode>& root, const wxString& error);

    // ---- cleanup (.Cleanup.cpp)
    // Removes what the open (aborted) scans recorded, in one transaction: the
    // entity versions above the earliest open scan's starting id with their
    // attributes, the events that name such a version, the scans with their
    // subscans and rule rows; claimed entity sets wait again (scanId NULL);
    // the versions the scans had touched (supercededBy 0 or a deleted id) are
    // current again. When a baseline had already made old versions obsolete,
    // a new baseline of its rules is requested. Stops the running scanners
    // first and, once committed, discards the waiting ones. A database error
    // is agent event 3010 and a log line, and changes nothing.
    void DeleteIncompleteScanData();
    // The configuration became empty: stop scanning and empty si.db (entity
    // versions, events, scans with their child rows, rules with their sets,
    // entries, patterns and features, real-time changes).
    void OnDeactivated();
    // On a vmsafe guest, coordinates with a vMotion save or restore before the loop.
    void HandleVmotionStartup();

    // ---- delivery to the host (.Delivery.cpp)
    //
    // Class-level operations called from the host's Lua scripts on host
    // threads, concurrently with the controller loop and the scanners. Each
    // opens its own short-lived connection to an existing si.db (it never
    // creates one) and closes it before returning; none touches the
    // controller object. Results belong to the caller. Database errors are
    // caught here: written as agent event 3010, logged, and turned into the
    // result each operation describes; nothing throws.
    //
    // History rows (supercededBy -1 or a positive id) are purged only while
    // no Scans row is open: an open scan, running or paused (flags clear),
    // may hold provisional rename links and versions that an abort cleanup
    // still needs.

    // Delivers entity versions with ids above lastEntityId, in id order, at
    // most maxEntities deliverable ones (a key, a rule and a digest; the
    // others are skipped and counted), each with its attribute rows
    // (timestamps as milliseconds since 1970). First purges the history at or
    // below lastEntityId that the host already holds. While a scan is open,
    // nothing is purged and only versions up to the open scan's starting id
    // are delivered (the rest are that scan's unfinished work). A cursor
    // above every entity id this si.db ever handed out comes from a replaced
    // file: nothing is purged and delivery starts over. Null with
    // message "Integrity scan in progress" (code untouched) while the
    // baseline or scan flag is set; null with code 500 and the message when
    // si.db does not open or a database error occurs.
    static CEntitys* GetEntities(const OrvCore::CDom& dom, long long lastEntityId, int maxEntities, int& code,
                                 wxString& message);
    // Delivers integrity events with ids above lastEventId in id order (at
    // most maxEvents, clamped to 1..20000), stopping before the first that
    // refers to an entity version above highestEntityId (when not 0) or,
    // without a time range, above the starting id of an open scan.
    // Without a time range (fromTime and toTime 0) the result is a
    // CIntegrityEvents list and the call answers null with "Integrity scan
    // in progress" while the scan flag is set; with one it is a
    // CSqlIntegrityEvents list of the rows recorded in the range: the lowest
    // ids after lastEventId when lastEventId > 0 (so a caller can page), else
    // the newest of the range. First deletes the acknowledged events except
    // the last "orp.im.eventsToRetain" (default 64, a negative value counts
    // as 0) ids up to lastEventId. Event ids never go back (AUTOINCREMENT), so
    // a cursor above every id this si.db ever handed out belongs to another
    // database: it deletes nothing and delivery starts from the first event.
    // A row that does not load (a column not of its declared type) is
    // skipped, logged and counted in the metric "integrityEventsSkipped";
    // later events still go. Null with code 500 and the message when si.db
    // does not open or a database error occurs (a failed purge is only
    // logged).
    static OrvCore::XMLObjectList* GetEvents(const OrvCore::CDom& dom, long long lastEventId,
                                             long long highestEntityId, long long fromTime, long long toTime,
                                             int maxEvents, int& code, wxString& message);
    // What the controller is doing: pending scans (from the need-flags), the
    // running scan's type and percentage of finished subscans, the highest
    // entity id the host may fetch. In the denormalized event mode each call
    // also counts the heartbeat that allows purging history (up to 3). Never
    // null; without si.db the database fields stay at their defaults.
    static CImScanStatus* GetStatus(const OrvCore::CDom& dom);
    // Writes the current baseline to "im_baseline.txt" in the plugin work
    // directory, replacing it only when the dump is complete (written beside
    // it, then renamed). Returns 0 with path set; -1 while a baseline runs,
    // -2 while a scan runs, -3 when si.db does not open, -4 on a database
    // error, -5 when the file cannot be written. Nothing but 0 sets path.
    static int DumpBaseline(const OrvCore::CDom& dom, wxString& path);
    // True for exactly "lastModified", "created" and "lastAccessed".
    static bool IsTimestampAttribute(const wxString& name);
    // In the denormalized event mode, drops the entity history (supercededBy
    // -1 or positive) on the controller's connection, once the host has
    // polled GetStatus three times since the first idle pass and at most
    // once a minute, and never while a Scans row is open. Controller thread.
    void purgeEntitiesInDenormalizedMode();
    // The purge state as a freshly loaded library has it (armed, no heartbeat,
    // no purge yet). For a host that restarts delivery from scratch.
    static void ResetDenormalizedPurgeState();
    // The heartbeat counter (0 to 3).
    static int GetDenormalizedHeartbeat();
    static constexpr int kMaxEventsPerCall = 20000;
    static constexpr long long kDefaultEventsToRetain = 64;
    static constexpr int kDeliveryErrorCode = 500;

    // ---- fields read and written by the loop and the parts it calls
    const OrvCore::Int64Set& GetRuleIdsToScan() const { return m_ruleIdsToScan; }
    bool GetAllowOnChange() const { return m_allowOnChange; }
    int GetFreeMbMin() const { return m_freeMbMin; }
    int GetOnChangeBackoffMinMs() const { return m_onChangeBackoffMinMs; }
    int GetOnChangeBackoffMaxMs() const { return m_onChangeBackoffMaxMs; }
    unsigned GetCpuLimitPercent() const { return m_cpuLimitPercent; }

  protected:
    std::unique_ptr<CSystemIntegrityConnection> m_connection;  // with the statements of Statement
    bool m_ruleWarning = false;
    wxString m_contentShortHandMapping = "sha1";
    bool m_vmsafeGuest = false;

    bool m_rulesCheckPending = true;
    bool m_allowOnChange = true;
    OrvCore::Int64Set m_ruleIdsToScan;  // rules the next baseline covers (empty: all)
    int m_freeMbMin = 5;
    int m_onChangeBackoffMaxMs = 30000;
    int m_onChangeBackoffMinMs = 5000;
    unsigned m_cpuLimitPercent = 100;
    std::list<std::unique_ptr<CIntegrityScanThread>> m_runningScanners;  // in start order
    size_t m_scannersRunningLimit = 1;
    std::deque<std::unique_ptr<CIntegrityScanThread>> m_waitingScanners;  // created, not started
    long long m_lastPseudoRealtimeDurationMs = 0;
    uint32_t m_lastPseudoRealtimeEndTick = 0;
    // Subscans of the last pseudo-realtime scan; -1 while unknown (at
    // construction and after the rules were processed), so that the
    // schedule tries once and stops only when a scan found nothing to do.
    long long m_lastPseudoRealtimeSubscanCount = -1;
    std::recursive_mutex m_lock;  // guards the legacy on-change thread
    // Journals changes when the agent has no real-time engine
    // ("orp.im.realtimeMode" false); started by the idle loop, stopped with
    // the scanners (a rule change restarts it with the new rules).
    std::unique_ptr<CSystemIntegrityOnChangeThreadLegacy> m_legacyOnChangeThread;

    // ---- state of the loop (.Loop.cpp), kept across passes
    // An incremental request that arrived while a baseline was pending: it
    // runs after the baseline, over its own rules (empty: all).
    bool m_incrementalDeferred = false;
    OrvCore::Int64Set m_incrementalRuleIds;
    // Scan type of each open scan that has scanners, by scanId.
    std::map<long long, int> m_scanTypes;
    bool m_unitTest = false;
    long long m_iterations = 0;
    uint32_t m_baseWaitMs = 15000;
    uint32_t m_waitMs = 15000;
    uint32_t m_startTick = 0;
    bool m_realtimeMode = false;
    wxString m_diskPath, m_dbPathText;
    uint32_t m_diskCheckIntervalMs = 30000;
    uint32_t m_lastDiskCheckTick = 0;
    bool m_diskLow = false;
    int m_retryCount = 0;
    int m_failedPasses = 0;  // passes in a row that failed on si.db
    bool m_failedSeen = false;
    // A scanner ended and the scan waits to be closed (or retried); kept
    // until that is done, so that a database error while closing is tried
    // again on the next pass instead of leaving the scan open for good.
    bool m_closePending = false;
    long long m_finishedScanId = 0;
    // The open subscans still need scanners (queuing at start-up failed).
    bool m_resumePending = false;
    unsigned long long m_configCounter = 0, m_onChangeCounter = 0, m_abortCounter = 0;
    static int s_WarnedOfLowDiskMb;

    // Configuration and rule changes: the configuration document whose
    // unreadable rules were last reported, so that one document is reported once.
    std::weak_ptr<const OrvCore::CXmlNode> m_unreadableRulesReported;

  private:
    // One pass of the loop; false when the loop must end. waitMs is how long
    // the loop then waits before the next pass.
    bool RunPass(uint32_t& waitMs);
    // Starts waiting scanners within the running limit.
    void StartWaitingScanners();
    // A scanner ended and none runs: retry the failed ones or close the
    // scan. False when the loop must wait (the scan was retried).
    bool CloseScan();
    // The low-disk check (at its interval while anything writes, and always
    // before scanners start when none runs); false when the pass must stop
    // here and wait.
    bool CheckDiskSpace();
    // The incremental request of the host, with its rule list.
    void TakeIncrementalRequest();
    // The counters of the conditions the loop watches, taken before a pass.
    typedef std::vector<std::pair<wxString, unsigned long long>> ConditionCounters;
    ConditionCounters WatchedConditionCounters();
    // The wait between passes: up to waitMs, ended early by a stop, a
    // scanner's end, or a watched condition raised since seen was taken
    // (also while the pass ran). True when the loop must end.
    bool WaitForNextPass(uint32_t waitMs, const ConditionCounters& seen);
    void ReportDbError(const wxString& message);
};

template <class Row>
bool CSystemIntegrityThread::PopulateSearchBaseInfo(const CIntegrityRule& rule, const wxString& base,
                                                    bool validate, bool report, Row& row,
                                                    void (Row::*setDirectory)(const wxString&),
                                                    void (Row::*setSearchBase)(const wxString&),
                                                    void (Row::*setRegEx)(const wxString&))
{
    return PopulateSearchBaseInfo(
        rule.m_id, rule.m_name, base, validate, report,
        [&](const wxString& value) { (row.*setDirectory)(value); },
        [&](const wxString& value) { (row.*setSearchBase)(value); },
        [&](const wxString& value) { (row.*setRegEx)(value); });
}

}  // namespace OrvPluginIm

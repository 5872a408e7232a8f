// CIntegrityScanThread: the thread's run, the step machine, the lazy write
// transaction and the per-entity retry rule, the factory and the helpers
// that do not depend on recording.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wx/filename.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/Log.h"
#include "core/TimeUtil.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/match/SystemIntegrityKeyMatch.h"
#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"

namespace OrvPluginIm {

namespace {
// Source tag passed to every ORV_TRACE call in this file.
const char* const kSource = "plugins/im/SystemIntegrityScannerThread";
// Trace mask for statistics output; OnRun caches whether it is enabled in m_traceStats.
const char* const kTraceStats = "orp.im.stats";
}  // namespace

// ---- factory

CIntegrityScanThread* CIntegrityScanThread::CreateIntegrityScanThread(const OrvCore::CDom& dom,
                                                                      OrvCore::CRunnable* parent,
                                                                      const CSqlSubscan& subscan)
{
    const wxString type = subscan.m_entityType;
    // Looks the name up in the entity type registry and returns nullptr when the type is not
    // registered, has no scanner factory or the factory yields nothing; otherwise the new scanner
    // gets the subscan and the parent before it is returned.
    auto create = [&](const wxString& name) -> CIntegrityScanThread* {
        const CEntityType* entry = FindEntityType(name);
        if (!entry || !entry->createScanner) return nullptr;
        CIntegrityScanThread* scanner = entry->createScanner(dom);
        if (!scanner) return nullptr;
        scanner->SetSubscan(subscan);
        scanner->SetParent(parent);
        return scanner;
    };
    CIntegrityScanThread* scanner = nullptr;
    bool known = false;
    // "File" is matched case-insensitively and is created even in vmsafe guest mode; every other
    // type needs orv.mode.vmsafeGuest to be false.
    if (type.CmpNoCase(wxT("File")) == 0) {
        known = true;
        scanner = create(wxT("File"));
    } else {
        bool vmsafeGuest = false;
        dom.Get(wxT("orv.mode.vmsafeGuest"), vmsafeGuest);
        if (!vmsafeGuest) {
            // The registry is queried with the spelling from this table, not the caller's: a
            // subscan of type "process" creates the scanner registered as "Process".
            static const wchar_t* const kOrder[] = {L"Directory", L"Group",   L"InstalledSoftware",
                                                    L"Port",      L"Process", L"User"};
            for (const wchar_t* name : kOrder) {
                if (type.CmpNoCase(name) == 0) {
                    known = true;
                    scanner = create(name);
                    break;
                }
            }
        }
    }
    // Reached for an unknown type, for a type skipped in vmsafe guest mode, and for a known type
    // whose registry entry yields no scanner; the caller gets nullptr in each case.
    if (!scanner) {
        (void)known;
        OrvCore::LogError(
            s_Trace, wxString::Format("Unknown/unsupported integrity monitoring entity type: '%s'", type));
    }
    return scanner;
}

// ---- the run

int CIntegrityScanThread::GetScanStep() const
{
    // m_subscan is read and written under m_subscanMutex everywhere in this file, so the step is
    // read the same way.
    std::lock_guard<std::mutex> lock(m_subscanMutex);
    return m_subscan.m_scanStep;
}

bool CIntegrityScanThread::ShouldShutdown()
{
    // Called for every key: the flags alone, and the CPU limit's throttling
    // (TestDestroy) only when a limit is set, since measuring the thread's CPU
    // time is a system call.
    if (GetDom().AgentExitRequested() || exitRequested()) return true;
    const int limit = GetCPULimit();
    // A limit of 0, or of 100 or more, never calls TestDestroy; the pseudo-realtime limit of 5 set
    // in OnRun does.
    return limit > 0 && limit < 100 && TestDestroy(0);
}

int CIntegrityScanThread::OnRun()
{
    // Both trace flags are read once per run, so per-key code can test a member instead of
    // querying the log.
    m_traceEnabled = OrvCore::LogTraceIsEnabled(GetTraceMask());
    m_traceStats = OrvCore::LogTraceIsEnabled(kTraceStats);
    // Reset so that a rerun of the same object does not report the outcome of the previous run;
    // OnError and OnExit set them again.
    m_aborted = false;
    m_finished = false;
    ORV_TRACE(GetTraceMask(), kSource, "OnRun() %lld", GetThreadCpuMillis());
    // Paired with the scanFinished condition that OnExit raises for the same entity type.
    GetDom().ConditionRaise(wxT("orp.im.scanRunning.") + GetEntityType());
    try {
        if (!OpenSystemIntegrityDb()) return 0;  // the subscan keeps its step
        // OnThreadStartup has already logged the database error; OnError only marks the run as
        // aborted.
        if (!OnThreadStartup()) {
            OnError();
            return 0;
        }
        // The member keeps its previous value unless the DOM holds this key.
        long long minimum = 0;
        if (GetDom().Get(wxT("orp.im.MinContentSizeForRenameDetection"), minimum))
            m_minContentSizeForRenameDetection = minimum;
        // Pseudo-realtime scans run under a 5% CPU limit, which makes ShouldShutdown call
        // TestDestroy for each key.
        if (m_scanType == ScanPseudoRealtime) SetCPULimit(5);
        RunSteps();
    } catch (...) {
        RollbackTransaction();
        CloseSystemIntegrityDb();
        ORV_TRACE(GetTraceMask(), kSource, "Exit because of an uncaught exception.");
        throw;
    }
    return 0;
}

bool CIntegrityScanThread::RunSteps()
{
    // Each handler stores the next step itself (OnInit and StoreStep do), so the loop simply
    // rereads the stored step; it returns true only after the finished step has been handled.
    while (!ShouldShutdown()) {
        const int step = GetScanStep();
        ORV_TRACE(GetTraceMask(), kSource, "Beginning step %d", step);
        // The finished step stamps the end time and writes the subscan row; a failed write is
        // logged, yet the run still counts as finished.
        if (step == StepFinished) {
            {
                std::lock_guard<std::mutex> lock(m_subscanMutex);
                m_subscan.SetAttributeValue(&m_subscan.m_endTime, OrvCore::TimeNowMillis());
            }
            const CImStatus status =
                RunImOperation(GetEntityType() + wxT(" scanner accessing si.db"), [&] { WriteSubscan(); });
            if (!status)
                GetDom().AgentEventWriteAndLog(status.GetEventCode(), OrvCore::LogLevel::Error,
                                               status.GetMessage());
            ORV_TRACE(GetTraceMask(), kSource, "Normal exit - CSqlSubscan::Finished");
            return true;
        }
        bool ok = false;
        const CImStatus status = RunImOperation(GetEntityType() + wxT(" scanner accessing si.db"), [&] {
            // Step numbers outside the built-in ones go to OnCustomStep, which fails in this
            // class.
            switch (step) {
                case StepInitial:
                    ok = OnInit();
                    break;
                case StepResetSupersededBy:
                    ok = OnResetSupersededBy();
                    break;
                case StepMatchEntities:
                    ok = OnMatchEntities();
                    break;
                case StepProcessRealtimeChanges:
                    ok = OnProcessRealtimeChanges();
                    break;
                case StepGatherAttributeValues:
                    ok = OnGatherAttributeValues();
                    break;
                case StepProcessExternalEntities:
                    ok = OnProcessExternalEntities();
                    break;
                case StepPostProcessing:
                    ok = OnScanPostProcessing();
                    break;
                default:
                    ok = OnCustomStep(step);
                    break;
            }
        });
        if (!status) {
            // A database error that no entity boundary caught fails the step;
            // the work of its open transaction is not kept.
            RollbackTransaction();
            GetDom().AgentEventWriteAndLog(status.GetEventCode(), OrvCore::LogLevel::Error,
                                           status.GetMessage());
            ok = false;
        }
        // Checked before ok, so a step cut short by a stop is not reported through OnError; its
        // uncommitted work is dropped and the stored step is redone on the next run.
        if (ShouldShutdown()) {
            RollbackTransaction();
            ORV_TRACE(GetTraceMask(), kSource, "Exit because ShouldShutdown() returned true");
            return false;
        }
        if (!ok) {
            RollbackTransaction();
            OnError();
            ORV_TRACE(GetTraceMask(), kSource, "Exit because a scan step failed.");
            return false;
        }
        // The next step follows at once: a fixed pause here cost every subscan
        // more than half a second. Under a CPU limit the thread is throttled
        // wherever it checks for a stop, so the limit holds without one.
        TestDestroy(0);
    }
    // Reached only when ShouldShutdown was true at the top of the loop, which is why the value
    // printed is fixed.
    ORV_TRACE(GetTraceMask(), kSource, "Exit due to loop terminating - ShouldShutdown=%d", 1);
    return false;
}

int CIntegrityScanThread::OnExit()
{
    ORV_TRACE(GetTraceMask(), kSource, "CIntegrityScanThread::OnExit() %lld", GetThreadCpuMillis());
    // Rolled back before the close so that uncommitted work is discarded rather than left open.
    RollbackTransaction();
    // Only a run whose stored step reached StepFinished counts as finished; a stop or failure
    // leaves this false.
    m_finished = GetScanStep() == StepFinished;
    CloseSystemIntegrityDb();
    GetDom().ConditionRaise(wxT("orp.im.scanFinished.") + GetEntityType());
    return 0;
}

bool CIntegrityScanThread::OnThreadStartup()
{
    // The interval is reset on each start, so IsCommitDue uses the default until something changes
    // it.
    m_commitIntervalMs = kDefaultCommitIntervalMs;
    const CImStatus status =
        RunImOperation(GetEntityType() + wxT(" scanner accessing si.db"), [&]() -> CImStatus {
            wxSQLite3Database& db = GetConnection()->Db();
            const long long scanId = GetScanId();
            const wxString type = GetEntityType();

            // An empty rule set is allowed: IdFilter then adds no condition and OnMatchEntities
            // reads the sets of every rule.
            m_ruleIds.clear();
            CSqlScanIntegrityRuleId ruleRow;
            // Table names here are the element name with an "s" appended.
            wxSQLite3ResultSet rules = db.ExecuteQuery(wxString::Format(
                "SELECT [%s] FROM [%ss] WHERE [%s]=%lld;",
                ruleRow.GetAttributeName(&ruleRow.m_integrityRuleId), CSqlScanIntegrityRuleId::ElementName(),
                ruleRow.GetAttributeName(&ruleRow.m_scanId), scanId));
            while (rules.NextRow()) m_ruleIds.insert(rules.GetInt64(0).GetValue());
            rules.Finalize();

            CSqlScan scan;
            wxSQLite3ResultSet scanRow = db.ExecuteQuery(
                wxString::Format("SELECT [%s],[%s] FROM [%ss] WHERE [%s]=%lld;",
                                 scan.GetAttributeName(&scan.m_incrementalScan),
                                 scan.GetAttributeName(&scan.m_startingHighestExistingEntityId),
                                 CSqlScan::ElementName(), scan.GetAttributeName(&scan.m_scanId), scanId));
            // A scan id without a row fails startup, and OnRun then aborts through OnError.
            if (!scanRow.NextRow())
                return CImStatus::Error(
                    kImEventDatabaseError,
                    wxString::Format("Unable to retrieve data for scan ID %lld;", scanId));
            m_scanType = scanRow.GetInt(0);
            // The scan's own starting id: rows this scan wrote before an
            // interruption lie above it, whatever the controller's id is now.
            m_highestEntityIdAtStartOfScan = scanRow.GetInt64(1).GetValue();
            scanRow.Finalize();
            ORV_TRACE(GetTraceMask(), kSource, "ScanType= %d HighestEntityAtStartOfScan= %lld", m_scanType,
                      m_highestEntityIdAtStartOfScan);

            // Pseudo-realtime scans take every set of this type's table with onChange set,
            // incremental scans take the sets recorded for this scan and type, and any other scan
            // type leaves the set empty, which means no set filter.
            m_entitySetIds.clear();
            if (m_scanType == ScanPseudoRealtime) {
                std::unique_ptr<CSqlEntitySet> set(CreateEntitySetObject());
                if (!set) return CImStatus::Error(kImEventDatabaseError, type + wxT(" has no set table"));
                wxSQLite3ResultSet ids = db.ExecuteQuery(wxString::Format(
                    "SELECT [%s] FROM [%s] WHERE [%s]=1;", set->GetAttributeName(&set->m_entitySetId),
                    set->GetTableName(), set->GetAttributeName(&set->m_onChange)));
                while (ids.NextRow()) m_entitySetIds.insert(ids.GetInt64(0).GetValue());
            } else if (m_scanType == ScanIncremental) {
                // Set ids are per type: another type's set with the same id is not ours.
                CSqlScanEntitySetId row;
                // A prepared statement binds the entity type string instead of formatting it into
                // the SQL text.
                wxSQLite3Statement select = db.PrepareStatement(wxString::Format(
                    "SELECT [%s] FROM [%ss] WHERE [%s]=?1 AND [%s]=?2;",
                    row.GetAttributeName(&row.m_entitySetId), CSqlScanEntitySetId::ElementName(),
                    row.GetAttributeName(&row.m_scanId), row.GetAttributeName(&row.m_entityType)));
                select.Bind(1, wxLongLong(scanId));
                select.Bind(2, type);
                wxSQLite3ResultSet ids = select.ExecuteQuery();
                while (ids.NextRow()) m_entitySetIds.insert(ids.GetInt64(0).GetValue());
            }
            return CImStatus::Ok();
        });
    if (!status) {
        GetDom().AgentEventWriteAndLog(status.GetEventCode(), OrvCore::LogLevel::Error, status.GetMessage());
        return false;
    }
    return true;
}

bool CIntegrityScanThread::OnInit()
{
    {
        std::lock_guard<std::mutex> lock(m_subscanMutex);
        // Realtime scans go straight to processing changes, all others start by resetting
        // superseded rows; the checkpoint is cleared and the start time stamped, and all of it is
        // committed at once so that a restart resumes at the new step.
        m_subscan.m_scanStep =
            m_scanType == ScanRealtime ? StepProcessRealtimeChanges : StepResetSupersededBy;
        m_subscan.SetAttributeNull(&m_subscan.m_checkpointInfo);
        m_subscan.m_checkpointInfo.clear();
        m_subscan.SetAttributeValue(&m_subscan.m_startTime, OrvCore::TimeNowMillis());
    }
    BeginTransactionIfNeeded();
    WriteSubscan();
    CommitTransaction();
    return true;
}

bool CIntegrityScanThread::OnMatchEntities()
{
    std::unique_ptr<CSqlEntitySet> setRow(CreateEntitySetObject());
    std::unique_ptr<OrvCore::XMLObjectList> sets(CreateEntitySetCollection());
    // Fails the step when this entity type has no set table or set list.
    if (!setRow || !sets) return false;
    wxSQLite3Database& db = GetConnection()->Db();
    // Empty id sets produce no condition, so the query then covers every set of the table.
    const wxString setFilter = IdFilter(setRow->GetAttributeName(&setRow->m_entitySetId), m_entitySetIds);
    const wxString ruleFilter = IdFilter(setRow->GetAttributeName(&setRow->m_integrityRuleId), m_ruleIds);
    // Sets are read in ascending set id order, which CompareCheckpointInfoToEntity relies on when
    // it treats a checkpoint set id greater than the current set id as meaning the current set is
    // already done.
    wxSQLite3ResultSet rows = db.ExecuteQuery(
        wxString::Format("SELECT * FROM [%s] WHERE 1=1 %s %s ORDER BY [%s];", setRow->GetTableName(),
                         setFilter, ruleFilter, setRow->GetAttributeName(&setRow->m_entitySetId)));
    sets->SQLLoad(rows);
    rows.Finalize();
    const wxString type = GetEntityType();
    for (OrvCore::XMLObject* child : sets->Children()) {
        if (ShouldShutdown()) return true;  // the step is redone
        const CSqlEntitySet& set = static_cast<const CSqlEntitySet&>(*child);
        CSqlIncludeExcludeFeatures features;
        CSqlIncludeExcludePatterns patterns;
        // Each set is matched with its own include/exclude features, patterns and integrity rule.
        CSystemIntegrityKeyMatch::GetFeatures(db, type, set.m_entitySetId, features);
        CSystemIntegrityKeyMatch::GetPatterns(db, type, set.m_entitySetId, patterns);
        CSqlIntegrityRule rule;
        GetIntegrityRule(db, set.m_integrityRuleId, rule);
        OrvCore::Int64Set ids;
        CSystemIntegrityKeyMatch::GetUniqueIncludeExcludeIds(features, patterns, ids);
        // MaxKeyPathDepth bounds how deep MatchSet needs to go for these patterns.
        if (!MatchSet(*sets, set, features, patterns, rule, MaxKeyPathDepth(patterns), ids)) return false;
    }
    // Checked once more so that a stop after the last set does not advance the stored step.
    if (ShouldShutdown()) return true;
    // The last rows and the next step in one transaction, so that no crash
    // between two commits leaves rows recorded past the stored checkpoint.
    StoreStep(StepGatherAttributeValues);
    return true;
}

bool CIntegrityScanThread::OnCustomStep(int step)
{
    // This class defines no custom steps, so any unknown step number fails the run and leads to
    // OnError in RunSteps.
    OrvCore::LogError(
        GetTraceMask(),
        wxString::Format("CIntegrityScanThread - unknown step number %d for %s integrity scan thread.", step,
                         GetEntityType()));
    return false;
}

void CIntegrityScanThread::OnError()
{
    // The stored step stays: the controller sees the failure (WasAborted)
    // and decides between a retry and the cleanup of an aborted scan.
    m_aborted = true;
    GetDom().AgentEventWriteAndLog(kImEventDatabaseError, OrvCore::LogLevel::Error,
                                   wxString::Format("%s scan aborted", GetEntityType()));
}

// ---- subscan row

void CIntegrityScanThread::WriteSubscan()
{
    // Throwing the library's own exception lets RunImOperation or RunEntityWithRetry handle this
    // like any other database error.
    wxSQLite3Statement* statement = GetStatement(StmtUpdateSubscan);
    if (!statement) throw wxSQLite3Exception(WXSQLITE_ERROR, wxT("the subscan statement is not prepared"));
    OrvCore::CSqliteStatementUse use(*statement);
    // Held while the row is bound, so the step and checkpoint cannot change halfway through the
    // write.
    std::lock_guard<std::mutex> lock(m_subscanMutex);
    m_subscan.SQLUpdate(*use);
}

void CIntegrityScanThread::StoreStep(int step)
{
    {
        // A checkpoint belongs to the step that set it, so advancing the step clears it.
        std::lock_guard<std::mutex> lock(m_subscanMutex);
        m_subscan.m_scanStep = step;
        m_subscan.m_checkpointInfo.clear();
        m_subscan.SetAttributeNull(&m_subscan.m_checkpointInfo);
    }
    // Joins any transaction already open, so rows still pending commit together with the new step.
    BeginTransactionIfNeeded();
    WriteSubscan();
    CommitTransaction();
}

void CIntegrityScanThread::SetCheckpoint(const wxString& checkpoint)
{
    // Changes only the in-memory row; the checkpoint reaches the database with the next
    // WriteSubscan.
    std::lock_guard<std::mutex> lock(m_subscanMutex);
    m_subscan.SetAttributeValue(&m_subscan.m_checkpointInfo, checkpoint);
}

wxString CIntegrityScanThread::GetCheckpoint() const
{
    std::lock_guard<std::mutex> lock(m_subscanMutex);
    // A null checkpoint reads as an empty string, which CompareCheckpointInfoToEntity treats as
    // "no checkpoint".
    return m_subscan.IsAttributeNull(&m_subscan.m_checkpointInfo) ? wxString() : m_subscan.m_checkpointInfo;
}

void CIntegrityScanThread::ReloadSubscanProgress()
{
    // Loads the committed row by subscan id; when none is found, the in-memory values stay as they
    // are.
    CSqlSubscan stored;
    {
        std::lock_guard<std::mutex> lock(m_subscanMutex);
        stored.m_subscanId = m_subscan.m_subscanId;
    }
    // After a rollback the checkpoint and the deleted count in memory are reset to their committed
    // values; the step itself is not reloaded.
    if (!stored.SQLLoad(GetConnection()->Db(), CSqlSubscans::ElementName())) return;
    std::lock_guard<std::mutex> lock(m_subscanMutex);
    if (stored.IsAttributeNull(&stored.m_checkpointInfo)) {
        m_subscan.m_checkpointInfo.clear();
        m_subscan.SetAttributeNull(&m_subscan.m_checkpointInfo);
    } else {
        m_subscan.SetAttributeValue(&m_subscan.m_checkpointInfo, stored.m_checkpointInfo);
    }
    m_subscan.m_numEntitiesDeleted = stored.m_numEntitiesDeleted;
}

// ---- the lazy transaction

void CIntegrityScanThread::BeginTransactionIfNeeded()
{
    // At most one transaction is open at a time; it is started Immediate and its start tick feeds
    // IsCommitDue.
    if (m_transaction) return;
    m_transaction.reset(new OrvCore::CSqliteTransaction(*GetDb(), OrvCore::CSqliteTransaction::Immediate));
    m_transactionStartTick = OrvCore::SystemTickCount();
}

bool CIntegrityScanThread::IsCommitDue() const
{
    // False without an open transaction. Example: started at tick 1000 with an interval of 2000,
    // the commit is due from tick 3000 on.
    return m_transaction && OrvCore::SystemTickCount() - m_transactionStartTick >= m_commitIntervalMs;
}

void CIntegrityScanThread::CommitIfIntervalElapsed()
{
    if (IsCommitDue()) CommitTransaction();
}

void CIntegrityScanThread::CommitTransaction()
{
    if (!m_transaction) return;
    FlushDeferredVersionWrites();  // held-back statements of gathering commit with their keys
    m_transaction->Commit();       // throws; the transaction then stays open for the rollback
    // Released only after a successful commit; the OnTransactionCommitted hook runs after that.
    m_transaction.reset();
    OnTransactionCommitted();
}

void CIntegrityScanThread::RollbackTransaction()
{
    m_deferredDeletes.clear();  // their keys are undone and redone
    m_deferredClears.clear();
    // The deferred lists are cleared even when no transaction is open.
    if (!m_transaction) return;
    m_transaction->Rollback();
    m_transaction.reset();
    OnTransactionRolledBack();
}

bool CIntegrityScanThread::RunEntityWithRetry(const wxString& key, const std::function<void()>& work)
{
    // Counts consecutive failures of this one key only; a success returns at once, whatever came
    // before.
    int failures = 0;
    for (;;) {
        try {
            work();
            return true;
        } catch (const wxSQLite3Exception& e) {
            ++failures;
            GetDom().DoAgentEventWriteAndLog(kImEventDatabaseError, OrvCore::LogLevel::Error,
                                             "%s scanner accessing si.db for %s: %s", GetEntityType(), key,
                                             e.GetMessage());
            // The rollback also discards uncommitted work of earlier keys, which is why the
            // committed progress is reloaded below.
            RollbackTransaction();
            // After kMaxConsecutiveEntityFailures attempts the key is skipped and false is
            // returned.
            if (failures >= kMaxConsecutiveEntityFailures) {
                OrvCore::LogError(GetTraceMask(),
                                  wxString::Format("Giving up on %s '%s' after %d consecutive failures",
                                                   GetEntityType(), key, failures));
                return false;
            }
            // The pause between attempts also serves as a stop check; a stop returns false without
            // another attempt.
            if (TestDestroy(kEntityRetryPauseMs) || GetDom().ShouldExit(0)) return false;
            // The rolled-back work is redone from the last committed progress.
            try {
                ReloadSubscanProgress();
            } catch (const wxSQLite3Exception&) {
                // the next attempt reports the database's state
            }
        }
    }
}

// ---- helpers

wxString CIntegrityScanThread::IdFilter(const wxString& column, const OrvCore::Int64Set& ids)
{
    // No ids means no condition, not an empty IN list, so the query keeps every row.
    if (ids.empty()) return wxString();
    return wxString::Format("AND [%s] IN %s", column, OrvCore::toList(ids, wxT(','), true));
}

OrvCore::XMLObjectList* CIntegrityScanThread::CreateEntitySetCollection() const
{
    // Ownership passes to the caller; OnMatchEntities wraps the result in a unique_ptr.
    return CreateSqlEntitySetList(GetEntityType()).release();
}

CSystemIntegrityKeyMatch* CIntegrityScanThread::GetKeyMatcher()
{
    // Created on first use and cached; if the type has no key matcher factory it stays null and
    // the lookup is repeated on each call, so callers must handle null.
    if (!m_keyMatcher) {
        const CEntityType* entry = FindEntityType(GetEntityType());
        if (entry && entry->createKeyMatch) m_keyMatcher.reset(entry->createKeyMatch());
    }
    return m_keyMatcher.get();
}

bool CIntegrityScanThread::GetIntegrityRule(wxSQLite3Database& db, long long ruleId, CSqlIntegrityRule& rule)
{
    // The rule is loaded by id, and SQLLoad's result is passed back to the caller.
    rule.m_integrityRuleId = ruleId;
    return rule.SQLLoad(db, CSqlIntegrityRules::ElementName());
}

int CIntegrityScanThread::MaxKeyPathDepth(const CSqlIncludeExcludePatterns& patterns)
{
    // With no patterns the depth is unlimited, and so it is when any component is "**"; otherwise
    // it is the largest component count, e.g. patterns of 2 and 4 components give 4.
    if (patterns.Children().empty()) return INT_MAX;
    int depth = 0;
    for (const OrvCore::XMLObject* child : patterns.Children()) {
        const auto& components = static_cast<const CSqlIncludeExcludePattern&>(*child).GetPatternComponents();
        for (const wxString& component : components)
            if (component == wxT("**")) return INT_MAX;
        depth = std::max(depth, static_cast<int>(components.size()));
    }
    return depth;
}

bool CIntegrityScanThread::ShouldDescend(const CSqlIncludeExcludeFeatures& features,
                                         const CSqlIncludeExcludePatterns& patterns,
                                         const OrvCore::Int64Set& includeExcludeIds,
                                         const wxString& searchBase, const wxString& path)
{
    // With neither features nor patterns, or with no key matcher, every path is descended.
    if (features.Children().empty() && patterns.Children().empty()) return true;
    CSystemIntegrityKeyMatch* matcher = GetKeyMatcher();
    if (!matcher) return true;
    const wxString relative = matcher->GetRelativeName(searchBase, path);
    // Descends when any include/exclude id could still match below this path; an empty id set with
    // patterns present prunes every path.
    for (long long id : includeExcludeIds)
        if (matcher->EntityPotentiallyMatchesAll(id, relative, path, features, patterns)) return true;
    return false;
}

int CIntegrityScanThread::CompareCheckpointInfoToEntity(int step, const CSqlEntitySet& set,
                                                        const wxString& key)
{
    // The checkpoint is a decimal set id, a colon and the last key done, and it is only read in
    // StepMatchEntities; a negative result places the checkpoint before this entity.
    if (step != StepMatchEntities) return -1;
    const wxString checkpoint = GetCheckpoint();
    if (checkpoint.empty()) return -1;
    long long setId = 0;
    size_t i = 0;
    while (i < checkpoint.length() && wxIsdigit(checkpoint[i])) setId = setId * 10 + (checkpoint[i++] - '0');
    // Without a leading set id, the checkpoint gives no position and 0 is returned.
    if (setId < 1) return 0;
    // Example: checkpoint "12:..." gives -1 for set 15 (set 12 is before it) and 1 for set 9.
    if (setId != set.m_entitySetId) return setId < set.m_entitySetId ? -1 : 1;
    const int colon = checkpoint.Find(wxT(':'));
    // A set id with no key after the colon gives 0.
    if (colon == wxNOT_FOUND || static_cast<size_t>(colon) + 1 >= checkpoint.length()) return 0;
    CSystemIntegrityKeyMatch* matcher = GetKeyMatcher();
    const wxString done = checkpoint.Mid(colon + 1);
    // Same set: the stored key is compared with this key, by the matcher's order when one exists.
    return matcher ? matcher->CompareKeys(done, key) : done.compare(key);
}

void CIntegrityScanThread::SortKeys(std::vector<wxString>& keys)
{
    if (keys.size() < 2) return;
    CSystemIntegrityKeyMatch* matcher = GetKeyMatcher();
    // Without a matcher, keys sort case-sensitively.
    const bool sensitive = matcher ? matcher->EntityKeysAreCaseSensitive() : true;
    std::sort(keys.begin(), keys.end(), [sensitive](const wxString& a, const wxString& b) {
        return sensitive ? a.compare(b) < 0 : a.CmpNoCase(b) < 0;
    });
    // Releases spare capacity once the keys are sorted.
    keys.shrink_to_fit();
}

wxString CIntegrityScanThread::TrimAttributeName(const wxString& name)
{
    // "monitorOwner" becomes "owner"; names shorter than 8 characters, such as "monitor" itself,
    // are returned unchanged.
    if (name.length() < 8 || !name.StartsWith(wxT("monitor"))) return name;
    wxString trimmed = name.Mid(7);
    trimmed[0] = wxTolower(trimmed[0]);
    return trimmed;
}

// ---- file access

int CIntegrityScanThread::FileOpenReadonly(const wxString& path, int flags)
{
    // O_CLOEXEC keeps the descriptor out of any child process; -1 is returned on failure, as open
    // reports it.
    return ::open(path.fn_str(), O_RDONLY | O_CLOEXEC | flags);
}

bool CIntegrityScanThread::FileRead(int fd, void* buffer, size_t length, size_t& read)
{
    read = 0;
    for (;;) {
        // A single read, retried only on EINTR: read may be shorter than length, and 0 means end
        // of file; other errors return false with errno set.
        const ssize_t n = ::read(fd, buffer, length);
        if (n >= 0) {
            read = static_cast<size_t>(n);
            return true;
        }
        if (errno != EINTR) return false;
    }
}

void CIntegrityScanThread::FileClose(int fd)
{
    // Accepts -1, so a failed open can be passed through unchecked.
    if (fd != -1) ::close(fd);
}

int CIntegrityScanThread::FileCreateMemoryMapping(int fd)
{
    (void)fd;
    // No separate mapping object is used here; FileMemoryMapRegion maps straight from the
    // descriptor and ignores this value.
    return -1;
}

void* CIntegrityScanThread::FileMemoryMapRegion(int fd, int mapping, unsigned long long offset, size_t length)
{
    (void)mapping;
    // A private read-only mapping; mmap requires the offset to be a multiple of the page size, and
    // failure is returned as nullptr instead of MAP_FAILED.
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset));
    return address == MAP_FAILED ? nullptr : address;
}

void CIntegrityScanThread::FileMemoryUnmapRegion(void* address, size_t length)
{
    // A null address, as returned by a failed map, is ignored.
    if (address) ::munmap(address, length);
}

}  // namespace OrvPluginIm

// CSystemIntegrityThread: the controller loop and the scanner threads it owns.
//
// One pass of the loop, in order: reap the scanners that ended; publish
// "orp.im.bScanRunning" (set from a scanner's start until its scan is
// closed) and "orp.im.bBaselineScanRunning"; count unit-test
// passes; deactivate on an empty configuration; handle an abort; check the
// disk space; start waiting scanners (and, when none runs and one ended,
// retry the failed ones or close the scan); process the rules when they
// changed, else run the pseudo-realtime schedule; take the trigger files of a
// vmsafe guest, the host's incremental request and the real-time monitor's
// notification; start the scan a need-flag asks for.
//
// When the agent has no real-time engine ("orp.im.realtimeMode" false) and
// nothing is asked for, the idle loop starts the legacy on-change thread,
// which journals the changes a scan-less pass can see (process starts and
// ends); it stops with the scanners and starts again at the next idle pass.
// Each pass reads "orp.im.realtimeMode" again: the thread stops as soon as
// the agent starts its engine.
//
// A pass that fails on si.db is rolled back and tried again: soon for the
// first failures (a lock held beyond the busy timeout passes), then at the
// loop's pace. After kFailedPassesReported failures in a row
// "orp.im.dbFailing" holds the last error, so that a command waiting for a
// scan ends with it instead of waiting for ever; the next pass that succeeds
// clears it.
//
// Between passes the loop waits; a stop, a scanner ending (its thread wakes
// the loop once it no longer counts as running, so the pass reaps it) and any
// watched condition raised since the pass began end the wait early, so
// nothing raised during a pass is lost.
#include <wx/filefn.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

#include <algorithm>

#include "core/Log.h"
#include "core/SqliteTransaction.h"
#include "core/TimeUtil.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/ImStatus.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/realtime/SystemIntegrityOnChangeThreadLegacy.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

namespace {

const char* const kSource = "plugins/im/SystemIntegrityThread";
const int kEventLowDiskSpace = 6012;
const int kEventRetriesExhausted = 2001;
const int kMaxRetries = 5;  // retries after the first failure; the sixth failure closes the scan
const uint32_t kInitiatedWaitMs = 10;
const uint32_t kIdleWaitMs = 15000;
const uint32_t kUnitTestWaitMs = 100;
const uint32_t kFailedPassWaitMs = 2000;  // before the first kFailedPassesReported retries
const int kFailedPassesReported = 3;
const long long kVacuumFreePages = 1023;
const int kScannerPriority = 40;
const int kVmsafeScannerPriority = 50;
const int kLegacyThreadPriority = 50;

// The union of two rule lists where an empty list means all rules.
OrvCore::Int64Set MergeRuleLists(const OrvCore::Int64Set& a, const OrvCore::Int64Set& b)
{
    if (a.empty() || b.empty()) return OrvCore::Int64Set();
    OrvCore::Int64Set merged = a;
    merged.insert(b.begin(), b.end());
    return merged;
}

}  // namespace

int CSystemIntegrityThread::s_WarnedOfLowDiskMb = 0;

int CSystemIntegrityThread::main()
{
    // As this runnable: CRunnable::This() is the controller while the loop
    // runs, so its waits end when it is told to stop or a scanner ends.
    RunInCallingThread();
    return 0;
}

int CSystemIntegrityThread::OnExit()
{
    ORV_TRACE(s_Trace, kSource, "OnExit()");
    DeleteScannersWaiting();
    StopScannerThreads();
    CloseSystemIntegrityDb();
    return 0;
}

void CSystemIntegrityThread::StopScannerThreads()
{
    // Every thread is asked first, so that they all wind down together
    // instead of one after the other.
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_legacyOnChangeThread) m_legacyOnChangeThread->requestExit();
    }
    for (const std::unique_ptr<CIntegrityScanThread>& scanner : m_runningScanners) {
        if (scanner) scanner->requestExit();
    }
    {
        // The legacy thread moves what it journalled into si.db as it ends.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_legacyOnChangeThread) {
            m_legacyOnChangeThread->StopThread(s_Trace);
            m_legacyOnChangeThread.reset();
        }
    }
    while (!m_runningScanners.empty()) {
        std::unique_ptr<CIntegrityScanThread> scanner = std::move(m_runningScanners.front());
        m_runningScanners.pop_front();
        if (scanner) scanner->StopThread(s_Trace);
    }
    GetDom().SetNil("orp.im.bScanRunning");
}

bool CSystemIntegrityThread::HasLegacyOnChangeThread()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_legacyOnChangeThread != nullptr;
}

void CSystemIntegrityThread::DeleteScannersWaiting()
{
    m_waitingScanners.clear();
}

void CSystemIntegrityThread::ReportDbError(const wxString& message)
{
    GetDom().AgentEventWriteAndLog(kImEventDatabaseError, OrvCore::LogLevel::Error, message);
}

bool CSystemIntegrityThread::PseudoRealtimeDue(uint32_t elapsedMs, uint32_t sinceStartMs,
                                               long long lastDurationMs, uint32_t& waitMs)
{
    struct Row
    {
        long long upToDurationMs;  // the row applies to durations up to this
        uint32_t dueAfterMs;       // due when the time since the last one exceeds this
        uint32_t waitMs;           // the loop's wait otherwise (0: unchanged)
    };
    static const Row kRows[] = {
        {1000, 9999, 5000}, {2500, 14999, 7500}, {5000, 19999, 10000}, {10000, 29999, 0},
        {20000, 59999, 0},  {30000, 119999, 0},  {60000, 299999, 0},   {-1, 599999, 0},
    };
    // No pseudo-realtime scan completed since the loop began: the first row.
    const long long d = sinceStartMs < elapsedMs ? 0 : lastDurationMs;
    const Row* row = &kRows[0];
    for (const Row& r : kRows) {
        row = &r;
        if (r.upToDurationMs < 0 || d <= r.upToDurationMs) break;
    }
    if (elapsedMs > row->dueAfterMs) return true;
    if (row->waitMs != 0) waitMs = row->waitMs;
    return false;
}

int CSystemIntegrityThread::OnRun()
{
    OrvCore::CDom& dom = GetDom();
    ORV_TRACE(s_Trace, kSource, "OnRun()");
    dom.ConditionRegister("app.configUpdated");
    dom.ConditionRegister("orp.im.OnChangeDataAvailable");
    dom.ConditionRegister("orp.im.scanAborted");
    dom.ConditionQuery("app.configUpdated", m_configCounter);

    bool opened = false;
    const CImStatus openStatus =
        RunImOperation(wxT("Accessing si.db"), [&] { opened = OpenSystemIntegrityDb(); });
    if (!openStatus) ReportDbError(openStatus.GetMessage());
    if (!opened) return 0;

    // Each start-up step on its own: one that fails is reported and the
    // others still run; scans left open are queued again by a later pass.
    CImStatus status = RunImOperation(wxT("Accessing si.db"), [&] { UpdateSettingsFromConfig(); });
    if (!status) ReportDbError(status.GetMessage());
    status = RunImOperation(wxT("Accessing si.db"), [&] { OnStartupConfigCheck(); });
    if (!status) ReportDbError(status.GetMessage());
    status = RunImOperation(wxT("Accessing si.db"), [&] { QueueIncompleteScanners(); });
    if (!status) {
        ReportDbError(status.GetMessage());
        m_resumePending = true;
    }
    // Changes the journal moved into si.db before this loop took the count of
    // "orp.im.OnChangeDataAvailable" (while the agent started, or left by a
    // previous run) raised nothing the loop can see: when si.db holds any, a
    // realtime scan is asked for now. The count is taken first, so that a
    // move after the check is seen by the loop's comparison.
    dom.ConditionQuery("orp.im.OnChangeDataAvailable", m_onChangeCounter);
    long long changesWaiting = 1;  // a check that fails asks for a scan (one with nothing to do is harmless)
    status = RunImOperation(wxT("Accessing si.db"), [&] {
        changesWaiting = m_connection->Db().ExecuteScalar(
            wxString::Format("SELECT COUNT(*) FROM [%s];", CSqlRealtimeChanges::ElementName()));
    });
    if (!status) ReportDbError(status.GetMessage());
    if (changesWaiting > 0) {
        ORV_TRACE(s_Trace, kSource, "Changes wait in si.db for a realtime scan");
        dom.Set("orp.im.bOnChangeDataAvailable", true);
    }
    InitializeEntityCounts();
    InitializeAttributeCounts();

    const wxString countStatement =
        wxString::Format("SELECT COUNT(*) FROM [%s];", CSqlEntitys::ElementName());
    status = RunImOperation(wxT("Accessing si.db"), [&]() -> CImStatus {
        wxSQLite3ResultSet rows = m_connection->Db().ExecuteQuery(countStatement);
        if (!rows.NextRow()) return CImStatus::Error(kImEventDatabaseError, wxT("no row"));
        const int count = rows.GetInt(0);
        SetMetric("entitiesInTable", count);
        ORV_TRACE(s_Trace, kSource, "Initial count in Entitys table: %d", count);
        return CImStatus::Ok();
    });
    if (!status) OrvCore::LogError(s_Trace, wxString::Format("Error executing '%s'", countStatement));

    // In unit-test mode the disk check may come sooner than every 30 s.
    m_unitTest = dom.GET<bool>("app.mode.unittest") && dom.Get("orp.im.unittest.iterations", m_iterations);
    m_diskCheckIntervalMs = 30000;
    long long interval = 0;
    if (m_unitTest && dom.Get("orp.im.unittest.diskCheckIntervalMs", interval) && interval > 0 &&
        interval < 30000)
        m_diskCheckIntervalMs = static_cast<uint32_t>(interval);
    const uint32_t now = OrvCore::SystemTickCount();
    m_lastDiskCheckTick = now - m_diskCheckIntervalMs;  // the first check is due at once
    m_diskPath = dom.GetPluginWorkdirWx("im");
    m_dbPathText = dom.GetWxString("orp.im.dbPath");
    m_startTick = now;
    m_realtimeMode = dom.GET<bool>("orp.im.realtimeMode");
    ORV_TRACE(s_Trace, kSource, "realtimeMode is %d", m_realtimeMode ? 1 : 0);
    if (m_unitTest) {
        m_baseWaitMs = kUnitTestWaitMs;
        ORV_TRACE(s_Trace, kSource, "IM in unit test mode, will do at least %ld loop iterations",
                  static_cast<long>(m_iterations));
    } else {
        m_baseWaitMs = kIdleWaitMs;
    }
    m_waitMs = m_baseWaitMs;
    dom.ConditionQuery("orp.im.scanAborted", m_abortCounter);
    m_retryCount = 0;
    m_failedSeen = false;
    m_diskLow = false;
    m_failedPasses = 0;
    dom.SetNil("orp.im.dbFailing");  // a previous run's

    while (!dom.ShouldExit(0)) {
        // Taken before the pass: a condition raised while the pass runs
        // (after the pass looked at it) ends the wait that follows.
        const ConditionCounters seen = WatchedConditionCounters();
        uint32_t wait = m_waitMs;
        bool goOn = true;
        const CImStatus passStatus = RunImOperation(wxT("Accessing si.db"), [&] { goOn = RunPass(wait); });
        if (!passStatus) {
            // The pass's transaction was rolled back as the error unwound;
            // what it was doing is tried again by a later pass.
            ReportDbError(passStatus.GetMessage());
            ++m_failedPasses;
            wait = m_failedPasses < kFailedPassesReported ? std::min(m_waitMs, kFailedPassWaitMs) : m_waitMs;
            if (m_failedPasses >= kFailedPassesReported)
                dom.Set(
                    "orp.im.dbFailing",
                    wxString::Format("%d passes in a row failed on the integrity database, the last with: %s",
                                     m_failedPasses, passStatus.GetMessage()));
        } else if (m_failedPasses > 0) {
            m_failedPasses = 0;
            dom.SetNil("orp.im.dbFailing");
        }
        if (!goOn) break;
        if (WaitForNextPass(wait, seen)) break;
    }
    return 0;
}

CSystemIntegrityThread::ConditionCounters CSystemIntegrityThread::WatchedConditionCounters()
{
    ConditionCounters counters;
    for (const wxString& name : OrvCore::CRunnable::This()->Watched()) {
        unsigned long long counter = 0;
        GetDom().ConditionQuery(name, counter);
        counters.emplace_back(name, counter);
    }
    return counters;
}

bool CSystemIntegrityThread::WaitForNextPass(uint32_t waitMs, const ConditionCounters& seen)
{
    OrvCore::CDom& dom = GetDom();
    if (dom.ShouldExit(0)) return true;
    const auto raised = [&] {
        if (dom.AgentExitRequested()) return true;
        for (const auto& condition : seen) {
            unsigned long long counter = 0;
            if (dom.ConditionQuery(condition.first, counter) && counter != condition.second) return true;
        }
        return false;
    };
    const OrvCore::CRunnable::WakeReason reason = OrvCore::CRunnable::This()->Wait(waitMs, raised);
    return reason == OrvCore::CRunnable::WakeReason::Stop || dom.ShouldExit(0);
}

bool CSystemIntegrityThread::RunPass(uint32_t& waitMs)
{
    OrvCore::CDom& dom = GetDom();
    waitMs = m_waitMs;

    // 1. The agent runs the integrity monitoring of another product line.
    if (dom.GET<bool>("orp.im.orspMode")) {
        ORV_TRACE(s_Trace, kSource, "legacy IM in orspMode exiting");
        return false;
    }

    // 1b. The agent starts and stops its real-time engine as its
    // configuration allows (SIGHUP): the legacy thread gives way to the
    // engine at once, and the idle loop starts it again once the engine is gone.
    const bool realtimeMode = dom.GET<bool>("orp.im.realtimeMode");
    if (realtimeMode != m_realtimeMode) {
        ORV_TRACE(s_Trace, kSource, "realtimeMode is now %d", realtimeMode ? 1 : 0);
        m_realtimeMode = realtimeMode;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_realtimeMode && m_legacyOnChangeThread) {
            // it moves what it journalled into si.db as it ends
            m_legacyOnChangeThread->StopThread(s_Trace);
            m_legacyOnChangeThread.reset();
        }
    }

    // 2. Reap.
    bool baselineRunning = false;
    for (auto it = m_runningScanners.begin(); it != m_runningScanners.end();) {
        CIntegrityScanThread* scanner = it->get();
        if (!scanner) {
            it = m_runningScanners.erase(it);
            continue;
        }
        if (scanner->isRunning()) {
            const auto type = m_scanTypes.find(scanner->GetScanId());
            if (type != m_scanTypes.end() && type->second == CIntegrityScanThread::ScanBaseline)
                baselineRunning = true;
            ++it;
            continue;
        }
        scanner->join();
        m_finishedScanId = scanner->GetScanId();
        m_closePending = true;
        // Only a scanner that reached the end of its subscan counts as done;
        // one that stopped, could not open si.db or failed a step is retried.
        if (!scanner->ReachedFinished()) {
            m_failedSeen = true;
            ORV_TRACE(s_Trace, kSource, "Thread %s terminated before finishing the scan. Rescheduling it.",
                      scanner->GetThreadName());
        }
        it = m_runningScanners.erase(it);
    }

    // 3. What the host sees; with no scanner running, the history the host
    // already holds in the denormalized event mode is purged. A scan whose
    // scanners have ended is in progress until it is closed (step 8):
    // delivery withholds its versions and events until then, and one told
    // that no scan runs would take that empty answer for all there is (the
    // agent delivers a realtime scan's events when its scanners end).
    if (m_runningScanners.empty()) {
        purgeEntitiesInDenormalizedMode();
        if (!m_closePending) dom.SetNil("orp.im.bScanRunning");
    } else
        dom.Set("orp.im.bScanRunning", true);
    dom.Set("orp.im.bBaselineScanRunning", baselineRunning);

    // 4. Unit-test mode: at least the given number of passes, then until
    // idle: no scanner runs or waits, and no scan waits to be closed.
    if (m_unitTest) {
        const long long before = m_iterations--;
        if (before <= 0 && m_runningScanners.empty() && m_waitingScanners.empty() && !m_closePending &&
            !m_resumePending)
            return false;
    }

    // 5. The configuration became empty: integrity monitoring is off.
    unsigned long long configCounter = 0;
    dom.ConditionQuery("app.configUpdated", configCounter);
    if (configCounter != m_configCounter && dom.ConfigIsEmpty()) {
        OnDeactivated();
        m_configCounter = configCounter;
        m_closePending = m_failedSeen = m_resumePending = m_incrementalDeferred = false;
        m_incrementalRuleIds.clear();
        m_scanTypes.clear();
        m_retryCount = 0;
        return true;
    }

    // 6. The host aborted the scan: its scanners, running or waiting, go
    // with its partial data.
    unsigned long long abortCounter = 0;
    dom.ConditionQuery("orp.im.scanAborted", abortCounter);
    if (abortCounter != m_abortCounter) {
        ORV_TRACE(s_Trace, kSource, "Scan aborted.");
        StopScannerThreads();
        DeleteScannersWaiting();
        DeleteIncompleteScanData();
        m_abortCounter = abortCounter;
        m_scanTypes.clear();
        m_closePending = m_failedSeen = m_resumePending = false;
        m_retryCount = 0;
        return true;
    }

    // 7. Disk space.
    if (!CheckDiskSpace()) return true;

    // 8. Start waiting scanners; when none runs, finish what ended.
    StartWaitingScanners();
    if (!m_runningScanners.empty()) {
        dom.Set("orp.im.bScanRunning", true);
        m_diskLow = false;
        return true;
    }
    if (!m_closePending) dom.SetNil("orp.im.bScanRunning");
    if (m_resumePending) {
        const int queued = QueueIncompleteScanners();
        m_resumePending = false;
        if (queued > 0) {
            waitMs = kInitiatedWaitMs;
            return true;
        }
    }
    if (m_closePending && !CloseScan()) return true;
    dom.SetNil("orp.im.bScanRunning");

    // 9. Rules, else the pseudo-realtime schedule.
    bool rulesChanged = dom.GET<bool>("orp.im.bRulesChanged");
    if (m_rulesCheckPending || rulesChanged || configCounter != m_configCounter) {
        ORV_TRACE(s_Trace, kSource,
                  "The configuration changed. Stopping scanners and processing rules for changes.");
        StopScannerThreads();
        OnRulesChanged();
        m_rulesCheckPending = false;
        m_configCounter = configCounter;
        // The rules may now have sets for pseudo-realtime scans, or none.
        m_lastPseudoRealtimeSubscanCount = -1;
    } else if (m_allowOnChange && m_lastPseudoRealtimeSubscanCount != 0 &&
               !dom.GET<bool>("orv.mode.loadtest")) {
        const uint32_t now = OrvCore::SystemTickCount();
        uint32_t wait = m_waitMs;
        if (PseudoRealtimeDue(now - m_lastPseudoRealtimeEndTick, now - m_startTick,
                              m_lastPseudoRealtimeDurationMs, wait))
            dom.Set("orp.im.bNeedPseudoRealtimeScan", true);
        // Unit-test mode keeps its short wait.
        if (!m_unitTest) m_waitMs = wait;
    } else if (!m_unitTest) {
        m_waitMs = kIdleWaitMs;
    }
    waitMs = m_waitMs;

    // 10. Trigger files in the current directory of a vmsafe guest.
    if (m_vmsafeGuest) {
        if (wxFileExists(wxT("do-baseline"))) {
            if (wxRemoveFile(wxT("do-baseline"))) dom.Set("orp.im.bNeedRebuildBaseline", true);
        } else if (wxFileExists(wxT("do-incremental"))) {
            if (wxRemoveFile(wxT("do-incremental"))) dom.Set("orp.im.bNeedIncrementalScan", true);
        }
    }

    // 11. The host's incremental request and the rules it names.
    TakeIncrementalRequest();

    // 12. The real-time monitor has changes for a realtime scan.
    unsigned long long onChangeCounter = 0;
    dom.ConditionQuery("orp.im.OnChangeDataAvailable", onChangeCounter);
    if (onChangeCounter != m_onChangeCounter) {
        m_onChangeCounter = onChangeCounter;
        dom.Set("orp.im.bOnChangeDataAvailable", true);
    }

    // 13. A scan is asked for.
    if (dom.GET<bool>("orp.im.bOnChangeDataAvailable") || dom.GET<bool>("orp.im.bNeedRebuildBaseline") ||
        dom.GET<bool>("orp.im.bNeedIncrementalScan") || dom.GET<bool>("orp.im.bNeedPseudoRealtimeScan")) {
        if (dom.GET<bool>("orp.im.featureOn")) {
            InitiateScan();
            waitMs = kInitiatedWaitMs;
        }
    } else if (!m_vmsafeGuest) {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (!m_realtimeMode) {
            ORV_TRACE(s_Trace, kSource, "realtime Mode is not supported reverting to legacy real-time mode");
            if (!m_legacyOnChangeThread && m_allowOnChange && !dom.GET<bool>("orv.mode.loadtest")) {
                m_legacyOnChangeThread.reset(CSystemIntegrityOnChangeThreadLegacy::CreateOnChangeThread(
                    dom, m_onChangeBackoffMinMs, m_onChangeBackoffMaxMs));
                if (m_legacyOnChangeThread && !m_legacyOnChangeThread->start(kLegacyThreadPriority)) {
                    OrvCore::LogError(s_Trace, wxT("Could not start the legacy on-change thread"));
                    m_legacyOnChangeThread.reset();
                }
            }
        }
    }
    return true;
}

void CSystemIntegrityThread::TakeIncrementalRequest()
{
    OrvCore::CDom& dom = GetDom();
    if (!dom.TestAndSet("orp.im.bNeedIncrementalScan", false)) return;
    OrvCore::Int64Set requested;
    wxStringTokenizer pieces(dom.GetWxString("orp.im.integrityRuleIds"), wxT(","), wxTOKEN_RET_EMPTY_ALL);
    while (pieces.HasMoreTokens()) {
        wxString piece = pieces.GetNextToken();
        piece.Trim(true).Trim(false);
        long long id = 0;
        if (piece.ToLongLong(&id, 10) && id > 0) requested.insert(id);
    }
    if (dom.GET<bool>("orp.im.bNeedRebuildBaseline")) {
        // The pending baseline keeps its own rules (a changed rule must be
        // baselined, not scanned as if nothing had changed); the incremental
        // request waits for the scan after it. Requests that meet while they
        // wait cover the rules of both.
        m_incrementalRuleIds =
            m_incrementalDeferred ? MergeRuleLists(m_incrementalRuleIds, requested) : requested;
        m_incrementalDeferred = true;
    } else if (m_incrementalDeferred) {
        m_ruleIdsToScan = MergeRuleLists(m_incrementalRuleIds, requested);
        m_incrementalRuleIds.clear();
        m_incrementalDeferred = false;
    } else {
        m_ruleIdsToScan = requested;
    }
    dom.Set("orp.im.bNeedIncrementalScan", true);
}

bool CSystemIntegrityThread::CheckDiskSpace()
{
    // Scanners about to start while none runs: checked now, whenever the
    // last check was. A short scan would otherwise run to its end on a full
    // disk before the next check is due.
    const bool starting = m_runningScanners.empty() && !m_waitingScanners.empty() && !m_diskLow;
    // Without a scanner or a real-time engine nothing writes much: no check.
    if (!starting && !m_realtimeMode && !HasLegacyOnChangeThread() && m_runningScanners.empty() && !m_diskLow)
        return true;
    const uint32_t now = OrvCore::SystemTickCount();
    if (!starting && now - m_lastDiskCheckTick < m_diskCheckIntervalMs) return !m_diskLow;
    wxDiskspaceSize_t freeBytes = 0;
    if (!wxGetDiskSpace(m_diskPath, nullptr, &freeBytes)) {
        m_lastDiskCheckTick = now;
        return !m_diskLow;
    }
    const unsigned long freeMb = static_cast<unsigned long>((freeBytes / (1024 * 1024)).GetValue());
    m_lastDiskCheckTick = now;
    if (static_cast<long long>(freeMb) >= m_freeMbMin) {
        GetDom().SetNil("orp.im.diskLow");
        if (m_diskLow) {
            // The scanners that waited when the disk filled up are replaced
            // by one per open subscan: none is queued twice.
            DeleteScannersWaiting();
            QueueIncompleteScanners();
            m_diskLow = false;
        }
        return true;
    }
    // While scanning is suspended the agent can tell whoever waits for a scan why.
    GetDom().Set("orp.im.diskLow", wxString::Format("%lu MB are free on the disk of %s and the minimum "
                                                    "(systemIntegrityFreeMbMin) is %d MB",
                                                    freeMb, m_diskPath, m_freeMbMin));
    if (m_diskLow) return false;
    // Warned once per distinct minimum, not once per episode.
    if (s_WarnedOfLowDiskMb != m_freeMbMin) {
        s_WarnedOfLowDiskMb = m_freeMbMin;
        GetDom().DoAgentEventWrite(kEventLowDiskSpace, "%s|%lu|%d", m_dbPathText, freeMb, m_freeMbMin);
        OrvCore::LogWarning(s_Trace,
                            wxString::Format("Disk space is low - suspending integrity scanning "
                                             "temporarily. %lu MB are free and we need a minimum of %d MB.",
                                             freeMb, m_freeMbMin));
    }
    StopScannerThreads();
    m_diskLow = true;
    return false;
}

void CSystemIntegrityThread::StartWaitingScanners()
{
    OrvCore::CDom& dom = GetDom();
    while (m_runningScanners.size() < m_scannersRunningLimit && !m_waitingScanners.empty()) {
        std::unique_ptr<CIntegrityScanThread> scanner = std::move(m_waitingScanners.front());
        m_waitingScanners.pop_front();
        if (!scanner) continue;
        CIntegrityScanThread* started = scanner.get();
        m_runningScanners.push_back(std::move(scanner));
        if (!m_vmsafeGuest) {
            started->SetCPULimit(static_cast<int>(m_cpuLimitPercent));
            started->start(kScannerPriority, false, 0);
        } else {
            started->start(kVmsafeScannerPriority, false, 0);
        }
        const long long scanId = started->GetScanId();
        ORV_TRACE(s_Trace, kSource, " %u scanners running, just started scan ID %lld ",
                  static_cast<unsigned>(m_runningScanners.size()), scanId);
        const auto type = m_scanTypes.find(scanId);
        if (type != m_scanTypes.end() && type->second == CIntegrityScanThread::ScanBaseline)
            dom.Set("orp.im.bBaselineScanRunning", true);
    }
}

bool CSystemIntegrityThread::CloseScan()
{
    OrvCore::CDom& dom = GetDom();
    if (m_failedSeen) {
        if (m_retryCount < kMaxRetries) {
            const int queued = QueueIncompleteScanners();
            if (queued > 0) {
                ++m_retryCount;
                OrvCore::LogWarning(
                    s_Trace, wxString::Format("Retry #%d for %d failed integrity scan threads.", m_retryCount,
                                              queued));
                m_failedSeen = false;
                m_closePending = false;
                return false;
            }
            // Nothing left open to retry: the scan is closed as it is.
        } else {
            // Raised before the scan completes: whoever waits for this scan
            // (the agent's init and check) must not take it for a whole one.
            dom.ConditionRaise("orp.im.scanIncomplete");
            dom.DoAgentEventWriteAndLog(
                kEventRetriesExhausted, OrvCore::LogLevel::Error,
                "At least one integrity scan thread has failed %d times in a row. Giving "
                "up on it and marking the integrity scan as completed.",
                m_retryCount + 1);
        }
    }

    const long long scanId = m_finishedScanId;
    ORV_TRACE(s_Trace, kSource, "The scan with ID %lld just completed.", scanId);
    wxSQLite3Database& db = m_connection->Db();
    CSqlScan scan;
    const wxString scans = CSqlScans::ElementName();
    const wxString scanIdColumn = scan.GetAttributeName(&scan.m_scanId);
    int type = -1;
    {
        OrvCore::CSqliteTransaction transaction(db, s_Trace);
        scan.m_scanId = scanId;
        // A scan that is gone (aborted, deactivated) or closed already is not closed again.
        const bool open = scanId > 0 && scan.SQLLoad(db, scans) && scan.IsAttributeNull(&scan.m_endTime);
        if (open) {
            type = scan.m_incrementalScan;
            CSqlEntity marker;
            marker.SetAttributeValue(&marker.m_entityType, wxString(wxT("-ScanEnd-")));
            marker.SetAttributeNull(&marker.m_entitySetId);
            marker.SetAttributeNull(&marker.m_integrityRuleId);
            marker.SetAttributeNull(&marker.m_keyCanonical);
            marker.SetAttributeNull(&marker.m_key);
            marker.SetAttributeValue(&marker.m_whenScanned, OrvCore::TimeNowMillis());
            const long long markerId = marker.SQLInsert(db, CSqlEntitys::ElementName());
            IncMarkersCreatedCount();
            wxSQLite3Statement update = db.PrepareStatement(
                wxString::Format("UPDATE [%ss] SET [%s]=?1, [%s]=?2 WHERE [%s]=?3;", CSqlScan::ElementName(),
                                 scan.GetAttributeName(&scan.m_endTime),
                                 scan.GetAttributeName(&scan.m_endingHighestExistingEntityId), scanIdColumn));
            update.Bind(1, wxLongLong(OrvCore::TimeNowMillis()));
            update.Bind(2, wxLongLong(markerId));
            update.Bind(3, wxLongLong(scanId));
            update.ExecuteUpdate();
            IncMarkersDeletedCount(marker.SQLDelete(db, CSqlEntitys::ElementName()));

            // The five newest scans stay, and with each scan go the rows that
            // belong to it; entity sets still waiting for an incremental scan
            // (no scanId) stay.
            db.ExecuteUpdate(
                wxString::Format("DELETE FROM [%1$s] WHERE [%2$s] NOT IN (SELECT [%2$s] FROM [%1$s] ORDER BY "
                                 "[%2$s] DESC LIMIT 5);",
                                 scans, scanIdColumn));
            const wxString children[] = {CSqlSubscans::ElementName(), CSqlScanIntegrityRuleIds::ElementName(),
                                         CSqlScanEntitySetIds::ElementName()};
            for (const wxString& child : children)
                db.ExecuteUpdate(
                    wxString::Format("DELETE FROM [%1$s] WHERE [%2$s] IS NOT NULL AND [%2$s] NOT IN (SELECT "
                                     "[%2$s] FROM [%3$s]);",
                                     child, scanIdColumn, scans));
        }
        transaction.Commit();
    }
    // Closed: nothing of this scan is left to do, whatever happens below.
    m_closePending = false;
    m_retryCount = 0;
    m_failedSeen = false;
    m_scanTypes.erase(scanId);

    if (type >= 0) {
        long long durationMs = 0;
        GenerateScanCompletedEvent(scanId, durationMs);
        if (type == CIntegrityScanThread::ScanPseudoRealtime) {
            m_lastPseudoRealtimeDurationMs = durationMs;
            m_lastPseudoRealtimeEndTick = OrvCore::SystemTickCount();
        } else if (type == CIntegrityScanThread::ScanRealtime) {
            CSqlScanEntitySetId setRow;
            const int waiting = db.ExecuteScalar(wxString::Format(
                "SELECT COUNT(*) FROM [%s] WHERE [%s] IS NULL;", CSqlScanEntitySetIds::ElementName(),
                setRow.GetAttributeName(&setRow.m_scanId)));
            if (waiting > 0) dom.Set("orp.im.bNeedIncrementalScan", true);
        }
    }
    if (m_connection->Database().GetFreePageCount() > kVacuumFreePages) m_connection->Database().Vacuum();
    return true;
}

}  // namespace OrvPluginIm

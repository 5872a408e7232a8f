// Cleanup of the controller: what an aborted scan recorded, the whole
// database when integrity monitoring is switched off, and the coordination
// with a vMotion of a VMsafe guest before the loop starts.
//
// An aborted scan and the version chain. While a scan runs, the versions it
// wrote lie above its starting id (Scans.startingHighestExistingEntityId);
// the older versions it touched hold supercededBy 0 (an incremental scan
// has not met their key yet) or the id of one of its new versions (updated
// or renamed), or -1 (found gone; a baseline's post-processing marks all old
// versions of its type so). Removing the new versions therefore puts the
// older ones at 0 or above the start back to current (NULL), in the same
// transaction, so that the next scan compares with the last completed state.
// A -1 written by an incremental scan stays with its delete event: the
// entity really is gone and was reported so. The -1 marks of a baseline's
// post-processing cannot be told apart from older history; once they are
// written the old versions are lost, so a new baseline is requested.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/Log.h"
#include "core/SqliteTransaction.h"
#include "core/Text.h"
#include "core/TimeUtil.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/db/SystemIntegrityDbSchema.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

namespace {

const char* const kSource = "plugins/im/SystemIntegrityThread";
// How long a vMotion save may take before it counts as failed.
constexpr uint32_t kVmotionSaveTimeoutMs = 180000;
constexpr uint32_t kVmotionPollMs = 2000;

bool FileExists(const wxString& path)
{
    struct stat st;
    return stat(path.utf8_string().c_str(), &st) == 0;
}

}  // namespace

void CSystemIntegrityThread::DeleteIncompleteScanData()
{
    ORV_TRACE(s_Trace, kSource, "Deleting previously recorded entities & events from an aborted scan.");
    OrvCore::CDom& dom = GetDom();
    // Nothing may go on writing the rows that are being removed.
    StopScannerThreads();
    if (GetDb() == nullptr || !GetDb()->IsOpen()) {
        OrvCore::LogError(
            s_Trace, wxT("Cannot remove the data of an aborted scan: the integrity database is not open"));
        return;
    }
    long long entities = 0, events = 0;
    bool baselineUndone = false, baselineAllRules = false, realtimeUndone = false;
    OrvCore::Int64Set baselineRules;
    const CImStatus status = RunImOperation(wxT("Accessing si.db"), [&] {
        wxSQLite3Database& db = GetDb()->Db();
        OrvCore::CSqliteTransaction transaction(db, s_Trace, OrvCore::CSqliteTransaction::Immediate);
        const CSqlScan scan;
        const CSqlEntity entity;
        const CSqlSubscan subscan;
        const CSqlIntegrityEvent event;
        const CSqlScanIntegrityRuleId scanRule;
        const CSqlScanEntitySetId scanSet;
        const wxString scanId = scan.GetAttributeName(&scan.m_scanId);
        const wxString endTime = scan.GetAttributeName(&scan.m_endTime);

        // The open scans. Normally there is one; should there be more, every
        // version above the earliest start was written while one was open.
        OrvCore::Int64Set open, baselines;
        long long start = 0;
        {
            wxSQLite3ResultSet rows = db.ExecuteQuery(wxString::Format(
                wxT("SELECT [%s],[%s],[%s] FROM [%ss] WHERE [%s] IS NULL OR [%s]=0;"), scanId,
                scan.GetAttributeName(&scan.m_startingHighestExistingEntityId),
                scan.GetAttributeName(&scan.m_incrementalScan), CSqlScan::ElementName(), endTime, endTime));
            while (rows.NextRow()) {
                const long long id = rows.GetInt64(0).GetValue();
                const long long scanStart = rows.GetInt64(1).GetValue();
                if (open.empty() || scanStart < start) start = scanStart;
                open.insert(id);
                if (rows.GetInt(2) == CIntegrityScanThread::ScanBaseline) baselines.insert(id);
                if (rows.GetInt(2) == CIntegrityScanThread::ScanRealtime) realtimeUndone = true;
            }
        }
        if (open.empty()) {
            transaction.Commit();
            return;
        }
        const wxString openList = OrvCore::toList(open, wxT(','), true);

        // A baseline subscan is finished only in the transaction of its
        // post-processing, which made the old versions of its type obsolete.
        if (!baselines.empty()) {
            OrvCore::Int64Set undone;
            wxSQLite3ResultSet rows = db.ExecuteQuery(wxString::Format(
                wxT("SELECT DISTINCT [%s] FROM [%ss] WHERE [%s] IN %s AND [%s]=%d;"),
                subscan.GetAttributeName(&subscan.m_scanId), CSqlSubscan::ElementName(),
                subscan.GetAttributeName(&subscan.m_scanId), OrvCore::toList(baselines, wxT(','), true),
                subscan.GetAttributeName(&subscan.m_scanStep),
                static_cast<int>(CIntegrityScanThread::StepFinished)));
            while (rows.NextRow()) undone.insert(rows.GetInt64(0).GetValue());
            rows.Finalize();
            for (long long id : undone) {
                baselineUndone = true;
                OrvCore::Int64Set rules;
                wxSQLite3ResultSet ruleRows =
                    db.ExecuteQuery(wxString::Format(wxT("SELECT [%s] FROM [%ss] WHERE [%s]=%lld;"),
                                                     scanRule.GetAttributeName(&scanRule.m_integrityRuleId),
                                                     CSqlScanIntegrityRuleId::ElementName(),
                                                     scanRule.GetAttributeName(&scanRule.m_scanId), id));
                while (ruleRows.NextRow()) rules.insert(ruleRows.GetInt64(0).GetValue());
                if (rules.empty()) baselineAllRules = true;  // a baseline of every rule
                baselineRules.insert(rules.begin(), rules.end());
            }
        }

        // The versions the scans touched are current again.
        const wxString superceded = entity.GetAttributeName(&entity.m_supercededBy);
        const wxString entityId = entity.GetAttributeName(&entity.m_entityId);
        db.ExecuteUpdate(wxString::Format(
            wxT("UPDATE [%s] SET [%s]=NULL WHERE [%s]<=%lld AND ([%s]=0 OR [%s]>%lld);"),
            CSqlEntitys::ElementName(), superceded, entityId, start, superceded, superceded, start));
        // The events that name a version the scans wrote, on either side.
        events = db.ExecuteUpdate(wxString::Format(wxT("DELETE FROM [%s] WHERE [%s]>%lld OR [%s]>%lld;"),
                                                   CSqlIntegrityEvents::ElementName(),
                                                   event.GetAttributeName(&event.m_wasEntity), start,
                                                   event.GetAttributeName(&event.m_isEntity), start));
        // The versions themselves; the schema's delete trigger removes their
        // Attributes rows in the same statement.
        entities = db.ExecuteUpdate(wxString::Format(wxT("DELETE FROM [%s] WHERE [%s]>%lld;"),
                                                     CSqlEntitys::ElementName(), entityId, start));
        // The scans with their child rows; the entity sets an incremental
        // scan had claimed wait for the next one.
        db.ExecuteUpdate(wxString::Format(wxT("DELETE FROM [%s] WHERE [%s] IN %s;"),
                                          CSqlSubscans::ElementName(),
                                          subscan.GetAttributeName(&subscan.m_scanId), openList));
        db.ExecuteUpdate(wxString::Format(wxT("DELETE FROM [%s] WHERE [%s] IN %s;"),
                                          CSqlScanIntegrityRuleIds::ElementName(),
                                          scanRule.GetAttributeName(&scanRule.m_scanId), openList));
        db.ExecuteUpdate(wxString::Format(wxT("UPDATE [%s] SET [%s]=NULL WHERE [%s] IN %s;"),
                                          CSqlScanEntitySetIds::ElementName(),
                                          scanSet.GetAttributeName(&scanSet.m_scanId),
                                          scanSet.GetAttributeName(&scanSet.m_scanId), openList));
        db.ExecuteUpdate(wxString::Format(wxT("DELETE FROM [%ss] WHERE [%s] IN %s;"), CSqlScan::ElementName(),
                                          scanId, openList));
        transaction.Commit();
    });
    if (!status) {
        // Rolled back: the open scan stays and is resumed or removed later.
        dom.AgentEventWriteAndLog(status.GetEventCode(), OrvCore::LogLevel::Error, status.GetMessage());
        return;
    }
    if (entities > 0) IncEntitiesDeletedCount(static_cast<int>(entities));
    ORV_TRACE(s_Trace, kSource, "Deleted %d entities and %d events.", static_cast<int>(entities),
              static_cast<int>(events));
    // Their subscans are gone: a waiting scanner would fail on a missing row.
    DeleteScannersWaiting();
    if (realtimeUndone) {
        // The change records a realtime scan processed went with the
        // versions it wrote: only a scan of the file system finds those
        // changes again, and it should not wait for the schedule.
        dom.Set("orp.im.bNeedIncrementalScan", true);
        OrvCore::LogWarning(s_Trace, wxT("An aborted realtime scan had processed change records; an "
                                         "incremental scan is requested to report those changes."));
    }
    if (baselineUndone) {
        // A baseline already pending keeps what it covers (empty: all rules).
        const bool pending = dom.GET<bool>("orp.im.bNeedRebuildBaseline");
        if (baselineAllRules || (pending && m_ruleIdsToScan.empty())) {
            m_ruleIdsToScan.clear();
        } else {
            if (!pending) m_ruleIdsToScan.clear();
            m_ruleIdsToScan.insert(baselineRules.begin(), baselineRules.end());
        }
        dom.Set("orp.im.bNeedRebuildBaseline", true);
        OrvCore::LogWarning(s_Trace,
                            wxT("An aborted baseline scan had already made older entity versions obsolete; "
                                "a new baseline is requested."));
    }
}

void CSystemIntegrityThread::OnDeactivated()
{
    OrvCore::CDom& dom = GetDom();
    StopScannerThreads();
    DeleteScannersWaiting();
    m_ruleIdsToScan.clear();
    dom.SetNil("orp.im.bNeedIncrementalScan");
    dom.SetNil("orp.im.bNeedPseudoRealtimeScan");
    dom.SetNil("orp.im.bNeedRebuildBaseline");

    if (GetDb() != nullptr && GetDb()->IsOpen()) {
        long long entities = 0;
        const CImStatus status = RunImOperation(wxT("OnDeactivated() error accessing si.db"), [&] {
            wxSQLite3Database& db = GetDb()->Db();
            {
                OrvCore::CSqliteTransaction transaction(db, s_Trace, OrvCore::CSqliteTransaction::Immediate);
                auto empty = [&](const wxString& table) {
                    return db.ExecuteUpdate(wxString::Format(wxT("DELETE FROM [%s];"), table));
                };
                // Dependent rows first, so that no delete trigger has work left.
                empty(CSqlAttributes::ElementName());
                entities = empty(CSqlEntitys::ElementName());
                empty(CSqlIntegrityEvents::ElementName());
                empty(CSqlSubscans::ElementName());
                empty(CSqlScanIntegrityRuleIds::ElementName());
                empty(CSqlScanEntitySetIds::ElementName());
                empty(CSqlScans::ElementName());
                empty(CSqlChangeDetails::ElementName());
                empty(CSqlRealtimeChanges::ElementName());
                empty(CSqlPatterns::ElementName());
                empty(CSqlFeatures::ElementName());
                empty(CSqlIncludeExcludes::ElementName());
                for (const wxString& type : SqlEntitySetTypes()) {
                    std::unique_ptr<CSqlEntitySet> set = CreateSqlEntitySet(type);
                    if (set) empty(set->GetTableName());
                }
                empty(CSqlIntegrityRules::ElementName());
                empty(CSqlDbSettings::ElementName());  // nothing is left that was built with them
                transaction.Commit();
            }
            // Ids are never handed out twice (the keys are AUTOINCREMENT), so
            // no later scan or version can be confused with an emptied one.
            GetDb()->Vacuum();
        });
        if (!status) {
            dom.AgentEventWriteAndLog(status.GetEventCode(), OrvCore::LogLevel::Error, status.GetMessage());
        } else if (entities > 0) {
            IncEntitiesDeletedCount(static_cast<int>(entities));
        }
    } else {
        OrvCore::LogError(s_Trace, wxT("Cannot empty the integrity database: it is not open"));
    }
    if (dom.GetWxString("uuid").empty()) ClearRuleIDandNameMap();
    dom.ConditionRaise("orp.im.configProcessed");
    ORV_TRACE(s_Trace, kSource, "OnDeactivated()");
}

void CSystemIntegrityThread::HandleVmotionStartup()
{
    if (!m_vmsafeGuest) return;
    OrvCore::CDom& dom = GetDom();
    const wxString dir = dom.GetPluginWorkdirWx(wxT("vmotion"));
    if (dir.empty()) return;  // logged by the host
    const wxString saving = dir + wxT("/saving");
    const wxString restoring = dir + wxT("/restoring");

    if (FileExists(saving)) {
        ORV_TRACE(s_Trace, kSource,
                  "vmotion saving mode - deleting any entities and events from in-progress scans");
        OpenSystemIntegrityDb();
        // The host destroys the agent once the machine is saved; only then
        // is the open scan's partial data removed.
        const uint32_t began = OrvCore::SystemTickCount();
        for (;;) {
            const uint32_t elapsed = OrvCore::SystemTickCount() - began;
            if (elapsed >= kVmotionSaveTimeoutMs) break;
            if (dom.ShouldExit(kVmotionSaveTimeoutMs - elapsed)) {
                ORV_TRACE(s_Trace, kSource, "vmotion saving mode - got signal to destroy dom");
                DeleteIncompleteScanData();
                return;
            }
        }
        OrvCore::LogWarning(s_Trace,
                            wxT("vmotion saving mode - timeout. vmotion probably failed so continue work"));
        if (::remove(saving.utf8_string().c_str()) != 0 && errno != ENOENT)
            OrvCore::LogSysError(s_Trace, wxT("cannot remove ") + saving, errno);
        return;
    }
    if (!dom.GET<bool>("orv.vmotioned")) return;

    // A raise of the condition ends the waits below at once.
    dom.ConditionRegister(wxT("app.configUpdated"));
    unsigned long long seen = 0;
    dom.ConditionQuery(wxT("app.configUpdated"), seen);
    dom.Set("orp.im.bVmotionProcessing", true);
    ORV_TRACE(s_Trace, kSource, "vmotion restore mode - waiting for restore to finish...");
    while (FileExists(restoring)) {
        if (dom.ShouldExit(kVmotionPollMs)) {
            dom.SetNil("orp.im.bVmotionProcessing");
            return;
        }
    }
    dom.SetNil("orp.im.bVmotionProcessing");
    dom.ConditionRaise(wxT("app.configReload"));
    ORV_TRACE(s_Trace, kSource, "vmotion restore mode - waiting for config to update...");
    for (;;) {
        unsigned long long counter = 0;
        if (dom.ConditionQuery(wxT("app.configUpdated"), counter) && counter != seen) break;
        if (dom.ShouldExit(kVmotionPollMs)) return;
    }
    ORV_TRACE(s_Trace, kSource, "vmotion restore mode - finished");
}

}  // namespace OrvPluginIm

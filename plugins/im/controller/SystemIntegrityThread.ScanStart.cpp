// CSystemIntegrityThread: starting a scan (its Scans, ScanIntegrityRuleIds,
// ScanEntitySetIds and Subscans rows), queuing one scanner per open subscan,
// and reporting a closed scan to the agent.
//
// Every write here runs in one immediate transaction on the controller's
// connection, so a scan is either fully initiated (rows and subscans) or not
// at all; database errors surface as wxSQLite3Exception to the loop, which
// reports them and tries again on a later pass (the need-flags and the rule
// list of the next scan are kept until the scan's rows are committed).
#include <clocale>
#include <cstring>
#include <memory>
#include <vector>

#include "core/Log.h"
#include "core/SqliteTransaction.h"
#include "core/Text.h"
#include "core/TimeUtil.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

namespace {

const char* const kSource = "plugins/im/SystemIntegrityThread";

const int kEventBaselineCompleted = 8000;
const int kEventBaselineOfRulesCompleted = 8001;
const int kEventIncrementalCompleted = 8002;
const int kEventRuleWithoutEntities = 8015;

// Inserts a marker row into Entitys and returns the id the database gave it:
// ids only grow (AUTOINCREMENT), so the marker's id is one above every
// entity version written before it.
long long InsertMarker(wxSQLite3Database& db, const wxString& type)
{
    CSqlEntity marker;
    marker.SetAttributeValue(&marker.m_entityType, type);
    marker.SetAttributeNull(&marker.m_entitySetId);
    marker.SetAttributeNull(&marker.m_integrityRuleId);
    marker.SetAttributeNull(&marker.m_keyCanonical);
    marker.SetAttributeNull(&marker.m_key);
    marker.SetAttributeValue(&marker.m_whenScanned, OrvCore::TimeNowMillis());
    const long long id = marker.SQLInsert(db, CSqlEntitys::ElementName());
    IncMarkersCreatedCount();
    return id;
}

void DeleteMarker(wxSQLite3Database& db, long long id)
{
    CSqlEntity marker;
    marker.m_entityId = id;
    IncMarkersDeletedCount(marker.SQLDelete(db, CSqlEntitys::ElementName()));
}

// Inserts one subscan row of the scan.
void InsertSubscan(wxSQLite3Database& db, long long scanId, const wxString& entityType, bool loadTest)
{
    CSqlSubscan subscan;
    subscan.SetAttributeValue(&subscan.m_scanId, scanId);
    subscan.SetAttributeNull(&subscan.m_startTime);
    subscan.SetAttributeNull(&subscan.m_endTime);
    subscan.SetAttributeValue(&subscan.m_entityType, entityType);
    subscan.SetAttributeValue(&subscan.m_scanStep,
                              loadTest ? static_cast<int>(CIntegrityScanThread::StepFinished) : 0);
    subscan.SetAttributeNull(&subscan.m_checkpointInfo);
    subscan.SQLInsert(db, CSqlSubscans::ElementName());
}

}  // namespace

wxString CSystemIntegrityThread::FormatWithThousandsSeparators(unsigned long long value,
                                                               const wxString& separator,
                                                               const std::string& grouping)
{
    const std::string digits = std::to_string(value);
    if (separator.empty() || grouping.empty()) return wxString::FromAscii(digits.c_str());
    // grouping as in localeconv(): sizes from the right; the last size
    // repeats; CHAR_MAX (or a value <= 0) ends the grouping.
    std::vector<size_t> cuts;  // group lengths from the right
    size_t remaining = digits.size();
    size_t index = 0;
    int size = 0;
    while (remaining > 0) {
        if (index < grouping.size()) size = static_cast<unsigned char>(grouping[index++]);
        if (size <= 0 || size >= 127 || static_cast<size_t>(size) >= remaining) break;
        cuts.push_back(static_cast<size_t>(size));
        remaining -= static_cast<size_t>(size);
    }
    wxString out = wxString::FromAscii(digits.substr(0, remaining).c_str());
    size_t position = remaining;
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
        out << separator << wxString::FromAscii(digits.substr(position, *it).c_str());
        position += *it;
    }
    return out;
}

wxString CSystemIntegrityThread::ScanTimeText(long long durationMs)
{
    const unsigned long long seconds =
        durationMs > 999 ? static_cast<unsigned long long>(durationMs / 1000) : 1;
    // The process's numeric locale decides the separator (none in the "C" locale).
    const lconv* conventions = localeconv();
    wxString separator;
    std::string grouping;
    if (conventions && conventions->thousands_sep && conventions->grouping) {
        separator = wxString(conventions->thousands_sep, wxConvLibc);
        grouping = conventions->grouping;
    }
    return FormatWithThousandsSeparators(seconds, separator, grouping) + wxT(" seconds");
}

long long CSystemIntegrityThread::GetCurrentHighestEntityId()
{
    wxSQLite3Database& db = m_connection->Db();
    // A savepoint inside a caller's transaction, else a transaction of its
    // own: the marker never outlives this call.
    OrvCore::CSqliteTransaction transaction(db, s_Trace);
    const long long id = InsertMarker(db, wxT("-ScanStart-"));
    DeleteMarker(db, id);
    transaction.Commit();
    ORV_TRACE(s_Trace, kSource, "HighestEntityIdAtStartOfScan = %d", static_cast<int>(id));
    return id;
}

int CSystemIntegrityThread::QueueIncompleteScanners()
{
    wxSQLite3Database& db = m_connection->Db();
    CSqlSubscan s;
    CSqlScan scan;
    const wxString subscanEnd = s.GetAttributeName(&s.m_endTime);
    const wxString scanEnd = scan.GetAttributeName(&scan.m_endTime);
    CSqlSubscans subscans;
    {
        wxSQLite3ResultSet rows = db.ExecuteQuery(
            wxString::Format("SELECT * FROM [%ss] WHERE ([%s] ISNULL OR [%s]=0) AND [%s] IN (SELECT [%s] "
                             "FROM [%ss] WHERE [%s] "
                             "ISNULL OR [%s]=0) ORDER BY [%s];",
                             CSqlSubscan::ElementName(), subscanEnd, subscanEnd,
                             s.GetAttributeName(&s.m_scanId), scan.GetAttributeName(&scan.m_scanId),
                             CSqlScan::ElementName(), scanEnd, scanEnd, s.GetAttributeName(&s.m_subscanId)));
        subscans.SQLLoad(rows);
    }
    // The type of each open scan, for the running flags of the loop.
    {
        wxSQLite3ResultSet rows = db.ExecuteQuery(wxString::Format(
            "SELECT [%s],[%s] FROM [%ss] WHERE [%s] ISNULL OR [%s]=0;", scan.GetAttributeName(&scan.m_scanId),
            scan.GetAttributeName(&scan.m_incrementalScan), CSqlScan::ElementName(), scanEnd, scanEnd));
        while (rows.NextRow()) m_scanTypes[rows.GetInt64(0).GetValue()] = rows.GetInt(1);
    }
    // Queued only when every one of them could be prepared: a database
    // error leaves the queue as it was.
    std::vector<std::unique_ptr<CIntegrityScanThread>> queued;
    for (size_t i = 0; i < subscans.GetCount(); ++i) {
        const CSqlSubscan& subscan = *subscans.Item(i);
        // The controller is the parent: a scanner that ends wakes the loop's wait.
        std::unique_ptr<CIntegrityScanThread> scanner(
            CIntegrityScanThread::CreateIntegrityScanThread(GetDom(), this, subscan));
        if (!scanner) {
            OrvCore::LogError(s_Trace,
                              wxString::Format("Unable to create integrity scanner for subscan record "
                                               "%lld of type %s",
                                               subscan.m_subscanId, subscan.m_entityType));
            continue;
        }
        scanner->SetHighestEntityIdAtStartOfScan(GetCurrentHighestEntityId());
        queued.push_back(std::move(scanner));
        ORV_TRACE(s_Trace, kSource, "Queued a scanner thread for %s entities.", subscan.m_entityType);
    }
    for (std::unique_ptr<CIntegrityScanThread>& scanner : queued)
        m_waitingScanners.push_back(std::move(scanner));
    return static_cast<int>(queued.size());
}

void CSystemIntegrityThread::InitiateScan()
{
    ORV_TRACE(s_Trace, kSource, "InitiateScan()");
    DeleteScannersWaiting();
    OrvCore::CDom& dom = GetDom();
    wxSQLite3Database& db = m_connection->Db();
    const bool loadTest = dom.GET<bool>("orv.mode.loadtest");

    int type = CIntegrityScanThread::ScanRealtime;
    if (dom.GET<bool>("orp.im.bNeedRebuildBaseline"))
        type = CIntegrityScanThread::ScanBaseline;
    else if (dom.GET<bool>("orp.im.bNeedIncrementalScan"))
        type = CIntegrityScanThread::ScanIncremental;
    else if (dom.GET<bool>("orp.im.bNeedPseudoRealtimeScan"))
        type = CIntegrityScanThread::ScanPseudoRealtime;

    bool rulesListed = false;
    bool ruleListUsed = false;
    long long pseudoRealtimeRules = 0;
    long long subscanCount = 0;
    CSqlScan scan;
    {
        OrvCore::CSqliteTransaction transaction(db, s_Trace);
        const long long markerId = InsertMarker(db, wxT("-ScanStart-"));
        scan.SetAttributeValue(&scan.m_startTime, OrvCore::TimeNowMillis());
        scan.SetAttributeNull(&scan.m_endTime);
        scan.SetAttributeValue(&scan.m_startingHighestExistingEntityId, markerId);
        scan.SetAttributeNull(&scan.m_endingHighestExistingEntityId);
        scan.SetAttributeValue(&scan.m_incrementalScan, type);
        const long long scanId = scan.SQLInsert(db, CSqlScans::ElementName());
        DeleteMarker(db, markerId);

        // What the scan covers.
        CSqlScanIntegrityRuleId ruleRow;
        const wxString scanIdColumn = ruleRow.GetAttributeName(&ruleRow.m_scanId);
        const wxString ruleIdColumn = ruleRow.GetAttributeName(&ruleRow.m_integrityRuleId);
        bool asBaseline = type == CIntegrityScanThread::ScanBaseline;
        if (type == CIntegrityScanThread::ScanPseudoRealtime) {
            CSqlIntegrityRule rule;
            pseudoRealtimeRules = db.ExecuteUpdate(wxString::Format(
                "INSERT INTO [%1$s] ([%2$s],[%3$s]) SELECT %4$lld AS [%2$s], [%3$s] FROM [%5$s] WHERE "
                "[%6$s]=1;",
                CSqlScanIntegrityRuleIds::ElementName(), scanIdColumn, ruleIdColumn, scanId,
                CSqlIntegrityRules::ElementName(), rule.GetAttributeName(&rule.m_allowOnChange)));
        } else if (type == CIntegrityScanThread::ScanIncremental) {
            // The scan claims every entity set that waits for an incremental scan.
            CSqlScanEntitySetId setRow;
            const int claimed = db.ExecuteUpdate(wxString::Format(
                "UPDATE [%1$s] SET [%2$s]=%3$lld WHERE [%2$s] IS NULL;", CSqlScanEntitySetIds::ElementName(),
                setRow.GetAttributeName(&setRow.m_scanId), scanId));
            asBaseline = claimed == 0;
        }
        if (asBaseline) {
            // A scan with no listed rule covers all rules.
            for (long long ruleId : m_ruleIdsToScan) {
                CSqlScanIntegrityRuleId row;
                row.SetAttributeValue(&row.m_scanId, scanId);
                row.SetAttributeValue(&row.m_integrityRuleId, ruleId);
                row.SQLInsert(db, CSqlScanIntegrityRuleIds::ElementName());
            }
            rulesListed = !m_ruleIdsToScan.empty();
            ruleListUsed = true;
        }

        // The subscans: one per entity type with something to scan.
        if (type == CIntegrityScanThread::ScanRealtime) {
            if (!loadTest) {
                CSqlRealtimeChange change;
                wxSQLite3ResultSet types = db.ExecuteQuery(wxString::Format(
                    "SELECT DISTINCT [%s] FROM [%s];", change.GetAttributeName(&change.m_entityType),
                    CSqlRealtimeChanges::ElementName()));
                while (types.NextRow()) {
                    const wxString entityType = types.GetAsString(0);
                    InsertSubscan(db, scanId, entityType, loadTest);
                    ++subscanCount;
                    ORV_TRACE(s_Trace, kSource,
                              "Created a realtime subscan record in the DB for %s entities.", entityType);
                }
            }
        } else if (type != CIntegrityScanThread::ScanPseudoRealtime || pseudoRealtimeRules > 0) {
            std::vector<wxString> tables;
            {
                wxSQLite3ResultSet rows = db.ExecuteQuery(
                    "SELECT NAME FROM sqlite_master WHERE TYPE='table' AND NAME GLOB '*Sets' ORDER BY NAME;");
                while (rows.NextRow()) tables.push_back(rows.GetAsString(0));
            }
            const bool pseudo = type == CIntegrityScanThread::ScanPseudoRealtime;
            for (const wxString& table : tables) {
                const wxString entityType = table.Left(table.length() - 4);
                // The pseudo-realtime scan leaves file, directory and process
                // sets to the real-time monitors.
                if (pseudo && (entityType == wxT("File") || entityType == wxT("Directory") ||
                               entityType == wxT("Process")))
                    continue;
                const long long count = db.ExecuteScalar(wxString::Format(
                    "SELECT COUNT(*) FROM [%s]%s;", table, pseudo ? wxT(" WHERE [onChange]=1") : wxT("")));
                if (count <= 0) continue;
                InsertSubscan(db, scanId, entityType, loadTest);
                ++subscanCount;
                ORV_TRACE(s_Trace, kSource, "Created a subscan record in the DB for %s entities.",
                          entityType);
            }
        }

        // A scan without a subscan is over at once; it is closed in the
        // transaction that opened it, so that no open scan without work is
        // ever left behind.
        if (subscanCount == 0) {
            const long long endMarker = InsertMarker(db, wxT("-ScanEnd-"));
            scan.SetAttributeValue(&scan.m_endTime, OrvCore::TimeNowMillis());
            scan.SetAttributeValue(&scan.m_endingHighestExistingEntityId, endMarker);
            scan.SQLUpdate(db, CSqlScans::ElementName());
            DeleteMarker(db, endMarker);
        }
        transaction.Commit();
    }
    // The scan's rows are committed: what it consumed is now spent.
    if (ruleListUsed) m_ruleIdsToScan.clear();
    dom.ConditionRaise("orp.im.scanInitiated");
    if (type == CIntegrityScanThread::ScanPseudoRealtime) m_lastPseudoRealtimeSubscanCount = subscanCount;

    if (subscanCount > 0) {
        QueueIncompleteScanners();
    } else {
        if (type == CIntegrityScanThread::ScanIncremental)
            dom.DoAgentEventWrite(kEventIncrementalCompleted, "%s", "00:00|0");
        else if (type == CIntegrityScanThread::ScanBaseline)
            dom.DoAgentEventWrite(rulesListed ? kEventBaselineOfRulesCompleted : kEventBaselineCompleted,
                                  "%s", "00:00|0");
        if (type != CIntegrityScanThread::ScanRealtime) {
            dom.ConditionRaise("orv.HeartbeatNow");
            dom.ConditionRaise("orp.im.scanCompleted");
        }
    }

    // An incremental request that arrived while this baseline was pending
    // is kept for the scan after it (with its own rule list, see the loop).
    if (!(type == CIntegrityScanThread::ScanBaseline && m_incrementalDeferred))
        dom.SetNil("orp.im.bNeedIncrementalScan");
    dom.SetNil("orp.im.bNeedRebuildBaseline");
    if (type == CIntegrityScanThread::ScanRealtime) dom.SetNil("orp.im.bOnChangeDataAvailable");
    if (type == CIntegrityScanThread::ScanPseudoRealtime) dom.SetNil("orp.im.bNeedPseudoRealtimeScan");
}

void CSystemIntegrityThread::GenerateScanCompletedEvent(long long scanId, long long& durationMs)
{
    wxSQLite3Database& db = m_connection->Db();
    CSqlScan scan;
    scan.m_scanId = scanId;
    durationMs = 0;
    if (!scan.SQLLoad(db, CSqlScans::ElementName()))
        throw wxSQLite3Exception(WXSQLITE_ERROR, wxString::Format("scan %lld has no Scans row", scanId));
    durationMs = scan.m_endTime - scan.m_startTime;
    const wxString timeText = ScanTimeText(durationMs);
    ORV_TRACE(s_Trace, kSource, "Scan time: %d", static_cast<int>(durationMs > 999 ? durationMs / 1000 : 1));

    CSqlEntity e;
    const wxString entityId = e.GetAttributeName(&e.m_entityId);
    const long long start = scan.m_startingHighestExistingEntityId;
    const long long end = scan.m_endingHighestExistingEntityId;
    const long long created =
        db.ExecuteScalar(wxString::Format("SELECT COUNT(*) FROM [%ss] WHERE [%s]>%lld AND [%s]<%lld;",
                                          CSqlEntity::ElementName(), entityId, start, entityId, end));
    const long long dropped = db.ExecuteScalar(wxString::Format(
        "SELECT COUNT(*) FROM [%ss] WHERE [%s]>%lld AND [%s]<%lld AND [%s]=1;", CSqlEntity::ElementName(),
        entityId, start, entityId, end, e.GetAttributeName(&e.m_eventDropped)));
    CSqlSubscan s;
    long long deleted = 0;
    {
        wxSQLite3ResultSet sum = db.ExecuteQuery(wxString::Format(
            "SELECT SUM([%s]) FROM [%ss] WHERE [%s]=%lld;", s.GetAttributeName(&s.m_numEntitiesDeleted),
            CSqlSubscan::ElementName(), s.GetAttributeName(&s.m_scanId), scanId));
        if (sum.NextRow() && !sum.IsNull(0)) deleted = sum.GetInt64(0).GetValue();
    }
    const unsigned changes = static_cast<unsigned>(created + deleted - dropped);

    const int type = scan.m_incrementalScan;
    if (type == CIntegrityScanThread::ScanRealtime || type == CIntegrityScanThread::ScanPseudoRealtime)
        return;
    m_connection->Database().DumpMemoryStats(s_Trace, false);
    OrvCore::CDom& dom = GetDom();
    if (type == CIntegrityScanThread::ScanIncremental) {
        dom.DoAgentEventWrite(kEventIncrementalCompleted, "%s|%u", timeText, changes);
    } else if (type == CIntegrityScanThread::ScanBaseline) {
        OrvCore::Int64Set rules;
        {
            CSqlScanIntegrityRuleId row;
            wxSQLite3ResultSet ids = db.ExecuteQuery(wxString::Format(
                "SELECT [%s] FROM [%s] WHERE [%s]=%lld;", row.GetAttributeName(&row.m_integrityRuleId),
                CSqlScanIntegrityRuleIds::ElementName(), row.GetAttributeName(&row.m_scanId), scanId));
            while (ids.NextRow()) rules.insert(ids.GetInt64(0).GetValue());
        }
        if (!rules.empty()) {
            if (wxSQLite3Statement* statement = GetRulesWithoutEntitiesStatement()) {
                OrvCore::CSqliteStatementUse use(*statement);
                wxSQLite3ResultSet rows = use->ExecuteQuery();
                while (rows.NextRow()) {
                    const long long ruleId = rows.GetInt64(0).GetValue();
                    if (rules.find(ruleId) == rules.end()) continue;
                    dom.DoAgentEventWrite(kEventRuleWithoutEntities, "%ld|%s", static_cast<long>(ruleId),
                                          OrvCore::ReplaceBars(rows.GetAsString(1)));
                }
            }
            dom.DoAgentEventWrite(kEventBaselineOfRulesCompleted, "%s|%u", timeText, changes);
        } else {
            dom.DoAgentEventWrite(kEventBaselineCompleted, "%s|%u", timeText, changes);
        }
    }
    dom.ConditionRaise("orv.HeartbeatNow");
    dom.ConditionRaise("orp.im.scanCompleted");
}

}  // namespace OrvPluginIm

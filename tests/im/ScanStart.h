// Opening a scan as the controller does, for tests and benchmarks that drive
// scanner threads without a controller thread: a marker Entitys row takes the
// starting entity id, then come the Scans row, its ScanIntegrityRuleIds and
// ScanEntitySetIds rows and one Subscans row per entity type. RunToFinish then
// runs a subscan's scanner threads, resuming after each stop, until the
// subscan reaches StepFinished; CurrentVersions and NewEvents read back what
// scans recorded, in the form the tests compare with their oracles.
//
// Header-only. Every function works on the caller's connection and leaves
// transactions to it; call from one thread at a time per connection. Errors
// of SQLite surface as the wxSQLite3Exception of the row classes; what goes
// wrong while running scanners is returned as text (no test framework here,
// so that benchmarks may use the header too).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Dom.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/scanners/FileKey.h"

namespace OrvTest {

// What a scan is opened with.
struct ScanStart
{
    int type = 0;                          // Scans.incrementalScan (the scanner's scan type)
    std::vector<std::string> entityTypes;  // one subscan each, in this order
    std::vector<long long> ruleIds;        // a ScanIntegrityRuleIds row each
    // A ScanEntitySetIds row each: (entity type, entity set id).
    std::vector<std::pair<std::string, long long>> entitySetIds;
    // The marker row stays (with a key and superseded, so that no scan takes
    // it for an entity), or is deleted at once as the controller does.
    bool keepMarker = true;
    long long startTime = -1;  // Scans.startTime when not negative, else left unset
};

// The rows an opened scan got.
struct OpenedScan
{
    long long scanId = 0;
    long long subscanId = 0;  // of the first entity type
};

// The ids of every stored rule, in the table's order.
inline std::vector<long long> StoredRuleIds(wxSQLite3Database& db)
{
    std::vector<long long> ids;
    wxSQLite3ResultSet rules = db.ExecuteQuery("SELECT integrityRuleId FROM IntegrityRules;");
    while (rules.NextRow()) ids.push_back(rules.GetInt64(0).GetValue());
    return ids;
}

inline OpenedScan OpenScan(wxSQLite3Database& db, const ScanStart& start)
{
    using namespace OrvPluginIm;
    CSqlEntity marker;
    marker.SetAttributeValue(&marker.m_entityType, wxString("-ScanStart-"));
    if (start.keepMarker) {
        marker.SetAttributeValue(&marker.m_keyCanonical, wxString("-ScanStart-"));
        marker.SetAttributeValue(&marker.m_supercededBy, -1LL);
    }
    marker.SQLInsert(db, CSqlEntitys::ElementName());
    if (!start.keepMarker) marker.SQLDelete(db, CSqlEntitys::ElementName());

    CSqlScan scan;
    if (start.startTime >= 0) scan.SetAttributeValue(&scan.m_startTime, start.startTime);
    scan.SetAttributeValue(&scan.m_startingHighestExistingEntityId, marker.m_entityId);
    scan.SetAttributeValue(&scan.m_incrementalScan, start.type);
    scan.SQLInsert(db, CSqlScans::ElementName());
    for (long long ruleId : start.ruleIds) {
        CSqlScanIntegrityRuleId rule;
        rule.SetAttributeValue(&rule.m_scanId, scan.m_scanId);
        rule.SetAttributeValue(&rule.m_integrityRuleId, ruleId);
        rule.SQLInsert(db, CSqlScanIntegrityRuleIds::ElementName());
    }
    for (const auto& set : start.entitySetIds) {
        CSqlScanEntitySetId row;
        row.SetAttributeValue(&row.m_scanId, scan.m_scanId);
        row.SetAttributeValue(&row.m_entityType, wxString::FromUTF8(set.first));
        row.SetAttributeValue(&row.m_entitySetId, set.second);
        row.SQLInsert(db, CSqlScanEntitySetIds::ElementName());
    }
    OpenedScan opened;
    opened.scanId = scan.m_scanId;
    for (const std::string& entityType : start.entityTypes) {
        CSqlSubscan subscan;
        subscan.SetAttributeValue(&subscan.m_scanId, scan.m_scanId);
        subscan.SetAttributeValue(&subscan.m_entityType, wxString::FromUTF8(entityType));
        subscan.SQLInsert(db, CSqlSubscans::ElementName());
        if (opened.subscanId == 0) opened.subscanId = subscan.m_subscanId;
    }
    return opened;
}

// A scan of type with one subscan of entityType, its rules and entity sets;
// returns the subscan id.
inline long long StartScan(wxSQLite3Database& db, int type, const std::string& entityType,
                           const std::vector<long long>& ruleIds,
                           const std::vector<std::pair<std::string, long long>>& entitySetIds = {})
{
    ScanStart start;
    start.type = type;
    start.entityTypes = {entityType};
    start.ruleIds = ruleIds;
    start.entitySetIds = entitySetIds;
    return OpenScan(db, start).subscanId;
}

// What RunToFinish saw: the scanner runs it made, and each thing that went
// wrong (empty when every run started and ended without an abort and the
// subscan finished).
struct SubscanRuns
{
    int runs = 0;
    std::vector<std::string> faults;
};

// Runs the stored subscan until it reaches StepFinished, at most maxRuns
// scanner threads: make(run) when given (a probe), else the factory's scanner
// of the stored row, each given the row as stored before the run.
inline SubscanRuns RunToFinish(const OrvCore::CDom& dom, wxSQLite3Database& db, long long subscanId,
                               int maxRuns,
                               const std::function<OrvPluginIm::CIntegrityScanThread*(int run)>& make = {})
{
    using OrvPluginIm::CIntegrityScanThread;
    SubscanRuns result;
    auto load = [&](OrvPluginIm::CSqlSubscan& row) {
        row.m_subscanId = subscanId;
        const bool loaded = row.SQLLoad(db, OrvPluginIm::CSqlSubscans::ElementName());
        if (!loaded) result.faults.push_back("subscan " + std::to_string(subscanId) + " not found");
        return loaded;
    };
    for (; result.runs < maxRuns; ++result.runs) {
        OrvPluginIm::CSqlSubscan row;
        if (!load(row)) return result;
        if (row.m_scanStep == CIntegrityScanThread::StepFinished) return result;
        const std::string run = "run " + std::to_string(result.runs);
        std::unique_ptr<CIntegrityScanThread> scanner(
            make ? make(result.runs) : CIntegrityScanThread::CreateIntegrityScanThread(dom, nullptr, row));
        if (!scanner) {
            result.faults.push_back(run + ": no scanner");
            return result;
        }
        scanner->SetSubscan(row);
        if (!scanner->start()) {
            result.faults.push_back(run + ": the thread did not start");
            continue;
        }
        scanner->join();
        if (scanner->WasAborted()) result.faults.push_back(run + ": aborted");
    }
    OrvPluginIm::CSqlSubscan row;
    if (load(row) && row.m_scanStep != CIntegrityScanThread::StepFinished)
        result.faults.push_back("step " + std::to_string(row.m_scanStep) + " after " +
                                std::to_string(result.runs) + " runs, not finished");
    return result;
}

// The current versions of entityType (of one entity set when setId is not
// 0) as "raw key|name=value,..." with the attributes by name, sorted.
inline std::vector<std::string> CurrentVersions(wxSQLite3Database& db, const std::string& entityType,
                                                long long setId = 0)
{
    std::vector<std::string> rows;
    wxSQLite3Statement select = db.PrepareStatement(
        "SELECT e.keyCanonical, group_concat(a.name || '=' || a.value, ',') FROM Entitys e "
        "LEFT JOIN (SELECT * FROM Attributes ORDER BY name) a ON a.entityId=e.entityId WHERE "
        "e.entityType=?1 AND e.supercededBy ISNULL AND (?2=0 OR e.entitySetId=?2) GROUP BY e.entityId;");
    select.Bind(1, wxString::FromUTF8(entityType));
    select.Bind(2, wxLongLong(setId));
    wxSQLite3ResultSet r = select.ExecuteQuery();
    while (r.NextRow())
        rows.push_back(OrvPluginIm::CFileKey::KeyToRaw(r.GetAsString(0)) + "|" +
                       r.GetAsString(1).utf8_string());
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The change events (not deprecations) stored after event lastEvent, as
// "change:key" (a rename's key is "old -> new"), sorted; lastEvent moves on
// to the newest event.
inline std::vector<std::string> NewEvents(wxSQLite3Database& db, long long& lastEvent)
{
    std::vector<std::string> events;
    wxSQLite3ResultSet r = db.ExecuteQuery(wxString::Format(
        "SELECT change, key FROM IntegrityEvents WHERE integrityEventId>%lld AND change<5;", lastEvent));
    while (r.NextRow()) events.push_back(std::to_string(r.GetInt(0)) + ":" + r.GetAsString(1).utf8_string());
    lastEvent = db.ExecuteScalar("SELECT ifnull(max(integrityEventId),0) FROM IntegrityEvents;");
    std::sort(events.begin(), events.end());
    return events;
}

}  // namespace OrvTest

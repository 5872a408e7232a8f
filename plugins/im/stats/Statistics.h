// The plugin's process-wide statistics: named metrics, the entity-attribute
// counts (how many entity sets monitor each attribute of each entity type)
// and the rule statistics (events per rule, counts of deleted rules, rule
// names). They live in memory only, from library load to process exit.
//
// CStatistics owns the maps and their locks; the one process-wide instance
// (CStatistics::Process()) is never destroyed, because scanner threads may
// still count while the process exits. The free functions below are that
// instance's operations under the names the rest of the plugin calls.
//
// Threads: every operation may be called from any thread. The metrics lock
// guards the metrics, the attribute-count lock the entity-attribute counts,
// the rule-statistics lock the three rule maps. Where two are held together
// the order is metrics, then attribute counts; the rule-statistics lock is
// never held with another. Readers get copies (GetSnapshot), so no caller
// ever holds a lock while it does something that may fail or jump (pushing
// to Lua). Nothing here reports errors: counters wrap instead of overflowing.
#pragma once

#include <wx/string.h>

#include <map>
#include <mutex>

namespace OrvPluginIm {

class CStatistics
{
  public:
    // Everything GetStats reports, copied at one instant: the rule maps under
    // their lock, then the metrics and the attribute counts under both of
    // theirs together.
    struct Snapshot
    {
        std::map<long long, int> activeRuleStats;                           // rule id -> events reported
        std::map<wxString, int> inactiveRuleStats;                          // "Deleted - <name>" -> count
        std::map<wxString, int> metrics;                                    // metric name -> value
        std::map<wxString, std::map<wxString, int>> entityAttributeCounts;  // type -> attribute -> sets
    };

    CStatistics() = default;
    CStatistics(const CStatistics&) = delete;
    CStatistics& operator=(const CStatistics&) = delete;

    // The process-wide instance.
    static CStatistics& Process();

    // ---- metrics: named signed 32-bit counters
    void IncMetric(const wxString& name, int delta);
    void SetMetric(const wxString& name, int value);
    // The metric's value; false when it does not exist.
    bool GetMetric(const wxString& name, int& value) const;
    // Sets the sixteen entity and real-time metrics to 0; other metrics keep their values.
    void InitializeEntityCounts();
    // Adds the deltas to two metrics under one hold of the metrics lock, so
    // a reader never sees one changed without the other.
    void IncMetricPair(const wxString& first, int firstDelta, const wxString& second, int secondDelta);

    // ---- entity-attribute counts
    void InitializeAttributeCounts();
    void IncEntityAttributeMetric(const wxString& entityType, const wxString& attribute);
    std::map<wxString, std::map<wxString, int>> GetEntityAttributeCounts() const;

    // ---- rule statistics
    void IncRuleCountStat(long long ruleId);
    // "Deleted - <ruleName>" takes the rule's current event count (0 without one).
    void TrackDeletedRuleStat(const wxString& ruleName, long long ruleId);
    void UntrackDeletedRuleStat(const wxString& ruleName);
    void AddRuleIDandName(long long ruleId, const wxString& ruleName);  // insert or replace
    void DeleteName(long long ruleId);
    void ClearRuleIDandNameMap();
    std::map<long long, wxString> GetRuleIdAndName() const;

    Snapshot GetSnapshot() const;
    // Drops every counter and map (a fresh start, as at library load).
    void Reset();

  private:
    mutable std::recursive_mutex m_metricsLock;
    std::map<wxString, int> m_metrics;

    mutable std::recursive_mutex m_attributeCountLock;
    std::map<wxString, std::map<wxString, int>> m_entityAttributeCounts;

    mutable std::recursive_mutex m_ruleStatsLock;
    std::map<long long, int> m_activeRuleStats;
    std::map<wxString, int> m_inactiveRuleStats;
    std::map<long long, wxString> m_ruleIdAndName;
};

// ---- the process-wide instance's operations
void IncMetric(const wxString& name, int delta);
void SetMetric(const wxString& name, int value);
bool GetMetric(const wxString& name, int& value);
void InitializeEntityCounts();

void InitializeAttributeCounts();
void IncEntityAttributeMetric(const wxString& entityType, const wxString& attribute);
std::map<wxString, std::map<wxString, int>> GetEntityAttributeCounts();

void IncRuleCountStat(long long ruleId);
void trackDeletedRuleStat(const wxString& ruleName, long long ruleId);
void untrackDeletedRuleStat(const wxString& ruleName, long long ruleId);
void AddRuleIDandName(long long ruleId, const wxString& ruleName);
void DeleteName(long long ruleId);
void ClearRuleIDandNameMap();
void ResetAllStatistics();

// ---- counters the controller and the Lua glue update together
void IncEntitiesTotalCount();           // entitiesInTable +1, entitiesCreated +1
void IncEntitiesDeletedCount(int n);    // entitiesInTable -n, entitiesDeleted +n
void IncEntitiesSupercededCount();      // entitiesSuperceded +1
void IncMarkersCreatedCount();          // entitiesMarkeredCreated +1
void IncMarkersDeletedCount(int n);     // entitiesMarkeredDeleted +n
void IncIncompleteDeletedCount(int n);  // entitiesIncompleteDeleted +n
void IncRtEvtDroppedNoRules();          // realtimeEventDroppedNotInRules +1

}  // namespace OrvPluginIm

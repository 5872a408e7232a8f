// Process-wide metrics, entity-attribute counts and rule statistics (lock
// order in Statistics.h).
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

namespace {

// Recursive mutexes let a thread that already holds a lock take it again without deadlock; each
// guard releases its lock when the enclosing scope ends.
typedef std::lock_guard<std::recursive_mutex> Lock;

// InitializeEntityCounts sets exactly these sixteen names to 0 and leaves every other metric
// alone, so a name added here is reset with the others while metrics set elsewhere keep their
// values.
const char* const kEntityMetrics[] = {
    "entitiesInTable",
    "entitiesDeleted",
    "entitiesCreated",
    "entitiesSentToHUB",
    "entitiesSuperceded",
    "entitiesMarkeredCreated",
    "entitiesMarkeredDeleted",
    "entitiesIncompleteDeleted",
    "realtimeEventReceived",
    "realtimeEventDroppedNoOnc",
    "realtimeEventDroppedDbNoInit",
    "realtimeEventDroppedDbErr",
    "realtimeEventDroppedNotInRules",
    "realtimeEventAdded2Cache",
    "realtimeEventDroppedCondensing",
    "realtimeEventEntityProcessed",
};

// Both TrackDeletedRuleStat and UntrackDeletedRuleStat build the inactive-rule key through this,
// so they always agree: a rule named "tree" is stored and erased as "Deleted - tree".
wxString DeletedLabel(const wxString& ruleName)
{
    return "Deleted - " + ruleName;
}

// Unsigned arithmetic: counters wrap instead of overflowing.
void Add(int& value, int delta)
{
    // The arithmetic is done in unsigned ints, modulo 2^32, and the result is converted back to
    // int. For example, value INT_MAX with delta 1 gives 2147483648u, which becomes INT_MIN on
    // two's-complement platforms. A negative delta of -1 becomes UINT_MAX, and adding that
    // subtracts 1 modulo 2^32.
    value = static_cast<int>(static_cast<unsigned int>(value) + static_cast<unsigned int>(delta));
}

}  // namespace

CStatistics& CStatistics::Process()
{
    // Never destroyed: scanner threads may still count while the process exits.
    static CStatistics* statistics = new CStatistics();
    // A function-local static is initialised once, even when the first calls race, so every caller
    // gets the same instance for the whole life of the process.
    return *statistics;
}

void CStatistics::IncMetric(const wxString& name, int delta)
{
    Lock lock(m_metricsLock);
    // operator[] creates a missing metric at 0 before the add, so the first increment of an
    // unknown name leaves it equal to delta.
    Add(m_metrics[name], delta);
}

void CStatistics::IncMetricPair(const wxString& first, int firstDelta, const wxString& second,
                                int secondDelta)
{
    Lock lock(m_metricsLock);
    // If first and second are the same name, both deltas land on that one counter.
    Add(m_metrics[first], firstDelta);
    Add(m_metrics[second], secondDelta);
}

void CStatistics::SetMetric(const wxString& name, int value)
{
    Lock lock(m_metricsLock);
    // This inserts the metric or overwrites it, and it needs no earlier IncMetric.
    m_metrics[name] = value;
}

bool CStatistics::GetMetric(const wxString& name, int& value) const
{
    Lock lock(m_metricsLock);
    auto it = m_metrics.find(name);
    // Unlike IncMetric, a lookup never creates the metric, and value is left untouched when the
    // result is false.
    if (it == m_metrics.end()) return false;
    value = it->second;
    return true;
}

void CStatistics::InitializeEntityCounts()
{
    Lock lock(m_metricsLock);
    // Assignment through operator[] creates any listed name that does not exist yet.
    for (const char* name : kEntityMetrics) m_metrics[name] = 0;
}

void CStatistics::InitializeAttributeCounts()
{
    Lock lock(m_attributeCountLock);
    m_entityAttributeCounts.clear();
}

void CStatistics::IncEntityAttributeMetric(const wxString& entityType, const wxString& attribute)
{
    Lock lock(m_attributeCountLock);
    // Both levels of the map are created on first use, so the first call for a new type and
    // attribute pair gives that pair a count of 1.
    ++m_entityAttributeCounts[entityType][attribute];
}

std::map<wxString, std::map<wxString, int>> CStatistics::GetEntityAttributeCounts() const
{
    Lock lock(m_attributeCountLock);
    // The copy is made while the lock is held, so the caller can read it after the lock is
    // released.
    return m_entityAttributeCounts;
}

void CStatistics::IncRuleCountStat(long long ruleId)
{
    Lock lock(m_ruleStatsLock);
    // A rule id that has not been seen starts at 0 and becomes 1. The id does not need to be
    // registered through AddRuleIDandName first.
    ++m_activeRuleStats[ruleId];
}

void CStatistics::TrackDeletedRuleStat(const wxString& ruleName, long long ruleId)
{
    Lock lock(m_ruleStatsLock);
    auto it = m_activeRuleStats.find(ruleId);
    // The rule's active count stays in m_activeRuleStats. Two rules with the same name share one
    // label, so the last one tracked wins.
    m_inactiveRuleStats[DeletedLabel(ruleName)] = it == m_activeRuleStats.end() ? 0 : it->second;
}

void CStatistics::UntrackDeletedRuleStat(const wxString& ruleName)
{
    Lock lock(m_ruleStatsLock);
    // Only the label is erased: any active count stored under the rule's id stays.
    m_inactiveRuleStats.erase(DeletedLabel(ruleName));
}

void CStatistics::AddRuleIDandName(long long ruleId, const wxString& ruleName)
{
    Lock lock(m_ruleStatsLock);
    m_ruleIdAndName[ruleId] = ruleName;
}

void CStatistics::DeleteName(long long ruleId)
{
    Lock lock(m_ruleStatsLock);
    // Only the name is removed; the rule's active and inactive counts stay.
    m_ruleIdAndName.erase(ruleId);
}

void CStatistics::ClearRuleIDandNameMap()
{
    Lock lock(m_ruleStatsLock);
    m_ruleIdAndName.clear();
}

std::map<long long, wxString> CStatistics::GetRuleIdAndName() const
{
    Lock lock(m_ruleStatsLock);
    return m_ruleIdAndName;
}

CStatistics::Snapshot CStatistics::GetSnapshot() const
{
    Snapshot snapshot;
    {
        // The inner block releases the rule-statistics lock before the metrics lock is taken, so
        // that lock is never held together with another one.
        Lock lock(m_ruleStatsLock);
        snapshot.activeRuleStats = m_activeRuleStats;
        snapshot.inactiveRuleStats = m_inactiveRuleStats;
    }
    Lock metricsLock(m_metricsLock);
    snapshot.metrics = m_metrics;
    // This lock is taken while the metrics lock is still held, in the same order Reset uses, so
    // the two threads cannot deadlock. Both locks stay held until return, so the metrics and the
    // attribute counts are copied at one instant.
    Lock countLock(m_attributeCountLock);
    snapshot.entityAttributeCounts = m_entityAttributeCounts;
    return snapshot;
}

void CStatistics::Reset()
{
    {
        // The metrics lock is taken before the attribute-count lock, the same order GetSnapshot
        // uses.
        Lock lock(m_metricsLock);
        m_metrics.clear();
        Lock countLock(m_attributeCountLock);
        m_entityAttributeCounts.clear();
    }
    // The rule maps are cleared only after both other locks are released. Between the two blocks,
    // a reader can see empty metrics next to rule statistics that have not been cleared yet.
    Lock lock(m_ruleStatsLock);
    m_activeRuleStats.clear();
    m_inactiveRuleStats.clear();
    m_ruleIdAndName.clear();
}

// ---------------------------------------------------------------- free functions

void IncMetric(const wxString& name, int delta)
{
    CStatistics::Process().IncMetric(name, delta);
}
void SetMetric(const wxString& name, int value)
{
    CStatistics::Process().SetMetric(name, value);
}
bool GetMetric(const wxString& name, int& value)
{
    return CStatistics::Process().GetMetric(name, value);
}
void InitializeEntityCounts()
{
    CStatistics::Process().InitializeEntityCounts();
}
void InitializeAttributeCounts()
{
    CStatistics::Process().InitializeAttributeCounts();
}
void IncEntityAttributeMetric(const wxString& entityType, const wxString& attribute)
{
    CStatistics::Process().IncEntityAttributeMetric(entityType, attribute);
}
std::map<wxString, std::map<wxString, int>> GetEntityAttributeCounts()
{
    return CStatistics::Process().GetEntityAttributeCounts();
}
void IncRuleCountStat(long long ruleId)
{
    CStatistics::Process().IncRuleCountStat(ruleId);
}
void trackDeletedRuleStat(const wxString& ruleName, long long ruleId)
{
    CStatistics::Process().TrackDeletedRuleStat(ruleName, ruleId);
}
// The rule id is ignored, because the label depends only on the name.
void untrackDeletedRuleStat(const wxString& ruleName, long long /*ruleId*/)
{
    CStatistics::Process().UntrackDeletedRuleStat(ruleName);
}
void AddRuleIDandName(long long ruleId, const wxString& ruleName)
{
    CStatistics::Process().AddRuleIDandName(ruleId, ruleName);
}
void DeleteName(long long ruleId)
{
    CStatistics::Process().DeleteName(ruleId);
}
void ClearRuleIDandNameMap()
{
    CStatistics::Process().ClearRuleIDandNameMap();
}
void ResetAllStatistics()
{
    CStatistics::Process().Reset();
}

// The per-entity counters name their metrics with strings made once (never
// destroyed, like the statistics): two wxStrings made from C strings on
// every call cost about 5,000 instructions per recorded file, more than the
// count itself.
void IncEntitiesTotalCount()
{
    static const wxString* const inTable = new wxString(wxT("entitiesInTable"));
    static const wxString* const created = new wxString(wxT("entitiesCreated"));
    // A single IncMetricPair call means a snapshot never shows entitiesInTable changed without
    // entitiesCreated.
    CStatistics::Process().IncMetricPair(*inTable, 1, *created, 1);
}
void IncEntitiesDeletedCount(int n)
{
    static const wxString* const inTable = new wxString(wxT("entitiesInTable"));
    static const wxString* const deleted = new wxString(wxT("entitiesDeleted"));
    // -n without overflow for the most negative n.
    const int negated = static_cast<int>(0u - static_cast<unsigned int>(n));
    // For n = 3, entitiesInTable drops by 3 and entitiesDeleted rises by 3. For n = INT_MIN, 0u
    // minus 2147483648u is 2147483648u, so negated is INT_MIN as well.
    CStatistics::Process().IncMetricPair(*inTable, negated, *deleted, n);
}
void IncEntitiesSupercededCount()
{
    // This and the counters below go through IncMetric, which builds a temporary wxString from the
    // literal on each call.
    IncMetric("entitiesSuperceded", 1);
}
void IncMarkersCreatedCount()
{
    IncMetric("entitiesMarkeredCreated", 1);
}
void IncMarkersDeletedCount(int n)
{
    IncMetric("entitiesMarkeredDeleted", n);
}
void IncIncompleteDeletedCount(int n)
{
    IncMetric("entitiesIncompleteDeleted", n);
}
void IncRtEvtDroppedNoRules()
{
    IncMetric("realtimeEventDroppedNotInRules", 1);
}

}  // namespace OrvPluginIm

// Metrics, entity-attribute counts and rule statistics, natively and through GetStats.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "plugins/im/stats/Statistics.h"
#include "tests/im/LuaFixture.h"

using namespace OrvPluginIm;

// Fixture for the statistics tests. The statistics live in process-wide state that every test
// shares, so each test must begin by clearing them.
class Statistics : public LuaFixture
{
  protected:
    // Counters are cleared before the Lua state is built. Each test then sees zeroed statistics,
    // whatever earlier tests or threads incremented.
    void SetUp() override
    {
        ResetAllStatistics();
        LuaFixture::SetUp();
    }
    // Reads a metric into a value preset to -12345. If GetMetric leaves the value untouched, for
    // example for a name it does not fill, the result is that sentinel and not a plausible zero.
    int Metric(const char* name)
    {
        int value = -12345;
        GetMetric(name, value);
        return value;
    }
};

// After a reset, GetStats returns exactly four values, all empty tables. The other tests use them
// as rule counts by id, deleted-rule counts by label, metrics by name, and attribute counts by
// type. The nil fifth value pins the count at four.
TEST_F(Statistics, FreshStatsAreFourEmptyTables)
{
    ASSERT_EQ(Run("local a, b, c, d, e = SLB.im.ImThread.GetStats()\n"
                  "assert(type(a) == 'table' and type(b) == 'table' and type(c) == 'table' and type(d) == "
                  "'table')\n"
                  "assert(e == nil)\n"
                  "assert(next(a) == nil and next(b) == nil and next(c) == nil and next(d) == nil)"),
              "");
}

// The cases run in order, and their effects add up. Two IncEntitiesTotalCount calls raise
// entitiesCreated to 2 and entitiesInTable to 2. Deleting 5 then takes entitiesInTable to 2 - 5 =
// -3. An empty Lua string runs nothing and only reads a metric. SetInitialCount overwrites
// entitiesInTable rather than adding to it.
TEST_F(Statistics, MetricsChangeAsTheCountersSay)
{
    struct Case
    {
        const char* lua;
        const char* metric;
        int expected;
    } cases[] = {
        {"SLB.im.ImThread.InitializeEntityCounts()", "entitiesCreated", 0},
        {"SLB.im.ImThread.IncEntitiesTotalCount()", "entitiesInTable", 1},
        {"SLB.im.ImThread.IncEntitiesTotalCount()", "entitiesCreated", 2},
        {"SLB.im.ImThread.IncEntitiesDeletedCount(5)", "entitiesInTable", -3},  // negative is reported
        {"", "entitiesDeleted", 5},
        {"SLB.im.ImThread.IncEntitiesSentToHUBCount(7)", "entitiesSentToHUB", 7},
        {"SLB.im.ImThread.IncEntitiesSupercededCount()", "entitiesSuperceded", 1},
        {"SLB.im.ImThread.IncMarkersCreatedCount()", "entitiesMarkeredCreated", 1},
        {"SLB.im.ImThread.IncMarkersDeletedCount(3)", "entitiesMarkeredDeleted", 3},
        {"SLB.im.ImThread.IncIncompleteDeletedCount(4)", "entitiesIncompleteDeleted", 4},
        {"SLB.im.ImThread.SetInitialCount(1000)", "entitiesInTable", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lua);
        ASSERT_EQ(Run(c.lua), "");
        EXPECT_EQ(Metric(c.metric), c.expected);
    }
    // GetStats exposes the metrics as Lua integers, not floats, which math.type checks.
    // realtimeEventEntityProcessed appears as 0 because InitializeEntityCounts created it even
    // though nothing incremented it.
    ASSERT_EQ(Run("local _, _, metrics = SLB.im.ImThread.GetStats()\n"
                  "assert(metrics.entitiesInTable == 1000, metrics.entitiesInTable)\n"
                  "assert(math.type(metrics.entitiesDeleted) == 'integer')\n"
                  "assert(metrics.realtimeEventEntityProcessed == 0)"),
              "");
}

// IncMetric adds a name it has not seen before. InitializeEntityCounts zeroes only its own sixteen
// names and leaves other metrics at their values.
TEST_F(Statistics, IncMetricCreatesAndInitializeResetsOnlyTheListedNames)
{
    IncMetric("customMetric", 9);
    EXPECT_EQ(Metric("customMetric"), 9);
    IncMetric("entitiesCreated", 4);
    InitializeEntityCounts();
    EXPECT_EQ(Metric("customMetric"), 9);
    EXPECT_EQ(Metric("entitiesCreated"), 0);
    const char* listed[] = {"entitiesInTable",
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
                            "realtimeEventEntityProcessed"};
    for (const char* name : listed) EXPECT_EQ(Metric(name), 0) << name;
    // The metrics table holds the sixteen names InitializeEntityCounts set, plus customMetric,
    // which survived the initialization: 16 + 1 = 17.
    ASSERT_EQ(Run("local _, _, m = SLB.im.ImThread.GetStats(); local n = 0\n"
                  "for _ in pairs(m) do n = n + 1 end\n"
                  "assert(n == 17, n)"),
              "");
    // This native counter increments realtimeEventDroppedNotInRules, taking it from 0 to 1 after
    // the initialization above.
    IncRtEvtDroppedNoRules();
    EXPECT_EQ(Metric("realtimeEventDroppedNotInRules"), 1);
}

// Attribute counts are nested by entity type and then attribute name. Two calls for File/sha256
// give 2, and the counts reach Lua as integers.
TEST_F(Statistics, EntityAttributeCounts)
{
    ASSERT_EQ(Run("SLB.im.ImThread.IncEntityAttributeMetric('File', 'sha256')\n"
                  "SLB.im.ImThread.IncEntityAttributeMetric('File', 'sha256')\n"
                  "SLB.im.ImThread.IncEntityAttributeMetric('File', 'size')\n"
                  "SLB.im.ImThread.IncEntityAttributeMetric('User', 'groups')\n"
                  "local _, _, _, counts = SLB.im.ImThread.GetStats()\n"
                  "assert(counts.File.sha256 == 2 and counts.File.size == 1 and counts.User.groups == 1)\n"
                  "assert(math.type(counts.File.sha256) == 'integer')"),
              "");
    // InitializeAttributeCounts empties the whole table rather than zeroing each count, so no type
    // key remains.
    ASSERT_EQ(Run("SLB.im.ImThread.InitializeAttributeCounts()\n"
                  "local _, _, _, counts = SLB.im.ImThread.GetStats()\n"
                  "assert(next(counts) == nil)"),
              "");
}

// The first GetStats table counts hits by rule id: rule 3 twice, rule 12 once.
// trackDeletedRuleStat labels a rule "Deleted - <name>" with that id's count. Rule 3 gives 2, and
// rule 44, never counted, gives 0.
TEST_F(Statistics, RuleStatisticsAndNames)
{
    IncRuleCountStat(3);
    IncRuleCountStat(3);
    IncRuleCountStat(12);
    trackDeletedRuleStat("Web content", 3);
    trackDeletedRuleStat("Never fired", 44);
    ASSERT_EQ(Run("local active, inactive = SLB.im.ImThread.GetStats()\n"
                  "assert(active[3] == 2 and active[12] == 1)\n"
                  "assert(inactive['Deleted - Web content'] == 2, inactive['Deleted - Web content'])\n"
                  "assert(inactive['Deleted - Never fired'] == 0)"),
              "");
    // Untracking removes that label's entry entirely rather than zeroing it, and leaves the other
    // deleted rule in place.
    untrackDeletedRuleStat("Never fired", 44);
    ASSERT_EQ(Run("local _, inactive = SLB.im.ImThread.GetStats()\n"
                  "assert(inactive['Deleted - Never fired'] == nil)\n"
                  "assert(inactive['Deleted - Web content'] == 2)"),
              "");

    // A second AddRuleIDandName for id 7 replaces its name. The UTF-8 name for id 8 reaches Lua
    // with the same bytes.
    AddRuleIDandName(7, "Binaries");
    AddRuleIDandName(8, wxString::FromUTF8("R\xc3\xa8gle"));
    AddRuleIDandName(7, "System binaries");  // replaces
    // Rule ids are 64-bit: an id past 2^32 keeps its own entry and counter.
    AddRuleIDandName(4294967297LL, "Wide id");
    IncRuleCountStat(4294967297LL);
    ASSERT_EQ(Run("local names = SLB.im.ImThread.GetRuleIdAndName()\n"
                  "assert(names[7] == 'System binaries' and names[8] == 'R\\xc3\\xa8gle')\n"
                  "assert(names[4294967297] == 'Wide id' and names[1] == nil)\n"
                  "local active = SLB.im.ImThread.GetStats()\n"
                  "assert(active[4294967297] == 1 and active[1] == nil)"),
              "");
    // DeleteName drops single entries. ClearRuleIDandNameMap empties the whole map, which the
    // following next() check confirms.
    DeleteName(4294967297LL);
    DeleteName(7);
    ASSERT_EQ(Run("assert(SLB.im.ImThread.GetRuleIdAndName()[7] == nil)"), "");
    ClearRuleIDandNameMap();
    ASSERT_EQ(Run("assert(next(SLB.im.ImThread.GetRuleIdAndName()) == nil)"), "");
}

// Four threads each make 5000 increments of three kinds of counter. Every total must come to
// exactly 4 × 5000 = 20000, so no increment may be lost to a race.
TEST_F(Statistics, CountersAreExactUnderConcurrentThreads)
{
    InitializeEntityCounts();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 5000; ++i) {
                IncEntitiesTotalCount();
                IncEntityAttributeMetric("File", "size");
                IncRuleCountStat(1);
            }
        });
    // The test thread reads all statistics through GetStats 200 times while the writer threads
    // run, so reads and writes overlap.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(Run("SLB.im.ImThread.GetStats()"), "");
    for (auto& t : threads) t.join();
    EXPECT_EQ(Metric("entitiesInTable"), 20000);
    EXPECT_EQ(Metric("entitiesCreated"), 20000);
    EXPECT_EQ(GetEntityAttributeCounts()["File"]["size"], 20000);
}

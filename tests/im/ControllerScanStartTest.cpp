// Starting scans, queuing their scanners and reporting them, on the
// controller's own connection to a real si.db, with rules stored as the
// controller stores them and real file-scanner scans of temp trees.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/model/IntegrityRules.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/stats/Statistics.h"
#include "tests/core/TestUtil.h"

using namespace OrvPluginIm;
using S = CIntegrityScanThread;

namespace {

wxString W(const std::string& s)
{
    return wxString::FromUTF8(s);
}

// The controller without its loop; the test runs the queued scanners itself.
class TestController : public CSystemIntegrityThread
{
  public:
    explicit TestController(const OrvCore::CDom& dom) : CSystemIntegrityThread(dom) {}
    // Runs the queued scanners one after another to their end; returns how many ran.
    int RunQueued()
    {
        int ran = 0;
        while (!m_waitingScanners.empty()) {
            std::unique_ptr<CIntegrityScanThread> scanner = std::move(m_waitingScanners.front());
            m_waitingScanners.pop_front();
            EXPECT_TRUE(scanner->start());
            scanner->join();
            EXPECT_TRUE(scanner->ReachedFinished()) << scanner->GetEntityType();
            ++ran;
        }
        return ran;
    }
    OrvCore::Int64Set& RuleIds() { return m_ruleIdsToScan; }
    long long PseudoRealtimeSubscans() const { return m_lastPseudoRealtimeSubscanCount; }

  protected:
    int OnRun() override { return 0; }
};

struct AgentEvent
{
    int code;
    std::string text;
};

class ScanStart : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        work = tmp / "work";
        tree = tmp / "tree";
        mkdir(work.c_str(), 0700);
        mkdir(tree.c_str(), 0755);
        dom = OrvCore::CDom::CreateIsolated();
        dom.Set("app.path.work", W(work));
        dom.Set("orp.im.dbPath", W(tmp / "si.db"));
        controller.reset(new TestController(dom));
        ASSERT_TRUE(controller->OpenSystemIntegrityDb());
    }
    void TearDown() override { controller->CloseSystemIntegrityDb(); }

    wxSQLite3Database& Db() { return controller->GetConnection()->Db(); }
    long long Scalar(const std::string& sql) { return Db().ExecuteScalar(W(sql)); }
    std::vector<std::string> Column(const std::string& sql)
    {
        std::vector<std::string> values;
        wxSQLite3ResultSet r = Db().ExecuteQuery(W(sql));
        while (r.NextRow()) values.push_back(r.GetAsString(0).utf8_string());
        return values;
    }

    void StoreRule(const std::string& xml)
    {
        CIntegrityRule rule;
        ASSERT_TRUE(rule.FromXML(W(xml))) << xml;
        controller->AddRuleToDb(rule);
    }
    // Rule id with a file set and a directory set over the tree.
    void StoreTreeRule(int id, const std::string& extra = "")
    {
        StoreRule("<IntegrityRule id=\"" + std::to_string(id) + "\" name=\"Tree|" + std::to_string(id) +
                  "\">" + "<FileSet base=\"" + tree +
                  "\"><Attributes><size/><sha256/></Attributes></FileSet>" + "<DirectorySet base=\"" + tree +
                  "\"><Attributes><permissions/></Attributes></DirectorySet>" + extra + "</IntegrityRule>");
    }

    std::vector<AgentEvent> AgentEvents()
    {
        std::vector<AgentEvent> events;
        const std::string text = OrvTest::ReadFile(work + "/agent_events.jsonl");
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            cJSON* line = cJSON_Parse(text.substr(start, end - start).c_str());
            if (line) {
                const cJSON* code = cJSON_GetObjectItem(line, "code");
                const cJSON* t = cJSON_GetObjectItem(line, "text");
                events.push_back({code ? code->valueint : 0, t && t->valuestring ? t->valuestring : ""});
                cJSON_Delete(line);
            }
            start = end + 1;
        }
        return events;
    }
    // The agent events of the scan-completion codes, as "code:text".
    std::vector<std::string> CompletionEvents()
    {
        std::vector<std::string> out;
        for (const AgentEvent& e : AgentEvents())
            if (e.code == 8000 || e.code == 8001 || e.code == 8002 || e.code == 8015)
                out.push_back(std::to_string(e.code) + ":" + e.text);
        return out;
    }
    unsigned long long Raised(const char* condition)
    {
        unsigned long long counter = 0;
        dom.ConditionQuery(condition, counter);
        return counter;
    }
    // Closes the newest scan as the loop does: end time and the end marker's id.
    long long CloseNewestScan(long long durationMs = -1)
    {
        const long long scanId = Scalar("SELECT max(scanId) FROM Scans;");
        const long long end = controller->GetCurrentHighestEntityId();
        Db().ExecuteUpdate(
            W("UPDATE Scans SET endTime=" +
              (durationMs < 0 ? std::string("startTime+1") : "startTime+" + std::to_string(durationMs)) +
              ", endingHighestExistingEntityId=" + std::to_string(end) +
              " WHERE scanId=" + std::to_string(scanId) + ";"));
        return scanId;
    }

    OrvTest::TempDir tmp;
    std::string work, tree;
    OrvCore::CDom dom;
    std::unique_ptr<TestController> controller;
};

}  // namespace

// A baseline asked for when no set table holds a row has nothing to scan: it
// is closed in the transaction that opened it, reports 8000 "00:00|0",
// raises the completion conditions and removes the need-flags.
TEST_F(ScanStart, BaselineWithoutSetsClosesAtOnceWith8000)
{
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    dom.Set("orp.im.bNeedIncrementalScan", true);
    controller->InitiateScan();
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans;"), 1);
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM Scans WHERE endTime ISNULL OR endingHighestExistingEntityId ISNULL;"),
        0);
    EXPECT_EQ(Scalar("SELECT incrementalScan FROM Scans;"), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Subscans;"), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys;"), 0) << "markers are removed";
    EXPECT_EQ(CompletionEvents(), std::vector<std::string>{"8000:00:00|0"});
    EXPECT_EQ(Raised("orp.im.scanInitiated"), 1u);
    EXPECT_EQ(Raised("orp.im.scanCompleted"), 1u);
    EXPECT_EQ(Raised("orv.HeartbeatNow"), 1u);
    EXPECT_EQ(dom.GetType("orp.im.bNeedRebuildBaseline"), OrvCore::SettingType::None);
    EXPECT_EQ(dom.GetType("orp.im.bNeedIncrementalScan"), OrvCore::SettingType::None);
    EXPECT_EQ(controller->GetWaitingScannerCount(), 0u);
}

// What each kind of scan covers and which subscans it creates.
TEST_F(ScanStart, EachScanTypeCoversItsRulesAndCreatesItsSubscans)
{
    StoreTreeRule(1);
    StoreRule(
        "<IntegrityRule id=\"2\" name=\"users\" allowOnChange=\"true\"><UserSet><Include key=\"nobody\"/>"
        "<Attributes><logonShell/></Attributes></UserSet><ProcessSet><Include key=\"x\"/></ProcessSet>"
        "</IntegrityRule>");
    Db().ExecuteUpdate(
        "INSERT INTO RealtimeChanges (entityType, keyCanonical, entitySetIds) VALUES "
        "('File','/a','(1)'),('File','/b','(1)'),('Group','g','(1)');");
    struct Case
    {
        const char* name;
        const char* flag;  // the need-flag set (none: realtime)
        std::set<long long> ruleIds;
        bool loadTest;
        int type;
        std::vector<std::string> subscans;  // entity types, sorted
        std::vector<std::string> scanRules;
        int subscanStep;
        const char* flagRemoved;
    } cases[] = {
        {"baseline of all rules",
         "orp.im.bNeedRebuildBaseline",
         {},
         false,
         0,
         {"Directory", "File", "Process", "User"},
         {},
         0,
         "orp.im.bNeedRebuildBaseline"},
        {"baseline of listed rules",
         "orp.im.bNeedRebuildBaseline",
         {2},
         false,
         0,
         {"Directory", "File", "Process", "User"},
         {"2"},
         0,
         "orp.im.bNeedRebuildBaseline"},
        {"incremental without waiting sets",
         "orp.im.bNeedIncrementalScan",
         {1},
         false,
         1,
         {"Directory", "File", "Process", "User"},
         {"1"},
         0,
         "orp.im.bNeedIncrementalScan"},
        // Only the types the real-time monitors do not cover, of sets that take part.
        {"pseudo-realtime",
         "orp.im.bNeedPseudoRealtimeScan",
         {},
         false,
         3,
         {"User"},
         {"2"},
         0,
         "orp.im.bNeedPseudoRealtimeScan"},
        {"realtime", nullptr, {}, false, 2, {"File", "Group"}, {}, 0, "orp.im.bOnChangeDataAvailable"},
        {"realtime under load test", nullptr, {}, true, 2, {}, {}, 0, "orp.im.bOnChangeDataAvailable"},
        {"baseline under load test",
         "orp.im.bNeedRebuildBaseline",
         {},
         true,
         0,
         {"Directory", "File", "Process", "User"},
         {},
         S::StepFinished,
         "orp.im.bNeedRebuildBaseline"},
    };
    for (const Case& c : cases) {
        dom.Set("orv.mode.loadtest", c.loadTest);
        if (c.flag) dom.Set(c.flag, true);
        dom.Set("orp.im.bOnChangeDataAvailable", true);
        controller->RuleIds() = OrvCore::Int64Set(c.ruleIds.begin(), c.ruleIds.end());
        controller->InitiateScan();
        const std::string scan = std::to_string(Scalar("SELECT max(scanId) FROM Scans;"));
        EXPECT_EQ(Scalar("SELECT incrementalScan FROM Scans WHERE scanId=" + scan), c.type) << c.name;
        EXPECT_EQ(Column("SELECT entityType FROM Subscans WHERE scanId=" + scan + " ORDER BY entityType;"),
                  c.subscans)
            << c.name;
        EXPECT_EQ(Column("SELECT integrityRuleId FROM ScanIntegrityRuleIds WHERE scanId=" + scan +
                         " ORDER BY integrityRuleId;"),
                  c.scanRules)
            << c.name;
        if (!c.subscans.empty()) {
            EXPECT_EQ(Scalar("SELECT min(scanStep)=max(scanStep) AND min(scanStep)=" +
                             std::to_string(c.subscanStep) + " FROM Subscans WHERE scanId=" + scan),
                      1)
                << c.name;
        }
        // Open with its scanners queued, or closed at once.
        EXPECT_EQ(Scalar("SELECT endTime ISNULL FROM Scans WHERE scanId=" + scan), c.subscans.empty() ? 0 : 1)
            << c.name;
        EXPECT_EQ(controller->GetWaitingScannerCount(), c.subscans.size()) << c.name;
        EXPECT_TRUE(controller->GetRuleIdsToScan().empty()) << c.name;
        EXPECT_EQ(dom.GetType(c.flagRemoved), OrvCore::SettingType::None) << c.name;
        if (c.type == 3) {
            EXPECT_EQ(controller->PseudoRealtimeSubscans(), 1) << c.name;
        }
        controller->DeleteScannersWaiting();
        Db().ExecuteUpdate("UPDATE Scans SET endTime=startTime WHERE endTime ISNULL;");
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys;"), 0) << "markers are removed";
}

// An incremental scan claims every entity set waiting for one and then scans
// those sets only (no rule list).
TEST_F(ScanStart, IncrementalClaimsTheWaitingEntitySets)
{
    StoreTreeRule(1);
    Db().ExecuteUpdate(
        "INSERT INTO ScanEntitySetIds (scanId, entityType, entitySetId) VALUES "
        "(NULL,'File',1),(NULL,'Directory',1),(77,'File',5);");
    controller->RuleIds() = {1};
    dom.Set("orp.im.bNeedIncrementalScan", true);
    controller->InitiateScan();
    const long long scan = Scalar("SELECT max(scanId) FROM Scans;");
    EXPECT_EQ(Scalar("SELECT count(*) FROM ScanEntitySetIds WHERE scanId=" + std::to_string(scan)), 2);
    EXPECT_EQ(Scalar("SELECT count(*) FROM ScanEntitySetIds WHERE scanId=77"), 1);
    EXPECT_EQ(Scalar("SELECT count(*) FROM ScanIntegrityRuleIds;"), 0);
    EXPECT_EQ(controller->GetRuleIdsToScan(), OrvCore::Int64Set{1}) << "kept for a scan that lists rules";
}

// A pseudo-realtime scan with no rule taking part creates no subscan, closes
// at once without an agent event, and the schedule learns there is nothing to do.
TEST_F(ScanStart, PseudoRealtimeWithoutRulesClosesAtOnce)
{
    StoreTreeRule(1);
    dom.Set("orp.im.bNeedPseudoRealtimeScan", true);
    controller->InitiateScan();
    EXPECT_EQ(Scalar("SELECT count(*) FROM Subscans;"), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans WHERE endTime ISNULL;"), 0);
    EXPECT_EQ(controller->PseudoRealtimeSubscans(), 0);
    EXPECT_TRUE(CompletionEvents().empty());
    EXPECT_EQ(Raised("orp.im.scanCompleted"), 1u);
}

// A database error while the scan is being written leaves nothing behind:
// no scan row, the need-flag and the rule list still there for a later try.
TEST_F(ScanStart, FailedInitiationKeepsTheRequestAndTheRuleList)
{
    StoreTreeRule(1);
    controller->RuleIds() = {1};
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    // Subscans cannot be written: the initiation fails after the scan row.
    Db().ExecuteUpdate(
        "CREATE TRIGGER fail BEFORE INSERT ON Subscans BEGIN SELECT RAISE(ABORT,'no room'); END;");
    EXPECT_THROW(controller->InitiateScan(), wxSQLite3Exception);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans;"), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM ScanIntegrityRuleIds;"), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys;"), 0);
    EXPECT_TRUE(dom.GET<bool>("orp.im.bNeedRebuildBaseline"));
    EXPECT_EQ(controller->GetRuleIdsToScan(), OrvCore::Int64Set{1});
    Db().ExecuteUpdate("DROP TRIGGER fail;");
    controller->InitiateScan();
    EXPECT_EQ(Column("SELECT integrityRuleId FROM ScanIntegrityRuleIds;"), std::vector<std::string>{"1"});
    EXPECT_EQ(controller->GetWaitingScannerCount(), 2u);
}

// Only the open subscans of open scans get a scanner; a type without a
// scanner is logged and skipped, its subscan left open.
TEST_F(ScanStart, QueueIncompleteScannersTakesOpenSubscansOfOpenScans)
{
    Db().ExecuteUpdate(
        "INSERT INTO Scans (scanId, startTime, endTime, startingHighestExistingEntityId, incrementalScan) "
        "VALUES "
        "(1, 1, 2, 0, 0), (2, 3, NULL, 0, 1);");
    Db().ExecuteUpdate(
        "INSERT INTO Subscans (scanId, entityType, scanStep, endTime) VALUES "
        "(1,'File',0,NULL), (2,'File',200000,NULL), (2,'Directory',999999999,5), "
        "(2,'Wql',0,NULL), (2,'Group',0,0);");
    std::vector<wxString> errors;
    OrvCore::SetLogObserver([&](OrvCore::LogLevel level, const wxString&, const wxString& message) {
        if (level == OrvCore::LogLevel::Error && message.Contains("Unable to create integrity scanner"))
            errors.push_back(message);
    });
    const int queued = controller->QueueIncompleteScanners();
    OrvCore::SetLogObserver({});
    EXPECT_EQ(queued, 2);
    EXPECT_EQ(controller->GetWaitingScannerCount(), 2u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].Contains("of type Wql")) << errors[0];
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys;"), 0) << "markers are removed";
}

// The highest entity id comes from a marker row that does not stay; the
// marker counters count it.
TEST_F(ScanStart, CurrentHighestEntityIdIsAboveEveryVersion)
{
    Db().ExecuteUpdate("INSERT INTO Entitys (entityType, keyCanonical) VALUES ('File','/a'),('File','/b');");
    Db().ExecuteUpdate("DELETE FROM Entitys WHERE keyCanonical='/b';");
    int created = 0, deleted = 0;
    GetMetric("entitiesMarkeredCreated", created);
    GetMetric("entitiesMarkeredDeleted", deleted);
    const long long first = controller->GetCurrentHighestEntityId();
    EXPECT_EQ(first, 3) << "ids are never reused";
    EXPECT_EQ(controller->GetCurrentHighestEntityId(), 4);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys;"), 1);
    int createdAfter = 0, deletedAfter = 0;
    GetMetric("entitiesMarkeredCreated", createdAfter);
    GetMetric("entitiesMarkeredDeleted", deletedAfter);
    EXPECT_EQ(createdAfter - created, 2);
    EXPECT_EQ(deletedAfter - deleted, 2);
}

// A real baseline and incremental of a tree by the file and directory
// scanners: the completion events count what the scans recorded.
TEST_F(ScanStart, CompletionEventsCountTheChangesOfRealScans)
{
    for (int i = 0; i < 5; ++i) OrvTest::WriteFile(tree + "/f" + std::to_string(i), std::string(i + 1, 'x'));
    mkdir((tree + "/d").c_str(), 0755);
    OrvTest::WriteFile(tree + "/d/g", "g");
    StoreTreeRule(1);

    dom.Set("orp.im.bNeedRebuildBaseline", true);
    controller->InitiateScan();
    EXPECT_EQ(controller->RunQueued(), 2);
    long long duration = 0;
    controller->GenerateScanCompletedEvent(CloseNewestScan(2500), duration);
    EXPECT_EQ(duration, 2500);
    // Six files and one directory (d; the base is not below itself) were recorded.
    EXPECT_EQ(CompletionEvents(), std::vector<std::string>{"8000:2 seconds|7"});

    // One file changed, one deleted, one created, one unchanged touch.
    OrvTest::WriteFile(tree + "/f0", "changed");
    unlink((tree + "/f1").c_str());
    OrvTest::WriteFile(tree + "/new", "new");
    dom.Set("orp.im.bNeedIncrementalScan", true);
    controller->InitiateScan();
    EXPECT_EQ(controller->RunQueued(), 2);
    controller->GenerateScanCompletedEvent(CloseNewestScan(), duration);
    const long long events = Scalar("SELECT count(*) FROM IntegrityEvents WHERE change IN (1,2,3,4);");
    EXPECT_EQ(events, 3);
    const std::vector<std::string> all = CompletionEvents();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1], "8002:1 seconds|3");
    EXPECT_EQ(Raised("orp.im.scanCompleted"), 2u);
}

// A baseline of listed rules reports 8015 for each listed rule that has no
// current entity (its name made safe for the "|" record), then 8001.
TEST_F(ScanStart, BaselineOfListedRulesReportsRulesWithoutEntities)
{
    OrvTest::WriteFile(tree + "/f", "f");
    StoreTreeRule(1);
    StoreRule("<IntegrityRule id=\"2\" name=\"Empty|two\"><FileSet base=\"" + tree +
              "/missing\"><Attributes><size/></Attributes></FileSet></IntegrityRule>");
    StoreRule("<IntegrityRule id=\"3\" name=\"Unlisted\"><FileSet base=\"" + tree +
              "/missing\"><Attributes><size/></Attributes></FileSet></IntegrityRule>");
    controller->RuleIds() = {1, 2};
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    controller->InitiateScan();
    controller->RunQueued();
    long long duration = 0;
    controller->GenerateScanCompletedEvent(CloseNewestScan(), duration);
    EXPECT_EQ(CompletionEvents(), (std::vector<std::string>{"8015:2|Empty\\|two", "8001:1 seconds|1"}));
}

// The scan time text: whole seconds, at least 1, grouped as the locale says.
TEST(ScanTimeText, SecondsWithThousandsSeparators)
{
    struct Case
    {
        unsigned long long value;
        const char* separator;
        const char* grouping;
        const char* text;
    } cases[] = {
        {0, ",", "\3", "0"},
        {999, ",", "\3", "999"},
        {3725, ",", "\3", "3,725"},
        {1234567, ".", "\3", "1.234.567"},
        {1234567, ",", "\3\2", "12,34,567"},   // the last size repeats
        {1234567, ",", "\3\177", "1234,567"},  // CHAR_MAX ends the grouping
        {1234567, "", "\3", "1234567"},        // the "C" locale: no separator
        {1234567, ",", "", "1234567"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CSystemIntegrityThread::FormatWithThousandsSeparators(c.value, c.separator, c.grouping),
                  c.text)
            << c.value << " '" << c.separator << "'";

    // In the "C" locale there is no separator.
    const std::string previous = setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(setlocale(LC_NUMERIC, "C"), nullptr);
    const struct
    {
        long long ms;
        const char* text;
    } durations[] = {{0, "1 seconds"},    {999, "1 seconds"},  {1000, "1 seconds"},
                     {1999, "1 seconds"}, {2000, "2 seconds"}, {3725400, "3725 seconds"}};
    for (const auto& d : durations) EXPECT_EQ(CSystemIntegrityThread::ScanTimeText(d.ms), d.text) << d.ms;
    setlocale(LC_NUMERIC, previous.c_str());
}

// A scan of a little over an hour in a locale with a separator: four digits,
// one separator. The locale is compiled into a temp directory (the host may
// have none installed).
TEST(ScanTimeText, LocaleSeparatorOfALittleOverAnHour)
{
    OrvTest::TempDir dir;
    const std::string command =
        "localedef -i en_US -f UTF-8 '" + dir.path() + "/en_US.UTF-8' >/dev/null 2>&1";
    if (system(command.c_str()) != 0) GTEST_SKIP() << "localedef cannot compile en_US here";
    const char* oldLocpath = getenv("LOCPATH");
    const std::string savedLocpath = oldLocpath ? oldLocpath : "";
    setenv("LOCPATH", dir.path().c_str(), 1);
    const std::string previous = setlocale(LC_NUMERIC, nullptr);
    const bool set = setlocale(LC_NUMERIC, "en_US.UTF-8") != nullptr;
    const wxString text = CSystemIntegrityThread::ScanTimeText(3725400);
    setlocale(LC_NUMERIC, previous.c_str());
    if (oldLocpath)
        setenv("LOCPATH", savedLocpath.c_str(), 1);
    else
        unsetenv("LOCPATH");
    ASSERT_TRUE(set);
    EXPECT_EQ(text, "3,725 seconds");
}

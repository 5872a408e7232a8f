// The controller's loop driven as the agent drives it: the test thread (or a
// Lua state through "SLB.im.ImThread") constructs the controller and runs
// "main" in unit-test mode, with a security configuration and real trees in
// temp directories; the test observes si.db, the settings store, conditions
// and agent events. Tests that act while the loop runs run "main" on a
// thread of their own and wait on conditions with deadlines.
#include <cjson/cJSON.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/thread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "core/LuaDom.h"
#include "core/TimeUtil.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/realtime/SystemIntegrityOnChangeThread.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/scanners/FileKey.h"
#include "plugins/im/scanners/SystemIntegrityFileScannerThread.h"
#include "tests/core/TestUtil.h"
#include "tests/im/LuaFixture.h"

using namespace OrvPluginIm;
using namespace std::chrono_literals;

namespace {

wxString W(const std::string& s)
{
    return wxString::FromUTF8(s);
}

// The controller with the fields the rule processing leaves behind made
// settable, so a test can start from the state "a baseline of these rules is
// pending" without depending on how rules are compared.
class LoopController : public CSystemIntegrityThread
{
  public:
    explicit LoopController(const OrvCore::CDom& dom) : CSystemIntegrityThread(dom) {}
    void SetRuleIdsToScan(const OrvCore::Int64Set& ids) { m_ruleIdsToScan = ids; }
    void SetRulesCheckPending(bool pending) { m_rulesCheckPending = pending; }
    // Before the loop runs: a scanner the loop starts with its first pass.
    void QueueScanner(CIntegrityScanThread* scanner)
    {
        scanner->SetParent(this);
        m_waitingScanners.emplace_back(scanner);
    }
};

// A scanner that has nothing to do and, once it has told its parent that it
// ends, takes a while before its thread is done (as a loaded machine may).
class SlowToEndScanner : public CFileIntegrityScanThread
{
  public:
    SlowToEndScanner(const OrvCore::CDom& dom, std::atomic<bool>& ended, std::atomic<bool>& deleted)
        : CFileIntegrityScanThread(dom), m_ended(ended), m_deleted(deleted)
    {
    }
    ~SlowToEndScanner() override { m_deleted = true; }

  protected:
    int OnRun() override { return 0; }
    int OnExit() override
    {
        const int result = CFileIntegrityScanThread::OnExit();  // awakens the parent
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_ended = true;
        return result;
    }

  private:
    std::atomic<bool>& m_ended;
    std::atomic<bool>& m_deleted;
};

struct AgentEvent
{
    int code;
    std::string text;
    long long time;  // ms since 1970
};

class Loop : public ::testing::Test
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
        dom.Set("app.agentEventLog", W(tmp / "agent_events.jsonl"));
        dom.Set("orp.im.dbPath", W(tmp / "si.db"));
        dom.Set("app.sqlite.busyTimeoutMs", 2000);
        dom.Set("app.mode.unittest", true);
        dom.Set("orp.im.unittest.iterations", 3LL);
        dom.Set("orp.im.featureOn", true);
        SetConfig(RuleXml(1, tree));
    }
    void TearDown() override
    {
        StopLoop();
        if (db) db->Close();
        if (!mountedDisk.empty()) umount2(mountedDisk.c_str(), MNT_DETACH);
    }

    // A 16 MB tmpfs as the work directory's disk (the one the loop checks),
    // checked every 100 ms; false (with errno) when it cannot be mounted.
    bool MountSmallWorkDisk()
    {
        const std::string disk = tmp / "disk";
        mkdir(disk.c_str(), 0700);
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16m") != 0) return false;
        mountedDisk = disk;
        dom.Set("app.path.work", W(disk));
        dom.Set("orp.im.unittest.diskCheckIntervalMs", 100LL);
        return true;
    }

    static std::string RuleXml(int id, const std::string& base)
    {
        return "<IntegrityRule id=\"" + std::to_string(id) + "\" name=\"Tree " + std::to_string(id) +
               "\"><FileSet base=\"" + base +
               "\"><Attributes><size/><sha256/><permissions/></Attributes></FileSet>" +
               "<DirectorySet base=\"" + base + "\"><Attributes><permissions/></Attributes></DirectorySet>" +
               "</IntegrityRule>";
    }
    void SetConfig(const std::string& rules, const std::string& agentAttributes = "")
    {
        ASSERT_TRUE(
            dom.SetConfigXml(W("<SecurityConfiguration><AgentConfiguration " + agentAttributes +
                               "/><IntegrityRules>" + rules + "</IntegrityRules></SecurityConfiguration>")));
    }

    // Runs "main" on the test thread until unit-test mode ends it.
    void RunMain()
    {
        dom.Set("orp.im.unittest.iterations", 3LL);
        LoopController controller(dom);
        controller.main();
    }
    // Runs "main" on a thread of its own (ended by StopLoop); without
    // unitTest the loop waits as in production (15 s when idle).
    void StartLoop(bool unitTest = true)
    {
        dom.Set("orp.im.unittest.iterations", 1000000000LL);
        dom.Set("app.mode.unittest", unitTest);
        loop.reset(new LoopController(dom));
        loopThread = std::thread([this] { loop->main(); });
    }
    void StopLoop()
    {
        if (!loopThread.joinable()) return;
        loop->requestExit();
        loopThread.join();
        loop.reset();
    }

    // The test's own connection to si.db.
    wxSQLite3Database& Db()
    {
        if (!db) {
            db.reset(new wxSQLite3Database);
            db->Open(W(tmp / "si.db"));
            db->SetBusyTimeout(5000);
        }
        return *db;
    }
    long long Scalar(const std::string& sql) { return Db().ExecuteScalar(W(sql)); }
    // The same while the controller may still be creating si.db: -1 until it can be read.
    long long ScalarWhenReady(const std::string& sql)
    {
        try {
            return Db().ExecuteScalar(W(sql));
        } catch (const wxSQLite3Exception&) {
            db.reset();  // opened before the controller made si.db: open again
            return -1;
        }
    }
    std::vector<std::string> Column(const std::string& sql)
    {
        std::vector<std::string> values;
        wxSQLite3ResultSet r = Db().ExecuteQuery(W(sql));
        while (r.NextRow()) values.push_back(r.GetAsString(0).utf8_string());
        return values;
    }
    // The current versions of a type as "key|name=value,...", sorted.
    std::vector<std::string> Current(const std::string& type)
    {
        return Column(
            "SELECT e.keyCanonical || '|' || ifnull(group_concat(a.name || '=' || a.value, ','),'') FROM "
            "Entitys e LEFT JOIN (SELECT * FROM Attributes ORDER BY name) a ON a.entityId=e.entityId "
            "WHERE e.entityType='" +
            type + "' AND e.supercededBy ISNULL GROUP BY e.entityId ORDER BY 1;");
    }

    std::vector<AgentEvent> AgentEvents()
    {
        std::vector<AgentEvent> events;
        const std::string text = OrvTest::ReadFile(tmp / "agent_events.jsonl");
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (cJSON* line = cJSON_Parse(text.substr(start, end - start).c_str())) {
                const cJSON* code = cJSON_GetObjectItem(line, "code");
                const cJSON* t = cJSON_GetObjectItem(line, "text");
                const cJSON* time = cJSON_GetObjectItem(line, "time");
                events.push_back({code ? code->valueint : 0, t && t->valuestring ? t->valuestring : "",
                                  time ? static_cast<long long>(time->valuedouble) : 0});
                cJSON_Delete(line);
            }
            start = end + 1;
        }
        return events;
    }
    std::vector<std::string> EventsOf(int code)
    {
        std::vector<std::string> texts;
        for (const AgentEvent& e : AgentEvents())
            if (e.code == code) texts.push_back(e.text);
        return texts;
    }
    // Completion events (8000, 8001, 8002) as "code", in order.
    std::vector<int> Completions()
    {
        std::vector<int> codes;
        for (const AgentEvent& e : AgentEvents())
            if (e.code >= 8000 && e.code <= 8002) codes.push_back(e.code);
        return codes;
    }
    unsigned long long Raised(const char* condition)
    {
        unsigned long long counter = 0;
        dom.ConditionQuery(condition, counter);
        return counter;
    }
    bool WaitRaised(const char* condition, unsigned long long atLeast,
                    std::chrono::milliseconds deadline = 60s)
    {
        return OrvTest::WaitFor([&] { return Raised(condition) >= atLeast; }, deadline);
    }
    void MakeTree(int files)
    {
        mkdir((tree + "/sub").c_str(), 0755);
        for (int i = 0; i < files; ++i)
            OrvTest::WriteFile(tree + (i % 2 ? "/sub/f" : "/f") + std::to_string(i),
                               "content " + std::to_string(i));
    }
    std::string Key(const std::string& relative)
    {
        return CFileKey::RawToKey(tree + "/" + relative).utf8_string();
    }
    // A baseline of a four-file tree whose rule allows on-change monitoring,
    // with the agent's real-time engine on (no legacy thread); the loop is
    // not started.
    void BaselineOfARealtimeRule()
    {
        MakeTree(4);
        std::string rule = RuleXml(1, tree);
        rule.replace(rule.find(">"), 1, " allowOnChange=\"true\">");
        SetConfig(rule);
        dom.Set("orp.im.realtimeMode", true);
        dom.Set("orp.im.bNeedRebuildBaseline", true);
        RunMain();
        ASSERT_EQ(Completions(), std::vector<int>{8000});
    }
    // Notifications of files of the tree (relative path, change code) that
    // an on-change object journals and moves into si.db as it closes.
    void JournalAndMove(const std::vector<std::pair<std::string, int>>& changes)
    {
        CSystemIntegrityOnChangeThread journal(dom, 200, 2000);
        journal.Open();
        ASSERT_TRUE(journal.IsOpen());
        for (const auto& change : changes) {
            OrvCore::CHostMetaData record(W(tree + "/" + change.first));
            record.SetType(wxT("File"));
            ASSERT_TRUE(
                journal.OnEntityChanged(record, change.second, 0, wxT("root"), wxT("/bin/sh"), wxT("1")))
                << change.first;
        }
        journal.Close();  // moves every journalled change into si.db
    }

    OrvTest::TempDir tmp;
    std::string mountedDisk;  // unmounted at the end of the test
    std::string work, tree;
    OrvCore::CDom dom;
    std::unique_ptr<wxSQLite3Database> db;
    std::unique_ptr<LoopController> loop;
    std::thread loopThread;
};

// Collects log lines of a level that contain a text, while it lives.
class LogCollector
{
  public:
    LogCollector(OrvCore::LogLevel level, const std::string& contains)
    {
        OrvCore::SetLogObserver(
            [this, level, contains](OrvCore::LogLevel l, const wxString&, const wxString& m) {
                if (l != level || m.utf8_string().find(contains) == std::string::npos) return;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.push_back(m.utf8_string());
            });
    }
    ~LogCollector() { OrvCore::SetLogObserver({}); }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace

// A first start with an empty database stores the rules and scans only when
// a need-flag asks for it; the baseline then records the tree and reports 8000.
TEST_F(Loop, FirstStartStoresRulesAndBaselinesOnlyWhenAsked)
{
    MakeTree(6);
    dom.Set("orp.im.featureOn", false);
    RunMain();
    EXPECT_EQ(Scalar("SELECT count(*) FROM IntegrityRules;"), 1);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans;"), 0) << "no scan while the feature is off";

    dom.Set("orp.im.featureOn", true);
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    RunMain();
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans WHERE endTime NOT NULL AND incrementalScan=0;"), 1);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Subscans WHERE endTime ISNULL;"), 0);
    EXPECT_EQ(Completions(), std::vector<int>{8000});
    EXPECT_EQ(Current("File").size(), 6u);
    EXPECT_EQ(Current("Directory").size(), 1u);
    // The end marker fixed the highest id of the scan and did not stay.
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE keyCanonical ISNULL;"), 0);
    EXPECT_EQ(Scalar("SELECT endingHighestExistingEntityId > (SELECT max(entityId) FROM Entitys) AND "
                     "startingHighestExistingEntityId < (SELECT min(entityId) FROM Entitys) FROM Scans;"),
              1);
    EXPECT_EQ(dom.GetType("orp.im.bScanRunning"), OrvCore::SettingType::None);
    EXPECT_FALSE(dom.GET<bool>("orp.im.bBaselineScanRunning"));
    EXPECT_EQ(Raised("orp.im.scanCompleted"), 1u);

    // Nothing asked: nothing scanned.
    RunMain();
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans;"), 1);
}

// An incremental scan after changes to the tree: 8002 counts them and the
// integrity events are exactly the changes made.
TEST_F(Loop, IncrementalAfterTreeChangesReportsExactlyTheChanges)
{
    MakeTree(6);
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    RunMain();
    ASSERT_EQ(Completions(), std::vector<int>{8000});

    OrvTest::WriteFile(tree + "/f0", "changed content");
    unlink((tree + "/sub/f1").c_str());
    OrvTest::WriteFile(tree + "/new", "new");
    mkdir((tree + "/newdir").c_str(), 0755);
    dom.Set("orp.im.bNeedIncrementalScan", true);
    RunMain();
    EXPECT_EQ(Completions(), (std::vector<int>{8000, 8002}));
    EXPECT_EQ(EventsOf(8002).back().substr(EventsOf(8002).back().find('|')), "|4");
    const std::vector<std::string> events =
        Column("SELECT change || ':' || key FROM IntegrityEvents WHERE change<5 ORDER BY 1;");
    const std::vector<std::string> expected = {"1:" + Key("new"), "1:" + Key("newdir"), "2:" + Key("f0"),
                                               "3:" + Key("sub/f1")};
    EXPECT_EQ(events, expected);
}

// A restart in the middle of a scan resumes the open scan from its
// subscans' steps and ends with the same rows as an uninterrupted run.
TEST_F(Loop, RestartInTheMiddleOfAScanResumesIt)
{
    MakeTree(40);
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    StartLoop();
    // Stop once the first scanner has stored a step past its start.
    ASSERT_TRUE(OrvTest::WaitFor(
        [&] {
            return ScalarWhenReady(
                       "SELECT count(*) FROM Subscans WHERE scanStep>=200000 AND endTime ISNULL;") > 0;
        },
        60s));
    // What the host sees while a baseline scanner runs.
    EXPECT_TRUE(OrvTest::WaitFor(
        [&] { return dom.GET<bool>("orp.im.bScanRunning") && dom.GET<bool>("orp.im.bBaselineScanRunning"); },
        60s));
    StopLoop();
    EXPECT_EQ(dom.GetType("orp.im.bScanRunning"), OrvCore::SettingType::None)
        << "removed when the scanners stop";
    ASSERT_EQ(Scalar("SELECT count(*) FROM Scans WHERE endTime ISNULL;"), 1) << "the scan must be open";
    const std::vector<std::string> stepsAtStop =
        Column("SELECT entityType || ':' || scanStep FROM Subscans;");
    EXPECT_TRUE(Completions().empty());

    RunMain();
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans;"), 1) << "no second scan: the open one resumed";
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans WHERE endTime ISNULL;"), 0);
    EXPECT_EQ(Completions(), std::vector<int>{8000});
    const std::vector<std::string> files = Current("File"), directories = Current("Directory");
    const long long versions = Scalar("SELECT count(*) FROM Entitys;");

    // The same tree scanned without interruption into another database.
    dom.Set("orp.im.dbPath", W(tmp / "uninterrupted.db"));
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    RunMain();
    db.reset(new wxSQLite3Database);
    db->Open(W(tmp / "uninterrupted.db"));
    EXPECT_EQ(Current("File"), files) << "steps at the stop: " << ::testing::PrintToString(stepsAtStop);
    EXPECT_EQ(Current("Directory"), directories);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys;"), versions);
}

// A scanner that fails every time is retried five times, each with the
// warning, and then the scan is closed with event 2001. The failure is real:
// the subscan's stored step is one no scanner knows.
TEST_F(Loop, ScannerFailingSixTimesIsRetriedThenGivenUp)
{
    MakeTree(2);
    dom.Set("orp.im.featureOn", false);
    RunMain();  // the rules are stored
    Db().ExecuteUpdate(
        "INSERT INTO Scans (scanId, startTime, startingHighestExistingEntityId, incrementalScan) VALUES "
        "(1, strftime('%s','now')*1000, (SELECT ifnull(max(entityId),0)+1 FROM Entitys), 0);");
    Db().ExecuteUpdate("INSERT INTO Subscans (scanId, entityType, scanStep) VALUES (1, 'File', 123456);");
    LogCollector retries(OrvCore::LogLevel::Warning, "Retry #");
    RunMain();
    const std::vector<std::string> warnings = retries.Lines();
    ASSERT_EQ(warnings.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(warnings[i], "Retry #" + std::to_string(i + 1) + " for 1 failed integrity scan threads.")
            << i;
    size_t aborted = 0;
    for (const AgentEvent& e : AgentEvents())
        if (e.code == 3010 && e.text == "File scan aborted") ++aborted;
    EXPECT_EQ(aborted, 6u);
    EXPECT_EQ(EventsOf(2001), std::vector<std::string>{
                                  "At least one integrity scan thread has failed 6 times in a row. Giving up "
                                  "on it and marking the integrity scan as completed."});
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans WHERE endTime NOT NULL;"), 1);
    EXPECT_EQ(Completions(), std::vector<int>{8000});
    EXPECT_EQ(Raised("orp.im.scanIncomplete"), 1u);
}

// A database error in a pass is reported and the loop goes on: while another
// connection holds the write lock the scan cannot start (event 3010 "Accessing
// si.db: ..."); once it is released the next pass starts it.
TEST_F(Loop, DatabaseErrorInAPassIsReportedAndTheLoopGoesOn)
{
    MakeTree(2);
    dom.Set("orp.im.featureOn", false);
    RunMain();
    dom.Set("app.sqlite.busyTimeoutMs", 50);
    Db().ExecuteUpdate("BEGIN IMMEDIATE;");
    dom.Set("orp.im.featureOn", true);
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    StartLoop();
    auto errorTimes = [&] {
        std::vector<long long> times;
        for (const AgentEvent& e : AgentEvents())
            if (e.code == 3010 && e.text.rfind("Accessing si.db: ", 0) == 0) times.push_back(e.time);
        return times;
    };
    ASSERT_TRUE(OrvTest::WaitFor([&] { return errorTimes().size() >= 3; }, 60s));
    // Failing pass after pass is said where a command waiting for the scan looks.
    ASSERT_TRUE(
        OrvTest::WaitFor([&] { return dom.GetType("orp.im.dbFailing") != OrvCore::SettingType::None; }, 30s));
    const std::string failing = dom.GetWxString("orp.im.dbFailing").utf8_string();
    EXPECT_NE(
        failing.find("passes in a row failed on the integrity database, the last with: Accessing si.db: "),
        std::string::npos)
        << failing;
    Db().ExecuteUpdate("ROLLBACK;");
    // One report per pass, each pass after the loop's wait: no spinning.
    const std::vector<long long> times = errorTimes();
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 100) << i;
    ASSERT_TRUE(WaitRaised("orp.im.scanCompleted", 1));
    StopLoop();
    EXPECT_EQ(Completions(), std::vector<int>{8000});
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans;"), 1);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans WHERE endTime ISNULL;"), 0);
    // The passes that succeeded cleared it.
    EXPECT_EQ(dom.GetType("orp.im.dbFailing"), OrvCore::SettingType::None);
}

// An abort stops the running scanner and discards the waiting ones with the
// scan's data: no scanner starts afterwards on rows that no longer exist.
TEST_F(Loop, AbortDiscardsTheWaitingScanners)
{
    MakeTree(10);
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    StartLoop();
    // Directory sets come first; the file scanner waits (one at a time).
    ASSERT_TRUE(WaitRaised("orp.im.scanRunning.Directory", 1));
    dom.ConditionRaise("orp.im.scanAborted");
    ASSERT_TRUE(OrvTest::WaitFor([&] { return Scalar("SELECT count(*) FROM Scans;") == 0; }, 60s));
    // A new baseline runs after the abort: only its own scanners run.
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    ASSERT_TRUE(WaitRaised("orp.im.scanCompleted", 1));
    StopLoop();
    EXPECT_EQ(Raised("orp.im.scanRunning.File"), 1u) << "a scanner that waited when the scan was aborted ran";
    EXPECT_EQ(Raised("orp.im.scanRunning.Directory"), 2u);
    for (const AgentEvent& e : AgentEvents()) EXPECT_NE(e.code, 3010) << e.text;
    EXPECT_EQ(Completions(), std::vector<int>{8000});
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans;"), 1);
}

// Closing a scan keeps the five newest Scans rows and removes the rows that
// belonged to the others (subscans, rules, claimed entity sets).
TEST_F(Loop, ScansHistoryIsTrimmedToFiveRowsWithTheirChildren)
{
    MakeTree(2);
    dom.Set("orp.im.featureOn", false);
    RunMain();
    // An entity set waiting for an incremental scan: the first one claims it.
    Db().ExecuteUpdate(
        "INSERT INTO ScanEntitySetIds (scanId, entityType, entitySetId) VALUES (NULL, 'File', 1);");
    dom.Set("orp.im.featureOn", true);
    dom.Set("orp.im.integrityRuleIds", "1");
    for (int i = 1; i <= 7; ++i) {
        dom.Set(i == 1 ? "orp.im.bNeedRebuildBaseline" : "orp.im.bNeedIncrementalScan", true);
        RunMain();
        ASSERT_EQ(Raised("orp.im.scanCompleted"), static_cast<unsigned long long>(i));
    }
    EXPECT_EQ(Column("SELECT scanId FROM Scans ORDER BY scanId;"),
              (std::vector<std::string>{"3", "4", "5", "6", "7"}));
    EXPECT_EQ(Scalar("SELECT count(*) FROM Subscans WHERE scanId NOT IN (SELECT scanId FROM Scans);"), 0);
    EXPECT_EQ(Scalar("SELECT count(DISTINCT scanId) FROM Subscans;"), 5);
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM ScanIntegrityRuleIds WHERE scanId NOT IN (SELECT scanId FROM Scans);"),
        0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM ScanIntegrityRuleIds;"), 5);
    EXPECT_EQ(Scalar("SELECT count(*) FROM ScanEntitySetIds;"), 0)
        << "the set claimed by scan 2 went with it";
}

// A pending incremental request does not replace the rule list of a pending
// rule-change baseline: the baseline covers its rules, and the incremental
// scan follows over the rules it asked for.
TEST_F(Loop, IncrementalRequestWaitsForThePendingBaselineOfChangedRules)
{
    const std::string tree2 = tmp / "tree2";
    mkdir(tree2.c_str(), 0755);
    MakeTree(2);
    OrvTest::WriteFile(tree2 + "/g", "g");
    SetConfig(RuleXml(1, tree) + RuleXml(2, tree2));
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    RunMain();
    ASSERT_EQ(Completions(), std::vector<int>{8000});

    // Rule 2 changed: its baseline is pending; the host asks for an
    // incremental scan of rule 1 at the same time.
    LoopController controller(dom);
    controller.SetRulesCheckPending(false);
    controller.SetRuleIdsToScan({2});
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    dom.Set("orp.im.bNeedIncrementalScan", true);
    dom.Set("orp.im.integrityRuleIds", "1");
    controller.main();
    EXPECT_EQ(
        Column("SELECT incrementalScan || ':' || ifnull(group_concat(r.integrityRuleId),'all') FROM Scans s "
               "LEFT JOIN ScanIntegrityRuleIds r USING (scanId) WHERE s.scanId>1 GROUP BY s.scanId ORDER BY "
               "s.scanId;"),
        (std::vector<std::string>{"0:2", "1:1"}));
    EXPECT_EQ(Completions(), (std::vector<int>{8000, 8001, 8002}));
    EXPECT_FALSE(dom.GET<bool>("orp.im.bNeedIncrementalScan"));
}

// A scan that closes with more than 1023 free pages in si.db vacuums it.
TEST_F(Loop, ClosingAScanVacuumsWhenManyPagesAreFree)
{
    MakeTree(2);
    dom.Set("orp.im.featureOn", false);
    RunMain();
    Db().ExecuteUpdate("CREATE TABLE filler (x BLOB);");
    Db().ExecuteUpdate(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) INSERT INTO filler "
        "SELECT zeroblob(4000) FROM n;");
    Db().ExecuteUpdate("DROP TABLE filler;");
    ASSERT_GT(Scalar("PRAGMA freelist_count;"), 1023);
    dom.Set("orp.im.featureOn", true);
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    RunMain();
    EXPECT_EQ(Completions(), std::vector<int>{8000});
    EXPECT_LT(Scalar("PRAGMA freelist_count;"), 100);
}

// The rule ids of an incremental request: decimal pieces of
// "orp.im.integrityRuleIds" separated by commas; only positive ones count.
TEST_F(Loop, IncrementalRequestNamesItsRules)
{
    MakeTree(2);
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    RunMain();
    dom.Set("orp.im.integrityRuleIds", " 2,x,-3,,0, 1 ,7");
    dom.Set("orp.im.bNeedIncrementalScan", true);
    RunMain();
    EXPECT_EQ(Column("SELECT integrityRuleId FROM ScanIntegrityRuleIds WHERE scanId=2 ORDER BY 1;"),
              (std::vector<std::string>{"1", "2", "7"}));
    EXPECT_EQ(Completions(), (std::vector<int>{8000, 8002}));
}

// A configuration that becomes empty switches integrity monitoring off: the
// database is emptied and the loop goes on waiting for what comes next.
TEST_F(Loop, EmptyConfigurationDeactivatesAndTheLoopGoesOn)
{
    MakeTree(2);
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    StartLoop();
    ASSERT_TRUE(WaitRaised("orp.im.scanCompleted", 1));
    ASSERT_TRUE(dom.SetConfigXml(W("<SecurityConfiguration/>")));
    ASSERT_TRUE(OrvTest::WaitFor(
        [&] {
            return ScalarWhenReady(
                       "SELECT (SELECT count(*) FROM Entitys)+(SELECT count(*) FROM IntegrityRules)+"
                       "(SELECT count(*) FROM Scans);") == 0;
        },
        60s));
    // Still running: a baseline without rules closes at once.
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    ASSERT_TRUE(WaitRaised("orp.im.scanCompleted", 2));
    StopLoop();
    EXPECT_EQ(EventsOf(8000).back(), "00:00|0");
}

// "orp.im.orspMode" ends the loop at its first pass, before any rule work.
TEST_F(Loop, OrspModeEndsTheLoopAtOnce)
{
    dom.Set("orp.im.orspMode", true);
    dom.Set("orp.im.unittest.iterations", 1000000000LL);
    LoopController controller(dom);
    controller.main();
    EXPECT_EQ(Scalar("SELECT count(*) FROM IntegrityRules;"), 0);
}

// The trigger files "do-baseline" and "do-incremental" in the current
// directory start scans on a vmsafe guest only; elsewhere they stay.
TEST_F(Loop, TriggerFilesStartScansOnAVmsafeGuestOnly)
{
    MakeTree(2);
    RunMain();  // the first rule processing asks for the baseline
    ASSERT_EQ(Completions(), std::vector<int>{8000});
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    OrvTest::WriteFile(tmp / "do-baseline", "");
    RunMain();
    const bool keptElsewhere = access((tmp / "do-baseline").c_str(), F_OK) == 0;
    const std::vector<int> withoutVmsafe = Completions();
    dom.Set("orv.mode.vmsafeGuest", true);
    RunMain();
    const bool removedOnGuest = access((tmp / "do-baseline").c_str(), F_OK) != 0;
    const std::vector<int> afterBaselineFile = Completions();
    OrvTest::WriteFile(tmp / "do-incremental", "");
    RunMain();
    const bool incrementalRemoved = access((tmp / "do-incremental").c_str(), F_OK) != 0;
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_TRUE(keptElsewhere);
    EXPECT_EQ(withoutVmsafe, std::vector<int>{8000});
    EXPECT_TRUE(removedOnGuest);
    EXPECT_EQ(afterBaselineFile, (std::vector<int>{8000, 8000}));
    EXPECT_TRUE(incrementalRemoved);
    EXPECT_EQ(Completions(), (std::vector<int>{8000, 8000, 8002}));
}

// The running limit: the processor count times
// "orp.im.SystemIntegrity.ThreadsPerCpu", 1 when absent or the product is 0.
TEST_F(Loop, ThreadsPerCpuSetsTheRunningLimit)
{
    const long cpus = std::max(1, wxThread::GetCPUCount());
    struct Case
    {
        const char* name;
        int kind;  // 0 absent, 1 integer, 2 text
        long long value;
        size_t limit;
    } cases[] = {
        {"absent", 0, 0, 1},
        {"0", 1, 0, 1},
        {"2", 1, 2, static_cast<size_t>(2 * cpus)},
        {"\"2\" as text", 2, 2, static_cast<size_t>(2 * cpus)},
        {"-3", 1, -3, 1},
    };
    for (const Case& c : cases) {
        dom.SetNil("orp.im.SystemIntegrity.ThreadsPerCpu");
        if (c.kind == 1) dom.Set("orp.im.SystemIntegrity.ThreadsPerCpu", c.value);
        if (c.kind == 2) dom.Set("orp.im.SystemIntegrity.ThreadsPerCpu", W(std::to_string(c.value)));
        LoopController controller(dom);
        EXPECT_EQ(controller.GetScannersRunningLimit(), c.limit) << c.name;
    }
    // With two at a time both subscans of a baseline run together.
    MakeTree(4);
    dom.Set("orp.im.SystemIntegrity.ThreadsPerCpu", 2LL);
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    StartLoop();
    ASSERT_TRUE(WaitRaised("orp.im.scanRunning.File", 1));
    EXPECT_EQ(Raised("orp.im.scanFinished.Directory"), 0u)
        << "the directory scanner started first and still runs";
    ASSERT_TRUE(WaitRaised("orp.im.scanCompleted", 1));
    StopLoop();
}

// The pseudo-realtime schedule as a table of the last scan's durations.
TEST(PseudoRealtimeSchedule, DueAfterAnIntervalThatGrowsWithTheLastDuration)
{
    struct Case
    {
        long long lastDurationMs;
        uint32_t notYetMs, dueMs;  // elapsed times just before and at the due time
        uint32_t wait;             // the wait while not due (15000: unchanged)
    } cases[] = {
        {0, 9999, 10000, 5000},         {1000, 9999, 10000, 5000},
        {1001, 14999, 15000, 7500},     {2500, 14999, 15000, 7500},
        {2501, 19999, 20000, 10000},    {5000, 19999, 20000, 10000},
        {5001, 29999, 30000, 15000},    {10000, 29999, 30000, 15000},
        {10001, 59999, 60000, 15000},   {20000, 59999, 60000, 15000},
        {20001, 119999, 120000, 15000}, {30000, 119999, 120000, 15000},
        {30001, 299999, 300000, 15000}, {60000, 299999, 300000, 15000},
        {60001, 599999, 600000, 15000}, {86400000, 599999, 600000, 15000},
    };
    for (const Case& c : cases) {
        uint32_t wait = 15000;
        // A pseudo-realtime scan completed since the loop began (sinceStart >= elapsed).
        EXPECT_FALSE(
            CSystemIntegrityThread::PseudoRealtimeDue(c.notYetMs, 0xFFFFFFF0u, c.lastDurationMs, wait))
            << c.lastDurationMs;
        EXPECT_EQ(wait, c.wait) << c.lastDurationMs;
        wait = 15000;
        EXPECT_TRUE(CSystemIntegrityThread::PseudoRealtimeDue(c.dueMs, 0xFFFFFFF0u, c.lastDurationMs, wait))
            << c.lastDurationMs;
    }
    // None completed since the loop began: the first row, whatever the duration says.
    uint32_t wait = 15000;
    EXPECT_TRUE(CSystemIntegrityThread::PseudoRealtimeDue(10000, 5000, 600000, wait));
    EXPECT_FALSE(CSystemIntegrityThread::PseudoRealtimeDue(9999, 5000, 600000, wait));
    EXPECT_EQ(wait, 5000u);
}

// Low disk space on a small tmpfs, the disk filling up while a scan runs:
// the scanners stop, event 6012 comes once
// (not again in a second episode with the same minimum), and when space
// returns the open subscans resume, each with one scanner: the scanner that
// was waiting when the disk filled up does not run a second time.
TEST_F(Loop, LowDiskSpaceStopsScanningAndResumesWhenSpaceReturns)
{
    if (!MountSmallWorkDisk()) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    const std::string disk = mountedDisk;
    MakeTree(10);
    // Scanners slow enough (many directories, a small CPU share) to be running when the disk is checked.
    for (int i = 0; i < 1000; ++i) mkdir((tree + "/d" + std::to_string(i)).c_str(), 0755);
    SetConfig(RuleXml(1, tree), "systemIntegrityCPULimit=\"5\"");
    const std::string filler = disk + "/filler";

    // The warning is given once per distinct minimum and process.
    if (CSystemIntegrityThread::GetWarnedOfLowDiskMb() == 5)
        GTEST_SKIP() << "the low-disk warning for 5 MB was given earlier in this process";
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    StartLoop();
    // The disk fills up while the first scanner runs (about 3 MB left: below the minimum of 5).
    ASSERT_TRUE(WaitRaised("orp.im.scanRunning.Directory", 1));
    OrvTest::WriteFile(filler, std::string(13 * 1024 * 1024, 'x'));
    ASSERT_TRUE(OrvTest::WaitFor([&] { return !EventsOf(6012).empty(); }, 60s));
    const std::vector<std::string> lowEvents = EventsOf(6012);
    ASSERT_EQ(lowEvents.size(), 1u);
    EXPECT_EQ(lowEvents[0].substr(0, lowEvents[0].find('|')), tmp / "si.db");
    EXPECT_EQ(lowEvents[0].substr(lowEvents[0].rfind('|')), "|5");
    EXPECT_TRUE(OrvTest::WaitFor(
        [&] { return dom.GetType("orp.im.bScanRunning") == OrvCore::SettingType::None; }, 60s));
    EXPECT_EQ(Raised("orp.im.scanCompleted"), 0u);

    unlink(filler.c_str());
    ASSERT_TRUE(WaitRaised("orp.im.scanCompleted", 1));
    EXPECT_EQ(Raised("orp.im.scanRunning.File"), 1u) << "the waiting file scanner ran twice";
    EXPECT_EQ(Raised("orp.im.scanRunning.Directory"), 2u) << "stopped once, resumed once";
    EXPECT_EQ(Completions(), std::vector<int>{8000});

    // A second episode with the same minimum: the incremental scan is
    // stopped and resumed again, and no second event comes.
    dom.Set("orp.im.bNeedIncrementalScan", true);
    ASSERT_TRUE(WaitRaised("orp.im.scanRunning.Directory", 3));
    OrvTest::WriteFile(filler, std::string(13 * 1024 * 1024, 'x'));
    ASSERT_TRUE(OrvTest::WaitFor(
        [&] { return dom.GetType("orp.im.bScanRunning") == OrvCore::SettingType::None; }, 60s));
    unlink(filler.c_str());
    ASSERT_TRUE(WaitRaised("orp.im.scanCompleted", 2));
    StopLoop();
    EXPECT_EQ(Raised("orp.im.scanRunning.Directory"), 4u) << "stopped once more, resumed once more";
    EXPECT_EQ(EventsOf(6012).size(), 1u);
    EXPECT_EQ(Completions(), (std::vector<int>{8000, 8002}));
}

// A scan asked for while the disk is already below the minimum is not
// started (a short scan would otherwise run to its end unchecked): the check
// comes before the scanners start, and the scan runs once space returns.
TEST_F(Loop, LowDiskSpaceKeepsScannersFromStarting)
{
    if (!MountSmallWorkDisk()) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    const std::string disk = mountedDisk;
    MakeTree(4);
    // A minimum of its own: the warning is given once per distinct minimum and process.
    SetConfig(RuleXml(1, tree), "systemIntegrityFreeMbMin=\"7\"");
    const bool warnedBefore = CSystemIntegrityThread::GetWarnedOfLowDiskMb() == 7;
    // Leave about 3 MB free.
    const std::string filler = disk + "/filler";
    OrvTest::WriteFile(filler, std::string(13 * 1024 * 1024, 'x'));

    dom.Set("orp.im.bNeedRebuildBaseline", true);
    StartLoop();
    // The low disk is seen, or (the fault) the scan runs to its end unchecked.
    auto diskLowSeen = [&] { return dom.GetType("orp.im.diskLow") != OrvCore::SettingType::None; };
    ASSERT_TRUE(OrvTest::WaitFor([&] { return diskLowSeen() || Raised("orp.im.scanCompleted") > 0; }, 60s));
    EXPECT_TRUE(diskLowSeen());
    EXPECT_EQ(Raised("orp.im.scanCompleted"), 0u);
    // No scanner starts, then or later while the disk stays full (many passes of the loop).
    EXPECT_FALSE(WaitRaised("orp.im.scanRunning.Directory", 1, 1s)) << "a scanner started on a full disk";
    EXPECT_EQ(Raised("orp.im.scanRunning.File"), 0u) << "a scanner started on a full disk";
    if (!warnedBefore) {
        EXPECT_EQ(EventsOf(6012).size(), 1u);
    }

    unlink(filler.c_str());
    ASSERT_TRUE(WaitRaised("orp.im.scanCompleted", 1));
    StopLoop();
    EXPECT_EQ(Raised("orp.im.scanRunning.File"), 1u);
    EXPECT_EQ(Raised("orp.im.scanRunning.Directory"), 1u);
    EXPECT_EQ(Completions(), std::vector<int>{8000});
    EXPECT_EQ(Current("File").size(), 4u);
}

// The controller as the agent's Lua script runs it: constructed through
// "SLB.im.ImThread" and its "main" called on the script's thread.
class LuaLoop : public LuaFixture
{
};

TEST_F(LuaLoop, MainRunsTheLoopForTheScriptsAgent)
{
    OrvTest::TempDir tmp;
    const std::string tree = tmp / "tree";
    mkdir(tree.c_str(), 0755);
    OrvTest::WriteFile(tree + "/a", "a");
    OrvCore::CDom dom = OrvCore::CDom::CreateIsolated();
    dom.Set("app.path.work", W(tmp / "work"));
    dom.Set("orp.im.dbPath", W(tmp / "si.db"));
    dom.Set("app.mode.unittest", true);
    dom.Set("orp.im.unittest.iterations", 3LL);
    dom.Set("orp.im.featureOn", true);
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    ASSERT_TRUE(dom.SetConfigXml(
        W("<SecurityConfiguration><IntegrityRules><IntegrityRule id=\"4\" name=\"lua\"><FileSet base=\"" +
          tree +
          "\"><Attributes><size/></Attributes></FileSet></IntegrityRule></IntegrityRules></"
          "SecurityConfiguration>")));
    OrvCore::CDom* previous = OrvCore::CDom::This();
    OrvCore::CDom::SetThis(&dom);  // the agent of the script's thread
    const std::string error =
        Run("local t = SLB.im.ImThread()\n"
            "assert(getmetatable(t).__class == 'SLB.im.ImThread')\n"
            "t:HandleVmotionStartup()\n"
            "t:main()\n");
    const std::string badCall = Run("SLB.im.ImThread.main(42)");
    OrvCore::CDom::SetThis(previous);
    EXPECT_EQ(error, "");
    EXPECT_NE(badCall.find("SLB.im.ImThread expected"), std::string::npos) << badCall;
    unsigned long long completed = 0;
    dom.ConditionQuery("orp.im.scanCompleted", completed);
    EXPECT_EQ(completed, 1u);
    wxSQLite3Database db;
    db.Open(W(tmp / "si.db"));
    EXPECT_EQ(
        db.ExecuteScalar("SELECT count(*) FROM Entitys WHERE entityType='File' AND supercededBy ISNULL;"), 1);
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM Scans WHERE endTime NOT NULL;"), 1);
}

// Rules added, changed and removed between two runs: the changed and the
// new rule are baselined (8001, with 8015 for a new rule whose base holds
// nothing to record), the removed rule's versions become obsolete, and the
// unchanged rule is left as it was.
TEST_F(Loop, RulesAddedChangedAndRemovedThroughTheLoop)
{
    MakeTree(4);
    const std::string tree2 = tmp / "tree2", empty = tmp / "empty";
    mkdir(tree2.c_str(), 0755);
    mkdir((tree2 + "/d").c_str(), 0755);
    OrvTest::WriteFile(tree2 + "/d/x", "x");
    mkdir(empty.c_str(), 0755);
    SetConfig(RuleXml(1, tree) + RuleXml(2, tree2));
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    RunMain();
    ASSERT_EQ(Completions(), std::vector<int>{8000});
    const std::vector<std::string> rule1Before =
        Column("SELECT entityId FROM Entitys WHERE integrityRuleId=1 AND supercededBy ISNULL ORDER BY 1;");
    ASSERT_FALSE(rule1Before.empty());
    ASSERT_GT(Scalar("SELECT count(*) FROM Entitys WHERE integrityRuleId=2 AND supercededBy ISNULL;"), 0);

    // Rule 1 stays, rule 2 is renamed (a change), rule 3 is new, on a base
    // that holds nothing; then rule 2 goes away.
    std::string renamed = RuleXml(2, tree2);
    renamed.replace(renamed.find("Tree 2"), 6, "Tree two");
    SetConfig(RuleXml(1, tree) + renamed + RuleXml(3, empty));
    RunMain();
    EXPECT_EQ(Completions(), (std::vector<int>{8000, 8001}));
    EXPECT_EQ(EventsOf(8015), std::vector<std::string>{"3|Tree 3"});
    EXPECT_EQ(Column("SELECT integrityRuleId FROM ScanIntegrityRuleIds WHERE scanId=(SELECT max(scanId) "
                     "FROM Scans) ORDER BY 1;"),
              (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(
        Column("SELECT entityId FROM Entitys WHERE integrityRuleId=1 AND supercededBy ISNULL ORDER BY 1;"),
        rule1Before)
        << "the unchanged rule was not scanned again";
    EXPECT_GT(Scalar("SELECT count(*) FROM Entitys WHERE integrityRuleId=2 AND supercededBy ISNULL;"), 0);

    SetConfig(RuleXml(1, tree) + RuleXml(3, empty));
    RunMain();
    EXPECT_EQ(Scalar("SELECT count(*) FROM IntegrityRules WHERE integrityRuleId=2;"), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE integrityRuleId=2 AND supercededBy ISNULL;"), 0)
        << "the removed rule's versions are obsolete";
    EXPECT_EQ(Completions(), (std::vector<int>{8000, 8001})) << "a removed rule asks for no baseline";
}

// A configuration whose rules cannot be read leaves the stored rules and the
// baseline as they were, says so, and the same readable configuration later
// changes nothing.
TEST_F(Loop, UnreadableRulesKeepTheBaselineThroughTheLoop)
{
    MakeTree(4);
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    RunMain();
    ASSERT_EQ(Completions(), std::vector<int>{8000});
    const std::vector<std::string> files = Current("File");
    const long long versions = Scalar("SELECT count(*) FROM Entitys;");

    SetConfig("<IntegrityRule name=\"no id\"><FileSet base=\"" + tree + "\"/></IntegrityRule>");
    RunMain();
    EXPECT_EQ(Scalar("SELECT count(*) FROM IntegrityRules;"), 1);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys;"), versions);
    EXPECT_EQ(Current("File"), files);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans;"), 1);
    EXPECT_FALSE(EventsOf(8012).empty()) << "the unreadable rules are reported";

    SetConfig(RuleXml(1, tree));
    RunMain();
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans;"), 1) << "the stored rule is unchanged: no baseline";
    EXPECT_EQ(Current("File"), files);
}

// The host's abort of a running incremental scan removes what it recorded;
// the next incremental scan reports exactly the changes of the tree once.
TEST_F(Loop, ScanAbortedConditionRemovesThePartialScan)
{
    MakeTree(200);
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    RunMain();
    ASSERT_EQ(Completions(), std::vector<int>{8000});
    const std::vector<std::string> files = Current("File");
    const long long events = Scalar("SELECT count(*) FROM IntegrityEvents;");
    for (int i = 0; i < 200; i += 2) OrvTest::WriteFile(tree + "/f" + std::to_string(i), "changed");

    // Scanners held to a small CPU share, so that the abort lands mid-scan.
    SetConfig(RuleXml(1, tree), "systemIntegrityCPULimit=\"5\"");
    dom.Set("orp.im.bNeedIncrementalScan", true);
    StartLoop();
    ASSERT_TRUE(OrvTest::WaitFor(
        [&] {
            return ScalarWhenReady(
                       "SELECT count(*) FROM Subscans WHERE entityType='File' AND scanStep>=200000 "
                       "AND endTime ISNULL;") > 0;
        },
        60s));
    dom.ConditionRaise("orp.im.scanAborted");
    ASSERT_TRUE(OrvTest::WaitFor(
        [&] { return Scalar("SELECT count(*) FROM Scans WHERE endTime ISNULL;") == 0; }, 60s));
    StopLoop();
    ASSERT_EQ(Completions(), std::vector<int>{8000}) << "the scan ended before the abort landed";
    EXPECT_EQ(Current("File"), files) << "the baseline is as before the aborted scan";
    EXPECT_EQ(Scalar("SELECT count(*) FROM IntegrityEvents;"), events) << "no event of the aborted scan";

    SetConfig(RuleXml(1, tree));
    dom.Set("orp.im.bNeedIncrementalScan", true);
    RunMain();
    EXPECT_EQ(Completions(), (std::vector<int>{8000, 8002}));
    std::vector<std::string> expected;
    for (int i = 0; i < 200; i += 2) expected.push_back("2:" + Key("f" + std::to_string(i)));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Column("SELECT change || ':' || key FROM IntegrityEvents WHERE change<5 ORDER BY 1;"),
              expected);
}

// Without a real-time engine the idle loop runs the legacy on-change thread
// when the configuration allows on-change monitoring; a rule change stops
// it with the scanners and the next idle pass starts it again; it never
// runs under a real-time engine, a load test or on-change monitoring off.
TEST_F(Loop, LegacyOnChangeThreadRunsOnlyWithoutARealtimeEngine)
{
    struct Case
    {
        const char* name;
        bool allowOnChange, realtimeMode, loadTest;
        bool runs;
    } cases[] = {
        {"allowed, no real-time engine", true, false, false, true},
        {"on-change monitoring off", false, false, false, false},
        {"real-time engine present", true, true, false, false},
        {"load test", true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetConfig(RuleXml(1, tree), c.allowOnChange ? "systemIntegrityAllowOnChange=\"true\"" : "");
        dom.Set("orp.im.realtimeMode", c.realtimeMode);
        dom.Set("orv.mode.loadtest", c.loadTest);
        StartLoop();
        ASSERT_TRUE(WaitRaised("orp.im.configProcessed", 1));
        const bool ran = OrvTest::WaitFor([&] { return loop->HasLegacyOnChangeThread(); }, c.runs ? 30s : 1s);
        EXPECT_EQ(ran, c.runs);
        if (c.runs) {
            // A rule change stops it with the scanners; the next idle pass starts it again.
            const unsigned long long processed = Raised("orp.im.configProcessed");
            SetConfig(RuleXml(1, tree) + RuleXml(2, tree), "systemIntegrityAllowOnChange=\"true\"");
            dom.ConditionRaise("app.configUpdated");
            ASSERT_TRUE(WaitRaised("orp.im.configProcessed", processed + 1));
            EXPECT_TRUE(OrvTest::WaitFor([&] { return loop->HasLegacyOnChangeThread(); }, 30s));
        }
        StopLoop();
        dom.SetNil("orv.mode.loadtest");
        dom.SetNil("orp.im.realtimeMode");
    }
}

// The agent may start or stop its real-time engine while the loop runs (a
// reloaded configuration turns on-change monitoring on or off): the legacy
// thread stops when the engine appears and starts again when it goes.
TEST_F(Loop, LegacyOnChangeThreadFollowsTheRealtimeEngineWhileTheLoopRuns)
{
    SetConfig(RuleXml(1, tree), "systemIntegrityAllowOnChange=\"true\"");
    dom.Set("orp.im.realtimeMode", false);
    StartLoop();
    ASSERT_TRUE(WaitRaised("orp.im.configProcessed", 1));
    ASSERT_TRUE(OrvTest::WaitFor([&] { return loop->HasLegacyOnChangeThread(); }, 30s));
    struct Step
    {
        const char* name;
        bool realtimeMode;
        bool legacyRuns;
    } steps[] = {
        {"the engine starts", true, false},
        {"the engine stops", false, true},
        {"the engine starts again", true, false},
    };
    for (const Step& s : steps) {
        dom.Set("orp.im.realtimeMode", s.realtimeMode);
        EXPECT_TRUE(OrvTest::WaitFor([&] { return loop->HasLegacyOnChangeThread() == s.legacyRuns; }, 30s))
            << s.name;
    }
    StopLoop();
    dom.SetNil("orp.im.realtimeMode");
}

// The real-time path end to end: notifications through "SLB.im.OnChange"
// are journalled, moved into si.db by Update, and the controller's realtime
// scan records the changes and reports each once, as a scan of the tree
// would see them; a realtime scan writes no completion event.
TEST_F(Loop, NotificationsBecomeIntegrityEventsThroughARealtimeScan)
{
    ASSERT_NO_FATAL_FAILURE(BaselineOfARealtimeRule());

    StartLoop();
    ASSERT_TRUE(WaitRaised("orp.im.configProcessed", 1));
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "im", luaopen_im, 1);
    lua_pop(L, 1);
    OrvCore::Lua::PushDom(L, dom);
    lua_setglobal(L, "dom");
    auto lua = [&](const std::string& code) {
        if (luaL_dostring(L, code.c_str()) == LUA_OK) {
            lua_settop(L, 0);
            return std::string();
        }
        std::string error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
        lua_settop(L, 0);
        return error;
    };
    ASSERT_EQ(lua("oc = SLB.im.OnChange(dom, 200, 2000) oc:Register(dom) oc:Open()"), "");

    OrvTest::WriteFile(tree + "/f0", "changed while watched");
    OrvTest::WriteFile(tree + "/created", "new file");
    const std::string now = std::to_string(OrvCore::TimeNowMillis());
    for (const char* change : {"/f0\", operationType=\"update", "/created\", operationType=\"create"}) {
        ASSERT_EQ(lua("assert(SLB.im.OnChange.Change(dom, {realpath=\"" + tree + change + "\", time=" + now +
                      "}))"),
                  "");
    }
    const std::vector<std::string> expected = {"1:" + Key("created"), "2:" + Key("f0")};
    std::vector<std::string> events;
    // Update at the pace of the agent's monitor (every 200 ms here), not at
    // the pace of the wait's polling: each Update may take si.db's write lock.
    auto lastUpdate = std::chrono::steady_clock::now() - 1s;
    const bool seen = OrvTest::WaitFor(
        [&] {
            if (std::chrono::steady_clock::now() - lastUpdate >= 200ms) {
                EXPECT_EQ(lua("oc:Update()"), "");
                lastUpdate = std::chrono::steady_clock::now();
            }
            events = Column("SELECT change || ':' || key FROM IntegrityEvents WHERE change<5 ORDER BY 1;");
            return events == expected &&
                   Scalar("SELECT count(*) FROM Scans WHERE incrementalScan=2 AND endTime NOT NULL;") >= 1;
        },
        60s);
    EXPECT_TRUE(seen) << "events: " << ::testing::PrintToString(events);
    ASSERT_EQ(lua("oc:Close()"), "");
    lua_close(L);
    StopLoop();
    EXPECT_GE(Scalar("SELECT count(*) FROM Scans WHERE incrementalScan=2 AND endTime NOT NULL;"), 1);
    EXPECT_EQ(Scalar("SELECT count(*) FROM RealtimeChanges;"), 0) << "every change was processed";
    EXPECT_EQ(Completions(), std::vector<int>{8000});
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys e JOIN Attributes a ON a.entityId=e.entityId WHERE "
                     "e.supercededBy ISNULL AND e.keyCanonical='" +
                     Key("f0") +
                     "' AND a.name='size' AND "
                     "a.value='21';"),
              1)
        << "the new version holds the file's new size";
}

// Changes that the on-change object moved into si.db before the loop began
// (while the agent started, or when it stopped last time) are scanned when
// the loop starts, not only after some later change is moved.
TEST_F(Loop, ChangesMovedBeforeTheLoopStartsAreScanned)
{
    ASSERT_NO_FATAL_FAILURE(BaselineOfARealtimeRule());

    OrvTest::WriteFile(tree + "/f0", "changed while the agent was down");
    OrvTest::WriteFile(tree + "/created", "new file");
    ASSERT_NO_FATAL_FAILURE(JournalAndMove({{"f0", CSystemIntegrityOnChangeThread::ChangeUpdate},
                                            {"created", CSystemIntegrityOnChangeThread::ChangeCreate}}));
    ASSERT_EQ(Scalar("SELECT count(*) FROM RealtimeChanges;"), 2);

    StartLoop();
    const std::vector<std::string> expected = {"1:" + Key("created"), "2:" + Key("f0")};
    std::vector<std::string> events;
    const bool seen = OrvTest::WaitFor(
        [&] {
            events = Column("SELECT change || ':' || key FROM IntegrityEvents WHERE change<5 ORDER BY 1;");
            return events == expected && Scalar("SELECT count(*) FROM RealtimeChanges;") == 0;
        },
        30s);
    EXPECT_TRUE(seen) << "events: " << ::testing::PrintToString(events);
    StopLoop();
}

// The agent delivers a realtime scan's events when its scanners end (it
// watches their end conditions), but the scan is complete only once the loop
// has closed it: until then delivery withholds the scan's versions and
// events. A delivery in between must hear that a scan is in progress, or it
// takes the empty answer as all there is and the events wait for some later
// scan. Here the close fails until the test lets it through (as a close
// that waits for si.db's write lock on a loaded machine takes its time).
TEST_F(Loop, AnEndedRealtimeScanStaysInProgressForDeliveryUntilItIsClosed)
{
    ASSERT_NO_FATAL_FAILURE(BaselineOfARealtimeRule());

    OrvTest::WriteFile(tree + "/f0", "changed, then scanned in real time");
    ASSERT_NO_FATAL_FAILURE(JournalAndMove({{"f0", CSystemIntegrityOnChangeThread::ChangeUpdate}}));
    Db().ExecuteUpdate(
        W("CREATE TRIGGER holdClose BEFORE UPDATE OF endTime ON Scans WHEN old.incrementalScan=2 "
          "BEGIN SELECT RAISE(ABORT, 'close held by the test'); END;"));
    db.reset();

    LogCollector held(OrvCore::LogLevel::Error, "close held by the test");
    const unsigned long long finished = Raised("orp.im.scanFinished.File");
    StartLoop();
    ASSERT_TRUE(OrvTest::WaitFor(
        [&] { return Raised("orp.im.scanFinished.File") > finished && held.Lines().size() >= 2; }, 60s))
        << "the realtime scanner did not end, or the loop did not try to close its scan";
    ASSERT_EQ(Scalar("SELECT count(*) FROM Scans WHERE incrementalScan=2 AND endTime ISNULL;"), 1);
    ASSERT_EQ(Scalar("SELECT count(*) FROM IntegrityEvents WHERE change=2;"), 1)
        << "the scan recorded its event";

    auto deliver = [&](std::string& message) {
        int code = 0;
        wxString text;
        std::unique_ptr<OrvCore::XMLObjectList> events(
            CSystemIntegrityThread::GetEvents(dom, 0, 0, 0, 0, 100, code, text));
        message = text.utf8_string();
        return events ? static_cast<int>(events->Children().size()) : -1;
    };
    std::string message;
    EXPECT_TRUE(dom.GET<bool>("orp.im.bScanRunning")) << "the scan is not closed yet";
    EXPECT_EQ(deliver(message), -1) << "delivery was answered with no events while the scan is open";
    EXPECT_EQ(message, "Integrity scan in progress");

    Db().ExecuteUpdate(W("DROP TRIGGER holdClose;"));
    db.reset();
    int delivered = -1;
    const bool closed = OrvTest::WaitFor(
        [&] {
            delivered = deliver(message);
            return delivered == 1;
        },
        30s);
    EXPECT_TRUE(closed) << "delivered " << delivered << " (" << message << ")";
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans WHERE incrementalScan=2 AND endTime ISNULL;"), 0);
    EXPECT_FALSE(dom.GET<bool>("orp.im.bScanRunning"));
    StopLoop();
}

// A scanner tells the loop it ends (it awakens it) a moment before its
// thread is done. A loop that looks in that moment still sees it running:
// it must look again soon, not after its idle wait (15 s here).
TEST_F(Loop, AScannerEndingWhileTheLoopLooksIsReapedWithoutTheIdleWait)
{
    std::atomic<bool> ended(false), deleted(false);
    dom.Set("app.mode.unittest", false);
    loop.reset(new LoopController(dom));
    loop->QueueScanner(new SlowToEndScanner(dom, ended, deleted));
    loopThread = std::thread([this] { loop->main(); });
    ASSERT_TRUE(OrvTest::WaitFor([&] { return ended.load(); }, 30s));
    EXPECT_TRUE(OrvTest::WaitFor([&] { return deleted.load(); }, 8s))
        << "the ended scanner was not reaped before the loop's idle wait ran out";
    StopLoop();
}

// Notifications arrive at any rate on one thread while another calls Update
// as fast as it can and the loop runs with its production waits: every
// change becomes its integrity event once, and nothing stays behind.
TEST_F(Loop, HammeredChangesAndUpdatesEachBecomeOneEvent)
{
    ASSERT_NO_FATAL_FAILURE(BaselineOfARealtimeRule());

    StartLoop(false);
    CSystemIntegrityOnChangeThread journal(dom, 50, 1000);
    journal.Open();
    ASSERT_TRUE(journal.IsOpen());
    std::atomic<bool> stop(false);
    std::atomic<long long> updates(0);
    std::thread updater([&] {
        while (!stop) {
            journal.Update();
            ++updates;
        }
    });

    const int kCreated = 300;
    std::vector<std::string> expected = {"2:" + Key("f0"), "2:" + Key("sub/f1")};
    OrvTest::WriteFile(tree + "/f0", "changed once");
    OrvTest::WriteFile(tree + "/sub/f1", "changed once too");
    auto change = [&](const std::string& path, int code) {
        OrvCore::CHostMetaData record(W(path));
        record.SetType(wxT("File"));
        EXPECT_TRUE(journal.OnEntityChanged(record, code, 0, wxT("root"), wxT("/bin/sh"), wxT("1"))) << path;
    };
    for (int i = 0; i < kCreated; ++i) {
        const std::string name = "new" + std::to_string(i);
        OrvTest::WriteFile(tree + "/" + name, "created " + std::to_string(i));
        change(tree + "/" + name, CSystemIntegrityOnChangeThread::ChangeCreate);
        expected.push_back("1:" + Key(name));
        // The same unchanged content reported again and again: one event in all.
        change(tree + (i % 2 ? "/sub/f1" : "/f0"), CSystemIntegrityOnChangeThread::ChangeUpdate);
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));  // some moves between
    }
    std::sort(expected.begin(), expected.end());

    std::vector<std::string> events;
    const bool seen = OrvTest::WaitFor(
        [&] {
            events = Column("SELECT change || ':' || key FROM IntegrityEvents WHERE change<5 ORDER BY 1;");
            return events.size() >= expected.size() && Scalar("SELECT count(*) FROM RealtimeChanges;") == 0 &&
                   Scalar("SELECT count(*) FROM Scans WHERE endTime ISNULL;") == 0;
        },
        120s);
    stop = true;
    updater.join();
    EXPECT_TRUE(seen) << events.size() << " of " << expected.size() << " events";
    EXPECT_EQ(events, expected);
    EXPECT_GT(updates.load(), kCreated);
    journal.Close();
    StopLoop();
    EXPECT_EQ(Scalar("SELECT count(*) FROM RealtimeChanges;"), 0) << "every change was processed";
}

// A directory renamed into the scope of another rule's file set: the
// realtime scan of the rename records the files below it as created there,
// and the loop runs the realtime scan that reads them without waiting for
// any further notification.
TEST_F(Loop, FilesRenamedIntoAnotherSetAreCreatedThereByTheNextRealtimeScan)
{
    for (const char* d : {"/d", "/d/x", "/e"}) mkdir((tree + d).c_str(), 0755);
    OrvTest::WriteFile(tree + "/d/x/f", "below the renamed directory");
    auto rule = [&](int id, const std::string& set) {
        return "<IntegrityRule id=\"" + std::to_string(id) + "\" name=\"R" + std::to_string(id) +
               "\" allowOnChange=\"true\">" + set + "</IntegrityRule>";
    };
    SetConfig(rule(1, "<DirectorySet base=\"" + tree +
                          "\"><Attributes><permissions/></Attributes></DirectorySet>") +
              rule(2, "<FileSet base=\"" + tree + "/d\"><Attributes><size/></Attributes></FileSet>") +
              rule(3, "<FileSet base=\"" + tree + "/e\"><Attributes><size/></Attributes></FileSet>"));
    dom.Set("orp.im.realtimeMode", true);
    dom.Set("orp.im.bNeedRebuildBaseline", true);
    RunMain();
    ASSERT_EQ(Completions(), std::vector<int>{8000});

    StartLoop(false);
    ASSERT_EQ(rename((tree + "/d/x").c_str(), (tree + "/e/x").c_str()), 0);
    {
        CSystemIntegrityOnChangeThread journal(dom, 0, 1000);
        journal.Open();
        ASSERT_TRUE(journal.IsOpen());
        OrvCore::CHostMetaData renamed(W(tree + "/e/x"));
        renamed.SetType(wxT("Directory"));
        renamed.AppendAttribute(wxT("~oldName"), W(tree + "/d/x"));
        ASSERT_TRUE(journal.OnEntityChanged(renamed, CSystemIntegrityOnChangeThread::ChangeRename, 0,
                                            wxT("root"), wxT("/bin/mv"), wxT("1")));
        journal.Close();  // moves it
    }
    std::vector<std::string> events;
    const bool seen = OrvTest::WaitFor(
        [&] {
            events =
                Column("SELECT change || ':' || key FROM IntegrityEvents WHERE change IN (1,3) ORDER BY 1;");
            return events == std::vector<std::string>{"1:" + Key("e/x/f"), "3:" + Key("d/x/f")} &&
                   Scalar("SELECT count(*) FROM RealtimeChanges;") == 0 &&
                   Scalar("SELECT count(*) FROM Scans WHERE endTime ISNULL;") == 0;
        },
        60s);
    EXPECT_TRUE(seen) << "events: " << ::testing::PrintToString(events)
                      << ", records left: " << Scalar("SELECT count(*) FROM RealtimeChanges;");
    StopLoop();
    EXPECT_EQ(Current("File"), std::vector<std::string>{Key("e/x/f") + "|size=27"});
}

// The controller's cleanup on a real si.db: removing what an aborted scan
// recorded (rows built as a scan leaves them, and real file-scanner scans
// stopped part way over a real tree, checked against the tree), emptying the
// database on deactivation, and the vMotion start-up on a VMsafe guest.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Dom.h"
#include "core/TimeUtil.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/scanners/FileKey.h"
#include "plugins/im/scanners/SystemIntegrityFileScannerThread.h"
#include "plugins/im/stats/Statistics.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"
#include "tests/im/ScanOracle.h"
#include "tests/im/ScanStart.h"

using namespace OrvPluginIm;
using S = CIntegrityScanThread;

namespace {

wxString W(const std::string& text)
{
    return wxString::FromUTF8(text.c_str());
}

std::string U(const wxString& text)
{
    return text.utf8_string();
}

// The controller with access to its queue of waiting scanners.
class CleanupController : public OrvTest::Controller
{
  public:
    explicit CleanupController(const OrvCore::CDom& dom) : OrvTest::Controller(dom) {}
    void QueueWaiting(CIntegrityScanThread* scanner) { m_waitingScanners.emplace_back(scanner); }
    void SetRuleIdsToScan(const OrvCore::Int64Set& ids) { m_ruleIdsToScan = ids; }
};

// A file scanner that commits after every key and stops itself while it
// gathers the n-th key (that key is not kept: a resumed scan redoes it).
class StoppingFileScanner : public CFileIntegrityScanThread
{
  public:
    StoppingFileScanner(const OrvCore::CDom& dom, int stopAfterGathers)
        : CFileIntegrityScanThread(dom), m_stopAfter(stopAfterGathers)
    {
    }

  protected:
    bool OnThreadStartup() override
    {
        const bool ok = CFileIntegrityScanThread::OnThreadStartup();
        SetCommitInterval(0);
        return ok;
    }
    void GatherAttributes(const wxString& key, EntityInfoList& entities) override
    {
        CFileIntegrityScanThread::GatherAttributes(key, entities);
        if (m_stopAfter >= 0 && ++m_gathered == m_stopAfter) requestExit();
    }

  private:
    int m_stopAfter;
    int m_gathered = 0;
};

void WriteFile(const std::string& path, const std::string& content)
{
    OrvTest::WriteFile(path, content);
}

// The oracle (tests/im/ScanOracle.h) with the attributes the test rules monitor.
std::vector<std::string> Oracle(const std::string& root, bool files)
{
    return OrvTest::Oracle(root, files, {"permissions", "sha256", "size"});
}

}  // namespace

class ControllerCleanup : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ResetAllStatistics();
        Fresh();
    }
    void TearDown() override
    {
        controller.reset();
        ResetAllStatistics();
    }

    // A new tree, agent and si.db with a controller on them.
    void Fresh(bool vmsafeGuest = false)
    {
        controller.reset();
        const std::string n = std::to_string(++m_fresh);
        work = tmp / ("work" + n);
        tree = tmp / ("tree" + n);
        mkdir(work.c_str(), 0700);
        mkdir(tree.c_str(), 0755);
        dom = OrvCore::CDom::CreateIsolated();
        dom.Set("app.path.work", W(work));
        dom.Set("orp.im.dbPath", W(tmp / ("si" + n + ".db")));
        dom.Set("app.sqlite.busyTimeoutMs", 5000);
        if (vmsafeGuest) dom.Set("orv.mode.vmsafeGuest", true);
        controller.reset(new CleanupController(dom));
        ASSERT_TRUE(controller->OpenSystemIntegrityDb());
    }

    wxSQLite3Database& Db() { return controller->GetDb()->Db(); }
    long long Scalar(const std::string& sql) { return Db().ExecuteScalar(W(sql)); }
    std::vector<std::string> Column(const std::string& sql)
    {
        std::vector<std::string> values;
        wxSQLite3ResultSet rows = Db().ExecuteQuery(W(sql));
        while (rows.NextRow()) values.push_back(U(rows.GetAsString(0)));
        return values;
    }

    // Rules as the controller stores them from a configuration: rule 1 a
    // file set over the tree, rule 2 (when wanted) a directory set over it.
    void StoreRules(bool directories, const std::string& moreRules = "")
    {
        std::string rules =
            "<IntegrityRule id=\"1\" name=\"Files\" hash=\"a\"><FileSet base=\"" + tree +
            "\"><Attributes><size/><sha256/><permissions/></Attributes></FileSet></IntegrityRule>";
        if (directories)
            rules += "<IntegrityRule id=\"2\" name=\"Dirs\" hash=\"b\"><DirectorySet base=\"" + tree +
                     "\"><Attributes><permissions/></Attributes></DirectorySet></IntegrityRule>";
        ASSERT_TRUE(dom.SetConfigXml(W("<SecurityConfiguration><IntegrityRules>" + rules + moreRules +
                                       "</IntegrityRules></SecurityConfiguration>")));
        controller->OnRulesChanged();
        dom.SetNil("orp.im.bNeedRebuildBaseline");
    }

    // A scan as the controller opens it: the Scans row with the highest
    // entity id at its start (through a marker row), its listed rules and
    // one subscan per type. Returns the scan id.
    long long OpenScan(int type, const std::vector<std::string>& types,
                       const std::vector<long long>& rules = {})
    {
        OrvTest::ScanStart start;
        start.type = type;
        start.entityTypes = types;
        start.ruleIds = rules;
        start.keepMarker = false;
        start.startTime = OrvCore::TimeNowMillis();
        return OrvTest::OpenScan(Db(), start).scanId;
    }
    std::unique_ptr<CSqlSubscan> Subscan(long long scanId, const std::string& entityType)
    {
        CSqlSubscans rows;
        wxSQLite3ResultSet result = Db().ExecuteQuery(wxString::Format(
            "SELECT * FROM Subscans WHERE scanId=%lld AND entityType='%s';", scanId, W(entityType)));
        rows.SQLLoad(result);
        EXPECT_EQ(rows.GetCount(), 1u) << "subscan " << entityType << " of scan " << scanId;
        std::unique_ptr<CSqlSubscan> subscan(new CSqlSubscan);
        if (rows.GetCount() > 0) subscan->CopyFrom(*rows.Item(0));
        return subscan;
    }
    // Runs one subscan on a scanner thread until it ends; scanner, when
    // given, is used instead of the factory's.
    void RunSubscan(long long scanId, const std::string& entityType, CIntegrityScanThread* scanner = nullptr)
    {
        const std::unique_ptr<CSqlSubscan> subscan = Subscan(scanId, entityType);
        std::unique_ptr<CIntegrityScanThread> thread(
            scanner ? scanner : CIntegrityScanThread::CreateIntegrityScanThread(dom, nullptr, *subscan));
        ASSERT_NE(thread, nullptr);
        thread->SetSubscan(*subscan);
        ASSERT_TRUE(thread->start());
        thread->join();
        EXPECT_FALSE(thread->WasAborted());
    }
    int Step(long long scanId, const std::string& entityType)
    {
        return Subscan(scanId, entityType)->m_scanStep;
    }
    // Closes a scan whose subscans all finished, as the loop does.
    void CloseScan(long long scanId)
    {
        Db().ExecuteUpdate(
            wxString::Format("UPDATE Scans SET endTime=%lld, endingHighestExistingEntityId=(SELECT "
                             "ifnull(max(entityId),0) FROM "
                             "Entitys) WHERE scanId=%lld;",
                             OrvCore::TimeNowMillis(), scanId));
    }
    // A whole scan of the types, run and closed.
    void Scan(int type, const std::vector<std::string>& types, const std::vector<long long>& rules = {})
    {
        const long long scanId = OpenScan(type, types, rules);
        for (const std::string& entityType : types) {
            RunSubscan(scanId, entityType);
            EXPECT_EQ(Step(scanId, entityType), S::StepFinished) << entityType;
        }
        CloseScan(scanId);
    }

    // The current versions of a type as the oracle writes them.
    std::vector<std::string> Current(const std::string& entityType)
    {
        return OrvTest::CurrentVersions(Db(), entityType);
    }
    // The change events (not deprecations) stored, as "change:key", sorted.
    std::vector<std::string> ChangeEvents(long long afterEventId = 0)
    {
        std::vector<std::string> events =
            Column("SELECT change || ':' || key FROM IntegrityEvents WHERE change<5 AND integrityEventId>" +
                   std::to_string(afterEventId) + ";");
        std::sort(events.begin(), events.end());
        return events;
    }
    long long LastEventId() { return Scalar("SELECT ifnull(max(integrityEventId),0) FROM IntegrityEvents;"); }
    std::string Key(const std::string& relative) { return U(CFileKey::RawToKey(tree + "/" + relative)); }
    // Every row of every table, for "nothing changed" checks.
    std::vector<std::string> Everything()
    {
        std::vector<std::string> all;
        for (const std::string& table : Column("SELECT name FROM sqlite_master WHERE type='table' AND "
                                               "name<>'sqlite_sequence' ORDER BY name;")) {
            // Attributes has no row ids: its key orders it.
            const std::string order = table == "Attributes" ? "entityId, name, attributeId" : "rowid";
            wxSQLite3ResultSet rows =
                Db().ExecuteQuery(W("SELECT * FROM [" + table + "] ORDER BY " + order + ";"));
            while (rows.NextRow()) {
                std::string line = table;
                for (int i = 0; i < rows.GetColumnCount(); ++i)
                    line += "|" + (rows.IsNull(i) ? std::string("NULL") : U(rows.GetAsString(i)));
                all.push_back(line);
            }
        }
        return all;
    }

    OrvTest::TempDir tmp;
    std::string work, tree;
    OrvCore::CDom dom;
    std::unique_ptr<CleanupController> controller;
    int m_fresh = 0;
};

// ---- an aborted scan

TEST_F(ControllerCleanup, AbortWithoutAnOpenScanChangesNothing)
{
    StoreRules(false);
    WriteFile(tree + "/a", "a");
    Scan(S::ScanBaseline, {"File"});
    const std::vector<std::string> before = Everything();
    controller->DeleteIncompleteScanData();
    EXPECT_EQ(Everything(), before);
    EXPECT_FALSE(dom.GET<bool>("orp.im.bNeedRebuildBaseline"));
}

// Rows as an interrupted incremental scan leaves them: each older version
// in each state of the chain, new versions with attributes, events on
// either side, the scan's child rows; and a closed scan beside it.
TEST_F(ControllerCleanup, OpenScanRowsGoAndTheVersionsItTouchedAreCurrentAgain)
{
    auto version = [&](const std::string& key, const std::string& supercededBy) {
        CSqlEntity entity;
        entity.SetAttributeValue(&entity.m_entityType, wxString("File"));
        entity.SetAttributeValue(&entity.m_integrityRuleId, 1LL);
        entity.SetAttributeValue(&entity.m_keyCanonical, W(key));
        entity.SetAttributeValue(&entity.m_key, W(key));
        entity.SetAttributeHash(std::string(20, 'h'));
        entity.SQLInsert(Db(), CSqlEntitys::ElementName());
        if (supercededBy != "NULL")
            Db().ExecuteUpdate(W("UPDATE Entitys SET supercededBy=" + supercededBy +
                                 " WHERE entityId=" + std::to_string(entity.m_entityId) + ";"));
        CSqlAttribute attribute;
        attribute.SetAttributeValue(&attribute.m_entityId, entity.m_entityId);
        attribute.SetAttributeValue(&attribute.m_name, wxString("size"));
        attribute.SetAttributeValue(&attribute.m_value, W(key));
        attribute.SQLInsert(Db(), CSqlAttributes::ElementName());
        return entity.m_entityId;
    };
    auto event = [&](int change, long long was, long long is) {
        Db().ExecuteUpdate(wxString::Format(
            "INSERT INTO IntegrityEvents (change, wasEntity, isEntity, key) VALUES (%d, %s, %s, 'e');",
            change, was ? wxString::Format("%lld", was) : wxString("NULL"),
            is ? wxString::Format("%lld", is) : wxString("NULL")));
        return Scalar("SELECT max(integrityEventId) FROM IntegrityEvents;");
    };
    // Before the scan: a closed scan's history.
    const long long closedScan = OpenScan(S::ScanIncremental, {"File"}, {1});
    CloseScan(closedScan);
    const long long current = version("/current", "NULL");
    const long long history = version("/history", "-1");
    const long long older = version("/changed-before", "0");  // superseded by `newer` below
    const long long newer = version("/changed-before", "NULL");
    Db().ExecuteUpdate(
        wxString::Format("UPDATE Entitys SET supercededBy=%lld WHERE entityId=%lld;", newer, older));
    const long long awaiting = version("/awaiting", "NULL");
    const long long updated = version("/updated", "NULL");
    const long long renamed = version("/renamed", "NULL");
    const long long gone = version("/gone", "NULL");
    const long long oldEvent = event(2, older, newer);
    const long long rangeEvent = event(5, current, history);

    // The scan: what it wrote lies above its start.
    const long long scanId = OpenScan(S::ScanIncremental, {"File", "Directory"}, {1});
    const long long start = Scalar(
        "SELECT startingHighestExistingEntityId FROM Scans WHERE scanId=" + std::to_string(scanId) + ";");
    ASSERT_EQ(start, gone + 1);  // the marker's id
    Db().ExecuteUpdate(
        wxString::Format("INSERT INTO ScanEntitySetIds (scanId, entityType, entitySetId) VALUES "
                         "(%lld,'File',1), (%lld,'File',2), (NULL,'File',3);",
                         scanId, closedScan));
    Db().ExecuteUpdate(
        wxString::Format("UPDATE Entitys SET supercededBy=0 WHERE entityId IN (%lld,%lld);", awaiting, gone));
    const long long updatedNew = version("/updated", "NULL");
    const long long renamedNew = version("/renamed-to", "NULL");
    const long long created = version("/created", "NULL");
    const long long provisional = version("/maybe-renamed", std::to_string(awaiting));
    Db().ExecuteUpdate(
        wxString::Format("UPDATE Entitys SET supercededBy=%lld WHERE entityId=%lld;", updatedNew, updated));
    Db().ExecuteUpdate(
        wxString::Format("UPDATE Entitys SET supercededBy=%lld WHERE entityId=%lld;", renamedNew, renamed));
    Db().ExecuteUpdate(wxString::Format("UPDATE Entitys SET supercededBy=-1 WHERE entityId=%lld;", gone));
    event(2, updated, updatedNew);
    event(4, renamed, renamedNew);
    event(1, 0, created);
    const long long deleteEvent = event(3, gone, 0);
    // A scanner still waiting for the scan's subscan.
    controller->QueueWaiting(
        CIntegrityScanThread::CreateIntegrityScanThread(dom, nullptr, *Subscan(scanId, "File")));
    ASSERT_EQ(controller->GetWaitingScannerCount(), 1u);

    controller->DeleteIncompleteScanData();

    struct Case
    {
        const char* what;
        std::vector<std::string> actual;
        std::vector<std::string> expected;
    } cases[] = {
        {"versions (id:supercededBy)",
         Column("SELECT entityId || ':' || ifnull(supercededBy,'N') FROM Entitys ORDER BY entityId;"),
         {std::to_string(current) + ":N", std::to_string(history) + ":-1",
          std::to_string(older) + ":" + std::to_string(newer), std::to_string(newer) + ":N",
          std::to_string(awaiting) + ":N", std::to_string(updated) + ":N", std::to_string(renamed) + ":N",
          std::to_string(gone) + ":-1"}},
        {"attributes of the versions left",
         Column("SELECT entityId FROM Attributes ORDER BY entityId;"),
         {std::to_string(current), std::to_string(history), std::to_string(older), std::to_string(newer),
          std::to_string(awaiting), std::to_string(updated), std::to_string(renamed), std::to_string(gone)}},
        {"events left",
         Column("SELECT integrityEventId FROM IntegrityEvents ORDER BY integrityEventId;"),
         {std::to_string(oldEvent), std::to_string(rangeEvent), std::to_string(deleteEvent)}},
        {"scans", Column("SELECT scanId FROM Scans;"), {std::to_string(closedScan)}},
        {"subscans", Column("SELECT DISTINCT scanId FROM Subscans;"), {std::to_string(closedScan)}},
        {"scan rules",
         Column("SELECT DISTINCT scanId FROM ScanIntegrityRuleIds;"),
         {std::to_string(closedScan)}},
        {"scan sets",
         Column(
             "SELECT ifnull(scanId,'N') || ':' || entitySetId FROM ScanEntitySetIds ORDER BY entitySetId;"),
         {"N:1", std::to_string(closedScan) + ":2", "N:3"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
    (void)created;
    (void)provisional;
    EXPECT_EQ(controller->GetWaitingScannerCount(), 0u);
    EXPECT_FALSE(dom.GET<bool>("orp.im.bNeedRebuildBaseline"));  // an incremental scan: nothing lost

    // The scan id is never handed out again.
    const long long next = OpenScan(S::ScanIncremental, {"File"});
    EXPECT_GT(next, scanId);
}

// An incremental scan over a changed tree stopped part way (or finished
// but not closed) and then aborted: the database is back at the last
// completed state, and the next incremental scan reports exactly the tree's
// changes, each once over both scans.
TEST_F(ControllerCleanup, AbortedIncrementalThenTheNextReportsExactlyTheChanges)
{
    struct Case
    {
        const char* name;
        int stopAfterGathers;  // -1: the subscan finishes, the scan stays open
    } cases[] = {{"stopped in the 3rd key", 3}, {"stopped in the 6th key", 6}, {"finished, not closed", -1}};
    for (const Case& c : cases) {
        Fresh();
        WriteFile(tree + "/big.txt", "a file of well over seventeen bytes, unique");
        WriteFile(tree + "/changed.txt", "old content");
        WriteFile(tree + "/gone.txt", "gone");
        WriteFile(tree + "/keep1.txt", "keep 1");
        WriteFile(tree + "/keep2.txt", "keep 2");
        WriteFile(tree + "/mode.txt", "mode");
        mkdir((tree + "/sub").c_str(), 0755);
        WriteFile(tree + "/sub/inner.txt", "inner");
        StoreRules(false);
        Scan(S::ScanBaseline, {"File"});
        ASSERT_EQ(Current("File"), Oracle(tree, true)) << c.name;
        const std::vector<std::string> baseline = Current("File");
        const long long eventsBefore = LastEventId();

        ASSERT_EQ(rename((tree + "/big.txt").c_str(), (tree + "/big-moved.txt").c_str()), 0);
        WriteFile(tree + "/changed.txt", "new content, longer");
        ASSERT_EQ(unlink((tree + "/gone.txt").c_str()), 0);
        ASSERT_EQ(chmod((tree + "/mode.txt").c_str(), 0600), 0);
        WriteFile(tree + "/new.txt", "new");
        WriteFile(tree + "/sub/inner.txt", "inner, changed");
        const std::vector<std::string> expected = {
            "1:" + Key("new.txt"),  "2:" + Key("changed.txt"),
            "2:" + Key("mode.txt"), "2:" + Key("sub/inner.txt"),
            "3:" + Key("gone.txt"), "4:" + Key("big.txt") + " -> " + Key("big-moved.txt"),
        };

        const long long scanId = OpenScan(S::ScanIncremental, {"File"}, {1});
        RunSubscan(scanId, "File", new StoppingFileScanner(dom, c.stopAfterGathers));
        if (c.stopAfterGathers >= 0) {
            ASSERT_EQ(Step(scanId, "File"), S::StepGatherAttributeValues) << c.name;
            ASSERT_FALSE(ChangeEvents(eventsBefore).empty()) << c.name;  // it had reported some
        } else {
            ASSERT_EQ(Step(scanId, "File"), S::StepFinished) << c.name;
            ASSERT_EQ(ChangeEvents(eventsBefore), expected) << c.name;
        }

        controller->DeleteIncompleteScanData();
        // What the aborted scan reported and keeps: only deletions (the
        // entity is gone and stays reported gone).
        const std::vector<std::string> kept = ChangeEvents(eventsBefore);
        for (const std::string& event : kept) EXPECT_EQ(event.substr(0, 2), "3:") << c.name;
        std::vector<std::string> restored = baseline;
        if (!kept.empty()) {
            restored.erase(std::remove_if(restored.begin(), restored.end(),
                                          [&](const std::string& row) {
                                              return row.rfind(tree + "/gone.txt|", 0) == 0;
                                          }),
                           restored.end());
        }
        EXPECT_EQ(Current("File"), restored) << c.name;
        EXPECT_EQ(Scalar("SELECT count(*) FROM Scans WHERE endTime IS NULL;"), 0) << c.name;
        EXPECT_FALSE(dom.GET<bool>("orp.im.bNeedRebuildBaseline")) << c.name;

        const long long afterCleanup = LastEventId();
        Scan(S::ScanIncremental, {"File"}, {1});
        std::vector<std::string> all = kept;
        for (const std::string& event : ChangeEvents(afterCleanup)) all.push_back(event);
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, expected) << c.name;
        EXPECT_EQ(Current("File"), Oracle(tree, true)) << c.name;
    }
}

// A baseline aborted after one type's post-processing made that type's old
// versions obsolete: those cannot be restored, so a new baseline of the
// aborted baseline's rules is requested, and it rebuilds exactly the tree.
TEST_F(ControllerCleanup, AbortedBaselineAfterPostProcessingRequestsANewBaseline)
{
    struct Case
    {
        const char* name;
        std::vector<long long> listed;  // the aborted baseline's rules (empty: all)
        std::vector<long long> expectedToScan;
    } cases[] = {{"baseline of every rule", {}, {}}, {"baseline of rule 1", {1}, {1}}};
    for (const Case& c : cases) {
        Fresh();
        WriteFile(tree + "/a.txt", "a");
        WriteFile(tree + "/b.txt", "b");
        mkdir((tree + "/d").c_str(), 0755);
        WriteFile(tree + "/d/c.txt", "c");
        StoreRules(true);
        Scan(S::ScanBaseline, {"File", "Directory"});
        ASSERT_EQ(Current("File"), Oracle(tree, true)) << c.name;
        ASSERT_EQ(Current("Directory"), Oracle(tree, false)) << c.name;

        WriteFile(tree + "/b.txt", "b changed");
        const long long scanId = OpenScan(S::ScanBaseline, {"File", "Directory"}, c.listed);
        RunSubscan(scanId, "File");  // its post-processing marks the old File versions -1
        ASSERT_EQ(Step(scanId, "File"), S::StepFinished) << c.name;

        controller->DeleteIncompleteScanData();
        EXPECT_TRUE(dom.GET<bool>("orp.im.bNeedRebuildBaseline")) << c.name;
        OrvCore::Int64Set toScan = controller->GetRuleIdsToScan();
        std::vector<long long> sorted(toScan.begin(), toScan.end());
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, c.expectedToScan) << c.name;

        // The requested baseline, as the loop would start it.
        Scan(S::ScanBaseline, {"File", "Directory"}, sorted);
        EXPECT_EQ(Current("File"), Oracle(tree, true)) << c.name;
        EXPECT_EQ(Current("Directory"), Oracle(tree, false)) << c.name;
    }
}

// A baseline request that is already pending keeps what it covers when an
// aborted baseline adds its rules.
TEST_F(ControllerCleanup, AbortedBaselineMergesWithAPendingBaseline)
{
    struct Case
    {
        const char* name;
        bool pending;
        std::vector<long long> pendingRules;
        std::vector<long long> abortedRules;
        std::vector<long long> expected;
    } cases[] = {
        {"nothing pending", false, {7}, {1}, {1}},
        {"pending for rule 2", true, {2}, {1}, {1, 2}},
        {"pending for every rule", true, {}, {1}, {}},
        {"aborted over every rule", true, {2}, {}, {}},
    };
    for (const Case& c : cases) {
        Fresh();
        WriteFile(tree + "/a.txt", "a");
        StoreRules(true);
        Scan(S::ScanBaseline, {"File"});
        const long long scanId = OpenScan(S::ScanBaseline, {"File"}, c.abortedRules);
        RunSubscan(scanId, "File");
        controller->SetRuleIdsToScan(OrvCore::Int64Set(c.pendingRules.begin(), c.pendingRules.end()));
        if (c.pending) dom.Set("orp.im.bNeedRebuildBaseline", true);
        controller->DeleteIncompleteScanData();
        std::vector<long long> sorted(controller->GetRuleIdsToScan().begin(),
                                      controller->GetRuleIdsToScan().end());
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, c.expected) << c.name;
        EXPECT_TRUE(dom.GET<bool>("orp.im.bNeedRebuildBaseline")) << c.name;
    }
}

// ---- deactivation

TEST_F(ControllerCleanup, DeactivationEmptiesEveryTable)
{
    WriteFile(tree + "/a.txt", "a");
    // Entries with patterns and features besides the file and directory rules.
    StoreRules(true,
               "<IntegrityRule id=\"3\" name=\"P\"><ProcessSet><Include key=\"*\" user=\"root\"/>"
               "</ProcessSet></IntegrityRule>");
    Scan(S::ScanBaseline, {"File"});
    const long long open = OpenScan(S::ScanIncremental, {"File"}, {1});
    Db().ExecuteUpdate(
        wxString::Format("INSERT INTO ScanEntitySetIds (scanId, entityType, entitySetId) VALUES "
                         "(%lld,'File',1), (NULL,'File',1);",
                         open));
    Db().ExecuteUpdate(
        "INSERT INTO RealtimeChanges (entityType, keyCanonical, entitySetIds) VALUES ('File','/x','(1)');");
    Db().ExecuteUpdate("INSERT INTO ChangeDetails (realtimeChangeId) VALUES (1);");
    Db().ExecuteUpdate("INSERT INTO IntegrityEvents (change, key) VALUES (1, 'x');");
    const std::vector<std::string> tables = Column(
        "SELECT name FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence' ORDER BY name;");
    for (const char* table :
         {"Attributes", "ChangeDetails", "DirectorySets", "Entitys", "Features", "FileSets",
          "IncludeExcludes", "IntegrityEvents", "IntegrityRules", "Patterns", "ProcessSets",
          "RealtimeChanges", "ScanEntitySetIds", "ScanIntegrityRuleIds", "Scans", "Subscans"})
        ASSERT_GT(Scalar(std::string("SELECT count(*) FROM ") + table + ";"), 0)
            << table << " has no row to remove";
    // A set whose rule is gone (left by an older version) goes too.
    Db().ExecuteUpdate("INSERT INTO GroupSets (integrityRuleId) VALUES (99);");
    controller->QueueWaiting(
        CIntegrityScanThread::CreateIntegrityScanThread(dom, nullptr, *Subscan(open, "File")));
    for (const char* flag :
         {"orp.im.bNeedIncrementalScan", "orp.im.bNeedPseudoRealtimeScan", "orp.im.bNeedRebuildBaseline"})
        dom.Set(flag, true);
    unsigned long long before = 0, after = 0;
    dom.ConditionQuery("orp.im.configProcessed", before);

    controller->OnDeactivated();

    for (const std::string& table : tables)
        EXPECT_EQ(Scalar("SELECT count(*) FROM [" + table + "];"), 0) << table;
    for (const char* flag :
         {"orp.im.bNeedIncrementalScan", "orp.im.bNeedPseudoRealtimeScan", "orp.im.bNeedRebuildBaseline"})
        EXPECT_EQ(dom.GetType(flag), OrvCore::SettingType::None) << flag;
    EXPECT_TRUE(controller->GetRuleIdsToScan().empty());
    EXPECT_EQ(controller->GetWaitingScannerCount(), 0u);
    dom.ConditionQuery("orp.im.configProcessed", after);
    EXPECT_EQ(after, before + 1);
    // Ids are not handed out again after the tables were emptied.
    EXPECT_GT(OpenScan(S::ScanBaseline, {"File"}), open);
}

// ---- vMotion

TEST_F(ControllerCleanup, VmotionStartupDoesNothingOffAVmsafeGuest)
{
    const std::string dir = U(dom.GetPluginWorkdirWx("vmotion"));
    WriteFile(dir + "/saving", "");
    WriteFile(dir + "/restoring", "");
    dom.Set("orv.vmotioned", true);
    unsigned long long before = 0, after = 0;
    dom.ConditionQuery("app.configReload", before);
    controller->HandleVmotionStartup();  // would wait for minutes on a guest
    dom.ConditionQuery("app.configReload", after);
    EXPECT_EQ(after, before);
    struct stat st;
    EXPECT_EQ(stat((dir + "/saving").c_str(), &st), 0);
    EXPECT_EQ(dom.GetType("orp.im.bVmotionProcessing"), OrvCore::SettingType::None);
}

// Restore mode: the controller waits while "restoring" exists, asks the
// host to reload the configuration, and returns once the configuration was
// updated (raised here from another thread).
TEST_F(ControllerCleanup, VmotionRestoreAsksForTheConfigurationAndWaitsForIt)
{
    for (bool restoringFile : {false, true}) {
        Fresh(true);
        ASSERT_TRUE(controller->IsVmsafeGuest());
        const std::string dir = U(dom.GetPluginWorkdirWx("vmotion"));
        if (restoringFile) WriteFile(dir + "/restoring", "");
        dom.Set("orv.vmotioned", true);
        unsigned long long reloads = 0;
        dom.ConditionQuery("app.configReload", reloads);
        std::atomic<bool> sawProcessing{false}, reloadedWhileRestoring{false}, sawReload{false},
            processingDuringReload{false};
        std::atomic<bool> done{false};
        std::thread host([&] {
            auto reloaded = [&] {
                unsigned long long counter = 0;
                dom.ConditionQuery("app.configReload", counter);
                return counter != reloads;
            };
            if (restoringFile) {
                sawProcessing = OrvTest::WaitFor([&] { return dom.GET<bool>("orp.im.bVmotionProcessing"); },
                                                 std::chrono::seconds(20));
                reloadedWhileRestoring = reloaded();
                unlink((dir + "/restoring").c_str());
            }
            sawReload = OrvTest::WaitFor(reloaded, std::chrono::seconds(20));
            processingDuringReload = dom.GET<bool>("orp.im.bVmotionProcessing");
            // The configuration arrives.
            dom.SetConfigXml(W("<SecurityConfiguration><AgentConfiguration/></SecurityConfiguration>"));
            OrvTest::WaitFor([&] { return done.load(); }, std::chrono::seconds(20));
        });
        controller->HandleVmotionStartup();
        done = true;
        host.join();
        EXPECT_TRUE(sawReload) << restoringFile;
        EXPECT_FALSE(processingDuringReload) << restoringFile;
        if (restoringFile) {
            EXPECT_TRUE(sawProcessing);
            EXPECT_FALSE(reloadedWhileRestoring);
        }
        EXPECT_EQ(dom.GetType("orp.im.bVmotionProcessing"), OrvCore::SettingType::None);
    }
}

// Saving mode: when the host stops the agent during the save, the open
// scan's partial data is removed.
TEST_F(ControllerCleanup, VmotionSaveRemovesTheOpenScanWhenTheAgentStops)
{
    Fresh(true);
    WriteFile(tree + "/a.txt", "a");
    StoreRules(false);
    // The scans write their rows by walking the tree (a guest's file scanner
    // receives its entities from its agent instead); the controller keeps
    // the guest mode it read when it was made.
    dom.Set("orv.mode.vmsafeGuest", false);
    Scan(S::ScanBaseline, {"File"});
    const std::vector<std::string> baseline = Current("File");
    WriteFile(tree + "/a.txt", "a changed");
    const long long scanId = OpenScan(S::ScanIncremental, {"File"}, {1});
    RunSubscan(scanId, "File");
    ASSERT_NE(Current("File"), baseline);
    dom.Set("orv.mode.vmsafeGuest", true);
    const std::string dir = U(dom.GetPluginWorkdirWx("vmotion"));
    WriteFile(dir + "/saving", "");
    controller->CloseSystemIntegrityDb();  // the start-up opens it on its own thread

    std::thread agent([&] { controller->HandleVmotionStartup(); });
    dom.RequestAgentExit();
    agent.join();
    controller->CloseSystemIntegrityDb();
    ASSERT_TRUE(controller->OpenSystemIntegrityDb());
    EXPECT_EQ(Scalar("SELECT count(*) FROM Scans WHERE endTime IS NULL;"), 0);
    EXPECT_EQ(Current("File"), baseline);
}

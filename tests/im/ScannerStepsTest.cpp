// The scanner base driven as a real thread on a real si.db: the step
// machine, stopping and resuming, aborts, the retry rule against a competing
// writer, and change detection over the supercededBy chain. The test scanner
// serves a fixed, changeable set of entities per set (keys, attribute values
// and content) without the file system.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/SqliteStatement.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"
#include "tests/im/ScanStart.h"

using namespace OrvPluginIm;
using S = CIntegrityScanThread;

namespace {

struct Served
{
    std::map<std::string, std::string> attributes;  // monitor flag name -> value
    std::string content;                            // empty: no content
};
typedef std::map<std::string, Served> Keys;  // key -> entity
typedef std::map<long long, Keys> World;     // set id -> its keys

Served Value(const std::string& size, const std::string& content = std::string())
{
    return Served{{{"monitorSize", size}, {"monitorOwner", "root"}}, content};
}

// A scanner of "File" entities that serves a World.
class TestScanner : public CIntegrityScanThread
{
  public:
    TestScanner(const OrvCore::CDom& dom, const World& world) : CIntegrityScanThread(dom), m_world(world) {}
    CSqlEntitySet* CreateEntitySetObject() const override { return new CSqlFileEntitySet; }
    wxString GetThreadName() const override { return "test-scanner"; }

    std::vector<int> steps;  // the step of each operation called
    std::vector<std::string> committedEvents, pendingEvents;
    std::function<void(const std::string& where, const std::string& key)> hook;  // on the scanner thread
    std::string failOnceAt;       // a database error the first time this key's attribute is recorded
    unsigned commitInterval = 0;  // 0: commit after every key
    std::function<void()> onCommit;
    std::vector<std::pair<long long, long long>> unchanged;  // (old, new) of each OnEntityUnchanged
    bool touchOldWhenUnchanged = true;  // false: OnEntityUnchanged leaves the old version as it is
    std::vector<uint32_t> waits;        // the length of every wait the scanner asked for

    bool TestDestroy(uint32_t milliseconds = 0, bool* woken = nullptr) override
    {
        if (CRunnable::This() == this) waits.push_back(milliseconds);
        return CIntegrityScanThread::TestDestroy(milliseconds, woken);
    }

    using CIntegrityScanThread::GetConnection;
    using CIntegrityScanThread::HexText;

  protected:
    bool OnThreadStartup() override
    {
        const bool ok = CIntegrityScanThread::OnThreadStartup();
        SetCommitInterval(commitInterval);
        return ok;
    }
    bool OnInit() override
    {
        return Step(S::StepInitial, [&] { return CIntegrityScanThread::OnInit(); });
    }
    bool OnResetSupersededBy() override
    {
        return Step(S::StepResetSupersededBy, [&] { return CIntegrityScanThread::OnResetSupersededBy(); });
    }
    bool OnMatchEntities() override
    {
        return Step(S::StepMatchEntities, [&] { return CIntegrityScanThread::OnMatchEntities(); });
    }
    bool OnGatherAttributeValues() override
    {
        return Step(S::StepGatherAttributeValues,
                    [&] { return CIntegrityScanThread::OnGatherAttributeValues(); });
    }
    bool OnScanPostProcessing() override
    {
        return Step(S::StepPostProcessing, [&] { return CIntegrityScanThread::OnScanPostProcessing(); });
    }
    bool OnProcessRealtimeChanges() override
    {
        return Step(S::StepProcessRealtimeChanges,
                    [&] { return CIntegrityScanThread::OnProcessRealtimeChanges(); });
    }
    bool OnCustomStep(int step) override
    {
        steps.push_back(step);
        return CIntegrityScanThread::OnCustomStep(step);
    }

    bool MatchSet(const OrvCore::XMLObjectList&, const CSqlEntitySet& set, const CSqlIncludeExcludeFeatures&,
                  const CSqlIncludeExcludePatterns&, const CSqlIntegrityRule&, int,
                  const OrvCore::Int64Set&) override
    {
        auto it = m_world.find(set.m_entitySetId);
        if (it == m_world.end()) return true;
        for (const auto& entry : it->second) {
            const wxString key = wxString::FromUTF8(entry.first);
            if (!GetCheckpoint().empty() &&
                CompareCheckpointInfoToEntity(S::StepMatchEntities, set, key) >= 0)
                continue;  // recorded before an interruption
            if (hook) hook("match", entry.first);
            if (ShouldShutdown()) return true;
            CSqlEntity entity;
            entity.SetAttributeValue(&entity.m_entityType, wxString("File"));
            entity.SetAttributeValue(&entity.m_entitySetId, set.m_entitySetId);
            entity.SetAttributeValue(&entity.m_integrityRuleId, set.m_integrityRuleId);
            entity.SetAttributeValue(&entity.m_keyCanonical, key);
            entity.SetAttributeValue(&entity.m_key, key);
            InsertEntity(entity);
            SetCheckpoint(wxString::Format("%lld:%s", set.m_entitySetId, key));
            WriteSubscan();
            CommitIfIntervalElapsed();
        }
        return true;
    }

    void GatherAttributes(const wxString& key, EntityInfoList& entities) override
    {
        if (hook) hook("gather", key.utf8_string());
        std::map<wxString, OrvCore::Int64Set> attributes;
        for (EntityInfo& info : entities) {
            const Served& served = m_world.at(info.entity->m_entitySetId).at(key.utf8_string());
            for (const auto& a : served.attributes)
                attributes[wxString::FromUTF8(a.first)].insert(info.entity->m_entityId);
            if (!served.content.empty()) {
                m_content = served.content;
                HashContent(key, false, false, true);
                attributes["monitorSha256"].insert(info.entity->m_entityId);
            }
        }
        GatherAttributesOfEntity(key, attributes);
    }

    void RecordAttribute(const wxString& key, const wxString& name, const OrvCore::Int64Set& ids) override
    {
        if (failOnceAt == key.utf8_string()) {
            failOnceAt.clear();
            throw wxSQLite3Exception(WXSQLITE_ERROR, wxT("injected failure"));
        }
        if (name == "monitorSha256") {
            WriteAttribute(name, wxString::FromAscii(HexText(m_sha256).c_str()), wxString(), ids);
            return;
        }
        for (long long id : ids) {
            for (const auto& set : m_world) {
                auto it = set.second.find(key.utf8_string());
                if (it == set.second.end()) continue;
                OrvCore::Int64Set one{id};
                WriteAttribute(name, wxString::FromUTF8(it->second.attributes.at(name.utf8_string())),
                               wxString(), one);
                break;
            }
        }
    }

    bool OnReadContentBegin(const wxString&, unsigned long long& size) override
    {
        size = m_content.size();
        return true;
    }
    bool OnReadContent(const wxString&, size_t bufferSize, unsigned long long offset,
                       const unsigned char*& data, size_t& length) override
    {
        if (offset >= m_content.size()) return false;
        data = reinterpret_cast<const unsigned char*>(m_content.data()) + offset;
        length = std::min(bufferSize, m_content.size() - static_cast<size_t>(offset));
        return true;
    }

    // Records each decision, then reports it as the base does (IntegrityEvents rows).
    bool OnIntegrityEvent(const CSqlEntity* was, CSqlEntity* is, long long ruleId, int changeType, int status,
                          const wxString& user, const wxString& process) override
    {
        EXPECT_EQ(status, -1);
        pendingEvents.push_back(std::to_string(changeType) + ":" +
                                (was ? was->m_keyCanonical.utf8_string() : "") + ">" +
                                (is ? is->m_keyCanonical.utf8_string() : ""));
        if (hook) hook("event", pendingEvents.back());
        return CIntegrityScanThread::OnIntegrityEvent(was, is, ruleId, changeType, status, user, process);
    }
    void OnEntityUnchanged(CSqlEntity& old, const CSqlEntity& fresh) override
    {
        unchanged.emplace_back(old.m_entityId, fresh.m_entityId);
        // What a type-specific reaction does: keep facts of the fresh
        // recording on the version that survives.
        if (touchOldWhenUnchanged) old.SetAttributeValue(&old.m_whenScanned, fresh.m_whenScanned);
    }
    void OnTransactionCommitted() override
    {
        committedEvents.insert(committedEvents.end(), pendingEvents.begin(), pendingEvents.end());
        pendingEvents.clear();
        CIntegrityScanThread::OnTransactionCommitted();
        if (onCommit) onCommit();
    }
    void OnTransactionRolledBack() override
    {
        pendingEvents.clear();
        CIntegrityScanThread::OnTransactionRolledBack();
    }

  private:
    bool Step(int step, const std::function<bool()>& base)
    {
        steps.push_back(step);
        if (hook) hook("step", std::to_string(step));
        return base();
    }

    World m_world;
    std::string m_content;
};

class ScannerSteps : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dom = OrvCore::CDom::CreateIsolated();
        dom.Set("app.path.work", wxString::FromUTF8(dir / "work"));
        dom.Set("orp.im.dbPath", wxString::FromUTF8(dir / "si.db"));
        dom.Set("app.sqlite.busyTimeoutMs", 50);
        controller.reset(new OrvTest::Controller(dom));
        ASSERT_TRUE(controller->OpenSystemIntegrityDb());
        set1 = AddSet();
        set2 = AddSet();
    }
    void TearDown() override { controller->CloseSystemIntegrityDb(); }

    wxSQLite3Database& Db() { return controller->GetConnection()->Db(); }
    long long Scalar(const std::string& sql) { return Db().ExecuteScalar(wxString::FromUTF8(sql)); }

    long long AddSet()
    {
        CSqlFileEntitySet set;
        set.SetAttributeValue(&set.m_integrityRuleId, 1LL);
        set.SQLInsert(Db(), set.GetTableName());
        return set.m_entitySetId;
    }

    // A scan as the controller starts it: the Scans row with the highest id
    // (fixed by a marker row), its rule, its sets and the File subscan.
    long long StartScan(int type, const std::vector<std::pair<std::string, long long>>& setIds = {})
    {
        return OrvTest::StartScan(Db(), type, "File", {1}, setIds);
    }

    std::unique_ptr<CSqlSubscan> Load(long long subscanId)
    {
        std::unique_ptr<CSqlSubscan> row(new CSqlSubscan);
        row->m_subscanId = subscanId;
        EXPECT_TRUE(row->SQLLoad(Db(), CSqlSubscans::ElementName()));
        return row;
    }

    // Runs one scanner over the stored subscan row to its end; the
    // controller's hint is its current highest id (as after a restart).
    std::unique_ptr<TestScanner> Run(long long subscanId, const World& world,
                                     const std::function<void(TestScanner&)>& configure = {})
    {
        std::unique_ptr<TestScanner> scanner(new TestScanner(dom, world));
        scanner->SetSubscan(*Load(subscanId));
        scanner->SetHighestEntityIdAtStartOfScan(Scalar("SELECT MAX(entityId) FROM Entitys;"));
        if (configure) configure(*scanner);
        EXPECT_TRUE(scanner->start());
        scanner->join();
        return scanner;
    }

    // Runs a scan of type to its end, resuming after each stop; returns the
    // events committed over all runs.
    std::vector<std::string> Scan(int type, const World& world,
                                  const std::vector<std::pair<std::string, long long>>& setIds = {},
                                  const std::function<void(TestScanner&)>& configure = {})
    {
        const long long id = StartScan(type, setIds);
        std::vector<std::string> events;
        for (int run = 0; run < 20 && Load(id)->m_scanStep != S::StepFinished; ++run) {
            auto scanner = Run(id, world, run == 0 ? configure : std::function<void(TestScanner&)>());
            EXPECT_FALSE(scanner->WasAborted());
            events.insert(events.end(), scanner->committedEvents.begin(), scanner->committedEvents.end());
        }
        EXPECT_EQ(Load(id)->m_scanStep, S::StepFinished);
        std::sort(events.begin(), events.end());
        return events;
    }

    // The current versions of the File type, as set|key|name=value,...
    // sorted; and the chain invariants every finished scan leaves.
    std::vector<std::string> Current()
    {
        std::vector<std::string> rows;
        wxSQLite3ResultSet r = Db().ExecuteQuery(
            "SELECT e.entitySetId, e.keyCanonical, group_concat(a.name || '=' || a.value, ',') FROM Entitys "
            "e "
            "LEFT JOIN (SELECT * FROM Attributes ORDER BY name) a ON a.entityId=e.entityId WHERE "
            "e.entityType='File' AND e.supercededBy ISNULL GROUP BY e.entityId ORDER BY 1,2;");
        while (r.NextRow())
            rows.push_back(r.GetAsString(0).utf8_string() + "|" + r.GetAsString(1).utf8_string() + "|" +
                           r.GetAsString(2).utf8_string());
        return rows;
    }
    // What Current() must be for world.
    static std::vector<std::string> Oracle(const World& world)
    {
        std::vector<std::string> rows;
        for (const auto& set : world)
            for (const auto& key : set.second) {
                std::map<std::string, std::string> values;
                for (const auto& a : key.second.attributes)
                    values[CIntegrityScanThread::TrimAttributeName(wxString::FromUTF8(a.first))
                               .utf8_string()] = a.second;
                if (!key.second.content.empty()) {
                    unsigned char digest[32];
                    unsigned int length = 0;
                    EVP_Digest(key.second.content.data(), key.second.content.size(), digest, &length,
                               EVP_sha256(), nullptr);
                    values["sha256"] =
                        CIntegrityScanThreadHex(std::string(reinterpret_cast<char*>(digest), length));
                }
                std::string line = std::to_string(set.first) + "|" + key.first + "|";
                bool first = true;
                for (const auto& v : values) {
                    line += (first ? "" : ",") + v.first + "=" + v.second;
                    first = false;
                }
                rows.push_back(line);
            }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    static std::string CIntegrityScanThreadHex(const std::string& raw)
    {
        static const char kDigits[] = "0123456789abcdef";
        std::string text;
        for (unsigned char c : raw) {
            text += kDigits[c >> 4];
            text += kDigits[c & 15];
        }
        return text;
    }
    void ExpectSoundChain(const char* what)
    {
        EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE supercededBy=0;"), 0) << what;
        EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='File' AND supercededBy>0 AND "
                         "supercededBy<=entityId;"),
                  0)
            << what << ": a chain points backwards";
        EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='File' AND (attributeHash ISNULL OR "
                         "attributeHash=zeroblob(20));"),
                  0)
            << what << ": versions without their digest";
        EXPECT_EQ(
            Scalar("SELECT count(*) FROM Attributes WHERE entityId NOT IN (SELECT entityId FROM Entitys);"),
            0)
            << what << ": attributes of deleted versions";
    }
    // The deprecation events as "first-last", in id order.
    std::vector<std::string> Ranges()
    {
        std::vector<std::string> ranges;
        wxSQLite3ResultSet r = Db().ExecuteQuery(
            "SELECT wasEntity, isEntity, status, severity, recorded>0 FROM IntegrityEvents WHERE change=5 "
            "ORDER BY "
            "integrityEventId;");
        while (r.NextRow()) {
            EXPECT_EQ(r.GetInt(2), -1);
            EXPECT_EQ(r.GetInt(3), 1);
            EXPECT_EQ(r.GetInt(4), 1);
            ranges.push_back(r.GetAsString(0).utf8_string() + "-" + r.GetAsString(1).utf8_string());
        }
        return ranges;
    }
    std::string AgentEvents() { return OrvTest::ReadFile(dir / "work/agent_events.jsonl"); }
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    OrvTest::TempDir dir;
    OrvCore::CDom dom;
    std::unique_ptr<OrvTest::Controller> controller;
    long long set1 = 0, set2 = 0;
};

}  // namespace

// The steps each scan type walks through, and where the row ends.
TEST_F(ScannerSteps, StepSequencesOfEachScanType)
{
    const World world{{1, {{"/a", Value("1")}}}};
    struct Case
    {
        const char* name;
        int type;
        std::vector<int> steps;
        int storedStep;
        bool aborted;
    } cases[] = {
        {"baseline", S::ScanBaseline, {0, 100000, 200000, 300000, 400000}, S::StepFinished, false},
        {"incremental", S::ScanIncremental, {0, 100000, 200000, 300000, 400000}, S::StepFinished, false},
        {"pseudo-realtime",
         S::ScanPseudoRealtime,
         {0, 100000, 200000, 300000, 400000},
         S::StepFinished,
         false},
        // Nothing recorded for the type: the real-time step finds no change and the subscan ends.
        {"realtime", S::ScanRealtime, {0, 250000, 400000}, S::StepFinished, false},
    };
    for (const Case& c : cases) {
        const long long id = StartScan(c.type, {{"File", set1}});
        auto scanner = Run(id, World{{set1, world.at(1)}});
        EXPECT_EQ(scanner->steps, c.steps) << c.name;
        const auto row = Load(id);
        EXPECT_EQ(row->m_scanStep, c.storedStep) << c.name;
        EXPECT_EQ(scanner->WasAborted(), c.aborted) << c.name;
        EXPECT_EQ(scanner->ReachedFinished(), !c.aborted) << c.name;
        EXPECT_EQ(row->IsAttributeNull(&row->m_endTime), c.aborted) << c.name << ": endTime";
        EXPECT_TRUE(row->IsAttributeNull(&row->m_checkpointInfo)) << c.name;
    }
}

// A finished row: the scanner stamps endTime and exits without a step.
TEST_F(ScannerSteps, FinishedSubscanStampsEndTimeAndExits)
{
    const long long id = StartScan(S::ScanIncremental);
    Db().ExecuteUpdate(wxString::Format("UPDATE Subscans SET scanStep=999999999 WHERE subscanId=%lld;", id));
    auto scanner = Run(id, World{});
    EXPECT_TRUE(scanner->steps.empty());
    EXPECT_FALSE(scanner->WasAborted());
    EXPECT_TRUE(scanner->ReachedFinished());
    const auto row = Load(id);
    EXPECT_FALSE(row->IsAttributeNull(&row->m_endTime));
    EXPECT_GT(row->m_endTime, 0);
}

// An unknown step, or a scan row that is missing, aborts the subscan as a
// failure the controller sees: the stored step stays (never reported as
// finished) and agent event 3010 says so.
TEST_F(ScannerSteps, AbortIsAFailureNotACompletedScan)
{
    struct Case
    {
        const char* name;
        int step;
        bool dropScanRow;
    } cases[] = {{"unknown step 123", 123, false}, {"missing scan row", 0, true}};
    for (const Case& c : cases) {
        const long long subscanId = StartScan(S::ScanIncremental);
        const long long scanId = Load(subscanId)->m_scanId;
        Db().ExecuteUpdate(
            wxString::Format("UPDATE Subscans SET scanStep=%d WHERE subscanId=%lld;", c.step, subscanId));
        if (c.dropScanRow)
            Db().ExecuteUpdate(wxString::Format("DELETE FROM Scans WHERE scanId=%lld;", scanId));
        const size_t before = Count(AgentEvents(), "File scan aborted");
        auto scanner = Run(subscanId, World{});
        EXPECT_TRUE(scanner->WasAborted()) << c.name;
        EXPECT_FALSE(scanner->ReachedFinished()) << c.name;
        const auto row = Load(subscanId);
        EXPECT_EQ(row->m_scanStep, c.step) << c.name;
        EXPECT_TRUE(row->IsAttributeNull(&row->m_endTime)) << c.name;
        const std::string events = AgentEvents();
        EXPECT_EQ(Count(events, "File scan aborted"), before + 1) << c.name;
        EXPECT_NE(events.find("\"code\":3010"), std::string::npos) << c.name;
    }
}

// Unchanged, updated, created, deleted and renamed entities after a
// baseline: the events of the incremental scan and the chain it leaves.
TEST_F(ScannerSteps, ChangeDetectionOverTheChain)
{
    const std::string c16(16, 'x'), c17(17, 'y');
    struct Case
    {
        const char* name;
        Keys before, after;
        std::vector<std::string> events;
        long long minimumForRename = 0;  // 0: the default (17 bytes)
    } cases[] = {
        {"unchanged", {{"/a", Value("1")}}, {{"/a", Value("1")}}, {}},
        {"updated", {{"/a", Value("1")}}, {{"/a", Value("2")}}, {"2:/a>/a"}},
        {"created", {{"/a", Value("1")}}, {{"/a", Value("1")}, {"/b", Value("1")}}, {"1:>/b"}},
        {"deleted", {{"/a", Value("1")}, {"/b", Value("1")}}, {{"/a", Value("1")}}, {"3:/b>"}},
        {"renamed, 17 bytes", {{"/a", Value("1", c17)}}, {{"/b", Value("1", c17)}}, {"4:/a>/b"}},
        {"moved, 16 bytes", {{"/a", Value("1", c16)}}, {{"/b", Value("1", c16)}}, {"1:>/b", "3:/a>"}},
        {"renamed, 16 bytes with a minimum of 16",
         {{"/a", Value("1", c16)}},
         {{"/b", Value("1", c16)}},
         {"4:/a>/b"},
         16},
        {"two copies of a vanished entity",
         {{"/a", Value("1", c17)}},
         {{"/b", Value("1", c17)}, {"/c", Value("1", c17)}},
         {"1:>/b", "1:>/c", "3:/a>"}},
        {"copy of an entity that still exists",
         {{"/a", Value("1", c17)}},
         {{"/a", Value("1", c17)}, {"/b", Value("1", c17)}},
         {"1:>/b"}},
    };
    for (const Case& c : cases) {
        Db().ExecuteUpdate("DELETE FROM Entitys;");
        if (c.minimumForRename)
            dom.Set("orp.im.MinContentSizeForRenameDetection", c.minimumForRename);
        else
            dom.SetNil("orp.im.MinContentSizeForRenameDetection");
        const World before{{set1, c.before}}, after{{set1, c.after}};
        EXPECT_TRUE(Scan(S::ScanBaseline, before).empty()) << c.name << ": a baseline reports nothing";
        EXPECT_EQ(Current(), Oracle(before)) << c.name;
        const long long versionsBefore = Scalar("SELECT count(*) FROM Entitys WHERE entityType='File';");
        Db().ExecuteUpdate("DELETE FROM IntegrityEvents;");
        EXPECT_EQ(Scan(S::ScanIncremental, after, {{"File", set1}}), c.events) << c.name;
        // Each decision became one normalized event row of its change kind.
        std::vector<std::string> kinds, rows;
        for (const std::string& e : c.events) kinds.push_back(e.substr(0, 1));
        wxSQLite3ResultSet r = Db().ExecuteQuery(
            "SELECT change FROM IntegrityEvents WHERE entityType='File' AND change BETWEEN 1 AND 4 ORDER BY "
            "1;");
        while (r.NextRow()) rows.push_back(std::to_string(r.GetInt(0)));
        std::sort(kinds.begin(), kinds.end());
        EXPECT_EQ(rows, kinds) << c.name << ": the IntegrityEvents rows";
        EXPECT_EQ(Current(), Oracle(after)) << c.name;
        ExpectSoundChain(c.name);
        if (c.events.empty()) {
            EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='File';"), versionsBefore)
                << c.name << ": an unchanged entity keeps its one version";
        }
    }
    // The update's chain: the old version points to its newer successor.
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE supercededBy=-1 AND entityType='File';"), 0);
}

// A stop in the middle of each step, then a new scanner for the row: the
// same final rows and events as an uninterrupted run. The new scanner is
// given the controller's current highest id, which already counts the rows
// the first run wrote.
TEST_F(ScannerSteps, StopInEachStepThenResumeGivesTheSameRows)
{
    const Keys before{
        {"/a", Value("1")}, {"/b", Value("1")}, {"/c", Value("1")}, {"/d", Value("1")}, {"/e", Value("1")}};
    const Keys after{
        {"/a", Value("1")}, {"/b", Value("2")}, {"/c", Value("1")}, {"/f", Value("1")}, {"/g", Value("1")}};
    const std::vector<std::string> expected{"1:>/f", "1:>/g", "2:/b>/b", "3:/d>", "3:/e>"};
    struct Case
    {
        const char* name;
        int scanType;
        std::string where, at;  // the hook point at which the first run is stopped
        int storedStep;         // the step the stopped run leaves stored
    } cases[] = {
        // The reset and a baseline's post-processing are one transaction
        // each: a stop asked for inside them takes effect after them.
        {"incremental, reset", S::ScanIncremental, "step", "100000", S::StepMatchEntities},
        {"incremental, matching", S::ScanIncremental, "match", "/c", S::StepMatchEntities},
        {"incremental, gathering", S::ScanIncremental, "gather", "/c", S::StepGatherAttributeValues},
        {"incremental, post-processing", S::ScanIncremental, "event", "3:/d>", S::StepPostProcessing},
        {"baseline, gathering", S::ScanBaseline, "gather", "/c", S::StepGatherAttributeValues},
        {"baseline, post-processing", S::ScanBaseline, "step", "400000", S::StepFinished},
    };
    for (const Case& c : cases) {
        Db().ExecuteUpdate("DELETE FROM Entitys;");
        Scan(S::ScanBaseline, World{{set1, before}});
        const World world{{set1, after}};
        const long long id = StartScan(c.scanType, {{"File", set1}});
        auto first = Run(id, world, [&](TestScanner& s) {
            TestScanner* self = &s;
            s.hook = [self, c](const std::string& where, const std::string& at) {
                if (where == c.where && at == c.at) self->requestExit();
            };
        });
        EXPECT_FALSE(first->WasAborted()) << c.name;
        EXPECT_EQ(Load(id)->m_scanStep, c.storedStep) << c.name << ": a stop stores no later step";
        std::vector<std::string> events = first->committedEvents;
        auto second = Run(id, world);
        EXPECT_FALSE(second->WasAborted()) << c.name;
        EXPECT_TRUE(second->ReachedFinished()) << c.name;
        events.insert(events.end(), second->committedEvents.begin(), second->committedEvents.end());
        std::sort(events.begin(), events.end());
        if (c.scanType == S::ScanIncremental) {
            EXPECT_EQ(events, expected) << c.name;
        }
        EXPECT_EQ(Current(), Oracle(world)) << c.name;
        ExpectSoundChain(c.name);
        if (c.scanType == S::ScanBaseline) {
            EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='File' AND supercededBy ISNULL;"),
                      static_cast<long long>(after.size()))
                << c.name << ": a resumed baseline keeps its own rows";
        }
    }
}

// A database error rolls back every key since the last commit: the scanner
// reloads its checkpoint from the stored row and redoes them all.
TEST_F(ScannerSteps, RollbackRedoesEveryKeySinceTheLastCommit)
{
    Scan(S::ScanBaseline, World{{set1, {{"/a", Value("1")}, {"/b", Value("1")}, {"/c", Value("1")}}}});
    const World world{
        {set1, {{"/a", Value("2")}, {"/b", Value("2")}, {"/c", Value("2")}, {"/d", Value("1")}}}};
    const size_t before = Count(AgentEvents(), "scanner accessing si.db for /c");
    const auto events = Scan(S::ScanIncremental, world, {{"File", set1}}, [](TestScanner& s) {
        s.commitInterval = 60000;  // /a, /b and /c share one transaction
        s.failOnceAt = "/c";
    });
    EXPECT_EQ(events, (std::vector<std::string>{"1:>/d", "2:/a>/a", "2:/b>/b", "2:/c>/c"}));
    EXPECT_EQ(Current(), Oracle(world));
    ExpectSoundChain("after the retry");
    EXPECT_EQ(Count(AgentEvents(), "scanner accessing si.db for /c"), before + 1);
}

// More keys than gathering reads at once, some in two sets (two rows of one
// key): an uninterrupted incremental scan, one with a database error in the
// middle of a read batch (rolled back over several keys and redone), and one
// stopped in gathering and resumed all end with the same rows and events.
TEST_F(ScannerSteps, ManyKeysAcrossReadBatchesGiveTheSameResultHoweverInterrupted)
{
    auto name = [](int i) {
        char text[16];
        snprintf(text, sizeof text, "/k%03d", i);
        return std::string(text);
    };
    Keys before1, before2, after1, after2;
    for (int i = 0; i < 100; ++i) {
        if (i % 11 != 5) before1[name(i)] = Value("1");
        if (i % 3 == 0) before2[name(i)] = Value("1");
        if (i % 13 != 7) after1[name(i)] = Value(i % 7 == 0 ? "2" : "1");
        if (i % 3 == 0) after2[name(i)] = Value(i % 7 == 0 ? "2" : "1");  // a key has one value
    }
    const World before{{set1, before1}, {set2, before2}}, after{{set1, after1}, {set2, after2}};
    struct Case
    {
        const char* name;
        std::string failOnceAt, stopAt;
    } cases[] = {
        {"uninterrupted", "", ""},
        {"a database error in the middle of a batch", name(45), ""},
        {"stopped in gathering", "", name(70)},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        Db().ExecuteUpdate("DELETE FROM Entitys;");
        Scan(S::ScanBaseline, before);
        ASSERT_EQ(Current(), Oracle(before)) << c.name;
        const auto events =
            Scan(S::ScanIncremental, after, {{"File", set1}, {"File", set2}}, [&c](TestScanner& s) {
                s.commitInterval = 60000;  // many keys share one transaction
                s.failOnceAt = c.failOnceAt;
                TestScanner* self = &s;
                const std::string stopAt = c.stopAt;
                if (!stopAt.empty())
                    s.hook = [self, stopAt](const std::string& where, const std::string& at) {
                        if (where == "gather" && at == stopAt) self->requestExit();
                    };
            });
        if (expected.empty()) {
            expected = events;
            EXPECT_GT(expected.size(), 20u);
        }
        EXPECT_EQ(events, expected) << c.name;
        EXPECT_EQ(Current(), Oracle(after)) << c.name;
        ExpectSoundChain(c.name);
    }
}

// Change detection reads the versions of a read batch of keys in one query
// and runs the statements of unchanged versions together before each commit.
// From the same si.db it must leave exactly the rows, ids and events of
// deciding one key at a time: batches that mix unchanged, changed, new, gone
// and renamed keys, keys in two sets, rows an interrupted scan left behind
// (a chain pointing backwards, a version without digest, a second current
// version, a gone one), a commit after every key or one for all, the hook
// leaving old versions as stored or touching them, and a stop or a database
// error in the middle of a batch.
TEST_F(ScannerSteps, BatchedVersionDecisionsLeaveTheRowsOfPerKeyDecisions)
{
    auto name = [](const char* prefix, int i) {
        char text[16];
        snprintf(text, sizeof text, "/%s%03d", prefix, i);
        return std::string(text);
    };
    auto content = [](int i, int version) {
        return "content of key " + std::to_string(i) + ", version " + std::to_string(version);
    };
    Keys before1, before2, after1, after2;
    for (int i = 0; i < 100; ++i) {
        const bool hasContent = i % 4 == 0 || i % 17 == 3;
        const Served was = Value("1", hasContent ? content(i, 1) : std::string());
        const Served is =
            Value(i % 7 == 0 ? "2" : "1", hasContent ? content(i, i % 9 == 0 ? 2 : 1) : std::string());
        if (i % 11 != 5) before1[name("k", i)] = was;
        if (i % 3 == 0) before2[name("k", i)] = was;
        if (i % 17 == 3) {  // moved: same content under another name
            after1[name("r", i)] = was;
            continue;
        }
        if (i % 13 != 7) after1[name("k", i)] = is;
        if (i % 3 == 0) after2[name("k", i)] = is;
    }
    const World before{{set1, before1}, {set2, before2}}, after{{set1, after1}, {set2, after2}};

    // The same starting state for every run: fresh ids, a baseline, then the
    // rows an interrupted scan leaves behind.
    auto prepare = [&] {
        for (const char* table : {"Entitys", "Attributes", "IntegrityEvents"})
            Db().ExecuteUpdate(wxString::Format("DELETE FROM %s;", table));
        Db().ExecuteUpdate("DELETE FROM sqlite_sequence WHERE name IN ('Entitys','IntegrityEvents');");
        Scan(S::ScanBaseline, before);
        for (int i = 0; i < 100; i += 5) {
            const std::string key = name("k", i);
            if (!after1.count(key)) continue;  // left behind at a key the scan meets again
            const char* superceded[] = {"1", "NULL", "NULL", "-1"};
            const char* hash[] = {"x'01'", "NULL", "x'02'", "x'03'"};
            const int kind = (i / 5) % 4;
            Db().ExecuteUpdate(
                wxString::Format("INSERT INTO Entitys "
                                 "(entityType,entitySetId,integrityRuleId,integrityRuleSeverity,keyCanonical,"
                                 "key,whenScanned,attributeHash,supercededBy,eventDropped) VALUES "
                                 "('File',%lld,1,0,'%s','%s',0,%s,"
                                 "%s,0);",
                                 set1, key, key, hash[kind], superceded[kind]));
            const long long id = Db().GetLastRowId().GetValue();
            Db().ExecuteUpdate(wxString::Format(
                "INSERT INTO Attributes (entityId,name,value) VALUES (%lld,'size','9');", id));
            if (kind == 0)  // a chain pointing back to itself
                Db().ExecuteUpdate(
                    wxString::Format("UPDATE Entitys SET supercededBy=%lld WHERE entityId=%lld;", id, id));
        }
    };
    // Every row but the scan times.
    auto dump = [&] {
        std::vector<std::string> rows;
        const char* queries[] = {
            "SELECT 'E', entityId, entityType, entitySetId, integrityRuleId, keyCanonical, "
            "hex(attributeHash), "
            "supercededBy, eventDropped FROM Entitys ORDER BY entityId;",
            "SELECT 'A', entityId, attributeId, name, value, friendlyValue, internalValue FROM Attributes "
            "ORDER BY "
            "1,2,3,4;",
            "SELECT 'I', status, integrityRuleId, change, severity, wasEntity, isEntity, entityType, key, "
            "description FROM IntegrityEvents ORDER BY 2,3,4,5,6,7,8,9,10;"};
        for (const char* query : queries) {
            wxSQLite3ResultSet r = Db().ExecuteQuery(query);
            while (r.NextRow()) {
                std::string line;
                for (int c = 0; c < r.GetColumnCount(); ++c)
                    line += (r.IsNull(c) ? std::string("NULL") : r.GetAsString(c).utf8_string()) + "|";
                rows.push_back(line);
            }
        }
        return rows;
    };

    struct Case
    {
        const char* name;
        bool batched;
        std::string stopAt, failOnceAt;
        size_t maxHeldBack;  // 0: the scanner's own bound
    } cases[] = {
        {"one key at a time", false, "", "", 0},
        {"batched", true, "", "", 0},
        {"batched, stopped in the middle of a batch", true, name("k", 45), "", 0},
        {"batched, a database error in the middle of a batch", true, "", name("k", 50), 0},
        {"batched, held-back writes run every 3 keys", true, "", "", 3},
        {"batched, held-back writes run every 3 keys, stopped", true, name("k", 45), "", 3},
    };
    for (unsigned interval : {0u, 60000u})
        for (bool touchOld : {false, true}) {
            std::vector<std::string> expected;
            std::vector<std::string> expectedEvents;
            for (const Case& c : cases) {
                const std::string what = std::string(c.name) +
                                         (interval ? ", one commit" : ", a commit per key") +
                                         (touchOld ? ", old versions touched" : ", old versions as stored");
                SCOPED_TRACE(what);
                prepare();
                const long long id = StartScan(S::ScanIncremental, {{"File", set1}, {"File", set2}});
                std::vector<std::string> events;
                bool stopped = false;
                for (int run = 0; run < 5 && Load(id)->m_scanStep != S::StepFinished; ++run) {
                    auto scanner = Run(id, after, [&](TestScanner& s) {
                        s.SetBatchedVersionDecisions(c.batched);
                        if (c.maxHeldBack) s.SetMaxHeldBackVersionWrites(c.maxHeldBack);
                        s.commitInterval = interval;
                        s.touchOldWhenUnchanged = touchOld;
                        if (run > 0) return;
                        s.failOnceAt = c.failOnceAt;
                        TestScanner* self = &s;
                        const std::string stopAt = c.stopAt;
                        if (!stopAt.empty())
                            s.hook = [self, stopAt, &stopped](const std::string& where,
                                                              const std::string& at) {
                                if (where == "gather" && at == stopAt) {
                                    stopped = true;
                                    self->requestExit();
                                }
                            };
                    });
                    EXPECT_FALSE(scanner->WasAborted());
                    events.insert(events.end(), scanner->committedEvents.begin(),
                                  scanner->committedEvents.end());
                }
                ASSERT_EQ(Load(id)->m_scanStep, S::StepFinished);
                EXPECT_EQ(stopped, !c.stopAt.empty());
                std::sort(events.begin(), events.end());
                EXPECT_EQ(Current(), Oracle(after));
                ExpectSoundChain(what.c_str());
                if (expected.empty()) {
                    expected = dump();
                    expectedEvents = events;
                    EXPECT_GT(events.size(), 30u);
                    continue;
                }
                EXPECT_EQ(dump(), expected);
                EXPECT_EQ(events, expectedEvents);
            }
        }
}

// The retry rule against another connection that holds the write lock.
TEST_F(ScannerSteps, RetryWhileAnotherConnectionHoldsTheWriteLock)
{
    struct Case
    {
        const char* name;
        int failuresBeforeRelease;  // 0: hold until the scanner gives up
        bool aborted;
    } cases[] = {{"released after two failures", 2, false}, {"held until the scanner gives up", 0, true}};
    for (const Case& c : cases) {
        Db().ExecuteUpdate("DELETE FROM Entitys;");
        const World world{{set1, {{"/a", Value("1")}, {"/b", Value("1")}, {"/c", Value("1")}}}};
        const long long id = StartScan(S::ScanBaseline);
        const std::string eventLog = dir / "work/agent_events.jsonl";
        const size_t before = Count(AgentEvents(), "scanner accessing si.db for");

        std::mutex m;
        std::condition_variable cv;
        bool locked = false, release = false;
        std::atomic<bool> scannerEnded{false};
        std::thread competitor, watcher;
        auto scanner = Run(id, world, [&](TestScanner& s) {
            TestScanner* self = &s;
            s.onCommit = [&, self] {
                // After the first key of gathering is committed: another
                // connection takes the write lock before the next key.
                if (self->GetScanStep() != S::StepGatherAttributeValues || competitor.joinable()) return;
                competitor = std::thread([&] {
                    wxSQLite3Database other;
                    other.Open(wxString::FromUTF8(dir / "si.db"));
                    other.SetBusyTimeout(5000);
                    other.ExecuteUpdate("BEGIN IMMEDIATE;");
                    {
                        std::lock_guard<std::mutex> lock(m);
                        locked = true;
                    }
                    cv.notify_all();
                    std::unique_lock<std::mutex> lock(m);
                    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
                    other.ExecuteUpdate("COMMIT;");
                    other.Close();
                });
                std::unique_lock<std::mutex> lock(m);
                cv.wait_for(lock, std::chrono::seconds(10), [&] { return locked; });
            };
            s.hook = [&](const std::string&, const std::string&) {};
            if (c.failuresBeforeRelease) {
                // A watcher releases the lock once the scanner has failed that often.
                watcher = std::thread([&, before] {
                    OrvTest::WaitFor(
                        [&] {
                            return scannerEnded.load() ||
                                   Count(OrvTest::ReadFile(eventLog), "scanner accessing si.db for") >=
                                       before + c.failuresBeforeRelease;
                        },
                        std::chrono::seconds(20));
                    std::lock_guard<std::mutex> lock(m);
                    release = true;
                    cv.notify_all();
                });
            }
        });
        scannerEnded = true;
        if (watcher.joinable()) watcher.join();
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        if (competitor.joinable()) competitor.join();
        const size_t failures = Count(AgentEvents(), "scanner accessing si.db for") - before;
        EXPECT_EQ(scanner->WasAborted(), c.aborted) << c.name;
        if (c.aborted) {
            EXPECT_EQ(failures, 5u) << c.name;
            EXPECT_EQ(Load(id)->m_scanStep, S::StepGatherAttributeValues) << c.name;
        } else {
            EXPECT_GE(failures, static_cast<size_t>(c.failuresBeforeRelease)) << c.name;
            EXPECT_TRUE(scanner->ReachedFinished()) << c.name;
            EXPECT_EQ(Current(), Oracle(world)) << c.name;
        }
    }
}

// An incremental scan of some sets: the other sets are neither rescanned nor
// judged. Set ids are per type (a Directory set listed with the same scan
// is not a File set), rows left awaiting confirmation by an interrupted scan
// of other sets are not reported deleted, and the version of another set is
// never taken for an entity's former self.
TEST_F(ScannerSteps, IncrementalScanJudgesOnlyItsOwnSets)
{
    const std::string c17(17, 'z');
    const World before{{set1, {{"/a", Value("1")}, {"/m", Value("1", c17)}}}, {set2, {{"/x", Value("1")}}}};
    Scan(S::ScanBaseline, before);

    // An incremental scan of set2 that stops after its reset: set2's versions await confirmation.
    {
        const long long id = StartScan(S::ScanIncremental, {{"File", set2}});
        auto stopped = Run(id, before, [](TestScanner& s) {
            TestScanner* self = &s;
            s.hook = [self](const std::string& where, const std::string& at) {
                if (where == "step" && at == "200000") self->requestExit();
            };
        });
        ASSERT_EQ(Load(id)->m_scanStep, S::StepMatchEntities);
        ASSERT_EQ(Scalar(wxString::Format(
                             "SELECT count(*) FROM Entitys WHERE supercededBy=0 AND entitySetId=%lld;", set2)
                             .utf8_string()),
                  1);
    }

    // Now set1 changes (/a updated, /m moved to set2's /n) and set2's /x
    // changes too, but the scan covers set2 as a Directory set and set1 as a
    // File set: only set1 is scanned and judged.
    const World after{{set1, {{"/a", Value("2")}}}, {set2, {{"/x", Value("2")}, {"/n", Value("1", c17)}}}};
    const auto events = Scan(S::ScanIncremental, after, {{"File", set1}, {"Directory", set2}});
    EXPECT_EQ(events, (std::vector<std::string>{"2:/a>/a", "3:/m>"}));
    // set2 untouched: its one version still awaits the interrupted scan.
    EXPECT_EQ(
        Scalar(wxString::Format("SELECT count(*) FROM Entitys WHERE entitySetId=%lld;", set2).utf8_string()),
        1);
    EXPECT_EQ(
        Scalar(
            wxString::Format("SELECT supercededBy FROM Entitys WHERE entitySetId=%lld;", set2).utf8_string()),
        0);

    // Then set2 alone: /n has /m's content, but /m was a version of set1, so /n is new.
    const auto events2 = Scan(S::ScanIncremental, after, {{"File", set2}});
    EXPECT_EQ(events2, (std::vector<std::string>{"1:>/n", "2:/x>/x"}));
    EXPECT_EQ(Current(), Oracle(after));
    ExpectSoundChain("after both sets");
}

// Unchanged: the hook gets (old, new) and what it changes is kept on the
// surviving old version; the new version and its attributes are gone.
TEST_F(ScannerSteps, UnchangedEntityKeepsTheOldVersionUpdated)
{
    const World world{{set1, {{"/a", Value("1")}}}};
    Scan(S::ScanBaseline, world);
    const long long oldId = Scalar("SELECT entityId FROM Entitys WHERE keyCanonical='/a';");
    const long long oldScanned = Scalar("SELECT whenScanned FROM Entitys WHERE keyCanonical='/a';");
    const long long id = StartScan(S::ScanIncremental, {{"File", set1}});
    Db().ExecuteUpdate(wxString::Format("UPDATE Entitys SET whenScanned=%lld WHERE entityId=%lld;",
                                        oldScanned - 1000, oldId));
    auto scanner = Run(id, world);
    ASSERT_EQ(scanner->unchanged.size(), 1u);
    EXPECT_EQ(scanner->unchanged[0].first, oldId);
    EXPECT_GT(scanner->unchanged[0].second, oldId);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE keyCanonical='/a';"), 1);
    EXPECT_EQ(Scalar("SELECT entityId FROM Entitys WHERE keyCanonical='/a' AND supercededBy ISNULL;"), oldId);
    EXPECT_GE(Scalar("SELECT whenScanned FROM Entitys WHERE keyCanonical='/a';"), oldScanned)
        << "the surviving version was not updated";
    EXPECT_EQ(Scalar(wxString::Format("SELECT count(*) FROM Attributes WHERE entityId=%lld;",
                                      scanner->unchanged[0].second)
                         .utf8_string()),
              0);
    EXPECT_TRUE(scanner->committedEvents.empty());
}

// The rows an incremental scan leaves, column by column: an unchanged key
// leaves exactly the rows it found (its new version and that version's
// attributes gone, the old one current again, only whenScanned moved by the
// hook), and the versions it keeps carry their stored digest and scan time,
// also where one key is unchanged in one set and changed in another.
TEST_F(ScannerSteps, IncrementalLeavesExactlyTheRowsOfEachDecision)
{
    auto rows = [&](const std::string& sql) {
        std::vector<std::string> out;
        wxSQLite3ResultSet r = Db().ExecuteQuery(wxString::FromUTF8(sql));
        while (r.NextRow()) {
            std::string line;
            for (int i = 0; i < r.GetColumnCount(); ++i)
                line += (i ? "|" : "") + (r.IsNull(i) ? std::string("NULL") : r.GetAsString(i).utf8_string());
            out.push_back(line);
        }
        return out;
    };
    const std::string entitys =
        "SELECT entityId,entityType,entitySetId,integrityRuleId,integrityRuleSeverity,keyCanonical,key,"
        "hex(attributeHash),supercededBy,eventDropped FROM Entitys WHERE entityType='File' ";
    const std::string attributes = "SELECT * FROM Attributes ";
    const World before{{set1, {{"/a", Value("1")}, {"/b", Value("1")}, {"/s", Value("1")}}},
                       {set2, {{"/s", Value("1")}}}};
    Scan(S::ScanBaseline, before);
    const std::vector<std::string> entitysBefore = rows(entitys + "ORDER BY entityId;"),
                                   attributesBefore =
                                       rows(attributes + "ORDER BY entityId, name, attributeId;");
    const long long highest = Scalar("SELECT MAX(entityId) FROM Entitys;");
    const long long scannedBefore = Scalar("SELECT MAX(whenScanned) FROM Entitys WHERE entityType='File';");

    struct Case
    {
        const char* name;
        World after;
        std::vector<std::string> events;
        std::vector<std::string> changed;  // keys of set1 with a new version
    } cases[] = {
        {"all unchanged", before, {}, {}},
        {"one updated, one created, the rest unchanged",
         {{set1, {{"/a", Value("1")}, {"/b", Value("2")}, {"/c", Value("1")}, {"/s", Value("1")}}},
          {set2, {{"/s", Value("1")}}}},
         {"1:>/c", "2:/b>/b"},
         {"/b", "/c"}},
    };
    const std::vector<std::string> scannedBeforeRows =
        rows("SELECT entityId, whenScanned FROM Entitys WHERE entityType='File' ORDER BY entityId;");
    for (const bool touch : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(touch ? "the hook updates the old version" : "the hook leaves the old version");
            Db().ExecuteUpdate(wxString::Format("DELETE FROM Entitys WHERE entityId>%lld;", highest));
            if (!touch) {
                // Back to the baseline's scan times.
                for (const std::string& line : scannedBeforeRows) {
                    const size_t bar = line.find('|');
                    Db().ExecuteUpdate(
                        wxString::FromUTF8("UPDATE Entitys SET whenScanned=" + line.substr(bar + 1) +
                                           " WHERE entityId=" + line.substr(0, bar) + ";"));
                }
            }
            Db().ExecuteUpdate("UPDATE Entitys SET supercededBy=NULL WHERE entityType='File';");
            Db().ExecuteUpdate("DELETE FROM IntegrityEvents;");
            ASSERT_EQ(rows(entitys + "ORDER BY entityId;"), entitysBefore) << c.name;
            EXPECT_EQ(Scan(S::ScanIncremental, c.after, {{"File", set1}, {"File", set2}},
                           [touch](TestScanner& scanner) { scanner.touchOldWhenUnchanged = touch; }),
                      c.events)
                << c.name;
            EXPECT_EQ(Current(), Oracle(c.after)) << c.name;
            ExpectSoundChain(c.name);
            // The versions kept: one new row per changed key, with its digest,
            // its scan time and its attributes; nothing else was added.
            const std::string fresh = "entityId>" + std::to_string(highest);
            EXPECT_EQ(rows("SELECT keyCanonical FROM Entitys WHERE entityType='File' AND " + fresh +
                           " AND attributeHash<>zeroblob(20) AND supercededBy ISNULL AND whenScanned>=" +
                           std::to_string(scannedBefore) + " ORDER BY keyCanonical;"),
                      c.changed)
                << c.name;
            EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='File' AND " + fresh + ";"),
                      static_cast<long long>(c.changed.size()))
                << c.name;
            EXPECT_EQ(Scalar("SELECT count(*) FROM Attributes WHERE " + fresh + ";"),
                      2 * static_cast<long long>(c.changed.size()))
                << c.name;
            // The rows that were there: as found, but for the replaced version's
            // link to its successor.
            std::vector<std::string> expected = entitysBefore;
            for (std::string& line : expected)
                if (!c.changed.empty() &&
                    line.find("|File|" + std::to_string(set1) + "|") != std::string::npos &&
                    line.find("|/b|/b|") != std::string::npos)
                    line.replace(
                        line.rfind("|NULL|"), 6,
                        "|" +
                            std::to_string(Scalar(
                                "SELECT entityId FROM Entitys WHERE keyCanonical='/b' AND " + fresh + ";")) +
                            "|");
            EXPECT_EQ(rows(entitys + "AND entityId<=" + std::to_string(highest) + " ORDER BY entityId;"),
                      expected)
                << c.name;
            EXPECT_EQ(rows(attributes + "WHERE entityId<=" + std::to_string(highest) +
                           " ORDER BY entityId, name, attributeId;"),
                      attributesBefore)
                << c.name;
            if (touch) {
                EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='File' AND entityId<=" +
                                 std::to_string(highest) + " AND supercededBy ISNULL AND whenScanned<" +
                                 std::to_string(scannedBefore) + ";"),
                          0)
                    << c.name << ": the surviving versions were updated by the hook";
            } else {
                EXPECT_EQ(
                    rows("SELECT entityId, whenScanned FROM Entitys WHERE entityType='File' AND entityId<=" +
                         std::to_string(highest) + " ORDER BY entityId;"),
                    scannedBeforeRows)
                    << c.name << ": versions the hook left keep their scan time";
            }
        }
}

// Rows an interrupted scan left behind (a chain pointing backwards, a
// version without digest) are deleted with their attributes when the key is
// next scanned; a later current version is left alone.
TEST_F(ScannerSteps, ArtifactsAreCleanedWhenTheKeyIsNextScanned)
{
    const World world{{set1, {{"/a", Value("1")}}}};
    Scan(S::ScanBaseline, world);
    auto artifact = [&](const char* supercededBy, const char* hash) {
        Db().ExecuteUpdate(
            wxString::Format("INSERT INTO Entitys "
                             "(entityType,entitySetId,integrityRuleId,integrityRuleSeverity,keyCanonical,key,"
                             "whenScanned,attributeHash,supercededBy,eventDropped) VALUES "
                             "('File',%lld,1,0,'/a','/a',0,%s,%s,0);",
                             set1, hash, supercededBy));
        const long long id = Db().GetLastRowId().GetValue();
        Db().ExecuteUpdate(
            wxString::Format("INSERT INTO Attributes (entityId,name,value) VALUES (%lld,'size','9');", id));
        return id;
    };
    const long long backwards = artifact("1", "x'01'");  // supercededBy below its own id
    Db().ExecuteUpdate(
        wxString::Format("UPDATE Entitys SET supercededBy=%lld WHERE entityId=%lld;", backwards, backwards));
    artifact("NULL", "NULL");          // no digest
    artifact("NULL", "zeroblob(20)");  // the placeholder of a digest never stored
    const auto events = Scan(S::ScanIncremental, world, {{"File", set1}});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE keyCanonical='/a';"), 1);
    EXPECT_EQ(Current(), Oracle(world));
    ExpectSoundChain("after cleaning");
}

// A baseline makes every earlier current version of its rules obsolete and
// reports the runs of consecutive ids.
TEST_F(ScannerSteps, BaselineDeprecatesEarlierVersionsInRuns)
{
    for (long long id : {3, 4, 5, 9})
        Db().ExecuteUpdate(wxString::Format(
            "INSERT INTO Entitys "
            "(entityId,entityType,entitySetId,integrityRuleId,integrityRuleSeverity,keyCanonical,"
            "key,whenScanned,attributeHash,supercededBy,eventDropped) VALUES "
            "(%lld,'File',%lld,1,0,'/old%lld',"
            "'/old%lld',0,x'01',NULL,0);",
            id, set1, id, id));
    Db().ExecuteUpdate(
        "INSERT INTO Entitys (entityId,entityType,entitySetId,integrityRuleId,integrityRuleSeverity,"
        "keyCanonical,key,whenScanned,attributeHash,supercededBy,eventDropped) VALUES "
        "(7,'File',1,2,0,'/otherRule','/otherRule',0,x'01',NULL,0);");
    const long long id = StartScan(S::ScanBaseline);
    auto scanner = Run(id, World{});
    EXPECT_TRUE(scanner->ReachedFinished());
    EXPECT_EQ(Ranges(), (std::vector<std::string>{"3-5", "9-9"}));
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityId IN (3,4,5,9) AND supercededBy=-1;"), 4);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityId=7 AND supercededBy ISNULL;"), 1)
        << "a version of a rule the scan does not cover";
}

TEST(ScannerHelpers, TrimAttributeNameAndMaxKeyPathDepth)
{
    struct Name
    {
        const char* in;
        const char* out;
    } names[] = {{"monitorSize", "size"},     {"monitorLastModified", "lastModified"},
                 {"monitorSha256", "sha256"}, {"monitor", "monitor"},
                 {"monitorX", "x"},           {"size", "size"}};
    for (const Name& n : names)
        EXPECT_EQ(CIntegrityScanThread::TrimAttributeName(n.in), wxString(n.out)) << n.in;

    struct Depth
    {
        std::vector<const char*> patterns;
        int depth;
    } depths[] = {{{}, INT_MAX},
                  {{"a.conf"}, 1},
                  {{"etc/a.conf", "x/y/z"}, 3},
                  {{"etc/**/a.conf", "x"}, INT_MAX},
                  {{"/etc//a"}, 2}};
    for (const Depth& d : depths) {
        CSqlIncludeExcludePatterns patterns;
        std::string name;
        for (const char* text : d.patterns) {
            auto* pattern = static_cast<CSqlIncludeExcludePattern*>(patterns.CreateListElement());
            pattern->SetAttributeValue(&pattern->m_pattern, wxString(text));
            pattern->OnSQLLoaded();
            patterns.Append(pattern);
            name += std::string(text) + " ";
        }
        EXPECT_EQ(CIntegrityScanThread::MaxKeyPathDepth(patterns), d.depth) << name;
    }
}

// Content moving from one set's key to another set's key is a deletion in
// the one and a creation in the other, never a rename across sets.
TEST_F(ScannerSteps, RenameIsMatchedOnlyWithinTheEntitysSet)
{
    const std::string c17(17, 'q');
    Scan(S::ScanBaseline, World{{set1, {{"/m", Value("1", c17)}}}, {set2, {{"/x", Value("1")}}}});
    const World after{{set1, {}}, {set2, {{"/x", Value("1")}, {"/n", Value("1", c17)}}}};
    EXPECT_EQ(Scan(S::ScanIncremental, after, {{"File", set1}, {"File", set2}}),
              (std::vector<std::string>{"1:>/n", "3:/m>"}));
    EXPECT_EQ(Current(), Oracle(after));
    ExpectSoundChain("after the move");
    // Within one set the same move is a rename.
    const World within{{set1, {}}, {set2, {{"/x", Value("1")}, {"/o", Value("1", c17)}}}};
    EXPECT_EQ(Scan(S::ScanIncremental, within, {{"File", set1}, {"File", set2}}),
              (std::vector<std::string>{"4:/n>/o"}));
}

// The factory: "File" first, nothing else on a vmsafe guest, then the other
// types in order, each only when its scanner is registered in the
// entity-type table; any other type gives null.
TEST(ScannerFactory, CreatesOnlyRegisteredScannersOfKnownTypes)
{
    CEntityType* file = EntityTypeSlots("File");
    CEntityType* directory = EntityTypeSlots("Directory");
    ASSERT_TRUE(file && directory);
    const CEntityType::ScannerFactory savedFile = file->createScanner,
                                      savedDirectory = directory->createScanner;
    file->createScanner = [](const OrvCore::CDom& d) -> CIntegrityScanThread* {
        return new TestScanner(d, World{});
    };
    directory->createScanner = file->createScanner;
    // A known type whose scanner is not registered gets none.
    CEntityType* group = EntityTypeSlots("Group");
    ASSERT_TRUE(group);
    const CEntityType::ScannerFactory savedGroup = group->createScanner;
    group->createScanner = nullptr;
    struct Case
    {
        const char* type;
        bool vmsafeGuest;
        bool created;
    } cases[] = {
        {"File", false, true},      {"file", true, true},       {"Directory", false, true},
        {"DIRECTORY", false, true}, {"Directory", true, false}, {"Group", false, false},
        {"Bogus", false, false},    {"", false, false},
    };
    for (const Case& c : cases) {
        OrvCore::CDom dom = OrvCore::CDom::CreateIsolated();
        dom.Set("orv.mode.vmsafeGuest", c.vmsafeGuest);
        CSqlSubscan subscan;
        subscan.SetAttributeValue(&subscan.m_scanId, 42LL);
        subscan.SetAttributeValue(&subscan.m_entityType, wxString(c.type));
        std::unique_ptr<CIntegrityScanThread> scanner(
            CIntegrityScanThread::CreateIntegrityScanThread(dom, nullptr, subscan));
        EXPECT_EQ(scanner != nullptr, c.created) << c.type << (c.vmsafeGuest ? " on a vmsafe guest" : "");
        if (scanner) {
            EXPECT_EQ(scanner->GetScanId(), 42) << c.type;
            EXPECT_EQ(scanner->GetEntityType(), wxString(c.type)) << c.type;
            EXPECT_FALSE(scanner->wasStarted()) << c.type;
        }
    }
    file->createScanner = savedFile;
    directory->createScanner = savedDirectory;
    group->createScanner = savedGroup;
}

// A pseudo-realtime scan covers the sets with real-time monitoring on; the
// scanner raises "orp.im.scanRunning.File" and "orp.im.scanFinished.File".
TEST_F(ScannerSteps, PseudoRealtimeScansTheRealtimeSetsAndRaisesConditions)
{
    const World before{{set1, {{"/a", Value("1")}}}, {set2, {{"/b", Value("1")}}}};
    Scan(S::ScanBaseline, before);
    Db().ExecuteUpdate(wxString::Format("UPDATE FileSets SET onChange=0 WHERE entitySetId=%lld;", set2));
    unsigned long long running = 0, finished = 0;
    dom.ConditionQuery("orp.im.scanRunning.File", running);
    dom.ConditionQuery("orp.im.scanFinished.File", finished);
    const World after{{set1, {{"/a", Value("2")}}}, {set2, {{"/b", Value("2")}}}};
    EXPECT_EQ(Scan(S::ScanPseudoRealtime, after), (std::vector<std::string>{"2:/a>/a"}));
    unsigned long long runningAfter = 0, finishedAfter = 0;
    EXPECT_TRUE(dom.ConditionQuery("orp.im.scanRunning.File", runningAfter));
    EXPECT_TRUE(dom.ConditionQuery("orp.im.scanFinished.File", finishedAfter));
    EXPECT_EQ(runningAfter, running + 1);
    EXPECT_EQ(finishedAfter, finished + 1);
    EXPECT_EQ(
        Scalar(wxString::Format("SELECT count(*) FROM Entitys WHERE entitySetId=%lld;", set2).utf8_string()),
        1)
        << "a set without real-time monitoring is not rescanned";
}

// The controller's operation over a condition of its own (retired rules):
// ids 3, 4, 5 and 9 give two runs.
TEST_F(ScannerSteps, MarkExistingEntitiesAsDeprecatedWritesOneEventPerRun)
{
    for (long long id : {3, 4, 5, 9, 12})
        Db().ExecuteUpdate(wxString::Format(
            "INSERT INTO Entitys "
            "(entityId,entityType,entitySetId,integrityRuleId,integrityRuleSeverity,keyCanonical,"
            "key,whenScanned,attributeHash,supercededBy,eventDropped) VALUES "
            "(%lld,'File',1,%d,0,'/k%lld','/k%lld',0,"
            "x'01',NULL,0);",
            id, id == 12 ? 8 : 7, id, id));
    EXPECT_EQ(
        controller->MarkExistingEntitiesAsDeprecated(Db(), "[integrityRuleId]=7 AND [supercededBy] ISNULL"),
        4);
    EXPECT_EQ(Ranges(), (std::vector<std::string>{"3-5", "9-9"}));
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE supercededBy=-1;"), 4);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityId=12 AND supercededBy ISNULL;"), 1);
    // Nothing selected: no event.
    EXPECT_EQ(controller->MarkExistingEntitiesAsDeprecated(Db(), "[integrityRuleId]=99"), 0);
    EXPECT_EQ(Ranges().size(), 2u);
}

namespace {
class HelperScanner : public TestScanner
{
  public:
    explicit HelperScanner(const OrvCore::CDom& dom) : TestScanner(dom, World{}) {}
    using CIntegrityScanThread::CompareCheckpointInfoToEntity;
    using CIntegrityScanThread::SortKeys;
};
}  // namespace

// The matching checkpoint "setId:key": a positive result means the key was
// handled before the interruption.
TEST(ScannerHelpers, CompareCheckpointInfoToEntityAndSortKeys)
{
    OrvCore::CDom dom = OrvCore::CDom::CreateIsolated();
    CSqlFileEntitySet set;
    set.m_entitySetId = 5;
    struct Case
    {
        const char* checkpoint;  // null: NULL
        int step;
        const char* key;
        int sign;
    } cases[] = {
        {nullptr, S::StepMatchEntities, "/a", -1},
        {"", S::StepMatchEntities, "/a", -1},
        {"5:/b", S::StepGatherAttributeValues, "/a", -1},
        {"0:/b", S::StepMatchEntities, "/a", 0},
        {"x", S::StepMatchEntities, "/a", 0},
        {"7:/a", S::StepMatchEntities, "/z", 1},
        {"3:/z", S::StepMatchEntities, "/a", -1},
        {"5", S::StepMatchEntities, "/a", 0},
        {"5:", S::StepMatchEntities, "/a", 0},
        {"5:/b", S::StepMatchEntities, "/a", 1},
        {"5:/b", S::StepMatchEntities, "/b", 0},
        {"5:/b", S::StepMatchEntities, "/c", -1},
        {"5:/b/c", S::StepMatchEntities, "/b-c", -1},
    };
    for (const Case& c : cases) {
        HelperScanner scanner(dom);
        CSqlSubscan subscan;
        subscan.SetAttributeValue(&subscan.m_entityType, wxString("File"));
        if (c.checkpoint) subscan.SetAttributeValue(&subscan.m_checkpointInfo, wxString(c.checkpoint));
        scanner.SetSubscan(subscan);
        const int result = scanner.CompareCheckpointInfoToEntity(c.step, set, c.key);
        EXPECT_EQ((result > 0) - (result < 0), c.sign)
            << (c.checkpoint ? c.checkpoint : "NULL") << " step " << c.step << " key " << c.key;
    }

    HelperScanner scanner(dom);
    CSqlSubscan subscan;
    subscan.SetAttributeValue(&subscan.m_entityType, wxString("File"));
    scanner.SetSubscan(subscan);
    std::vector<wxString> keys{"/b", "/B", "/a", "/c"};
    scanner.SortKeys(keys);
    EXPECT_EQ(keys, (std::vector<wxString>{"/B", "/a", "/b", "/c"}))
        << "File keys compare case-sensitively here";
}

// The digest a scan stores for each version, computed from the attribute
// rows it wrote, equals the attribute-hash statement over the rows stored:
// many attributes (more than one multi-row insert), empty and non-ASCII
// values and names out of order, one key in two sets, content digests.
TEST_F(ScannerSteps, StoredDigestsEqualTheHashOfTheStoredAttributes)
{
    Served many;
    for (int i = 0; i < 37; ++i) many.attributes["monitorA" + std::to_string(36 - i)] = std::to_string(i * i);
    many.attributes["monitorEmpty"] = "";
    many.attributes["monitorOwner"] = "J\xc3\xb6rg \xe6\x97\xa5\xf0\x9f\x98\x80";
    const Served withContent = Value("5", std::string(40, 'c'));
    const World world{{set1, {{"/many", many}, {"/both", withContent}, {"/small", Value("")}}},
                      {set2, {{"/both", withContent}}}};
    Scan(S::ScanBaseline, world);
    wxSQLite3Statement hash =
        Db().PrepareStatement(S::BuildStatementTexts(CSqlFileEntitySet())[S::StmtAttributeHash]);
    wxSQLite3ResultSet versions = Db().ExecuteQuery(
        "SELECT entityId, keyCanonical, hex(attributeHash) FROM Entitys WHERE entityType='File';");
    int count = 0;
    while (versions.NextRow()) {
        ++count;
        const std::string key = versions.GetAsString(1).utf8_string();
        OrvCore::CSqliteStatementUse use(hash);
        use->Bind(1, versions.GetInt64(0));
        wxSQLite3ResultSet row = use->ExecuteQuery();
        ASSERT_TRUE(row.NextRow()) << key;
        int length = 0;
        const unsigned char* blob = row.GetBlob(0, length);
        EXPECT_EQ(length, 20) << key;
        EXPECT_EQ(versions.GetAsString(2).Lower().utf8_string(),
                  TestScanner::HexText(
                      std::string(reinterpret_cast<const char*>(blob), static_cast<size_t>(length))))
            << key;
    }
    EXPECT_EQ(count, 4);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Attributes a JOIN Entitys e USING (entityId) WHERE "
                     "e.keyCanonical='/many';"),
              39);
    // An unchanged incremental finds every digest equal again, and the
    // attribute rows of its versions, deleted with them, were never written
    // (a trigger counts every row inserted, on any connection).
    Db().ExecuteUpdate("CREATE TABLE AttributeInserts (n INTEGER);");
    Db().ExecuteUpdate(
        "CREATE TRIGGER CountAttributeInserts AFTER INSERT ON Attributes BEGIN INSERT INTO AttributeInserts "
        "VALUES (1); END;");
    EXPECT_TRUE(Scan(S::ScanIncremental, world).empty());
    EXPECT_EQ(Scalar("SELECT count(*) FROM AttributeInserts;"), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='File';"), 4);
}

// A scanner with work never sleeps a fixed time between its steps (that cost
// every subscan more than half a second); only the CPU limit's throttling and
// the retry rule's pause may hold it. Both scan types, each with and without a
// CPU limit, as the controller sets it.
TEST_F(ScannerSteps, NoFixedPauseBetweenSteps)
{
    const World world{{set1, {{"/a", Value("1")}, {"/b", Value("2", "content")}}},
                      {set2, {{"/c", Value("3")}}}};
    struct Case
    {
        const char* name;
        int type;
        int cpuLimit;
    };
    const Case cases[] = {{"baseline", S::ScanBaseline, -1},
                          {"incremental", S::ScanIncremental, -1},
                          {"baseline under a CPU limit", S::ScanBaseline, 50},
                          {"incremental under a CPU limit", S::ScanIncremental, 50}};
    for (const Case& c : cases) {
        const long long id = StartScan(c.type);
        auto scanner = Run(id, world, [&](TestScanner& s) { s.SetCPULimit(c.cpuLimit); });
        EXPECT_EQ(Load(id)->m_scanStep, S::StepFinished) << c.name;
        EXPECT_FALSE(scanner->WasAborted()) << c.name;
        EXPECT_GE(scanner->steps.size(), 4u) << c.name;
        for (uint32_t wait : scanner->waits) EXPECT_EQ(wait, 0u) << c.name << ": a wait of " << wait << " ms";
    }
}

// The keys gathered since the last commit are committed together with the
// end of gathering. Here storing the next step fails (another connection
// holds the write lock right after the scanner's first commit in gathering;
// in the field the process is killed between two commits): the resumed scan
// must redo those keys once, never find their rows already recorded under
// an older checkpoint (a unique-key failure on every resume, or rows twice).
TEST_F(ScannerSteps, EndOfGatheringIsCommittedWithItsLastKeys)
{
    const World before{{set1, {{"/a", Value("1")}, {"/b", Value("2")}, {"/c", Value("3")}}}};
    const World after{{set1, {{"/a", Value("1")}, {"/b", Value("5")}, {"/d", Value("4")}}}};
    struct Case
    {
        const char* name;
        int type;
        const World* world;
    };
    const Case cases[] = {{"baseline", S::ScanBaseline, &before},
                          {"incremental", S::ScanIncremental, &after}};
    for (const Case& c : cases) {
        const long long id = StartScan(c.type);
        wxSQLite3Database blocker;
        bool blocked = false;
        auto first = Run(id, *c.world, [&](TestScanner& s) {
            s.commitInterval = 60000;  // every key of gathering in one transaction
            TestScanner* self = &s;
            s.onCommit = [&, self] {
                if (blocked || self->steps.empty() || self->steps.back() != S::StepGatherAttributeValues)
                    return;
                blocker.Open(wxString::FromUTF8(dir / "si.db"));
                blocker.ExecuteUpdate("BEGIN IMMEDIATE;");
                blocked = true;
            };
        });
        ASSERT_TRUE(blocked) << c.name;
        EXPECT_TRUE(first->WasAborted()) << c.name << ": the blocked write fails the scanner";
        blocker.ExecuteUpdate("ROLLBACK;");
        blocker.Close();
        auto second = Run(id, *c.world);
        EXPECT_FALSE(second->WasAborted()) << c.name;
        EXPECT_EQ(Load(id)->m_scanStep, S::StepFinished) << c.name;
        EXPECT_EQ(Current(), Oracle(*c.world)) << c.name;
        ExpectSoundChain(c.name);
    }
}

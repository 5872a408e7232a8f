// Entities supplied from outside: real file scanner threads on real si.db
// files, with the test as the producer putting entity descriptions on the
// agent's real message bus. The oracle is what the producer sent, taken
// from a real tree in a temp directory (lstat plus an OpenSSL digest).
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/model/IntegrityRules.h"
#include "plugins/im/scanners/SystemIntegrityFileScannerThread.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"
#include "tests/im/ScanStart.h"

using namespace OrvPluginIm;
using S = CIntegrityScanThread;

namespace {

wxString W(const std::string& s)
{
    return wxString::FromUTF8(s);
}

// One attribute as a producer sends it.
struct Sent
{
    std::string name, value, friendly, internal;
};
// Key -> the attributes sent for it.
typedef std::map<std::string, std::vector<Sent>> Entities;

std::string Sha256Of(const std::string& path)
{
    const std::string content = OrvTest::ReadFile(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kDigits[] = "0123456789ABCDEF";  // upper case: the scanner stores lower case
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The scanner with the test's view of its protected members.
class ExternalProbe : public CFileIntegrityScanThread
{
  public:
    explicit ExternalProbe(const OrvCore::CDom& dom) : CFileIntegrityScanThread(dom) {}
    using CIntegrityScanThread::GetMaxDequeueErrors;
    int stepAtExternalStart = -1;
    bool hadLuaState = false;

  protected:
    bool OnProcessExternalEntities() override
    {
        stepAtExternalStart = GetScanStep();
        hadLuaState = L() != nullptr;
        return CFileIntegrityScanThread::OnProcessExternalEntities();
    }
};

class ExternalEntities : public ::testing::Test
{
  protected:
    void SetUp() override { Fresh(); }
    void TearDown() override { controller->CloseSystemIntegrityDb(); }

    // A new work directory, tree and si.db with one File rule.
    void Fresh()
    {
        if (controller) controller->CloseSystemIntegrityDb();
        controller.reset();
        const std::string n = std::to_string(++m_fresh);
        work = tmp / ("work" + n);
        mkdir(work.c_str(), 0755);
        tree = tmp / ("tree" + n);
        mkdir(tree.c_str(), 0755);
        dbPath = tmp / ("si" + n + ".db");
        guest = false;
        dom = OrvCore::CDom::CreateIsolated();
        Configure(dom);
        controller.reset(new OrvTest::Controller(dom));
        ASSERT_TRUE(controller->OpenSystemIntegrityDb());
        CIntegrityRule rule;
        const std::string xml = "<IntegrityRule id=\"1\" name=\"Guest files\"><FileSet base=\"" + tree +
                                "\"><Attributes><size/><sha256/></Attributes></FileSet></IntegrityRule>";
        ASSERT_TRUE(rule.FromXML(W(xml)));
        controller->AddRuleToDb(rule);
        setId = Scalar("SELECT entitySetId FROM FileSets;");
        ruleId = Scalar("SELECT integrityRuleId FROM FileSets;");
        ASSERT_GT(setId, 0);
        m_lastEvent = 0;
    }

    // The settings of the test's agent.
    void Configure(OrvCore::CDom& d)
    {
        d.Set("app.path.work", W(work));
        d.Set("orp.im.dbPath", W(dbPath));
        d.Set("app.sqlite.busyTimeoutMs", 2000);
        d.Set("orp.im.testExternalEntities", !guest);
        if (guest) {
            d.Set("app.path.lua", W(luaDir));
            d.Set("orv.mode.vmsafeGuest", true);
            d.Set("uuid", W(uuid));
        }
    }
    // A new agent on the same work directory and si.db (a restart): its
    // message bus and settings store start empty.
    void Restart()
    {
        dom = OrvCore::CDom::CreateIsolated();
        Configure(dom);
    }

    wxSQLite3Database& Db() { return controller->GetConnection()->Db(); }
    long long Scalar(const std::string& sql) { return Db().ExecuteScalar(W(sql)); }

    // A scan as the controller starts it: the test's rule, one File subscan.
    long long StartScan(int type) { return OrvTest::StartScan(Db(), type, "File", {ruleId}); }
    int Step(long long subscanId)
    {
        CSqlSubscan row;
        row.m_subscanId = subscanId;
        EXPECT_TRUE(row.SQLLoad(Db(), CSqlSubscans::ElementName()));
        return row.m_scanStep;
    }
    std::unique_ptr<CSqlSubscan> Load(long long subscanId)
    {
        std::unique_ptr<CSqlSubscan> row(new CSqlSubscan);
        row->m_subscanId = subscanId;
        EXPECT_TRUE(row->SQLLoad(Db(), CSqlSubscans::ElementName()));
        return row;
    }

    // ---- the producer
    wxString Queue() const { return S::ExternalEntityQueueName(wxT("File")); }
    void Put(const std::string& message)
    {
        ASSERT_TRUE(dom.MsgBusEnqueue(Queue(), message.data(), message.size()));
    }
    // The message of one entity, written as the header tells a producer to.
    std::string Message(const std::string& key, const std::vector<Sent>& attributes)
    {
        CSqlEntity entity;
        entity.SetAttributeValue(&entity.m_entityType, wxString("File"));
        entity.SetAttributeValue(&entity.m_entitySetId, setId);
        entity.SetAttributeValue(&entity.m_integrityRuleId, ruleId);
        entity.SetAttributeValue(&entity.m_integrityRuleSeverity, 2);
        entity.SetAttributeValue(&entity.m_keyCanonical, W(key));
        entity.SetAttributeValue(&entity.m_key, W(key));
        entity.SetAttributeValue(&entity.m_entityId, 424242LL);  // ignored by the scanner
        for (const Sent& s : attributes) {
            CSqlAttribute* a = new CSqlAttribute;
            a->SetAttributeValue(&a->m_name, W(s.name));
            a->SetAttributeValue(&a->m_value, W(s.value));
            if (!s.friendly.empty()) a->SetAttributeValue(&a->m_friendlyValue, W(s.friendly));
            if (!s.internal.empty()) a->SetAttributeValue(&a->m_internalValue, W(s.internal));
            entity.m_attributes.Append(a);
        }
        wxString xml;
        entity.ToXML(xml, -1);
        return xml.utf8_string();
    }
    void PutAll(const Entities& entities)
    {
        for (const auto& e : entities) Put(Message(e.first, e.second));
    }
    void PutEnd() { Put("<Entity/>"); }

    // What a producer describing the real tree sends: size, digest (upper
    // case hex), permissions and owner and group without friendly names.
    Entities DescribeTree()
    {
        Entities entities;
        std::function<void(const std::string&)> walk = [&](const std::string& dir) {
            for (const std::string& name : List(dir)) {
                const std::string path = dir + "/" + name;
                struct stat st;
                if (lstat(path.c_str(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode)) {
                    walk(path);
                    continue;
                }
                char octal[16];
                snprintf(octal, sizeof(octal), "%04o", static_cast<unsigned>(st.st_mode & 07777));
                entities[path] = {{"size", std::to_string(st.st_size), "", ""},
                                  {"sha256", Sha256Of(path), "", ""},
                                  {"permissions", octal, "", ""},
                                  {"owner", std::to_string(st.st_uid), "", ""},
                                  {"group", std::to_string(st.st_gid), "", ""}};
            }
        };
        walk(tree);
        return entities;
    }
    static std::vector<std::string> List(const std::string& dir)
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The oracle of the current versions: "key|name=value,..." (digests in lower case).
    static std::vector<std::string> Oracle(const Entities& entities)
    {
        std::vector<std::string> lines;
        for (const auto& e : entities) {
            std::map<std::string, std::string> values;
            for (const Sent& s : e.second) values[s.name] = s.name == "sha256" ? Lower(s.value) : s.value;
            std::string line = e.first + "|";
            bool first = true;
            for (const auto& v : values) {
                line += (first ? "" : ",") + v.first + "=" + v.second;
                first = false;
            }
            lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    std::vector<std::string> Current()
    {
        std::vector<std::string> rows;
        wxSQLite3ResultSet r = Db().ExecuteQuery(
            "SELECT e.keyCanonical, group_concat(a.name || '=' || a.value, ',') FROM Entitys e "
            "LEFT JOIN (SELECT * FROM Attributes ORDER BY name) a ON a.entityId=e.entityId WHERE "
            "e.entityType='File' AND e.supercededBy ISNULL GROUP BY e.entityId;");
        while (r.NextRow())
            rows.push_back(r.GetAsString(0).utf8_string() + "|" + r.GetAsString(1).utf8_string());
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Events since the last call as "change:key", sorted.
    std::vector<std::string> NewEvents() { return OrvTest::NewEvents(Db(), m_lastEvent); }

    // ---- running scanners
    std::unique_ptr<CIntegrityScanThread> Scanner(long long subscanId, bool probe = false)
    {
        std::unique_ptr<CIntegrityScanThread> scanner(
            probe ? new ExternalProbe(dom)
                  : CIntegrityScanThread::CreateIntegrityScanThread(dom, nullptr, *Load(subscanId)));
        scanner->SetSubscan(*Load(subscanId));
        return scanner;
    }
    // Starts the scanner (unless started) and waits for its end; while it runs, its thread is
    // awakened now and then when awaken is set (wake-ups without data).
    // False when it did not end in time (it is then stopped).
    bool RunToEnd(CIntegrityScanThread& scanner, bool awaken = false,
                  std::chrono::milliseconds deadline = std::chrono::seconds(60))
    {
        if (!scanner.wasStarted()) {
            EXPECT_TRUE(scanner.start(50, true));
        }
        const bool ended = OrvTest::WaitFor(
            [&] {
                if (awaken) scanner.Awaken();
                return !scanner.isRunning();
            },
            deadline);
        if (!ended) scanner.requestExit();
        scanner.join();
        return ended;
    }
    // A whole scan of the entities with the end marker, in one run.
    void ScanOf(int type, const Entities& entities)
    {
        const long long id = StartScan(type);
        PutAll(entities);
        PutEnd();
        std::unique_ptr<CIntegrityScanThread> scanner = Scanner(id);
        ASSERT_TRUE(RunToEnd(*scanner));
        EXPECT_FALSE(scanner->WasAborted());
        EXPECT_EQ(Step(id), S::StepFinished);
    }
    // Versions of older scans that a scan made obsolete (supercededBy -1), real entities only.
    long long Obsolete()
    {
        return Scalar("SELECT count(*) FROM Entitys WHERE entityType='File' AND supercededBy=-1;");
    }

    OrvTest::TempDir tmp;
    std::string work, tree, dbPath;
    bool guest = false;
    std::string luaDir, uuid;
    OrvCore::CDom dom;
    std::unique_ptr<OrvTest::Controller> controller;
    long long setId = 0, ruleId = 0;
    long long m_lastEvent = 0;
    int m_fresh = 0;
};

Entities Simple(const std::vector<std::string>& keys, const std::string& size = "5")
{
    Entities entities;
    for (const std::string& key : keys)
        entities[key] = {{"size", size, "", ""}, {"permissions", "0644", "", ""}};
    return entities;
}

// ---- recording and change detection

TEST_F(ExternalEntities, RecordedAndChangesDetectedAcrossScansAgainstWhatWasSent)
{
    OrvTest::WriteFile(tree + "/changes", "content that will change");
    OrvTest::WriteFile(tree + "/goes", "this file will be deleted");
    OrvTest::WriteFile(tree + "/moves", "seventeen bytes or more: renamed");
    OrvTest::WriteFile(tree + "/small", "16 bytes exactly");
    OrvTest::WriteFile(tree + "/mode", "mode changes");
    mkdir((tree + "/sub").c_str(), 0755);
    OrvTest::WriteFile(tree + "/sub/same", "never changes");
    const Entities baseline = DescribeTree();
    ASSERT_EQ(baseline.size(), 6u);
    ScanOf(S::ScanBaseline, baseline);
    EXPECT_EQ(Current(), Oracle(baseline));
    EXPECT_EQ(NewEvents(), std::vector<std::string>{});
    // The owner's and group's names come from the host when the producer sends none.
    const std::string ownerName = getpwuid(geteuid()) ? getpwuid(geteuid())->pw_name : "";
    {
        wxSQLite3ResultSet owner =
            Db().ExecuteQuery("SELECT friendlyValue FROM Attributes WHERE name='owner' AND value=" +
                              W(std::to_string(geteuid())) + " LIMIT 1;");
        ASSERT_TRUE(owner.NextRow());
        EXPECT_EQ(owner.GetAsString(0).utf8_string(), ownerName);
    }

    OrvTest::WriteFile(tree + "/changes", "content that changed");
    unlink((tree + "/goes").c_str());
    rename((tree + "/moves").c_str(), (tree + "/moved").c_str());
    rename((tree + "/small").c_str(), (tree + "/small-moved").c_str());
    chmod((tree + "/mode").c_str(), 0600);
    OrvTest::WriteFile(tree + "/new", "a new file");
    const Entities incremental = DescribeTree();
    ScanOf(S::ScanIncremental, incremental);
    EXPECT_EQ(Current(), Oracle(incremental));
    EXPECT_EQ(NewEvents(), (std::vector<std::string>{"1:" + tree + "/new", "1:" + tree + "/small-moved",
                                                     "2:" + tree + "/changes", "2:" + tree + "/mode",
                                                     "3:" + tree + "/goes", "3:" + tree + "/small",
                                                     "4:" + tree + "/moves -> " + tree + "/moved"}));

    // Unchanged: nothing reported, one current version each.
    ScanOf(S::ScanIncremental, incremental);
    EXPECT_EQ(NewEvents(), std::vector<std::string>{});
    EXPECT_EQ(Current(), Oracle(incremental));
}

// Only the end marker completes the step. Without it (a producer that went
// silent), the step fails: the subscan is aborted and none of the entities
// still to come is reported deleted.
TEST_F(ExternalEntities, OnlyTheEndMarkerCompletesTheStep)
{
    struct Case
    {
        const char* name;
        bool endMarker;
    } cases[] = {{"end marker sent", true}, {"producer went silent", false}};
    for (const Case& c : cases) {
        Fresh();
        dom.Set("orp.im.MaxDequeueErrors", 3);
        ScanOf(S::ScanBaseline, Simple({"/a", "/b", "/c"}));
        NewEvents();
        const long long id = StartScan(S::ScanIncremental);
        PutAll(Simple({"/a"}));
        if (c.endMarker) PutEnd();
        std::unique_ptr<CIntegrityScanThread> scanner = Scanner(id);
        ASSERT_TRUE(RunToEnd(*scanner, /*awaken=*/true)) << c.name;
        if (c.endMarker) {
            EXPECT_FALSE(scanner->WasAborted()) << c.name;
            EXPECT_EQ(Step(id), S::StepFinished) << c.name;
            EXPECT_EQ(NewEvents(), (std::vector<std::string>{"3:/b", "3:/c"})) << c.name;
        } else {
            EXPECT_TRUE(scanner->WasAborted()) << c.name;
            EXPECT_EQ(Step(id), S::StepProcessExternalEntities) << c.name;
            EXPECT_EQ(NewEvents(), std::vector<std::string>{}) << c.name;
            EXPECT_EQ(Obsolete(), 0) << c.name;
        }
    }
}

// A database error that outlasts the retries fails the step instead of
// completing it with the entities after it reported deleted.
TEST_F(ExternalEntities, DatabaseErrorFailsTheStepInsteadOfCompletingIt)
{
    ScanOf(S::ScanBaseline, Simple({"/a", "/b", "/c", "/d"}));
    NewEvents();
    Db().ExecuteUpdate(
        "CREATE TRIGGER refuse BEFORE INSERT ON Entitys WHEN NEW.keyCanonical='/b' "
        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    const long long id = StartScan(S::ScanIncremental);
    PutAll(Simple({"/a", "/b", "/c", "/d"}, "6"));
    PutEnd();
    std::unique_ptr<CIntegrityScanThread> scanner = Scanner(id);
    ASSERT_TRUE(RunToEnd(*scanner));
    EXPECT_TRUE(scanner->WasAborted());
    EXPECT_EQ(Step(id), S::StepProcessExternalEntities);
    // /a was committed before the failure; nothing was reported deleted.
    EXPECT_EQ(NewEvents(), std::vector<std::string>{"2:/a"});
    EXPECT_EQ(Obsolete(), 0);
    // The entity that failed is kept with the subscan: a retry of the
    // subscan, once the database accepts it, records it first.
    EXPECT_NE(Load(id)->m_checkpointInfo.Find(wxT("/b")), wxNOT_FOUND);
    Db().ExecuteUpdate("DROP TRIGGER refuse;");
    std::unique_ptr<CIntegrityScanThread> retry = Scanner(id);
    ASSERT_TRUE(RunToEnd(*retry));
    EXPECT_FALSE(retry->WasAborted());
    EXPECT_EQ(Step(id), S::StepFinished);
    EXPECT_EQ(NewEvents(), (std::vector<std::string>{"2:/b", "2:/c", "2:/d"}));
    EXPECT_EQ(Current(), Oracle(Simple({"/a", "/b", "/c", "/d"}, "6")));
}

// A stop while an entity's database error is being retried: the entity was
// taken from the queue and is not recorded yet. It is kept with the subscan
// and recorded first when the step resumes, so nothing is reported deleted.
TEST_F(ExternalEntities, AnEntityTakenWhenTheScannerStopsIsRecordedOnResume)
{
    ScanOf(S::ScanBaseline, Simple({"/a", "/b", "/c", "/d"}));
    NewEvents();
    Db().ExecuteUpdate(
        "CREATE TRIGGER refuse BEFORE INSERT ON Entitys WHEN NEW.keyCanonical='/b' "
        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    const long long id = StartScan(S::ScanIncremental);
    PutAll(Simple({"/a", "/b", "/c", "/d"}, "6"));
    PutEnd();
    std::unique_ptr<CIntegrityScanThread> first = Scanner(id);
    ASSERT_TRUE(first->start(50, true));
    // /b is taken (only /c, /d and the end marker are left) and keeps failing.
    ASSERT_TRUE(OrvTest::WaitFor([&] { return dom.MsgBusSize(Queue()) == 3; }, std::chrono::seconds(30)));
    first->requestExit();
    first->join();
    EXPECT_FALSE(first->WasAborted());
    EXPECT_EQ(Step(id), S::StepProcessExternalEntities);

    Db().ExecuteUpdate("DROP TRIGGER refuse;");
    std::unique_ptr<CIntegrityScanThread> second = Scanner(id);
    ASSERT_TRUE(RunToEnd(*second));
    EXPECT_FALSE(second->WasAborted());
    EXPECT_EQ(Step(id), S::StepFinished);
    EXPECT_EQ(NewEvents(), (std::vector<std::string>{"2:/a", "2:/b", "2:/c", "2:/d"}));
    EXPECT_EQ(Current(), Oracle(Simple({"/a", "/b", "/c", "/d"}, "6")));
}

// The agent's exit ends the wait for entities like a stop of the thread:
// the step stays stored, nothing is reported, the scanner ends.
TEST_F(ExternalEntities, AgentExitEndsTheWaitForEntities)
{
    const long long id = StartScan(S::ScanBaseline);
    PutAll(Simple({"/a"}));
    std::unique_ptr<CIntegrityScanThread> scanner = Scanner(id);
    ASSERT_TRUE(scanner->start(50, true));
    ASSERT_TRUE(OrvTest::WaitFor(
        [&] { return dom.MsgBusSize(Queue()) == 0 && Step(id) == S::StepProcessExternalEntities; },
        std::chrono::seconds(30)));
    dom.RequestAgentExit();
    EXPECT_TRUE(RunToEnd(*scanner, false, std::chrono::seconds(10)));
    EXPECT_FALSE(scanner->WasAborted());
    EXPECT_EQ(Step(id), S::StepProcessExternalEntities);
}

// ---- messages that cannot be used

TEST_F(ExternalEntities, MalformedMessagesAreCountedAgainstTheLimit)
{
    const std::string bad[] = {"<Entity keyCanonical=\"/x\"",                            // truncated
                               "",                                                       // empty
                               "\xff\xfe<Entity/>",                                      // not UTF-8
                               "<Thing keyCanonical=\"/x\"/>",                           // another element
                               "<Entity entityType=\"Process\" keyCanonical=\"/x\"/>"};  // another type
    struct Case
    {
        const char* name;
        std::vector<std::string> messages;  // "good:<key>", "bad:<index>", "end"
        bool completes;
        size_t dropped;
        std::vector<std::string> current;  // keys recorded
    } cases[] = {
        {"below the limit, separated by good entities",
         {"bad:0", "bad:1", "good:/a", "bad:2", "bad:3", "good:/b", "bad:4", "end"},
         true,
         5,
         {"/a", "/b"}},
        {"each kind once before the end", {"good:/a", "bad:2", "bad:4", "end"}, true, 2, {"/a"}},
        {"as many in a row as the limit",
         {"good:/a", "bad:0", "bad:3", "bad:4", "good:/b", "end"},
         false,
         3,
         {"/a"}},
        {"beyond the limit", {"bad:0", "bad:1", "bad:2", "bad:3", "bad:4", "end"}, false, 3, {}},
    };
    for (const Case& c : cases) {
        Fresh();
        dom.Set("orp.im.MaxDequeueErrors", 3);
        const long long id = StartScan(S::ScanBaseline);
        for (const std::string& m : c.messages) {
            if (m == "end")
                PutEnd();
            else if (m.compare(0, 5, "good:") == 0)
                PutAll(Simple({m.substr(5)}));
            else
                Put(bad[std::stoi(m.substr(4))]);
        }
        std::unique_ptr<CIntegrityScanThread> scanner = Scanner(id);
        ASSERT_TRUE(RunToEnd(*scanner)) << c.name;
        EXPECT_EQ(scanner->WasAborted(), !c.completes) << c.name;
        EXPECT_EQ(Step(id), c.completes ? S::StepFinished : S::StepProcessExternalEntities) << c.name;
        EXPECT_EQ(scanner->GetExternalMessagesDropped(), c.dropped) << c.name;
        std::vector<std::string> keys;
        for (const std::string& line : Current()) keys.push_back(line.substr(0, line.find('|')));
        EXPECT_EQ(keys, c.current) << c.name;
    }
}

// A kept entity that does not parse (a damaged subscan row) is counted
// once and forgotten, never tried again by every later scanner.
TEST_F(ExternalEntities, AKeptEntityThatDoesNotParseIsForgotten)
{
    const long long id = StartScan(S::ScanBaseline);
    Db().ExecuteUpdate(wxString::Format(
        "UPDATE Subscans SET scanStep=%d, checkpointInfo='<Entity keyCanonical=' WHERE subscanId=%lld;",
        static_cast<int>(S::StepProcessExternalEntities), id));
    std::unique_ptr<CIntegrityScanThread> scanner = Scanner(id);
    ASSERT_TRUE(scanner->start(50, true));
    ASSERT_TRUE(OrvTest::WaitFor([&] { return scanner->GetExternalMessagesDropped() == 1; },
                                 std::chrono::seconds(30)));
    scanner->requestExit();
    scanner->join();
    EXPECT_FALSE(scanner->WasAborted());
    EXPECT_EQ(Step(id), S::StepProcessExternalEntities);
    const std::unique_ptr<CSqlSubscan> row = Load(id);
    EXPECT_TRUE(row->IsAttributeNull(&row->m_checkpointInfo)) << row->m_checkpointInfo;
}

TEST_F(ExternalEntities, MaxDequeueErrorsSetting)
{
    struct Case
    {
        const char* name;
        bool set;
        long long value;
        int expected;
    } cases[] = {{"unset", false, 0, 64},
                 {"zero", true, 0, 64},
                 {"negative", true, -5, 64},
                 {"one", true, 1, 1},
                 {"seven", true, 7, 7}};
    for (const Case& c : cases) {
        Fresh();
        if (c.set) dom.Set("orp.im.MaxDequeueErrors", c.value);
        ExternalProbe probe(dom);
        EXPECT_EQ(probe.GetMaxDequeueErrors(), c.expected) << c.name;
    }
}

// ---- stop and resume

// A scanner stopped in the middle of the step leaves it stored; the next
// one goes on. Whether the rest comes from the queue as it was, or the
// producer sends its whole list again (the queue lost with the process), the
// resumed scan ends with the rows and events of an uninterrupted one.
TEST_F(ExternalEntities, StopAndResumeEndsWithTheRowsOfAnUninterruptedScan)
{
    Entities baseline, incremental;
    for (int i = 0; i < 40; ++i) {
        char key[32];
        snprintf(key, sizeof(key), "/f%02d", i);
        baseline[key] = {{"size", std::to_string(100 + i), "", ""}};
        if (i % 10 == 3) continue;  // gone
        incremental[key] = {{"size", std::to_string(i % 4 == 0 ? 900 + i : 100 + i), "", ""}};
    }
    incremental["/new1"] = {{"size", "1", "", ""}};
    incremental["/new2"] = {{"size", "2", "", ""}};

    // The uninterrupted scan.
    ScanOf(S::ScanBaseline, baseline);
    NewEvents();
    ScanOf(S::ScanIncremental, incremental);
    const std::vector<std::string> expectedRows = Current(), expectedEvents = NewEvents();
    ASSERT_EQ(expectedEvents.size(), 4u + 10u + 2u);

    struct Case
    {
        const char* name;
        bool resendAll;  // the queue is lost and the producer sends everything again
    } cases[] = {{"rest taken from the queue", false}, {"producer sends its list again", true}};
    for (const Case& c : cases) {
        Fresh();
        ScanOf(S::ScanBaseline, baseline);
        NewEvents();
        const long long id = StartScan(S::ScanIncremental);
        PutAll(incremental);
        std::unique_ptr<CIntegrityScanThread> first = Scanner(id);
        ASSERT_TRUE(first->start(50, true));
        // Stopped once about half of the entities are taken.
        ASSERT_TRUE(OrvTest::WaitFor([&] { return dom.MsgBusSize(Queue()) <= incremental.size() / 2; },
                                     std::chrono::seconds(30)))
            << c.name;
        first->requestExit();
        first->join();
        EXPECT_FALSE(first->WasAborted()) << c.name;
        EXPECT_EQ(Step(id), S::StepProcessExternalEntities) << c.name;
        if (c.resendAll) {
            std::string data;
            size_t length = 0;
            while (dom.MsgBusDequeue(Queue(), 0, data, length, false)) {
            }
            PutAll(incremental);
        }
        PutEnd();
        std::unique_ptr<CIntegrityScanThread> second = Scanner(id);
        ASSERT_TRUE(RunToEnd(*second)) << c.name;
        EXPECT_FALSE(second->WasAborted()) << c.name;
        EXPECT_EQ(Step(id), S::StepFinished) << c.name;
        EXPECT_EQ(Current(), expectedRows) << c.name;
        EXPECT_EQ(NewEvents(), expectedEvents) << c.name;
        if (c.resendAll) {
            EXPECT_GT(second->GetExternalRepeatsSkipped(), 0u) << c.name;
        }
        // One new version at most per key in this scan.
        EXPECT_EQ(Scalar("SELECT count(*) FROM (SELECT keyCanonical FROM Entitys WHERE entityType='File' AND "
                         "supercededBy ISNULL GROUP BY keyCanonical HAVING count(*)>1);"),
                  0)
            << c.name;
    }
}

// ---- attributes only external entities carry

TEST_F(ExternalEntities, FlagsAttributesRecordTheMaskAndTheNamesOfItsBits)
{
    struct Case
    {
        const char* name;
        const char* value;
        const char* recorded;
        const char* friendly;  // nullptr: NULL
    } cases[] = {
        {"flagsAll", "33", "33", "Readonly,Archived"},
        {"flags", "33", "1", "Readonly"},
        {"flags", "160", "0", nullptr},
        {"flagsAll", "160", "160", "Archived"},
        {"flagsAll", "32767", "32767",
         "Readonly,Hidden,System,Directory,Archived,Device,Temporary,Sparse,ReparsePoint,Compressed,Offline,"
         "NotIndexed,Encrypted"},
        {"flags", "16384", "16384", "Encrypted"},
        {"flags", "not a number", "not a number", nullptr},
    };
    for (const Case& c : cases) {
        Fresh();
        ScanOf(S::ScanBaseline, {{"/f", {{c.name, c.value, "", "raw"}}}});
        wxSQLite3ResultSet r = Db().ExecuteQuery(
            "SELECT name, value, friendlyValue, internalValue FROM Attributes a JOIN Entitys e "
            "ON a.entityId=e.entityId WHERE e.keyCanonical='/f';");
        ASSERT_TRUE(r.NextRow()) << c.name << " " << c.value;
        EXPECT_EQ(r.GetAsString(0).utf8_string(), c.name) << c.name << " " << c.value;
        EXPECT_EQ(r.GetAsString(1).utf8_string(), c.recorded) << c.name << " " << c.value;
        if (c.friendly)
            EXPECT_EQ(r.GetAsString(2).utf8_string(), c.friendly) << c.name << " " << c.value;
        else
            EXPECT_TRUE(r.IsNull(2)) << c.name << " " << c.value;
        EXPECT_EQ(r.GetAsString(3).utf8_string(), "raw") << c.name << " " << c.value;
    }
}

// growing and shrinking compare the received size (the internal value) with
// the size of the last recorded version, as for a walked file; an unchanged
// version carries a moved size forward.
TEST_F(ExternalEntities, GrowingAndShrinkingFollowTheReceivedSize)
{
    struct Scan
    {
        long long size;
        const char* growing;  // expected on the current version (nullptr: not sent)
        const char* shrinking;
        const char* internal;  // expected internal value of the current version
        bool event;            // an update event
    };
    struct Case
    {
        const char* name;
        std::vector<Scan> scans;  // the first is the baseline
    } cases[] = {
        {"both",
         {{100, "true", "true", "100", false},
          {100, "true", "true", "100", false},
          {150, "true", "false", "150", true},
          {120, "false", "true", "120", true}}},
        {"growing only: an unchanged version carries the size",
         {{100, "true", nullptr, "100", false},
          {150, "true", nullptr, "150", false},
          {120, "false", nullptr, "120", true}}},
        {"shrinking only",
         {{100, nullptr, "true", "100", false},
          {80, nullptr, "true", "80", false},
          {90, nullptr, "false", "90", true}}},
    };
    for (const Case& c : cases) {
        Fresh();
        for (size_t i = 0; i < c.scans.size(); ++i) {
            const Scan& s = c.scans[i];
            std::vector<Sent> sent;
            if (s.growing) sent.push_back({"growing", "", "", std::to_string(s.size)});
            if (s.shrinking) sent.push_back({"shrinking", "", "", std::to_string(s.size)});
            ScanOf(i == 0 ? S::ScanBaseline : S::ScanIncremental, {{"/log", sent}});
            const std::string at = std::string(c.name) + ", scan " + std::to_string(i);
            EXPECT_EQ(NewEvents().size(), s.event ? 1u : 0u) << at;
            wxSQLite3ResultSet r = Db().ExecuteQuery(
                "SELECT a.name, a.value, a.internalValue FROM Attributes a JOIN Entitys e ON "
                "a.entityId=e.entityId "
                "WHERE e.keyCanonical='/log' AND e.supercededBy ISNULL ORDER BY a.name;");
            std::map<std::string, std::pair<std::string, std::string>> got;
            while (r.NextRow())
                got[r.GetAsString(0).utf8_string()] = {r.GetAsString(1).utf8_string(),
                                                       r.GetAsString(2).utf8_string()};
            const std::pair<std::string, std::string> none;
            EXPECT_EQ(got["growing"],
                      s.growing ? std::make_pair(std::string(s.growing), std::string(s.internal)) : none)
                << at;
            EXPECT_EQ(got["shrinking"],
                      s.shrinking ? std::make_pair(std::string(s.shrinking), std::string(s.internal)) : none)
                << at;
            EXPECT_EQ(
                Scalar("SELECT count(*) FROM Entitys WHERE keyCanonical='/log' AND supercededBy ISNULL;"), 1)
                << at;
        }
    }
}

// ---- the guest: the enqueue request in the scanner's Lua state

TEST_F(ExternalEntities, EnqueueScriptQuotesTheIdentifier)
{
    struct Case
    {
        const char* kind;
        const char* uuid;
        const char* script;
    } cases[] = {
        {"baseline", "42a-b", "require 'orsp'; return SLB.orvam.imscan_enqueue_baseline('42a-b')"},
        {"incremental", "it's", "require 'orsp'; return SLB.orvam.imscan_enqueue_incremental('it\\'s')"},
        {"baseline", "a\\b\nc", "require 'orsp'; return SLB.orvam.imscan_enqueue_baseline('a\\\\b\\010c')"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CFileIntegrityScanThread::EnqueueScript(c.kind, W(c.uuid)).utf8_string(), c.script)
            << c.uuid;
}

class GuestScan : public ExternalEntities
{
  protected:
    // The host's scan-dispatch module as a Lua file: it records each call
    // ("kind|uuid") in calls and returns what result evaluates to.
    void Guest(const std::string& result, const std::string& id = "vm-'1'\\x")
    {
        luaDir = tmp / ("lua" + std::to_string(m_fresh));
        mkdir(luaDir.c_str(), 0755);
        calls = luaDir + "/calls";
        const std::string module =
            "SLB = SLB or {}\nSLB.orvam = SLB.orvam or {}\n"
            "local function call(kind, uuid)\n"
            "  local f = assert(io.open('" +
            calls +
            "', 'a'))\n"
            "  f:write(kind, '|', uuid, '|', type(uuid), '\\n')\n"
            "  f:close()\n"
            "  " +
            result +
            "\n"
            "end\n"
            "function SLB.orvam.imscan_enqueue_baseline(uuid) return call('baseline', uuid) end\n"
            "function SLB.orvam.imscan_enqueue_incremental(uuid) return call('incremental', uuid) end\n"
            "return true\n";
        OrvTest::WriteFile(luaDir + "/orsp.lua", module);
        uuid = id;
        guest = true;
        Configure(dom);
    }
    std::vector<std::string> Calls()
    {
        std::vector<std::string> lines;
        std::string all = OrvTest::ReadFile(calls), line;
        for (char ch : all) {
            if (ch == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += ch;
            }
        }
        return lines;
    }
    std::string calls;
};

TEST_F(GuestScan, TheRequestRunsInTheScannersLuaStateThenTheEntitiesArrive)
{
    OrvTest::WriteFile(tree + "/a", "alpha");
    OrvTest::WriteFile(tree + "/b", "beta");
    Guest("return 0");
    const Entities entities = DescribeTree();
    struct Case
    {
        const char* name;
        int type;
    } cases[] = {{"baseline", S::ScanBaseline}, {"incremental", S::ScanIncremental}};
    for (const Case& c : cases) {
        const long long id = StartScan(c.type);
        // Left over from an earlier request: never taken for this scan.
        Put(Message("/stale", {{"size", "1", "", ""}}));
        PutEnd();
        std::unique_ptr<CIntegrityScanThread> scanner = Scanner(id, /*probe=*/true);
        ExternalProbe& probe = static_cast<ExternalProbe&>(*scanner);
        ASSERT_TRUE(scanner->start(50, true));
        // The producer answers the request.
        ASSERT_TRUE(OrvTest::WaitFor(
            [&] { return Calls().size() == static_cast<size_t>(c.type == S::ScanBaseline ? 1 : 2); },
            std::chrono::seconds(30)))
            << c.name;
        PutAll(entities);
        PutEnd();
        ASSERT_TRUE(RunToEnd(*scanner)) << c.name;
        EXPECT_EQ(Calls().back(), std::string(c.name) + "|vm-'1'\\x|string") << c.name;
        EXPECT_EQ(probe.stepAtExternalStart, S::StepProcessExternalEntities) << c.name;
        EXPECT_TRUE(probe.hadLuaState) << c.name;
        EXPECT_EQ(probe.GetLastEnqueueResult(), 0) << c.name;
        EXPECT_FALSE(scanner->WasAborted()) << c.name;
        EXPECT_EQ(Step(id), S::StepFinished) << c.name;
        EXPECT_EQ(Current(), Oracle(entities)) << c.name;
    }
}

TEST_F(GuestScan, ARequestThatIsNotAcceptedFailsTheMatchingStep)
{
    struct Case
    {
        const char* name;
        const char* result;
    } cases[] = {{"refused", "return 1"},
                 {"not a number", "return 'queued'"},
                 {"nothing", "return"},
                 {"a Lua error", "error('no anti-malware module')"}};
    for (const Case& c : cases) {
        Fresh();
        Guest(c.result);
        const long long id = StartScan(S::ScanBaseline);
        std::unique_ptr<CIntegrityScanThread> scanner = Scanner(id);
        ASSERT_TRUE(RunToEnd(*scanner)) << c.name;
        EXPECT_EQ(Calls().size(), 1u) << c.name;
        EXPECT_TRUE(scanner->WasAborted()) << c.name;
        EXPECT_EQ(Step(id), S::StepMatchEntities) << c.name;
    }
}

// A guest scanner that resumes the external step: while its agent runs, the
// request of the scanner before it is still being answered, and the rest
// comes on the queue (asking again would bring a second list after this
// scan ended, and dropping what is queued would lose entities). After a
// restart the queue and its producer are gone: it asks again, and what is
// sent again is not recorded twice.
TEST_F(GuestScan, AResumedGuestScanGoesOnWithItsAgentsRequestOrAsksAgain)
{
    struct Case
    {
        const char* name;
        bool restart;
    } cases[] = {{"same agent", false}, {"agent restarted", true}};
    for (const Case& c : cases) {
        Fresh();
        Entities entities;
        for (int i = 0; i < 30; ++i)
            entities["/g" + std::to_string(100 + i)] = {{"size", std::to_string(i), "", ""}};
        Guest("return 0", "guest-uuid");
        const long long id = StartScan(S::ScanBaseline);
        std::unique_ptr<CIntegrityScanThread> first = Scanner(id);
        ASSERT_TRUE(first->start(50, true)) << c.name;
        ASSERT_TRUE(OrvTest::WaitFor([&] { return Calls().size() == 1; }, std::chrono::seconds(30)))
            << c.name;
        PutAll(entities);  // the end marker is still to come
        ASSERT_TRUE(OrvTest::WaitFor([&] { return dom.MsgBusSize(Queue()) <= entities.size() / 2; },
                                     std::chrono::seconds(30)))
            << c.name;
        first->requestExit();
        first->join();
        EXPECT_FALSE(first->WasAborted()) << c.name;
        EXPECT_EQ(Step(id), S::StepProcessExternalEntities) << c.name;
        const long long recorded = Scalar("SELECT count(*) FROM Entitys WHERE entityType='File';");
        EXPECT_GT(recorded, 0) << c.name;

        if (c.restart) Restart();
        std::unique_ptr<CIntegrityScanThread> second = Scanner(id);
        ASSERT_TRUE(second->start(50, true)) << c.name;
        if (c.restart) {
            // The producer answers the new request with its whole list.
            ASSERT_TRUE(OrvTest::WaitFor([&] { return Calls().size() == 2; }, std::chrono::seconds(30)))
                << c.name;
            PutAll(entities);
        }
        PutEnd();
        ASSERT_TRUE(RunToEnd(*second)) << c.name;
        EXPECT_FALSE(second->WasAborted()) << c.name;
        EXPECT_EQ(Step(id), S::StepFinished) << c.name;
        EXPECT_EQ(Calls().size(), c.restart ? 2u : 1u) << c.name;
        EXPECT_EQ(Calls().back(), "baseline|guest-uuid|string") << c.name;
        EXPECT_EQ(second->GetExternalRepeatsSkipped(), c.restart ? static_cast<size_t>(recorded) : 0u)
            << c.name;
        EXPECT_EQ(Current(), Oracle(entities)) << c.name;
        EXPECT_EQ(dom.MsgBusSize(Queue()), 0u) << c.name;
    }
}

}  // namespace

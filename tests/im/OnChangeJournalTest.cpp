// The on-change object as the agent drives it: from real Lua states
// (construct, Register, Open, Change, Update, Close) over a real si.db with
// stored rules. What it journals is read back from RealtimeChanges and
// ChangeDetails of si.db (and of the journal file when it is on disk).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/LuaDom.h"
#include "core/TimeUtil.h"
#include "plugins/im/realtime/RtimMissCache.h"
#include "plugins/im/realtime/SystemIntegrityOnChangeThread.h"
#include "plugins/im/stats/Statistics.h"
#include "tests/im/OnChangeFixture.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
int luaopen_im(lua_State* L);
}

using namespace OrvPluginIm;
using OrvTest::W;

namespace {

lua_State* NewLuaState(const OrvCore::CDom& dom)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "im", luaopen_im, 1);
    lua_pop(L, 1);
    OrvCore::Lua::PushDom(L, dom);
    lua_setglobal(L, "dom");
    return L;
}

std::string RunLua(lua_State* L, const std::string& code)
{
    if (luaL_dostring(L, code.c_str()) == LUA_OK) {
        lua_settop(L, 0);
        return "";
    }
    std::string error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
    lua_settop(L, 0);
    return error;
}

// A Lua string literal of text.
std::string Quote(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

class OnChangeJournal : public OrvTest::RulesAndTree
{
  protected:
    void SetUp() override
    {
        RulesAndTree::SetUp();
        ClearRTIMMisses();
    }
    void TearDown() override
    {
        if (L) lua_close(L);
        L = nullptr;
        RulesAndTree::TearDown();
    }
    // A Lua state holding "oc", an on-change object registered and opened.
    void OpenObject(int quietMs = 200, int maxDelayMs = 2000)
    {
        if (L) lua_close(L);
        L = NewLuaState(dom);
        ASSERT_EQ(Lua("oc = SLB.im.OnChange(dom, " + std::to_string(quietMs) + ", " +
                      std::to_string(maxDelayMs) + ") oc:Register(dom) oc:Open()"),
                  "");
    }
    std::string Lua(const std::string& code) { return RunLua(L, code); }
    std::string Global(const char* name)
    {
        lua_getglobal(L, name);
        const std::string value = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(nil)";
        lua_pop(L, 1);
        return value;
    }
    // One notification through the registration, as the agent's monitor sends it.
    void Change(const std::string& path, const std::string& fields = "")
    {
        ASSERT_EQ(Lua("assert(SLB.im.OnChange.Change(dom, {realpath=" + Quote(path) +
                      (fields.empty() ? "" : ", ") + fields + "}))"),
                  "");
    }
    // Calls Update until si.db holds count changes (false at the deadline).
    bool UpdateUntil(long long count, int seconds = 10)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Lua("oc:Update()") != "") return false;
            if (Scalar("SELECT count(*) FROM RealtimeChanges") >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Rows of si.db: "type key ids" per change, "key change first last user process old" per detail.
    std::vector<std::string> Changes()
    {
        std::vector<std::string> rows;
        wxSQLite3ResultSet r = Db().ExecuteQuery(
            "SELECT entityType||' '||keyCanonical||' '||ifnull(entitySetIds,'NULL') FROM RealtimeChanges "
            "ORDER BY "
            "realtimeChangeId;");
        while (r.NextRow()) rows.push_back(Rel(r.GetAsString(0).utf8_string()));
        return rows;
    }
    std::vector<std::string> Details()
    {
        std::vector<std::string> rows;
        wxSQLite3ResultSet r = Db().ExecuteQuery(
            "SELECT c.keyCanonical||' '||d.change||' '||d.whenChangedFirst||' '||d.whenChangedLast||' '||"
            "ifnull(d.user,'NULL')||' '||ifnull(d.process,'NULL')||' '||ifnull(d.keyCanonicalOld,'NULL') "
            "FROM "
            "ChangeDetails d JOIN RealtimeChanges c USING (realtimeChangeId) ORDER BY c.realtimeChangeId, "
            "d.ROWID;");
        while (r.NextRow()) rows.push_back(Rel(r.GetAsString(0).utf8_string()));
        return rows;
    }
    // text with the tree's path written as "T".
    std::string Rel(std::string text)
    {
        for (size_t at; (at = text.find(tree)) != std::string::npos;) text.replace(at, tree.size(), "T");
        return text;
    }
    long long Condition(const char* name)
    {
        unsigned long long count = 0;
        dom.ConditionQuery(name, count);
        return static_cast<long long>(count);
    }
    std::string SetId(int n = 1)
    {
        return "(" +
               Text("SELECT entitySetId FROM FileSets ORDER BY entitySetId LIMIT 1 OFFSET " +
                    std::to_string(n - 1)) +
               ")";
    }

    lua_State* L = nullptr;
};

const char* const kWholeTree = "<FileSet base=\"TREE\"><Attributes><size/></Attributes></FileSet>";

}  // namespace

// With include *.conf and exclude hosts.conf, a notification for hosts.conf
// (excluded: a miss by its name only) followed by one for resolv.conf
// journals the second; the move raises the condition the controller waits on.
TEST_F(OnChangeJournal, ExcludedNameDoesNotHideItsNeighbours)
{
    StoreRule(
        "<FileSet base=\"TREE/etc\"><Include key=\"*.conf\"/><Exclude key=\"hosts.conf\"/>"
        "<Attributes><size/></Attributes></FileSet>");
    OpenObject();
    const long long available = Condition("orp.im.OnChangeDataAvailable");
    Change(tree + "/etc/hosts.conf", "operationType=\"update\"");
    Change(tree + "/etc/resolv.conf", "operationType=\"update\"");
    ASSERT_TRUE(UpdateUntil(1));
    EXPECT_EQ(Changes(), std::vector<std::string>{"File T/etc/resolv.conf " + SetId()});
    EXPECT_GT(Condition("orp.im.OnChangeDataAvailable"), available);
}

// How notifications become details: no operation, condensing by process,
// a create then an update, a rename to a path no rule watches.
TEST_F(OnChangeJournal, NotificationsAreCondensedIntoDetails)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> notifications;  // path below the tree, then Lua fields
        std::vector<std::string> details;
    } cases[] = {
        {"no operation type", {"/a", "time=1000"}, {"T/a 0 1000 1000 NULL NULL NULL"}},
        {"two updates by one process",
         {"/a", "operationType=\"update\", time=1000, processName=\"vi\", pid=\"7\", procUser=\"bob\"", "/a",
          "operationType=\"update\", time=1500, processName=\"vi\", pid=\"7\", procUser=\"bob\""},
         {"T/a 2 1000 1500 bob vi/7 NULL"}},
        {"an update by another process",
         {"/a", "operationType=\"update\", time=1000, processName=\"vi\", pid=\"7\"", "/a",
          "operationType=\"update\", time=1500, processName=\"ed\", pid=\"8\""},
         {"T/a 2 1000 1000 NULL vi/7 NULL", "T/a 2 1500 1500 NULL ed/8 NULL"}},
        {"a create then an update",
         {"/a", "operationType=\"create\", time=1000", "/a", "operationType=\"update\", time=1200"},
         {"T/a 1 1000 1000 NULL NULL NULL", "T/a 2 1200 1200 NULL NULL NULL"}},
        {"update, create, update: the walk stops at the create",
         {"/a", "operationType=\"update\", time=1000", "/a", "operationType=\"create\", time=1100", "/a",
          "operationType=\"update\", time=1200"},
         {"T/a 2 1000 1000 NULL NULL NULL", "T/a 1 1100 1100 NULL NULL NULL",
          "T/a 2 1200 1200 NULL NULL NULL"}},
        {"a rename to a path no rule watches is a deletion",
         {"-elsewhere/b", "operationType=\"rename\", time=1000, oldname=\"TREE/a\""},
         {"T/a 3 1000 1000 NULL NULL NULL"}},
        {"a rename inside the tree",
         {"/b", "operationType=\"rename\", time=1000, oldname=\"TREE/a\""},
         {"T/b 4 1000 1000 NULL NULL T/a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        StoreRule(kWholeTree);
        OpenObject();
        for (size_t i = 0; i + 1 < c.notifications.size(); i += 2) {
            std::string fields = c.notifications[i + 1];
            for (size_t at; (at = fields.find("TREE")) != std::string::npos;) fields.replace(at, 4, tree);
            Change(tree + c.notifications[i], fields);
        }
        // Close moves every journalled change, settled or not.
        ASSERT_EQ(Lua("oc:Close()"), "");
        EXPECT_EQ(Details(), c.details);
    }
}

// A miss on /etc/hosts with a file set based at /etc/ssh must not cache
// /etc as a whole: the change of /etc/ssh/sshd_config that follows is
// journalled, and only the name "hosts" is a cached miss.
TEST_F(OnChangeJournal, MissOnAFileDoesNotHideWatchedPathsBelowItsDirectory)
{
    StoreRule("<FileSet base=\"TREE/etc/ssh\"><Attributes><size/></Attributes></FileSet>");
    OpenObject();
    Change(tree + "/etc/hosts", "operationType=\"update\"");
    Change(tree + "/etc/ssh/sshd_config", "operationType=\"update\"");
    ASSERT_EQ(Lua("oc:Close()"), "");
    EXPECT_EQ(Changes(), std::vector<std::string>{"File T/etc/ssh/sshd_config " + SetId()});
    EXPECT_EQ(Rel(CRtimMissCache::Process().GetExclusions().utf8_string()), "T/etc/hosts");
}

// A directory notification that only a file set covers is journalled under
// "File", with the file set's id, where the file scanner looks it up; a
// second notification continues that change.
TEST_F(OnChangeJournal, DirectoryIncludedAsFileIsJournalledAsFile)
{
    StoreRule(kWholeTree);
    OpenObject();
    Change(tree + "/sub/", "operationType=\"update\", time=1000");
    Change(tree + "/sub/", "operationType=\"update\", time=2000");
    ASSERT_EQ(Lua("oc:Close()"), "");
    EXPECT_EQ(Changes(), std::vector<std::string>{"File T/sub " + SetId()});
    EXPECT_EQ(Details(), std::vector<std::string>{"T/sub 2 1000 2000 NULL NULL NULL"});
}

// Changes waiting in si.db whose ids the journal is about to assign (another
// writer took them after Open) keep their ids and details; the journalled
// change is moved under a fresh id with its own details. Moved details are
// never selected again: a later change of the same key moves only its own.
TEST_F(OnChangeJournal, MovedIdsNeverCollideAndDetailsMoveOnce)
{
    StoreRule(kWholeTree);
    OpenObject(100, 1000);
    // Ids past those the journal has used for its own rows so far.
    for (int i = 0; i < 20; ++i) {
        Db().ExecuteUpdate(
            W("INSERT INTO RealtimeChanges (entityType, keyCanonical, entitySetIds) VALUES ('File', "
              "'waiting" +
              std::to_string(i) + "', '(1)');"));
        Db().ExecuteUpdate(
            W("INSERT INTO ChangeDetails (realtimeChangeId, change, whenChangedFirst, "
              "whenChangedLast) VALUES (" +
              std::to_string(Db().GetLastRowId().GetValue()) + ", 9, 1, 1);"));
    }
    const std::string waitingDetails =
        "SELECT count(*) FROM ChangeDetails d JOIN RealtimeChanges c USING (realtimeChangeId) WHERE "
        "c.keyCanonical LIKE 'waiting%' AND d.change=9";
    Change(tree + "/a", "operationType=\"update\", time=1000");
    ASSERT_TRUE(UpdateUntil(21));
    EXPECT_EQ(Scalar(waitingDetails), 20);
    EXPECT_EQ(Scalar("SELECT count(DISTINCT realtimeChangeId) FROM RealtimeChanges"), 21);
    EXPECT_EQ(Details().size(), 21u);
    EXPECT_EQ(Details().back(), "T/a 2 1000 1000 NULL NULL NULL");

    Change(tree + "/a", "operationType=\"update\", time=5000");
    ASSERT_TRUE(UpdateUntil(22));
    EXPECT_EQ(Scalar(waitingDetails), 20);
    EXPECT_EQ(Details().size(), 22u);
    EXPECT_EQ(Details().back(), "T/a 2 5000 5000 NULL NULL NULL");
    EXPECT_EQ(Scalar("SELECT count(*) FROM ChangeDetails WHERE whenChangedFirst=1000"), 1);
}

// Close moves every journalled change, settled or not; a journal file left
// by a run that never closed is moved by the next Open (renumbering an id
// si.db has given away meanwhile) and then removed.
TEST_F(OnChangeJournal, NoJournalledChangeIsLostAcrossCloseAndRestart)
{
    StoreRule(kWholeTree);
    dom.Set("orp.im.OnChange.UseMemoryDb", 0LL);
    OpenObject(60000, 600000);
    Change(tree + "/a", "operationType=\"update\", time=1000");
    ASSERT_EQ(Lua("oc:Close()"), "");
    EXPECT_EQ(Details(), std::vector<std::string>{"T/a 2 1000 1000 NULL NULL NULL"});
    const std::string journal = tmp / "onChange.db";
    EXPECT_NE(access(journal.c_str(), F_OK), 0) << "the journal file is removed once moved";

    // A previous run's journal: one change whose id si.db has used since.
    const long long takenId = Scalar("SELECT max(realtimeChangeId) FROM RealtimeChanges");
    OrvCore::CSqliteDatabase& db = controller->GetConnection()->Database();
    db.AttachDatabase(W(journal), "leftover");
    db.CloneTableSchema("RealtimeChanges", "leftover", true);
    db.CloneTableSchema("ChangeDetails", "leftover", false);
    Db().ExecuteUpdate(W("INSERT INTO leftover.RealtimeChanges VALUES (" + std::to_string(takenId) +
                         ", 'File', '" + tree + "/b', '(1)');"));
    Db().ExecuteUpdate(
        W("INSERT INTO leftover.ChangeDetails (realtimeChangeId, change, whenChangedFirst, "
          "whenChangedLast) VALUES (" +
          std::to_string(takenId) + ", 1, 2000, 2000);"));
    Db().ExecuteUpdate(
        "INSERT INTO leftover.RealtimeChanges (entityType, keyCanonical) VALUES ('File', 'x');");
    db.DetachDatabase("leftover");

    OpenObject(60000, 600000);
    EXPECT_EQ(Details(),
              (std::vector<std::string>{"T/a 2 1000 1000 NULL NULL NULL", "T/b 1 2000 2000 NULL NULL NULL"}));
    EXPECT_EQ(Scalar("SELECT count(*) FROM RealtimeChanges"), 2);
    ASSERT_EQ(Lua("oc:Close()"), "");
    EXPECT_EQ(Scalar("SELECT count(*) FROM RealtimeChanges"), 2);
}

// The registration names the object that registered last: closing an older
// object leaves it, a collected object clears its own, and Change through the
// agent then reaches no object.
TEST_F(OnChangeJournal, RegistrationIsClearedOnlyByItsOwner)
{
    StoreRule(kWholeTree);
    L = NewLuaState(dom);
    ASSERT_EQ(Lua("a = SLB.im.OnChange(dom, 100, 1000) a:Register(dom) a:Open() "
                  "b = SLB.im.OnChange(dom, 100, 1000) b:Register(dom) b:Open() a:Close()"),
              "");
    EXPECT_EQ(Lua("assert(SLB.im.OnChange.CheckOnChange(dom))"), "");
    Change(tree + "/a", "operationType=\"update\", time=1000");
    ASSERT_EQ(Lua("b:Close()"), "");
    EXPECT_EQ(Details(), std::vector<std::string>{"T/a 2 1000 1000 NULL NULL NULL"});
    EXPECT_EQ(Lua("assert(not SLB.im.OnChange.CheckOnChange(dom))"), "");

    // Collected without Close: the registration goes with it.
    ASSERT_EQ(Lua("c = SLB.im.OnChange(dom, 100, 1000) c:Register(dom) c:Open() c = nil collectgarbage() "
                  "collectgarbage()"),
              "");
    EXPECT_EQ(Lua("assert(not SLB.im.OnChange.CheckOnChange(dom))"), "");
    EXPECT_EQ(Lua("assert(SLB.im.OnChange.Change(dom, {realpath='/x'}) == false)"), "");
}

// Update before Open, after Close and after an Open that failed does
// nothing and returns its sleep hint; Change is dropped and counted.
TEST_F(OnChangeJournal, UpdateWithoutAnOpenJournalDoesNothing)
{
    L = NewLuaState(dom);
    int before = 0;
    GetMetric("realtimeEventDroppedDbNoInit", before);
    ASSERT_EQ(Lua("oc = SLB.im.OnChange(dom, 5000, 30000) oc:Register(dom) "
                  "assert(oc:Update() == 2500) oc:Change({realpath='/x'})"),
              "");
    ASSERT_EQ(Lua("oc:Open() oc:Close() assert(oc:Update() == 2500) oc:Change({realpath='/x'})"), "");
    dom.Set("orp.im.dbPath", W(tmp / "missing/si.db"));
    ASSERT_EQ(Lua("oc:Open() assert(oc:Update() == 2500) oc:Change({realpath='/x'}) oc:Close()"), "");
    int after = 0;
    GetMetric("realtimeEventDroppedDbNoInit", after);
    EXPECT_EQ(after - before, 3);
    EXPECT_NE(access((tmp / "missing").c_str(), F_OK), 0);
}

// After the controller has processed rules, a new rule's paths are included,
// the misses of the old rules are dropped (and the host told), and changes
// already journalled carry the new set ids.
TEST_F(OnChangeJournal, RuleViewIsRebuiltAfterRulesAreProcessed)
{
    StoreRule("<FileSet base=\"TREE/a\"><Attributes><size/></Attributes></FileSet>", 1, "A");
    OpenObject(60000, 600000);
    Change(tree + "/b/x", "operationType=\"update\", time=1000");
    Change(tree + "/a/y", "operationType=\"update\", time=1000");
    EXPECT_EQ(RTIMMissCount(), 1u);
    StoreRule("<FileSet base=\"TREE\"><Attributes><size/></Attributes></FileSet>", 2, "B");
    const long long missUpdated = Condition("orp.im.rtimMissUpdated");
    dom.ConditionRaise("orp.im.configProcessed");
    Change(tree + "/b/x", "operationType=\"update\", time=2000");
    EXPECT_GT(Condition("orp.im.rtimMissUpdated"), missUpdated);
    EXPECT_EQ(RTIMMissCount(), 0u);
    ASSERT_EQ(Lua("oc:Close()"), "");
    const std::string both =
        "(" + Text("SELECT group_concat(entitySetId) FROM FileSets ORDER BY entitySetId") + ")";
    EXPECT_EQ(Changes(), (std::vector<std::string>{"File T/a/y " + both, "File T/b/x " + SetId(2)}));
}

// When the rules cannot be read as the controller reports new ones (a
// database error), notifications go on being judged by the view of the rules
// before, and the rules are read again at the next notification: a view
// built half-way (no file sets) would judge every file unwatched until the
// next rule change.
TEST_F(OnChangeJournal, RulesThatCannotBeReadAreReadAgainWhileTheViewBeforeServes)
{
    StoreRule(kWholeTree);
    CSystemIntegrityOnChangeThread journal(dom, 60000, 600000);
    journal.Open();
    ASSERT_TRUE(journal.IsOpen());
    auto change = [&](const std::string& name) {
        OrvCore::CHostMetaData record(W(tree + "/" + name));
        record.SetType(wxT("File"));
        return journal.OnEntityChanged(record, CSystemIntegrityOnChangeThread::ChangeUpdate, 0, wxT("root"),
                                       wxT("/bin/sh"), wxT("1"));
    };
    EXPECT_TRUE(change("before"));
    Db().ExecuteUpdate("ALTER TABLE FileSets RENAME TO FileSetsAway;");
    dom.ConditionRaise("orp.im.configProcessed");
    EXPECT_TRUE(change("while-unreadable"));
    journal.Update();
    Db().ExecuteUpdate("ALTER TABLE FileSetsAway RENAME TO FileSets;");
    EXPECT_TRUE(change("after"));
    EXPECT_EQ(RTIMMissCount(), 0u) << "no watched path is cached as unwatched";
    journal.Close();
    const std::string set = SetId(1);
    EXPECT_EQ(Changes(), (std::vector<std::string>{"File T/before " + set, "File T/while-unreadable " + set,
                                                   "File T/after " + set}));
}

// The work directory is never included and si.db's own files are cached as
// not included from the start, even under a rule that covers them.
TEST_F(OnChangeJournal, OwnFilesAreNeverJournalled)
{
    StoreRule("<FileSet base=\"" + tmp.path() + "\"><Attributes><size/></Attributes></FileSet>");
    OpenObject();
    Change(work + "/state.json", "operationType=\"update\"");
    Change(dbPath, "operationType=\"update\"");
    Change(dbPath + "-wal", "operationType=\"update\"");
    Change(tree + "/a", "operationType=\"update\", time=1000");
    ASSERT_EQ(Lua("oc:Close()"), "");
    EXPECT_EQ(Details(), std::vector<std::string>{"T/a 2 1000 1000 NULL NULL NULL"});
}

// With a cache limit of 512, the oldest not-included keys are pruned at the
// next move; the rows Open wrote for the plugin's own files survive.
TEST_F(OnChangeJournal, CacheOfUnwatchedKeysIsBounded)
{
    StoreRule("<FileSet base=\"TREE/watched\"><Attributes><size/></Attributes></FileSet>");
    dom.Set("orp.im.OnChange.UseMemoryDb", 0LL);
    dom.Set("orp.im.OnChange.CacheMaxSize", 10LL);
    OpenObject(100, 1000);
    for (int i = 0; i < 600; ++i) Change(tree + "/u" + std::to_string(i) + "/f", "operationType=\"update\"");
    // The journal file, read beside the object's connection.
    auto cached = [&]() {
        wxSQLite3Database journal;
        journal.Open(W(tmp / "onChange.db"), wxEmptyString, WXSQLITE_OPEN_READONLY);
        return journal.ExecuteScalar("SELECT count(*) FROM RealtimeChanges WHERE entitySetIds IS NULL");
    };
    const int opened = 6;  // si.db, -wal, -shm, -journal, the journal and its -journal
    EXPECT_EQ(cached(), 600 + opened);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cached() != 512 + opened && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(Lua("oc:Update()"), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(cached(), 512 + opened);
    Change(dbPath, "operationType=\"update\"");
    ASSERT_EQ(Lua("oc:Close()"), "");
    EXPECT_EQ(Scalar("SELECT count(*) FROM RealtimeChanges"), 0);
}

// A file modified without pause reaches si.db no later than the maximum
// delay after its first notification, while it is still being modified.
TEST_F(OnChangeJournal, ContinuouslyModifiedFileIsMovedByTheMaximumDelay)
{
    StoreRule(kWholeTree);
    OpenObject(400, 1500);
    const auto start = std::chrono::steady_clock::now();
    bool moved = false;
    while (!moved && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
        Change(tree + "/log", "operationType=\"update\", processName=\"app\"");
        ASSERT_EQ(Lua("oc:Update()"), "");
        moved = Scalar("SELECT count(*) FROM RealtimeChanges") > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(moved);
    // Each notification came within the quiet time of the previous one: only the delay moved it.
    EXPECT_EQ(Scalar("SELECT count(*) FROM ChangeDetails"), 1);
    EXPECT_GE(Scalar("SELECT whenChangedLast - whenChangedFirst FROM ChangeDetails"), 1000);
}

// Host threads each with their own Lua state send notifications through the
// registration while another calls Update: every change reaches si.db once.
TEST_F(OnChangeJournal, ConcurrentChangesAndUpdates)
{
    StoreRule(kWholeTree);
    OpenObject(50, 500);
    const int threads = 4, perThread = 150;
    std::atomic<int> done{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t]() {
            lua_State* S = NewLuaState(dom);
            for (int i = 0; i < perThread; ++i)
                EXPECT_EQ(RunLua(S, "assert(SLB.im.OnChange.Change(dom, {realpath=" +
                                        Quote(tree + "/t" + std::to_string(t) + "/f" + std::to_string(i)) +
                                        ", operationType='create'}))"),
                          "");
            lua_close(S);
            ++done;
        });
    }
    while (done < threads) {
        ASSERT_EQ(Lua("oc:Update()"), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::thread& s : senders) s.join();
    ASSERT_EQ(Lua("oc:Close()"), "");
    EXPECT_EQ(Scalar("SELECT count(*) FROM RealtimeChanges"), threads * perThread);
    EXPECT_EQ(Scalar("SELECT count(DISTINCT keyCanonical) FROM RealtimeChanges"), threads * perThread);
    EXPECT_EQ(Scalar("SELECT count(*) FROM ChangeDetails"), threads * perThread);
}

// GetDirList lists the search bases of real-time sets (never the root) and
// the extensions of patterns under their bases.
TEST_F(OnChangeJournal, DirListNamesWhatTheMonitorWatches)
{
    StoreRule(
        "<FileSet base=\"TREE/etc\"><Include key=\"*.conf\"/><Include key=\".profile\"/>"
        "<Attributes><size/></Attributes></FileSet>"
        "<DirectorySet base=\"TREE/var\"><Attributes><permissions/></Attributes></DirectorySet>"
        "<FileSet base=\"/\"><Include key=\"x\"/><Attributes><size/></Attributes></FileSet>");
    OpenObject();
    ASSERT_EQ(Lua("local d, f = oc:GetDirList() dirs = table.concat(d, ';') files = table.concat(f, ';')"),
              "");
    EXPECT_EQ(Rel(Global("dirs")), "T/var;T/etc");
    EXPECT_EQ(Global("files"), "conf;profile");
}

// Argument errors of the notification path, and the metrics it counts.
TEST_F(OnChangeJournal, ChangeChecksItsArgumentsAndCounts)
{
    StoreRule(kWholeTree);
    OpenObject();
    struct Case
    {
        const char* code;
        const char* error;  // part of the message
    } cases[] = {
        {"oc:Change('x')", "Expected event"},
        {"oc:Change()", "Expected event"},
        {"oc:Change({realpath='/a', operationType='move'})", "invalid operationType 'move'"},
        {"oc:Change({realpath='/a', operationType=3})", "invalid operationType"},
        {"oc:Change({operationType='update'})", "realpath expected"},
        {"oc:Change({realpath={}})", "string expected for field 'realpath'"},
        {"SLB.im.OnChange.Change('x', {realpath='/a'})", "orv.im.OnChange expected"},
        {"SLB.im.OnChange(1, 2, 3)", "orv.Dom object expected"},
        {"SLB.im.OnChange.Open(1)", "orv.im.OnChange expected"},
        // A metamethod of the event is never run.
        {"oc:Change(setmetatable({}, {__index=function() error('ran') end}))", "realpath expected"},
    };
    for (const Case& c : cases) {
        const std::string error = Lua(c.code);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.code << ": " << error;
    }
    auto metric = [](const char* name) {
        int value = 0;
        GetMetric(name, value);
        return value;
    };
    const int received = metric("realtimeEventReceived"), added = metric("realtimeEventAdded2Cache"),
              dropped = metric("realtimeEventDroppedNotInRules");
    Change(tree + "/a", "operationType=\"update\", time=1000");
    Change(tree + "/a", "operationType=\"update\", time=1100");
    Change(tmp.path() + "/outside/b", "operationType=\"update\"");
    Change(tmp.path() + "/outside/b", "operationType=\"update\"");
    EXPECT_EQ(metric("realtimeEventReceived") - received, 4);
    EXPECT_EQ(metric("realtimeEventAdded2Cache") - added, 1);
    EXPECT_EQ(metric("realtimeEventDroppedNotInRules") - dropped, 2);
    // A path that is not UTF-8 is dropped, not an error.
    EXPECT_EQ(Lua("assert(oc:Change({realpath='/a/\\255\\254'}) == false)"), "");
}

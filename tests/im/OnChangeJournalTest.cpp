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

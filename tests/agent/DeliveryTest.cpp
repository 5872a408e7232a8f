// The delivery scripts (agent/lua/orvagent/delivery.lua) in real Lua states
// with the agent's host module, against a plugin double written in Lua that
// keeps entity versions and events the way the plugin's GetEntities and
// GetEvents hand them out (ids above the acknowledged one, pages, the event
// limit by the highest entity id held). Checks: pages acknowledged with the
// last ids, the flat event document, the state surviving a restart, no line
// repeated after a crash between writing the events and saving the state,
// and the atomic file replacement under it all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <lua.hpp>

#include "agent/Files.h"
#include "agent/HostThread.h"
#include "core/Dom.h"
#include "core/LuaDom.h"
#include "tests/core/TestUtil.h"

namespace {

using OrvTest::TempDir;

// The plugin double: SLB.im.ImThread.GetEntities / GetEvents over the global
// tables PLUGIN.entities and PLUGIN.events, recording every call in PLUGIN.calls.
const char* const kPluginDouble = R"lua(
package.loaded["im"] = true
PLUGIN = { entities = {}, events = {}, calls = {} }
SLB = { im = { ImThread = {} } }
function SLB.im.ImThread.GetEntities(dom, lastEntityId, maxEntities)
  PLUGIN.calls[#PLUGIN.calls + 1] = string.format("GetEntities(%d,%d)", lastEntityId, maxEntities)
  local list = {}
  for _, e in ipairs(PLUGIN.entities) do
    if e.id > lastEntityId and #list < maxEntities then list[#list + 1] = e end
  end
  return list
end
function SLB.im.ImThread.GetEvents(dom, lastEventId, highestEntityId, fromTime, toTime, maxEvents)
  PLUGIN.calls[#PLUGIN.calls + 1] = string.format("GetEvents(%d,%d,%d)", lastEventId, highestEntityId, maxEvents)
  local list = {}
  for _, e in ipairs(PLUGIN.events) do
    if e.integrityEventId > lastEventId and #list < maxEvents then
      if highestEntityId ~= 0 and ((e.wasEntity or 0) > highestEntityId or (e.isEntity or 0) > highestEntityId) then
        break
      end
      list[#list + 1] = e
    end
  end
  return list
end
function SLB.im.ImThread.GetStatus(dom)
  return PLUGIN.status
end
function entity(id, type, key, size)
  return { id = id, type = type, integrityRuleId = 7, key = key, fingerprinted = 1000 + id,
           fastHash = string.format("%040x", id),
           Attributes = { { name = "permissions", value = "0644", friendlyValue = "rw-r--r--" },
                          { name = "size", value = tostring(size), friendlyValue = "" } } }
end
function event(id, change, was, is)
  return { integrityEventId = id, recorded = 5000 + id, status = -1, integrityRuleId = 7, change = change,
           severity = 2, wasEntity = was, isEntity = is }
end
)lua";

// Each test gets a temporary work directory, an isolated DOM and a Lua state that holds the host
// module, the plugin double and a delivery object d bound to that directory. Start can run again
// in mid-test to play a restarted agent: the Lua state and everything in it are replaced, while
// dir and m_dom, and so the files delivery wrote, carry over.
class Delivery : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OrvAgent::SetAgentPaths({"", ORV_AGENT_SCRIPTS});
        // Start publishes this DOM as the Lua global dom, so it has to be in place before Start
        // runs.
        m_dom = OrvCore::CDom::CreateIsolated();
        Start();
    }
    void TearDown() override
    {
        // L is still null if SetUp stopped before Start created a state.
        if (L) lua_close(L);
    }
    // A fresh Lua state: what a restarted agent has.
    void Start()
    {
        // Closing the old state also drops the plugin double's tables, which is why the restart
        // tests run their plugin setup again after Start.
        if (L) lua_close(L);
        L = luaL_newstate();
        luaL_openlibs(L);
        // Prepending the scripts directory makes require 'orvagent.delivery' load
        // ORV_AGENT_SCRIPTS/orvagent/delivery.lua ahead of any other match on the default path.
        Run(std::string("package.path = '") + ORV_AGENT_SCRIPTS + "/?.lua;' .. package.path");
        lua_getglobal(L, "package");
        lua_getfield(L, -1, "preload");
        // The host module is compiled into the test binary, so it is registered as a preload
        // loader under "orvagent.host" instead of being looked up on package.path; setfield pops
        // the function, and the pop below removes package and preload.
        lua_pushcfunction(L, OrvAgent::OpenHostModule);
        lua_setfield(L, -2, "orvagent.host");
        lua_pop(L, 2);
        OrvCore::Lua::RegisterDomClass(L);
        lua_pop(L, 1);
        OrvCore::Lua::PushDom(L, m_dom);
        lua_setglobal(L, "dom");
        // The double marks "im" in package.loaded, so a require of that name returns at once, and
        // it defines SLB and PLUGIN as globals before the delivery scripts are required.
        Run(kPluginDouble);
        Run("json = require 'orvagent.json'; delivery = require 'orvagent.delivery'");
        // The delivery object keeps its state in dir/agent/delivery.json and writes event lines to
        // dir/events.jsonl, the two files the tests read back.
        Run("d = assert(delivery.new(dom, { workDir = '" + dir.path() + "' }))");
    }
    void Run(const std::string& code)
    {
        // A failed ASSERT inside this helper returns only from Run, so the calling test goes on;
        // on failure the Lua error message is the value on top of the stack.
        ASSERT_EQ(LUA_OK, luaL_dostring(L, code.c_str())) << lua_tostring(L, -1) << "\nin: " << code;
    }
    std::string Eval(const std::string& expression)
    {
        // tostring turns every result into text: nil becomes "nil" and the number 2500 becomes
        // "2500"; an error comes back as an "ERROR: " string, so the EXPECT shows it instead of
        // stopping the test.
        std::string code = "return tostring(" + expression + ")";
        if (luaL_dostring(L, code.c_str()) != LUA_OK) {
            std::string error = lua_tostring(L, -1);
            lua_pop(L, 1);
            return "ERROR: " + error;
        }
        std::string value = lua_tostring(L, -1);
        lua_pop(L, 1);
        return value;
    }
    std::vector<std::string> EventLines()
    {
        std::vector<std::string> lines;
        std::string text = OrvTest::ReadFile(dir / "events.jsonl");
        // A final newline adds no empty entry: "a\nb\n" gives "a" at start 0 and "b" at start 2,
        // then start 4 equals the size and the loop ends; text without a final newline takes its
        // tail through npos.
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }
    std::vector<long long> EventIds()
    {
        std::vector<long long> ids;
        // Offset 21 is the length of {"integrityEventId":" so the parse starts at the first digit
        // and stoll stops at the closing quote; this holds only while integrityEventId is the
        // first key of every line, as in the expected documents below.
        for (const std::string& line : EventLines()) ids.push_back(std::stoll(line.substr(21)));
        return ids;
    }

    TempDir dir;
    lua_State* L = nullptr;
    OrvCore::CDom m_dom = OrvCore::CDom::CreateIsolated();
};

TEST_F(Delivery, PagesAreAcknowledgedWithTheLastIds)
{
    Run("for i = 1, 2500 do PLUGIN.entities[i] = entity(i, 'File', '/f' .. i, i) end");
    Run("for i = 1, 600 do PLUGIN.events[i] = event(i, 1, nil, i) end");
    Run("assert(d:deliver())");
    // Entity pages of 1000 are asked for from the last id acknowledged (0, 1000, 2000); the third
    // holds only 500 and no fourth call follows. Events then come in pages of 500 with 2500, the
    // highest entity id held, as the limit: 500 after 0, then the last 100 after 500.
    EXPECT_EQ(
        "GetEntities(0,1000) GetEntities(1000,1000) GetEntities(2000,1000) GetEvents(0,2500,500) "
        "GetEvents(500,2500,500)",
        Eval("table.concat(PLUGIN.calls, ' ')"));
    EXPECT_EQ("2500", Eval("d.entitiesDelivered"));
    EXPECT_EQ("600", Eval("d.eventsDelivered"));
    const std::string state = OrvTest::ReadFile(dir / "agent/delivery.json");
    // find must return 0: the state document has to open with these two keys in this order, and
    // further keys may follow the comma.
    EXPECT_EQ(0u, state.find("{\"lastEntityId\":2500,\"lastEventId\":600,")) << state;
    EXPECT_EQ(600u, EventLines().size());
}

TEST_F(Delivery, NormalizedEventsBecomeTheFlatDocument)
{
    struct Case
    {
        const char* name;
        const char* setup;     // Lua run after the baseline versions 1 (/a) and 2 (/b) were delivered
        const char* expected;  // the event line
        const char* retired;   // the old version the cache drops, or null
    };
    // Change codes 1 to 4 come out as create, update, delete and rename; every value is a string,
    // eventTime is the double's recorded 5000 + id, a rename's key is "was -> is", the size
    // attributes' empty friendlyValue is left out and the quote in /c"q is escaped.
    const Case cases[] = {
        {"update", "PLUGIN.entities[3] = entity(3, 'File', '/a', 9); PLUGIN.events[1] = event(1, 2, 1, 3)",
         R"({"integrityEventId":"1","eventTime":"5001","eventType":"integrityMonitoring","entityType":"File",)"
         R"("integrityRuleId":"7","operationType":"update","severity":"2","key":"/a",)"
         R"("wasKey":"/a","wasFastHash":"0000000000000000000000000000000000000001",)"
         R"("isKey":"/a","isFastHash":"0000000000000000000000000000000000000003",)"
         R"("wasAttributes":[{"name":"permissions","value":"0644","friendlyValue":"rw-r--r--"},)"
         R"({"name":"size","value":"1"}],)"
         R"("isAttributes":[{"name":"permissions","value":"0644","friendlyValue":"rw-r--r--"},)"
         R"({"name":"size","value":"9"}]})",
         "1"},
        {"create",
         "PLUGIN.entities[3] = entity(3, 'File', '/c\"q', 4); PLUGIN.events[1] = event(1, 1, nil, 3)",
         R"({"integrityEventId":"1","eventTime":"5001","eventType":"integrityMonitoring","entityType":"File",)"
         R"("integrityRuleId":"7","operationType":"create","severity":"2","key":"/c\"q",)"
         R"("isKey":"/c\"q","isFastHash":"0000000000000000000000000000000000000003",)"
         R"("isAttributes":[{"name":"permissions","value":"0644","friendlyValue":"rw-r--r--"},)"
         R"({"name":"size","value":"4"}]})",
         nullptr},
        {"delete with user and process",
         "local e = event(1, 3, 2, nil); e.user = 'root'; e.process = '/bin/rm'; PLUGIN.events[1] = e",
         R"({"integrityEventId":"1","eventTime":"5001","eventType":"integrityMonitoring","entityType":"File",)"
         R"("integrityRuleId":"7","operationType":"delete","processName":"/bin/rm","user":"root",)"
         R"("severity":"2","key":"/b","wasKey":"/b","wasFastHash":"0000000000000000000000000000000000000002",)"
         R"("wasAttributes":[{"name":"permissions","value":"0644","friendlyValue":"rw-r--r--"},)"
         R"({"name":"size","value":"2"}]})",
         "2"},
        {"rename", "PLUGIN.entities[3] = entity(3, 'File', '/z', 2); PLUGIN.events[1] = event(1, 4, 2, 3)",
         R"({"integrityEventId":"1","eventTime":"5001","eventType":"integrityMonitoring","entityType":"File",)"
         R"("integrityRuleId":"7","operationType":"rename","severity":"2","key":"/b -> /z",)"
         R"("wasKey":"/b","wasFastHash":"0000000000000000000000000000000000000002",)"
         R"("isKey":"/z","isFastHash":"0000000000000000000000000000000000000003",)"
         R"("wasAttributes":[{"name":"permissions","value":"0644","friendlyValue":"rw-r--r--"},)"
         R"({"name":"size","value":"2"}],)"
         R"("isAttributes":[{"name":"permissions","value":"0644","friendlyValue":"rw-r--r--"},)"
         R"({"name":"size","value":"2"}]})",
         "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseDir;
        // A fresh directory and delivery object per case, in the same Lua state, so events.jsonl
        // holds only this case's line and event ids can start again from 1.
        Run("d = assert(delivery.new(dom, { workDir = '" + caseDir.path() + "' }))");
        Run("PLUGIN.entities = { entity(1, 'File', '/a', 1), entity(2, 'File', '/b', 2) }; PLUGIN.events = "
            "{}");
        Run("assert(d:deliver())");
        Run(c.setup);
        Run("assert(d:deliver())");
        EXPECT_EQ(std::string(c.expected) + "\n", OrvTest::ReadFile(caseDir / "events.jsonl")) << c.name;
        // The old version is dropped from the cache once its event is out.
        if (c.retired) {
            EXPECT_EQ("nil", Eval(std::string("d.cache:get(") + c.retired + ")")) << c.name;
        }
    }
}

TEST_F(Delivery, ReplacedBaselineVersionsAreNoEventButLeaveTheCache)
{
    Run("PLUGIN.entities = { entity(1, 'File', '/a', 1), entity(2, 'File', '/b', 2), entity(3, 'File', '/a', "
        "1),"
        " entity(4, 'File', '/b', 2) }");
    // Change 5 over versions 1 and 2 writes no line but is still acknowledged (lastEventId 1);
    // both versions leave the cache, while version 3, the later /a, stays.
    Run("PLUGIN.events = { event(1, 5, 1, 2) }");
    Run("assert(d:deliver())");
    EXPECT_EQ("", OrvTest::ReadFile(dir / "events.jsonl"));
    EXPECT_EQ("nil", Eval("d.cache:get(1)"));
    EXPECT_EQ("nil", Eval("d.cache:get(2)"));
    EXPECT_EQ("/a", Eval("d.cache:get(3).key"));
    EXPECT_EQ("1", Eval("d.lastEventId"));
}

TEST_F(Delivery, StateSurvivesARestartWithoutRepeatsOrLosses)
{
    const std::string plugin =
        "for i = 1, 10 do PLUGIN.entities[i] = entity(i, 'File', '/f' .. i, i) end\n"
        "for i = 1, 3 do PLUGIN.events[i] = event(i, 1, nil, i) end";
    Run(plugin);
    Run("assert(d:deliver())");
    // The agent stops; the plugin (which keeps its rows) records more while it is away.
    Start();
    // Start replaced PLUGIN as well, so the double's rows are put back before the new events 4 to
    // 6.
    Run(plugin);
    Run("for i = 4, 6 do PLUGIN.events[i] = event(i, 1, nil, i) end");
    EXPECT_EQ("10", Eval("d.lastEntityId"));
    EXPECT_EQ("3", Eval("d.lastEventId"));
    Run("assert(d:deliver())");
    // Resuming from the saved ids: entities are asked for after 10 and events after 3, each once.
    EXPECT_EQ("GetEntities(10,1000) GetEvents(3,10,500)", Eval("table.concat(PLUGIN.calls, ' ')"));
    EXPECT_EQ((std::vector<long long>{1, 2, 3, 4, 5, 6}), EventIds());
}

TEST_F(Delivery, LinesWrittenBeforeACrashAreNotWrittenAgain)
{
    const std::string plugin =
        "for i = 1, 10 do PLUGIN.entities[i] = entity(i, 'File', '/f' .. i, i) end\n"
        "for i = 1, 6 do PLUGIN.events[i] = event(i, 1, nil, i) end";
    Run(plugin);
    // Only events 1 to 3 are visible to the first delivery, so the state saved here ends at event
    // 3.
    Run("PLUGIN.events = { PLUGIN.events[1], PLUGIN.events[2], PLUGIN.events[3] }");
    Run("assert(d:deliver())");
    const std::string savedState = OrvTest::ReadFile(dir / "agent/delivery.json");
    Run("for i = 4, 6 do PLUGIN.events[i] = event(i, 1, nil, i) end");
    Run("assert(d:deliver())");
    // A crash after the lines reached the file and before the state was
    // saved: the saved state is the one of before.
    std::string error;
    ASSERT_TRUE(OrvAgent::WriteFileAtomic(dir / "agent/delivery.json", savedState, error)) << error;
    Start();
    Run(plugin);
    Run("for i = 7, 8 do PLUGIN.events[i] = event(i, 1, nil, i) end");
    Run("assert(d:deliver())");
    // The rolled-back state says 3, so events 4 to 6 are handed out again; the expected ids show
    // they must not be written a second time, which would have given 1..6, 4..8.
    EXPECT_EQ((std::vector<long long>{1, 2, 3, 4, 5, 6, 7, 8}), EventIds());
}

TEST_F(Delivery, EventsWaitForTheVersionsTheyName)
{
    // Event 2 names version 5, which the agent does not hold yet.
    Run("for i = 1, 4 do PLUGIN.entities[i] = entity(i, 'File', '/f' .. i, i) end");
    Run("PLUGIN.events = { event(1, 1, nil, 4), event(2, 1, nil, 5) }");
    // The test expects entityPage to return false after the short page of four; eventPage then
    // writes event 1 and stops at event 2, because the double breaks at the first event naming an
    // entity above the highest id passed, here 4.
    Run("assert(d:entityPage() == false)");
    Run("assert(d:eventPage() == false)");
    EXPECT_EQ((std::vector<long long>{1}), EventIds());
    Run("PLUGIN.entities[5] = entity(5, 'File', '/f5', 5)");
    Run("assert(d:deliver())");
    EXPECT_EQ((std::vector<long long>{1, 2}), EventIds());
}

TEST_F(Delivery, DenormalizedModeKeepsNoVersions)
{
    // The plugin writes self-contained documents itself: the versions are
    // acknowledged (so the plugin can purge them) but not kept.
    Run("PLUGIN.status = { eventMode = 2 }");
    Run("for i = 1, 5 do PLUGIN.entities[i] = entity(i, 'File', '/f' .. i, i) end");
    Run("assert(d:deliver())");
    EXPECT_EQ("5", Eval("d.lastEntityId"));
    EXPECT_EQ("nil", Eval("d.cache:get(1)"));
    // Back in mode 1, the next version is cached again.
    Run("PLUGIN.status = { eventMode = 1 }");
    Run("PLUGIN.entities[6] = entity(6, 'File', '/f6', 6)");
    Run("assert(d:deliver())");
    EXPECT_EQ("/f6", Eval("d.cache:get(6).key"));
}

TEST(AtomicFile, ReplacesWholeOrNotAtAll)
{
    TempDir dir;
    std::string error;
    ASSERT_TRUE(OrvAgent::WriteFileAtomic(dir / "state", "first\n", error)) << error;
    ASSERT_TRUE(OrvAgent::WriteFileAtomic(dir / "state", "second\n", error)) << error;
    EXPECT_EQ("second\n", OrvTest::ReadFile(dir / "state"));
    struct stat st;
    ASSERT_EQ(0, stat((dir / "state").c_str(), &st));
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so any extra
    // special bit would also fail the check.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // Success leaves no state.tmp beside the target, the name the rest of the test occupies to
    // force a failure.
    EXPECT_NE(0, stat((dir / "state.tmp").c_str(), &st)) << "temporary file left behind";
    // A write that cannot happen leaves the old file as it was.
    mkdir((dir / "state.tmp").c_str(), 0700);  // the temporary name is taken by a directory
    EXPECT_FALSE(OrvAgent::WriteFileAtomic(dir / "state", "third\n", error));
    EXPECT_NE(std::string::npos, error.find("state.tmp")) << error;
    EXPECT_EQ("second\n", OrvTest::ReadFile(dir / "state"));
}

TEST(AgentJson, EncodesAndDecodesEveryCharacter)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    const std::string code =
        std::string("package.path = '") + ORV_AGENT_SCRIPTS +
        "/?.lua;' .. package.path\n"
        "local json = require 'orvagent.json'\n"
        "local text = 'a\"b\\\\c\\n\\r\\t\\1\\127 é €'\n"
        "local encoded = json.encode(json.object{{'k', text}, {'n', 42}, {'skip', nil},"
        " {'a', json.array{1, true, json.raw('{}')}}})\n"
        "assert(encoded == '{\"k\":\"a\\\\\"b\\\\\\\\c\\\\n\\\\r\\\\t\\\\u0001\\\\u007f é €\","
        "\"n\":42,\"a\":[1,true,{}]}', encoded)\n"
        "local back = json.decode(encoded)\n"
        "assert(back.k == text and back.n == 42 and back.a[2] == true)\n"
        "assert(json.decode('\"\\\\ud83d\\\\ude00\"') == '\\u{1F600}')\n"
        "assert(json.tryDecode('{\"a\":') == nil)\n";
    EXPECT_EQ(LUA_OK, luaL_dostring(L, code.c_str())) << lua_tostring(L, -1);
    lua_close(L);
}

}  // namespace

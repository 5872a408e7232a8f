// The Lua surface of the plugin: namespace, enumerations, classes, argument
// checks and the on-change registry, from real Lua states.
#include <gtest/gtest.h>

#include "core/LuaBinder.h"
#include "core/LuaDom.h"
#include "plugins/im/realtime/OnChangeEngine.h"
#include "plugins/im/stats/Statistics.h"
#include "tests/im/LuaFixture.h"

using namespace OrvPluginIm;

namespace {

// An engine that records what it was given and answers with the change kind.
class RecordingEngine : public COnChangeEngine
{
  public:
    int calls = 0;
    std::string lastKey;
    // Records each call and answers with "handled " followed by the second Lua argument, which
    // defaults to "" when absent, so the returned string shows which key reached the engine;
    // argument 1, the object or agent, is not read.
    int Change(lua_State* L) override
    {
        ++calls;
        lastKey = luaL_optstring(L, 2, "");
        lua_pushstring(L, ("handled " + lastKey).c_str());
        return 1;
    }
};

// Starts at 0, so a metric that GetMetric does not write reads as 0 rather than an indeterminate
// value.
int Metric(const char* name)
{
    int value = 0;
    GetMetric(name, value);
    return value;
}

}  // namespace

class ImModule : public LuaFixture
{
  protected:
    void SetUp() override
    {
        // Counters are reset before the fixture builds its Lua state, so the exact counts asserted
        // in each test cover only that test's calls.
        ResetAllStatistics();
        LuaFixture::SetUp();
    }
};

// Each expression is evaluated in the loaded state and its result compared as text: the
// enumerations are numbered 0 to 5 and 0 to 4, print with their qualified names, compare with each
// other and with plain numbers, and are never equal across the two enumeration types.
TEST_F(ImModule, NamespaceEnumerationsAndClasses)
{
    struct Case
    {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"type(SLB.im)", "table"},
        {"SLB.im.ScanStatus.Queued.value", "0"},
        {"SLB.im.ScanStatus.InProgress.value", "1"},
        {"SLB.im.ScanStatus.Paused.value", "2"},
        {"SLB.im.ScanStatus.Cancelling.value", "3"},
        {"SLB.im.ScanStatus.Idle.value", "4"},
        {"SLB.im.ScanStatus.NotSupported.value", "5"},
        {"SLB.im.ImScanType.ImIdle.value", "0"},
        {"SLB.im.ImScanType.ImBaseline.value", "1"},
        {"SLB.im.ImScanType.ImIncremental.value", "2"},
        {"SLB.im.ImScanType.ImRealtime.value", "3"},
        {"SLB.im.ImScanType.ImPseudoRealtime.value", "4"},
        {"SLB.im.ScanStatus.Idle", "CScanStatus::_ScanStatus.Idle"},
        {"SLB.im.ImScanType.ImBaseline", "OrvPluginIm::CImScanStatus::ImScanType.ImBaseline"},
        {"SLB.im.ScanStatus.Idle.name", "Idle"},
        {"SLB.im.ScanStatus.Idle == SLB.im.ScanStatus.Idle", "true"},
        {"SLB.im.ScanStatus.Idle == SLB.im.ScanStatus.Queued", "false"},
        {"SLB.im.ScanStatus.Queued < SLB.im.ScanStatus.Idle", "true"},
        {"SLB.im.ScanStatus.Idle <= 4", "true"},
        {"SLB.im.ScanStatus.Idle == SLB.im.ImScanType.ImPseudoRealtime", "false"},  // different types
        {"type(SLB.im.DecryptDatabase_l)", "function"},
        {"type(SLB.im.ImThread)", "table"},
        {"type(SLB.im.ImThread.GetStats)", "function"},
        {"type(SLB.im.ImThread.GetRTIMExclusions)", "function"},
        {"type(SLB.im.OnChange.Change)", "function"},
        {"type(SLB.im.OnChange.Register)", "function"},
        {"type(SLB.im.OnChange.CheckOnChange)", "function"},
        {"debug.getregistry()['SLB.im.ImThread'].__class", "SLB.im.ImThread"},
        {"type(debug.getregistry()['SLB.im.OnChange'].__gc)", "function"},
        {"debug.getregistry()['SLB.im.OnChange'].__index == SLB.im.OnChange", "true"},
        {"type(orv.Dom)", "table"},
    };
    // Streaming the expression names the failing case in the test output.
    for (const Case& c : cases) EXPECT_EQ(Eval(c.expression), c.expected) << c.expression;
}

TEST_F(ImModule, LoadingTwiceRegistersNothingTwice)
{
    // Keeps references to the first load's tables and adds a marker field, so the second load can
    // be checked for reuse rather than just for equal contents.
    ASSERT_EQ(Run("first = { thread = SLB.im.ImThread, onchange = SLB.im.OnChange,"
                  " mt = debug.getregistry()['SLB.im.ImThread'] }"
                  " SLB.im.ImThread.Extra = 1"),
              "");
    luaL_requiref(L, "im", luaopen_im, 1);
    // luaL_requiref leaves the module value on the stack; popping it keeps the stack balanced for
    // later Eval calls.
    lua_pop(L, 1);
    EXPECT_EQ(Eval("first.thread == SLB.im.ImThread"), "true");
    EXPECT_EQ(Eval("first.onchange == SLB.im.OnChange"), "true");
    EXPECT_EQ(Eval("first.mt == debug.getregistry()['SLB.im.ImThread']"), "true");
    // Identity of the three tables plus the surviving Extra field shows that the namespace, the
    // class table and the registry metatable were not replaced.
    EXPECT_EQ(Eval("SLB.im.ImThread.Extra"), "1");  // the class table was not rebuilt
}

// Run returns the error text, or an empty string on success, and each case only needs its message
// to appear as a substring.
TEST_F(ImModule, ArgumentErrors)
{
    struct Case
    {
        const char* code;
        const char* message;
    } cases[] = {
        {"SLB.im.DecryptDatabase_l('x', 'k', 'a', 'b')", "bad argument #1"},
        {"SLB.im.DecryptDatabase_l(nil, 'k', 'a', 'b')", "orv.Dom object expected"},
        {"SLB.im.DecryptDatabase_l(orv.Dom(), 'k', {}, 'b')", "bad argument #3"},
        {"SLB.im.DecryptDatabase_l(orv.Dom(), 'k', 'a')", "bad argument #4"},
        {"SLB.im.OnChange.Change('not an object')", "orv.im.OnChange expected"},
        {"SLB.im.OnChange.Change()", "orv.im.OnChange expected"},
        {"SLB.im.OnChange.Register(orv.Dom(), orv.Dom())", "orv.im.OnChange expected"},
        {"SLB.im.OnChange.CheckOnChange(42)", "orv.Dom object expected"},
        {"SLB.im.ImThread.IncEntitiesDeletedCount('5')", "integer expected, got string"},
        {"SLB.im.ImThread.IncEntitiesDeletedCount(2.5)", "integer expected, got number"},
        {"SLB.im.ImThread.IncEntitiesSentToHUBCount()", "integer expected, got no value"},
        {"SLB.im.ImThread.IncMarkersDeletedCount(true)", "integer expected, got boolean"},
        {"SLB.im.ImThread.IncIncompleteDeletedCount('1')", "integer expected"},
        {"SLB.im.ImThread.SetInitialCount(nil)", "integer expected"},
        {"SLB.im.ImThread.IncEntityAttributeMetric('File', 5)", "bad argument #2"},
        {"SLB.im.ImThread.IncEntityAttributeMetric(5, 'size')", "string expected, got number"},
        {"SLB.im.ImThread.AddRTIMMiss(12)", "string expected, got number"},
        {"SLB.im.ImThread.AddRTIMMiss('/x/y', 'two')", "integer expected, got string"},
    };
    for (const Case& c : cases) {
        std::string error = Run(c.code);
        EXPECT_NE(error.find(c.message), std::string::npos) << c.code << " gave: " << error;
    }
    // A failed Change call still counts the notification and its drop.
    EXPECT_EQ(Metric("realtimeEventReceived"), 2);
    EXPECT_EQ(Metric("realtimeEventDroppedNoOnc"), 2);
}

TEST_F(ImModule, ChangeBeforeAnyRegisterIsDroppedAndCounted)
{
    // An isolated agent has no registered engine, so Change returns false and both counters rise
    // by one.
    EXPECT_EQ(Eval("SLB.im.OnChange.Change(orv.Dom.Isolated(), '/etc/passwd')"), "false");
    EXPECT_EQ(Metric("realtimeEventReceived"), 1);
    EXPECT_EQ(Metric("realtimeEventDroppedNoOnc"), 1);
}

TEST_F(ImModule, RegisterCheckOnChangeAndDispatch)
{
    // The agent outlives the inner scope so that, once the engine is destroyed, the same agent can
    // be checked for leftover dispatch.
    OrvCore::CDom dom = OrvCore::CDom::CreateIsolated();
    {
        RecordingEngine engine;
        OrvCore::Lua::PushDom(L, dom);
        lua_setglobal(L, "dom");
        // Passing nullptr as the deleter leaves the engine owned by this scope, not by the Lua
        // collector.
        OrvCore::Lua::PushObject(L, "SLB.im.OnChange", &engine, nullptr);  // not owned by Lua
        lua_setglobal(L, "engine");

        // Before Register the agent has no engine; afterwards only this agent reports one, not a
        // fresh isolated agent.
        EXPECT_EQ(Eval("SLB.im.OnChange.CheckOnChange(dom)"), "false");
        ASSERT_EQ(Run("SLB.im.OnChange.Register(engine, dom)"), "");
        EXPECT_EQ(Eval("SLB.im.OnChange.CheckOnChange(dom)"), "true");
        EXPECT_EQ(Eval("SLB.im.OnChange.CheckOnChange(orv.Dom.Isolated())"), "false");  // another agent
        EXPECT_EQ(COnChangeEngine::Registered(dom), &engine);

        // Change accepts either the registered agent or the engine itself as its first argument,
        // and in both forms the call reaches RecordingEngine::Change.
        EXPECT_EQ(Eval("SLB.im.OnChange.Change(dom, '/etc/hosts')"), "handled /etc/hosts");
        EXPECT_EQ(Eval("SLB.im.OnChange.Change(engine, '/etc/group')"), "handled /etc/group");
        EXPECT_EQ(engine.calls, 2);
        EXPECT_EQ(Eval("engine:Change('/tmp/x')"), "handled /tmp/x");  // method-call form
        // Three dispatches so far, counting the method-call form, and none was dropped because an
        // engine was registered.
        EXPECT_EQ(Metric("realtimeEventReceived"), 3);
        EXPECT_EQ(Metric("realtimeEventDroppedNoOnc"), 0);
        // Register's second argument must be an agent; a string is rejected.
        EXPECT_NE(Run("SLB.im.OnChange.Register(engine, 'dom')").find("orv.Dom object expected"),
                  std::string::npos);
    }
    // The engine is gone: the agent no longer dispatches to it.
    EXPECT_EQ(COnChangeEngine::Registered(dom), nullptr);
    // Destroying the engine at the end of the scope removed its registration, so both checking and
    // dispatching now see no engine.
    EXPECT_EQ(Eval("SLB.im.OnChange.CheckOnChange(dom)"), "false");
    EXPECT_EQ(Eval("SLB.im.OnChange.Change(dom, '/etc/hosts')"), "false");
}

TEST_F(ImModule, OwnedObjectsAreDestroyedByTheCollector)
{
    // A function-level static lets the local struct's destructor reach the counter without a
    // capture; it is reset below because it keeps its value if the test runs again.
    static int destroyed = 0;
    struct Counted : RecordingEngine
    {
        ~Counted() override { ++destroyed; }
    };
    destroyed = 0;
    // PushOwned hands the object to Lua, so the collector is expected to delete it.
    OrvCore::Lua::PushOwned(L, "SLB.im.OnChange", new Counted());
    lua_setglobal(L, "owned");
    // With the only reference cleared, the full collections run the object's finalizer, which
    // triggers the single destructor call checked below.
    ASSERT_EQ(Run("owned = nil; collectgarbage(); collectgarbage()"), "");
    EXPECT_EQ(destroyed, 1);
}

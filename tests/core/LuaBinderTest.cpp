// The Lua binder and the orv.Dom class, from real Lua states.
#include "core/LuaBinder.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <stdexcept>
#include <string>

#include "core/LuaDom.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

using namespace OrvCore;

namespace {

struct Shape
{
    virtual ~Shape() = default;
    virtual int Area() const = 0;
};
struct Square : Shape
{
    explicit Square(int side) : side(side) {}
    ~Square() override { ++destroyed; }
    int Area() const override { return side * side; }
    int side;
    // Counts destructor runs, so the test can tell how many Lua-owned squares the collector
    // deleted.
    static int destroyed;
};
int Square::destroyed = 0;

// Constructor registered with NewClass: luaL_checkinteger raises unless argument 1 has an integer
// value, and the new Square is pushed as a userdata that Lua owns.
int NewSquare(lua_State* L)
{
    Lua::PushOwned<Shape>(L, "geo.Square", new Square(static_cast<int>(luaL_checkinteger(L, 1))));
    return 1;
}

int Area(lua_State* L)
{
    // To gives null when argument 1 is not an object of geo.Shape or of a class based on it; the
    // check below turns that into an argument error instead of a call through null.
    Shape* shape = Lua::To<Shape>(L, 1, "geo.Shape");
    if (!shape) return luaL_argerror(L, 1, "geo.Shape expected");
    lua_pushinteger(L, shape->Area());
    return 1;
}

// Each test gets a fresh state with the standard libraries, closed in TearDown so every remaining
// object's "__gc" runs.
class Binder : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override
    {
        if (L) lua_close(L);
    }
    // Wraps the expression in "return tostring(...)", so every result compares as a string; on a
    // load or run error it returns "error: " plus the message. The stack is emptied in both cases.
    std::string Eval(const std::string& expression)
    {
        std::string code = "return tostring(" + expression + ")";
        if (luaL_dostring(L, code.c_str()) != LUA_OK) {
            std::string error = std::string("error: ") + lua_tostring(L, -1);
            lua_settop(L, 0);
            return error;
        }
        std::string value = lua_tostring(L, -1);
        lua_settop(L, 0);
        return value;
    }
    lua_State* L = nullptr;
};

}  // namespace

TEST_F(Binder, ClassesConstructConvertAndCollect)
{
    Square::destroyed = 0;
    ASSERT_TRUE(Lua::NewClass(L, "geo.Square", NewSquare));
    // A second registration of the same class name in the same state returns false.
    EXPECT_FALSE(Lua::NewClass(L, "geo.Square", NewSquare));  // once per state
    // This lets Area, which asks for geo.Shape, accept squares.
    Lua::SetBaseClass(L, "geo.Square", "geo.Shape");
    Lua::AddFunction(L, "geo.Square", "Area", Area);
    struct Case
    {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"geo.Square(3):Area()", "9"},
        {"geo.Square.Area(geo.Square(4))", "16"},
        {"getmetatable(geo.Square(1)).__class", "geo.Square"},
        {"pcall(geo.Square.Area, {})", "false"},
        {"select(2, pcall(geo.Square.Area, 5))", "bad argument #1 to '?' (geo.Shape expected)"},
        {"type(debug.getregistry()['geo.Square'].__gc)", "function"},
    };
    for (const Case& c : cases) EXPECT_EQ(Eval(c.expression), c.expected) << c.expression;
    // Three squares were built by the cases (sides 3, 4 and 1) and none is still referenced, so
    // the collections must destroy exactly three.
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(Square::destroyed, 3);

    // A released object is not destroyed by the collector.
    Square kept(2);
    // With a null last argument the userdata points at kept, a stack object; destroyed staying at
    // 3 after the collection shows that the collector does not delete it.
    Lua::PushObject(L, "geo.Square", static_cast<Shape*>(&kept), nullptr);
    EXPECT_EQ(Lua::To<Shape>(L, -1, "geo.Shape"), &kept);
    // A class that is neither the object's class nor one of its bases gives null.
    EXPECT_EQ(Lua::To<Shape>(L, -1, "geo.Circle"), nullptr);
    lua_pop(L, 1);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(Square::destroyed, 3);
}

TEST_F(Binder, EnumerationsCompareAndPrint)
{
    // One value is left on the stack through the two NewEnum calls and removed by the pop, after
    // which the enumerations are reachable as a.b.Color and a.b.Size.
    Lua::OpenNamespace(L, "a.b");
    Lua::NewEnum(L, "Color", "Color", {{"Red", 1}, {"Green", 2}});
    Lua::NewEnum(L, "Size", "Size", {{"Small", 1}});
    lua_pop(L, 1);
    struct Case
    {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"a.b.Color.Red", "Color.Red"},
        {"a.b.Color.Green.value", "2"},
        {"a.b.Color.Green.name", "Green"},
        {"a.b.Color.Red == a.b.Color.Red", "true"},
        {"a.b.Color.Red ~= a.b.Color.Green", "true"},
        {"a.b.Color.Red == a.b.Size.Small", "false"},
        {"a.b.Color.Red < a.b.Color.Green", "true"},
        {"a.b.Color.Green <= 2", "true"},
        {"pcall(function() return a.b.Color.Red < 'x' end)", "false"},
        {"#tostring(a.b.Color.Red)", "9"},
    };
    // The cases show that values of different enumerations are never equal, that a value compares
    // with a plain number (Green <= 2) but raises against a string, and that tostring gives
    // "Color.Red", nine characters.
    for (const Case& c : cases) EXPECT_EQ(Eval(c.expression), c.expected) << c.expression;
    // 7 is not a named value of Color, yet it is pushed; ToEnum reads it back only under its own
    // enumeration, and tostring falls back to "Color(7)".
    Lua::PushEnum(L, "Color", 7);
    long long value = 0;
    EXPECT_TRUE(Lua::ToEnum(L, -1, "Color", value));
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(Lua::ToEnum(L, -1, "Size", value));
    EXPECT_EQ(std::string(luaL_tolstring(L, -1, nullptr)), "Color(7)");
}

TEST_F(Binder, DomFromLuaSharesTheAgentState)
{
    CDom dom = CDom::CreateIsolated();
    // The class registration leaves one value on the stack, which is popped before the object is
    // pushed.
    Lua::RegisterDomClass(L);
    lua_pop(L, 1);
    Lua::PushDom(L, dom);
    lua_setglobal(L, "dom");
    struct Case
    {
        const char* code;
        const char* expected;
    } cases[] = {
        {"dom:Set('i', 5) or dom:Get('i')", "5"},
        {"math.type(dom:Get('i'))", "integer"},
        {"dom:Set('t', 'text') or dom:Get('t')", "text"},
        {"dom:Set('b', false) or dom:Get('b')", "false"},
        {"dom:Set('t', nil) or dom:Get('t')", "nil"},
        {"dom:TestAndSet('flag', true)", "false"},
        {"dom:TestAndSet('flag', true)", "true"},
        {"select(2, pcall(dom.Set, dom, 'x', 1.5))", "bad argument #3 to '?' (integer expected)"},
        {"select(2, pcall(dom.Get, 'nodom', 'x'))", "bad argument #1 to '?' (orv.Dom object expected)"},
        {"dom:ConditionQuery('c')", "nil"},
        {"dom:ConditionRaise('c') or dom:ConditionQuery('c')", "1"},
        {"dom:ShouldExit(0)", "false"},
        {"dom:SetConfigXml('<SecurityConfiguration><A/></SecurityConfiguration>')", "true"},
        {"dom:ConfigIsEmpty()", "false"},
        {"dom:SetConfigXml('<broken')", "false"},
        {"orv.Dom.Isolated():Get('i')", "nil"},
    };
    // Set returns nothing, so "Set(...) or Get(...)" yields what Get then reads. TestAndSet
    // returns the previous value: false on first use, true after. A float without an integer value
    // is refused as argument 3. Malformed XML makes SetConfigXml return false. An isolated Dom
    // does not see 'i'.
    for (const Case& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
    // Values written from Lua are read back through the host handle, with Lua integers as long
    // long.
    EXPECT_EQ(dom.GET<long long>("i"), 5);
    EXPECT_TRUE(dom.GET<bool>("flag"));
    dom.Set("fromHost", wxString::FromUTF8("\xc3\xa9"));
    // A string set from C++ reaches Lua with the same UTF-8 bytes.
    EXPECT_EQ(Eval("dom:Get('fromHost')"), "\xc3\xa9");
    EXPECT_TRUE(CDom().SameAgent(*Lua::ToDom(L, (luaL_dostring(L, "return orv.Dom()"), -1))));
}

namespace {

// Bodies run by Guard: each builds a large C++ object, then fails.
int ThrowArgError(lua_State* L)
{
    // A 1 MiB string (1 << 20 = 1048576 bytes) lives while the checks raise; the loops in the
    // Guard test measure that it is freed.
    std::string built(1 << 20, 'x');
    size_t length = 0;
    // A number also passes this string check: 12 becomes "12", length 2, so the result is 1048576
    // + 2 = 1048578, the same as for 'ab'.
    Lua::CheckLString(L, 1, &length);
    Lua::CheckType(L, 2, LUA_TBOOLEAN);
    lua_pushinteger(L, static_cast<lua_Integer>(built.size() + length));
    return 1;
}
int ThrowRuntimeError(lua_State*)
{
    std::string built(1 << 20, 'x');
    // The exception's what() text becomes the Lua error message: "operation failed: xxx".
    throw std::runtime_error("operation failed: " + built.substr(0, 3));
}
int ThrowSomethingElse(lua_State*)
{
    std::string built(1 << 20, 'x');
    // An exception that is not a std::exception is reported as "unknown C++ exception".
    throw 42;
}
int CheckIntegers(lua_State* L)
{
    // Argument 2 defaults to 100 when absent or nil. 2.0 has an integer value, so integers(2.0,
    // nil) gives 2 + 100 = 102, while 1.5 raises.
    lua_pushinteger(L, Lua::CheckInteger(L, 1) + Lua::OptInteger(L, 2, 100));
    return 1;
}

// glibc's mallinfo2: bytes handed out from the heap plus bytes in mmap'd blocks, where large
// blocks such as the 1 MiB strings can be placed.
size_t HeapInUse()
{
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

// Guard turns what a C++ body throws into the Lua error a C function would
// raise, after the body's objects are destroyed: the heap does not grow.
TEST_F(Binder, GuardRaisesOnceTheBodysObjectsAreGone)
{
    // Guarded is instantiated with the body as a template argument, so each wrapper is a plain
    // lua_CFunction that lua_register can take.
    lua_register(L, "argError", Lua::Guarded<ThrowArgError>);
    lua_register(L, "runtimeError", Lua::Guarded<ThrowRuntimeError>);
    lua_register(L, "somethingElse", Lua::Guarded<ThrowSomethingElse>);
    lua_register(L, "integers", Lua::Guarded<CheckIntegers>);
    struct Case
    {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"argError('ab', true)", "1048578"},
        {"select(2, pcall(argError, 'ab', 1))",
         "bad argument #2 to 'argError' (boolean expected, got number)"},
        {"select(2, pcall(argError, {}, true))",
         "bad argument #1 to 'argError' (string expected, got table)"},
        {"select(2, pcall(argError, 12, true))", "1048578"},
        {"select(2, pcall(runtimeError))", "operation failed: xxx"},
        {"select(2, pcall(somethingElse))", "unknown C++ exception"},
        {"integers(1)", "101"},
        {"integers(1, 2)", "3"},
        {"integers(2.0, nil)", "102"},
        {"select(2, pcall(integers, 1.5))",
         "bad argument #1 to 'integers' (number has no integer representation)"},
        {"select(2, pcall(integers, 'x'))", "bad argument #1 to 'integers' (number expected, got string)"},
        {"select(2, pcall(integers, 1, {}))", "bad argument #2 to 'integers' (number expected, got table)"},
    };
    for (const Case& c : cases) EXPECT_EQ(Eval(c.expression), c.expected) << c.expression;

    // Each loop makes 200 failing calls, each of which builds 1 MiB; strings left alive by the
    // errors would add about 200 MiB, far over the 16 MiB bound below.
    const char* loops[] = {
        "for i = 1, 200 do pcall(argError, 'ab', 1) end",
        "for i = 1, 200 do pcall(runtimeError) end",
        "for i = 1, 200 do pcall(somethingElse) end",
    };
    for (const char* loop : loops) {
        // Collecting before measuring keeps garbage from the cases above out of the baseline.
        lua_gc(L, LUA_GCCOLLECT, 0);
        const size_t before = HeapInUse();
        ASSERT_EQ(luaL_dostring(L, loop), LUA_OK) << loop;
        lua_gc(L, LUA_GCCOLLECT, 0);
        EXPECT_LT(HeapInUse(), before + (16u << 20)) << loop;
    }
}

namespace {

// A constructor and a method that let C++ exceptions out, as careless
// bindings do.
int NewFragile(lua_State* L)
{
    // Throws when argument 1 is truthy; otherwise it pushes a Lua-owned Square under geo.Fragile.
    if (lua_toboolean(L, 1)) throw std::bad_alloc();
    Lua::PushOwned<Square>(L, "geo.Fragile", new Square(1));
    return 1;
}
int Explode(lua_State* L)
{
    std::string built(1 << 16, 'x');
    // The message adds the argument count to 65536: no arguments gives 65536, and Explode called
    // with 1 and 2 gives 65538.
    throw std::runtime_error("exploded after " + std::to_string(built.size() + lua_gettop(L)) + " bytes");
}

}  // namespace

// Functions added to a class and class constructors run under Guard: an
// exception they let out becomes a Lua error instead of ending the process.
TEST_F(Binder, BoundFunctionsLetNoExceptionIntoLua)
{
    ASSERT_TRUE(Lua::NewClass(L, "geo.Fragile", NewFragile));
    Lua::AddFunction(L, "geo.Fragile", "Explode", Explode);
    struct Case
    {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"select(2, pcall(geo.Fragile.Explode))", "exploded after 65536 bytes"},
        {"select(2, pcall(geo.Fragile(false).Explode, 1, 2))", "exploded after 65538 bytes"},
        {"select(2, pcall(geo.Fragile, true))", "std::bad_alloc"},
        {"getmetatable(geo.Fragile(false)).__name", "geo.Fragile"},
    };
    // The last case shows that the metatable's "__name" holds the class name.
    for (const Case& c : cases) EXPECT_EQ(Eval(c.expression), c.expected) << c.expression;
}

namespace {

// A Lua state holding every kind of userdata the binder makes, plus a full
// userdata of the io library: sq (geo.Square, Lua-owned), dom (orv.Dom), red
// and small (values of two enumerations), out (io.stdout).
lua_State* NewStateWithEveryKind()
{
    // Every hostile case builds its own state with one value of each kind, so a case that breaks a
    // value cannot affect the others.
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    Lua::NewClass(L, "geo.Square", NewSquare);
    Lua::SetBaseClass(L, "geo.Square", "geo.Shape");
    Lua::AddFunction(L, "geo.Square", "Area", Area);
    Lua::RegisterDomClass(L);
    lua_pop(L, 1);
    Lua::OpenNamespace(L, "a.b");
    Lua::NewEnum(L, "Color", "Color", {{"Red", 1}, {"Green", 2}});
    Lua::NewEnum(L, "Size", "Size", {{"Small", 1}});
    lua_pop(L, 1);
    const char* setup =
        "sq = geo.Square(3) dom = orv.Dom.Isolated() red = a.b.Color.Red small = a.b.Size.Small out = "
        "io.stdout";
    if (luaL_dostring(L, setup) != LUA_OK) {
        fprintf(stderr, "setup: %s\n", lua_tostring(L, -1));
        // _Exit ends the child process at once; exit code 3 marks a setup failure, distinct from
        // the codes of RunHostileCase.
        std::_Exit(3);
    }
    return L;
}

struct HostileCase
{
    const char* name;
    const char* code;  // body of a function run with pcall
    bool raises;       // a Lua error is the expected outcome; else it must succeed
};

// Runs one case in its own state, collects everything and closes the state
// (so every "__gc" runs), then exits: 0 when the outcome is the expected one.
[[noreturn]] void RunHostileCase(const HostileCase& c)
{
    lua_State* L = NewStateWithEveryKind();
    // pcall's status lands at index 1 and its first result or error message at index 2, which the
    // branch below reads.
    std::string chunk = std::string("return pcall(function() ") + c.code + " end)";
    int code = 0;
    if (luaL_dostring(L, chunk.c_str()) != LUA_OK) {
        fprintf(stderr, "%s: does not load: %s\n", c.name, lua_tostring(L, -1));
        code = 4;
    } else {
        const bool succeeded = lua_toboolean(L, 1);
        fprintf(stderr, "%s: %s %s\n", c.name, succeeded ? "succeeded" : "raised",
                lua_isstring(L, 2) ? lua_tostring(L, 2) : "");
        // Exit code 2 when the outcome is the opposite of the one the case expects; code 4 above
        // is reserved for a body that does not load.
        if (succeeded == c.raises) code = 2;
    }
    lua_settop(L, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    // lua_close runs every pending "__gc", so a crash caused by a hostile call, even one that
    // shows only at teardown, fails the case.
    lua_close(L);
    fflush(stderr);
    // stderr is flushed by hand because _Exit does not flush streams; _Exit also skips gtest's and
    // other exit handlers in the child.
    std::_Exit(code);
}

}  // namespace

// Every metamethod and method of the binder is reachable from plain Lua
// (getmetatable, a class table's functions): given a value of the wrong kind
// it raises a Lua error or does nothing, and never touches memory that is not
// what it expects. Each case runs in a child process, so a crash fails only it.
TEST(BinderHostile, MetamethodsCheckWhatTheyAreGiven)
{
    // With the "threadsafe" style, gtest re-runs the test binary for each EXPECT_EXIT instead of
    // forking the current process, which may hold threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "Constructor call with no arguments" succeeds for orv.Dom but raises for geo.Square, whose
    // constructor needs an integer argument 1. After a class's own "__gc" has run on sq, a method
    // call on it must raise.
    const HostileCase cases[] = {
        // "__gc" of a class: ignores whatever is not an object of that class.
        {"gc of a table", "getmetatable(sq).__gc({})", false},
        {"gc of a number", "getmetatable(sq).__gc(1)", false},
        {"gc of nothing", "getmetatable(sq).__gc()", false},
        {"gc of nil", "getmetatable(dom).__gc(nil)", false},
        {"gc of an io file", "getmetatable(sq).__gc(out) assert(out:write(''))", false},
        {"dom gc of an io file", "getmetatable(dom).__gc(out) assert(out:write(''))", false},
        {"gc of an enum value", "getmetatable(sq).__gc(red) assert(red.value == 1)", false},
        {"gc of another class's object", "getmetatable(dom).__gc(sq) assert(sq:Area() == 9)", false},
        {"square gc of a dom", "getmetatable(sq).__gc(dom) assert(dom:Get('x') == nil)", false},
        {"table with a class metatable", "setmetatable({}, getmetatable(sq)) collectgarbage()", false},
        {"gc of its own object, then a call", "getmetatable(sq).__gc(sq) return sq:Area()", true},
        // "__tostring" of a class.
        {"tostring of a table", "return getmetatable(sq).__tostring({})", true},
        {"tostring of a number", "return getmetatable(sq).__tostring(1)", true},
        {"tostring of nothing", "return getmetatable(dom).__tostring()", true},
        {"tostring of an io file", "return getmetatable(sq).__tostring(out)", true},
        {"dom tostring of an io file", "return getmetatable(dom).__tostring(out)", true},
        {"tostring of an enum value", "return getmetatable(dom).__tostring(red)", true},
        {"tostring of another class's object", "return getmetatable(dom).__tostring(sq)", true},
        {"tostring of its own object", "assert(getmetatable(sq).__tostring(sq):find('^geo.Square: '))",
         false},
        // Methods given the wrong object, also after the metatables were changed from Lua.
        {"method on an io file", "return geo.Square.Area(out)", true},
        {"dom method on an enum value", "return orv.Dom.Get(red, 'x')", true},
        {"class name forged on the dom metatable",
         "getmetatable(dom).__class = 'geo.Square' return sq.Area(dom)", true},
        {"class name forged on the square metatable",
         "getmetatable(sq).__class = 'orv.Dom' return orv.Dom.Set(sq, 'k', 1)", true},
        {"class metatable moved to an io file",
         "debug.setmetatable(out, getmetatable(sq)) return sq.Area(out)", true},
        {"class metatable moved to an enum value",
         "debug.setmetatable(red, getmetatable(dom)) return dom.Get(red, 'x')", true},
        {"enum metatable moved to an object", "debug.setmetatable(sq, getmetatable(red)) return tostring(sq)",
         true},
        // The constructor call of a class table.
        {"constructor call with no arguments", "return getmetatable(orv.Dom).__call()", false},
        {"constructor call with no arguments, checked", "return getmetatable(geo.Square).__call()", true},
        // Enumeration metamethods.
        {"enum tostring of a table", "return getmetatable(red).__tostring({})", true},
        {"enum tostring of a number", "return getmetatable(red).__tostring(1)", true},
        {"enum tostring of nothing", "return getmetatable(red).__tostring()", true},
        {"enum tostring of an io file", "return getmetatable(red).__tostring(out)", true},
        {"enum tostring of an object", "return getmetatable(red).__tostring(sq)", true},
        {"enum tostring of another enumeration", "return getmetatable(red).__tostring(small)", true},
        {"enum index of a table", "return getmetatable(red).__index({}, 'value')", true},
        {"enum index of a number", "return getmetatable(red).__index(1, 'name')", true},
        {"enum index of nil", "return getmetatable(red).__index(nil, 'value')", true},
        {"enum index of an io file", "return getmetatable(red).__index(out, 'value')", true},
        {"enum index of an object", "return getmetatable(red).__index(dom, 'name')", true},
        {"enum eq of tables", "assert(getmetatable(red).__eq({}, {}) == false)", false},
        {"enum eq of io files", "assert(getmetatable(red).__eq(out, out) == false)", false},
        {"enum eq of objects", "assert(getmetatable(red).__eq(sq, dom) == false)", false},
        {"enum eq of two enumerations", "assert(getmetatable(red).__eq(small, small) == false)", false},
        {"enum lt of an io file", "return getmetatable(red).__lt(out, 1)", true},
        {"enum lt of a table", "return getmetatable(red).__lt({}, red)", true},
        {"enum le of objects", "return getmetatable(red).__le(sq, sq)", true},
        {"enum lt of two enumerations", "return getmetatable(red).__lt(red, small)", true},
        {"enum lt of nothing", "return getmetatable(red).__lt()", true},
        {"enum fields changed from Lua",
         "local m = getmetatable(red) m.__type = {} m.__names = 5 m.__name = 'x' "
         "assert(tostring(red) == 'Color.Red' and red.name == 'Red' and red < a.b.Color.Green)",
         false},
    };
    for (const HostileCase& c : cases) {
        // Only the exit code is matched (the regex is empty); the child's stderr lines name the
        // case and its outcome.
        EXPECT_EXIT(RunHostileCase(c), ::testing::ExitedWithCode(0), "") << c.name;
    }
}

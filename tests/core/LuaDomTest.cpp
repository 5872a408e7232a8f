// orv.Dom from real Lua states: failing calls free what they built.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "core/LuaDom.h"
#include "tests/core/TestUtil.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

using namespace OrvCore;

namespace {

// Bytes the allocator has handed out, including blocks it mapped separately.
size_t HeapInUse()
{
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

class LuaDomState : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        Lua::RegisterDomClass(L);
        lua_pop(L, 1);
        Lua::PushDom(L, m_dom);
        lua_setglobal(L, "dom");
    }
    void TearDown() override { lua_close(L); }
    // Runs a chunk; its results stay on the stack. Empty on success, else the error.
    std::string Run(const std::string& code)
    {
        lua_settop(L, 0);
        if (luaL_dostring(L, code.c_str()) == LUA_OK) return std::string();
        std::string error = lua_tostring(L, -1);
        lua_settop(L, 0);
        return error.empty() ? "error" : error;
    }
    CDom m_dom = CDom::CreateIsolated();
    lua_State* L = nullptr;
};

}  // namespace

// A call whose argument check fails after a long key has been read frees the
// key: the heap does not grow with the number of failing calls.
TEST_F(LuaDomState, FailingArgumentChecksFreeWhatWasBuilt)
{
    struct Case
    {
        const char* name;
        const char* call;      // made with pcall; big is a 1 MB string
        const char* expected;  // in the error message
    } cases[] = {
        {"Set with a table value", "dom.Set, dom, big, {}", "bad argument #3"},
        {"Set with a fractional number", "dom.Set, dom, big, 1.5", "integer expected"},
        {"TestAndSet with a string", "dom.TestAndSet, dom, big, 'yes'", "bad argument #3"},
    };
    const int kCalls = 200;
    ASSERT_EQ(Run("big = string.rep('k', 1 << 20)"), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string once = std::string("return pcall(") + c.call + ")";
        ASSERT_EQ(Run(once), "");
        EXPECT_FALSE(lua_toboolean(L, 1));
        EXPECT_NE(std::string(luaL_optstring(L, 2, "")).find(c.expected), std::string::npos)
            << lua_tostring(L, 2);
        lua_settop(L, 0);
        lua_gc(L, LUA_GCCOLLECT, 0);
        const size_t before = HeapInUse();
        ASSERT_EQ(Run("for i = 1, " + std::to_string(kCalls) + " do pcall(" + c.call + ") end"), "");
        lua_gc(L, LUA_GCCOLLECT, 0);
        const size_t after = HeapInUse();
        EXPECT_LT(after, before + (16u << 20)) << "the heap grew by " << (after - before) / (1 << 20)
                                               << " MB over " << kCalls << " failing calls";
    }
    EXPECT_TRUE(m_dom.GetWxString("k").empty());
}

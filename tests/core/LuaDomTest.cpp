// orv.Dom from real Lua states: failing calls free what they built, and a
// configuration load from Lua never lets a C++ exception or a blocking read
// through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/LuaDom.h"
#include "tests/core/TestUtil.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

using namespace OrvCore;
using namespace std::chrono;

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

namespace {

// Runs body on its own thread. When it has not finished by the deadline,
// unblock is called (again and again) until it does; returns whether it
// finished in time. The thread is always joined.
bool FinishesWithin(const std::function<void()>& body, milliseconds deadline,
                    const std::function<void()>& unblock)
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread thread([&] {
        body();
        done.set_value();
    });
    const bool inTime = finished.wait_for(deadline) == std::future_status::ready;
    while (finished.wait_for(milliseconds(50)) != std::future_status::ready) unblock();
    thread.join();
    return inTime;
}

// The kinds of path a configuration load is asked to read, and what it must say.
struct ConfigPath
{
    const char* name;
    std::string path;
    bool loads;
};

std::vector<ConfigPath> ConfigPaths(const OrvTest::TempDir& dir)
{
    OrvTest::WriteFile(dir / "good.xml",
                       "<SecurityConfiguration><AgentConfiguration a=\"1\"/></SecurityConfiguration>");
    mkfifo((dir / "fifo").c_str(), 0600);
    mkdir((dir / "directory").c_str(), 0700);
    {
        int fd = open((dir / "huge.xml").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const std::string start = "<SecurityConfiguration>";
            ssize_t written = write(fd, start.data(), start.size());
            (void)written;
            if (ftruncate(fd, (64 << 20) + 1) != 0) perror("ftruncate");
            close(fd);
        }
    }
    return {
        {"regular file", dir / "good.xml", true},
        {"/dev/zero", "/dev/zero", false},
        {"FIFO", dir / "fifo", false},
        {"directory", dir / "directory", false},
        {"64 MB + 1 sparse file", dir / "huge.xml", false},
        {"missing file", dir / "missing.xml", false},
    };
}

// Opens the FIFO for writing and closes it, which ends a reader's blocked open or read.
void ReleaseFifo(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
}

}  // namespace

// dom:LoadConfig reads only regular files of a sane size; whatever the path
// names, the call returns false (and raises nothing) instead of aborting the
// process on an exhausted allocation or blocking on a FIFO.
TEST(LuaDomConfig, LoadConfigRefusesWhatIsNotAConfigurationFile)
{
    OrvTest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const ConfigPath& c : ConfigPaths(dir)) {
        SCOPED_TRACE(c.name);
        std::string outcome;
        const bool inTime = FinishesWithin(
            [&] {
                lua_State* L = luaL_newstate();
                luaL_openlibs(L);
                Lua::RegisterDomClass(L);
                lua_pop(L, 1);
                Lua::PushDom(L, CDom::CreateIsolated());
                lua_setglobal(L, "dom");
                lua_pushstring(L, c.path.c_str());
                lua_setglobal(L, "path");
                if (luaL_dostring(L,
                                  "local ok, loaded = pcall(dom.LoadConfig, dom, path) "
                                  "return tostring(ok) .. ' ' .. tostring(loaded)") == LUA_OK)
                    outcome = lua_tostring(L, -1);
                else
                    outcome = std::string("error ") + lua_tostring(L, -1);
                lua_close(L);
            },
            seconds(10), [&] { ReleaseFifo(dir / "fifo"); });
        EXPECT_TRUE(inTime) << "the load did not return within 10 s";
        EXPECT_EQ(outcome, c.loads ? "true true" : "true false");
    }
}

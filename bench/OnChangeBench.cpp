// Notifications per second through "SLB.im.OnChange" Change, driven from Lua
// as the agent's monitor drives it, over a real si.db with one stored rule:
// keys no rule watches (answered by the miss cache and the journal's cache),
// watched keys (each journalled), and the memory held after a million
// distinct unwatched keys (the caches are bounded).
//   cmake --build build --target on_change_bench && build/bin/on_change_bench [--dir DIR]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
int luaopen_im(lua_State* L);
}

#include "core/Dom.h"
#include "core/LuaDom.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/model/IntegrityRules.h"

using namespace OrvPluginIm;

namespace {

class BenchController : public CSystemIntegrityThread
{
  public:
    explicit BenchController(const OrvCore::CDom& dom) : CSystemIntegrityThread(dom) {}

  protected:
    int OnRun() override { return 0; }
};

long RssKb()
{
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool Run(lua_State* L, const std::string& code)
{
    if (luaL_dostring(L, code.c_str()) == LUA_OK) return true;
    fprintf(stderr, "lua: %s\n", lua_tostring(L, -1));
    return false;
}

// Runs a Lua loop of n notifications (path built by the Lua expression
// pathExpr of i) and returns notifications per second.
double Rate(lua_State* L, long n, const std::string& pathExpr)
{
    const std::string code = "local change, dom = SLB.im.OnChange.Change, dom for i = 1, " +
                             std::to_string(n) + " do change(dom, {realpath=" + pathExpr +
                             ", operationType='update', processName='bench', pid='1'}) "
                             "if i % 20000 == 0 then oc:Update() end end";
    const auto start = std::chrono::steady_clock::now();
    if (!Run(L, code)) exit(1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return n / seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; ++i)
        if (!strcmp(argv[i], "--dir")) dir = argv[i + 1];
    char pattern[4096];
    snprintf(pattern, sizeof pattern, "%s/on-change-bench-XXXXXX", dir.c_str());
    if (!mkdtemp(pattern)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work = pattern;
    OrvCore::CDom dom = OrvCore::CDom::CreateIsolated();
    dom.Set("app.path.work", wxString::FromUTF8(work + "/work"));
    dom.Set("orp.im.dbPath", wxString::FromUTF8(work + "/si.db"));
    BenchController controller(dom);
    if (!controller.OpenSystemIntegrityDb()) return 1;
    CIntegrityRule rule;
    rule.FromXML(
        "<IntegrityRule id=\"1\" name=\"Bench\" allowOnChange=\"true\"><FileSet base=\"/bench/watched\">"
        "<Attributes><size/></Attributes></FileSet></IntegrityRule>");
    controller.AddRuleToDb(rule);

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "im", luaopen_im, 1);
    lua_pop(L, 1);
    OrvCore::Lua::PushDom(L, dom);
    lua_setglobal(L, "dom");
    // The quiet time and maximum delay the controller uses by default.
    if (!Run(L, "oc = SLB.im.OnChange(dom, 5000, 30000) oc:Register(dom) oc:Open()")) return 1;

    const double unwatched = Rate(L, 200000, "'/bench/other/d' .. (i % 40) .. '/f' .. (i % 500)");
    const double watched = Rate(L, 50000, "'/bench/watched/f' .. i");
    // Lua's own garbage is collected before each reading: what stays is the plugin's.
    Run(L, "collectgarbage() collectgarbage()");
    const long before = RssKb();
    const double distinct = Rate(L, 1000000, "'/bench/other' .. i .. '/d/f'");
    Run(L, "collectgarbage() collectgarbage()");
    const long after = RssKb();
    const double more = Rate(L, 1000000, "'/bench/more' .. i .. '/d/f'");
    Run(L, "collectgarbage() collectgarbage()");
    const long afterMore = RssKb();
    Run(L, "oc:Close()");
    lua_close(L);
    printf("unwatched keys (miss and journal cache): %.0f notifications/s\n", unwatched);
    printf("watched keys (journalled):               %.0f notifications/s\n", watched);
    printf("a million distinct unwatched keys:       %.0f notifications/s, RSS %ld KB -> %ld KB\n", distinct,
           before, after);
    printf("a second million:                        %.0f notifications/s, RSS %ld KB\n", more, afterMore);
    std::string cleanup = "rm -rf '" + work + "'";
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}

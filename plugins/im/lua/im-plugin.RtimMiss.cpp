// Lua glue of the real-time miss cache: "AddRTIMMiss", "ClearRTIMMisses",
// "GetRTIMMissStats" and "GetRTIMExclusions" of "SLB.im.ImThread".
extern "C" {
#include <lauxlib.h>
}

#include "plugins/im/lua/LuaArgs.h"
#include "plugins/im/lua/im-plugin.h"
#include "plugins/im/realtime/RtimMissCache.h"

namespace OrvPluginIm {

int GetRTIMMissStats(lua_State* L)
{
    const std::map<wxString, CRtimMissCache::EntryStats> stats = CRtimMissCache::Process().GetStats();
    lua_newtable(L);
    for (const auto& kv : stats) {
        const CRtimMissCache::EntryStats& entry = kv.second;
        PushLuaString(L, entry.path);
        lua_newtable(L);
        lua_pushinteger(L, static_cast<lua_Integer>(entry.hitCount));
        lua_setfield(L, -2, "hitcount");
        lua_pushinteger(L, static_cast<lua_Integer>(entry.droppedCount));
        lua_setfield(L, -2, "dropped");
        PushLuaString(L, entry.path);
        lua_setfield(L, -2, "path");
        lua_pushinteger(L, entry.lastTime);
        lua_setfield(L, -2, "lasttime");
        // The names go in a table of their own, so that a file called
        // "path" or "hitcount" cannot overwrite the entry's fields.
        lua_newtable(L);
        for (const auto& name : entry.names) {
            PushLuaString(L, name.first);
            lua_pushinteger(L, name.second);
            lua_rawset(L, -3);
        }
        lua_setfield(L, -2, "names");
        lua_rawset(L, -3);
    }
    return 1;
}

int GetRTIMExclusions(lua_State* L)
{
    PushLuaString(L, CRtimMissCache::Process().GetExclusions());
    return 1;
}

int AddRTIMMiss_l(lua_State* L)
{
    CheckLuaArgs(L, {ELuaArg::String, ELuaArg::OptionalInteger});
    AddRTIMMiss(ToWxString(L, 1), static_cast<int>(ToInteger(L, 2, 2)));
    return 0;
}

int ClearRTIMMisses_l(lua_State*)
{
    ClearRTIMMisses();
    return 0;
}

int GetRTIMMissStats_l(lua_State* L)
{
    return GetRTIMMissStats(L);
}
int GetRTIMExclusions_l(lua_State* L)
{
    return GetRTIMExclusions(L);
}

}  // namespace OrvPluginIm

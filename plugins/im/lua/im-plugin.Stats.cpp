// Lua glue of the statistics: "GetStats", "GetRuleIdAndName" and the
// counters of "SLB.im.ImThread", and the text helpers the glue shares.
extern "C" {
#include <lauxlib.h>
}

#include "plugins/im/lua/im-plugin.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

long long CheckLuaInteger(lua_State* L, int index)
{
    if (!lua_isinteger(L, index)) luaL_typeerror(L, index, "integer");
    return lua_tointeger(L, index);
}

wxString CheckLuaString(lua_State* L, int index)
{
    if (lua_type(L, index) != LUA_TSTRING) luaL_typeerror(L, index, "string");
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return wxString::FromUTF8(text, length);
}

void PushLuaString(lua_State* L, const wxString& text)
{
    std::string utf8 = text.utf8_string();
    lua_pushlstring(L, utf8.data(), utf8.size());
}

int GetStats_l(lua_State* L)
{
    const CStatistics::Snapshot s = CStatistics::Process().GetSnapshot();
    lua_newtable(L);
    for (const auto& kv : s.activeRuleStats) {
        lua_pushinteger(L, kv.second);
        lua_rawseti(L, -2, kv.first);
    }
    lua_newtable(L);
    for (const auto& kv : s.inactiveRuleStats) {
        PushLuaString(L, kv.first);
        lua_pushinteger(L, kv.second);
        lua_rawset(L, -3);
    }
    lua_newtable(L);
    for (const auto& kv : s.metrics) {
        PushLuaString(L, kv.first);
        lua_pushinteger(L, kv.second);
        lua_rawset(L, -3);
    }
    lua_newtable(L);
    for (const auto& type : s.entityAttributeCounts) {
        PushLuaString(L, type.first);
        lua_newtable(L);
        for (const auto& attribute : type.second) {
            PushLuaString(L, attribute.first);
            lua_pushinteger(L, attribute.second);
            lua_rawset(L, -3);
        }
        lua_rawset(L, -3);
    }
    return 4;
}

int GetRuleIdAndName_l(lua_State* L)
{
    const std::map<int, wxString> names = CStatistics::Process().GetRuleIdAndName();
    lua_newtable(L);
    for (const auto& kv : names) {
        PushLuaString(L, kv.second);
        lua_rawseti(L, -2, kv.first);
    }
    return 1;
}

int IncEntitiesTotalCount_l(lua_State*)
{
    IncEntitiesTotalCount();
    return 0;
}

int InitializeEntityCounts_l(lua_State*)
{
    InitializeEntityCounts();
    return 0;
}

int InitializeAttributeCounts_l(lua_State*)
{
    InitializeAttributeCounts();
    return 0;
}

int IncEntitiesDeletedCount_l(lua_State* L)
{
    IncEntitiesDeletedCount(static_cast<int>(CheckLuaInteger(L, 1)));
    return 0;
}

int IncEntitiesSentToHUBCount_l(lua_State* L)
{
    IncMetric("entitiesSentToHUB", static_cast<int>(CheckLuaInteger(L, 1)));
    return 0;
}

int IncEntitiesSupercededCount_l(lua_State*)
{
    IncEntitiesSupercededCount();
    return 0;
}

int IncMarkersCreatedCount_l(lua_State*)
{
    IncMarkersCreatedCount();
    return 0;
}

int IncMarkersDeletedCount_l(lua_State* L)
{
    IncMarkersDeletedCount(static_cast<int>(CheckLuaInteger(L, 1)));
    return 0;
}

int IncIncompleteDeletedCount_l(lua_State* L)
{
    IncIncompleteDeletedCount(static_cast<int>(CheckLuaInteger(L, 1)));
    return 0;
}

int SetInitialCount_l(lua_State* L)
{
    SetMetric("entitiesInTable", static_cast<int>(CheckLuaInteger(L, 1)));
    return 0;
}

int IncEntityAttributeMetric_l(lua_State* L)
{
    wxString entityType = CheckLuaString(L, 1);
    wxString attribute = CheckLuaString(L, 2);
    IncEntityAttributeMetric(entityType, attribute);
    return 0;
}

}  // namespace OrvPluginIm

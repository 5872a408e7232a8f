// Lua glue of the statistics: "GetStats", "GetRuleIdAndName" and the
// counters of "SLB.im.ImThread". Arguments are checked before anything is
// built (LuaArgs.h).
extern "C" {
#include <lauxlib.h>
}

#include "plugins/im/lua/LuaArgs.h"
#include "plugins/im/lua/im-plugin.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

int GetStats_l(lua_State* L)
{
    // All four tables below are built from this one snapshot, so no other part of the statistics
    // is read while they are pushed.
    const CStatistics::Snapshot s = CStatistics::Process().GetSnapshot();
    // First result: the active rule counts, with each count stored under its integer key by
    // lua_rawseti, which skips metamethods.
    lua_newtable(L);
    for (const auto& kv : s.activeRuleStats) {
        lua_pushinteger(L, kv.second);
        lua_rawseti(L, -2, kv.first);
    }
    // Second result: the inactive rule counts keyed by name. Once the key (-2) and value (-1) are
    // pushed, the table sits at -3 for lua_rawset.
    lua_newtable(L);
    for (const auto& kv : s.inactiveRuleStats) {
        PushLuaString(L, kv.first);
        lua_pushinteger(L, kv.second);
        lua_rawset(L, -3);
    }
    // Third result: metric name to count.
    lua_newtable(L);
    for (const auto& kv : s.metrics) {
        PushLuaString(L, kv.first);
        lua_pushinteger(L, kv.second);
        lua_rawset(L, -3);
    }
    // Fourth result: a table keyed by the outer name, each value a nested table of name to count.
    lua_newtable(L);
    for (const auto& type : s.entityAttributeCounts) {
        PushLuaString(L, type.first);
        lua_newtable(L);
        for (const auto& attribute : type.second) {
            PushLuaString(L, attribute.first);
            lua_pushinteger(L, attribute.second);
            lua_rawset(L, -3);
        }
        // Stores the inner table (-1) under its name (-2) in the outer table (-3).
        lua_rawset(L, -3);
    }
    // The four tables are returned in the order they were built: active, inactive, metrics, then
    // attribute counts.
    return 4;
}

int GetRuleIdAndName_l(lua_State* L)
{
    const std::map<long long, wxString> names = CStatistics::Process().GetRuleIdAndName();
    // Each name is stored under its integer id key.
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
    // CheckLuaArgs raises a Lua error for a missing or non-integer argument before the count is
    // changed.
    CheckLuaArgs(L, {ELuaArg::Integer});
    IncEntitiesDeletedCount(static_cast<int>(ToInteger(L, 1)));
    return 0;
}

int IncEntitiesSentToHUBCount_l(lua_State* L)
{
    CheckLuaArgs(L, {ELuaArg::Integer});
    // This count goes to the metric "entitiesSentToHUB"; the Lua integer is cast to int.
    IncMetric("entitiesSentToHUB", static_cast<int>(ToInteger(L, 1)));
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
    CheckLuaArgs(L, {ELuaArg::Integer});
    IncMarkersDeletedCount(static_cast<int>(ToInteger(L, 1)));
    return 0;
}

int IncIncompleteDeletedCount_l(lua_State* L)
{
    CheckLuaArgs(L, {ELuaArg::Integer});
    IncIncompleteDeletedCount(static_cast<int>(ToInteger(L, 1)));
    return 0;
}

int SetInitialCount_l(lua_State* L)
{
    CheckLuaArgs(L, {ELuaArg::Integer});
    // Sets the metric "entitiesInTable" to the given value instead of adding to it.
    SetMetric("entitiesInTable", static_cast<int>(ToInteger(L, 1)));
    return 0;
}

int IncEntityAttributeMetric_l(lua_State* L)
{
    // Both arguments must be strings and are passed on in the order given.
    CheckLuaArgs(L, {ELuaArg::String, ELuaArg::String});
    IncEntityAttributeMetric(ToWxString(L, 1), ToWxString(L, 2));
    return 0;
}

}  // namespace OrvPluginIm

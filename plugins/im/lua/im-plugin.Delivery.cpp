// Lua glue of the delivery functions of "SLB.im.ImThread": "GetEntities",
// "GetEvents", "GetStatus" and "DumpBaseline". Each checks its CDom first
// (the only argument that can raise), converts the rest without raising,
// runs the controller's class-level operation and pushes its result.
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>

extern "C" {
#include <lauxlib.h>
}

#include "core/Log.h"
#include "core/LuaDom.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/lua/LuaArgs.h"
#include "plugins/im/lua/im-plugin.h"
#include "plugins/im/model/OutputObjects.h"

namespace OrvPluginIm {

namespace {

const char* const kDomExpected = "orv.Dom object expected";

// Serialises the GetStatus glue process-wide (the heartbeat it counts is
// process-wide). Never destroyed: host threads may still poll while the
// process exits.
std::recursive_mutex& StatusLock()
{
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

// Pushes what an operation returned: its Lua form (1 result), or nil, the
// code and the message (3 results).
int PushResultOrError(lua_State* L, std::unique_ptr<OrvCore::XMLObject> result, int code,
                      const wxString& message)
{
    if (result) {
        result->toLua(L);
        return 1;
    }
    lua_pushnil(L);
    lua_pushinteger(L, code);
    PushLuaString(L, message);
    return 3;
}

}  // namespace

long long LuaNumberToInt64(lua_State* L, int index)
{
    const lua_Number number = lua_tonumber(L, index);
    if (std::isnan(number)) return LLONG_MIN;
    // Out of range saturates rather than wrapping to a number the caller never meant.
    if (number >= 9223372036854775807.0) return LLONG_MAX;
    if (number <= -9223372036854775808.0) return LLONG_MIN;
    return static_cast<long long>(number);
}

int LuaIntegerToInt32(lua_State* L, int index)
{
    const lua_Integer value = lua_tointeger(L, index);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

int GetEntities_l(lua_State* L)
{
    OrvCore::CDom* dom = OrvCore::Lua::ToDom(L, 1);
    if (!dom) return luaL_argerror(L, 1, kDomExpected);
    const long long lastEntityId = LuaNumberToInt64(L, 2);
    const int maxEntities = LuaIntegerToInt32(L, 3);
    int code = 0;
    wxString message;
    std::unique_ptr<OrvCore::XMLObject> result(
        CSystemIntegrityThread::GetEntities(*dom, lastEntityId, maxEntities, code, message));
    return PushResultOrError(L, std::move(result), code, message);
}

int GetEvents_l(lua_State* L)
{
    OrvCore::CDom* dom = OrvCore::Lua::ToDom(L, 1);
    if (!dom) return luaL_argerror(L, 1, kDomExpected);
    const long long lastEventId = LuaNumberToInt64(L, 2);
    const long long highestEntityId = LuaNumberToInt64(L, 3);
    const long long fromTime = static_cast<long long>(lua_tointeger(L, 4));
    const long long toTime = static_cast<long long>(lua_tointeger(L, 5));
    const int maxEvents = LuaIntegerToInt32(L, 6);
    int code = 0;
    wxString message;
    std::unique_ptr<OrvCore::XMLObject> result(CSystemIntegrityThread::GetEvents(
        *dom, lastEventId, highestEntityId, fromTime, toTime, maxEvents, code, message));
    return PushResultOrError(L, std::move(result), code, message);
}

int GetStatus_l(lua_State* L)
{
    OrvCore::CDom* dom = OrvCore::Lua::ToDom(L, 1);
    if (!dom) return luaL_argerror(L, 1, kDomExpected);
    std::unique_ptr<CImScanStatus> status;
    {
        std::lock_guard<std::recursive_mutex> hold(StatusLock());
        std::unique_ptr<OrvCore::XMLObject> result(CSystemIntegrityThread::GetStatus(*dom));
        if (dynamic_cast<CImScanStatus*>(result.get()))
            status.reset(static_cast<CImScanStatus*>(result.release()));
        if (status && OrvCore::LogTraceIsEnabled(CSystemIntegrityThread::s_Trace)) {
            wxString xml;
            status->ToXML(xml, -1);
            ORV_TRACE(CSystemIntegrityThread::s_Trace, "plugins/im/im-plugin",
                      "im-plugin::GetStatus returned %s", xml);
        }
    }
    // Pushed after the lock is released: a Lua error while pushing (out of
    // memory) leaves by longjmp and would leave the lock held for good.
    if (!status) {
        OrvCore::LogError(
            CSystemIntegrityThread::s_Trace,
            "im-plugin::GetStatus - CSystemIntegrity::GetStatus returned an invalid object reference");
        lua_pushnil(L);
        return 1;
    }
    status->toLua(L);
    return 1;
}

int DumpBaseline_l(lua_State* L)
{
    OrvCore::CDom* dom = OrvCore::Lua::ToDom(L, 1);
    if (!dom) return luaL_argerror(L, 1, kDomExpected);
    wxString path;
    const int result = CSystemIntegrityThread::DumpBaseline(*dom, path);
    lua_pushinteger(L, result);
    if (result != 0) return 1;
    PushLuaString(L, path);
    return 2;
}

}  // namespace OrvPluginIm

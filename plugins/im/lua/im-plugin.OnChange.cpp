// Lua glue of the class "SLB.im.OnChange": the constructor and the methods
// that act on an on-change object (Open, Update, GetDirList, Close). The
// dispatching functions Change, CheckOnChange and Register are in
// im-plugin.cpp. Every function runs under the binder's guard, on the thread
// that owns the Lua state.
extern "C" {
#include <lauxlib.h>
}

#include "core/LuaBinder.h"
#include "core/LuaDom.h"
#include "plugins/im/lua/im-plugin.h"
#include "plugins/im/realtime/SystemIntegrityOnChangeThread.h"

namespace OrvPluginIm {

namespace {

CSystemIntegrityOnChangeThread* Self(lua_State* L)
{
    COnChangeEngine* engine = OrvCore::Lua::To<COnChangeEngine>(L, 1, kOnChangeClassName);
    CSystemIntegrityOnChangeThread* self = dynamic_cast<CSystemIntegrityOnChangeThread*>(engine);
    if (!self) throw OrvCore::Lua::ArgError(1, "orv.im.OnChange expected");
    return self;
}

}  // namespace

const char* const kOnChangeClassName = "SLB.im.OnChange";

// SLB.im.OnChange(dom, quietTimeMs, maxDelayMs)
int OnChangeNew_l(lua_State* L)
{
    OrvCore::CDom* dom = OrvCore::Lua::ToDom(L, 1);
    if (!dom) throw OrvCore::Lua::ArgError(1, "orv.Dom object expected");
    const lua_Integer quiet = OrvCore::Lua::CheckInteger(L, 2);
    const lua_Integer maxDelay = OrvCore::Lua::CheckInteger(L, 3);
    COnChangeEngine* engine =
        new CSystemIntegrityOnChangeThread(*dom, static_cast<int>(quiet), static_cast<int>(maxDelay));
    OrvCore::Lua::PushOwned(L, kOnChangeClassName, engine);
    return 1;
}

int OnChangeOpen_l(lua_State* L)
{
    Self(L)->Open();
    return 0;
}

int OnChangeUpdate_l(lua_State* L)
{
    const uint32_t sleep = Self(L)->Update();
    lua_pushinteger(L, static_cast<lua_Integer>(sleep));
    return 1;
}

int OnChangeGetDirList_l(lua_State* L)
{
    return Self(L)->GetDirList(L);
}

int OnChangeClose_l(lua_State* L)
{
    Self(L)->Close();
    return 0;
}

}  // namespace OrvPluginIm

// The Lua constructor and object methods of "SLB.im.ImThread": the agent's
// script builds the controller ("SLB.im.ImThread()"), may call
// "HandleVmotionStartup" on it, and runs its loop with "main" on a host
// thread; "main" returns when the loop ends (the thread or the agent was told
// to stop). The object belongs to Lua and is deleted by "__gc"; the script
// keeps it referenced while "main" runs.
#include "plugins/im/lua/im-plugin.h"
#include "core/LuaBinder.h"
#include "plugins/im/controller/SystemIntegrityThread.h"

namespace OrvPluginIm {

namespace {

const char* const kImThreadClass = "SLB.im.ImThread";

CSystemIntegrityThread* CheckImThread(lua_State* L)
{
    CSystemIntegrityThread* controller = OrvCore::Lua::To<CSystemIntegrityThread>(L, 1, kImThreadClass);
    if (!controller) throw OrvCore::Lua::ArgError(1, "SLB.im.ImThread expected");
    return controller;
}

}  // namespace

int ImThreadNew_l(lua_State* L)
{
    // The controller of the agent of the calling host thread (CDom::This()).
    OrvCore::Lua::PushOwned(L, kImThreadClass, new CSystemIntegrityThread());
    return 1;
}

int ImThreadMain_l(lua_State* L)
{
    CheckImThread(L)->main();
    return 0;
}

int ImThreadHandleVmotionStartup_l(lua_State* L)
{
    CheckImThread(L)->HandleVmotionStartup();
    return 0;
}

}  // namespace OrvPluginIm

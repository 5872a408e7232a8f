// "orv.Dom": settings, conditions and configuration of the agent from Lua.
#include "core/LuaDom.h"

extern "C" {
#include <lauxlib.h>
}

#include "core/LuaBinder.h"

namespace OrvCore {
namespace Lua {

// Exposes the agent's settings store, conditions and configuration (CDom) to Lua as the bound
// class "orv.Dom". RegisterDomClass creates the class once, wrapping every function in Guarded, so
// the ArgError thrown by CheckDom, CheckText and the Check* helpers becomes a Lua error only after
// the function's wxString locals are destroyed. Each Lua object owns a heap copy of a CDom made by
// PushDom and deleted from "__gc". Every function takes the object as argument 1 and converts
// between UTF-8 Lua strings and wxString.
const char* const kDomClass = "orv.Dom";

namespace {

// Every function below that builds a C++ object runs under Guard: argument
// errors are thrown (ArgError) and raised once the function's objects are
// destroyed, and no exception of the agent state reaches Lua.

CDom& CheckDom(lua_State* L)
{
    CDom* dom = ToDom(L, 1);
    if (!dom) throw ArgError(1, "orv.Dom object expected");
    return *dom;
}

wxString CheckText(lua_State* L, int index)
{
    size_t length = 0;
    const char* text = CheckLString(L, index, &length);
    // The byte length is passed along, so a Lua string with embedded zero bytes is converted whole
    // rather than cut at the first zero.
    return wxString::FromUTF8(text, length);
}

void PushText(lua_State* L, const wxString& text)
{
    std::string utf8 = text.utf8_string();
    lua_pushlstring(L, utf8.data(), utf8.size());
}

int DomNew(lua_State* L)
{
    // The constructor runs with the class table already removed by ConstructThunk; any arguments
    // to orv.Dom() are ignored, and the new object holds a copy of a default CDom.
    PushDom(L, CDom());
    return 1;
}

int DomIsolated(lua_State* L)
{
    PushDom(L, CDom::CreateIsolated());
    return 1;
}

// dom:Get(key) -> boolean, integer, string, light userdata or nil
int DomGet(lua_State* L)
{
    CDom& dom = CheckDom(L);
    wxString key = CheckText(L, 2);
    // The stored setting's type picks the Lua type; a missing key (None) gives nil.
    switch (dom.GetType(key)) {
        case SettingType::Bool:
            lua_pushboolean(L, dom.GET<bool>(key));
            break;
        case SettingType::Int:
            lua_pushinteger(L, dom.GET<long long>(key));
            break;
        case SettingType::Text:
            PushText(L, dom.GetWxString(key));
            break;
        case SettingType::Pointer:
            lua_pushlightuserdata(L, dom.GET<void*>(key));
            break;
        case SettingType::None:
            lua_pushnil(L);
            break;
    }
    return 1;
}

// dom:Set(key, value): the value's Lua type picks the setting type; nil removes it.
int DomSet(lua_State* L)
{
    CDom& dom = CheckDom(L);
    wxString key = CheckText(L, 2);
    switch (lua_type(L, 3)) {
        case LUA_TBOOLEAN:
            dom.Set(key, static_cast<bool>(lua_toboolean(L, 3)));
            break;
        case LUA_TNUMBER:
            // Only Lua integers pass: 1.5 and also 2.0, a float, are refused rather than
            // truncated.
            if (!lua_isinteger(L, 3)) throw ArgError(3, "integer expected");
            dom.Set(key, static_cast<long long>(lua_tointeger(L, 3)));
            break;
        case LUA_TSTRING:
            dom.Set(key, CheckText(L, 3));
            break;
        case LUA_TLIGHTUSERDATA:
            dom.Set(key, lua_touserdata(L, 3));
            break;
        case LUA_TNIL:
        // dom:Set("k") with no third argument removes the key just as an explicit nil does.
        case LUA_TNONE:
            dom.SetNil(key);
            break;
        default:
            throw ArgError(3, "boolean, integer, string, light userdata or nil expected");
    }
    return 0;
}

int DomSetNil(lua_State* L)
{
    CheckDom(L).SetNil(CheckText(L, 2));
    return 0;
}

int DomTestAndSet(lua_State* L)
{
    CDom& dom = CheckDom(L);
    wxString key = CheckText(L, 2);
    // A real boolean is required, so nil or 0 is an argument error instead of being read for its
    // truthiness.
    CheckType(L, 3, LUA_TBOOLEAN);
    lua_pushboolean(L, dom.TestAndSet(key, lua_toboolean(L, 3)));
    return 1;
}

int DomConditionRegister(lua_State* L)
{
    CheckDom(L).ConditionRegister(CheckText(L, 2));
    return 0;
}

int DomConditionRaise(lua_State* L)
{
    CheckDom(L).ConditionRaise(CheckText(L, 2));
    return 0;
}

// dom:ConditionQuery(name) -> raise count, or nil when the condition does not exist
int DomConditionQuery(lua_State* L)
{
    unsigned long long counter = 0;
    if (CheckDom(L).ConditionQuery(CheckText(L, 2), counter))
        lua_pushinteger(L, static_cast<lua_Integer>(counter));
    else
        lua_pushnil(L);
    return 1;
}

int DomShouldExit(lua_State* L)
{
    CDom& dom = CheckDom(L);
    lua_Integer ms = OptInteger(L, 2, 0);
    // Omitted or nil means 0; negatives become 0 and values above 0xFFFFFFFF are clamped, e.g. -5
    // gives 0 and 5000000000 gives 4294967295.
    if (ms < 0) ms = 0;
    lua_pushboolean(L, dom.ShouldExit(static_cast<uint32_t>(ms > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : ms)));
    return 1;
}

int DomRequestAgentExit(lua_State* L)
{
    CheckDom(L).RequestAgentExit();
    return 0;
}

// dom:LoadConfig(path) -> whether the file was read as the new configuration.
// Anything but a regular file of sane size is refused (false, reason logged).
int DomLoadConfig(lua_State* L)
{
    lua_pushboolean(L, CheckDom(L).LoadConfig(CheckText(L, 2)));
    return 1;
}

int DomSetConfigXml(lua_State* L)
{
    lua_pushboolean(L, CheckDom(L).SetConfigXml(CheckText(L, 2)));
    return 1;
}

int DomConfigIsEmpty(lua_State* L)
{
    lua_pushboolean(L, CheckDom(L).ConfigIsEmpty());
    return 1;
}

int DomAgentEventWrite(lua_State* L)
{
    CDom& dom = CheckDom(L);
    lua_Integer code = CheckInteger(L, 2);
    lua_pushboolean(L, dom.AgentEventWrite(static_cast<int>(code), CheckText(L, 3)));
    return 1;
}

}  // namespace

void RegisterDomClass(lua_State* L)
{
    // NewClass returns false when the class already exists, so the functions are added once per
    // state. OpenNamespace still runs either way and leaves the "orv" table on the stack for the
    // caller.
    if (NewClass(L, kDomClass, Guarded<DomNew>)) {
        const struct
        {
            const char* name;
            lua_CFunction function;
        } functions[] = {
            {"Isolated", Guarded<DomIsolated>},
            {"Get", Guarded<DomGet>},
            {"Set", Guarded<DomSet>},
            {"SetNil", Guarded<DomSetNil>},
            {"TestAndSet", Guarded<DomTestAndSet>},
            {"ConditionRegister", Guarded<DomConditionRegister>},
            {"ConditionRaise", Guarded<DomConditionRaise>},
            {"ConditionQuery", Guarded<DomConditionQuery>},
            {"ShouldExit", Guarded<DomShouldExit>},
            {"RequestAgentExit", Guarded<DomRequestAgentExit>},
            {"LoadConfig", Guarded<DomLoadConfig>},
            {"SetConfigXml", Guarded<DomSetConfigXml>},
            {"ConfigIsEmpty", Guarded<DomConfigIsEmpty>},
            {"AgentEventWrite", Guarded<DomAgentEventWrite>},
        };
        for (const auto& f : functions) AddFunction(L, kDomClass, f.name, f.function);
    }
    OpenNamespace(L, "orv");
}

void PushDom(lua_State* L, const CDom& dom)
{
    // Lua owns the copy: "__gc" deletes it unless Release is called on the object first.
    PushOwned(L, kDomClass, new CDom(dom));
}

CDom* ToDom(lua_State* L, int index)
{
    return To<CDom>(L, index, kDomClass);
}

}  // namespace Lua
}  // namespace OrvCore

// Argument checks and conversions of the Lua glue (contract in LuaArgs.h).
#include "plugins/im/lua/LuaArgs.h"

#include <string>

extern "C" {
#include <lauxlib.h>
}

namespace OrvPluginIm {

void CheckLuaArgs(lua_State* L, std::initializer_list<ELuaArg> kinds)
{
    // Counting starts at 0 and is raised before each check, so the first kind is checked against
    // stack slot 1, Lua's first argument.
    int index = 0;
    for (ELuaArg kind : kinds) {
        ++index;
        switch (kind) {
            case ELuaArg::String:
                // lua_type is used instead of lua_isstring, so a number is refused rather than
                // accepted as convertible text.
                if (lua_type(L, index) != LUA_TSTRING) luaL_typeerror(L, index, "string");
                break;
            case ELuaArg::Integer:
                if (!lua_isinteger(L, index)) luaL_typeerror(L, index, "integer");
                break;
            case ELuaArg::OptionalInteger:
                // Both an absent argument (index past the stack top) and an explicit nil pass.
                if (!lua_isnoneornil(L, index) && !lua_isinteger(L, index))
                    luaL_typeerror(L, index, "integer");
                break;
        }
    }
}

wxString ToWxString(lua_State* L, int index)
{
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    // The explicit length keeps embedded zero bytes. A null pointer (no string at index) gives an
    // empty wxString.
    return text ? wxString::FromUTF8(text, length) : wxString();
}

long long ToInteger(lua_State* L, int index, long long fallback)
{
    return lua_isnoneornil(L, index) ? fallback : static_cast<long long>(lua_tointeger(L, index));
}

void PushLuaString(lua_State* L, const wxString& text)
{
    const std::string utf8 = text.utf8_string();
    // Lua copies the bytes, so utf8 may be destroyed after the push.
    lua_pushlstring(L, utf8.data(), utf8.size());
}

}  // namespace OrvPluginIm

// Argument checks and conversions of the plugin's Lua glue.
//
// A Lua error leaves a C function by longjmp, which skips the destructors of
// the C++ objects built so far (their memory leaks, their locks stay held).
// A glue function therefore checks all its arguments first, with
// CheckLuaArgs or the luaL_check* functions, while no C++ object with a
// destructor exists in its frame, and converts them afterwards with the
// conversions below, which never raise. Results are pushed after the C++
// work has finished where that is practical. Every glue function is
// registered to run under OrvCore::Lua::Guard, which turns a C++ exception
// escaping it (std::bad_alloc, say) into a Lua error raised after its frame
// is gone. Thread: the Lua state's owner.
#pragma once

#include <wx/string.h>

#include <initializer_list>

extern "C" {
#include <lua.h>
}

namespace OrvPluginIm {

enum class ELuaArg
{
    String,           // a Lua string (numbers are not converted)
    Integer,          // a Lua integer (floats with integral values are not)
    OptionalInteger,  // an integer, none or nil
};

// Raises the Lua argument error of the first argument (1, 2, ...) that does
// not fit its kind, with Lua's own wording ("string expected, got number").
// Builds no C++ object; call it before building any.
void CheckLuaArgs(lua_State* L, std::initializer_list<ELuaArg> kinds);

// The string at index as text; index must hold a checked string.
wxString ToWxString(lua_State* L, int index);
// The integer at index, or fallback when it is none or nil.
long long ToInteger(lua_State* L, int index, long long fallback = 0);
// Pushes text as UTF-8.
void PushLuaString(lua_State* L, const wxString& text);

}  // namespace OrvPluginIm

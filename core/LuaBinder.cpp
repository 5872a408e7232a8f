// The Lua binder: classes, objects and enumerations in a Lua state.
//
// Nothing here trusts a value it is handed or a field of a metatable: plain
// Lua can call every metamethod with anything and rewrite every metatable.
// What identifies a bound object or an enumeration value is the identity of
// its metatable, compared with one the binder keeps out of Lua's reach (in a
// closure's upvalue or in the registry), its size, and for objects a tag.
// None of these functions holds a C++ object while it may raise a Lua error.
#include "core/LuaBinder.h"

extern "C" {
#include <lauxlib.h>
}

#include <cxxabi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace OrvCore {
namespace Lua {

namespace {

const char* const kClassPrefix = "class:";
const char* const kBasesPrefix = "bases:";
const char* const kEnumPrefix = "enum:";

// The tag of every BoundObject, and the registry key of the table mapping
// each class metatable the binder made to its class name.
const char kObjectTag = 0;
const char kClassMetatables = 0;

// Pushes the table of class metatables, creating it on first use.
void PushClassMetatables(lua_State* L)
{
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kClassMetatables) == LUA_TTABLE) return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kClassMetatables);
}

// The bound object at index when it is one, with its class name (a string
// the registry keeps alive), else null. Pushes nothing.
BoundObject* ToBound(lua_State* L, int index, const char** className)
{
    if (lua_type(L, index) != LUA_TUSERDATA || lua_rawlen(L, index) != sizeof(BoundObject)) return nullptr;
    auto* bound = static_cast<BoundObject*>(lua_touserdata(L, index));
    if (bound->tag != &kObjectTag) return nullptr;
    if (!lua_checkstack(L, 3)) return nullptr;
    if (!lua_getmetatable(L, index)) return nullptr;
    PushClassMetatables(L);
    lua_insert(L, -2);
    const bool known = lua_rawget(L, -2) == LUA_TSTRING;
    if (known && className) *className = lua_tostring(L, -1);
    lua_pop(L, 2);
    return known ? bound : nullptr;
}

// True when index holds a full userdata of size bytes whose metatable is the
// table at upvalue 1 of the running closure.
bool HasOwnMetatable(lua_State* L, int index, size_t size)
{
    if (lua_type(L, index) != LUA_TUSERDATA || lua_rawlen(L, index) != size) return false;
    if (!lua_getmetatable(L, index)) return false;
    const bool same = lua_rawequal(L, -1, lua_upvalueindex(1));
    lua_pop(L, 1);
    return same;
}

// "__gc" of a class (upvalues: its metatable, its name). Destroys an owned
// object of that class once; anything else is left alone.
int ObjectGc(lua_State* L)
{
    if (!HasOwnMetatable(L, 1, sizeof(BoundObject))) return 0;
    auto* bound = static_cast<BoundObject*>(lua_touserdata(L, 1));
    if (bound->tag != &kObjectTag) return 0;
    if (bound->destroy && bound->object) {
        void* object = bound->object;
        bound->object = nullptr;
        bound->destroy(object);
    }
    return 0;
}

// "__tostring" of a class (upvalues: its metatable, its name).
int ObjectToString(lua_State* L)
{
    const char* className = lua_tostring(L, lua_upvalueindex(2));
    if (!HasOwnMetatable(L, 1, sizeof(BoundObject)) ||
        static_cast<BoundObject*>(lua_touserdata(L, 1))->tag != &kObjectTag)
        return luaL_typeerror(L, 1, className);
    lua_pushfstring(L, "%s: %p", className, static_cast<BoundObject*>(lua_touserdata(L, 1))->object);
    return 1;
}

// "__call" of a class table: drops the class table and runs the constructor
// under Guard.
int ConstructThunk(lua_State* L)
{
    auto constructor = reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(1)));
    if (lua_gettop(L) > 0) lua_remove(L, 1);
    return Guard(L, constructor);
}

// A function of a class table: runs it under Guard.
int GuardThunk(lua_State* L)
{
    return Guard(L, reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(1))));
}

// Pushes the namespace table of the first length bytes of path (a chain of
// global tables, created where missing). Raw access: a metatable that Lua
// code put on a namespace table plays no part.
void PushNamespace(lua_State* L, const char* path, size_t length)
{
    lua_pushglobaltable(L);
    size_t start = 0;
    while (start < length) {
        const char* dot = static_cast<const char*>(memchr(path + start, '.', length - start));
        const size_t end = dot ? static_cast<size_t>(dot - path) : length;
        if (end > start) {
            lua_pushlstring(L, path + start, end - start);
            if (lua_rawget(L, -2) != LUA_TTABLE) {
                lua_pop(L, 1);
                lua_newtable(L);
                lua_pushlstring(L, path + start, end - start);
                lua_pushvalue(L, -2);
                lua_rawset(L, -4);
            }
            lua_remove(L, -2);
        }
        start = end + 1;
    }
}

// ---- enumerations. Their metamethods are closures with the upvalues: the
// enumeration's metatable, its type name, and its names by value.

// True when index holds a value of the running metamethod's enumeration.
bool IsOwnEnum(lua_State* L, int index)
{
    return HasOwnMetatable(L, index, sizeof(long long));
}

long long EnumValue(lua_State* L, int index)
{
    long long value;
    memcpy(&value, lua_touserdata(L, index), sizeof value);
    return value;
}

// Value of an enumeration value of the type, or of an integer operand.
bool OperandValue(lua_State* L, int index, long long& value)
{
    if (IsOwnEnum(L, index)) {
        value = EnumValue(L, index);
        return true;
    }
    if (lua_isinteger(L, index)) {
        value = lua_tointeger(L, index);
        return true;
    }
    return false;
}

int EnumEq(lua_State* L)
{
    lua_pushboolean(L, IsOwnEnum(L, 1) && IsOwnEnum(L, 2) && EnumValue(L, 1) == EnumValue(L, 2));
    return 1;
}

int EnumCompare(lua_State* L, bool orEqual)
{
    long long a, b;
    if (!OperandValue(L, 1, a) || !OperandValue(L, 2, b))
        return luaL_error(L, "cannot compare %s with %s", luaL_typename(L, 1), luaL_typename(L, 2));
    lua_pushboolean(L, orEqual ? a <= b : a < b);
    return 1;
}
int EnumLt(lua_State* L)
{
    return EnumCompare(L, false);
}
int EnumLe(lua_State* L)
{
    return EnumCompare(L, true);
}

// The value at index 1, which must be of the running metamethod's enumeration.
long long CheckOwnEnum(lua_State* L)
{
    if (!IsOwnEnum(L, 1)) luaL_typeerror(L, 1, lua_tostring(L, lua_upvalueindex(2)));
    return EnumValue(L, 1);
}

// Pushes the enumerator name of value, or nil.
void PushEnumName(lua_State* L, long long value)
{
    lua_rawgeti(L, lua_upvalueindex(3), static_cast<lua_Integer>(value));
}

int EnumToString(lua_State* L)
{
    const long long value = CheckOwnEnum(L);
    const char* type = lua_tostring(L, lua_upvalueindex(2));
    PushEnumName(L, value);
    if (lua_type(L, -1) == LUA_TSTRING)
        lua_pushfstring(L, "%s.%s", type, lua_tostring(L, -1));
    else
        lua_pushfstring(L, "%s(%I)", type, static_cast<lua_Integer>(value));
    return 1;
}

int EnumIndex(lua_State* L)
{
    const long long value = CheckOwnEnum(L);
    const char* key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;
    if (key && strcmp(key, "value") == 0) {
        lua_pushinteger(L, static_cast<lua_Integer>(value));
        return 1;
    }
    if (key && strcmp(key, "name") == 0) {
        PushEnumName(L, value);
        return 1;
    }
    lua_pushnil(L);
    return 1;
}

// Sets metatable[name] (the table on top) to a closure of function over the
// given number of values below the metatable.
void SetClosure(lua_State* L, const char* name, lua_CFunction function, int upvalues)
{
    for (int i = 0; i < upvalues; ++i) lua_pushvalue(L, -1 - upvalues);
    lua_pushcclosure(L, function, upvalues);
    lua_setfield(L, -2, name);
}

// Whether the class named actual is wanted or derives from it (registry
// "bases:<class>" tables), at most 16 levels deep. Leaves the stack as it was.
bool DerivesFrom(lua_State* L, const char* actual, const char* wanted, int depth)
{
    if (strcmp(actual, wanted) == 0) return true;
    if (depth > 16 || !lua_checkstack(L, 4)) return false;
    bool found = false;
    lua_pushfstring(L, "%s%s", kBasesPrefix, actual);
    if (lua_rawget(L, LUA_REGISTRYINDEX) == LUA_TTABLE) {
        lua_pushnil(L);
        while (!found && lua_next(L, -2)) {
            lua_pop(L, 1);
            if (lua_type(L, -1) == LUA_TSTRING)
                found = DerivesFrom(L, lua_tostring(L, -1), wanted, depth + 1);
        }
        if (found) lua_pop(L, 1);  // the key left by the interrupted traversal
    }
    lua_pop(L, 1);
    return found;
}

// Copies text into a fixed buffer (no allocation, so nothing to free later).
template <size_t N>
void CopyMessage(char (&buffer)[N], const char* text)
{
    snprintf(buffer, N, "%s", text ? text : "");
}

}  // namespace

void OpenNamespace(lua_State* L, const char* path)
{
    PushNamespace(L, path ? path : "", path ? strlen(path) : 0);
}

bool NewClass(lua_State* L, const char* className, lua_CFunction constructor)
{
    if (luaL_getmetatable(L, className) != LUA_TNIL) {
        lua_pop(L, 1);
        return false;
    }
    lua_pop(L, 1);
    const char* dot = strrchr(className, '.');
    const size_t nsLength = dot ? static_cast<size_t>(dot - className) : 0;
    const char* shortName = dot ? dot + 1 : className;

    lua_newtable(L);  // class table
    if (constructor) {
        lua_newtable(L);
        lua_pushlightuserdata(L, reinterpret_cast<void*>(constructor));
        lua_pushcclosure(L, ConstructThunk, 1);
        lua_setfield(L, -2, "__call");
        lua_setmetatable(L, -2);
    }
    lua_pushfstring(L, "%s%s", kClassPrefix, className);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);

    luaL_newmetatable(L, className);  // sets "__name"
    PushClassMetatables(L);
    lua_pushvalue(L, -2);
    lua_pushstring(L, className);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "__index");
    lua_pushstring(L, className);
    lua_setfield(L, -2, "__class");
    // Upvalues of "__gc" and "__tostring": the metatable and the class name.
    lua_pushvalue(L, -1);
    lua_pushstring(L, className);
    lua_pushvalue(L, -3);
    SetClosure(L, "__gc", ObjectGc, 2);
    SetClosure(L, "__tostring", ObjectToString, 2);
    lua_pop(L, 4);

    PushNamespace(L, className, nsLength);
    lua_pushstring(L, shortName);
    lua_pushvalue(L, -3);
    lua_rawset(L, -3);
    lua_pop(L, 2);
    return true;
}

void SetBaseClass(lua_State* L, const char* className, const char* baseClassName)
{
    lua_pushfstring(L, "%s%s", kBasesPrefix, className);
    if (lua_rawget(L, LUA_REGISTRYINDEX) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushfstring(L, "%s%s", kBasesPrefix, className);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, baseClassName);
    lua_pop(L, 1);
}

void PushClassTable(lua_State* L, const char* className)
{
    lua_pushfstring(L, "%s%s", kClassPrefix, className);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

void AddFunction(lua_State* L, const char* className, const char* name, lua_CFunction function)
{
    PushClassTable(L, className);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        luaL_error(L, "class %s is not defined", className);
        return;
    }
    lua_pushlightuserdata(L, reinterpret_cast<void*>(function));
    lua_pushcclosure(L, GuardThunk, 1);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

void PushObject(lua_State* L, const char* className, void* object, void (*destroy)(void*))
{
    auto* bound = static_cast<BoundObject*>(lua_newuserdatauv(L, sizeof(BoundObject), 0));
    bound->tag = &kObjectTag;
    bound->object = object;
    bound->destroy = destroy;
    bound->className = className;
    luaL_setmetatable(L, className);
}

void* ToObject(lua_State* L, int index, const char* className)
{
    index = lua_absindex(L, index);
    const char* actual = nullptr;
    BoundObject* bound = ToBound(L, index, &actual);
    if (!bound || !DerivesFrom(L, actual, className, 0)) return nullptr;
    return bound->object;
}

void Release(lua_State* L, int index)
{
    BoundObject* bound = ToBound(L, lua_absindex(L, index), nullptr);
    if (bound) bound->destroy = nullptr;
}

void NewEnum(lua_State* L, const char* typeName, const char* tableName,
             std::initializer_list<std::pair<const char*, long long>> values)
{
    lua_pushfstring(L, "%s%s", kEnumPrefix, typeName);
    if (luaL_newmetatable(L, lua_tostring(L, -1))) {
        lua_pushstring(L, typeName);
        lua_setfield(L, -2, "__type");
        lua_newtable(L);
        for (const auto& v : values) {
            lua_pushstring(L, v.first);
            lua_rawseti(L, -2, v.second);
        }
        lua_setfield(L, -2, "__names");
        // Upvalues of the metamethods: the metatable, the type name and a
        // copy of the names that Lua cannot reach.
        lua_pushvalue(L, -1);
        lua_pushstring(L, typeName);
        lua_newtable(L);
        for (const auto& v : values) {
            lua_pushstring(L, v.first);
            lua_rawseti(L, -2, v.second);
        }
        lua_pushvalue(L, -4);
        SetClosure(L, "__eq", EnumEq, 3);
        SetClosure(L, "__lt", EnumLt, 3);
        SetClosure(L, "__le", EnumLe, 3);
        SetClosure(L, "__tostring", EnumToString, 3);
        SetClosure(L, "__index", EnumIndex, 3);
        lua_pop(L, 4);
    }
    lua_pop(L, 2);

    lua_newtable(L);
    for (const auto& v : values) {
        PushEnum(L, typeName, v.second);
        lua_setfield(L, -2, v.first);
    }
    lua_setfield(L, -2, tableName);
}

void PushEnum(lua_State* L, const char* typeName, long long value)
{
    void* data = lua_newuserdatauv(L, sizeof(long long), 0);
    memcpy(data, &value, sizeof value);
    lua_pushfstring(L, "%s%s", kEnumPrefix, typeName);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_setmetatable(L, -2);
}

bool ToEnum(lua_State* L, int index, const char* typeName, long long& value)
{
    index = lua_absindex(L, index);
    if (lua_type(L, index) != LUA_TUSERDATA || lua_rawlen(L, index) != sizeof(long long)) return false;
    if (!lua_checkstack(L, 3) || !lua_getmetatable(L, index)) return false;
    lua_pushfstring(L, "%s%s", kEnumPrefix, typeName);
    lua_rawget(L, LUA_REGISTRYINDEX);
    const bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    if (same) memcpy(&value, lua_touserdata(L, index), sizeof value);
    return same;
}

int Guard(lua_State* L, lua_CFunction body)
{
    int argument = 0;
    char message[1024];
    try {
        return body(L);
    } catch (const ArgError& e) {
        argument = e.Argument();
        CopyMessage(message, e.what());
    } catch (const std::exception& e) {
        CopyMessage(message, e.what());
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must go on unwinding
    } catch (...) {
        CopyMessage(message, "unknown C++ exception");
    }
    // The body's objects and the exception are gone: raising cannot leak now.
    if (argument > 0) return luaL_argerror(L, argument, message);
    return luaL_error(L, "%s", message);
}

const char* CheckLString(lua_State* L, int index, size_t* length)
{
    const char* text = lua_tolstring(L, index, length);
    if (!text) throw ArgError(index, std::string("string expected, got ") + luaL_typename(L, index));
    return text;
}

lua_Integer CheckInteger(lua_State* L, int index)
{
    int isInteger = 0;
    const lua_Integer value = lua_tointegerx(L, index, &isInteger);
    if (isInteger) return value;
    if (lua_isnumber(L, index)) throw ArgError(index, "number has no integer representation");
    throw ArgError(index, std::string("number expected, got ") + luaL_typename(L, index));
}

lua_Integer OptInteger(lua_State* L, int index, lua_Integer fallback)
{
    return lua_isnoneornil(L, index) ? fallback : CheckInteger(L, index);
}

void CheckType(lua_State* L, int index, int type)
{
    if (lua_type(L, index) != type)
        throw ArgError(index,
                       std::string(lua_typename(L, type)) + " expected, got " + luaL_typename(L, index));
}

}  // namespace Lua
}  // namespace OrvCore

// A small Lua binder for the agent and its plugins: namespaces, bound classes,
// enumerations and the conversion of Lua values back to host objects.
//
// Layout in a Lua state:
// - a namespace such as "SLB.im" is a chain of global tables (SLB, SLB.im);
// - a class "SLB.im.ImThread" has a class table stored in its namespace under
//   its short name; class-level functions and methods live in it, and a call
//   on the class table (its metatable's "__call") constructs an object;
// - objects are full userdata (BoundObject) whose metatable is kept in the
//   registry under the class name, with "__index" (the class table), "__class"
//   (the class name), "__gc" (destroys owned objects), "__tostring" and
//   "__name";
// - an enumeration value is a full userdata of 8 bytes holding the integer,
//   with the metatable of its enumeration type (registry "enum:<type name>"),
//   which compares (==, <, <=) values of the same type, prints as
//   "<type>.<name>" and answers .value and .name.
// Every function works on the given state only and must be called on the
// thread that owns that state.
//
// Plain Lua reaches every metamethod (getmetatable(obj).__gc(x)) and may
// change the fields of every metatable. So no metamethod or conversion trusts
// what it is given or a metatable field: a value is an object of a class only
// when it is a full userdata of the size of BoundObject, carrying its tag,
// whose metatable is one the binder made (known by identity, from the
// registry); an enumeration value likewise. "__gc" ignores anything but an
// object of its own class; the other metamethods raise a Lua error for a
// value of the wrong kind.
//
// Errors of bound functions. C Lua raises errors with longjmp, which skips the
// destructors of C++ objects: a lua_CFunction must not raise (luaL_error,
// luaL_argerror, luaL_check*) once it has built a C++ object, and must never
// let a C++ exception into Lua. Bound functions that build C++ objects are
// written as bodies run by Guard (or registered as Guarded<body>): the body
// checks arguments with the Check* helpers below, which throw ArgError, and
// may throw any std::exception; Guard raises the matching Lua error once the
// body's objects are destroyed. A body calls no Lua function that can raise an
// error (apart from running out of memory) after building a C++ object. This
// relies on Lua built as C, raising errors with longjmp (as the Lua 5.4 of
// the distribution does): Guard would catch the exceptions of a Lua built as
// C++.
#pragma once

extern "C" {
#include <lua.h>
}

#include <exception>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/CoreApi.h"

namespace OrvCore {
namespace Lua {

// Full userdata of every bound object.
struct BoundObject
{
    const void* tag;                // the binder's tag: a userdata of this size made elsewhere lacks it
    void* object;                   // the host object; null once destroyed
    void (*destroy)(void* object);  // deletes it when owned; null when Lua does not own it
    const char* className;          // static class name it was pushed as
};

// Pushes the namespace table for a dotted path ("SLB.im"), creating the
// global tables along the way.
ORV_CORE_API void OpenNamespace(lua_State* L, const char* path);

// Creates the class when its metatable is new and returns true; returns false
// (creating nothing) when it exists. constructor may be null (no "__call").
// The class table is stored in the namespace part of the dotted name. The
// constructor, like every function given to AddFunction, runs under Guard, so
// a C++ exception it lets out becomes a Lua error (it must still not raise a
// Lua error while it holds C++ objects).
ORV_CORE_API bool NewClass(lua_State* L, const char* className, lua_CFunction constructor);
// Declares that objects of className may be converted to baseClassName.
ORV_CORE_API void SetBaseClass(lua_State* L, const char* className, const char* baseClassName);
// Adds a function to the class table, run under Guard (see NewClass).
ORV_CORE_API void AddFunction(lua_State* L, const char* className, const char* name, lua_CFunction function);
// Pushes the class table, or nil.
ORV_CORE_API void PushClassTable(lua_State* L, const char* className);

// Pushes a host object as a new userdata of the class. With destroy set,
// Lua owns the object and calls destroy from "__gc".
ORV_CORE_API void PushObject(lua_State* L, const char* className, void* object, void (*destroy)(void*));
template <typename T>
void PushOwned(lua_State* L, const char* className, T* object)
{
    PushObject(L, className, object, [](void* p) { delete static_cast<T*>(p); });
}
// The object at index when it is a userdata of className (or of a class
// declared to derive from it), else null. Never raises.
ORV_CORE_API void* ToObject(lua_State* L, int index, const char* className);
template <typename T>
T* To(lua_State* L, int index, const char* className)
{
    return static_cast<T*>(ToObject(L, index, className));
}
// Lua no longer owns the object at index (it will not be destroyed by "__gc").
ORV_CORE_API void Release(lua_State* L, int index);

// Creates the enumeration type (once) and a sub-table of the table on top of
// the stack named tableName, holding one enumeration value per entry.
ORV_CORE_API void NewEnum(lua_State* L, const char* typeName, const char* tableName,
                          std::initializer_list<std::pair<const char*, long long>> values);
ORV_CORE_API void PushEnum(lua_State* L, const char* typeName, long long value);
// True with the value when index holds an enumeration value of typeName.
ORV_CORE_API bool ToEnum(lua_State* L, int index, const char* typeName, long long& value);

// An argument error of a bound function, raised as luaL_argerror(argument,
// message) by Guard.
class ORV_CORE_API ArgError : public std::exception
{
  public:
    ArgError(int argument, std::string message) : m_argument(argument), m_message(std::move(message)) {}
    int Argument() const { return m_argument; }
    const char* what() const noexcept override { return m_message.c_str(); }

  private:
    int m_argument;
    std::string m_message;
};

// Runs body and returns its result. An ArgError becomes the Lua argument
// error, any other exception a Lua error with its what() text (an unknown one
// "unknown C++ exception"); either is raised after the body's C++ objects and
// the exception are destroyed.
ORV_CORE_API int Guard(lua_State* L, lua_CFunction body);
template <int (*Body)(lua_State*)>
int Guarded(lua_State* L)
{
    return Guard(L, Body);
}

// Argument checks for bodies run by Guard: like luaL_check*, but they throw
// ArgError (same messages) instead of raising.
// The string at index (a number is converted in place, as Lua does); it stays
// valid while the value is on the stack.
ORV_CORE_API const char* CheckLString(lua_State* L, int index, size_t* length);
ORV_CORE_API lua_Integer CheckInteger(lua_State* L, int index);
ORV_CORE_API lua_Integer OptInteger(lua_State* L, int index, lua_Integer fallback);
ORV_CORE_API void CheckType(lua_State* L, int index, int type);

}  // namespace Lua
}  // namespace OrvCore

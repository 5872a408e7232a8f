// The plugin's Lua glue: the class-level functions of "SLB.im.ImThread"
// (statistics and the real-time miss cache), "SLB.im.DecryptDatabase_l" and
// the text helpers they share. The statistics and the miss cache themselves
// are plain C++ (plugins/im/stats/Statistics.h,
// plugins/im/realtime/RtimMissCache.h); this layer only checks arguments,
// converts and pushes. Each function runs on the thread that owns its Lua
// state; argument errors are Lua errors, raised before any C++ object is
// built (LuaArgs.h).
#pragma once

#include <wx/string.h>

// The glue's callers also see the operations it wraps.
#include "plugins/im/realtime/RtimMissCache.h"
#include "plugins/im/stats/Statistics.h"

extern "C" {
#include <lua.h>
}

namespace OrvPluginIm {

// Class "SLB.im.OnChange": its name, constructor and object methods
// (im-plugin.OnChange.cpp).
extern const char* const kOnChangeClassName;
int OnChangeNew_l(lua_State* L);
int OnChangeOpen_l(lua_State* L);
int OnChangeUpdate_l(lua_State* L);
int OnChangeGetDirList_l(lua_State* L);
int OnChangeClose_l(lua_State* L);

// Pushes the miss cache as a table keyed by directory, each value a table
// with "hitcount", "dropped", "path", "lasttime" and "names" (name -> count;
// empty for a whole-directory miss); 1 result.
int GetRTIMMissStats(lua_State* L);
// Pushes the exclusion text; 1 result.
int GetRTIMExclusions(lua_State* L);

// Lua functions of the class "SLB.im.ImThread" (statistics and miss cache).
int GetStats_l(lua_State* L);
int GetRuleIdAndName_l(lua_State* L);
int AddRTIMMiss_l(lua_State* L);
int ClearRTIMMisses_l(lua_State* L);
int GetRTIMMissStats_l(lua_State* L);
int GetRTIMExclusions_l(lua_State* L);
int IncEntitiesTotalCount_l(lua_State* L);
int InitializeEntityCounts_l(lua_State* L);
int InitializeAttributeCounts_l(lua_State* L);
int IncEntitiesDeletedCount_l(lua_State* L);
int IncEntitiesSentToHUBCount_l(lua_State* L);
int IncEntitiesSupercededCount_l(lua_State* L);
int IncMarkersCreatedCount_l(lua_State* L);
int IncMarkersDeletedCount_l(lua_State* L);
int IncIncompleteDeletedCount_l(lua_State* L);
int SetInitialCount_l(lua_State* L);
int IncEntityAttributeMetric_l(lua_State* L);

// "SLB.im.DecryptDatabase_l"(dom, keySpec, sourcePath, targetPath)
int DecryptDatabase_l(lua_State* L);

}  // namespace OrvPluginIm

// The plugin's Lua glue: the class-level functions of "SLB.im.ImThread"
// (delivery to the host, statistics and the real-time miss cache),
// "SLB.im.DecryptDatabase_l" and the text helpers they share. The operations
// themselves are plain C++ (the controller's class-level delivery functions,
// plugins/im/stats/Statistics.h, plugins/im/realtime/RtimMissCache.h); this
// layer only checks arguments, converts and pushes. Each function runs on
// the thread that owns its Lua state; argument errors are Lua errors, raised
// before any C++ object is built (LuaArgs.h).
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

// The constructor of "SLB.im.ImThread" (no arguments: the controller of the
// calling thread's agent) and its object methods "main" and
// "HandleVmotionStartup" (argument 1 the object).
int ImThreadNew_l(lua_State* L);
int ImThreadMain_l(lua_State* L);
int ImThreadHandleVmotionStartup_l(lua_State* L);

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

// Lua functions of the class "SLB.im.ImThread" that deliver to the host
// (im-plugin.Delivery.cpp): GetEntities(dom, lastEntityId, maxEntities) and
// GetEvents(dom, lastEventId, highestEntityId, fromTime, toTime, maxEvents)
// give a table, or nil, the code and the message; GetStatus(dom) a table or
// nil; DumpBaseline(dom) the code, and on success (0) the file's path. A
// first argument that is not an orv.Dom raises "orv.Dom object expected".
int GetEntities_l(lua_State* L);
int GetEvents_l(lua_State* L);
int GetStatus_l(lua_State* L);
int DumpBaseline_l(lua_State* L);
// The argument conversions of those functions; neither raises. A Lua number
// (or numeric string) truncated to 64 bits: NaN gives the most negative
// value, out of range saturates; anything else gives 0.
long long LuaNumberToInt64(lua_State* L, int index);
// lua_tointeger saturated to 32 bits (0 for a non-integer).
int LuaIntegerToInt32(lua_State* L, int index);

// "SLB.im.DecryptDatabase_l"(dom, keySpec, sourcePath, targetPath)
int DecryptDatabase_l(lua_State* L);

}  // namespace OrvPluginIm

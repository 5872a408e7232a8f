/*
 * Builds the "orvagent.host" Lua module that agent scripts load, and runs those scripts on threads
 * of their own. OpenHostModule registers userdata classes for host threads, the entity cache and
 * the real-time monitor, and returns a table of free functions for spawning, files, console,
 * logging and the lock probe. Spawn creates a CHostThread whose OnRun makes a fresh Lua state,
 * puts the script directory ahead of package.path, preloads this module, requires the named module
 * and calls its function with the dom and the copied options. Ordinary failures come back
 * Lua-style as nil and a message; argument checks throw instead.
 */
#include "agent/HostThread.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "agent/EntityCache.h"
#include "agent/Files.h"
#include "agent/RtMonitor.h"
#include "core/Log.h"
#include "core/LuaBinder.h"
#include "core/LuaDom.h"

namespace OrvAgent {

using OrvCore::Lua::CheckInteger;
using OrvCore::Lua::CheckLString;
using OrvCore::Lua::Guarded;

namespace {

const char* const kComponent = "orv.agent";
const char* const kThreadClass = "orvagent.Thread";
const char* const kCacheClass = "orvagent.EntityCache";
const char* const kMonitorClass = "orvagent.RtMonitor";

// Written by SetAgentPaths and read without a lock by every host thread's OnRun, so it should hold
// its final value before the first spawn.
AgentPaths g_paths;

std::string CheckString(lua_State* L, int index)
{
    // The length is kept, so strings with embedded NUL bytes come through whole.
    size_t length = 0;
    const char* text = CheckLString(L, index, &length);
    return std::string(text, length);
}

int PushFailure(lua_State* L, const std::string& error)
{
    // Returns 2, so the Lua caller receives nil followed by the message.
    lua_pushnil(L);
    lua_pushlstring(L, error.data(), error.size());
    return 2;
}

// traceback handler for the script's pcall
int Traceback(lua_State* L)
{
    // A non-string error object, such as a table, has no text to prefix, so a fixed text stands
    // in. Level 1 starts the trace at the function that raised the error and leaves this handler
    // out.
    const char* message = lua_tostring(L, 1);
    luaL_traceback(L, L, message ? message : "(error object is not a string)", 1);
    return 1;
}

// ---- orvagent.Thread

CHostThread& CheckThread(lua_State* L)
{
    CHostThread* thread = OrvCore::Lua::To<CHostThread>(L, 1, kThreadClass);
    if (!thread) throw OrvCore::Lua::ArgError(1, "orvagent.Thread expected");
    return *thread;
}

// host.spawn(name, module, function [, options]) -> thread: a new host thread
// running require(module)[function](dom, options) in a Lua state of its own
// (options: a table of strings, copied).
int Spawn(lua_State* L)
{
    std::string name = CheckString(L, 1);
    std::string module = CheckString(L, 2);
    std::string function = CheckString(L, 3);
    Options options;
    // Without a table there are no options. Only string keys with string or number values are
    // copied; other pairs are skipped.
    if (lua_istable(L, 4)) {
        lua_pushnil(L);
        while (lua_next(L, 4) != 0) {
            if (lua_type(L, -2) == LUA_TSTRING &&
                (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER)) {
                lua_pushvalue(L, -1);  // lua_tolstring converts numbers in place
                size_t length = 0;
                const char* value = lua_tolstring(L, -1, &length);
                // With the copy pushed, the key sits at -3, the value at -2 and the copy at -1.
                // The key is already a string, so lua_tostring leaves it untouched for lua_next.
                options[lua_tostring(L, -3)] = std::string(value, length);
                lua_pop(L, 1);
            }
            // Pops the value and keeps the key, which lua_next needs to find the next pair.
            lua_pop(L, 1);
        }
    }
    // The new thread gets the dom of the runnable that calls spawn.
    auto* thread = new CHostThread(OrvCore::CRunnable::This()->GetDom(), name, module, function, options);
    if (!thread->start(50, true)) {
        delete thread;
        return PushFailure(L, "cannot start the thread " + name);
    }
    OrvCore::Lua::PushOwned(L, kThreadClass, thread);
    return 1;
}

int ThreadStop(lua_State* L)
{
    // Only asks the thread to exit and does not wait; join does the waiting.
    CheckThread(L).requestExit();
    return 0;
}

int ThreadJoin(lua_State* L)
{
    CHostThread& thread = CheckThread(L);
    // Blocks the calling script until OnRun returns; Result is then the code OnRun settled on.
    thread.join();
    lua_pushinteger(L, thread.Result());
    return 1;
}

int ThreadRunning(lua_State* L)
{
    lua_pushboolean(L, CheckThread(L).isRunning());
    return 1;
}

// ---- files and console

int WriteAtomic(lua_State* L)
{
    std::string path = CheckString(L, 1);
    std::string data = CheckString(L, 2);
    std::string error;
    if (!WriteFileAtomic(path, data, error)) return PushFailure(L, error);
    lua_pushboolean(L, 1);
    return 1;
}

// host.read_file(path) -> data | nil, error, missing
int Read(lua_State* L)
{
    std::string path = CheckString(L, 1);
    std::string data, error;
    bool missing = false;
    if (!ReadFile(path, data, error, &missing)) {
        lua_pushnil(L);
        lua_pushlstring(L, error.data(), error.size());
        // The third value tells a missing file apart from other failures, such as a first run with
        // no state file yet.
        lua_pushboolean(L, missing);
        return 3;
    }
    lua_pushlstring(L, data.data(), data.size());
    return 1;
}

int Append(lua_State* L)
{
    std::string path = CheckString(L, 1);
    std::string data = CheckString(L, 2);
    bool sync = lua_toboolean(L, 3);
    std::string error;
    if (!AppendFile(path, data, sync, error)) return PushFailure(L, error);
    lua_pushboolean(L, 1);
    return 1;
}

// host.read_from(path, offset) -> the bytes from offset to the end, and the
// file's size | nil, error (a missing file reads as "" of size 0)
int ReadFrom(lua_State* L)
{
    std::string path = CheckString(L, 1);
    lua_Integer offset = CheckInteger(L, 2);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return PushFailure(L, path + ": " + strerror(errno));
        lua_pushliteral(L, "");
        lua_pushinteger(L, 0);
        return 2;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return PushFailure(L, path + ": " + strerror(err));
    }
    const off_t size = st.st_size;
    // The offset is clamped to the file: for a 100-byte file, offset 40 reads 60 bytes, 150 reads
    // nothing and -5 reads from 0.
    off_t from = offset < 0 ? 0 : (offset > size ? size : static_cast<off_t>(offset));
    // Only the bytes present at the fstat are read; growth after that is picked up by the next
    // call.
    std::string data(static_cast<size_t>(size - from), '\0');
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = pread(fd, &data[done], data.size() - done, from + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A zero read means the file shrank since the fstat. The loop stops, and data is cut to
        // what was read.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    data.resize(done);
    lua_pushlstring(L, data.data(), data.size());
    // The second value is the offset just past the returned bytes, ready to pass as offset on the
    // next call when following a growing file.
    lua_pushinteger(L, static_cast<lua_Integer>(from + static_cast<off_t>(done)));
    return 2;
}

int IsATty(lua_State* L)
{
    lua_pushboolean(L, isatty(static_cast<int>(CheckInteger(L, 1))));
    return 1;
}

int NowMs(lua_State* L)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Gives wall-clock milliseconds since the epoch: 2 s and 345678 µs give 2345.
    lua_pushinteger(L, static_cast<lua_Integer>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
    return 1;
}

// host.write(fd, text): 1 standard output, 2 standard error; flushed.
int Write(lua_State* L)
{
    // Any number other than 2 selects standard output.
    FILE* stream = CheckInteger(L, 1) == 2 ? stderr : stdout;
    std::string text = CheckString(L, 2);
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
    return 0;
}

int Log(lua_State* L)
{
    std::string level = CheckString(L, 1);
    wxString text = wxString::FromUTF8(CheckString(L, 2));
    // Any other level, misspelled ones included, logs as info.
    if (level == "error")
        OrvCore::LogError(kComponent, text);
    else if (level == "warning")
        OrvCore::LogWarning(kComponent, text);
    else if (level == "trace")
        ORV_TRACE(kComponent, "agent/lua", "%s", text);
    else
        OrvCore::LogInfo(kComponent, text);
    return 0;
}

int Pid(lua_State* L)
{
    // Registered without Guarded, like now_ms, since it checks no arguments.
    lua_pushinteger(L, getpid());
    return 1;
}

// host.lock_holder(workDir) -> held, pid
int LockHolder(lua_State* L)
{
    long pid = 0;
    // The probe takes and drops a shared lock for a moment, so calling it never keeps the lock or
    // takes it from its holder.
    bool held = CWorkDirLock::IsHeld(CheckString(L, 1), pid);
    lua_pushboolean(L, held);
    lua_pushinteger(L, pid);
    return 2;
}

// ---- orvagent.EntityCache

CEntityCache& CheckCache(lua_State* L)
{
    CEntityCache* cache = OrvCore::Lua::To<CEntityCache>(L, 1, kCacheClass);
    if (!cache) throw OrvCore::Lua::ArgError(1, "orvagent.EntityCache expected");
    return *cache;
}

int CacheOpen(lua_State* L)
{
    std::string path = CheckString(L, 1);
    auto* cache = new CEntityCache;
    if (!cache->Open(path)) {
        // The message is copied before the delete because LastError refers to a member of the
        // object being freed.
        std::string error = cache->LastError();
        delete cache;
        return PushFailure(L, error);
    }
    OrvCore::Lua::PushOwned(L, kCacheClass, cache);
    return 1;
}

std::string FieldString(lua_State* L, int table, const char* name)
{
    lua_getfield(L, table, name);
    size_t length = 0;
    // Numbers come back converted to text, and a missing field or another type gives an empty
    // string. The conversion touches only the pushed copy, not the table.
    const char* text = lua_tolstring(L, -1, &length);
    std::string value = text ? std::string(text, length) : std::string();
    lua_pop(L, 1);
    return value;
}

long long FieldInteger(lua_State* L, int table, const char* name)
{
    lua_getfield(L, table, name);
    // A missing or non-numeric field gives 0, numeric strings such as "12" convert, and the cast
    // truncates toward zero, so 3.7 becomes 3.
    long long value = static_cast<long long>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return value;
}

// cache:put{id=, type=, ruleId=, key=, fastHash=, fingerprinted=, attributes=json}
int CachePut(lua_State* L)
{
    CEntityCache& cache = CheckCache(L);
    OrvCore::Lua::CheckType(L, 2, LUA_TTABLE);
    CachedEntity entity;
    // Fields absent from the table are stored as 0 or an empty string rather than raising an
    // error.
    entity.id = FieldInteger(L, 2, "id");
    entity.type = FieldString(L, 2, "type");
    entity.ruleId = FieldInteger(L, 2, "ruleId");
    entity.key = FieldString(L, 2, "key");
    entity.fastHash = FieldString(L, 2, "fastHash");
    entity.fingerprinted = FieldInteger(L, 2, "fingerprinted");
    entity.attributesJson = FieldString(L, 2, "attributes");
    if (!cache.Put(entity)) return PushFailure(L, cache.LastError());
    lua_pushboolean(L, 1);
    return 1;
}

// cache:get(id) -> table | nil [, error]
int CacheGet(lua_State* L)
{
    CEntityCache& cache = CheckCache(L);
    CachedEntity entity;
    if (!cache.Get(CheckInteger(L, 2), entity)) {
        // Get clears LastError before it looks, so an empty message here means the id has no row,
        // and the caller gets a lone nil.
        if (cache.LastError().empty()) {
            lua_pushnil(L);
            return 1;
        }
        return PushFailure(L, cache.LastError());
    }
    lua_createtable(L, 0, 7);
    lua_pushinteger(L, entity.id);
    lua_setfield(L, -2, "id");
    lua_pushlstring(L, entity.type.data(), entity.type.size());
    lua_setfield(L, -2, "type");
    lua_pushinteger(L, entity.ruleId);
    lua_setfield(L, -2, "ruleId");
    lua_pushlstring(L, entity.key.data(), entity.key.size());
    lua_setfield(L, -2, "key");
    lua_pushlstring(L, entity.fastHash.data(), entity.fastHash.size());
    lua_setfield(L, -2, "fastHash");
    lua_pushinteger(L, entity.fingerprinted);
    lua_setfield(L, -2, "fingerprinted");
    lua_pushlstring(L, entity.attributesJson.data(), entity.attributesJson.size());
    lua_setfield(L, -2, "attributes");
    return 1;
}

int CacheDelete(lua_State* L)
{
    CEntityCache& cache = CheckCache(L);
    lua_Integer first = CheckInteger(L, 2);
    // Without a third argument only the one id is removed: delete(5) covers 5 to 5.
    lua_Integer last = OrvCore::Lua::OptInteger(L, 3, first);
    if (!cache.Delete(first, last)) return PushFailure(L, cache.LastError());
    lua_pushboolean(L, 1);
    return 1;
}

int CacheBegin(lua_State* L)
{
    CEntityCache& cache = CheckCache(L);
    if (!cache.Begin()) return PushFailure(L, cache.LastError());
    lua_pushboolean(L, 1);
    return 1;
}

int CacheCommit(lua_State* L)
{
    CEntityCache& cache = CheckCache(L);
    if (!cache.Commit()) return PushFailure(L, cache.LastError());
    lua_pushboolean(L, 1);
    return 1;
}

// ---- orvagent.RtMonitor

CRtMonitor& CheckMonitor(lua_State* L)
{
    CRtMonitor* monitor = OrvCore::Lua::To<CRtMonitor>(L, 1, kMonitorClass);
    if (!monitor) throw OrvCore::Lua::ArgError(1, "orvagent.RtMonitor expected");
    return *monitor;
}

// host.monitor_start{bases = {...}, workDir =, exclusions =, backend = "auto" |
// "fanotify" | "inotify", queueLimit =, foldMs =, watchLimit =} -> monitor | nil, error
int MonitorStart(lua_State* L)
{
    OrvCore::Lua::CheckType(L, 1, LUA_TTABLE);
    RtMonitorOptions options;
    lua_getfield(L, 1, "bases");
    if (lua_istable(L, -1)) {
        // bases is read as an array from 1 to its raw length. Entries that lua_tostring cannot
        // convert, being neither string nor number, are skipped.
        const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, -1));
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_rawgeti(L, -1, i);
            if (const char* base = lua_tostring(L, -1)) options.bases.push_back(base);
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    options.workDir = FieldString(L, 1, "workDir");
    options.exclusions = FieldString(L, 1, "exclusions");
    const std::string backend = FieldString(L, 1, "backend");
    // An empty or "auto" backend leaves the default in place; any other unknown name raises an
    // argument error.
    if (backend == "fanotify")
        options.backend = RtMonitorOptions::kFanotify;
    else if (backend == "inotify")
        options.backend = RtMonitorOptions::kInotify;
    else if (!backend.empty() && backend != "auto")
        throw OrvCore::Lua::ArgError(1, "backend is auto, fanotify or inotify, not '" + backend + "'");
    const long long limit = FieldInteger(L, 1, "queueLimit");
    // queueLimit and watchLimit replace the defaults only when positive, so 0 or a missing field
    // keeps them. foldMs is taken as given, 0 when missing.
    if (limit > 0) options.queueLimit = static_cast<size_t>(limit);
    options.foldMs = FieldInteger(L, 1, "foldMs");
    const long long watchLimit = FieldInteger(L, 1, "watchLimit");
    if (watchLimit > 0) options.watchLimit = static_cast<size_t>(watchLimit);
    // The unique_ptr frees the monitor if Start fails; release hands it to the userdata only on
    // success.
    std::unique_ptr<CRtMonitor> monitor(new CRtMonitor(options));
    std::string error;
    if (!monitor->Start(error)) return PushFailure(L, error);
    OrvCore::Lua::PushOwned(L, kMonitorClass, monitor.release());
    return 1;
}

// monitor:drain(max, waitMs) -> array of notification tables in the form of
// the on-change object's Change (operationType, realpath, oldname, time, pid,
// processName, procUser)
int MonitorDrain(lua_State* L)
{
    CRtMonitor& monitor = CheckMonitor(L);
    const lua_Integer max = OrvCore::Lua::OptInteger(L, 2, 1000);
    const lua_Integer waitMs = OrvCore::Lua::OptInteger(L, 3, 0);
    std::vector<RtNotification> batch;
    // A max of 0 or less becomes 1, and waitMs passes straight to Drain; the defaults are 1000 and
    // 0.
    monitor.Drain(batch, static_cast<size_t>(max > 0 ? max : 1), static_cast<int>(waitMs));
    lua_createtable(L, static_cast<int>(batch.size()), 0);
    lua_Integer i = 0;
    for (const RtNotification& n : batch) {
        lua_createtable(L, 0, 7);
        lua_pushstring(L, RtOperationName(n.operation));
        lua_setfield(L, -2, "operationType");
        lua_pushlstring(L, n.path.data(), n.path.size());
        lua_setfield(L, -2, "realpath");
        // Optional fields are set only when known, so the script sees nil for an empty old path, a
        // pid of 0 or an unknown process or user.
        if (!n.oldPath.empty()) {
            lua_pushlstring(L, n.oldPath.data(), n.oldPath.size());
            lua_setfield(L, -2, "oldname");
        }
        lua_pushinteger(L, n.timeMs);
        lua_setfield(L, -2, "time");
        if (n.pid > 0) {
            // The pid goes into the table as text, not as a number.
            const std::string pid = std::to_string(n.pid);
            lua_pushlstring(L, pid.data(), pid.size());
            lua_setfield(L, -2, "pid");
        }
        if (!n.process.empty()) {
            lua_pushlstring(L, n.process.data(), n.process.size());
            lua_setfield(L, -2, "processName");
        }
        if (!n.user.empty()) {
            lua_pushlstring(L, n.user.data(), n.user.size());
            lua_setfield(L, -2, "procUser");
        }
        // Fills the array from index 1 in the order Drain returned.
        lua_rawseti(L, -2, ++i);
    }
    return 1;
}

int MonitorSetExclusions(lua_State* L)
{
    CheckMonitor(L).SetExclusions(CheckString(L, 2));
    return 0;
}

int MonitorStats(lua_State* L)
{
    const RtMonitorStats stats = CheckMonitor(L).Stats();
    lua_createtable(L, 0, 8);
    lua_pushlstring(L, stats.backend.data(), stats.backend.size());
    lua_setfield(L, -2, "backend");
    const std::pair<const char*, uint64_t> counts[] = {
        {"events", stats.events},         {"dropped", stats.dropped},
        {"queued", stats.queued},         {"lost", stats.lost},
        {"overflows", stats.overflows},   {"watchLimitHits", stats.watchLimitHits},
        {"unresolved", stats.unresolved}, {"watches", stats.watches}};
    for (const auto& count : counts) {
        lua_pushinteger(L, static_cast<lua_Integer>(count.second));
        lua_setfield(L, -2, count.first);
    }
    return 1;
}

int MonitorStop(lua_State* L)
{
    CheckMonitor(L).Stop();
    return 0;
}

struct FunctionEntry
{
    const char* name;
    lua_CFunction function;
};

}  // namespace

void SetAgentPaths(const AgentPaths& paths)
{
    g_paths = paths;
}

const AgentPaths& GetAgentPaths()
{
    return g_paths;
}

int OpenHostModule(lua_State* L)
{
    if (OrvCore::Lua::NewClass(L, kThreadClass, nullptr)) {
        const FunctionEntry methods[] = {{"stop", Guarded<ThreadStop>},
                                         {"join", Guarded<ThreadJoin>},
                                         {"running", Guarded<ThreadRunning>}};
        for (const FunctionEntry& m : methods) OrvCore::Lua::AddFunction(L, kThreadClass, m.name, m.function);
    }
    if (OrvCore::Lua::NewClass(L, kCacheClass, nullptr)) {
        const FunctionEntry methods[] = {{"put", Guarded<CachePut>},
                                         {"get", Guarded<CacheGet>},
                                         {"delete", Guarded<CacheDelete>},
                                         {"begin", Guarded<CacheBegin>},
                                         {"commit", Guarded<CacheCommit>}};
        for (const FunctionEntry& m : methods) OrvCore::Lua::AddFunction(L, kCacheClass, m.name, m.function);
    }
    if (OrvCore::Lua::NewClass(L, kMonitorClass, nullptr)) {
        const FunctionEntry methods[] = {{"drain", Guarded<MonitorDrain>},
                                         {"set_exclusions", Guarded<MonitorSetExclusions>},
                                         {"stats", Guarded<MonitorStats>},
                                         {"stop", Guarded<MonitorStop>}};
        for (const FunctionEntry& m : methods)
            OrvCore::Lua::AddFunction(L, kMonitorClass, m.name, m.function);
    }
    // require caches what OpenHostModule returns in package.loaded, so each Lua state builds this
    // table once.
    const FunctionEntry functions[] = {
        {"spawn", Guarded<Spawn>},
        {"monitor_start", Guarded<MonitorStart>},
        {"write_atomic", Guarded<WriteAtomic>},
        {"read_file", Guarded<Read>},
        {"append", Guarded<Append>},
        {"isatty", Guarded<IsATty>},
        {"now_ms", NowMs},
        {"write", Guarded<Write>},
        {"log", Guarded<Log>},
        {"pid", Pid},
        {"lock_holder", Guarded<LockHolder>},
        {"open_cache", Guarded<CacheOpen>},
        {"read_from", Guarded<ReadFrom>},
    };
    // The size is only a hint for the table's hash part.
    lua_createtable(L, 0, sizeof functions / sizeof functions[0]);
    for (const FunctionEntry& f : functions) {
        lua_pushcfunction(L, f.function);
        lua_setfield(L, -2, f.name);
    }
    return 1;
}

CHostThread::CHostThread(const OrvCore::CDom& dom, std::string name, std::string module, std::string function,
                         Options options)
    : m_name(std::move(name)),
      m_module(std::move(module)),
      m_function(std::move(function)),
      m_options(std::move(options))
{
    SetDom(dom);
}

CHostThread::~CHostThread()
{
    // A started thread is told to exit and joined, so it never runs on after its object is gone.
    if (wasStarted()) {
        requestExit();
        join();
    }
}

int CHostThread::OnRun()
{
    // Set to failure first, so every early return below reports failure.
    m_result = kExitFailure;
    if (!InitLua(wxString::FromUTF8(m_name))) return m_result;
    lua_State* L = this->L();
    // Agent scripts first, then Lua's defaults.
    lua_getglobal(L, "package");
    // With scriptDir "s", module "m" is searched first as "s/m.lua" and then along the previous
    // package.path.
    std::string path = g_paths.scriptDir + "/?.lua;";
    lua_getfield(L, -1, "path");
    if (const char* current = lua_tostring(L, -1)) path += current;
    lua_pop(L, 1);
    lua_pushstring(L, path.c_str());
    lua_setfield(L, -2, "path");
    // Preloading makes require("orvagent.host") inside the script call OpenHostModule without
    // searching the path.
    lua_getfield(L, -1, "preload");
    lua_pushcfunction(L, OpenHostModule);
    lua_setfield(L, -2, "orvagent.host");
    lua_pop(L, 2);

    lua_pushcfunction(L, Traceback);
    // The handler stays at this stack index for both pcalls below, so their error messages carry a
    // traceback.
    const int handler = lua_gettop(L);
    lua_getglobal(L, "require");
    lua_pushstring(L, m_module.c_str());
    if (lua_pcall(L, 1, 1, handler) != LUA_OK) {
        // Traceback always returns a string, so the error text at the top is never null here.
        OrvCore::LogError(kComponent, wxString::FromUTF8(m_name + ": " + lua_tostring(L, -1)));
        CloseLua();
        return m_result;
    }
    // If the module has no such field, the pcall below fails with a call error that is logged like
    // any other.
    lua_getfield(L, -1, m_function.c_str());
    OrvCore::Lua::RegisterDomClass(L);  // the handle below needs its class
    lua_pop(L, 1);
    // The function is called as function(dom, options), with options as a table of strings.
    OrvCore::Lua::PushDom(L, GetDom());
    lua_createtable(L, 0, static_cast<int>(m_options.size()));
    for (const auto& option : m_options) {
        lua_pushlstring(L, option.second.data(), option.second.size());
        lua_setfield(L, -2, option.first.c_str());
    }
    if (lua_pcall(L, 2, 1, handler) != LUA_OK) {
        OrvCore::LogError(kComponent, wxString::FromUTF8(m_name + ": " + lua_tostring(L, -1)));
    } else {
        // An integer return becomes the thread's result; any other value, nil included, counts as
        // success.
        m_result = lua_isinteger(L, -1) ? static_cast<int>(lua_tointeger(L, -1)) : kExitOk;
    }
    CloseLua();
    return m_result;
}

}  // namespace OrvAgent

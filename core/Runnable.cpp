// CRunnable: threads, waits, wake-ups and CPU throttling.
#include "core/Runnable.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_set>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "core/Log.h"

namespace OrvCore {

namespace {

const char* const kComponent = "orv.thread";

// Allocated once and never deleted, so the mutex stays usable by CRunnable destructors that run
// during static destruction at process exit.
std::mutex& RegistryMutex()
{
    static auto* m = new std::mutex();
    return *m;
}
// Every live CRunnable: the constructor inserts and the destructor erases under RegistryMutex(),
// so WakeAll never reaches a destroyed object.
std::unordered_set<CRunnable*>& Registry()
{
    static auto* r = new std::unordered_set<CRunnable*>();
    return *r;
}

// Set by ThreadEntry and RunInCallingThread; null on threads CRunnable did not start, where This()
// falls back to the thread's adopted object.
thread_local CRunnable* t_current = nullptr;

// Nanoseconds on clock; 2 s and 500 ns give 2000000500.
long long NowNs(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The kernel thread id, which getpriority, setpriority and ioprio_set need in order to act on this
// one thread rather than on the whole process.
pid_t CurrentTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

}  // namespace

// A thread the host did not start through CRunnable, adopted on first use.
class CAdoptedRunnable : public CRunnable
{
  public:
    // Marks the calling thread running but leaves m_started false, so join() returns false and the
    // destructor never tries to join it.
    CAdoptedRunnable()
    {
        m_tid = CurrentTid();
        m_thread = pthread_self();
        m_running = true;
    }
    wxString GetThreadName() const override { return "adopted"; }

  protected:
    int OnRun() override { return 0; }
};

namespace {
// One per thread, created lazily by This() and destroyed when that thread ends.
thread_local std::unique_ptr<CAdoptedRunnable> t_adopted;
}

// Starts from the calling thread's CDom; registering makes the object reachable by WakeAll.
CRunnable::CRunnable(bool autoDelete, int cpuLimitPercent, bool lowIoPriority)
    : m_dom(*CDom::This()),
      m_autoDelete(autoDelete),
      m_lowIoPriority(lowIoPriority),
      m_cpuLimit(cpuLimitPercent)
{
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().insert(this);
}

CRunnable::~CRunnable()
{
    // Stops only a started, non-auto-deleting, unjoined thread, and only from another thread:
    // joining itself would deadlock.
    if (m_started.load() && !m_autoDelete && !m_joined.load() && !pthread_equal(pthread_self(), m_thread)) {
        LogError(kComponent, "thread " + GetThreadName() + " deleted while not joined; stopping it");
        requestExit();
        join();
    }
    CloseLua();
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().erase(this);
}

CRunnable* CRunnable::This()
{
    if (t_current) return t_current;
    if (!t_adopted) t_adopted.reset(new CAdoptedRunnable());
    return t_adopted.get();
}

void CRunnable::SetDom(const CDom& dom)
{
    m_dom = dom;
}

wxString CRunnable::GetThreadName() const
{
    return "CRunnable";
}

bool CRunnable::start(int priority, bool waitUntilRunning, unsigned stackSizeKb)
{
    // exchange makes a second start() fail; m_running is set before the thread exists, so
    // isRunning() is true as soon as start() returns true.
    if (m_started.exchange(true)) return false;
    m_priority = priority;
    m_running = true;
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_entered = false;
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSizeKb > 0) pthread_attr_setstacksize(&attr, static_cast<size_t>(stackSizeKb) * 1024);
    // An auto-deleting thread must not delete the object before start() is done with it.
    std::unique_lock<std::mutex> startLock(m_waitMutex);
    int rc = pthread_create(&m_thread, &attr, &CRunnable::ThreadEntry, this);
    pthread_attr_destroy(&attr);
    // Resets m_started so that start() can be tried again after a failed pthread_create.
    if (rc != 0) {
        startLock.unlock();
        m_running = false;
        m_started = false;
        LogSysError(kComponent, "cannot start thread " + GetThreadName(), rc);
        return false;
    }
    // The wait releases startLock, letting ThreadEntry take m_waitMutex to set m_entered.
    if (waitUntilRunning) m_waitCv.wait(startLock, [this] { return m_entered; });
    return true;
}

void* CRunnable::ThreadEntry(void* arg)
{
    CRunnable* self = static_cast<CRunnable*>(arg);
    t_current = self;
    CDom::SetThis(&self->m_dom);
    self->m_tid = CurrentTid();
    InstallWxLogTargetForThread();
    std::string name = self->GetThreadName().utf8_string();
    // Thread names are limited to 15 bytes plus the terminating NUL.
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(pthread_self(), name.c_str());
    self->ApplyPriority();
    {
        std::lock_guard<std::mutex> lock(self->m_waitMutex);
        self->m_entered = true;
    }
    self->m_waitCv.notify_all();

    self->RunGuarded();
    self->CloseLua();

    // Clears the thread-locals before the object may be deleted below.
    t_current = nullptr;
    CDom::SetThis(nullptr);
    // Read before m_running turns false: from then on the owner may delete self.
    CRunnable* awaken = self->m_awakenWhenEnded.load();
    if (self->m_autoDelete) {
        {
            // Blocks until start() releases m_waitMutex, so delete never runs while start() still
            // touches the object.
            std::lock_guard<std::mutex> wait(self->m_waitMutex);
        }  // start() has returned
        // Detached because nobody joins an auto-deleting thread; this releases its resources.
        pthread_detach(pthread_self());
        self->m_running = false;
        delete self;
    } else {
        self->m_running = false;
    }
    // Uses only the copy read earlier, because self may already be gone.
    if (awaken) awaken->Awaken();
    return nullptr;
}

int CRunnable::RunGuarded()
{
    // Stays -1 when OnRun throws; OnExit runs even then.
    int result = -1;
    try {
        result = OnRun();
    } catch (const std::exception& e) {
        LogError(kComponent, "exception escaped OnRun of thread " + GetThreadName() + ": " +
                                 wxString::FromUTF8(e.what()));
    } catch (...) {
        LogError(kComponent, "unknown exception escaped OnRun of thread " + GetThreadName());
    }
    try {
        OnExit();
    } catch (const std::exception& e) {
        LogError(kComponent, "exception escaped OnExit of thread " + GetThreadName() + ": " +
                                 wxString::FromUTF8(e.what()));
    } catch (...) {
        LogError(kComponent, "unknown exception escaped OnExit of thread " + GetThreadName());
    }
    return result;
}

void CRunnable::ApplyPriority()
{
    // 0..100 with 50 normal maps onto nice steps of 5 priority points each.
    int delta = (50 - m_priority) / 5;
    if (delta != 0) {
        // getpriority may legitimately return -1, so only errno tells failure apart.
        errno = 0;
        int current = getpriority(PRIO_PROCESS, static_cast<id_t>(m_tid.load()));
        if (errno == 0) {
            int wanted = std::max(-20, std::min(19, current + delta));
            if (setpriority(PRIO_PROCESS, static_cast<id_t>(m_tid.load()), wanted) != 0)
                ORV_TRACE(kComponent, "core/Runnable", "thread %s keeps nice %d: %s", GetThreadName(),
                          current, strerror(errno));
        }
    }
    if (m_lowIoPriority) {
        const int whoProcess = 1, classBestEffort = 2, classShift = 13, lowestLevel = 7;
        // The result is ignored: a refused I/O class leaves the thread at its default.
        syscall(SYS_ioprio_set, whoProcess, m_tid.load(), (classBestEffort << classShift) | lowestLevel);
    }
}

bool CRunnable::join()
{
    if (!m_started.load() || m_autoDelete) return false;
    if (pthread_equal(pthread_self(), m_thread)) return false;
    // Only the first caller gets to join.
    if (m_joined.exchange(true)) return false;
    int rc = pthread_join(m_thread, nullptr);
    if (rc != 0) {
        LogSysError(kComponent, "cannot join thread " + GetThreadName(), rc);
        return false;
    }
    return true;
}

bool CRunnable::StopThread(const wxString& component)
{
    ORV_TRACE(component, "core/Runnable", "stopping thread %s", GetThreadName());
    requestExit();
    bool joined = join();
    ORV_TRACE(component, "core/Runnable", "thread %s %s", GetThreadName(),
              joined ? "stopped" : "was not joined");
    return joined;
}

// Taking and releasing m_waitMutex before notifying means a thread in Wait, which holds the mutex
// from its check until it blocks, cannot miss the notification.
void CRunnable::requestExit()
{
    m_exitRequested = true;
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
    }
    m_waitCv.notify_all();
}

// One flag: several Awaken() calls before a wait end only one wait. It is consumed only by a Wait
// with stopEnds.
void CRunnable::Awaken()
{
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_awakened = true;
    }
    m_waitCv.notify_all();
}

void CRunnable::WakeAll()
{
    // Holding the registry mutex keeps each runnable alive while it is notified; the empty inner
    // lock serves the same purpose as in requestExit.
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (CRunnable* r : Registry()) {
        {
            std::lock_guard<std::mutex> wait(r->m_waitMutex);
        }
        r->m_waitCv.notify_all();
    }
}

// The checks run in priority order Stop, Ready, Awakened. ready() runs with m_waitMutex held, so
// it must not call Awaken or Wait on this runnable. Wake-ups without a cause loop back to the
// checks.
CRunnable::WakeReason CRunnable::Wait(uint32_t milliseconds, const std::function<bool()>& ready,
                                      bool stopEnds)
{
    const bool infinite = milliseconds == 0xFFFFFFFFu;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(m_waitMutex);
    for (;;) {
        if (stopEnds && m_exitRequested.load()) return WakeReason::Stop;
        if (ready && ready()) return WakeReason::Ready;
        if (stopEnds && m_awakened) {
            m_awakened = false;
            return WakeReason::Awakened;
        }
        if (infinite) {
            m_waitCv.wait(lock);
        } else if (m_waitCv.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (stopEnds && m_exitRequested.load()) return WakeReason::Stop;
            if (ready && ready()) return WakeReason::Ready;
            return WakeReason::Timeout;
        }
    }
}

bool CRunnable::TestDestroy(uint32_t milliseconds, bool* woken)
{
    if (m_exitRequested.load()) return true;
    Throttle();
    // With 0 it only polls, after Throttle has had its chance to sleep.
    if (milliseconds == 0) return m_exitRequested.load();
    WakeReason reason = Wait(milliseconds, nullptr);
    // *woken is only ever set, never cleared, so the caller must reset it.
    if (reason == WakeReason::Awakened && woken) *woken = true;
    return reason == WakeReason::Stop;
}

void CRunnable::Watch(const wxString& condition)
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    // A set, so registering a duplicate condition has no effect.
    m_watched.insert(condition);
}

std::set<wxString> CRunnable::Watched() const
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    // Returns a copy taken under the lock.
    return m_watched;
}

void CRunnable::SetCPULimit(int percent)
{
    m_cpuLimit = percent;
}

void CRunnable::Throttle()
{
    // CLOCK_THREAD_CPUTIME_ID measures the calling thread, so the figures would be wrong from any
    // other thread.
    if (t_current != this && (t_adopted.get() != this)) return;
    int limit = m_cpuLimit.load();
    long long wallNow = NowNs(CLOCK_MONOTONIC);
    long long cpuNow = NowNs(CLOCK_THREAD_CPUTIME_ID);
    // With no limit, or on the first call, this only (re)starts the measuring window.
    if (limit <= 0 || limit >= 100 || m_throttleWallStartNs == 0) {
        m_throttleWallStartNs = wallNow;
        m_throttleCpuStartNs = cpuNow;
        return;
    }
    // Measure over windows of at least 20 ms, then sleep long enough that the
    // CPU time of the window is at most the limit's share of its wall time.
    const long long window = 20000000LL;
    long long wall = wallNow - m_throttleWallStartNs;
    long long cpu = cpuNow - m_throttleCpuStartNs;
    if (wall < window && cpu < window) return;
    // With limit 25, 40 ms wall and 20 ms CPU: needed = 20*100/25 = 80 ms, so the thread sleeps 40
    // ms. requestExit() ends the sleep early.
    long long needed = cpu * 100 / limit;
    if (needed > wall) {
        auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(needed - wall);
        std::unique_lock<std::mutex> lock(m_waitMutex);
        m_waitCv.wait_until(lock, until, [this] { return m_exitRequested.load(); });
    }
    // Restarts the window after the sleep, so each window is measured on its own.
    m_throttleWallStartNs = NowNs(CLOCK_MONOTONIC);
    m_throttleCpuStartNs = NowNs(CLOCK_THREAD_CPUTIME_ID);
}

long long CRunnable::GetThreadCpuMillis() const
{
    // From another thread the target's CPU clock comes from pthread_getcpuclockid, valid only
    // while that thread is running.
    if (t_current == this || t_adopted.get() == this) return NowNs(CLOCK_THREAD_CPUTIME_ID) / 1000000;
    if (!m_running.load() || !m_started.load()) return 0;
    clockid_t clock;
    if (pthread_getcpuclockid(m_thread, &clock) != 0) return 0;
    return NowNs(clock) / 1000000;
}

// ---------------------------------------------------------------- Lua

namespace {
// Directory of the host's Lua modules: the setting "app.path.lua", else
// $ORV_LUA_DIR, else lua/ beside the directory that holds this library.
std::string LuaModuleDir(const CDom& dom)
{
    wxString dir = dom.GetWxString("app.path.lua");
    if (!dir.empty()) return dir.utf8_string();
    if (const char* env = getenv("ORV_LUA_DIR")) return env;
    Dl_info info;
    // dladdr on a function of this library yields the library's path: /x/lib/libcore.so becomes
    // /x/lib/../lua.
    if (dladdr(reinterpret_cast<void*>(&LuaModuleDir), &info) && info.dli_fname) {
        std::string lib = info.dli_fname;
        size_t slash = lib.find_last_of('/');
        std::string libDir = slash == std::string::npos ? "." : lib.substr(0, slash);
        return libDir + "/../lua";
    }
    return "lua";
}
}  // namespace

bool CRunnable::InitLua(const wxString& name, bool openStandardLibs)
{
    if (m_L) return false;
    lua_State* L = luaL_newstate();
    if (!L) {
        LogError(kComponent, "cannot create a Lua state for " + name);
        return false;
    }
    if (openStandardLibs) {
        luaL_openlibs(L);
        // Prepended, so the host's modules are found before the default cpath entries. Without the
        // standard libraries there is no package table to change.
        std::string cpath = LuaModuleDir(m_dom) + "/?.so;";
        lua_getglobal(L, "package");
        if (lua_istable(L, -1)) {
            lua_getfield(L, -1, "cpath");
            const char* current = lua_tostring(L, -1);
            cpath += current ? current : "";
            lua_pop(L, 1);
            lua_pushstring(L, cpath.c_str());
            lua_setfield(L, -2, "cpath");
        }
        lua_pop(L, 1);
    }
    lua_pushstring(L, name.utf8_string().c_str());
    // Stored in the registry, so scripts cannot overwrite it as a global.
    lua_setfield(L, LUA_REGISTRYINDEX, "orv.threadName");
    m_L = L;
    return true;
}

void CRunnable::CloseLua()
{
    // Idempotent: ThreadEntry and the destructor may both call it.
    if (m_L) {
        lua_close(m_L);
        m_L = nullptr;
    }
}

int CRunnable::RunInCallingThread()
{
    // Saves the caller's runnable and CDom and restores them afterwards, so an adopted or nested
    // caller gets its own state back. m_started stays untouched, so join() still returns false.
    CRunnable* previous = t_current;
    CDom* previousDom = CDom::This();
    t_current = this;
    CDom::SetThis(&m_dom);
    bool wasRunning = m_running.exchange(true);
    int result = RunGuarded();
    m_running = wasRunning;
    t_current = previous;
    CDom::SetThis(previousDom);
    return result;
}

}  // namespace OrvCore

// CRtMonitor: the agent's real-time file-system monitor. Given the
// directories to watch (the search bases of the on-change sets), the agent's
// work directory and the plugin's exclusion text, it reads the kernel's
// change events on a thread of its own and turns them into notifications
// (create, update, delete, rename; the real path, directories with a trailing
// "/"; the process id, process name and user read from /proc while the
// process still exists) that the agent's Lua side drains in batches and feeds
// to the on-change object.
//
// Backends: fanotify with one file-system mark per file system holding a
// base (no per-directory watch limit; directory handles resolved with
// open_by_handle_at and cached), or inotify with recursive watches when
// fanotify is unavailable or when the inotify backend is asked for. Events for
// paths nobody watches (outside every base, inside the work directory, or
// covered by the exclusion text) are dropped on the reader thread before they
// are queued.
//
// Overflow is never silent: a kernel queue overflow, a lost inotify watch (the
// watch limit reached) or a full queue between the reader and the Lua side
// increments Overflows() and is logged; the caller asks for an incremental
// scan when that count moves.
//
// Ownership and threads: the creator owns the monitor; Start, Stop, Drain,
// SetExclusions and Stats may be called from any thread (Drain from one
// consumer at a time). Errors: Start returns false with a reason; later
// errors are logged and counted, never thrown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace OrvAgent {

struct RtNotification
{
    enum Operation
    {
        kNone = 0,
        kCreate,
        kUpdate,
        kDelete,
        kRename
    };
    Operation operation = kNone;
    std::string path;     // directories end in "/"
    std::string oldPath;  // renames only
    long long timeMs = 0;
    long pid = 0;  // 0 when unknown (inotify)
    std::string process;
    std::string user;
};

const char* RtOperationName(RtNotification::Operation operation);

// The exclusion text of the plugin's real-time miss cache: entries separated
// by ";", each a directory with a trailing "/" and then optional names
// separated by "," ("a.b" an exact name, "*.ext" every name with that
// extension, "*" every name without one). A directory without names excludes
// everything below it.
class CRtExclusions
{
  public:
    void Parse(const std::string& text);
    // path: absolute, without a trailing "/".
    bool Excludes(const std::string& path) const;
    bool Empty() const { return m_whole.empty() && m_names.empty(); }

  private:
    std::set<std::string> m_whole;  // directories without a trailing "/"
    std::unordered_map<std::string, std::set<std::string>> m_names;
};

// Which paths are watched: below (or equal to) a base, not in the work
// directory, not excluded.
class CRtPathFilter
{
  public:
    enum Verdict
    {
        kUnrelated,  // neither a base, below one, nor above one
        kAncestor,   // above a base: only the base itself (or the path to it) matters
        kInside      // a base or below one
    };
    void SetBases(std::vector<std::string> bases, const std::string& workDir);
    // The verdict of a directory (no trailing "/"), exclusions aside.
    Verdict DirectoryVerdict(const std::string& directory) const;
    // Whether the path (no trailing "/") is watched, exclusions aside.
    bool Watched(const std::string& path) const;
    const std::vector<std::string>& Bases() const { return m_bases; }
    const std::string& WorkDir() const { return m_workDir; }

  private:
    std::vector<std::string> m_bases;
    std::string m_workDir;
};

struct RtMonitorOptions
{
    enum Backend
    {
        kAuto,
        kFanotify,
        kInotify
    };
    std::vector<std::string> bases;
    std::string workDir;
    std::string exclusions;
    Backend backend = kAuto;
    size_t queueLimit = 200000;  // notifications waiting for the consumer
    // Updates of a path by the process that created it, within this many ms
    // of the create, add nothing: whoever reads the path after the create's
    // notification sees the written content (0: every update is reported).
    long long foldMs = 0;
    // inotify: the most watches this monitor takes (0: as many as the
    // kernel grants); beyond it a directory is unwatched as when the kernel
    // refuses a watch
    size_t watchLimit = 0;
};

struct RtMonitorStats
{
    std::string backend;          // "fanotify", "inotify" or "" when not started
    uint64_t events = 0;          // kernel events read
    uint64_t dropped = 0;         // events dropped as unwatched or excluded
    uint64_t queued = 0;          // notifications handed to the consumer's queue
    uint64_t overflows = 0;       // kernel or queue overflows and lost watches
    uint64_t lost = 0;            // notifications not queued because the queue was full
    uint64_t watchLimitHits = 0;  // inotify watches refused (limit reached)
    uint64_t unresolved = 0;      // fanotify directory handles that no longer resolve
    uint64_t watches = 0;         // inotify watches held
};

class CRtMonitor
{
  public:
    explicit CRtMonitor(RtMonitorOptions options);
    ~CRtMonitor();
    CRtMonitor(const CRtMonitor&) = delete;
    CRtMonitor& operator=(const CRtMonitor&) = delete;

    // Sets up the backend (fanotify first unless inotify is asked for) and
    // starts the reader thread. False with a reason when no backend works.
    bool Start(std::string& error);
    void Stop();
    std::string BackendName() const;

    void SetExclusions(const std::string& text);
    // Moves up to max queued notifications into out (appended); waits up to
    // waitMs for the first one. Returns how many were moved.
    size_t Drain(std::vector<RtNotification>& out, size_t max, int waitMs);
    RtMonitorStats Stats() const;

    // ---- used by the backends (reader thread)
    class CBackend;
    // Whether a path (no trailing "/") is watched, exclusions included.
    bool Watched(const std::string& path) const;
    bool Excluded(const std::string& path) const;
    const CRtPathFilter& Filter() const { return m_filter; }
    const RtMonitorOptions& Options() const { return m_options; }
    void Push(RtNotification notification);
    void Dropped(uint64_t count = 1) { m_dropped += count; }
    void Overflow(const std::string& why);
    void CountEvents(uint64_t count) { m_events += count; }
    void CountWatchLimit() { ++m_watchLimitHits; }
    void CountUnresolved() { ++m_unresolved; }
    void SetWatches(uint64_t count) { m_watches = count; }
    // Fills pid, process and user from /proc (empty when the process is gone).
    void FillProcess(RtNotification& notification, long pid);
    // Reports everything below directory (no trailing "/") as created: the
    // contents of a directory that appeared with them (moved in, or filled
    // before a watch existed). Paths already reported recently are skipped.
    void ReportContents(const std::string& directory, long long timeMs);
    static long long NowMs();

  private:
    void Run();

    RtMonitorOptions m_options;
    CRtPathFilter m_filter;
    mutable std::mutex m_exclusionMutex;
    CRtExclusions m_exclusions;
    std::atomic<bool> m_hasExclusions{false};

    std::unique_ptr<CBackend> m_backend;
    std::thread m_thread;
    int m_stopFd = -1;

    mutable std::mutex m_queueMutex;
    std::condition_variable m_queueReady;
    std::deque<RtNotification> m_queue;
    bool m_queueFull = false;  // an overflow episode is under way

    // recently seen processes (pid -> name, user), refreshed after a second
    struct ProcessInfo
    {
        std::string process, user;
        long long seenMs = 0;
    };
    std::unordered_map<long, ProcessInfo> m_processes;
    // paths reported by ReportContents lately, so the kernel's own create
    // for the same path is not reported twice
    std::unordered_map<std::string, long long> m_reportedContents;
    // paths created lately: time and pid of the create (see foldMs)
    std::unordered_map<std::string, std::pair<long long, long>> m_recentCreates;

    std::atomic<long long> m_lastOverflowLogMs{0};
    std::atomic<uint64_t> m_events{0}, m_dropped{0}, m_queued{0}, m_lost{0}, m_overflows{0},
        m_watchLimitHits{0}, m_unresolved{0}, m_watches{0};
};

// A reading backend. Init sets it up (false with a reason); Fd is polled by
// the reader thread, which calls Read when it is readable.
class CRtMonitor::CBackend
{
  public:
    explicit CBackend(CRtMonitor& monitor) : m_monitor(monitor) {}
    virtual ~CBackend() = default;
    virtual const char* Name() const = 0;
    virtual bool Init(std::string& error) = 0;
    virtual int Fd() const = 0;
    virtual void Read() = 0;
    // Called when poll timed out (pending pairings may be settled).
    virtual void Idle() {}
    // A poll timeout in ms the backend wants (-1: none).
    virtual int PendingTimeoutMs() const { return -1; }

  protected:
    CRtMonitor& m_monitor;
};

std::unique_ptr<CRtMonitor::CBackend> MakeFanotifyBackend(CRtMonitor& monitor);
std::unique_ptr<CRtMonitor::CBackend> MakeInotifyBackend(CRtMonitor& monitor);

}  // namespace OrvAgent

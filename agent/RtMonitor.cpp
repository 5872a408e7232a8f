/*
 * Turns kernel file-change events into queued notifications for one consumer. CRtExclusions parses
 * the plugin's exclusion text into whole-directory entries and per-directory name sets,
 * CRtPathFilter holds the base directories and the work directory, and CRtMonitor::Watched
 * combines them. Start picks a backend (fanotify first unless inotify is asked for, falling back
 * to inotify under kAuto), creates an eventfd used to stop, and starts Run, which polls the
 * backend's descriptor and calls Read or Idle. On that reader thread the backend calls
 * FillProcess, ReportContents and Push. Push folds and deduplicates using its own maps, then
 * appends to a mutex-guarded deque that Drain empties on the consumer's thread.
 */
#include "agent/RtMonitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/Log.h"

namespace OrvAgent {

namespace {

const char* const kComponent = "orv.agent.monitor";
// How long a path reported from a directory listing suppresses the kernel's
// own create of the same path.
const long long kReportedContentsMs = 5000;
// FillProcess reuses a pid's /proc lookup for one second and reads /proc again after that.
const long long kProcessCacheMs = 1000;
// After the first overflow, Overflow logs at most one warning every ten seconds, while the counter
// still moves on each call.
const long long kOverflowLogMs = 10000;

// True only when path lies strictly below dir: "/a/bc" is not below "/a" because the character
// after the prefix must be '/', and dir itself does not count. The root is handled separately, and
// any path starting with '/' counts as below it, "/" included.
bool StartsWithDir(const std::string& path, const std::string& dir)
{
    if (dir == "/") return !path.empty() && path[0] == '/';
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Drops trailing slashes but keeps a lone "/": "/a//" becomes "/a", "/" stays "/".
std::string Strip(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// One read of at most 4096 bytes. A file that cannot be opened or a read that fails or returns
// nothing gives an empty string, which FillProcess takes as "unknown".
std::string ReadSmallFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Indexes by the enum's value, so the array order must follow Operation: kNone is "nil", through
// kRename "rename".
const char* RtOperationName(RtNotification::Operation operation)
{
    static const char* const kNames[] = {"nil", "create", "update", "delete", "rename"};
    return kNames[operation];
}

// ---- CRtExclusions

void CRtExclusions::Parse(const std::string& text)
{
    // Each Parse replaces all earlier entries instead of adding to them.
    m_whole.clear();
    m_names.clear();
    size_t start = 0;
    // The <= lets the entry after the last ';' be read, or the whole text when there is no ';'. An
    // empty text yields one empty entry, which is skipped.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(start, end - start);
        // When no ';' remains, end equals the size, so start becomes size + 1 and the loop ends.
        start = end + 1;
        const size_t slash = entry.rfind('/');
        // Empty and relative entries, and entries without '/', are ignored. Example: "/var/log/"
        // gives directory "/var/log" with no names, and "/etc/a.conf,*.bak" gives "/etc" with
        // names "a.conf" and "*.bak".
        if (entry.empty() || entry[0] != '/' || slash == std::string::npos) continue;
        // A last slash at index 0 means the entry's directory is the root.
        const std::string directory = slash == 0 ? std::string("/") : entry.substr(0, slash);
        const std::string names = entry.substr(slash + 1);
        if (names.empty()) {
            m_whole.insert(directory);
            continue;
        }
        // operator[] creates the set before any name is added, so an entry such as "/etc/," leaves
        // an empty set: it matches nothing, yet Empty() becomes false.
        std::set<std::string>& set = m_names[directory];
        size_t from = 0;
        while (from <= names.size()) {
            size_t comma = names.find(',', from);
            if (comma == std::string::npos) comma = names.size();
            // Empty pieces between commas are skipped.
            if (comma > from) set.insert(names.substr(from, comma - from));
            from = comma + 1;
        }
    }
}

bool CRtExclusions::Excludes(const std::string& path) const
{
    const size_t slash = path.rfind('/');
    // Relative paths and the root itself are never excluded.
    if (slash == std::string::npos || path.size() <= 1) return false;
    const std::string directory = slash == 0 ? std::string("/") : path.substr(0, slash);
    // a whole-directory entry covers everything below it
    if (!m_whole.empty()) {
        // Walks from the parent up to "/": for "/var/log/app/x" it tests "/var/log/app",
        // "/var/log", "/var" and then "/".
        std::string ancestor = directory;
        for (;;) {
            if (m_whole.count(ancestor)) return true;
            if (ancestor == "/") break;
            const size_t up = ancestor.rfind('/');
            ancestor = up == 0 ? std::string("/") : ancestor.substr(0, up);
        }
    }
    // Name entries only match in the path's immediate parent, not in deeper directories.
    auto found = m_names.find(directory);
    if (found == m_names.end()) return false;
    const std::string name = path.substr(slash + 1);
    if (found->second.count(name)) return true;
    // The extension as the plugin's file names see it: after the last dot,
    // none for a name that only starts with one.
    const size_t dot = name.rfind('.');
    // Example: "x.tar.gz" looks up "*.gz", while ".bashrc" and "README" look up "*".
    const std::string wildcard =
        dot == std::string::npos || dot == 0 ? std::string("*") : "*." + name.substr(dot + 1);
    return found->second.count(wildcard) > 0;
}

// ---- CRtPathFilter

void CRtPathFilter::SetBases(std::vector<std::string> bases, const std::string& workDir)
{
    // Bases from an earlier call are discarded.
    m_bases.clear();
    for (std::string& base : bases) {
        base = Strip(base);
        // Relative or empty bases are dropped without a message.
        if (base.empty() || base[0] != '/') continue;
        m_bases.push_back(base);
    }
    // Sorting puts each ancestor before its descendants ("/a" before "/a/b"), so the single pass
    // below only has to compare each base with the bases already kept. unique then removes exact
    // duplicates.
    std::sort(m_bases.begin(), m_bases.end());
    m_bases.erase(std::unique(m_bases.begin(), m_bases.end()), m_bases.end());
    // a base below another adds nothing
    std::vector<std::string> kept;
    for (const std::string& base : m_bases) {
        bool covered = false;
        for (const std::string& other : kept)
            if (StartsWithDir(base, other)) covered = true;
        if (!covered) kept.push_back(base);
    }
    m_bases = kept;
    m_workDir = Strip(workDir);
}

// Anything at or below the work directory is unrelated, even when it lies inside a base. A
// directory at or below a base is kInside, unless the work directory lies below it; then it is
// kAncestor, because part of its subtree is not watched.
CRtPathFilter::Verdict CRtPathFilter::DirectoryVerdict(const std::string& directory) const
{
    if (!m_workDir.empty() && (directory == m_workDir || StartsWithDir(directory, m_workDir)))
        return kUnrelated;
    Verdict verdict = kUnrelated;
    for (const std::string& base : m_bases) {
        if (directory == base || StartsWithDir(directory, base)) {
            // the work directory may lie below this base
            if (!m_workDir.empty() && StartsWithDir(m_workDir, directory)) return kAncestor;
            return kInside;
        }
        // A base below the directory makes it an ancestor. The loop goes on because a later base
        // may contain the directory, which returns kInside.
        if (StartsWithDir(base, directory)) verdict = kAncestor;
    }
    if (verdict == kUnrelated && !m_workDir.empty() && StartsWithDir(m_workDir, directory)) return kUnrelated;
    return verdict;
}

// Exclusions are not applied here; CRtMonitor::Watched adds them.
bool CRtPathFilter::Watched(const std::string& path) const
{
    if (!m_workDir.empty() && (path == m_workDir || StartsWithDir(path, m_workDir))) return false;
    for (const std::string& base : m_bases)
        if (path == base || StartsWithDir(path, base)) return true;
    return false;
}

// ---- CRtMonitor

CRtMonitor::CRtMonitor(RtMonitorOptions options) : m_options(std::move(options))
{
    // Filter and exclusions are set before any backend exists, so Watched answers from the first
    // event read.
    m_filter.SetBases(m_options.bases, m_options.workDir);
    SetExclusions(m_options.exclusions);
}

CRtMonitor::~CRtMonitor()
{
    // Stop joins the reader thread before the members it uses are destroyed.
    Stop();
}

// Wall-clock milliseconds. Every age check in this file (caches, folds, overflow logging) uses it,
// so a clock jump lengthens or shortens those windows.
long long CRtMonitor::NowMs()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

bool CRtMonitor::Start(std::string& error)
{
    // A second Start while the thread is joinable returns true and changes nothing.
    if (m_thread.joinable()) return true;
    std::string reasons;
    // kAuto and kFanotify both try fanotify. Only kFanotify turns its failure into an error; kAuto
    // logs the failure and falls through to inotify.
    if (m_options.backend != RtMonitorOptions::kInotify) {
        m_backend = MakeFanotifyBackend(*this);
        std::string why;
        if (!m_backend->Init(why)) {
            m_backend.reset();
            reasons = "fanotify: " + why;
            if (m_options.backend == RtMonitorOptions::kFanotify) {
                error = reasons;
                return false;
            }
            OrvCore::LogInfo(kComponent, wxString::FromUTF8(reasons + "; using inotify"));
        }
    }
    if (!m_backend) {
        m_backend = MakeInotifyBackend(*this);
        std::string why;
        if (!m_backend->Init(why)) {
            m_backend.reset();
            // Under kAuto both reasons are joined, e.g. "fanotify: X; inotify: Y".
            error = (reasons.empty() ? "" : reasons + "; ") + "inotify: " + why;
            return false;
        }
    }
    // The eventfd is the stop signal that Run polls beside the backend's descriptor.
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopFd < 0) {
        error = std::string("eventfd: ") + strerror(errno);
        m_backend.reset();
        return false;
    }
    std::string bases;
    for (const std::string& base : m_filter.Bases()) bases += (bases.empty() ? "" : ", ") + base;
    OrvCore::LogInfo(kComponent, wxString::FromUTF8(std::string("real-time monitor (") + m_backend->Name() +
                                                    ") watching " + (bases.empty() ? "nothing" : bases)));
    // The thread starts last, once the backend and the stop descriptor exist, since Run uses both
    // without checking them.
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CRtMonitor::Stop()
{
    if (m_thread.joinable()) {
        uint64_t one = 1;
        // Writing 1 makes the eventfd readable, and Run leaves its loop on any event there.
        ssize_t n = write(m_stopFd, &one, sizeof one);
        (void)n;
        m_thread.join();
    }
    // Closing and resetting come after the join, so the reader thread never sees a closed
    // descriptor or a freed backend.
    if (m_stopFd >= 0) close(m_stopFd);
    m_stopFd = -1;
    m_backend.reset();
    // A waiting Drain wakes, but its predicate keeps it waiting out its timeout while the queue
    // stays empty.
    m_queueReady.notify_all();
}

std::string CRtMonitor::BackendName() const
{
    return m_backend ? m_backend->Name() : "";
}

void CRtMonitor::Run()
{
    while (true) {
        // The stop descriptor is checked first, so a stop wins over backend events reported in the
        // same round.
        struct pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {m_backend->Fd(), POLLIN, 0}};
        // -1 blocks until something happens; a backend with pending work asks for a timeout so
        // that Idle runs.
        const int timeout = m_backend->PendingTimeoutMs();
        int n = poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            OrvCore::LogError(kComponent, wxString::Format("poll: %s", strerror(errno)));
            // Any other poll error ends the reader thread, and nothing more is read.
            break;
        }
        // Any event on the stop descriptor, error flags included, ends the loop.
        if (fds[0].revents) break;
        // A timeout returns 0 and goes to Idle instead of Read.
        if (n == 0) {
            m_backend->Idle();
            continue;
        }
        if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) m_backend->Read();
    }
}

void CRtMonitor::SetExclusions(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_exclusionMutex);
    m_exclusions.Parse(text);
    // The atomic flag lets Excluded skip the mutex when nothing is excluded.
    m_hasExclusions = !m_exclusions.Empty();
}

bool CRtMonitor::Excluded(const std::string& path) const
{
    if (!m_hasExclusions) return false;
    std::lock_guard<std::mutex> lock(m_exclusionMutex);
    return m_exclusions.Excludes(path);
}

bool CRtMonitor::Watched(const std::string& path) const
{
    return m_filter.Watched(path) && !Excluded(path);
}

void CRtMonitor::Push(RtNotification notification)
{
    const long long now = NowMs();
    // A create for a path that ReportContents listed less than five seconds ago is a duplicate and
    // is counted as dropped.
    if (!m_reportedContents.empty()) {
        if (notification.operation == RtNotification::kCreate) {
            auto found = m_reportedContents.find(notification.path);
            if (found != m_reportedContents.end() && now - found->second < kReportedContentsMs) {
                m_dropped++;
                return;
            }
        }
        // Beyond 4096 entries, each push sweeps out entries older than five seconds; only this
        // sweep shrinks the map.
        if (m_reportedContents.size() > 4096)
            for (auto it = m_reportedContents.begin(); it != m_reportedContents.end();)
                it = now - it->second >= kReportedContentsMs ? m_reportedContents.erase(it) : std::next(it);
    }
    if (m_options.foldMs > 0) {
        if (notification.operation == RtNotification::kUpdate) {
            auto found = m_recentCreates.find(notification.path);
            // Example with foldMs 2000: pid 42 creates /x at t=0, and its updates of /x before
            // t=2000 are dropped. An update by another pid, or at t=2000 or later, is kept.
            if (found != m_recentCreates.end() && found->second.second == notification.pid &&
                now - found->second.first < m_options.foldMs) {
                m_dropped++;
                return;
            }
        } else if (notification.operation == RtNotification::kCreate) {
            // At 4096 entries, expired creates are swept. If 8192 or more remain, new creates go
            // unrecorded, and their updates are not folded.
            if (m_recentCreates.size() >= 4096)
                for (auto it = m_recentCreates.begin(); it != m_recentCreates.end();)
                    it = now - it->second.first >= m_options.foldMs ? m_recentCreates.erase(it)
                                                                    : std::next(it);
            if (m_recentCreates.size() < 8192) m_recentCreates[notification.path] = {now, notification.pid};
        } else if (!m_recentCreates.empty()) {
            m_recentCreates.erase(notification.path);
            if (!notification.oldPath.empty()) m_recentCreates.erase(notification.oldPath);
        }
    }
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // A run of the same change by the same process is one notification.
        if (!m_queue.empty()) {
            RtNotification& last = m_queue.back();
            if (last.operation == notification.operation &&
                notification.operation == RtNotification::kUpdate && last.path == notification.path &&
                last.pid == notification.pid) {
                last.timeMs = notification.timeMs;
                return;
            }
        }
        // When the queue is full the notification is lost and counted, and only the first loss of
        // an episode calls Overflow. The episode ends once the queue is below half the limit, here
        // or in Drain; with the default 200000 that is below 100000.
        if (m_queue.size() >= m_options.queueLimit) {
            if (!m_queueFull) overflow = true;
            m_queueFull = true;
            ++m_lost;
        } else {
            if (m_queueFull && m_queue.size() < m_options.queueLimit / 2) m_queueFull = false;
            m_queue.push_back(std::move(notification));
            ++m_queued;
        }
    }
    // Overflow and the wake-up run after the queue lock is released.
    if (overflow) Overflow("the queue of notifications for the on-change object is full");
    m_queueReady.notify_one();
}

void CRtMonitor::Overflow(const std::string& why)
{
    // count is the value after the increment, so the first overflow is always logged. Later ones
    // are logged only when ten seconds have passed since the last log.
    const uint64_t count = ++m_overflows;
    // every overflow is counted; a storm of them is logged once in a while
    const long long now = NowMs();
    if (count > 1 && now - m_lastOverflowLogMs.load() < kOverflowLogMs) return;
    m_lastOverflowLogMs = now;
    OrvCore::LogWarning(
        kComponent, wxString::FromUTF8("changes were missed (" + why + "); an incremental scan catches up (" +
                                       std::to_string(count) + " overflows so far)"));
}

size_t CRtMonitor::Drain(std::vector<RtNotification>& out, size_t max, int waitMs)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    // Waits only when the queue is empty and waitMs is positive; otherwise it returns at once,
    // possibly with 0.
    if (m_queue.empty() && waitMs > 0)
        m_queueReady.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !m_queue.empty(); });
    size_t moved = 0;
    // Appends to out without clearing it; max 0 moves nothing.
    while (moved < max && !m_queue.empty()) {
        out.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
        ++moved;
    }
    if (m_queueFull && m_queue.size() < m_options.queueLimit / 2) m_queueFull = false;
    return moved;
}

// Each counter is read separately, so together they are not one consistent snapshot.
RtMonitorStats CRtMonitor::Stats() const
{
    RtMonitorStats stats;
    stats.backend = BackendName();
    stats.events = m_events;
    stats.dropped = m_dropped;
    stats.queued = m_queued;
    stats.overflows = m_overflows;
    stats.lost = m_lost;
    stats.watchLimitHits = m_watchLimitHits;
    stats.unresolved = m_unresolved;
    stats.watches = m_watches;
    return stats;
}

void CRtMonitor::FillProcess(RtNotification& notification, long pid)
{
    // The pid is stored even when it is 0 or negative, which leaves process and user empty.
    notification.pid = pid;
    if (pid <= 0) return;
    const long long now = NowMs();
    auto found = m_processes.find(pid);
    if (found != m_processes.end() && now - found->second.seenMs < kProcessCacheMs) {
        notification.process = found->second.process;
        notification.user = found->second.user;
        return;
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    ProcessInfo info;
    char buffer[4096];
    // readlink does not add a terminator, so its returned length sizes the string.
    ssize_t n = readlink((proc + "/exe").c_str(), buffer, sizeof buffer - 1);
    if (n > 0) {
        info.process.assign(buffer, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";
        // The kernel adds " (deleted)" to the exe link of a removed binary; it is cut off so that
        // only the path is left.
        if (info.process.size() > deleted.size() &&
            info.process.compare(info.process.size() - deleted.size(), deleted.size(), deleted) == 0)
            info.process.resize(info.process.size() - deleted.size());
    } else {
        // When the exe link cannot be read, the short command name from comm is used, without its
        // newline.
        info.process = ReadSmallFile(proc + "/comm");
        while (!info.process.empty() && info.process.back() == '\n') info.process.pop_back();
    }
    const std::string status = ReadSmallFile(proc + "/status");
    const size_t uidAt = status.find("\nUid:");
    if (uidAt != std::string::npos) {
        // the effective user: the second of "Uid: real effective saved fs"
        unsigned long real = 0, effective = 0;
        // The +5 skips "\nUid:". Example: "Uid:\t1000\t0\t0\t0" gives effective uid 0, so a
        // process running with effective root is reported under uid 0's account.
        if (sscanf(status.c_str() + uidAt + 5, "%lu %lu", &real, &effective) == 2) {
            struct passwd pw, *result = nullptr;
            char text[1024];
            // Without a passwd entry, the user is the uid as a decimal number.
            if (getpwuid_r(static_cast<uid_t>(effective), &pw, text, sizeof text, &result) == 0 && result)
                info.user = result->pw_name;
            else
                info.user = std::to_string(effective);
        }
    }
    if (info.process.empty() && info.user.empty()) {
        // gone before its event was read: nothing is known of it
        m_processes.erase(pid);
        return;
    }
    info.seenMs = now;
    // Above 1024 cached pids, the whole cache is cleared instead of removing old entries.
    if (m_processes.size() > 1024) m_processes.clear();
    m_processes[pid] = info;
    notification.process = info.process;
    notification.user = info.user;
}

void CRtMonitor::ReportContents(const std::string& directory, long long timeMs)
{
    // Depth-first walk with an explicit stack instead of recursion; directories that cannot be
    // opened are skipped silently.
    std::vector<std::string> pending = {directory};
    while (!pending.empty()) {
        const std::string dir = pending.back();
        pending.pop_back();
        DIR* handle = opendir(dir.c_str());
        if (!handle) continue;
        while (struct dirent* entry = readdir(handle)) {
            const char* name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            // Joining under the root avoids a double slash ("/" + "etc" gives "/etc").
            const std::string path = (dir == "/" ? std::string() : dir) + "/" + name;
            bool isDir = entry->d_type == DT_DIR;
            // Some file systems leave d_type unknown. lstat decides then, and a symlink to a
            // directory is not followed, as DT_LNK is not followed either.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                isDir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            // An unwatched or excluded entry is skipped with its whole subtree, because it is
            // never put on the stack.
            if (!Watched(path)) continue;
            RtNotification n;
            n.operation = RtNotification::kCreate;
            n.path = isDir ? path + "/" : path;
            n.timeMs = timeMs;
            Push(n);
            // Recorded after Push, so this listing's own create is not dropped against itself. A
            // path listed twice within five seconds is still dropped the second time, and so is a
            // later kernel create.
            m_reportedContents[n.path] = NowMs();
            if (isDir) pending.push_back(path);
        }
        closedir(handle);
    }
}

}  // namespace OrvAgent

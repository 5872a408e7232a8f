// The inotify backend of CRtMonitor, for hosts where fanotify is not
// available (no CAP_SYS_ADMIN, an old kernel) or when it is asked for: one
// watch per directory below the bases, added as directories appear (their
// contents so far are reported as created, since they may have filled before
// the watch existed). IN_MOVED_FROM and IN_MOVED_TO are paired by cookie into
// renames; a half without its pair is a delete or a create. A refused watch
// (the user's watch limit) is logged and counted as an overflow, so an
// incremental scan covers the directory that is not watched. A base that does
// not exist (yet, or any more) is waited for: the nearest existing directory
// above it is watched for creations and moves only, and once the base is
// there it is watched like any directory that appears (itself and its
// contents reported as created). inotify does not tell who made a change:
// pid, process and user stay empty.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "agent/RtMonitor.h"
#include "core/Log.h"

namespace OrvAgent {

namespace {

const char* const kComponent = "orv.agent.monitor";
const uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;
// A directory above a missing base: only what may bring the base into being.
const uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
// A move's first half waits this long for its second.
const long long kPairingMs = 20;

bool Below(const std::string& path, const std::string& dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

std::string Parent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class CInotifyBackend : public CRtMonitor::CBackend
{
  public:
    explicit CInotifyBackend(CRtMonitor& monitor) : CBackend(monitor) {}
    ~CInotifyBackend() override
    {
        if (m_fd >= 0) close(m_fd);
    }
    const char* Name() const override { return "inotify"; }
    int Fd() const override { return m_fd; }

    bool Init(std::string& error) override
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0) {
            error = std::string("inotify_init1: ") + strerror(errno);
            return false;
        }
        for (const std::string& base : m_monitor.Filter().Bases()) {
            struct stat st;
            if (stat(base.c_str(), &st) != 0) {
                OrvCore::LogWarning(kComponent, wxString::FromUTF8(base + ": not there (" + strerror(errno) +
                                                                   "); watched once it appears"));
                m_missing.insert(base);
                continue;
            }
            AddTree(base);
        }
        ArmMissing(CRtMonitor::NowMs());
        return true;
    }

    void Read() override
    {
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (int round = 0; round < 64; ++round) {
            ssize_t length = read(m_fd, buffer, sizeof buffer);
            if (length <= 0) break;
            uint64_t count = 0;
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(at);
                Handle(*event);
                // at once, so that a base's creation keeps its place among the notifications
                if (m_rearm) ArmMissing(CRtMonitor::NowMs());
                ++count;
                at += sizeof(struct inotify_event) + event->len;
            }
            m_monitor.CountEvents(count);
        }
        FlushPending(false);
        if (m_rearm) ArmMissing(CRtMonitor::NowMs());
    }
    void Idle() override
    {
        FlushPending(true);
        if (m_rearm) ArmMissing(CRtMonitor::NowMs());
    }
    int PendingTimeoutMs() const override { return m_pending.empty() ? -1 : static_cast<int>(kPairingMs); }

  private:
    struct PendingMove
    {
        std::string path;
        bool isDir = false;
        bool watched = false;
        long long timeMs = 0;
    };

    // Watches directory and every directory below it that is watched.
    void AddTree(const std::string& directory)
    {
        std::vector<std::string> pending = {directory};
        bool refused = false;
        while (!pending.empty()) {
            const std::string dir = pending.back();
            pending.pop_back();
            if (!m_monitor.Filter().Watched(dir)) continue;
            const size_t limit = m_monitor.Options().watchLimit;
            int wd = -1;
            if (limit > 0 && m_wdPath.size() >= limit && !m_pathWd.count(dir))
                errno = ENOSPC;
            else
                wd = inotify_add_watch(m_fd, dir.c_str(), kMask);
            if (wd < 0) {
                if (errno == ENOSPC) {
                    m_monitor.CountWatchLimit();
                    if (!refused)
                        m_monitor.Overflow(
                            "inotify watch limit reached at " + dir +
                            " (fs.inotify.max_user_watches); directories below stay unwatched");
                    refused = true;
                }
                continue;
            }
            auto old = m_wdPath.find(wd);
            if (old != m_wdPath.end() && old->second != dir) m_pathWd.erase(old->second);
            m_wdPath[wd] = dir;
            m_pathWd[dir] = wd;
            DIR* handle = opendir(dir.c_str());
            if (!handle) continue;
            while (struct dirent* entry = readdir(handle)) {
                if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
                const std::string path = (dir == "/" ? std::string() : dir) + "/" + entry->d_name;
                bool isDir = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st;
                    isDir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                }
                if (isDir) pending.push_back(path);
            }
            closedir(handle);
        }
        m_monitor.SetWatches(m_wdPath.size());
    }

    // Forgets (and removes) the watches at and below directory.
    void RemoveTree(const std::string& directory)
    {
        for (auto it = m_pathWd.lower_bound(directory); it != m_pathWd.end();) {
            if (it->first != directory && !Below(it->first, directory)) {
                if (it->first.compare(0, directory.size(), directory) != 0) break;
                ++it;  // a sibling such as "dir-x" sorts between "dir" and "dir/..."
                continue;
            }
            inotify_rm_watch(m_fd, it->second);
            m_wdPath.erase(it->second);
            Forgotten(it->first);
            it = m_pathWd.erase(it);
        }
        m_monitor.SetWatches(m_wdPath.size());
    }

    // A directory moved within the watched trees keeps its watches under the new path.
    void MoveTree(const std::string& from, const std::string& to)
    {
        std::vector<std::pair<std::string, int>> moved;
        for (auto it = m_pathWd.lower_bound(from); it != m_pathWd.end();) {
            if (it->first != from && !Below(it->first, from)) {
                if (it->first.compare(0, from.size(), from) != 0) break;
                ++it;
                continue;
            }
            moved.emplace_back(to + it->first.substr(from.size()), it->second);
            Forgotten(it->first);
            it = m_pathWd.erase(it);
        }
        for (const auto& entry : moved) {
            m_pathWd[entry.first] = entry.second;
            m_wdPath[entry.second] = entry.first;
        }
    }

    // A watch at path went away: a base without one is waited for again.
    void Forgotten(const std::string& path)
    {
        const std::vector<std::string>& bases = m_monitor.Filter().Bases();
        if (std::find(bases.begin(), bases.end(), path) == bases.end()) return;
        m_missing.insert(path);
        m_rearm = true;
    }

    // Takes up the missing bases that exist now (reported and watched as a
    // directory that appeared) and watches the nearest existing directory
    // above each of the others.
    void ArmMissing(long long now)
    {
        m_rearm = false;
        for (auto it = m_missing.begin(); it != m_missing.end();) {
            const std::string base = *it;
            if (m_pathWd.count(base)) {
                it = m_missing.erase(it);
                continue;
            }
            if (IsDirectory(base)) {
                it = m_missing.erase(it);
                Appeared(base, true, now);
                continue;
            }
            std::string above = Parent(base);
            while (above != "/" && !IsDirectory(above)) above = Parent(above);
            WatchAncestor(above);
            ++it;
        }
    }

    void WatchAncestor(const std::string& directory)
    {
        if (m_pathWd.count(directory)) return;  // watched already (inside a tree or as an ancestor)
        const size_t limit = m_monitor.Options().watchLimit;
        int wd = -1;
        if (limit > 0 && m_wdPath.size() >= limit)
            errno = ENOSPC;
        else
            wd = inotify_add_watch(m_fd, directory.c_str(), kAncestorMask);
        if (wd < 0) {
            if (errno == ENOSPC) m_monitor.CountWatchLimit();
            m_monitor.Overflow("no inotify watch on " + directory + " (" + strerror(errno) +
                               "); a base below it is not watched when it appears");
            return;
        }
        m_wdPath[wd] = directory;
        m_pathWd[directory] = wd;
        m_monitor.SetWatches(m_wdPath.size());
    }

    void Emit(RtNotification::Operation operation, const std::string& path, bool isDir, long long now,
              const std::string& oldPath = std::string())
    {
        RtNotification n;
        n.operation = operation;
        n.path = isDir ? path + "/" : path;
        if (!oldPath.empty()) n.oldPath = isDir ? oldPath + "/" : oldPath;
        n.timeMs = now;
        m_monitor.Push(std::move(n));
    }

    void Appeared(const std::string& path, bool isDir, long long now)
    {
        if (m_monitor.Watched(path)) Emit(RtNotification::kCreate, path, isDir, now);
        if (isDir && m_monitor.Filter().Watched(path)) {
            AddTree(path);
            m_monitor.ReportContents(path, now);
        }
    }

    void Vanished(const PendingMove& move)
    {
        if (move.isDir) RemoveTree(move.path);
        if (move.watched)
            Emit(RtNotification::kDelete, move.path, move.isDir, move.timeMs);
        else
            m_monitor.Dropped();
    }

    void FlushPending(bool all)
    {
        const long long now = CRtMonitor::NowMs();
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (all || now - it->second.timeMs >= kPairingMs) {
                Vanished(it->second);
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
    }

    void Handle(const struct inotify_event& event)
    {
        if (event.mask & IN_Q_OVERFLOW) {
            m_monitor.Overflow("the kernel's inotify queue overflowed");
            return;
        }
        if (event.mask & IN_IGNORED) {
            auto found = m_wdPath.find(event.wd);
            if (found != m_wdPath.end()) {
                Forgotten(found->second);
                m_pathWd.erase(found->second);
                m_wdPath.erase(found);
                m_monitor.SetWatches(m_wdPath.size());
            }
            return;
        }
        if (event.len == 0 || event.name[0] == '\0')
            return;  // the directory's own events come from its parent
        if (!(event.mask & IN_MOVED_TO) && !m_pending.empty()) {
            // the two halves of a move are queued together: a first half
            // followed by anything else has no second one
            for (auto& pending : m_pending) Vanished(pending.second);
            m_pending.clear();
        }
        auto found = m_wdPath.find(event.wd);
        if (found == m_wdPath.end()) return;
        const std::string& dir = found->second;
        const std::string path = (dir == "/" ? std::string() : dir) + "/" + event.name;
        const bool isDir = (event.mask & IN_ISDIR) != 0;
        const long long now = CRtMonitor::NowMs();
        // a directory that appears may be a missing base or a step towards one
        if (isDir && (event.mask & (IN_CREATE | IN_MOVED_TO)) && !m_missing.empty()) m_rearm = true;

        if (event.mask & IN_MOVED_FROM) {
            PendingMove move;
            move.path = path;
            move.isDir = isDir;
            move.watched = m_monitor.Watched(path);
            move.timeMs = now;
            m_pending[event.cookie] = move;
            return;
        }
        if (event.mask & IN_MOVED_TO) {
            auto pending = m_pending.find(event.cookie);
            if (pending == m_pending.end()) {
                Appeared(path, isDir, now);
                return;
            }
            const PendingMove move = pending->second;
            m_pending.erase(pending);
            const bool watched = m_monitor.Watched(path);
            if (isDir) {
                if (m_monitor.Filter().Watched(path)) {
                    MoveTree(move.path, path);
                    if (!move.watched) {
                        AddTree(path);
                        m_monitor.ReportContents(path, now);
                    }
                } else {
                    RemoveTree(move.path);
                }
            }
            if (move.watched && watched)
                Emit(RtNotification::kRename, path, isDir, now, move.path);
            else if (move.watched)
                Emit(RtNotification::kDelete, move.path, isDir, now);
            else if (watched)
                Emit(RtNotification::kCreate, path, isDir, now);
            else
                m_monitor.Dropped();
            return;
        }
        if (event.mask & IN_CREATE) {
            Appeared(path, isDir, now);
            return;
        }
        if (!m_monitor.Watched(path)) {
            m_monitor.Dropped();
            return;
        }
        if (event.mask & (IN_MODIFY | IN_ATTRIB)) Emit(RtNotification::kUpdate, path, isDir, now);
        if (event.mask & IN_DELETE) Emit(RtNotification::kDelete, path, isDir, now);
    }

    int m_fd = -1;
    std::unordered_map<int, std::string> m_wdPath;
    std::map<std::string, int> m_pathWd;
    std::map<uint32_t, PendingMove> m_pending;  // cookie -> first half of a move
    std::set<std::string> m_missing;            // bases without a watch, waited for
    bool m_rearm = false;                       // ArmMissing is due (after the event in hand)
};

}  // namespace

std::unique_ptr<CRtMonitor::CBackend> MakeInotifyBackend(CRtMonitor& monitor)
{
    return std::unique_ptr<CRtMonitor::CBackend>(new CInotifyBackend(monitor));
}

}  // namespace OrvAgent

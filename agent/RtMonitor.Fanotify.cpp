// The fanotify backend of CRtMonitor: one file-system mark per file system
// that holds a base, directory-entry events reported as (directory handle,
// name). Directory handles are resolved to paths with open_by_handle_at on a
// descriptor of that file system and cached, so that the flood of events for
// directories nobody watches costs a hash look-up each; the cache also keeps
// what it knows about a directory (inside a base, above one, unrelated).
// Directory renames and deletions invalidate the cached paths below them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <unordered_map>

#include "agent/RtMonitor.h"
#include "core/Log.h"

#ifndef FAN_RENAME
// This fallback applies only when the system headers lack the name. Init still checks at run time
// whether the kernel accepts FAN_RENAME and drops it on EINVAL.
#define FAN_RENAME 0x10000000
#endif
#ifndef FAN_EVENT_INFO_TYPE_OLD_DFID_NAME
// These fallback info types mark the old and the new directory-plus-name records of a FAN_RENAME
// event. Handle parses them into its from and to records.
#define FAN_EVENT_INFO_TYPE_OLD_DFID_NAME 10
#define FAN_EVENT_INFO_TYPE_NEW_DFID_NAME 12
#endif

namespace OrvAgent {

namespace {

const char* const kComponent = "orv.agent.monitor";
// When Resolve finds the cache at this size, ForgetUnwatched first drops the directories with an
// unrelated verdict. If the cache is still full after that, it clears the whole cache.
const size_t kCacheLimit = 200000;    // cached directories before the unwatched ones are forgotten
// The limit is counted per Prewalk call, over watched directories only. Directories beyond it are
// resolved only while they still exist, because open_by_handle_at cannot name a removed directory.
const size_t kPrewalkLimit = 100000;  // watched directories whose handles are taken at the start

// Copies the raw bytes of a file-system id into a string. These same bytes lead every cache key,
// so keys built by ParseRecord and by Remember match for one directory.
std::string FsidKey(const fsid_t& fsid)
{
    return std::string(reinterpret_cast<const char*>(&fsid), sizeof fsid);
}

// Holds the fanotify descriptor, one directory descriptor per marked file system, and a cache from
// handle key to Directory with a reverse index by path. Read drains the queue, and Handle turns
// each event into notifications through Resolve and WatchedPath.
class CFanotifyBackend : public CRtMonitor::CBackend
{
  public:
    explicit CFanotifyBackend(CRtMonitor& monitor) : CBackend(monitor) {}
    ~CFanotifyBackend() override
    {
        if (m_fd >= 0) close(m_fd);
        for (auto& mount : m_mounts) close(mount.second);
    }
    const char* Name() const override { return "fanotify"; }
    int Fd() const override { return m_fd; }

    // The marks cover whole file systems, so each file system is marked once, even when several
    // bases share it. The nearest existing directory of a base only serves to name that file
    // system.
    bool Init(std::string& error) override
    {
        m_fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                             O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (m_fd < 0) {
            error = std::string("fanotify_init: ") + strerror(errno);
            return false;
        }
        const uint64_t common = FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_ATTRIB | FAN_ONDIR;
        for (const std::string& base : m_monitor.Filter().Bases()) {
            // a base that does not exist yet is watched through the nearest directory that does
            std::string existing = base;
            struct stat st;
            // Climbs one component at a time until stat succeeds or "/" is reached. For example, a
            // missing "/srv/data/new" under an existing "/srv/data" stops at "/srv/data", and
            // "/srv" steps to "/".
            while (stat(existing.c_str(), &st) != 0 && existing != "/") {
                const size_t up = existing.rfind('/');
                existing = up == 0 ? std::string("/") : existing.substr(0, up);
            }
            struct statfs sfs;
            if (statfs(existing.c_str(), &sfs) != 0) {
                error = existing + ": " + strerror(errno);
                return false;
            }
            const std::string fsid = FsidKey(sfs.f_fsid);
            if (m_mounts.count(fsid)) continue;
            // This descriptor stays open for the backend's lifetime, because Resolve passes it to
            // open_by_handle_at for every handle of that file system.
            int mountFd = open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (mountFd < 0) {
                error = existing + ": " + strerror(errno);
                return false;
            }
            m_mounts[fsid] = mountFd;
            int rc = -1;
            // m_renames starts true. The first EINVAL turns it off for this and every later file
            // system, and renames then arrive as separate FAN_MOVED_FROM and FAN_MOVED_TO halves.
            // Handle reports those halves as a delete and a create.
            if (m_renames) {
                rc = fanotify_mark(m_fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, common | FAN_RENAME, AT_FDCWD,
                                   existing.c_str());
                if (rc != 0 && errno == EINVAL) m_renames = false;
            }
            if (!m_renames)
                rc = fanotify_mark(m_fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                   common | FAN_MOVED_FROM | FAN_MOVED_TO, AT_FDCWD, existing.c_str());
            if (rc != 0) {
                error = "fanotify_mark " + existing + ": " + strerror(errno);
                return false;
            }
        }
        // Prewalk runs only after every mark succeeded, so a failing Init takes no handles.
        for (const std::string& base : m_monitor.Filter().Bases()) Prewalk(base);
        return true;
    }

    // At most 64 reads per call, so a busy queue cannot hold the caller forever. The descriptor is
    // non-blocking, so an empty queue ends the loop at once through a negative length.
    void Read() override
    {
        // The buffer is aligned so that casting its start to fanotify_event_metadata is valid.
        alignas(struct fanotify_event_metadata) char buffer[64 * 1024];
        for (int round = 0; round < 64; ++round) {
            ssize_t length = read(m_fd, buffer, sizeof buffer);
            if (length <= 0) return;
            uint64_t count = 0;
            auto* event = reinterpret_cast<struct fanotify_event_metadata*>(buffer);
            while (FAN_EVENT_OK(event, length)) {
                ++count;
                Handle(*event);
                // Closes any descriptor an event carries, so none leak while events are handled.
                if (event->fd >= 0) close(event->fd);
                event = FAN_EVENT_NEXT(event, length);
            }
            m_monitor.CountEvents(count);
        }
    }

  private:
    // A Directory is resolved only when its path came from open_by_handle_at or from Remember.
    // m_unresolved and default-built values are not.
    struct Directory
    {
        std::string path;
        CRtPathFilter::Verdict verdict = CRtPathFilter::kUnrelated;
        bool resolved = false;
    };
    // The fsid and handle pointers point into the read buffer and are valid only while that event
    // is handled.
    struct Record
    {
        std::string key;  // fsid + handle type + handle
        std::string name;
        const fsid_t* fsid = nullptr;
        const struct file_handle* handle = nullptr;
    };

    // The key is laid out as fsid, then handle_type, then handle bytes. The name follows the
    // handle bytes and is bounded by the record length, so a record without a name gives an empty
    // name. Always returns true.
    static bool ParseRecord(const struct fanotify_event_info_fid* info, Record& record)
    {
        const auto* handle = reinterpret_cast<const struct file_handle*>(info->handle);
        record.fsid = reinterpret_cast<const fsid_t*>(&info->fsid);
        record.handle = handle;
        record.key.assign(reinterpret_cast<const char*>(&info->fsid), sizeof info->fsid);
        record.key.append(reinterpret_cast<const char*>(&handle->handle_type), sizeof handle->handle_type);
        record.key.append(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes);
        const char* name = reinterpret_cast<const char*>(handle->f_handle) + handle->handle_bytes;
        const char* end = reinterpret_cast<const char*>(info) + info->hdr.len;
        record.name =
            name < end ? std::string(name, strnlen(name, static_cast<size_t>(end - name))) : std::string();
        return true;
    }

    // The directory of a record, resolved through the cache.
    const Directory& Resolve(const Record& record)
    {
        auto found = m_cache.find(record.key);
        if (found != m_cache.end()) return found->second;
        // The size check runs only on a miss, so cache hits never pay for eviction.
        if (m_cache.size() >= kCacheLimit) ForgetUnwatched();
        Directory directory;
        auto mount = m_mounts.find(FsidKey(*record.fsid));
        if (mount != m_mounts.end()) {
            // open_by_handle_at needs a descriptor on the same file system as the handle. O_PATH
            // suffices because the descriptor is used only to read its /proc link.
            int fd = open_by_handle_at(mount->second, const_cast<struct file_handle*>(record.handle),
                                       O_PATH | O_CLOEXEC);
            if (fd >= 0) {
                char link[64], target[4096];
                snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
                // The /proc/self/fd link gives the directory's current path. One byte of the
                // buffer is kept free, and a link ending in " (deleted)" is treated as a directory
                // that is gone.
                ssize_t n = readlink(link, target, sizeof target - 1);
                close(fd);
                const std::string deleted = " (deleted)";
                if (n > 0) {
                    directory.path.assign(target, static_cast<size_t>(n));
                    if (directory.path.size() > deleted.size() &&
                        directory.path.compare(directory.path.size() - deleted.size(), deleted.size(),
                                               deleted) == 0)
                        directory.path.clear();
                }
            }
        }
        // The returned reference points at m_unresolved, which the next failing Resolve
        // overwrites. Callers only read it at once.
        if (directory.path.empty() || directory.path[0] != '/') {
            // gone (or outside what the mount descriptor reaches): not cached,
            // a later directory may reuse nothing of it
            m_unresolved = Directory();
            m_monitor.CountUnresolved();
            return m_unresolved;
        }
        directory.resolved = true;
        directory.verdict = m_monitor.Filter().DirectoryVerdict(directory.path);
        auto inserted = m_cache.emplace(record.key, directory);
        // m_byPath lets Invalidate find the cache keys of a whole subtree by path prefix.
        m_byPath[directory.path] = record.key;
        return inserted.first->second;
    }

    // Base and ancestor entries survive, since they decide which events count. Unrelated entries
    // are cheap to resolve again while their directories exist.
    void ForgetUnwatched()
    {
        for (auto it = m_cache.begin(); it != m_cache.end();) {
            if (it->second.verdict == CRtPathFilter::kUnrelated) {
                m_byPath.erase(it->second.path);
                it = m_cache.erase(it);
            } else {
                ++it;
            }
        }
        if (m_cache.size() >= kCacheLimit) {
            m_cache.clear();
            m_byPath.clear();
        }
    }

    // A directory was renamed or deleted: what is cached at or below its old path is stale.
    void Invalidate(const std::string& path)
    {
        // For example, with "/a/b", "/a/b-x" and "/a/b/c" cached, invalidating "/a/b" erases
        // "/a/b" in the first loop. That loop stops at "/a/b-x" because '-' sorts before '/'. The
        // second loop then starts at "/a/b/" and erases "/a/b/c".
        auto begin = m_byPath.lower_bound(path);
        auto it = begin;
        while (it != m_byPath.end() && (it->first == path || (it->first.size() > path.size() &&
                                                              it->first.compare(0, path.size(), path) == 0 &&
                                                              it->first[path.size()] == '/'))) {
            m_cache.erase(it->second);
            it = m_byPath.erase(it);
        }
        // "/a/b" sorts before "/a/b/c" but "/a/b-x" sorts between them: walk on past it
        if (it != m_byPath.end()) {
            const std::string below = path + "/";
            for (auto at = m_byPath.lower_bound(below);
                 at != m_byPath.end() && at->first.compare(0, below.size(), below) == 0;) {
                m_cache.erase(at->second);
                at = m_byPath.erase(at);
            }
        }
    }

    // Takes the handle of a directory (and, for a watched tree, those below
    // it) so that events inside it still resolve once it is gone.
    void Remember(const std::string& path)
    {
        struct statfs sfs;
        if (statfs(path.c_str(), &sfs) != 0) return;
        union {
            struct file_handle handle;
            char space[sizeof(struct file_handle) + MAX_HANDLE_SZ];
        } buffer;
        // name_to_handle_at needs handle_bytes set to the buffer's capacity on input. It then
        // replaces it with the handle's real length, which is what the key uses.
        buffer.handle.handle_bytes = MAX_HANDLE_SZ;
        int mountId = 0;
        if (name_to_handle_at(AT_FDCWD, path.c_str(), &buffer.handle, &mountId, 0) != 0) return;
        // The key is built exactly as ParseRecord builds it, so later events naming this directory
        // hit this entry.
        std::string key = FsidKey(sfs.f_fsid);
        key.append(reinterpret_cast<const char*>(&buffer.handle.handle_type),
                   sizeof buffer.handle.handle_type);
        key.append(reinterpret_cast<const char*>(buffer.handle.f_handle), buffer.handle.handle_bytes);
        Directory directory;
        directory.path = path;
        directory.resolved = true;
        directory.verdict = m_monitor.Filter().DirectoryVerdict(path);
        auto old = m_cache.find(key);
        // If the handle was cached under another path, for instance before a rename, that stale
        // path is removed from m_byPath so that Invalidate cannot reach this key through it.
        if (old != m_cache.end()) m_byPath.erase(old->second.path);
        m_cache[key] = directory;
        m_byPath[path] = key;
    }

    // Walks depth-first with an explicit stack. A directory the filter does not watch is skipped
    // together with everything below it.
    void Prewalk(const std::string& base)
    {
        std::vector<std::string> pending = {base};
        size_t walked = 0;
        while (!pending.empty() && walked < kPrewalkLimit) {
            const std::string dir = pending.back();
            pending.pop_back();
            if (!m_monitor.Filter().Watched(dir)) continue;
            Remember(dir);
            ++walked;
            DIR* handle = opendir(dir.c_str());
            if (!handle) continue;
            while (struct dirent* entry = readdir(handle)) {
                if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
                // Avoids a double slash when the directory is "/".
                const std::string path = (dir == "/" ? std::string() : dir) + "/" + entry->d_name;
                bool isDir = entry->d_type == DT_DIR;
                // Falls back to lstat when the file system gives no d_type. lstat, like d_type,
                // does not follow symlinks, so a link to a directory is never walked.
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st;
                    isDir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                }
                if (isDir) pending.push_back(path);
            }
            closedir(handle);
        }
    }

    // The path of a record, or empty when nobody watches it.
    std::string WatchedPath(const Record& record)
    {
        const Directory& directory = Resolve(record);
        // Events in unrelated directories end here, after one cache look-up.
        if (directory.verdict == CRtPathFilter::kUnrelated) return std::string();
        std::string path = directory.path;
        // An empty name or "." means the event concerns the directory itself, so its own path is
        // used.
        if (!record.name.empty() && record.name != ".")
            path = (path == "/" ? std::string() : path) + "/" + record.name;
        // Inside an ancestor of a base, only the entries whose full path the filter watches count.
        if (directory.verdict == CRtPathFilter::kAncestor && !m_monitor.Filter().Watched(path))
            return std::string();
        if (m_monitor.Excluded(path)) return std::string();
        return path;
    }

    // Directories are reported with a trailing '/' on both path and oldPath. The process fields
    // come from the event's pid through FillProcess.
    void Emit(RtNotification::Operation operation, const std::string& path, bool isDir, long pid,
              long long now, const std::string& oldPath = std::string())
    {
        RtNotification n;
        n.operation = operation;
        n.path = isDir ? path + "/" : path;
        if (!oldPath.empty()) n.oldPath = isDir ? oldPath + "/" : oldPath;
        n.timeMs = now;
        m_monitor.FillProcess(n, pid);
        m_monitor.Push(std::move(n));
    }

    // Info records are walked within event_len. A zero length or a record running past the end
    // stops the walk, so a malformed event cannot loop forever. A later record of the same type
    // replaces an earlier one.
    void Handle(const struct fanotify_event_metadata& event)
    {
        if (event.mask & FAN_Q_OVERFLOW) {
            m_monitor.Overflow("the kernel's fanotify queue overflowed");
            return;
        }
        Record plain, from, to;
        bool hasPlain = false, hasFrom = false, hasTo = false;
        const char* at = reinterpret_cast<const char*>(&event) + event.metadata_len;
        const char* end = reinterpret_cast<const char*>(&event) + event.event_len;
        while (at + sizeof(struct fanotify_event_info_header) <= end) {
            const auto* header = reinterpret_cast<const struct fanotify_event_info_header*>(at);
            if (header->len == 0 || at + header->len > end) break;
            const auto* info = reinterpret_cast<const struct fanotify_event_info_fid*>(at);
            switch (header->info_type) {
                case FAN_EVENT_INFO_TYPE_DFID_NAME:
                case FAN_EVENT_INFO_TYPE_DFID:
                    hasPlain = ParseRecord(info, plain);
                    break;
                case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME:
                    hasFrom = ParseRecord(info, from);
                    break;
                case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME:
                    hasTo = ParseRecord(info, to);
                    break;
                default:
                    break;
            }
            at += header->len;
        }
        const bool isDir = (event.mask & FAN_ONDIR) != 0;
        const long pid = event.pid;
        if (event.mask & FAN_RENAME) {
            const std::string oldPath = hasFrom ? WatchedPath(from) : std::string();
            std::string oldRaw;
            // The raw old path is taken whether or not anyone watches it. This way, cached
            // directories below any directory that moved drop their stale paths.
            if (isDir && hasFrom) {
                const Directory& directory = Resolve(from);
                if (directory.resolved)
                    oldRaw = (directory.path == "/" ? std::string() : directory.path) + "/" + from.name;
            }
            if (isDir && !oldRaw.empty()) Invalidate(oldRaw);
            const std::string newPath = hasTo ? WatchedPath(to) : std::string();
            const long long now = CRtMonitor::NowMs();
            // If neither side is watched, the event is dropped. If both are, it is a rename; if
            // only one is, it is a delete of the old path or a create of the new one. For example,
            // a move from a watched tree to an unwatched one reports a delete.
            if (oldPath.empty() && newPath.empty()) {
                m_monitor.Dropped();
                return;
            }
            if (!oldPath.empty() && !newPath.empty())
                Emit(RtNotification::kRename, newPath, isDir, pid, now, oldPath);
            else if (!oldPath.empty())
                Emit(RtNotification::kDelete, oldPath, isDir, pid, now);
            else
                Emit(RtNotification::kCreate, newPath, isDir, pid, now);
            // The moved-in tree is walked for handles so that later events below it resolve. Its
            // contents are reported only when it came from outside the watched paths, since
            // nothing of them was known.
            if (isDir && !newPath.empty()) {
                Prewalk(newPath);
                if (oldPath.empty()) m_monitor.ReportContents(newPath, now);
            }
            return;
        }
        // Events without a directory record carry nothing to resolve.
        if (!hasPlain) return;
        const std::string path = WatchedPath(plain);
        if (path.empty()) {
            // An unwatched directory that was deleted or moved out still gets its cached subtree
            // invalidated, so a later directory reusing those paths is not resolved from stale
            // entries.
            if (isDir && (event.mask & (FAN_DELETE | FAN_MOVED_FROM))) {
                // a directory nobody watches went away: forget its cached subtree
                const Directory& directory = Resolve(plain);
                if (directory.resolved)
                    Invalidate((directory.path == "/" ? std::string() : directory.path) + "/" + plain.name);
            }
            m_monitor.Dropped();
            return;
        }
        const long long now = CRtMonitor::NowMs();
        // An event about the directory itself never counts as a create or a delete of an entry.
        const bool self = plain.name.empty() || plain.name == ".";
        const uint64_t mask = event.mask;
        bool created = (mask & (FAN_CREATE | FAN_MOVED_TO)) && !self;
        bool deleted = (mask & (FAN_DELETE | FAN_MOVED_FROM)) && !self;
        // Create and delete of one name can arrive in one event, and lstat tells the final state.
        // If the path exists, a delete is emitted before the create. If it is gone, deleted stays
        // true, so the create comes first and the delete last.
        if (created && deleted) {
            // merged: which came last decides whether the path is there now
            struct stat st;
            if (lstat(path.c_str(), &st) == 0) {
                Emit(RtNotification::kDelete, path, isDir, pid, now);
                deleted = false;
            }
        }
        if (created) {
            Emit(RtNotification::kCreate, path, isDir, pid, now);
            if (isDir) {
                // The handle is taken while the new directory exists, so events from inside it
                // still resolve after it is removed.
                Remember(path);
                if (mask & FAN_MOVED_TO) m_monitor.ReportContents(path, now);
            }
        }
        // An update follows a create of the same event, and precedes a delete.
        if (mask & (FAN_MODIFY | FAN_ATTRIB)) Emit(RtNotification::kUpdate, path, isDir, pid, now);
        if (deleted) {
            // The subtree is invalidated before the delete is emitted, so no stale cached path
            // below it outlives the directory.
            if (isDir) Invalidate(path);
            Emit(RtNotification::kDelete, path, isDir, pid, now);
        }
    }

    int m_fd = -1;
    // Cleared by Init on the first EINVAL for FAN_RENAME and never set again.
    bool m_renames = true;
    std::unordered_map<std::string, int> m_mounts;  // fsid -> a descriptor on that file system
    std::unordered_map<std::string, Directory> m_cache;
    std::map<std::string, std::string> m_byPath;  // cached path -> cache key
    // The only storage for a failed resolution; its contents are default values after each
    // failure.
    Directory m_unresolved;
};

}  // namespace

// Returns a new backend with nothing open; the caller must call Init before Fd or Read mean
// anything.
std::unique_ptr<CRtMonitor::CBackend> MakeFanotifyBackend(CRtMonitor& monitor)
{
    return std::unique_ptr<CRtMonitor::CBackend>(new CFanotifyBackend(monitor));
}

}  // namespace OrvAgent

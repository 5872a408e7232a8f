/*
 * POSIX helpers for the agent's files: whole-file replacement through a temporary file and rename,
 * whole reads, appends with optional fdatasync, recursive directory creation and an flock-based
 * lock on the work directory. The free functions share WriteAll, Parent and MakeDirs and turn
 * failures into text through SysText. CWorkDirLock keeps its locked descriptor open for its
 * lifetime. IsHeld probes the same file from any process without keeping a lock.
 */
#include "agent/Files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace OrvAgent {

namespace {

std::string SysText(const std::string& what, const std::string& path, int err)
{
    return what + " " + path + ": " + strerror(err);
}

bool WriteAll(int fd, const char* data, size_t size)
{
    // write may store fewer bytes than asked or be interrupted by a signal, so the loop continues
    // until every byte is written and retries on EINTR.
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string Parent(const std::string& path)
{
    // "a/b/c" gives "a/b", "name" gives "." and "/x" gives "/".
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool MakeDirs(const std::string& dir, int& err)
{
    // Missing ancestors are created first by recursion. The walk stops where Parent returns its
    // argument unchanged, as for "/".
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        // A path that exists but is no directory fails with ENOTDIR instead of being replaced.
        err = ENOTDIR;
        return false;
    }
    std::string parent = Parent(dir);
    if (parent != dir && !MakeDirs(parent, err)) return false;
    // EEXIST is accepted because another process may create the same directory between the stat
    // and the mkdir.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        err = errno;
        return false;
    }
    return true;
}

std::string LockPath(const std::string& workDir)
{
    return workDir + "/orv-agent.lock";
}

}  // namespace

bool WriteFileAtomic(const std::string& path, const std::string& data, std::string& error)
{
    const std::string temp = path + ".tmp";
    // O_TRUNC discards any temporary left by an interrupted earlier call.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = SysText("cannot create", temp, errno);
        return false;
    }
    // Syncing before the rename ensures the name never points at a file whose data has not reached
    // the disk.
    if (!WriteAll(fd, data.data(), data.size()) || fsync(fd) != 0) {
        error = SysText("cannot write", temp, errno);
        close(fd);
        // On failure the temporary is removed, and path keeps its old content.
        unlink(temp.c_str());
        return false;
    }
    close(fd);
    if (rename(temp.c_str(), path.c_str()) != 0) {
        error = SysText("cannot rename over", path, errno);
        unlink(temp.c_str());
        return false;
    }
    // The rename itself must survive a power loss too.
    int dirFd = open(Parent(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The directory sync is best effort: if the directory cannot be opened, the call still reports
    // success.
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

bool ReadFile(const std::string& path, std::string& data, std::string& error, bool* missing)
{
    if (missing) *missing = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only ENOENT counts as missing; a permission error, for example, leaves it false.
        if (missing) *missing = errno == ENOENT;
        error = SysText("cannot open", path, errno);
        return false;
    }
    // data is cleared only after the open succeeds, so a failed open leaves it as it was.
    data.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = SysText("cannot read", path, errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool AppendFile(const std::string& path, const std::string& data, bool sync, std::string& error)
{
    // sync has no effect on standard output.
    if (path == "-") {
        if (fwrite(data.data(), 1, data.size(), stdout) != data.size() || fflush(stdout) != 0) {
            error = "cannot write to standard output";
            return false;
        }
        return true;
    }
    int err = 0;
    if (!MakeDirs(Parent(path), err)) {
        error = SysText("cannot create the directory of", path, err);
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = SysText("cannot open", path, errno);
        return false;
    }
    // With O_APPEND each write lands at the current end of the file; fdatasync runs only when sync
    // is set.
    bool ok = WriteAll(fd, data.data(), data.size()) && (!sync || fdatasync(fd) == 0);
    if (!ok) error = SysText("cannot append to", path, errno);
    close(fd);
    return ok;
}

bool MakeWorkDir(const std::string& dir, std::string& error)
{
    if (dir.empty()) {
        error = "the work directory is empty";
        return false;
    }
    int err = 0;
    if (!MakeDirs(dir, err)) {
        error = SysText("cannot create the work directory", dir, err);
        return false;
    }
    // Both rights are needed to create files inside the directory.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        error = SysText("cannot write to the work directory", dir, errno);
        return false;
    }
    return true;
}

CWorkDirLock::~CWorkDirLock()
{
    if (m_fd >= 0) close(m_fd);
}

bool CWorkDirLock::Acquire(const std::string& workDir, std::string& error)
{
    const std::string path = LockPath(workDir);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = SysText("cannot open the lock file", path, errno);
        return false;
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        long pid = 0;
        // The probe runs after this descriptor is closed and only reads the holder's pid for the
        // message.
        IsHeld(workDir, pid);
        if (err == EWOULDBLOCK)
            error = "the work directory " + workDir + " is in use by another agent" +
                    (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string());
        else
            error = SysText("cannot lock", path, err);
        return false;
    }
    // The pid is for people and for "status"; the flock is what counts.
    const std::string text = std::to_string(static_cast<long>(getpid())) + "\n";
    // Truncating first keeps a shorter pid from leaving digits of a longer previous one behind.
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        // The lock is held all the same; only the pid is missing.
    }
    // The flock lasts while this descriptor stays open, so the destructor's close releases it.
    m_fd = fd;
    return true;
}

bool CWorkDirLock::IsHeld(const std::string& workDir, long& pid)
{
    pid = 0;
    const std::string path = LockPath(workDir);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared non-blocking lock failing with EWOULDBLOCK means some descriptor holds the
    // exclusive lock. A successful probe is released at once, so it never blocks an Acquire.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held) flock(fd, LOCK_UN);
    char buffer[32] = {0};
    ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
    // strtol reads the leading digits of the pid line; an empty file leaves pid 0.
    if (n > 0) pid = strtol(buffer, nullptr, 10);
    close(fd);
    return held;
}

}  // namespace OrvAgent

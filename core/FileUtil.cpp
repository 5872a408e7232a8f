// File status helpers of the agent core.
#include "core/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace OrvCore {

namespace {

// Whole seconds times 1000 plus the nanoseconds truncated to milliseconds, so tv_sec 5 with
// tv_nsec 999999999 gives 5999.
long long StatxMillis(const struct statx_timestamp& ts)
{
    return static_cast<long long>(ts.tv_sec) * 1000LL + static_cast<long long>(ts.tv_nsec / 1000000U);
}

// Keeps the full nanosecond precision, unlike StatxMillis, so the rebuilt struct stat carries the
// same times statx returned.
struct timespec StatxTimespec(const struct statx_timestamp& ts)
{
    struct timespec out;
    out.tv_sec = static_cast<time_t>(ts.tv_sec);
    out.tv_nsec = static_cast<long>(ts.tv_nsec);
    return out;
}

}  // namespace

bool GetFileTimestamps(const wxString& path, long long* lastAccessed, long long* lastModified,
                       long long* created, unsigned long long* size, struct stat* status, bool followLinks)
{
    const std::string bytes = path.utf8_string();
    return GetFileTimestamps(bytes.c_str(), lastAccessed, lastModified, created, size, status, followLinks);
}

bool GetFileTimestamps(const char* path, long long* lastAccessed, long long* lastModified, long long* created,
                       unsigned long long* size, struct stat* status, bool followLinks)
{
    // A null path fails like a bad address would in the system call, with errno EFAULT and no
    // output written.
    if (path == nullptr) {
        errno = EFAULT;
        return false;
    }
    struct statx sx;
    std::memset(&sx, 0, sizeof(sx));
    // Without following links, a symbolic link reports its own times, size and mode rather than
    // those of its target.
    const int flags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
    // On failure errno is left as statx set it and every output is untouched.
    if (statx(AT_FDCWD, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;

    if (lastAccessed) *lastAccessed = StatxMillis(sx.stx_atime);
    if (lastModified) *lastModified = StatxMillis(sx.stx_mtime);
    // Not every filesystem records a birth time; when statx does not report STATX_BTIME in the
    // mask, created is 0 rather than a garbage value.
    if (created) *created = (sx.stx_mask & STATX_BTIME) ? StatxMillis(sx.stx_btime) : 0;
    if (size) *size = sx.stx_size;
    // The struct stat is rebuilt field by field from the statx result; fields not copied stay zero
    // from the memset.
    if (status) {
        struct stat st;
        std::memset(&st, 0, sizeof(st));
        st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        st.st_ino = static_cast<ino_t>(sx.stx_ino);
        st.st_mode = static_cast<mode_t>(sx.stx_mode);
        st.st_nlink = static_cast<nlink_t>(sx.stx_nlink);
        st.st_uid = static_cast<uid_t>(sx.stx_uid);
        st.st_gid = static_cast<gid_t>(sx.stx_gid);
        st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
        st.st_size = static_cast<off_t>(sx.stx_size);
        st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
        st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
        st.st_atim = StatxTimespec(sx.stx_atime);
        st.st_mtim = StatxTimespec(sx.stx_mtime);
        st.st_ctim = StatxTimespec(sx.stx_ctime);
        *status = st;
    }
    return true;
}

long long FileTimestampToJTime(long long fileTimestamp)
{
    // Timestamps from GetFileTimestamps are already milliseconds since 1970, so no conversion is
    // needed.
    return fileTimestamp;
}

// For example, 116444736000000000 ticks gives 11644473600000 ms, which becomes 0 after the shift.
long long FileTimestampToJTimeWindows(long long fileTime)
{
    // 100-ns ticks to ms, then from the 1601 epoch to the 1970 one.
    return fileTime / 10000LL - 11644473600000LL;
}

bool FileIsExecutable(const wxString& path, int fd)
{
    struct stat st;
    int rc;
    // An open descriptor takes precedence, and the path is then ignored.
    if (fd >= 0) {
        rc = fstat(fd, &st);
    } else {
        const std::string bytes = path.utf8_string();
        rc = stat(bytes.c_str(), &st);
    }
    if (rc != 0) return false;
    // Only regular files count, and any one of the three execute bits is enough; whether the
    // calling process may execute the file is not checked.
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Builds the nine ls-style permission characters without the file-type letter; for example, 04755
// gives "rwsr-xr-x", 04644 gives "rwSr--r--" and 01777 gives "rwxrwxrwt".
wxString PermissionsToText(unsigned int mode)
{
    char text[10];
    text[0] = (mode & S_IRUSR) ? 'r' : '-';
    text[1] = (mode & S_IWUSR) ? 'w' : '-';
    if (mode & S_ISUID)
        text[2] = (mode & S_IXUSR) ? 's' : 'S';
    else
        text[2] = (mode & S_IXUSR) ? 'x' : '-';
    text[3] = (mode & S_IRGRP) ? 'r' : '-';
    text[4] = (mode & S_IWGRP) ? 'w' : '-';
    if (mode & S_ISGID)
        text[5] = (mode & S_IXGRP) ? 's' : 'S';
    else
        text[5] = (mode & S_IXGRP) ? 'x' : '-';
    text[6] = (mode & S_IROTH) ? 'r' : '-';
    text[7] = (mode & S_IWOTH) ? 'w' : '-';
    if (mode & S_ISVTX)
        text[8] = (mode & S_IXOTH) ? 't' : 'T';
    else
        text[8] = (mode & S_IXOTH) ? 'x' : '-';
    text[9] = '\0';
    return wxString::FromAscii(text, 9);
}

}  // namespace OrvCore

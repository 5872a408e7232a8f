#include "plugins/im/scanners/DirectoryWalk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include "plugins/im/scanners/FileKey.h"

namespace OrvPluginIm {

int CDirectoryWalk::CompareKeysExact(const wxString& a, const wxString& b)
{
    return a.compare(b);
}

int CDirectoryWalk::CompareKeysNoCase(const wxString& a, const wxString& b)
{
    int folded = a.Lower().compare(b.Lower());
    return folded != 0 ? folded : a.compare(b);
}

DirectoryListing CDirectoryWalk::Read(const std::string& rawPath, const KeyCompare& compare)
{
    DirectoryListing listing;
    auto fail = [&listing](int error) {
        listing.error = error;
        listing.outcome =
            (error == ENOENT || error == ENOTDIR) ? DirectoryOutcome::Gone : DirectoryOutcome::Unreadable;
        listing.entries.clear();
        return listing;
    };
    int fd = open(rawPath.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        return fail(error);
    }
    listing.status = FileStatusStamp::FromStat(st);
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int error = errno;
        close(fd);
        return fail(error);
    }
    // The names first, then one entry each in a vector of the right size,
    // sorted in place: the listing of a large directory is held once.
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(dir);
        if (!e) {
            if (errno != 0) {
                int error = errno;
                closedir(dir);
                // A directory that was removed while it was read has simply ended.
                return fail(error == ENOENT ? EIO : error);
            }
            break;
        }
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        names.emplace_back(name);
    }
    std::vector<DirectoryEntry>& entries = listing.entries;
    entries.resize(names.size());
    size_t count = 0;
    for (std::string& name : names) {
        DirectoryEntry& entry = entries[count];  // may hold a vanished name's failure
        entry.statOk = entry.targetOk = false;
        entry.statError = 0;
        entry.st = entry.target = EntryStatus();
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.statOk = true;
            entry.st = EntryStatus::FromStat(st);
            if (S_ISLNK(st.st_mode) && fstatat(fd, name.c_str(), &st, 0) == 0) {
                entry.targetOk = true;
                entry.target = EntryStatus::FromStat(st);
            }
        } else {
            entry.statError = errno;
            if (entry.statError == ENOENT) continue;  // vanished since readdir
        }
        entry.rawName = std::move(name);
        ++count;
    }
    closedir(dir);
    names.clear();
    names.shrink_to_fit();
    entries.resize(count);
    // Sorted through indices, then the permutation applied in place, one
    // cycle at a time (each entry is swapped into its place once). In exact
    // key order, names that are their own keys (valid UTF-8, the common case)
    // sort by their bytes: the byte order of UTF-8 is the code-point order
    // of the keys. Otherwise the keys are made for the sort only.
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    bool verbatim = !compare;
    for (size_t i = 0; verbatim && i < count; ++i) verbatim = CFileKey::KeyIsVerbatim(entries[i].rawName);
    if (verbatim) {
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return entries[a].rawName.compare(entries[b].rawName) < 0; });
    } else {
        std::vector<wxString> keys(count);
        for (size_t i = 0; i < count; ++i) keys[i] = entries[i].KeyName();
        const KeyCompare& compareKeys = compare ? compare : KeyCompare(&CDirectoryWalk::CompareKeysExact);
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return compareKeys(keys[a], keys[b]) < 0; });
    }
    DirectoryEntry held;
    for (size_t start = 0; start < count; ++start) {
        if (order[start] == start) continue;
        // Place i receives the entry at order[i]; the first entry of the cycle waits in held.
        held.Swap(entries[start]);
        size_t at = start;
        for (;;) {
            const size_t from = order[at];
            order[at] = at;
            if (from == start) {
                entries[at].Swap(held);
                break;
            }
            entries[at].Swap(entries[from]);
            at = from;
        }
    }
    listing.outcome = DirectoryOutcome::Ok;
    return listing;
}

wxString DirectoryEntry::KeyName() const
{
    return CFileKey::RawToKey(rawName);
}

void DirectoryEntry::Swap(DirectoryEntry& other)
{
    rawName.swap(other.rawName);
    std::swap(statOk, other.statOk);
    std::swap(targetOk, other.targetOk);
    std::swap(statError, other.statError);
    std::swap(st, other.st);
    std::swap(target, other.target);
}

bool CDirectoryWalk::IsExcludedFileSystem(const std::string& rawPath)
{
    struct statfs fs;
    if (statfs(rawPath.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x9fa0:      // proc
        case 0x1cd1:      // devpts
        case 0x6969:      // NFS
        case 0x64626720:  // debugfs
        case 0x73636673:  // securityfs
        case 0x62656572:  // sysfs
            return true;
        default:
            return false;
    }
}

bool CDirectoryWalk::ReadLinkTarget(const std::string& rawPath, std::string& target, int& error)
{
    target.clear();
    error = 0;
    char buffer[4096];
    ssize_t n = readlink(rawPath.c_str(), buffer, sizeof(buffer));
    if (n < 0) {
        error = errno;
        return false;
    }
    if (static_cast<size_t>(n) >= sizeof(buffer)) {  // longer than any path the walk can use
        error = ENAMETOOLONG;
        return false;
    }
    target.assign(buffer, static_cast<size_t>(n));
    return true;
}

bool CDirectoryLoopGuard::Enter(const FileStatusStamp& directory)
{
    return m_onPath.insert({directory.dev, directory.ino}).second;
}

void CDirectoryLoopGuard::Leave(const FileStatusStamp& directory)
{
    m_onPath.erase({directory.dev, directory.ino});
}

}  // namespace OrvPluginIm

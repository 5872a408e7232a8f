// One directory of the file walk: its entries read as raw bytes (every file is
// seen, whatever its name), each with its key form (FileKey.h) and its status
// without following links (and, for a symbolic link, the status of its
// target), sorted in key order. Failures are classified the way the scanners
// rely on: the directory is Gone only when opening it fails with ENOENT or
// ENOTDIR; any other failure (EACCES, EMFILE, ENOMEM, EIO, ELOOP, an error of
// readdir part-way) is Unreadable with its errno, and an unreadable directory
// never passes for an empty one (no partial listing is returned).
//
// CDirectoryLoopGuard holds the (device, inode) of the directories on the
// current path of a walk, so a followed symbolic link back to an ancestor
// (x -> ., or two such links) is refused instead of recursing to PATH_MAX.
//
// Ownership and threads: plain values and a stateless reader, any thread; a
// loop guard belongs to one walk.
#pragma once

#include <sys/stat.h>
#include <wx/string.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugins/im/scanners/ContentHasher.h"

namespace OrvPluginIm {

// The part of an entry's status the walk decides on. A directory of a
// hundred thousand entries is held whole while it is sorted and walked, so an
// entry keeps these three fields, not two full struct stat.
struct EntryStatus
{
    dev_t st_dev = 0;
    ino_t st_ino = 0;
    mode_t st_mode = 0;

    static EntryStatus FromStat(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_mode}; }
};

struct DirectoryEntry
{
    std::string rawName;  // the name's bytes as the file system gave them
    bool statOk = false;  // lstat of the entry (relative to the open directory)
    bool targetOk = false;  // for a symbolic link: status of what it points to
    int statError = 0;
    EntryStatus st;
    EntryStatus target;

    // The key form of the name, CFileKey::RawToKey(rawName). Made when asked
    // for, not kept: a key is UTF-32, four bytes a character, and a directory
    // of a hundred thousand entries is held whole while it is walked.
    wxString KeyName() const;
    // Exchanges two entries without copying their names.
    void Swap(DirectoryEntry& other);

    bool IsDirectory() const { return statOk && S_ISDIR(st.st_mode); }
    bool IsSymlink() const { return statOk && S_ISLNK(st.st_mode); }
    // A directory, or a symbolic link to one.
    bool LeadsToDirectory() const
    {
        return IsDirectory() || (IsSymlink() && targetOk && S_ISDIR(target.st_mode));
    }
};

enum class DirectoryOutcome
{
    Ok,
    Gone,
    Unreadable,
};

struct DirectoryListing
{
    DirectoryOutcome outcome = DirectoryOutcome::Unreadable;
    int error = 0;                        // errno for Gone and Unreadable
    FileStatusStamp status;               // of the opened directory (follows a link given as the path)
    std::vector<DirectoryEntry> entries;  // without "." and ".."; empty unless Ok
};

class CDirectoryWalk
{
  public:
    // Negative, zero or positive as a sorts before, with or after b.
    using KeyCompare = std::function<int(const wxString& a, const wxString& b)>;

    // Key order: code-point order of the keys, which is the byte order of
    // their UTF-8 (and the byte order of valid UTF-8 names).
    static int CompareKeysExact(const wxString& a, const wxString& b);
    // Key order without letter case (ties broken exactly, so the order is total).
    static int CompareKeysNoCase(const wxString& a, const wxString& b);

    // Reads the directory rawPath (a symbolic link given as the path is
    // followed). Entries that vanish between readdir and their status query
    // (ENOENT) are left out; other status failures are kept with statError.
    // compare defaults to CompareKeysExact.
    static DirectoryListing Read(const std::string& rawPath, const KeyCompare& compare = KeyCompare());

    // Whether the directory rawPath lies on a file system the walk never
    // descends into: proc, devpts, NFS, debugfs, securityfs, sysfs. False when
    // the file system cannot be queried.
    static bool IsExcludedFileSystem(const std::string& rawPath);

    // The target of the symbolic link rawPath, as raw bytes (a target may be
    // as long as the file system allows, up to 4095 bytes). False with errno in
    // error when it cannot be read (EINVAL: not a link; ENOENT/ENOTDIR: gone).
    static bool ReadLinkTarget(const std::string& rawPath, std::string& target, int& error);
};

class CDirectoryLoopGuard
{
  public:
    // Records a directory as entered; false (nothing recorded) when a
    // directory with the same device and inode is already on the path.
    bool Enter(const FileStatusStamp& directory);
    void Leave(const FileStatusStamp& directory);
    size_t Depth() const { return m_onPath.size(); }

  private:
    std::set<std::pair<dev_t, ino_t>> m_onPath;
};

}  // namespace OrvPluginIm

// Helpers shared by the host metadata queries (core/HostMetadata.h) for
// reading the system's files below a root directory. Internal to the core:
// nothing here is exported. Thread-safe, no state.
#pragma once

#include <sys/types.h>
#include <wx/string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/HostMetadata.h"

namespace OrvCore {
namespace Hmd {

// Trace and log component of the host metadata queries.
extern const char* const kComponent;

// root ("/" or a fixture directory) joined with an absolute path, as bytes.
std::string RootPath(const wxString& root, const std::string& path);

// Reads a whole file. False with errno's value in error (ENOENT when absent).
bool ReadWholeFile(const std::string& path, std::string& bytes, int& error);

// Text of bytes from a system file: UTF-8 when valid, else Latin-1 (one
// character per byte), so that no name is ever lost.
wxString Text(const std::string& bytes);

// Splits at every separator, keeping empty fields.
std::vector<std::string> Split(const std::string& text, char separator);

// Strict unsigned decimal (digits only, at least one, no overflow).
bool ParseDecimal(const std::string& text, unsigned long long& value);

// A colon-separated database file (/etc/passwd, /etc/group, ...): its lines
// split into fields, skipping blank lines, comments and NIS compat lines.
// lineNumbers receives each kept line's number for log lines.
bool ReadColonFile(const std::string& path, std::vector<std::vector<std::string>>& lines,
                   std::vector<size_t>& lineNumbers, int& error);

// Names of the uids and gids of /etc/passwd and /etc/group below root (the
// first line of an id wins). Unreadable files leave the maps empty.
struct IdNames
{
    std::map<unsigned long long, wxString> users;
    std::map<unsigned long long, wxString> groups;
    wxString UserName(unsigned long long uid) const;
    wxString GroupName(unsigned long long gid) const;
};
void LoadIdNames(const wxString& root, IdNames& names);

// One group of /etc/group with its members from /etc/group and /etc/gshadow.
struct GroupEntry
{
    std::string name;
    unsigned long long gid = 0;
    std::set<std::string> members;  // byte order, no duplicates
};

// The groups of /etc/group below root in file order, one per name (the first
// line wins; later ones are logged), with the members of each group's
// /etc/gshadow entry added. An unreadable gshadow is logged and adds nothing.
// False with errno's value in error when /etc/group cannot be read.
bool LoadGroupDatabase(const wxString& root, std::vector<GroupEntry>& groups, int& error);

// What the process and port queries read of one process below /proc.
struct ProcessInfo
{
    unsigned long long pid = 0, ppid = 0, threads = 0, uid = 0, gid = 0;  // effective uid and gid
    long long created = 0;                                                // ms since 1970
    std::string comm, path, commandLine;                                  // path empty when unknown
};

// Reads /proc/<pid> below procDir (stat, status, cmdline, exe); bootMillis is
// the boot time from BootMillis. False when the process ended or is unreadable.
bool ReadProcess(const std::string& procDir, unsigned long long pid, long long bootMillis, ProcessInfo& info);
// The boot time of /proc/stat's "btime" in ms; 0 when unreadable.
long long BootMillis(const std::string& procDir);
// The numeric entries of procDir in ascending order; error set when it cannot be listed.
std::vector<unsigned long long> ListPids(const std::string& procDir, int& error);
// "user", "userId", "group", "groupId" of a process (names empty when none).
void AddOwnerAttributes(CHostMetaData& record, const ProcessInfo& info, const IdNames& names);
// The base name of the path, or the kernel's short name when there is no path.
wxString ProcessName(const ProcessInfo& info);

// Logs that a secondary source could not be read: a trace line when it is
// absent (ENOENT), a warning otherwise.
void LogUnreadable(const std::string& path, int error, const char* consequence);

}  // namespace Hmd
}  // namespace OrvCore

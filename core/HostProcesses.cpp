// Running processes of the host from /proc. The header says how each
// attribute and the key are derived.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/HostMetadata.h"
#include "core/HostMetadataFiles.h"
#include "core/Log.h"
#include "core/Text.h"

namespace OrvCore {
namespace Hmd {

// Process facts shared with the port query (declared in HostMetadataFiles.h).
bool ReadProcess(const std::string& procDir, unsigned long long pid, long long bootMillis, ProcessInfo& info)
{
    // The per-process directory, for example "/proc/1234". The procDir argument comes from
    // RootPath in the caller, so the same code can read a /proc under another root.
    const std::string dir = procDir + "/" + std::to_string(pid);
    std::string stat;
    int error = 0;
    // Without stat nothing else can be parsed, so the process is skipped. It is only traced,
    // because a process can exit between listing and reading.
    if (!ReadWholeFile(dir + "/stat", stat, error)) {
        ORV_TRACE(kComponent, "core/HostProcesses", "process %llu not read (%s)", pid, strerror(error));
        return false;
    }
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so it
    // ends at the last ")".
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    std::vector<std::string> fields;
    // Splitting only the text after the last ")" keeps spaces inside comm from shifting the
    // numbered fields. The empty pieces that repeated spaces produce are dropped.
    for (const std::string& f : Split(stat.substr(close + 1), ' '))
        if (!f.empty()) fields.push_back(f);
    // fields[0] is the state (field 3 of stat); ppid is field 4, threads 20, start time 22.
    unsigned long long ppid = 0, threads = 0, startTicks = 0;
    // Stat field k is fields[k-3]: ppid (4) is fields[1], threads (20) is fields[17] and the start
    // time (22) is fields[19]. Requiring at least 20 entries guarantees that fields[19] exists.
    if (fields.size() < 20 || !ParseDecimal(fields[1], ppid) || !ParseDecimal(fields[17], threads) ||
        !ParseDecimal(fields[19], startTicks))
        return false;
    // info is reset only once stat has parsed, so the early false returns leave the caller's
    // struct untouched. The later false returns leave it partly filled.
    info = ProcessInfo();
    info.pid = pid;
    info.comm = stat.substr(open + 1, close - open - 1);
    info.ppid = ppid;
    info.threads = threads;
    // The start time is in clock ticks since boot. The tick rate is asked once and falls back to
    // 100 if sysconf fails. For example, 250 ticks at 100 per second is 2500 ms after boot. When
    // BootMillis returned 0, created is only that offset.
    static const long ticksPerSecond = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    info.created = bootMillis + static_cast<long long>(startTicks * 1000ULL / ticksPerSecond);

    std::string status;
    if (!ReadWholeFile(dir + "/status", status, error)) return false;
    bool haveUid = false, haveGid = false;
    for (const std::string& line : Split(status, '\n')) {
        // Status lines read "Uid:\treal\teffective\tsaved\tfs", so after splitting on tabs, ids[1]
        // is the effective id.
        const bool isUid = line.compare(0, 4, "Uid:") == 0, isGid = line.compare(0, 4, "Gid:") == 0;
        if (!isUid && !isGid) continue;
        std::vector<std::string> ids;
        for (const std::string& f : Split(line.substr(4), '\t'))
            if (!f.empty()) ids.push_back(f);
        unsigned long long effective = 0;
        // A malformed Uid or Gid line is skipped rather than failing. Only the check after the
        // loop decides.
        if (ids.size() < 2 || !ParseDecimal(ids[1], effective)) continue;
        if (isUid) {
            info.uid = effective;
            haveUid = true;
        } else {
            info.gid = effective;
            haveGid = true;
        }
    }
    // Both ids are required because the owner attributes and the key need them.
    if (!haveUid || !haveGid) return false;

    std::string cmdline;
    // cmdline is optional and may be empty. Its arguments are separated by NULs with a trailing
    // one. Trailing NULs are trimmed before the others become spaces, so "ls\0-l\0" becomes "ls
    // -l".
    if (ReadWholeFile(dir + "/cmdline", cmdline, error)) {
        while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        info.commandLine = cmdline;
    }
    // readlink does not NUL-terminate its output. A result that fills the whole buffer may be cut
    // off, so it is discarded. On failure, path stays empty, and ProcessName and the key fall back
    // to comm.
    std::vector<char> target(4096);
    ssize_t n = readlink((dir + "/exe").c_str(), target.data(), target.size());
    if (n > 0 && static_cast<size_t>(n) < target.size())
        info.path.assign(target.data(), static_cast<size_t>(n));
    return true;
}

// Returns boot time in ms since the epoch, taken from the "btime" line. It returns 0 when the file
// or the line is missing.
long long BootMillis(const std::string& procDir)
{
    std::string stat;
    int error = 0;
    if (!ReadWholeFile(procDir + "/stat", stat, error)) return 0;
    for (const std::string& line : Split(stat, '\n')) {
        unsigned long long seconds = 0;
        if (line.compare(0, 6, "btime ") == 0 && ParseDecimal(line.substr(6), seconds))
            return static_cast<long long>(seconds) * 1000;
    }
    return 0;
}

// Only entries whose names parse as decimals are kept as pids; "self" or "cpuinfo" are skipped.
// error is set only when opening fails. An empty but readable directory yields error 0.
std::vector<unsigned long long> ListPids(const std::string& procDir, int& error)
{
    std::vector<unsigned long long> pids;
    DIR* dir = opendir(procDir.c_str());
    if (!dir) {
        error = errno;
        return pids;
    }
    while (struct dirent* entry = readdir(dir)) {
        unsigned long long pid = 0;
        if (ParseDecimal(entry->d_name, pid)) pids.push_back(pid);
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    error = 0;
    return pids;
}

void AddOwnerAttributes(CHostMetaData& record, const ProcessInfo& info, const IdNames& names)
{
    record.AppendAttribute("user", names.UserName(info.uid));
    record.AppendAttribute("userId", toString(info.uid));
    record.AppendAttribute("group", names.GroupName(info.gid));
    record.AppendAttribute("groupId", toString(info.gid));
}

wxString ProcessName(const ProcessInfo& info)
{
    if (info.path.empty()) return Text(info.comm);
    // When there is no "/", rfind returns npos and npos + 1 wraps to 0, so the whole path is used.
    std::string name = info.path.substr(info.path.rfind('/') + 1);
    // The kernel marks a replaced executable; the name stays the program's.
    static const std::string deleted = " (deleted)";
    // The strict ">" keeps a name that is exactly " (deleted)" rather than emptying it.
    if (name.size() > deleted.size() &&
        name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
        name.resize(name.size() - deleted.size());
    return Text(name);
}

}  // namespace Hmd

bool GetHmdRunningProcesses(CHostMetaDataQueryResult& result, int detail, const wxString* options)
{
    return GetHmdRunningProcesses(result, detail, options, "/");
}

bool GetHmdRunningProcesses(CHostMetaDataQueryResult& result, int /*detail*/, const wxString* /*options*/,
                            const wxString& rootDir)
{
    result.Clear();
    const std::string procDir = Hmd::RootPath(rootDir, "/proc");
    int error = 0;
    std::vector<unsigned long long> pids = Hmd::ListPids(procDir, error);
    // Only a failure to list the directory fails the query; processes that cannot be read are
    // skipped.
    if (error) {
        LogSysError(Hmd::kComponent, "cannot list the processes in " + Hmd::Text(procDir), error);
        return false;
    }
    Hmd::IdNames names;
    Hmd::LoadIdNames(rootDir, names);
    const long long bootMillis = Hmd::BootMillis(procDir);

    struct Entry
    {
        Hmd::ProcessInfo info;
        wxString baseKey;
    };
    std::vector<Entry> entries;
    for (unsigned long long pid : pids) {
        Entry entry;
        if (!Hmd::ReadProcess(procDir, pid, bootMillis, entry.info)) continue;  // ended while listed
        const Hmd::ProcessInfo& p = entry.info;
        const wxString user = names.UserName(p.uid);
        // The key joins the exe path (or "[comm]" when there is none), the owner name (or the uid)
        // and the command line with "|", for example "/usr/bin/sleep|root|sleep 60". The pid is
        // not part of the key.
        entry.baseKey = (p.path.empty() ? "[" + Hmd::Text(p.comm) + "]" : Hmd::Text(p.path)) + "|" +
                        (user.empty() ? toString(p.uid) : user) + "|" + Hmd::Text(p.commandLine);
        entries.push_back(std::move(entry));
    }
    // Equal keys: the earliest started (then the lowest pid) keeps the key,
    // the others get "|#2", "|#3", ... in that order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Sorting by key first places equal keys next to each other, which the numbering loop
        // below relies on.
        if (a.baseKey != b.baseKey) return a.baseKey < b.baseKey;
        if (a.info.created != b.info.created) return a.info.created < b.info.created;
        return a.info.pid < b.info.pid;
    });
    // n is the position within a run of equal keys and resets to 1 when the key changes. Three
    // identical sleeps sorted by start time get the keys K, K|#2 and K|#3.
    for (size_t i = 0, n = 1; i < entries.size(); ++i) {
        const Hmd::ProcessInfo& p = entries[i].info;
        n = (i > 0 && entries[i - 1].baseKey == entries[i].baseKey) ? n + 1 : 1;
        CHostMetaData record(n == 1 ? entries[i].baseKey : entries[i].baseKey + wxString::Format("|#%zu", n));
        record.AppendAttribute("path", Hmd::Text(p.path));
        record.AppendAttribute("process", Hmd::ProcessName(p));
        record.AppendAttribute("commandLine", Hmd::Text(p.commandLine));
        Hmd::AddOwnerAttributes(record, p, names);
        record.AppendAttribute("parent", toString(p.ppid));
        record.AppendAttribute("pid", toString(p.pid));
        record.AppendAttribute("threads", toString(p.threads));
        record.AppendAttribute("created", toString(p.created));
        result.Add(std::move(record));
    }
    return true;
}

}  // namespace OrvCore

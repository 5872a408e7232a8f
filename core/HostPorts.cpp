// Listening ports of the host from /proc/net, with their owning processes
// found through /proc/<pid>/fd. The header says how each attribute and the key
// are derived.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/HostMetadata.h"
#include "core/HostMetadataFiles.h"
#include "core/Log.h"
#include "core/Text.h"

namespace OrvCore {
namespace {

struct Socket
{
    unsigned long long uid = 0, inode = 0;
};

// One /proc/net table.
struct Table
{
    const char* name;  // protocol text of the key and the file name
    bool tcp;
    bool ipv6;
};
const Table kTables[] = {
    {"tcp", true, false}, {"tcp6", true, true}, {"udp", false, false}, {"udp6", false, true}};

bool ParseHex32(const std::string& text, uint32_t& value)
{
    if (text.size() != 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        int digit = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                             : -1;
        if (digit < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(digit);
    }
    value = v;
    return true;
}

// "ADDRESS:PORT" of a table: the address as the kernel prints it (32-bit words
// in host order, 1 for IPv4 and 4 for IPv6), the port as a hex number.
bool ParseEndpoint(const std::string& text, bool ipv6, std::string& address, unsigned& port, bool& anyAddress)
{
    const size_t colon = text.find(':');
    const size_t words = ipv6 ? 4 : 1;
    if (colon != words * 8 || text.size() - colon - 1 != 4) return false;
    unsigned char bytes[16];
    anyAddress = true;
    for (size_t i = 0; i < words; ++i) {
        uint32_t word = 0;
        if (!ParseHex32(text.substr(i * 8, 8), word)) return false;
        memcpy(bytes + i * 4, &word, 4);
        if (word) anyAddress = false;
    }
    uint32_t portWord = 0;
    if (!ParseHex32("0000" + text.substr(colon + 1), portWord)) return false;
    port = portWord;
    char buffer[INET6_ADDRSTRLEN];
    if (!inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, buffer, sizeof buffer)) return false;
    address = ipv6 ? std::string("[") + buffer + "]" : std::string(buffer);
    return true;
}

// Reads one table; listening sockets are added to sockets by key. False with
// error set when the table cannot be read.
bool ReadTable(const std::string& path, const Table& table,
               std::map<std::string, std::vector<Socket>>& sockets, int& error)
{
    std::string bytes;
    if (!Hmd::ReadWholeFile(path, bytes, error)) return false;
    std::vector<std::string> lines = Hmd::Split(bytes, '\n');
    for (size_t i = 1; i < lines.size(); ++i) {  // line 0 is the header
        std::vector<std::string> f;
        for (const std::string& field : Hmd::Split(lines[i], ' '))
            if (!field.empty()) f.push_back(field);
        if (f.size() < 10) continue;
        std::string localAddress, remoteAddress;
        unsigned localPort = 0, remotePort = 0;
        bool localAny = false, remoteAny = false;
        Socket socket;
        if (!ParseEndpoint(f[1], table.ipv6, localAddress, localPort, localAny) ||
            !ParseEndpoint(f[2], table.ipv6, remoteAddress, remotePort, remoteAny) ||
            !Hmd::ParseDecimal(f[7], socket.uid) || !Hmd::ParseDecimal(f[9], socket.inode))
            continue;
        // TCP: the LISTEN state. UDP: bound to a port, not connected to a peer
        // (state CLOSE with no remote end).
        const bool listening =
            table.tcp ? f[3] == "0A" : (f[3] == "07" && localPort != 0 && remotePort == 0 && remoteAny);
        if (!listening) continue;
        sockets[std::string(table.name) + ":" + localAddress + ":" + std::to_string(localPort)].push_back(
            socket);
    }
    return true;
}

// Socket inode to the pids that hold it open, from /proc/<pid>/fd.
std::map<unsigned long long, std::vector<unsigned long long>> SocketHolders(
    const std::string& procDir, const std::vector<unsigned long long>& pids,
    const std::set<unsigned long long>& wanted)
{
    std::map<unsigned long long, std::vector<unsigned long long>> holders;
    for (unsigned long long pid : pids) {
        const std::string fdDir = procDir + "/" + std::to_string(pid) + "/fd";
        DIR* dir = opendir(fdDir.c_str());
        if (!dir) continue;  // ended, or not ours to read
        while (struct dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[64];
            ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            unsigned long long inode = 0;
            const std::string text(target);
            if (text.compare(0, 8, "socket:[") != 0 || text.back() != ']' ||
                !Hmd::ParseDecimal(text.substr(8, text.size() - 9), inode) || !wanted.count(inode))
                continue;
            std::vector<unsigned long long>& list = holders[inode];
            if (list.empty() || list.back() != pid) list.push_back(pid);
        }
        closedir(dir);
    }
    return holders;
}

}  // namespace

bool GetHmdListenPorts(CHostMetaDataQueryResult& result, int detail, const wxString* options)
{
    return GetHmdListenPorts(result, detail, options, "/");
}

bool GetHmdListenPorts(CHostMetaDataQueryResult& result, int detail, const wxString* options,
                       const wxString& rootDir)
{
    result.Clear();
    const std::string procDir = Hmd::RootPath(rootDir, "/proc");
    std::map<std::string, std::vector<Socket>> sockets;
    size_t tablesRead = 0;
    for (const Table& table : kTables) {
        const std::string path = procDir + "/net/" + table.name;
        int error = 0;
        if (ReadTable(path, table, sockets, error)) {
            ++tablesRead;
        } else if (error != ENOENT) {
            LogSysError(Hmd::kComponent, "cannot read the sockets of " + Hmd::Text(path), error);
            return false;
        }
    }
    if (tablesRead == 0) {
        LogError(Hmd::kComponent, "no socket tables in " + Hmd::Text(procDir + "/net"));
        return false;
    }
    Hmd::IdNames names;
    Hmd::LoadIdNames(rootDir, names);

    const bool findOwners = detail >= 1 || (options && *options == "detailed");
    std::map<unsigned long long, std::vector<unsigned long long>> holders;
    std::map<unsigned long long, Hmd::ProcessInfo> processes;  // pid to facts, read once
    long long bootMillis = 0;
    if (findOwners) {
        std::set<unsigned long long> wanted;
        for (const auto& item : sockets)
            for (const Socket& socket : item.second) wanted.insert(socket.inode);
        int error = 0;
        std::vector<unsigned long long> pids = Hmd::ListPids(procDir, error);
        holders = SocketHolders(procDir, pids, wanted);
        bootMillis = Hmd::BootMillis(procDir);
    }

    for (const auto& item : sockets) {
        CHostMetaData record(Hmd::Text(item.first));
        // The owner: of the processes holding one of the sockets, the one that
        // started first (the daemon that opened it rather than the workers that
        // inherited it), then the lowest pid.
        const Hmd::ProcessInfo* owner = nullptr;
        for (const Socket& socket : item.second) {
            auto held = holders.find(socket.inode);
            if (held == holders.end()) continue;
            for (unsigned long long pid : held->second) {
                auto known = processes.find(pid);
                if (known == processes.end()) {
                    Hmd::ProcessInfo info;
                    if (!Hmd::ReadProcess(procDir, pid, bootMillis, info)) continue;
                    known = processes.emplace(pid, info).first;
                }
                const Hmd::ProcessInfo& candidate = known->second;
                if (!owner || candidate.created < owner->created ||
                    (candidate.created == owner->created && candidate.pid < owner->pid))
                    owner = &candidate;
            }
        }
        if (owner) {
            record.AppendAttribute("path", Hmd::Text(owner->path));
            record.AppendAttribute("process", Hmd::ProcessName(*owner));
            record.AppendAttribute("processId", toString(owner->pid));
            Hmd::AddOwnerAttributes(record, *owner, names);
        } else {
            const unsigned long long uid = item.second.front().uid;
            record.AppendAttribute("user", names.UserName(uid));
            record.AppendAttribute("userId", toString(uid));
        }
        record.AppendAttribute("listeners", toString(static_cast<unsigned long long>(item.second.size())));
        result.Add(std::move(record));
    }
    return true;
}

}  // namespace OrvCore

// Installed packages of the host from the dpkg database. The header says how
// each attribute is derived.
#include <dirent.h>
#include <sqlite3.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/FileUtil.h"
#include "core/HostMetadata.h"
#include "core/HostMetadataFiles.h"
#include "core/Log.h"
#include "core/Text.h"

namespace OrvCore {
namespace {

// One stanza of the dpkg database: the single-line fields this query reads.
struct Stanza
{
    // Each member holds a field's value with surrounding blanks trimmed, or stays empty when the
    // stanza lacks that field. ParseStanzas fills them through member pointers.
    std::string package, status, architecture, version, maintainer, installedSize;
};

// Strips leading spaces and tabs and trailing spaces, tabs and CRs, so "  1.2-3 \r" gives "1.2-3".
// A line holding only blanks gives the empty string.
std::string Trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Parses deb822 stanzas (blank-line separated "Field: value" lines; lines that
// begin with a space or tab continue the previous field and are not needed).
std::vector<Stanza> ParseStanzas(const std::string& bytes)
{
    std::vector<Stanza> stanzas;
    Stanza current;
    // open is true once the current stanza has a field line. Runs of blank lines, or blank lines
    // at the start, therefore produce no empty stanzas.
    bool open = false;
    for (const std::string& rawLine : Hmd::Split(bytes, '\n')) {
        std::string line = rawLine;
        // Drops the CR of a CRLF line, so such files parse like LF files.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A blank or whitespace-only line ends the current stanza.
        if (Trim(line).empty()) {
            if (open) stanzas.push_back(current);
            current = Stanza();
            open = false;
            continue;
        }
        // Continuation lines (for example the body of Description) are skipped before the colon
        // search, so a colon inside them is never taken as a field name.
        if (line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Any "Name: value" line opens the stanza, even a field not in the table below. A stanza
        // of unknown fields is still returned, with an empty package, and apply drops it.
        open = true;
        const std::string name = line.substr(0, colon);
        // The name ends at the first colon, so "Version: 1:2.3-4" keeps the epoch colon in the
        // value "1:2.3-4".
        const std::string value = Trim(line.substr(colon + 1));
        struct Field
        {
            const char* name;
            std::string Stanza::*member;
        };
        // Names match case-insensitively. If a field repeats within one stanza, the later line
        // overwrites the earlier one.
        static const Field fields[] = {
            {"Package", &Stanza::package},           {"Status", &Stanza::status},
            {"Architecture", &Stanza::architecture}, {"Version", &Stanza::version},
            {"Maintainer", &Stanza::maintainer},     {"Installed-Size", &Stanza::installedSize}};
        for (const Field& field : fields)
            if (strcasecmp(name.c_str(), field.name) == 0) current.*(field.member) = value;
    }
    // Keeps the last stanza when the file does not end with a blank line.
    if (open) stanzas.push_back(current);
    return stanzas;
}

std::string KeyOf(const Stanza& stanza)
{
    // "libc6" with architecture "amd64" gives "libc6:amd64"; with no architecture the key is the
    // bare package name.
    return stanza.architecture.empty() ? stanza.package : stanza.package + ":" + stanza.architecture;
}

// The journal of updates that dpkg has not yet merged into its status file:
// files with all-digit names, applied in ascending numeric order.
std::vector<std::string> UpdateFiles(const std::string& directory)
{
    // Pairs sort by number, then by name, so "10" comes after "9". The entries "." and ".." fail
    // ParseDecimal and are dropped.
    std::vector<std::pair<unsigned long long, std::string>> numbered;
    DIR* dir = opendir(directory.c_str());
    // A missing or unlistable journal directory yields no files and no log line.
    if (!dir) return {};
    while (struct dirent* entry = readdir(dir)) {
        unsigned long long number = 0;
        if (Hmd::ParseDecimal(entry->d_name, number)) numbered.emplace_back(number, entry->d_name);
    }
    closedir(dir);
    std::sort(numbered.begin(), numbered.end());
    std::vector<std::string> files;
    for (const auto& item : numbered) files.push_back(directory + "/" + item.second);
    return files;
}

wxString InstalledDate(const std::string& infoDirectory, const Stanza& stanza)
{
    // The architecture-qualified list file is tried first, then the plain one. With an empty
    // architecture the first candidate is "pkg:.list".
    const std::string candidates[] = {
        infoDirectory + "/" + stanza.package + ":" + stanza.architecture + ".list",
        infoDirectory + "/" + stanza.package + ".list"};
    for (const std::string& path : candidates) {
        long long modified = 0;
        // The date is the timestamp stored in modified for the first list file that
        // GetFileTimestamps succeeds on. If it fails for both files, the attribute is empty.
        if (GetFileTimestamps(path.c_str(), nullptr, &modified, nullptr, nullptr, nullptr, true))
            return toString(FileTimestampToJTime(modified));
    }
    return wxString();
}

// ---- dpkg

// Adds the dpkg packages to result. absent is set when there is no dpkg
// database; false when it exists but cannot be read.
bool ReadDpkg(const wxString& rootDir, CHostMetaDataQueryResult& result, std::set<std::string>& keys,
              bool& absent)
{
    // Reset here, so absent is true only for an ENOENT on the status file.
    absent = false;
    const std::string statusPath = Hmd::RootPath(rootDir, "/var/lib/dpkg/status");
    std::string bytes;
    int error = 0;
    if (!Hmd::ReadWholeFile(statusPath, bytes, error)) {
        // A missing status file means the host has no dpkg database, which is not an error. Any
        // other read error fails the whole query.
        if (error == ENOENT) {
            absent = true;
            return true;
        }
        LogSysError(Hmd::kComponent, "cannot read the installed packages from " + Hmd::Text(statusPath),
                    error);
        return false;
    }

    // Packages by key in status-file order; the update journal replaces entries.
    std::vector<Stanza> packages;
    // Maps each key to its index in packages. A journal entry replaces a package in place, so the
    // output keeps status-file order.
    std::map<std::string, size_t> byKey;
    // Stanzas without a Package field are ignored. With replace false (the status file), a
    // repeated key is logged and the first entry is kept. With replace true (the journal), the
    // later stanza overwrites it.
    auto apply = [&](const std::vector<Stanza>& stanzas, const std::string& path, bool replace) {
        for (const Stanza& stanza : stanzas) {
            if (stanza.package.empty()) continue;
            const std::string key = KeyOf(stanza);
            auto it = byKey.find(key);
            if (it == byKey.end()) {
                byKey.emplace(key, packages.size());
                packages.push_back(stanza);
            } else if (replace) {
                packages[it->second] = stanza;
            } else {
                LogWarning(Hmd::kComponent,
                           wxString::Format("%s repeats the package %s; the first entry is kept",
                                            Hmd::Text(path), Hmd::Text(key)));
            }
        }
    };
    // The status file goes first, then the journal files in ascending order, so the newest update
    // of a key wins.
    apply(ParseStanzas(bytes), statusPath, false);
    for (const std::string& path : UpdateFiles(Hmd::RootPath(rootDir, "/var/lib/dpkg/updates"))) {
        std::string update;
        // An unreadable journal file is only logged; the other files are still applied.
        if (Hmd::ReadWholeFile(path, update, error))
            apply(ParseStanzas(update), path, true);
        else
            Hmd::LogUnreadable(path, error, "its pending package changes are not listed");
    }

    const std::string infoDirectory = Hmd::RootPath(rootDir, "/var/lib/dpkg/info");
    for (const Stanza& stanza : packages) {
        // "install ok installed" splits into three words, and state is "installed". Empty fields
        // from doubled spaces are removed first. A two-word status such as "install ok" leaves
        // state empty and is skipped with a warning.
        std::vector<std::string> status = Hmd::Split(stanza.status, ' ');
        status.erase(std::remove(status.begin(), status.end(), std::string()), status.end());
        const std::string state = status.size() == 3 ? status[2] : std::string();
        if (state.empty()) {
            LogWarning(Hmd::kComponent, wxString::Format("package %s has no valid status (\"%s\"); skipped",
                                                         Hmd::Text(KeyOf(stanza)), Hmd::Text(stanza.status)));
            continue;
        }
        // Removed packages are not listed and do not claim a key. Other states, such as
        // half-installed or unpacked, are listed with that state.
        if (state == "not-installed" || state == "config-files") continue;
        // keys is shared with ReadRpm, which suffixes any rpm key already taken here.
        keys.insert(KeyOf(stanza));
        CHostMetaData record(Hmd::Text(KeyOf(stanza)));
        record.AppendAttribute("name", Hmd::Text(stanza.package));
        record.AppendAttribute("version", Hmd::Text(stanza.version));
        record.AppendAttribute("manufacturer", Hmd::Text(stanza.maintainer));
        unsigned long long kib = 0;
        // Installed-Size is in KiB: "123" gives "125952". An empty or non-numeric value gives an
        // empty attribute.
        record.AppendAttribute(
            "size", Hmd::ParseDecimal(stanza.installedSize, kib) ? toString(kib * 1024) : wxString());
        record.AppendAttribute("installedDate", InstalledDate(infoDirectory, stanza));
        record.AppendAttribute("status", Hmd::Text(state));
        result.Add(std::move(record));
    }
    return true;
}

// ---- rpm (the SQLite database of rpm 4.16 and later)

// What the query reads of one rpm header.
struct RpmPackage
{
    // Row id of the Packages table; it breaks ties when ordering.
    long long hnum = 0;
    std::string name, version, release, arch, vendor;
    // -1 marks a tag missing from the header, which keeps it apart from a real 0.
    long long epoch = -1, installTime = -1, size = -1;
    // Filled in by ReadRpm after all headers are parsed.
    std::string key;
};

// Tags and types of the rpm header format.
enum : uint32_t
{
    kRpmTagName = 1000,
    kRpmTagVersion = 1001,
    kRpmTagRelease = 1002,
    kRpmTagEpoch = 1003,
    kRpmTagInstallTime = 1008,
    kRpmTagSize = 1009,
    kRpmTagVendor = 1011,
    kRpmTagArch = 1022,
    kRpmTagLongSize = 5009,
    kRpmTypeInt32 = 4,
    kRpmTypeInt64 = 5,
    kRpmTypeString = 6,
    kRpmTypeStringArray = 8,
    kRpmTypeI18nString = 9,
};

uint32_t BigEndian32(const unsigned char* p)
{
    // The bytes 00 00 01 02 give 258. The caller must make sure four bytes are in range.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Parses a stored header blob: a big-endian entry count and data length, the
// index entries (tag, type, offset, count) and the data. The first entry of a
// tag counts. False for a blob whose index or data do not fit.
bool ParseRpmHeader(const unsigned char* blob, size_t length, RpmPackage& package)
{
    // Eight bytes are needed for the entry count and the data length.
    if (length < 8) return false;
    // The counts are held in 64 bits, so the size sum below cannot wrap.
    const uint64_t entries = BigEndian32(blob), dataLength = BigEndian32(blob + 4);
    // For example, 2 entries and 100 data bytes need length >= 8 + 32 + 100 = 140.
    if (entries > 65536 || 8 + entries * 16 + dataLength > length) return false;
    const unsigned char* data = blob + 8 + entries * 16;
    std::set<uint32_t> seen;
    for (uint64_t i = 0; i < entries; ++i) {
        const unsigned char* entry = blob + 8 + i * 16;
        const uint32_t tag = BigEndian32(entry), type = BigEndian32(entry + 4),
                       offset = BigEndian32(entry + 8);
        // An entry whose offset lies outside the data is skipped before its tag is marked, so a
        // later entry of that tag can still count. An entry of an unread type is marked and then
        // skipped, so later entries of that tag are ignored.
        if (offset >= dataLength || !seen.insert(tag).second) continue;
        long long number = -1;
        std::string text;
        // Only the first value of an entry is read; the count field is not used. For a string
        // array that is its first string.
        if (type == kRpmTypeInt32 && offset + 4 <= dataLength) {
            number = BigEndian32(data + offset);
        } else if (type == kRpmTypeInt64 && offset + 8 <= dataLength) {
            number = static_cast<long long>((uint64_t(BigEndian32(data + offset)) << 32) |
                                            BigEndian32(data + offset + 4));
        } else if (type == kRpmTypeString || type == kRpmTypeStringArray || type == kRpmTypeI18nString) {
            // The search stops at the end of the data. A string with no terminator rejects the
            // whole header.
            const void* end = memchr(data + offset, '\0', dataLength - offset);
            if (!end) return false;
            text.assign(reinterpret_cast<const char*>(data + offset),
                        static_cast<const unsigned char*>(end) - (data + offset));
        } else {
            continue;
        }
        // A tag takes whichever of number or text its entry's type filled. An epoch stored as a
        // string, for example, leaves epoch at -1.
        switch (tag) {
            case kRpmTagName:
                package.name = text;
                break;
            case kRpmTagVersion:
                package.version = text;
                break;
            case kRpmTagRelease:
                package.release = text;
                break;
            case kRpmTagArch:
                package.arch = text;
                break;
            case kRpmTagVendor:
                package.vendor = text;
                break;
            case kRpmTagEpoch:
                package.epoch = number;
                break;
            case kRpmTagInstallTime:
                package.installTime = number;
                break;
            case kRpmTagLongSize:
                package.size = number;
                break;
            case kRpmTagSize:
                // LongSize wins in either order. If it came earlier it is already in seen; if it
                // comes later, its case overwrites this value.
                if (!seen.count(kRpmTagLongSize)) package.size = number;
                break;
        }
    }
    // A header without a name is treated as unreadable.
    return !package.name.empty();
}

// Adds the rpm packages to result after the dpkg ones. absent is set when
// there is no rpm database in SQLite form; false when it exists but cannot be
// read.
bool ReadRpm(const wxString& rootDir, CHostMetaDataQueryResult& result, std::set<std::string>& keys,
             bool& absent)
{
    absent = false;
    std::string path;
    // Only existence is tested. The first location that exists is used, even if it later fails to
    // open.
    for (const char* candidate : {"/var/lib/rpm/rpmdb.sqlite", "/usr/lib/sysimage/rpm/rpmdb.sqlite"}) {
        const std::string full = Hmd::RootPath(rootDir, candidate);
        if (access(full.c_str(), F_OK) == 0) {
            path = full;
            break;
        }
    }
    // With no SQLite database the query still succeeds. Databases in other formats only produce a
    // warning.
    if (path.empty()) {
        absent = true;
        for (const char* other :
             {"/var/lib/rpm/Packages", "/var/lib/rpm/Packages.db", "/usr/lib/sysimage/rpm/Packages.db"}) {
            const std::string full = Hmd::RootPath(rootDir, other);
            if (access(full.c_str(), F_OK) == 0)
                LogWarning(Hmd::kComponent,
                           "the rpm database " + Hmd::Text(full) +
                               " is in a format this agent does not read (Berkeley DB or ndb); "
                               "its packages are not listed");
        }
        return true;
    }
    sqlite3* db = nullptr;
    // The connection is read-only. It is used by this function alone, so no SQLite mutex is
    // needed.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_stmt* statement = nullptr;
    if (rc == SQLITE_OK) {
        // Waits up to 5 s on locks held by a writer before a step fails with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 5000);
        rc = sqlite3_prepare_v2(db, "SELECT hnum, blob FROM Packages ORDER BY hnum", -1, &statement, nullptr);
    }
    std::vector<RpmPackage> packages;
    // If the open or the prepare failed, rc is neither OK nor ROW. The loop is then skipped and
    // the error branch below reports it.
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(statement);
        if (rc != SQLITE_ROW) break;
        RpmPackage package;
        package.hnum = sqlite3_column_int64(statement, 0);
        const unsigned char* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 1));
        const size_t length = static_cast<size_t>(sqlite3_column_bytes(statement, 1));
        // A bad header skips only that row; the query goes on.
        if (!blob || !ParseRpmHeader(blob, length, package)) {
            LogWarning(Hmd::kComponent,
                       wxString::Format("%s: the header of package %lld cannot be read; skipped",
                                        Hmd::Text(path), package.hnum));
            continue;
        }
        packages.push_back(std::move(package));
    }
    if (rc != SQLITE_DONE) {
        LogError(Hmd::kComponent, "cannot read the installed packages from " + Hmd::Text(path) + ": " +
                                      wxString::FromUTF8(db ? sqlite3_errmsg(db) : "out of memory"));
        sqlite3_finalize(statement);
        // Records that ReadDpkg already added stay in result; the caller clears them.
        sqlite3_close(db);
        return false;
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);

    // Several packages of one name and architecture (kernels, gpg-pubkey): the
    // one installed first keeps the key, the n-th gets "|#n".
    for (RpmPackage& package : packages)
        package.key = package.arch.empty() ? package.name : package.name + ":" + package.arch;
    // An unknown install time (-1) sorts before any known one.
    std::sort(packages.begin(), packages.end(), [](const RpmPackage& a, const RpmPackage& b) {
        if (a.key != b.key) return a.key < b.key;
        if (a.installTime != b.installTime) return a.installTime < b.installTime;
        return a.hnum < b.hnum;
    });
    for (const RpmPackage& package : packages) {
        std::string key = package.key;
        // keys already holds the dpkg keys. Three "kernel:x86_64" packages become "kernel:x86_64",
        // "kernel:x86_64|#2" and "kernel:x86_64|#3".
        for (unsigned n = 2; keys.count(key); ++n) key = package.key + "|#" + std::to_string(n);
        keys.insert(key);
        CHostMetaData record(Hmd::Text(key));
        record.AppendAttribute("name", Hmd::Text(package.name));
        // Epoch 1, version "2.3" and release "4" give "1:2.3-4". Without an epoch the result is
        // "2.3-4".
        std::string version = package.epoch >= 0 ? std::to_string(package.epoch) + ":" : std::string();
        version += package.release.empty() ? package.version : package.version + "-" + package.release;
        record.AppendAttribute("version", Hmd::Text(version));
        record.AppendAttribute("manufacturer", Hmd::Text(package.vendor));
        record.AppendAttribute("size", package.size >= 0 ? toString(package.size) : wxString());
        record.AppendAttribute("installedDate",
                               package.installTime >= 0 ? toString(package.installTime * 1000) : wxString());
        record.AppendAttribute("status", "installed");
        result.Add(std::move(record));
    }
    return true;
}

}  // namespace

bool GetHmdInstalledSoftware(CHostMetaDataQueryResult& result, int detail, const wxString* options)
{
    // The default root is the live system.
    return GetHmdInstalledSoftware(result, detail, options, "/");
}

bool GetHmdInstalledSoftware(CHostMetaDataQueryResult& result, int /*detail*/, const wxString* /*options*/,
                             const wxString& rootDir)
{
    result.Clear();
    std::set<std::string> keys;
    bool noDpkg = false, noRpm = false;
    // ReadRpm runs only after ReadDpkg succeeds, so dpkg keys are never suffixed. A failure of
    // either clears every record added so far.
    if (!ReadDpkg(rootDir, result, keys, noDpkg) || !ReadRpm(rootDir, result, keys, noRpm)) {
        result.Clear();
        return false;
    }
    // A host with neither database still succeeds, with an empty result.
    if (noDpkg && noRpm)
        LogInfo(Hmd::kComponent,
                "no dpkg or rpm database below " + rootDir + ": no installed packages listed");
    return true;
}

}  // namespace OrvCore

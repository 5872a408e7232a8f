// Installed packages of the host from the dpkg database. The header says how
// each attribute is derived.
#include <dirent.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <map>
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
    std::string package, status, architecture, version, maintainer, installedSize;
};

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
    bool open = false;
    for (const std::string& rawLine : Hmd::Split(bytes, '\n')) {
        std::string line = rawLine;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (Trim(line).empty()) {
            if (open) stanzas.push_back(current);
            current = Stanza();
            open = false;
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        open = true;
        const std::string name = line.substr(0, colon);
        const std::string value = Trim(line.substr(colon + 1));
        struct Field
        {
            const char* name;
            std::string Stanza::*member;
        };
        static const Field fields[] = {
            {"Package", &Stanza::package},           {"Status", &Stanza::status},
            {"Architecture", &Stanza::architecture}, {"Version", &Stanza::version},
            {"Maintainer", &Stanza::maintainer},     {"Installed-Size", &Stanza::installedSize}};
        for (const Field& field : fields)
            if (strcasecmp(name.c_str(), field.name) == 0) current.*(field.member) = value;
    }
    if (open) stanzas.push_back(current);
    return stanzas;
}

std::string KeyOf(const Stanza& stanza)
{
    return stanza.architecture.empty() ? stanza.package : stanza.package + ":" + stanza.architecture;
}

// The journal of updates that dpkg has not yet merged into its status file:
// files with all-digit names, applied in ascending numeric order.
std::vector<std::string> UpdateFiles(const std::string& directory)
{
    std::vector<std::pair<unsigned long long, std::string>> numbered;
    DIR* dir = opendir(directory.c_str());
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
    const std::string candidates[] = {
        infoDirectory + "/" + stanza.package + ":" + stanza.architecture + ".list",
        infoDirectory + "/" + stanza.package + ".list"};
    for (const std::string& path : candidates) {
        long long modified = 0;
        if (GetFileTimestamps(path.c_str(), nullptr, &modified, nullptr, nullptr, nullptr, true))
            return toString(FileTimestampToJTime(modified));
    }
    return wxString();
}

}  // namespace

bool GetHmdInstalledSoftware(CHostMetaDataQueryResult& result, int detail, const wxString* options)
{
    return GetHmdInstalledSoftware(result, detail, options, "/");
}

bool GetHmdInstalledSoftware(CHostMetaDataQueryResult& result, int /*detail*/, const wxString* /*options*/,
                             const wxString& rootDir)
{
    result.Clear();
    const std::string statusPath = Hmd::RootPath(rootDir, "/var/lib/dpkg/status");
    std::string bytes;
    int error = 0;
    if (!Hmd::ReadWholeFile(statusPath, bytes, error)) {
        if (error == ENOENT) {
            LogInfo(Hmd::kComponent,
                    "no dpkg database at " + Hmd::Text(statusPath) + ": no installed packages listed");
            return true;
        }
        LogSysError(Hmd::kComponent, "cannot read the installed packages from " + Hmd::Text(statusPath),
                    error);
        return false;
    }

    // Packages by key in status-file order; the update journal replaces entries.
    std::vector<Stanza> packages;
    std::map<std::string, size_t> byKey;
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
    apply(ParseStanzas(bytes), statusPath, false);
    for (const std::string& path : UpdateFiles(Hmd::RootPath(rootDir, "/var/lib/dpkg/updates"))) {
        std::string update;
        if (Hmd::ReadWholeFile(path, update, error))
            apply(ParseStanzas(update), path, true);
        else
            Hmd::LogUnreadable(path, error, "its pending package changes are not listed");
    }

    const std::string infoDirectory = Hmd::RootPath(rootDir, "/var/lib/dpkg/info");
    for (const Stanza& stanza : packages) {
        std::vector<std::string> status = Hmd::Split(stanza.status, ' ');
        status.erase(std::remove(status.begin(), status.end(), std::string()), status.end());
        const std::string state = status.size() == 3 ? status[2] : std::string();
        if (state.empty()) {
            LogWarning(Hmd::kComponent, wxString::Format("package %s has no valid status (\"%s\"); skipped",
                                                         Hmd::Text(KeyOf(stanza)), Hmd::Text(stanza.status)));
            continue;
        }
        if (state == "not-installed" || state == "config-files") continue;
        CHostMetaData record(Hmd::Text(KeyOf(stanza)));
        record.AppendAttribute("name", Hmd::Text(stanza.package));
        record.AppendAttribute("version", Hmd::Text(stanza.version));
        record.AppendAttribute("manufacturer", Hmd::Text(stanza.maintainer));
        unsigned long long kib = 0;
        record.AppendAttribute(
            "size", Hmd::ParseDecimal(stanza.installedSize, kib) ? toString(kib * 1024) : wxString());
        record.AppendAttribute("installedDate", InstalledDate(infoDirectory, stanza));
        record.AppendAttribute("status", Hmd::Text(state));
        result.Add(std::move(record));
    }
    return true;
}

}  // namespace OrvCore

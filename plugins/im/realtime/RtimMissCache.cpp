// The real-time miss cache (contract in RtimMissCache.h).
#include "plugins/im/realtime/RtimMissCache.h"

#include <wx/filename.h>

#include "core/Log.h"
#include "core/TimeUtil.h"
#include "plugins/im/match/UnmatchedReason.h"

namespace OrvPluginIm {

namespace {

typedef std::lock_guard<std::recursive_mutex> Lock;

const char* const kComponent = "orp.im.ImThread";
const char* const kSource = "plugins/im/RtimMissCache";

// The directory, the exact file text and the extension wildcard of a path.
struct ParsedPath
{
    wxString directory;
    wxString fileText;
    wxString wildcard;
};

ParsedPath ParsePath(const wxString& fullPath)
{
    wxFileName name(fullPath, wxPATH_NATIVE);
    ParsedPath parsed;
    parsed.directory = name.GetPath(wxPATH_GET_VOLUME);
    parsed.fileText = name.HasExt() ? name.GetName() + "." + name.GetExt() : name.GetName();
    parsed.wildcard = name.HasExt() ? "*." + name.GetExt() : wxString("*");
    return parsed;
}

// Characters that the exclusion text uses as structure (";" between
// entries, "," between names, "*" for wildcard names) or that a host's
// pattern matching may read as such, and control characters, which a
// line-oriented host protocol may split at.
bool IsStructureCharacter(wxUniChar c)
{
    static const wxString kStructure = wxT(";,*?[]\\");
    return c < 0x20 || c == 0x7f || kStructure.Find(c) != wxNOT_FOUND;
}

// Whether a miss of fullPath may enter the cache: an absolute path whose
// components are real names (none empty, "." or ".."), with no character
// that could change the meaning of the exclusion text, and never a
// whole-directory miss of the root, which would silence the whole host.
bool IsCacheable(const wxString& fullPath, const ParsedPath& parsed, bool wholeDirectory)
{
    const wxUniChar separator = wxFileName::GetPathSeparator();
    if (fullPath.empty() || fullPath[0] != separator) return false;
    for (wxUniChar c : fullPath)
        if (IsStructureCharacter(c)) return false;
    size_t start = 1;
    while (start <= fullPath.length()) {
        size_t end = fullPath.find(separator, start);
        if (end == wxString::npos) end = fullPath.length();
        const wxString component = fullPath.substr(start, end - start);
        if (component.empty() || component == wxT(".") || component == wxT("..")) return false;
        start = end + 1;
    }
    if (parsed.directory.empty() || parsed.fileText.empty()) return false;
    return !(wholeDirectory && parsed.directory == wxString(separator));
}

}  // namespace

CRtimMissCache& CRtimMissCache::Process()
{
    // Never destroyed: notification threads may still report while the process exits.
    static CRtimMissCache* cache = new CRtimMissCache();
    return *cache;
}

bool CRtimMissCache::Add(const wxString& fullPath, int reason)
{
    Lock lock(m_mutex);
    if (fullPath.empty()) {
        ORV_TRACE(kComponent, kSource, "fullPath was empty.");
        return false;
    }
    ParsedPath parsed = ParsePath(fullPath);
    wxString name;  // empty: the whole directory
    switch (MissScopeOfReason(reason)) {
        case EMissScope::ExactName:
            name = parsed.fileText;
            break;
        case EMissScope::Extension:
            name = parsed.wildcard;
            break;
        case EMissScope::WholeDirectory:
            break;
    }
    if (!IsCacheable(fullPath, parsed, name.empty())) {
        ORV_TRACE(kComponent, kSource, "%s is not cached: it is not a plain absolute path.", fullPath);
        return false;
    }

    long long now = OrvCore::TimeNowMillis();
    auto it = m_entries.find(parsed.directory);
    if (it != m_entries.end()) {
        EntryStats& entry = it->second;
        ++entry.hitCount;
        entry.lastTime = now;
        if (name.empty()) return false;
        auto found = entry.names.find(name);
        if (found != entry.names.end()) {
            ++found->second;
            return false;
        }
        if (entry.names.size() >= kMaxNamesPerDirectory) {
            ++entry.droppedCount;
            return false;
        }
        entry.names[name] = 1;
        return true;
    }

    if (m_entries.size() >= kMaxDirectories) EraseOldest();
    EntryStats entry;
    entry.path = parsed.directory;
    entry.lastTime = now;
    if (!name.empty()) entry.names[name] = 1;
    m_entries.emplace(parsed.directory, std::move(entry));
    return true;
}

bool CRtimMissCache::Check(const wxString& fullPath)
{
    Lock lock(m_mutex);
    ParsedPath parsed = ParsePath(fullPath);
    long long now = OrvCore::TimeNowMillis();

    auto it = m_entries.find(parsed.directory);
    if (it != m_entries.end()) {
        EntryStats& entry = it->second;
        bool hit = entry.names.empty();
        if (!hit) {
            auto found = entry.names.find(parsed.fileText);
            if (found == entry.names.end()) found = entry.names.find(parsed.wildcard);
            if (found != entry.names.end()) {
                ++found->second;
                hit = true;
            }
        }
        if (hit) {
            ++entry.hitCount;
            entry.lastTime = now;
        }
        return hit;
    }

    // Only the nearest directory that sorts before this one is examined: a
    // whole-directory miss covers what lies below it.
    auto below = m_entries.lower_bound(parsed.directory);
    if (below == m_entries.begin()) return false;
    --below;
    ORV_TRACE(kComponent, kSource, "lower bound for %s points to %s", parsed.directory, below->first);
    EntryStats& entry = below->second;
    if (entry.names.empty() && parsed.directory.StartsWith(entry.path + wxFileName::GetPathSeparator())) {
        ++entry.hitCount;
        entry.lastTime = now;
        return true;
    }
    return false;
}

void CRtimMissCache::EraseOldest()
{
    Lock lock(m_mutex);
    auto oldest = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        if (oldest == m_entries.end() || it->second.lastTime < oldest->second.lastTime) oldest = it;
    if (oldest != m_entries.end()) m_entries.erase(oldest);
}

void CRtimMissCache::Clear()
{
    Lock lock(m_mutex);
    m_entries.clear();
}

size_t CRtimMissCache::Count() const
{
    Lock lock(m_mutex);
    return m_entries.size();
}

wxString CRtimMissCache::GetExclusions() const
{
    Lock lock(m_mutex);
    const wxString separator = wxFileName::GetPathSeparator();
    wxString text;
    for (const auto& kv : m_entries) {
        const EntryStats& entry = kv.second;
        if (!text.empty()) text += ";";
        text += entry.path;
        if (!entry.path.EndsWith(separator)) text += separator;
        bool first = true;
        for (const auto& name : entry.names) {
            if (!first) text += ",";
            text += name.first;
            first = false;
        }
    }
    return text;
}

std::map<wxString, CRtimMissCache::EntryStats> CRtimMissCache::GetStats() const
{
    Lock lock(m_mutex);
    return m_entries;
}

// ---------------------------------------------------------------- free functions

bool AddRTIMMiss(const wxString& fullPath, int reason)
{
    return CRtimMissCache::Process().Add(fullPath, reason);
}
bool CheckRTIMMiss(const wxString& fullPath)
{
    return CRtimMissCache::Process().Check(fullPath);
}
void EraseOldestRTIMMiss()
{
    CRtimMissCache::Process().EraseOldest();
}
void ClearRTIMMisses()
{
    CRtimMissCache::Process().Clear();
}
size_t RTIMMissCount()
{
    return CRtimMissCache::Process().Count();
}

}  // namespace OrvPluginIm

// The real-time miss cache: directories, or names in them, that no integrity
// rule watches, so that later change notifications for them are dropped
// before any rule matching, and an exclusion text that the host's monitoring
// engine applies before it reports changes at all.
//
// A miss is recorded per directory: either the whole directory (and what lies
// below it) or names in it, each an exact file name or "*" followed by a dot
// and an extension (all names with that extension; "*" alone for names
// without one). The unmatched reason that the key matcher reports for a path
// chooses which
// (plugins/im/match/UnmatchedReason.h). At most 20 directories are kept (the
// least recently used is evicted) and at most 100 names per directory (more
// are counted as dropped).
//
// Paths that could change the meaning of the exclusion text are never
// cached (not escaped): only absolute paths whose components are plain names
// (none empty, "." or "..") without ";", ",", "*", "?", "[", "]", a backslash or
// control characters, and never the whole root directory. Their
// notifications simply go through rule matching every time.
//
// CRtimMissCache owns its entries and one recursive mutex; the process-wide
// instance (CRtimMissCache::Process()) is never destroyed. Every operation may
// be called from any thread. Readers get copies, so no caller holds the mutex
// while it does something that may fail or jump (pushing to Lua). Errors do
// not surface: a path that cannot be recorded is not recorded (false).
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <map>
#include <mutex>

namespace OrvPluginIm {

class CRtimMissCache
{
  public:
    static constexpr size_t kMaxDirectories = 20;
    static constexpr size_t kMaxNamesPerDirectory = 100;

    // One cached directory as reported by GetStats.
    struct EntryStats
    {
        unsigned long long hitCount = 1;      // 1 at creation, +1 per later report and per hit
        unsigned long long droppedCount = 0;  // names not stored because the entry was full
        long long lastTime = 0;               // ms since 1970 of creation, last report or last hit
        wxString path;                        // the directory
        std::map<wxString, int> names;        // name -> count; empty: the whole directory
    };

    CRtimMissCache() = default;
    CRtimMissCache(const CRtimMissCache&) = delete;
    CRtimMissCache& operator=(const CRtimMissCache&) = delete;

    // The process-wide instance.
    static CRtimMissCache& Process();

    // Records the miss of fullPath for the unmatched reason; true when the
    // cache changed (a new directory or a new name). False, recording
    // nothing, for an empty or uncacheable path (above).
    bool Add(const wxString& fullPath, int reason);
    // Whether fullPath is a cached miss (counts the hit).
    bool Check(const wxString& fullPath);
    // Evicts the entry with the oldest last time (the first in directory
    // order among equal times).
    void EraseOldest();
    void Clear();
    size_t Count() const;
    // The exclusion text: entries in directory order separated by ";", each
    // its directory with a trailing separator followed by its names in name
    // order separated by ","; empty for an empty cache.
    wxString GetExclusions() const;
    // Every entry, keyed by directory.
    std::map<wxString, EntryStats> GetStats() const;

  private:
    mutable std::recursive_mutex m_mutex;
    std::map<wxString, EntryStats> m_entries;
};

// ---- the process-wide instance's operations
bool AddRTIMMiss(const wxString& fullPath, int reason);
bool CheckRTIMMiss(const wxString& fullPath);
void EraseOldestRTIMMiss();
void ClearRTIMMisses();
size_t RTIMMissCount();

}  // namespace OrvPluginIm

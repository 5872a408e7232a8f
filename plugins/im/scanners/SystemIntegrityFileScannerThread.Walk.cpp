// The walk of the directory and file scanners (CDirectoryIntegrityScanThread::
// MatchSet and MatchDir): raw-byte directory listings in key order, matching,
// recording, the checkpoint, pruning, the loop guard, the handling of
// directories that cannot be read, and the agent's work directory, which is
// never part of a baseline.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/Log.h"
#include "core/Text.h"
#include "core/TimeUtil.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/match/SystemIntegrityKeyMatch.h"
#include "plugins/im/scanners/FileKey.h"
#include "plugins/im/scanners/SystemIntegrityDirectoryScannerThread.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

namespace {
const char* const kSource = "plugins/im/SystemIntegrityFileScannerThread";

wxString ErrorText(int error)
{
    return wxString::FromUTF8(std::strerror(error));
}

// The agent's work directory (si.db, its log, its delivery files) changes at
// every run: inside a scanned tree it is neither recorded nor descended into,
// also not through a symbolic link. Identified by device and inode.
struct WorkDirectory
{
    bool known = false;
    struct stat st = {};
    explicit WorkDirectory(const wxString& path)
    {
        known = !path.empty() && ::stat(path.utf8_string().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    bool Is(const DirectoryEntry& entry) const
    {
        if (!known || !entry.LeadsToDirectory()) return false;
        const EntryStatus& s = entry.IsSymlink() ? entry.target : entry.st;
        return s.st_dev == st.st_dev && s.st_ino == st.st_ino;
    }
};
}  // namespace

std::string CDirectoryIntegrityScanThread::DirectoryForm(const std::string& rawPath)
{
    std::string path = rawPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string CDirectoryIntegrityScanThread::JoinPath(const std::string& rawDirectory,
                                                    const std::string& rawName)
{
    if (!rawDirectory.empty() && rawDirectory.back() == '/') return rawDirectory + rawName;
    return rawDirectory + "/" + rawName;
}

bool CDirectoryIntegrityScanThread::MatchSet(const OrvCore::XMLObjectList& sets, const CSqlEntitySet& set,
                                             const CSqlIncludeExcludeFeatures& features,
                                             const CSqlIncludeExcludePatterns& patterns,
                                             const CSqlIntegrityRule& rule, int maxDepth,
                                             const OrvCore::Int64Set& includeExcludeIds)
{
    const CSqlDirectoryEntitySet& dirSet = static_cast<const CSqlDirectoryEntitySet&>(set);
    ORV_TRACE(GetTraceMask(), kSource, "MatchSet(): IntegrityRule {%lld:%s} %sSet {%lld:%s}",
              rule.m_integrityRuleId, rule.m_name, GetEntityType(), set.m_entitySetId, dirSet.m_directory);
    WalkContext walk;
    walk.sets = &sets;
    walk.set = &dirSet;
    walk.rule = &rule;
    walk.features = &features;
    walk.patterns = &patterns;
    walk.ids = &includeExcludeIds;
    walk.openFiles = FeaturesRequireFileOpen(features);
    const std::string base = DirectoryForm(CFileKey::KeyToRaw(dirSet.m_directorySearchBase));
    const wxString baseKey = CFileKey::RawToKey(base);
    if (!SearchBaseExists(set, rule, base, baseKey)) return true;

    if (dirSet.m_directoryRegEx.empty()) {
        walk.searchBase = baseKey;
        return MatchDir(walk, base, baseKey, maxDepth);
    }
    const wxRegEx* regEx = dirSet.GetSearchRegEx();
    if (!regEx) {
        GetDom().DoAgentEventWriteAndLog(kEventBadDirectoryRegEx, OrvCore::LogLevel::Error, "%lld|%s|%s|%s",
                                         rule.m_integrityRuleId, OrvCore::ReplaceBars(rule.m_name),
                                         rule.m_identifier, OrvCore::ReplaceBars(dirSet.m_directoryRegEx));
        return true;
    }
    ORV_TRACE(GetTraceMask(), kSource, "Opening base directory %s", baseKey);
    const DirectoryListing listing = CDirectoryWalk::Read(base);
    if (listing.outcome != DirectoryOutcome::Ok) {
        if (listing.outcome == DirectoryOutcome::Unreadable) {
            OrvCore::LogWarning(GetTraceMask(), wxString::Format("Unable to read directory %s: %s", baseKey,
                                                                 ErrorText(listing.error)));
            BeginTransactionIfNeeded();
            KeepVersionsBelow(set, baseKey);
        }
        return true;
    }
    // The first level gets the same link, file-system and loop checks as the deeper ones.
    std::vector<std::pair<wxString, std::string>> matching;
    for (const DirectoryEntry& entry : listing.entries) {
        if (!entry.LeadsToDirectory()) continue;
        const std::string raw = JoinPath(base, entry.rawName);
        const wxString key = CFileKey::RawToKey(raw);
        const bool matches = regEx->Matches(key);
        ORV_TRACE(GetTraceMask(), kSource, "Directory '%s' did%s match regex %s", key, matches ? "" : " not",
                  dirSet.m_directoryRegEx);
        if (matches && MayDescend(walk, raw, &entry)) matching.emplace_back(key, raw);
    }
    std::sort(matching.begin(), matching.end());
    for (const auto& m : matching) {
        walk.searchBase = m.first;
        if (!MatchDir(walk, m.second, m.first, maxDepth)) return false;
        if (ShouldShutdown()) return true;
    }
    return true;
}

bool CDirectoryIntegrityScanThread::SearchBaseExists(const CSqlEntitySet& set, const CSqlIntegrityRule& rule,
                                                     const std::string& rawBase, const wxString& baseKey)
{
    struct stat st;
    const bool exists = ::stat(rawBase.c_str(), &st) == 0;
    const int error = exists ? 0 : errno;
    if (exists ? S_ISDIR(st.st_mode) : (error != ENOENT && error != ENOTDIR)) {
        // A base that cannot be queried (EACCES above it) is not missing:
        // the walk handles it as an unreadable directory.
        return true;
    }
    // A typo in a base would otherwise monitor nothing without a word. Said
    // once per scan: the set is then done (its checkpoint is the base), and a
    // resumed scan whose checkpoint is at or past it says nothing again.
    if (CompareCheckpointInfoToEntity(StepMatchEntities, set, baseKey) >= 0) return false;
    OrvCore::LogWarning(
        GetTraceMask(),
        wxString::Format("Rule '%s' (id %lld): the base directory %s of a %s set %s; "
                         "nothing is monitored there",
                         rule.m_name, rule.m_integrityRuleId, baseKey, GetEntityType(),
                         exists ? wxString("is not a directory") : wxString("does not exist")));
    BeginTransactionIfNeeded();
    SetCheckpoint(wxString::Format("%lld:%s", set.m_entitySetId, baseKey));
    WriteSubscan();
    CommitIfIntervalElapsed();
    return false;
}

bool CDirectoryIntegrityScanThread::MayDescend(const WalkContext& walk, const std::string& rawSub,
                                               const DirectoryEntry* entry)
{
    if (CDirectoryWalk::IsExcludedFileSystem(rawSub)) {
        ORV_TRACE(GetTraceMask(), kSource, "Excluded Filesystem for %s", CFileKey::RawToKey(rawSub));
        return false;
    }
    if (!walk.set->m_followLinks && entry && entry->IsSymlink()) return false;
    return true;
}

bool CDirectoryIntegrityScanThread::MatchDir(WalkContext& walk, const std::string& rawDirectory,
                                             const wxString& directory, int depth)
{
    if (ShouldShutdown()) return true;
    const CSqlDirectoryEntitySet& set = *walk.set;
    const bool skipping = CompareCheckpointInfoToEntity(StepMatchEntities, set, directory) >= 0;
    ORV_TRACE(GetTraceMask(), kSource, "MatchDir(): Depth %d %sSet {%lld:%s} Skipping=%d Directory=%s", depth,
              GetEntityType(), set.m_entitySetId, set.m_directory, skipping ? 1 : 0, directory);

    const DirectoryListing listing = CDirectoryWalk::Read(rawDirectory);
    if (listing.outcome == DirectoryOutcome::Gone) {
        ORV_TRACE(GetTraceMask(), kSource, "Directory %s does not exist", directory);
        return true;
    }
    if (listing.outcome == DirectoryOutcome::Unreadable) {
        // Unreadable is not absent: what was recorded below it stays current.
        OrvCore::LogWarning(GetTraceMask(), wxString::Format("Unable to read directory %s: %s", directory,
                                                             ErrorText(listing.error)));
        BeginTransactionIfNeeded();
        KeepVersionsBelow(set, directory);
        return true;
    }
    if (!walk.loopGuard.Enter(listing.status)) {
        OrvCore::LogWarning(GetTraceMask(),
                            wxString::Format("Not descending into %s: it is a directory already on the "
                                             "path (symbolic-link loop)",
                                             directory));
        return true;
    }
    struct Leave
    {
        CDirectoryLoopGuard& guard;
        const FileStatusStamp& status;
        ~Leave() { guard.Leave(status); }
    } leave{walk.loopGuard, listing.status};

    const WorkDirectory workDirectory(GetDom().GetWorkdir());
    std::vector<std::pair<wxString, const DirectoryEntry*>> subdirectories;
    if (!skipping) BeginTransactionIfNeeded();
    int reason = -1;
    // The key of an entry is the directory's key joined with the entry's
    // (the escape works byte by byte and a separator never belongs to a
    // character, so this equals the key of the joined raw path).
    const bool separatorEnds = !directory.empty() && directory.Last() == wxT('/');
    for (const DirectoryEntry& entry : listing.entries) {
        const bool isDirectory = entry.LeadsToDirectory();
        const wxString keyName = entry.KeyName();
        const wxString key = separatorEnds ? directory + keyName : directory + wxT('/') + keyName;
        if (workDirectory.Is(entry)) {
            ORV_TRACE(GetTraceMask(), kSource, "Not scanning %s: the agent's work directory", key);
            continue;
        }
        if (isDirectory) subdirectories.emplace_back(key, &entry);
        if (skipping) continue;
        if (isDirectory ? !WantDirectories() : !WantFiles()) continue;
        const std::string raw = JoinPath(rawDirectory, entry.rawName);
        unsigned long handle = isDirectory ? 0 : static_cast<unsigned long>(-1);
        int fd = -1;
        // Only regular files are opened: opening a device node can act on the device.
        if (!isDirectory && walk.openFiles && entry.statOk && S_ISREG(entry.st.st_mode)) {
            fd = ::open(raw.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
            handle = static_cast<unsigned long>(static_cast<long>(fd));
        }
        CSystemIntegrityKeyMatch::SetUnmatchedReason(-1, reason);
        CSystemIntegrityKeyMatch* matcher = GetKeyMatcher();
        const bool matches =
            matcher && matcher->EntityMatches(walk.searchBase, key, handle, *walk.sets, set, *walk.features,
                                              *walk.patterns, *walk.ids, reason);
        if (fd != -1) ::close(fd);
        if (matches) InsertMatch(walk, raw, key);
    }
    if (!skipping) {
        // A directory cut short by a stop is not committed: its rows roll back.
        if (ShouldShutdown()) return true;
        SetCheckpoint(wxString::Format("%lld:%s", set.m_entitySetId, directory));
        WriteSubscan();
        CommitIfIntervalElapsed();
    }
    if (depth <= 1) return true;
    for (const auto& sub : subdirectories) {
        if (ShouldShutdown()) return true;
        const std::string rawSub = JoinPath(rawDirectory, sub.second->rawName);
        if (!MayDescend(walk, rawSub, sub.second)) continue;
        if (!ShouldDescend(*walk.features, *walk.patterns, *walk.ids, walk.searchBase, sub.first)) continue;
        if (!MatchDir(walk, rawSub, sub.first, depth - 1)) return false;
    }
    return true;
}

void CDirectoryIntegrityScanThread::InsertMatch(const WalkContext& walk, const std::string& rawPath,
                                                const wxString& key)
{
    ORV_TRACE(GetTraceMask(), kSource, "Including %s", key);
    if (!CFileKey::IsValidUtf8(rawPath))
        OrvCore::LogWarning(GetTraceMask(), wxString::Format("Found illegal utf8 char in the path. %s", key));
    CSqlEntity& entity = m_matchEntity;  // reused: constructing one cost more than resetting it
    entity.SetToDefaults();
    entity.SetAttributeValue(&entity.m_entityType, GetEntityType());
    entity.SetAttributeValue(&entity.m_entitySetId, walk.set->m_entitySetId);
    entity.SetAttributeValue(&entity.m_integrityRuleId, walk.rule->m_integrityRuleId);
    entity.SetAttributeValue(&entity.m_integrityRuleSeverity, walk.rule->m_severity);
    entity.SetAttributeValue(&entity.m_keyCanonical, key);
    entity.SetAttributeValue(&entity.m_key, key);
    entity.SetAttributeValue(&entity.m_whenScanned, OrvCore::TimeNowMillis());
    InsertEntity(entity);
    IncEntitiesTotalCount();
}

void CDirectoryIntegrityScanThread::KeepVersionsBelow(const CSqlEntitySet& set, const wxString& directory)
{
    // Only the reset of this scan (supercededBy 0) is undone; versions this
    // scan recorded lie above the starting id and are left alone.
    if (m_scanType != ScanIncremental && m_scanType != ScanPseudoRealtime) return;
    const CSqlEntity e;
    const wxString prefix = directory.EndsWith(wxT("/")) ? directory : directory + wxT("/");
    wxSQLite3Statement update = GetConnection()->Db().PrepareStatement(
        wxString::Format("UPDATE [%s] SET [%s]=NULL WHERE [%s]=?1 AND [%s]=?2 AND [%s]=0 AND [%s]<?3 AND "
                         "substr([%s],1,length(?4))=?4;",
                         CSqlEntitys::ElementName(), e.GetAttributeName(&e.m_supercededBy),
                         e.GetAttributeName(&e.m_entityType), e.GetAttributeName(&e.m_entitySetId),
                         e.GetAttributeName(&e.m_supercededBy), e.GetAttributeName(&e.m_entityId),
                         e.GetAttributeName(&e.m_keyCanonical)));
    update.Bind(1, GetEntityType());
    update.Bind(2, wxLongLong(set.m_entitySetId));
    update.Bind(3, wxLongLong(m_highestEntityIdAtStartOfScan));
    update.Bind(4, prefix);
    const int kept = update.ExecuteUpdate();
    if (kept > 0)
        OrvCore::LogInfo(GetTraceMask(),
                         wxString::Format("Keeping %d recorded %s entities below the unreadable directory %s",
                                          kept, GetEntityType(), directory));
}

}  // namespace OrvPluginIm

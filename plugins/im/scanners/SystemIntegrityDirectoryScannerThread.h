// CDirectoryIntegrityScanThread: the scanner of "Directory" entities, and the
// base of the file scanner (SystemIntegrityFileScannerThread.h), which reuses
// its walk, its attribute gathering and its attribute recording.
//
// The walk (SystemIntegrityFileScannerThread.Walk.cpp) starts at the search
// base of each set, reads every directory as raw bytes (CDirectoryWalk: every
// entry is seen, whatever its name; keys are the reversible CFileKey form of
// the raw paths), tests each entry with the type's key matcher and inserts
// one Entitys row per match. Each processed directory's rows and the
// checkpoint "setId:directory" are one transaction, so a stopped walk resumes
// after the last committed directory. A directory that cannot be read for any
// reason but ENOENT/ENOTDIR keeps the current versions of the keys below it
// (they are neither re-recorded nor reported deleted).
//
// Gathering (SystemIntegrityFileScannerThread.Attributes.cpp) queries the
// entry's status once (lstat), derives times, owner, group, permissions,
// inode and device from it and reads the link target as raw bytes. A key
// whose entry is gone when gathered (ENOENT/ENOTDIR) has its new rows dropped,
// so post-processing reports the deletion instead of an empty version.
//
// Ownership: the scanner owns its key matcher, loop guard and per-entity
// data. Threads: everything runs on the scanner's own thread. Errors: file
// system failures are logged and never fail the step; database errors are
// the base's (wxSQLite3Exception, see SystemIntegrityScannerThread.h).
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/scanners/DirectoryWalk.h"

namespace OrvPluginIm {

class CDirectoryIntegrityScanThread : public CIntegrityScanThread
{
  public:
    explicit CDirectoryIntegrityScanThread(const OrvCore::CDom& dom);

    wxString GetThreadName() const override { return wxT("CDirectoryIntegrityScanThread"); }
    CSqlEntitySet* CreateEntitySetObject() const override;

    // Agent event of a set whose directory expression does not compile.
    static constexpr int kEventBadDirectoryRegEx = 8050;

    // The directory form of a search base: trailing separators removed
    // (the root stays "/").
    static std::string DirectoryForm(const std::string& rawPath);
    // rawDirectory joined with rawName by one separator.
    static std::string JoinPath(const std::string& rawDirectory, const std::string& rawName);

  protected:
    wxString GetTraceMask() const override { return wxT("orp.im.scanner.dir"); }
    bool MatchSet(const OrvCore::XMLObjectList& sets, const CSqlEntitySet& set,
                  const CSqlIncludeExcludeFeatures& features, const CSqlIncludeExcludePatterns& patterns,
                  const CSqlIntegrityRule& rule, int maxDepth,
                  const OrvCore::Int64Set& includeExcludeIds) override;
    void GatherAttributes(const wxString& key, EntityInfoList& entities) override;
    void RecordAttribute(const wxString& key, const wxString& attributeName,
                         const OrvCore::Int64Set& entityIds) override;
    void ClearEntityAttributeData() override;

    virtual bool WantDirectories() const { return true; }
    virtual bool WantFiles() const { return false; }
    // Whether matching needs an open descriptor of each file ("executable").
    virtual bool FeaturesRequireFileOpen(const CSqlIncludeExcludeFeatures& features) const
    {
        (void)features;
        return false;
    }

    // The walk's parameters for one set.
    struct WalkContext
    {
        const OrvCore::XMLObjectList* sets = nullptr;
        const CSqlDirectoryEntitySet* set = nullptr;
        const CSqlIntegrityRule* rule = nullptr;
        const CSqlIncludeExcludeFeatures* features = nullptr;
        const CSqlIncludeExcludePatterns* patterns = nullptr;
        const OrvCore::Int64Set* ids = nullptr;
        bool openFiles = false;
        wxString searchBase;  // key form
        CDirectoryLoopGuard loopGuard;
    };
    // Walks one directory (raw path and its key) and recurses; depth counts
    // down (1: this directory only). False ends the walk and fails the step.
    bool MatchDir(WalkContext& walk, const std::string& rawDirectory, const wxString& directory, int depth);
    // Records one matching entry (a new Entitys row) in the open transaction.
    void InsertMatch(const WalkContext& walk, const std::string& rawPath, const wxString& key);
    // Whether the walk may descend into the subdirectory sub (file-system
    // type, symbolic links per followLinks, loop guard is checked on entry).
    bool MayDescend(const WalkContext& walk, const std::string& rawSub, const DirectoryEntry* entry);
    // False when the set's search base does not exist or is not a
    // directory, after a warning naming the rule and the base (once per scan).
    bool SearchBaseExists(const CSqlEntitySet& set, const CSqlIntegrityRule& rule, const std::string& rawBase,
                          const wxString& baseKey);
    // The directory could not be read (not gone): the current versions of
    // the keys below it of this set stay current.
    void KeepVersionsBelow(const CSqlEntitySet& set, const wxString& directory);

    // The versions that want each attribute, by attribute code (the codes
    // are the gathering's own, SystemIntegrityFileScannerThread.Attributes.cpp).
    typedef std::vector<OrvCore::Int64Set> AttributeIds;
    // The common part of gathering: the directory attributes each set wants
    // go into attributes, and the entry's status, security data and link
    // target are read. False when the entry is gone (its rows were dropped
    // and entities emptied).
    bool PrepareEntity(const wxString& key, EntityInfoList& entities, AttributeIds& attributes);
    // Status of the entry being gathered (statx without following links).
    // False with m_statusError set.
    bool QueryStatus(const std::string& rawPath);
    // For a key whose entry is gone: its new rows are deleted and the list
    // emptied, so no version is recorded and post-processing reports it.
    void DropEntity(const wxString& key, EntityInfoList& entities);
    // Fills owner, group and permissions from the status record.
    void FillSecurityInfo();

    // What a set asks of gathering, read once per set and scanner from its
    // flag columns: the codes of the attributes to record and what must be read.
    struct SetPlan
    {
        std::vector<int> directoryAttributes, fileAttributes;
        bool wantSecurity = false, wantLink = false;
        bool md5 = false, sha1 = false, sha256 = false, growth = false, followLinks = false;
    };
    const SetPlan& PlanOf(const CSqlDirectoryEntitySet& set);
    // The attribute sets of the key being gathered, emptied (kept between keys).
    AttributeIds& EmptyAttributes();
    // Records every attribute that some version wants, in the order of the
    // attributes' names, through RecordAttribute (named by its flag column).
    void RecordGatheredAttributes(const wxString& key, const AttributeIds& attributes);
    void ReadLinkTarget(const std::string& rawPath);

    // ---- the entity being gathered
    long long m_created = 0, m_lastAccessed = 0, m_lastModified = 0;
    wxString m_ownerValue, m_ownerFriendly, m_groupValue, m_groupFriendly, m_permissionsValue,
        m_permissionsFriendly;
    struct stat m_status = {};
    int m_statusResult = -1;  // 0 when m_status holds the entry's status
    int m_statusError = 0;
    wxString m_linkTarget;

  private:
    // Owner, group and permission texts (value and friendly name) by id and
    // mode, made once per scanner (FillSecurityInfo).
    struct SecurityText
    {
        wxString value, friendly;
    };
    std::map<unsigned long, SecurityText> m_userNames, m_groupNames, m_permissionTexts;
    std::map<long long, std::unique_ptr<SetPlan>> m_setPlans;  // by set id
    AttributeIds m_attributes;
    CSqlEntity m_matchEntity;  // the row InsertMatch fills and inserts, reused
};

}  // namespace OrvPluginIm

// The scanners of host objects that are not files: groups, installed
// software, listening ports, running processes and users.
// CHostMetaDataIntegrityScanThread is their common base: it asks the host
// core once per subscan for every object of its kind (a list of records, each
// a key and named attributes), matches each record's key against the sets of
// the subscan, records the matching keys as entities and copies the
// monitored attributes out of the records. A per-kind scanner supplies only
// the host query, the set row class, its key matcher (case rule, feature
// tests, renaming of host attribute names) and the monitored attributes of a
// set (PopulateAttributesOfInterest). The per-kind scanners register
// themselves and their matchers in the entity-type table while the library
// loads, so CIntegrityScanThread::CreateIntegrityScanThread creates them.
//
// Ownership: a scanner owns its query result (fetched at most once, kept for
// the scanner's life) and its key matcher (held in the base's m_keyMatcher;
// the matcher keeps a plain back pointer to the scanner, never used after
// the scanner is gone). The current record is a pointer into the result.
// Threads: everything runs on the scanner's own thread.
// Errors: a host query that fails ends the step with false ("Error fetching
// host data for <type> objects."); database errors surface as
// wxSQLite3Exception like in every scanner.
//
// Test seam: the setting "orp.im.hostMetaDataRoot" (a directory), when set
// and not empty, makes every host query read its system files below that
// directory instead of "/", so tests can scan fixture trees
// (etc/passwd, var/lib/dpkg/status, a fake proc/ ...). Agents leave it unset.
//
// Resuming: matching commits one transaction per set with the set's id as
// checkpoint, so a scanner that resumes the match step skips the sets
// already recorded instead of inserting their keys a second time. Within a
// set a key is recorded at most once: a second record with the same key is
// logged and skipped, so the row holds the first record's attributes.
#pragma once

#include <wx/string.h>

#include <set>

#include "core/HostMetadata.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/match/SystemIntegrityKeyMatch.h"
#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"

namespace OrvPluginIm {

class CHostMetaDataIntegrityScanThread : public CIntegrityScanThread
{
  public:
    // The setting naming the root directory of the host queries (tests).
    static const char* const s_RootSetting;  // "orp.im.hostMetaDataRoot"

    // The key matcher of host records: keys are flat texts, a feature's
    // handle is the record (const OrvCore::CHostMetaData*) being matched.
    class CKeyMatch : public CSystemIntegrityKeyMatch
    {
      public:
        explicit CKeyMatch(const CHostMetaDataIntegrityScanThread* owner = nullptr) : m_owner(owner) {}

        // Keys are not paths: no separator.
        wxString GetEntityKeySeparator() const override { return wxString(); }
        // The rule model's name of a host attribute; the base keeps it.
        virtual wxString MapHmdAttrToSiAttr(const wxString& hostAttributeName) const
        {
            return hostAttributeName;
        }
        // Tests one attribute of record (named by its mapped name, ignoring
        // case) against pattern: with useFriendly the values of the
        // "<mapped name>Friendly" sibling instead. Values are joined by ",";
        // the pattern and the text are lower-cased unless caseSensitive.
        // False without a record or without the attribute.
        bool AttributeValueMatches(const wxString& name, const wxString& pattern, bool wildcard,
                                   bool useFriendly, bool caseSensitive,
                                   const OrvCore::CHostMetaData* record) const;
        // A feature's case rule from its stored code: 0 no, 1 yes, anything
        // else the platform's file-name rule.
        static bool FeatureIsCaseSensitive(const CSqlIncludeExcludeFeature& feature);

      protected:
        // A feature condition tested on the record handle points to:
        // AttributeValueMatches with the feature's name, its value as a
        // wildcard pattern and its case rule.
        bool FeatureMatchesRecord(const CSqlIncludeExcludeFeature& feature, unsigned long handle,
                                  bool useFriendly) const;

        const CHostMetaDataIntegrityScanThread* m_owner;
    };

    CHostMetaDataIntegrityScanThread(const OrvCore::CDom& dom, CSqlSubscan* subscan);

    // The root directory of the host queries ("/" unless the setting says otherwise).
    wxString GetHostRoot() const { return m_hostRoot; }
    // The number of host queries this scanner made (at most one).
    int GetQueryCount() const { return m_queryCount; }

  protected:
    // Fills result with every record of the kind; true on success.
    virtual bool GetHmdResult(OrvCore::CHostMetaDataQueryResult& result) const = 0;
    // Adds entity's id under the column name of every monitor flag of set that is true.
    virtual void PopulateAttributesOfInterest(const CSqlEntity& entity, const CSqlEntitySet& set,
                                              OrvCore::MapStringToInt64Set& attributes) const = 0;
    virtual CKeyMatch& GetHmdKeyMatcher() = 0;
    CSystemIntegrityKeyMatch* GetKeyMatcher() override { return &GetHmdKeyMatcher(); }

    bool MatchSet(const OrvCore::XMLObjectList& sets, const CSqlEntitySet& set,
                  const CSqlIncludeExcludeFeatures& features, const CSqlIncludeExcludePatterns& patterns,
                  const CSqlIntegrityRule& rule, int maxDepth,
                  const OrvCore::Int64Set& includeExcludeIds) override;
    bool OnGatherAttributeValues() override;
    // A key no longer among the records (it went away between matching and
    // gathering, across a resume) loses this scan's new rows, and entities is
    // emptied: post-processing then reports the deletion of its previous
    // version rather than an update that removes every attribute.
    bool GatherAttributesWithResult(const wxString& key, EntityInfoList& entities) override;
    void GatherAttributes(const wxString& key, EntityInfoList& entities) override;
    void RecordAttribute(const wxString& key, const wxString& attributeName,
                         const OrvCore::Int64Set& entityIds) override;

    // Fetches the records unless this scanner already has them.
    bool GetHmdResultIfNecessary();
    // Makes the first record whose key equals key current; false (logged) when none does.
    bool SetCurrentEntity(const wxString& key);

    // The records of the kind, fetched at most once.
    OrvCore::CHostMetaDataQueryResult m_result;
    const OrvCore::CHostMetaData* m_current = nullptr;

  private:
    wxString m_hostRoot;
    bool m_fetched = false;
    int m_queryCount = 0;
};

// ---- the per-kind scanners (one source file each)

class CGroupIntegrityScanThread : public CHostMetaDataIntegrityScanThread
{
  public:
    static const char* const s_Trace;  // "orp.im.scanner.group"
    class CKeyMatch : public CHostMetaDataIntegrityScanThread::CKeyMatch
    {
      public:
        using CHostMetaDataIntegrityScanThread::CKeyMatch::CKeyMatch;
        wxString GetEntityType() const override { return CSqlGroupEntitySet::EntityType(); }
        bool EntityKeysAreCaseSensitive() const override;
    };

    CGroupIntegrityScanThread(const OrvCore::CDom& dom, CSqlSubscan* subscan);
    wxString GetThreadName() const override { return wxT("CGroupIntegrityScanThread"); }
    CSqlEntitySet* CreateEntitySetObject() const override { return new CSqlGroupEntitySet; }

  protected:
    OrvCore::XMLObjectList* CreateEntitySetCollection() const override { return new CSqlGroupEntitySets; }
    wxString GetTraceMask() const override { return s_Trace; }
    bool GetHmdResult(OrvCore::CHostMetaDataQueryResult& result) const override;
    void PopulateAttributesOfInterest(const CSqlEntity& entity, const CSqlEntitySet& set,
                                      OrvCore::MapStringToInt64Set& attributes) const override;
    CHostMetaDataIntegrityScanThread::CKeyMatch& GetHmdKeyMatcher() override { return m_matcher; }

  private:
    CKeyMatch m_matcher;
};

class CInstalledSoftwareIntegrityScanThread : public CHostMetaDataIntegrityScanThread
{
  public:
    static const char* const s_Trace;  // "orp.im.scanner.instSW"
    class CKeyMatch : public CHostMetaDataIntegrityScanThread::CKeyMatch
    {
      public:
        using CHostMetaDataIntegrityScanThread::CKeyMatch::CKeyMatch;
        wxString GetEntityType() const override { return CSqlInstalledSoftwareEntitySet::EntityType(); }
        bool EntityKeysAreCaseSensitive() const override { return true; }
        // "manufacturer" and "name" on the record's own values.
        bool EntityMatchesFeature(const wxString& relativeKey, const wxString& fullKey, unsigned long handle,
                                  const OrvCore::XMLObjectList& allSets, const CSqlEntitySet& set,
                                  const CSqlIncludeExcludeFeature& feature,
                                  const CSqlIncludeExcludeFeatures& features,
                                  const CSqlIncludeExcludePatterns& patterns,
                                  const OrvCore::Int64Set& ids) const override;
    };

    CInstalledSoftwareIntegrityScanThread(const OrvCore::CDom& dom, CSqlSubscan* subscan);
    wxString GetThreadName() const override { return wxT("CInstalledSoftwareIntegrityScanThread"); }
    CSqlEntitySet* CreateEntitySetObject() const override { return new CSqlInstalledSoftwareEntitySet; }

  protected:
    OrvCore::XMLObjectList* CreateEntitySetCollection() const override
    {
        return new CSqlInstalledSoftwareEntitySets;
    }
    wxString GetTraceMask() const override { return s_Trace; }
    bool GetHmdResult(OrvCore::CHostMetaDataQueryResult& result) const override;
    void PopulateAttributesOfInterest(const CSqlEntity& entity, const CSqlEntitySet& set,
                                      OrvCore::MapStringToInt64Set& attributes) const override;
    CHostMetaDataIntegrityScanThread::CKeyMatch& GetHmdKeyMatcher() override { return m_matcher; }

  private:
    CKeyMatch m_matcher;
};

// Ports and processes share the renaming of user and group: the host's
// "userId"/"groupId" are the rule model's "user"/"group", the host's names
// their friendly forms.
class CUserGroupRenamingKeyMatch : public CHostMetaDataIntegrityScanThread::CKeyMatch
{
  public:
    using CHostMetaDataIntegrityScanThread::CKeyMatch::CKeyMatch;
    wxString MapHmdAttrToSiAttr(const wxString& hostAttributeName) const override;
};

class CPortIntegrityScanThread : public CHostMetaDataIntegrityScanThread
{
  public:
    static const char* const s_Trace;  // "orp.im.scanner.port"
    class CKeyMatch : public CUserGroupRenamingKeyMatch
    {
      public:
        using CUserGroupRenamingKeyMatch::CUserGroupRenamingKeyMatch;
        wxString GetEntityType() const override { return CSqlPortEntitySet::EntityType(); }
        bool EntityKeysAreCaseSensitive() const override { return true; }
        // "user", "group" (friendly forms), "path", "process".
        bool EntityMatchesFeature(const wxString& relativeKey, const wxString& fullKey, unsigned long handle,
                                  const OrvCore::XMLObjectList& allSets, const CSqlEntitySet& set,
                                  const CSqlIncludeExcludeFeature& feature,
                                  const CSqlIncludeExcludeFeatures& features,
                                  const CSqlIncludeExcludePatterns& patterns,
                                  const OrvCore::Int64Set& ids) const override;
    };

    CPortIntegrityScanThread(const OrvCore::CDom& dom, CSqlSubscan* subscan);
    wxString GetThreadName() const override { return wxT("CPortIntegrityScanThread"); }
    CSqlEntitySet* CreateEntitySetObject() const override { return new CSqlPortEntitySet; }

  protected:
    OrvCore::XMLObjectList* CreateEntitySetCollection() const override { return new CSqlPortEntitySets; }
    wxString GetTraceMask() const override { return s_Trace; }
    bool GetHmdResult(OrvCore::CHostMetaDataQueryResult& result) const override;
    void PopulateAttributesOfInterest(const CSqlEntity& entity, const CSqlEntitySet& set,
                                      OrvCore::MapStringToInt64Set& attributes) const override;
    CHostMetaDataIntegrityScanThread::CKeyMatch& GetHmdKeyMatcher() override { return m_matcher; }

  private:
    CKeyMatch m_matcher;
};

class CProcessIntegrityScanThread : public CHostMetaDataIntegrityScanThread
{
  public:
    static const char* const s_Trace;  // "orp.im.scanner.process"
    // Also the matcher of process start and end notifications.
    class CKeyMatch : public CUserGroupRenamingKeyMatch
    {
      public:
        using CUserGroupRenamingKeyMatch::CUserGroupRenamingKeyMatch;
        wxString GetEntityType() const override { return CSqlProcessEntitySet::EntityType(); }
        bool EntityKeysAreCaseSensitive() const override;
        // "user", "group" (friendly forms), "path", "commandLine".
        bool EntityMatchesFeature(const wxString& relativeKey, const wxString& fullKey, unsigned long handle,
                                  const OrvCore::XMLObjectList& allSets, const CSqlEntitySet& set,
                                  const CSqlIncludeExcludeFeature& feature,
                                  const CSqlIncludeExcludeFeatures& features,
                                  const CSqlIncludeExcludePatterns& patterns,
                                  const OrvCore::Int64Set& ids) const override;
    };
    // The process query as the scanner makes it (also for on-change notifications).
    static bool QueryProcesses(OrvCore::CHostMetaDataQueryResult& result, const wxString& root);

    CProcessIntegrityScanThread(const OrvCore::CDom& dom, CSqlSubscan* subscan);
    wxString GetThreadName() const override { return wxT("CProcessIntegrityScanThread"); }
    CSqlEntitySet* CreateEntitySetObject() const override { return new CSqlProcessEntitySet; }

  protected:
    OrvCore::XMLObjectList* CreateEntitySetCollection() const override { return new CSqlProcessEntitySets; }
    wxString GetTraceMask() const override { return s_Trace; }
    bool GetHmdResult(OrvCore::CHostMetaDataQueryResult& result) const override;
    void PopulateAttributesOfInterest(const CSqlEntity& entity, const CSqlEntitySet& set,
                                      OrvCore::MapStringToInt64Set& attributes) const override;
    CHostMetaDataIntegrityScanThread::CKeyMatch& GetHmdKeyMatcher() override { return m_matcher; }

  private:
    CKeyMatch m_matcher;
};

class CUserIntegrityScanThread : public CHostMetaDataIntegrityScanThread
{
  public:
    static const char* const s_Trace;  // "orp.im.scanner.user"
    class CKeyMatch : public CHostMetaDataIntegrityScanThread::CKeyMatch
    {
      public:
        using CHostMetaDataIntegrityScanThread::CKeyMatch::CKeyMatch;
        wxString GetEntityType() const override { return CSqlUserEntitySet::EntityType(); }
        bool EntityKeysAreCaseSensitive() const override;
        // Every feature names an attribute of the record; "group" is tested
        // on its friendly form (the group's name).
        bool EntityMatchesFeature(const wxString& relativeKey, const wxString& fullKey, unsigned long handle,
                                  const OrvCore::XMLObjectList& allSets, const CSqlEntitySet& set,
                                  const CSqlIncludeExcludeFeature& feature,
                                  const CSqlIncludeExcludeFeatures& features,
                                  const CSqlIncludeExcludePatterns& patterns,
                                  const OrvCore::Int64Set& ids) const override;
    };

    CUserIntegrityScanThread(const OrvCore::CDom& dom, CSqlSubscan* subscan);
    wxString GetThreadName() const override { return wxT("CUserIntegrityScanThread"); }
    CSqlEntitySet* CreateEntitySetObject() const override { return new CSqlUserEntitySet; }

  protected:
    OrvCore::XMLObjectList* CreateEntitySetCollection() const override { return new CSqlUserEntitySets; }
    wxString GetTraceMask() const override { return s_Trace; }
    bool GetHmdResult(OrvCore::CHostMetaDataQueryResult& result) const override;
    void PopulateAttributesOfInterest(const CSqlEntity& entity, const CSqlEntitySet& set,
                                      OrvCore::MapStringToInt64Set& attributes) const override;
    CHostMetaDataIntegrityScanThread::CKeyMatch& GetHmdKeyMatcher() override { return m_matcher; }

  private:
    CKeyMatch m_matcher;
};

// Fills the scanner and key-matcher slots of SetRow's entity type with
// Scanner and its CKeyMatch; true, for a static initialiser of the kind's
// source, which runs while the library loads.
template <class Scanner, class SetRow>
bool RegisterHostMetaDataScanner()
{
    if (CEntityType* type = EntityTypeSlots(SetRow::EntityType())) {
        type->createScanner = [](const OrvCore::CDom& dom) -> CIntegrityScanThread* {
            return new Scanner(dom, nullptr);
        };
        type->createKeyMatch = []() -> CSystemIntegrityKeyMatch* {
            return new typename Scanner::CKeyMatch();
        };
    }
    return true;
}

}  // namespace OrvPluginIm

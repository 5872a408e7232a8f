// The real-time view of the rules of one entity type: which entity sets of
// the type cover a changed key, decided without touching the database.
//
// CEntitySetInfo holds what matching needs of one set: the set row (owned by
// the type info's set list), its include/exclude features and patterns (each
// pattern compiled once) and the ids of its entries. CEntityTypeInfo owns the
// type's set list, its key matcher and one CEntitySetInfo per set that Init
// selects. Init reads si.db once; IsIncluded never does.
//
// The scope test of a hierarchical set agrees with the file and directory
// scanners' walk, so that whatever a scan records is included in real time
// and nothing a scan never records is: a key is in scope when it lies
// strictly below the set's search base (the base itself is never recorded,
// and "/opt/app" is not the base of "/opt/app-old"); with a base expression
// the walk starts at each directory directly below the search base that the
// expression matches, so a key is in scope when the directory of its first
// component below the base matches and the key lies below that directory.
//
// Threads: built and queried on one thread at a time (the owner serialises);
// IsIncluded is const and keeps no state between calls. Errors: Init lets the
// database wrapper's exceptions through to its caller.
#pragma once

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <memory>
#include <vector>

#include "core/Text.h"
#include "core/XMLObject.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/match/SystemIntegrityKeyMatch.h"

namespace OrvPluginIm {

class CEntitySetInfo
{
  public:
    explicit CEntitySetInfo(const CSqlEntitySet& set) : m_set(set) {}
    CEntitySetInfo(const CEntitySetInfo&) = delete;
    CEntitySetInfo& operator=(const CEntitySetInfo&) = delete;

    // Loads the set's features and patterns and the ids of its entries.
    void Init(wxSQLite3Database& db);

    const CSqlEntitySet& Set() const { return m_set; }
    const CSqlIncludeExcludeFeatures& Features() const { return m_features; }
    const CSqlIncludeExcludePatterns& Patterns() const { return m_patterns; }
    const OrvCore::Int64Set& Ids() const { return m_ids; }

  private:
    const CSqlEntitySet& m_set;
    CSqlIncludeExcludeFeatures m_features;
    CSqlIncludeExcludePatterns m_patterns;
    OrvCore::Int64Set m_ids;
};

typedef std::vector<std::unique_ptr<CEntitySetInfo>> CEntitySetInfoPtrList;

class CEntityTypeInfo
{
  public:
    // Takes ownership of both. sets may be null (a type info that includes
    // nothing); its rows are loaded by the caller or by LoadSets.
    CEntityTypeInfo(OrvCore::XMLObjectList* sets, CSystemIntegrityKeyMatch* keyMatch);
    ~CEntityTypeInfo();
    CEntityTypeInfo(const CEntityTypeInfo&) = delete;
    CEntityTypeInfo& operator=(const CEntityTypeInfo&) = delete;

    // Replaces the rows of the set list with every set of the matcher's type
    // in si.db, by entitySetId.
    void LoadSets(wxSQLite3Database& db);

    // Selects the sets to consult and loads their entries: every set when
    // onChangeEnabled is false, else those marked for real-time monitoring,
    // and with limitToScanRuleIds also every set of the rules of the newest
    // scan while it is still running.
    void Init(wxSQLite3Database& db, bool onChangeEnabled, bool limitToScanRuleIds = false);

    // Whether some selected set includes key; setIds receives the id of every
    // such set. reason (from -1) receives the unmatched reason of a miss.
    bool IsIncluded(const wxString& key, unsigned long handle, OrvCore::Int64Set& setIds, int& reason) const;
    bool IsIncluded(const wxString& key, unsigned long handle, OrvCore::Int64Set& setIds) const;

    // Whether some selected set could include a key at or below the
    // directory dir (its search base lies there, or dir lies in its scope
    // and one of its include entries may still match there). A miss may
    // cover a whole directory only when no type info can reach it.
    bool CanReachAtOrBelow(const wxString& dir) const;

    const CEntitySetInfoPtrList& SetInfos() const { return m_setInfos; }
    const OrvCore::XMLObjectList* Sets() const { return m_sets.get(); }
    const CSystemIntegrityKeyMatch* KeyMatch() const { return m_keyMatch.get(); }
    bool HasSets() const { return !m_setInfos.empty(); }

  private:
    // Scope of a key for a set: 0 in scope (relative receives the key below
    // the directory the walk starts from), else the unmatched reason of a
    // key out of scope (0 below no base, 2 rejected by the base expression).
    int Scope(const CSqlEntitySet& set, const wxString& key, wxString& relative) const;
    // Whether key starts with prefix at a separator boundary (or equals it
    // when orEqual), comparing case as the matcher says.
    bool StartsWithPath(const wxString& key, const wxString& prefix, bool orEqual) const;

    // Destroyed in reverse order: the set infos (they point into the set
    // list), the matcher, the set list.
    std::unique_ptr<OrvCore::XMLObjectList> m_sets;
    std::unique_ptr<CSystemIntegrityKeyMatch> m_keyMatch;
    CEntitySetInfoPtrList m_setInfos;
};

}  // namespace OrvPluginIm

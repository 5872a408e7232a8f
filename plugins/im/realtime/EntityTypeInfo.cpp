/*
 * Works out which entity sets of one entity type cover a changed key, using rows and entries
 * loaded ahead of time. LoadSets (or the caller) fills the owned set list, and Init then builds
 * one CEntitySetInfo per selected row. Each info holds a reference to its row, so the list must
 * not be reloaded while infos exist. IsIncluded runs each selected set through Scope and
 * StartsWithPath, then hands in-scope keys to the matcher's include/exclude test.
 * CanReachAtOrBelow answers the same question for a whole directory.
 */
#include "plugins/im/realtime/EntityTypeInfo.h"

#include <wx/filename.h>
#include <wx/regex.h>

#include "core/Log.h"

namespace OrvPluginIm {

namespace {
// This is the source tag of every trace written in this file.
const char* const kSource = "plugins/im/EntityTypeInfo";

// A default row, for its column names.
template <class TRow>
const TRow& NamesOf()
{
    // This is built once per row class and only used for GetAttributeName. SQL text therefore uses
    // the columns each row class declares.
    static const TRow row;
    return row;
}
}  // namespace

void CEntitySetInfo::Init(wxSQLite3Database& db)
{
    const wxString type = m_set.GetEntityType();
    CSystemIntegrityKeyMatch::GetFeatures(db, type, m_set.m_entitySetId, m_features);
    CSystemIntegrityKeyMatch::GetPatterns(db, type, m_set.m_entitySetId, m_patterns);
    // The entry ids are derived from the features and patterns just loaded, so they must be
    // fetched first.
    CSystemIntegrityKeyMatch::GetUniqueIncludeExcludeIds(m_features, m_patterns, m_ids);
}

CEntityTypeInfo::CEntityTypeInfo(OrvCore::XMLObjectList* sets, CSystemIntegrityKeyMatch* keyMatch)
    : m_sets(sets), m_keyMatch(keyMatch)
{
}

CEntityTypeInfo::~CEntityTypeInfo()
{
    // Infos go first because they reference rows owned by m_sets. The matcher and then the list
    // follow, the same order member destruction would use.
    m_setInfos.clear();
    m_keyMatch.reset();
    m_sets.reset();
}

void CEntityTypeInfo::LoadSets(wxSQLite3Database& db)
{
    // With no list or no matcher, nothing happens and the existing infos stay as they are.
    if (!m_sets || !m_keyMatch) return;
    // Infos are dropped before SQLLoad replaces the rows they reference.
    m_setInfos.clear();
    const CSqlEntitySet& names = NamesOf<CSqlEntitySet>();
    // The table name is the matcher's entity type followed by "Sets", read in entitySetId order.
    wxSQLite3ResultSet rows =
        db.ExecuteQuery(wxString::Format("SELECT * FROM [%sSets] ORDER BY [%s];", m_keyMatch->GetEntityType(),
                                         names.GetAttributeName(&names.m_entitySetId)));
    m_sets->SQLLoad(rows);
}

void CEntityTypeInfo::Init(wxSQLite3Database& db, bool onChangeEnabled, bool limitToScanRuleIds)
{
    const char* trace = CSystemIntegrityKeyMatch::s_Trace;
    ORV_TRACE(trace, kSource, "Init onChangeEnabled '%d' bLimitToScanRulesIdsi '%d'", onChangeEnabled ? 1 : 0,
              limitToScanRuleIds ? 1 : 0);
    // Infos are cleared before the null check. A failed Init therefore leaves no sets, and
    // IsIncluded then always returns false.
    m_setInfos.clear();
    if (!m_sets) {
        OrvCore::LogError(trace, "Invalid entity sets pointer");
        return;
    }
    OrvCore::Int64Set ruleFilter;
    if (limitToScanRuleIds) {
        const CSqlScan& scan = NamesOf<CSqlScan>();
        const CSqlScanIntegrityRuleId& ruleId = NamesOf<CSqlScanIntegrityRuleId>();
        wxSQLite3ResultSet newest = db.ExecuteQuery(
            wxString::Format("SELECT [%s],[%s] FROM [%s] ORDER BY [%s] DESC LIMIT 1;",
                             scan.GetAttributeName(&scan.m_scanId), scan.GetAttributeName(&scan.m_endTime),
                             CSqlScans::ElementName(), scan.GetAttributeName(&scan.m_scanId)));
        const bool loaded = newest.NextRow();
        ORV_TRACE(trace, kSource, "load_status '%d'", loaded ? 1 : 0);
        // A newest scan with a null endTime counts as still running. With no scans, or a finished
        // newest scan, ruleFilter stays empty and only onChange sets pass.
        if (loaded && newest.IsNull(1)) {
            wxSQLite3ResultSet rules = db.ExecuteQuery(wxString::Format(
                "SELECT [%s] FROM [%s] WHERE [%s]=%lld;", ruleId.GetAttributeName(&ruleId.m_integrityRuleId),
                CSqlScanIntegrityRuleIds::ElementName(), ruleId.GetAttributeName(&ruleId.m_scanId),
                newest.GetInt64(0).GetValue()));
            while (rules.NextRow()) ruleFilter.insert(rules.GetInt64(0).GetValue());
        }
    }
    for (OrvCore::XMLObject* child : m_sets->Children()) {
        const CSqlEntitySet& set = static_cast<const CSqlEntitySet&>(*child);
        ORV_TRACE(trace, kSource, "GetOnChange'%d'", set.m_onChange ? 1 : 0);
        // A set is skipped only when onChangeEnabled is set. For example, a set with m_onChange
        // false and rule 7 is kept when the running scan lists rule 7.
        if (onChangeEnabled && !set.m_onChange && !ruleFilter.count(set.m_integrityRuleId)) continue;
        std::unique_ptr<CEntitySetInfo> info(new CEntitySetInfo(set));
        info->Init(db);
        m_setInfos.push_back(std::move(info));
    }
}

bool CEntityTypeInfo::StartsWithPath(const wxString& key, const wxString& prefix, bool orEqual) const
{
    // An empty prefix never matches, even with orEqual.
    if (prefix.empty()) return false;
    const bool sensitive = m_keyMatch->EntityKeysAreCaseSensitive();
    if (key.length() < prefix.length()) return false;
    const wxString head = key.Left(prefix.length());
    if (sensitive ? head != prefix : head.CmpNoCase(prefix) != 0) return false;
    if (key.length() == prefix.length()) return orEqual;
    const wxString separator = m_keyMatch->GetEntityKeySeparator();
    if (separator.empty()) return true;
    // "/" as base, or a base written with its trailing separator.
    if (prefix.EndsWith(separator)) return true;
    // With separator "/" and prefix "/opt/app", the key "/opt/app/x" matches. "/opt/app-old" fails
    // because "-" follows the prefix.
    return key.Mid(prefix.length(), separator.length()) == separator;
}

int CEntityTypeInfo::Scope(const CSqlEntitySet& set, const wxString& key, wxString& relative) const
{
    // Non-hierarchical sets see the whole key as the relative name and are always in scope (-1).
    if (!set.HasHierarchicalNames()) {
        relative = key;
        return -1;
    }
    const wxString base = set.GetSearchBase();
    // A key outside the base, or equal to it, is out of scope with reason 0.
    if (!StartsWithPath(key, base, false)) return 0;
    const wxString separator = m_keyMatch->GetEntityKeySeparator();
    wxString below = key.Mid(base.length());
    if (below.StartsWith(separator)) below.Remove(0, separator.length());
    // For example, key "/opt/app/" with base "/opt/app" leaves nothing below the base, so the
    // result is 0.
    if (below.empty()) return 0;
    const wxRegEx* expression = set.GetSearchRegEx();
    if (set.GetSearchRegExText().empty()) {
        relative = below;
        return -1;
    }
    // The walk starts from each directory directly below the base that the
    // expression matches; an expression that does not compile walks nothing.
    const int cut = below.Find(separator);
    // An expression that fails to compile, or a key directly under the base with no further
    // separator, gives reason 2.
    if (!expression || cut == wxNOT_FOUND) return 2;
    // With base "/opt" and key "/opt/app/bin/x", below is "app/bin/x" and cut is 3. The expression
    // is then tested against "/opt/app", and relative becomes "bin/x".
    const wxString start = key.Left(key.length() - below.length() + cut);
    if (!expression->Matches(start)) return 2;
    relative = below.Mid(cut + separator.length());
    return relative.empty() ? 2 : -1;
}

bool CEntityTypeInfo::IsIncluded(const wxString& key, unsigned long handle, OrvCore::Int64Set& setIds,
                                 int& reason) const
{
    const char* trace = CSystemIntegrityKeyMatch::s_Trace;
    ORV_TRACE(trace, kSource, "Testing entity '%s'", key);
    ORV_TRACE(trace, kSource, "m_EntitySetInfo.size() '%d'", static_cast<int>(m_setInfos.size()));
    // reason starts at -1, and only out-of-scope sets or the matcher change it.
    CSystemIntegrityKeyMatch::SetUnmatchedReason(-1, reason);
    // The loop does not stop at the first hit, so every covering set id is collected. setIds is
    // not cleared, so ids already in it also make the result true.
    for (const auto& info : m_setInfos) {
        const CSqlEntitySet& set = info->Set();
        ORV_TRACE(trace, kSource, "Testing searchbase '%s'", set.GetSearchBase());
        wxString relative;
        const int outOfScope = Scope(set, key, relative);
        if (outOfScope >= 0) {
            ORV_TRACE(trace, kSource, "keyCanonicalPath %s relativeName is <%s>", key, relative);
            CSystemIntegrityKeyMatch::SetUnmatchedReason(outOfScope, reason);
            continue;
        }
        ORV_TRACE(trace, kSource, "Checkig EntityMatchesIncludeExcludes");
        if (m_keyMatch->EntityMatchesIncludeExcludes(key, relative, handle, *m_sets, set, info->Features(),
                                                     info->Patterns(), info->Ids(), reason))
            setIds.insert(set.m_entitySetId);
    }
    return !setIds.empty();
}

bool CEntityTypeInfo::IsIncluded(const wxString& key, unsigned long handle, OrvCore::Int64Set& setIds) const
{
    int reason = -1;
    // This overload discards the unmatched reason.
    return IsIncluded(key, handle, setIds, reason);
}

bool CEntityTypeInfo::CanReachAtOrBelow(const wxString& dir) const
{
    for (const auto& info : m_setInfos) {
        const CSqlEntitySet& set = info->Set();
        // Non-hierarchical sets are never counted as reaching a directory.
        if (!set.HasHierarchicalNames()) continue;
        const wxString base = set.GetSearchBase();
        // The set's walk starts at or below dir.
        if (StartsWithPath(base, dir, true) || dir.empty()) return true;
        // Otherwise dir must lie strictly below the base, or this set cannot reach it.
        if (!StartsWithPath(dir, base, false)) continue;
        // dir lies in the set's scope: only its include entries can rule it out.
        if (!set.GetSearchRegExText().empty()) return true;
        if (info->Ids().empty()) return true;
        const wxString relative = m_keyMatch->GetRelativeName(base, dir);
        for (long long id : info->Ids())
            if (m_keyMatch->EntityPotentiallyMatchesAll(id, relative, dir, info->Features(),
                                                        info->Patterns()))
                return true;
    }
    // The result is false only when no selected hierarchical set can reach dir.
    return false;
}

}  // namespace OrvPluginIm

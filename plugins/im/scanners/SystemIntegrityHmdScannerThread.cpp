// CHostMetaDataIntegrityScanThread: fetching the host records once per
// subscan, matching their keys per set, and copying their attributes.
#include "plugins/im/scanners/SystemIntegrityHmdScannerThread.h"

#include <wx/filename.h>

#include <cstdlib>

#include "core/Log.h"
#include "core/TimeUtil.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

namespace {
const char* const kSource = "plugins/im/SystemIntegrityHmdScannerThread";
const char* const kTraceStats = "orp.im.stats";
// Fetches of 100 msec or less are not traced: 100 is silent, 101 is traced.
const uint32_t kStatsMinMsec = 100;
}  // namespace

// Read once in the constructor.
const char* const CHostMetaDataIntegrityScanThread::s_RootSetting = "orp.im.hostMetaDataRoot";

// ---- key matcher

bool CHostMetaDataIntegrityScanThread::CKeyMatch::FeatureIsCaseSensitive(
    const CSqlIncludeExcludeFeature& feature)
{
    switch (feature.m_caseSensitive) {
        case 0:
            return false;
        case 1:
            return true;
        default:
            // Any code other than 0 or 1 falls back to the platform's file-name rule, for example
            // a code of 2.
            return wxFileName::IsCaseSensitive(wxPATH_NATIVE);
    }
}

bool CHostMetaDataIntegrityScanThread::CKeyMatch::AttributeValueMatches(
    const wxString& name, const wxString& pattern, bool wildcard, bool useFriendly, bool caseSensitive,
    const OrvCore::CHostMetaData* record) const
{
    // Without a record, no feature can match.
    if (!record) return false;
    // When matching ignores case, the pattern is lower-cased once here and the text is lower-cased
    // below, so both sides reach WildcardMatches in one case.
    const wxString wanted = caseSensitive ? pattern : pattern.Lower();
    const OrvCore::CHostMetaDataAttribute* found = nullptr;
    wxString mapped;
    // Record names are mapped first, so the renaming of port and process matchers applies. The
    // first attribute whose mapped name equals name, ignoring case, wins. On a port record,
    // feature "user" finds host "userId" (mapped to "user"); with useFriendly it then looks for
    // mapped "userFriendly", which is host "user".
    for (const OrvCore::CHostMetaDataAttribute& attribute : record->GetAttributes()) {
        mapped = MapHmdAttrToSiAttr(attribute.GetName());
        if (mapped.CmpNoCase(name) == 0) {
            found = &attribute;
            break;
        }
    }
    // An attribute the record lacks never matches.
    if (!found) return false;
    if (useFriendly) {
        const wxString friendlyName = mapped + wxT("Friendly");
        const OrvCore::CHostMetaDataAttribute* friendly = nullptr;
        for (const OrvCore::CHostMetaDataAttribute& attribute : record->GetAttributes())
            if (MapHmdAttrToSiAttr(attribute.GetName()) == friendlyName) {
                friendly = &attribute;
                break;
            }
        // With useFriendly, a missing friendly sibling means no match. The plain value is not used
        // in its place.
        if (!friendly) return false;
        wxString text = friendly->Print(wxT(","));
        if (!caseSensitive) text.MakeLower();
        return wildcard ? WildcardMatches(wanted, text, caseSensitive) : text == wanted;
    }
    wxString text = found->Print(wxT(","));
    if (!caseSensitive) text.MakeLower();
    return wildcard ? WildcardMatches(wanted, text, caseSensitive) : text.CmpNoCase(wanted) == 0;
}

bool CHostMetaDataIntegrityScanThread::CKeyMatch::FeatureMatchesRecord(
    const CSqlIncludeExcludeFeature& feature, unsigned long handle, bool useFriendly) const
{
    // Feature conditions are always wildcard patterns. handle must be the address of a record in
    // m_result, as MatchSet passes it.
    return AttributeValueMatches(feature.m_name, feature.m_value, true, useFriendly,
                                 FeatureIsCaseSensitive(feature),
                                 reinterpret_cast<const OrvCore::CHostMetaData*>(handle));
}

// ---- scanner

CHostMetaDataIntegrityScanThread::CHostMetaDataIntegrityScanThread(const OrvCore::CDom& dom,
                                                                   CSqlSubscan* subscan)
    : CIntegrityScanThread(dom), m_hostRoot(wxT("/"))
{
    wxString root;
    // The root changes only when the setting exists and is non-empty; otherwise it stays "/".
    if (dom.Get(wxString::FromAscii(s_RootSetting), root) && !root.empty()) m_hostRoot = root;
    // The registered factory passes a null subscan, so the subscan is set only when one is given.
    if (subscan) SetSubscan(*subscan);
}

// m_fetched is set only after a successful query. A failed fetch is therefore attempted again on
// the next call, and each attempt adds to m_queryCount.
bool CHostMetaDataIntegrityScanThread::GetHmdResultIfNecessary()
{
    // An empty result is a valid answer (no records of the kind): it is not
    // fetched again either.
    if (m_fetched) return true;
    const uint32_t start = OrvCore::SystemTickCount();
    ++m_queryCount;
    // m_current points into m_result, so it is dropped before the result is cleared or refilled.
    m_result.Clear();
    m_current = nullptr;
    if (!GetHmdResult(m_result)) {
        // A failed query leaves no partial records behind.
        m_result.Clear();
        OrvCore::LogError(GetTraceMask(),
                          wxString::Format("Error fetching host data for %s objects.", GetEntityType()));
        return false;
    }
    m_fetched = true;
    // Unsigned subtraction survives a wrap of the tick counter: a start of 0xFFFFFFF0 and a now of
    // 0x10 give 32.
    const uint32_t elapsed = OrvCore::SystemTickCount() - start;
    if (m_traceStats && elapsed > kStatsMinMsec)
        ORV_TRACE(kTraceStats, kSource, "%u msec fetching host meta-data for %s objects.", elapsed,
                  GetEntityType());
    return true;
}

// Each set is matched against the same shared records. The matching keys of one set are inserted,
// the checkpoint and subscan are written, and all of it commits as one transaction.
bool CHostMetaDataIntegrityScanThread::MatchSet(const OrvCore::XMLObjectList& sets, const CSqlEntitySet& set,
                                                const CSqlIncludeExcludeFeatures& features,
                                                const CSqlIncludeExcludePatterns& patterns,
                                                const CSqlIntegrityRule& rule, int maxDepth,
                                                const OrvCore::Int64Set& includeExcludeIds)
{
    (void)maxDepth;
    const wxString type = GetEntityType();
    ORV_TRACE(GetTraceMask(), kSource, "MatchSet(): IntegrityRule {%lld:%s} %s {%lld}",
              rule.m_integrityRuleId, rule.m_identifier, type, set.m_entitySetId);
    // A set recorded before an interruption of this step is done: its rows
    // and the checkpoint naming it were committed together.
    if (!GetCheckpoint().empty() && CompareCheckpointInfoToEntity(StepMatchEntities, set, wxString()) >= 0) {
        ORV_TRACE(GetTraceMask(), kSource, "Set {%lld} was matched before the interruption",
                  set.m_entitySetId);
        return true;
    }
    // The records are fetched lazily, on the first set that needs them.
    if (!GetHmdResultIfNecessary()) return false;
    CSystemIntegrityKeyMatch* matcher = GetKeyMatcher();
    // The case rule is asked once per set and decides the canonical form of every key below.
    const bool caseSensitive = matcher->EntityKeysAreCaseSensitive();
    // The transaction covers the inserts and the checkpoint and subscan writes, so a resumed scan
    // never sees rows without their checkpoint.
    BeginTransactionIfNeeded();
    std::set<wxString> recorded;  // canonical keys of this set
    for (const OrvCore::CHostMetaData& record : m_result) {
        // Rolling back drops this set's rows. The checkpoint still names the previous set, so a
        // resume matches this set again.
        if (ShouldShutdown()) {
            RollbackTransaction();
            return false;
        }
        m_current = &record;
        const wxString& key = record.GetKey();
        int reason = -1;
        // Keys are not paths, so the relative key is empty. The handle is the record's address,
        // which FeatureMatchesRecord casts back. reason is not read afterwards.
        if (!matcher->EntityMatches(wxString(), key, reinterpret_cast<unsigned long>(&record), sets, set,
                                    features, patterns, includeExcludeIds, reason))
            continue;
        // Under case-insensitive keys, "Admin" and "admin" share the canonical "admin", so the
        // second one is skipped as a duplicate.
        const wxString canonical = caseSensitive ? key : key.Lower();
        if (!recorded.insert(canonical).second) {
            // Two records under one key would give two rows of one key, each
            // filled from the first record: keep the first only.
            OrvCore::LogWarning(GetTraceMask(),
                                wxString::Format("Duplicate %s key '%s' in set {%lld}; recorded once.", type,
                                                 key, set.m_entitySetId));
            continue;
        }
        ORV_TRACE(GetTraceMask(), kSource, "Including %s", key);
        CSqlEntity entity;
        entity.SetAttributeValue(&entity.m_entityType, type);
        entity.SetAttributeValue(&entity.m_entitySetId, set.m_entitySetId);
        entity.SetAttributeValue(&entity.m_integrityRuleId, rule.m_integrityRuleId);
        entity.SetAttributeValue(&entity.m_integrityRuleSeverity, rule.m_severity);
        entity.SetAttributeValue(&entity.m_keyCanonical, canonical);
        entity.SetAttributeValue(&entity.m_key, key);
        entity.SetAttributeValue(&entity.m_whenScanned, OrvCore::TimeNowMillis());
        InsertEntity(entity);
    }
    // Between sets no record is current; gathering later makes its own record current.
    m_current = nullptr;
    // The checkpoint is written inside the open transaction, so it commits together with this
    // set's rows.
    SetCheckpoint(wxString::Format("%lld", set.m_entitySetId));
    WriteSubscan();
    CommitTransaction();
    // Counted once the rows are durable: a set rolled back is matched again.
    for (size_t i = 0; i < recorded.size(); ++i) IncEntitiesTotalCount();
    return true;
}

bool CHostMetaDataIntegrityScanThread::OnGatherAttributeValues()
{
    // A resume that skipped every set of the match step reaches gathering without records, so they
    // are fetched here first.
    if (!GetHmdResultIfNecessary()) return false;
    return CIntegrityScanThread::OnGatherAttributeValues();
}

bool CHostMetaDataIntegrityScanThread::SetCurrentEntity(const wxString& key)
{
    CSystemIntegrityKeyMatch* matcher = GetKeyMatcher();
    // Keys are compared with the matcher's case rule, and the first equal record wins, just as
    // MatchSet keeps the first of duplicates.
    for (const OrvCore::CHostMetaData& record : m_result)
        if (matcher->CompareKeys(record.GetKey(), key) == 0) {
            m_current = &record;
            return true;
        }
    m_current = nullptr;
    OrvCore::LogError(GetTraceMask(), wxString::Format("Couldn't find %s with key %s in our list of objects.",
                                                       GetEntityType(), key));
    return false;
}

bool CHostMetaDataIntegrityScanThread::GatherAttributesWithResult(const wxString& key,
                                                                  EntityInfoList& entities)
{
    // Fast path: if the current record already has this key, the search is skipped. A non-null
    // m_current implies the records are loaded.
    if (m_current && GetKeyMatcher()->CompareKeys(m_current->GetKey(), key) == 0) {
        GatherAttributes(key, entities);
        return true;
    }
    if (!GetHmdResultIfNecessary()) return false;
    if (SetCurrentEntity(key)) {
        GatherAttributes(key, entities);
        return true;
    }
    // The object went away after it was matched: this scan has not seen it.
    for (const EntityInfo& info : entities) DeleteEntityVersion(info.entity->m_entityId);
    entities.clear();
    return true;
}

void CHostMetaDataIntegrityScanThread::GatherAttributes(const wxString& key, EntityInfoList& entities)
{
    ORV_TRACE(GetTraceMask(), kSource, "Gathering attributes for %s '%s' which appears in %u entity sets",
              GetEntityType(), key, static_cast<unsigned>(entities.size()));
    OrvCore::MapStringToInt64Set unordered;
    for (const EntityInfo& info : entities)
        if (info.set) PopulateAttributesOfInterest(*info.entity, *info.set, unordered);
    // Copying into a std::map hands GatherAttributesOfEntity the attribute names in sorted order.
    const std::map<wxString, OrvCore::Int64Set> attributes(unordered.begin(), unordered.end());
    // Clears the previous entity's data before this key's values are gathered.
    ClearEntityAttributeData();
    GatherAttributesOfEntity(key, attributes);
}

void CHostMetaDataIntegrityScanThread::RecordAttribute(const wxString& key, const wxString& attributeName,
                                                       const OrvCore::Int64Set& entityIds)
{
    (void)key;
    // With no current record, nothing is written.
    if (!m_current) return;
    const wxString name = TrimAttributeName(attributeName);
    CKeyMatch* matcher = dynamic_cast<CKeyMatch*>(GetKeyMatcher());
    if (!matcher) {
        OrvCore::LogError(
            GetTraceMask(),
            wxString::Format("Coding error - IM keyMatch object is NULL for class %s", GetEntityType()));
        // A scanner whose matcher is not a host-record CKeyMatch cannot map attribute names, so
        // the process stops here.
        std::abort();
    }
    const OrvCore::CHostMetaDataAttribute* value = nullptr;
    const OrvCore::CHostMetaDataAttribute* friendly = nullptr;
    const wxString friendlyName = name + wxT("Friendly");
    // One pass finds the first value and the first friendly sibling, comparing mapped names
    // exactly.
    for (const OrvCore::CHostMetaDataAttribute& attribute : m_current->GetAttributes()) {
        const wxString mapped = matcher->MapHmdAttrToSiAttr(attribute.GetName());
        if (!value && mapped == name) value = &attribute;
        if (!friendly && mapped == friendlyName) friendly = &attribute;
    }
    // A missing attribute writes nothing, while a missing friendly form is written as an empty
    // text.
    if (!value) return;
    WriteAttribute(name, value->Print(wxT(",")), friendly ? friendly->Print(wxT(",")) : wxString(), entityIds,
                   wxString());
}

// Ports and processes: the host's ids are the rule model's attributes, its names their friendly forms.
wxString CUserGroupRenamingKeyMatch::MapHmdAttrToSiAttr(const wxString& hostAttributeName) const
{
    // On these records, host "user" becomes "userFriendly" and host "userId" becomes "user"; the
    // same holds for group. Every other name goes through the base mapping.
    if (hostAttributeName == wxT("user")) return wxT("userFriendly");
    if (hostAttributeName == wxT("userId")) return wxT("user");
    if (hostAttributeName == wxT("group")) return wxT("groupFriendly");
    if (hostAttributeName == wxT("groupId")) return wxT("group");
    return CHostMetaDataIntegrityScanThread::CKeyMatch::MapHmdAttrToSiAttr(hostAttributeName);
}

}  // namespace OrvPluginIm

// Row classes of si.db: column declarations (in column order) and the
// post-processing of loaded include/exclude pattern rows.
#include "plugins/im/db/SqlRows.h"

#include <wx/tokenzr.h>

namespace OrvPluginIm {

using OrvCore::XMLAttr;

namespace {

// One instance of a row class per process, read-only after construction: the
// view rows take the names of their joined columns from it, so that every
// column name is declared by the row class of its table only.
template <class TRow>
const TRow& Prototype()
{
    // Built on first use, which C++ makes thread-safe for a function-local static, and never
    // deleted. References handed to the view constructors therefore stay valid for the whole
    // process, including during static destruction.
    static const TRow* row = new TRow();
    return *row;
}

}  // namespace

CSqlAttribute::CSqlAttribute()
{
    // Not a key: the writer assigns it (SystemIntegrityDbSchema.h).
    AddAttribute(wxT("attributeId"), &m_attributeId, 0);
    // Declaration order is column order, so a new column must be added where the table has it.
    // attributeId above is a plain column, not XMLAttr::Key, so inserting this row does not
    // overwrite m_attributeId.
    AddAttribute(wxT("entityId"), &m_entityId, 0);
    AddAttribute(wxT("name"), &m_name);
    AddAttribute(wxT("value"), &m_value);
    AddAttribute(wxT("friendlyValue"), &m_friendlyValue);
    AddAttribute(wxT("internalValue"), &m_internalValue);
}

CSqlChangeDetail::CSqlChangeDetail()
{
    AddAttribute(wxT("realtimeChangeId"), &m_realtimeChangeId, 0);
    AddAttribute(wxT("change"), &m_change, 0);
    AddAttribute(wxT("whenChangedFirst"), &m_whenChangedFirst, 0);
    AddAttribute(wxT("whenChangedLast"), &m_whenChangedLast, 0);
    AddAttribute(wxT("keyCanonicalOld"), &m_keyCanonicalOld);
    AddAttribute(wxT("user"), &m_user);
    AddAttribute(wxT("process"), &m_process);
}

// ---------------------------------------------------------------- Entitys

CSqlEntity::CSqlEntity()
{
    // XMLAttr::Key marks entityId as the table's key; the other Entitys columns are plain
    // attributes.
    AddAttribute(wxT("entityId"), &m_entityId, 0, XMLAttr::Key);
    AddAttribute(wxT("entityType"), &m_entityType);
    AddAttribute(wxT("entitySetId"), &m_entitySetId, 0);
    AddAttribute(wxT("integrityRuleId"), &m_integrityRuleId, 0);
    AddAttribute(wxT("integrityRuleSeverity"), &m_integrityRuleSeverity, 0);
    AddAttribute(wxT("keyCanonical"), &m_keyCanonical);
    AddAttribute(wxT("key"), &m_key);
    AddAttribute(wxT("whenScanned"), &m_whenScanned, 0);
    AddAttribute(wxT("attributeHash"), &m_attributeHash);
    AddAttribute(wxT("supercededBy"), &m_supercededBy, 0);
    AddAttribute(wxT("eventDropped"), &m_eventDropped, 0);
    // Registers the owned attribute list as a child, not as an attribute, so it gets no column of
    // its own.
    AddChild(&m_attributes);
    // These two are nulled after they are declared, because AddAttribute leaves every column
    // non-null at its default.
    SetAttributeNull(&m_attributeHash);
    SetAttributeNull(&m_supercededBy);
}

const std::string& CSqlEntity::PendingAttributeHash()
{
    // Allocated once and never freed, so the returned reference outlives static destruction.
    // Callers compare against it, as IsAttributeHashNull does, and must not modify it.
    static const std::string* pending = new std::string(20, '\0');
    return *pending;
}

void CSqlEntity::SetToDefaults()
{
    OrvCore::XMLObject::SetToDefaults();
    // The base reset puts every column back to its non-null default, so both null flags must be
    // set again after it, not before.
    SetAttributeNull(&m_attributeHash);
    SetAttributeNull(&m_supercededBy);
}

CSqlEntityAttribute::CSqlEntityAttribute()
{
    const CSqlAttribute& attribute = Prototype<CSqlAttribute>();
    // The names come from the Attributes row, so the view's columns cannot drift from that table.
    // entityId is not declared again: the inherited CSqlEntity columns already carry it as the
    // join column.
    AddAttribute(attribute.GetAttributeName(&attribute.m_attributeId), &m_attributeId, 0);
    AddAttribute(attribute.GetAttributeName(&attribute.m_name), &m_name);
    AddAttribute(attribute.GetAttributeName(&attribute.m_value), &m_value);
    AddAttribute(attribute.GetAttributeName(&attribute.m_friendlyValue), &m_friendlyValue);
    AddAttribute(attribute.GetAttributeName(&attribute.m_internalValue), &m_internalValue);
}

// ---------------------------------------------------------------- include/exclude entries

CSqlFeature::CSqlFeature()
{
    AddAttribute(wxT("includeExcludeId"), &m_includeExcludeId, 0);
    AddAttribute(wxT("name"), &m_name);
    AddAttribute(wxT("value"), &m_value);
    AddAttribute(wxT("caseSensitive"), &m_caseSensitive, 0);
}

CSqlIncludeExclude::CSqlIncludeExclude()
{
    AddAttribute(wxT("includeExcludeId"), &m_includeExcludeId, 0, XMLAttr::Key);
    AddAttribute(wxT("entityType"), &m_entityType);
    AddAttribute(wxT("entitySetId"), &m_entitySetId, 0);
    AddAttribute(wxT("exclude"), &m_exclude);
}

CSqlIncludeExcludeFeature::CSqlIncludeExcludeFeature()
{
    // includeExcludeId is not taken from IncludeExcludes: the inherited CSqlFeature columns
    // already declare it as the join column.
    const CSqlIncludeExclude& entry = Prototype<CSqlIncludeExclude>();
    AddAttribute(entry.GetAttributeName(&entry.m_entityType), &m_entityType);
    AddAttribute(entry.GetAttributeName(&entry.m_entitySetId), &m_entitySetId, 0);
    AddAttribute(entry.GetAttributeName(&entry.m_exclude), &m_exclude);
}

CSqlPattern::CSqlPattern()
{
    AddAttribute(wxT("includeExcludeId"), &m_includeExcludeId, 0);
    AddAttribute(wxT("pattern"), &m_pattern);
    AddAttribute(wxT("regExPattern"), &m_regExPattern);
    AddAttribute(wxT("caseSensitive"), &m_caseSensitive, 0);
}

CSqlIncludeExcludePattern::CSqlIncludeExcludePattern()
{
    const CSqlIncludeExclude& entry = Prototype<CSqlIncludeExclude>();
    AddAttribute(entry.GetAttributeName(&entry.m_entityType), &m_entityType);
    AddAttribute(entry.GetAttributeName(&entry.m_entitySetId), &m_entitySetId, 0);
    AddAttribute(entry.GetAttributeName(&entry.m_exclude), &m_exclude);
}

void CSqlIncludeExcludePattern::SetToDefaults()
{
    // The compiled expression and the components are derived from the columns, so a reset drops
    // them rather than recompiling. GetRegEx then returns null and GetPatternComponents returns an
    // empty list until the next read or copy.
    CSqlPattern::SetToDefaults();
    m_regEx.reset();
    m_components.clear();
}

bool CSqlIncludeExcludePattern::CopyFrom(const OrvCore::XMLObject& other)
{
    // If the base copy fails, the method returns false and leaves the derived state as it was. On
    // success, Prepare rebuilds the expression and the components from the copied columns.
    if (!CSqlPattern::CopyFrom(other)) return false;
    Prepare();
    return true;
}

void CSqlIncludeExcludePattern::OnSQLLoaded()
{
    // The loaded columns are in place only after the base call, so Prepare must follow it.
    CSqlPattern::OnSQLLoaded();
    Prepare();
}

void CSqlIncludeExcludePattern::ReadElement(const OrvCore::CXmlNode& element)
{
    // As for the SQL path, the derived state is rebuilt only after the base has read every
    // attribute from the element.
    CSqlPattern::ReadElement(element);
    Prepare();
}

bool CSqlIncludeExcludePattern::IsCaseSensitive(bool keysCaseSensitive) const
{
    // Code 0 gives false and code 1 gives true. Any other value, such as 2, returns the caller's
    // entity-type rule. For example, code 2 with keysCaseSensitive true gives true.
    switch (m_caseSensitive) {
        case 0:
            return false;
        case 1:
            return true;
        default:
            return keysCaseSensitive;
    }
}

void CSqlIncludeExcludePattern::Prepare()
{
    // The entity-type rule is computed from m_entityType, which the view supplies. For code 0 the
    // flags are wxRE_EXTENDED|wxRE_ICASE. For code 2 on a type with case-sensitive keys, the flags
    // are just wxRE_EXTENDED.
    const bool caseSensitive = IsCaseSensitive(EntityTypeKeysAreCaseSensitive(m_entityType));
    // The third argument is a label naming the row. For example, id 5 of a file set 3 gives
    // "pattern '...' of include/exclude 5 (file set 3)".
    m_regEx = CompileKeyRegEx(m_regExPattern, wxRE_EXTENDED | (caseSensitive ? 0 : wxRE_ICASE),
                              wxString::Format(wxT("pattern '%s' of include/exclude %lld (%s set %lld)"),
                                               m_pattern, m_includeExcludeId, m_entityType, m_entitySetId));
    // Cleared first, because Prepare runs on every read and copy; without this, the components
    // would pile up across calls.
    m_components.clear();
    // wxTOKEN_STRTOK drops empty tokens. For example, "/etc//x.conf" gives "etc" and "x.conf", and
    // a pattern of only slashes gives no components.
    wxStringTokenizer pieces(m_pattern, wxT("/"), wxTOKEN_STRTOK);
    while (pieces.HasMoreTokens()) m_components.push_back(pieces.GetNextToken());
}

// ---------------------------------------------------------------- events and rules

CSqlIntegrityEvent::CSqlIntegrityEvent()
{
    AddAttribute(wxT("entityType"), &m_entityType);
    AddAttribute(wxT("key"), &m_key);
    AddAttribute(wxT("description"), &m_description);
}

CSqlIntegrityRule::CSqlIntegrityRule()
{
    // Drops the inherited id attribute, so the rule table has no id column. integrityRuleId takes
    // over as the key.
    RemoveAttribute(&m_id);
    AddAttribute(wxT("integrityRuleId"), &m_integrityRuleId, 0, XMLAttr::Key);
}

// ---------------------------------------------------------------- real-time changes

CSqlRealtimeChange::CSqlRealtimeChange()
{
    AddAttribute(wxT("realtimeChangeId"), &m_realtimeChangeId, 0, XMLAttr::Key);
    AddAttribute(wxT("entityType"), &m_entityType);
    AddAttribute(wxT("keyCanonical"), &m_keyCanonical);
    AddAttribute(wxT("entitySetIds"), &m_entitySetIds);
}

CSqlRealtimeChangeDetail::CSqlRealtimeChangeDetail()
{
    // realtimeChangeId is not taken from ChangeDetails: the inherited CSqlRealtimeChange columns
    // already declare it as the join column.
    const CSqlChangeDetail& detail = Prototype<CSqlChangeDetail>();
    AddAttribute(detail.GetAttributeName(&detail.m_change), &m_change, 0);
    AddAttribute(detail.GetAttributeName(&detail.m_whenChangedFirst), &m_whenChangedFirst, 0);
    AddAttribute(detail.GetAttributeName(&detail.m_whenChangedLast), &m_whenChangedLast, 0);
    AddAttribute(detail.GetAttributeName(&detail.m_keyCanonicalOld), &m_keyCanonicalOld);
    AddAttribute(detail.GetAttributeName(&detail.m_user), &m_user);
    AddAttribute(detail.GetAttributeName(&detail.m_process), &m_process);
}

// ---------------------------------------------------------------- scans

CSqlScan::CSqlScan()
{
    AddAttribute(wxT("scanId"), &m_scanId, 0, XMLAttr::Key);
    AddAttribute(wxT("startTime"), &m_startTime, 0);
    AddAttribute(wxT("endTime"), &m_endTime, 0);
    AddAttribute(wxT("startingHighestExistingEntityId"), &m_startingHighestExistingEntityId, 0);
    AddAttribute(wxT("endingHighestExistingEntityId"), &m_endingHighestExistingEntityId, 0);
    AddAttribute(wxT("incrementalScan"), &m_incrementalScan);
    // These two are left NULL for a scan that is still running; the base defaults would make them
    // 0.
    SetAttributeNull(&m_endTime);
    SetAttributeNull(&m_endingHighestExistingEntityId);
}

void CSqlScan::SetToDefaults()
{
    // As for Entitys: the base reset restores non-null defaults, so the two columns are re-nulled
    // after it.
    OrvCore::XMLObject::SetToDefaults();
    SetAttributeNull(&m_endTime);
    SetAttributeNull(&m_endingHighestExistingEntityId);
}

CSqlScanEntitySetId::CSqlScanEntitySetId()
{
    AddAttribute(wxT("scanId"), &m_scanId, 0);
    AddAttribute(wxT("entityType"), &m_entityType);
    AddAttribute(wxT("entitySetId"), &m_entitySetId, 0);
}

CSqlScanIntegrityRuleId::CSqlScanIntegrityRuleId()
{
    AddAttribute(wxT("scanId"), &m_scanId, 0);
    AddAttribute(wxT("integrityRuleId"), &m_integrityRuleId, 0);
}

CSqlSubscan::CSqlSubscan()
{
    AddAttribute(wxT("subscanId"), &m_subscanId, 0, XMLAttr::Key);
    AddAttribute(wxT("scanId"), &m_scanId, 0);
    AddAttribute(wxT("startTime"), &m_startTime, 0);
    AddAttribute(wxT("endTime"), &m_endTime, 0);
    AddAttribute(wxT("entityType"), &m_entityType);
    AddAttribute(wxT("numEntitiesDeleted"), &m_numEntitiesDeleted, 0);
    AddAttribute(wxT("scanStep"), &m_scanStep);
    AddAttribute(wxT("checkpointInfo"), &m_checkpointInfo);
    // endTime and checkpointInfo start NULL; a later step fills them.
    SetAttributeNull(&m_endTime);
    SetAttributeNull(&m_checkpointInfo);
}

void CSqlSubscan::SetToDefaults()
{
    OrvCore::XMLObject::SetToDefaults();
    SetAttributeNull(&m_endTime);
    SetAttributeNull(&m_checkpointInfo);
}

}  // namespace OrvPluginIm

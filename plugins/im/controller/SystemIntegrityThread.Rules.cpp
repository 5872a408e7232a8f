// Rule persistence of the controller: one rule object flattened into the rule
// tables of si.db. Everything the scanners and the key matcher need later
// (search bases, expressions, monitor flags, operation filters, case codes)
// is computed here once and stored with the rows.
//
// The entity types are not listed here: the entity-type table gives them in
// storage order, with each type's rule list and set row. Nor are the monitor
// flags: each row class declares its "monitor..." columns, and an attribute
// name N selects the column "monitor" + N (compared without regard to case).
#include <memory>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "core/Text.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/stats/Statistics.h"
#include "plugins/im/model/EntitySets.h"
#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/model/IncludeExclude.h"
#include "plugins/im/model/IntegrityRules.h"

namespace OrvPluginIm {

namespace {

const char* const kSource = "plugins/im/SystemIntegrityThread";
const wxString kMonitorPrefix = wxT("monitor");

// Rule problems reported to the HUB (their field layouts are fixed by the
// HUB's templates).
enum RuleEvent
{
    // A text the rule names as a path cannot be used: a base (see
    // PopulateSearchBaseInfo) or a key pattern whose expression does not
    // compile. The HUB shows the text; a pattern's set and entry are still
    // stored, and such a pattern matches no key.
    kUnusablePath = 8004,
    kUnknownChildElements = 8005,
    kUnsupportedSetElements = 8006,
    kUnknownEntryAttributes = 8007,
    kUnsupportedEntryFeatures = 8008,
    kUnknownAttributeNames = 8009,
    kUnsupportedAttributeNames = 8010,
    kUnknownSetAttributes = 8011,
};

// The controller's connection; the rule writer is only called with si.db open.
wxSQLite3Database& RuleDb(OrvCore::CSqliteDatabase* db)
{
    if (db == nullptr || !db->IsOpen())
        throw wxSQLite3Exception(WXSQLITE_ERROR, wxT("the integrity database is not open"));
    return db->Db();
}

// The names, sorted so that a report is the same from run to run, joined by ",".
wxString JoinNames(const OrvCore::WxStringSet& names)
{
    wxString joined;
    for (const wxString& name : SortedNames(names)) {
        if (!joined.empty()) joined += wxT(',');
        joined += name;
    }
    return OrvCore::ReplaceBars(joined);
}

// Events 8005 and 8006: rule id, rule name, list.
void ReportRuleNames(CSystemIntegrityThread& controller, const CIntegrityRule& rule, int code,
                     const OrvCore::WxStringSet& names)
{
    if (names.empty()) return;
    controller.SetRuleWarning(true);
    controller.GetDom().DoAgentEventWrite(code, "%lld|%s|%s", rule.m_id, OrvCore::ReplaceBars(rule.m_name),
                                          JoinNames(names));
}

// Events 8007 to 8011: rule id, rule name, set table, list.
void ReportSetNames(CSystemIntegrityThread& controller, const CIntegrityRule& rule, int code,
                    const CSqlEntitySet& setRow, const OrvCore::WxStringSet& names)
{
    if (names.empty()) return;
    controller.SetRuleWarning(true);
    controller.GetDom().DoAgentEventWrite(code, "%lld|%s|%s|%s", rule.m_id, OrvCore::ReplaceBars(rule.m_name),
                                          setRow.GetTableName(), JoinNames(names));
}

// Event 8004 for a key pattern whose expression does not compile: rule id,
// rule name, the pattern as written ("${" broken up, as for bases, so that
// the HUB's templates do not expand it).
void ReportUnusablePattern(CSystemIntegrityThread& controller, const CIntegrityRule& rule,
                           const wxString& pattern)
{
    controller.SetRuleWarning(true);
    wxString patternText = OrvCore::ReplaceBars(pattern);
    patternText.Replace("${", wxString("$") + wxUniChar(0xA0) + "{");
    controller.GetDom().DoAgentEventWrite(kUnusablePath, "%lld|%s|%s", rule.m_id,
                                          OrvCore::ReplaceBars(rule.m_name), patternText);
}

// The case-sensitivity code of an entry's "caseSensitive" text: 0 "false",
// 1 "true" (either in any case), 2 anything else (the entity type decides).
int CaseSensitivityCode(const wxString& text)
{
    if (text.IsSameAs(wxT("false"), false)) return 0;
    if (text.IsSameAs(wxT("true"), false)) return 1;
    return 2;
}

// The boolean member of row behind each of its "monitor..." columns, in
// declaration order (a file row: the directory flags, then the file flags).
std::vector<std::pair<wxString, bool*>> MonitorColumns(CSqlEntitySet& row)
{
    std::vector<std::pair<wxString, bool*>> columns;
    for (size_t i = 0; i < row.GetAttributeCount(); ++i) {
        const OrvCore::XMLObject::Attribute& attribute = row.GetAttributeAt(i);
        const wxString& name = attribute.decl->name;
        if (attribute.decl->type != OrvCore::XMLAttrType::Bool || !name.StartsWith(kMonitorPrefix) ||
            name.length() == kMonitorPrefix.length())
            continue;
        columns.emplace_back(name, static_cast<bool*>(attribute.field));
    }
    return columns;
}

// Clears every monitor column of row, then sets the ones that the attributes
// to monitor name, counting each set flag in the statistics. Names that
// select no column are ignored: they were reported as unknown or
// unsupported when the rule was read.
void SetMonitorFlags(CSqlEntitySet& row, const OrvCore::WxStringSet& attributes)
{
    const wxString entityType = row.GetEntityType();
    for (const auto& column : MonitorColumns(row)) {
        bool* flag = column.second;
        row.SetAttributeValue(flag, false);
        const wxString attributeName = column.first.Mid(kMonitorPrefix.length());
        for (const wxString& name : attributes) {
            if (!name.IsSameAs(attributeName, false)) continue;
            *flag = true;
            IncEntityAttributeMetric(entityType, name);
            break;
        }
    }
}

// The attributes to monitor of a set, with "contents" replaced by the hash
// names it stands for (only file sets may select "contents"; no row has a
// column of that name).
OrvCore::WxStringSet AttributesWithContents(const CEntitySet& set, const wxString& contentShortHandMapping)
{
    OrvCore::WxStringSet attributes;
    set.GetAttributes().GetAttributesToMonitor(attributes);
    if (attributes.erase(wxT("contents")) > 0) AddStringsToSet(contentShortHandMapping, attributes);
    return attributes;
}

// Stores every set of one type in the rule, each with a new row of the
// type's table; a set whose population fails is skipped.
void StoreSets(CSystemIntegrityThread& controller, const CIntegrityRule& rule, const CEntityType& type)
{
    const OrvCore::XMLObjectList* sets = type.GetRuleSets(rule);
    if (sets == nullptr) return;
    for (const OrvCore::XMLObject* item : sets->Children()) {
        const CEntitySet* set = dynamic_cast<const CEntitySet*>(item);
        std::unique_ptr<CSqlEntitySet> row = CreateSqlEntitySet(type);
        if (set == nullptr || !row) continue;
        controller.PopulateEntitySet(rule, *set, *row);
    }
}

}  // namespace

void CSystemIntegrityThread::AddRuleToDb(const CIntegrityRule& rule)
{
    // Rule ids are 64-bit everywhere: the rule row and its set rows carry the same id.
    const long long ruleId = rule.m_id;
    ORV_TRACE(s_Trace, kSource, "AddRuleToDb(ruleId=%lld)", ruleId);
    wxSQLite3Database& db = RuleDb(GetDb());

    CSqlIntegrityRule ruleRow;
    ruleRow.SetAttributeValue(&ruleRow.m_integrityRuleId, ruleId);
    ruleRow.SetAttributeValue(&ruleRow.m_name, rule.m_name);
    ruleRow.SetAttributeValue(&ruleRow.m_allowOnChange, rule.m_allowOnChange);
    ruleRow.SetAttributeValue(&ruleRow.m_confidential, rule.m_confidential);
    ruleRow.SetAttributeValue(&ruleRow.m_hash, rule.m_hash);
    ruleRow.SetAttributeValue(&ruleRow.m_identifier, rule.m_identifier);
    ruleRow.SetAttributeValue(&ruleRow.m_severity, rule.m_severity);
    ruleRow.SetAttributeValue(&ruleRow.m_type, rule.m_type);
    ruleRow.SQLInsert(db, CSqlIntegrityRules::ElementName());
    untrackDeletedRuleStat(rule.m_name, ruleId);

    ReportRuleNames(*this, rule, kUnknownChildElements, rule.GetUnknownChildNames());
    ReportRuleNames(*this, rule, kUnsupportedSetElements, rule.GetUnsupportedSetNames());

    // The table's order: files first, then directories and the host objects.
    for (const CEntityType* type : EntityTypes()) {
        // Registry, service and WQL sets are never stored: nothing here scans them.
        if (!type->IsStored()) continue;
        // A VMsafe guest scans files only (through the sibling module).
        if (IsVmsafeGuest() && type->Name() != CSqlFileEntitySet::EntityType()) continue;
        StoreSets(*this, rule, *type);
    }
}

bool CSystemIntegrityThread::PopulateEntitySet(const CIntegrityRule& rule, const CEntitySet& set,
                                               CSqlEntitySet& row)
{
    wxSQLite3Database& db = RuleDb(GetDb());
    // Files and directories: the base comes first, and a base that cannot be
    // used drops the set before anything of it is stored or counted.
    const CFileOrDirSet* pathSet = dynamic_cast<const CFileOrDirSet*>(&set);
    CSqlDirectoryEntitySet* pathRow = dynamic_cast<CSqlDirectoryEntitySet*>(&row);
    if (pathSet != nullptr && pathRow != nullptr) {
        if (!PopulateSearchBaseInfo(
                rule, pathSet->m_base, true, true, *pathRow, &CSqlDirectoryEntitySet::SetDirectory,
                &CSqlDirectoryEntitySet::SetDirectorySearchBase, &CSqlDirectoryEntitySet::SetDirectoryRegEx))
            return false;
        pathRow->SetAttributeValue(&pathRow->m_followLinks, pathSet->m_followLinks);
        pathRow->SetAttributeValue(&pathRow->m_includeRemovable, pathSet->m_includeRemovable);
        pathRow->SetAttributeValue(&pathRow->m_operations, pathSet->GetOperations().GetTypes());
    }
    SetMonitorFlags(row, AttributesWithContents(set, GetContentShortHandMapping()));

    row.SetAttributeValue(&row.m_integrityRuleId, rule.m_id);
    row.SetAttributeValue(&row.m_onChange, set.m_onChange && rule.m_allowOnChange);
    row.SQLInsert(db, row.GetTableName());
    ORV_TRACE(s_Trace, kSource, "stored %s row %lld of rule %lld", row.GetTableName(), row.m_entitySetId,
              rule.m_id);

    PopulateIncludeExcludes(rule, row, set.GetIncludes(), false);
    PopulateIncludeExcludes(rule, row, set.GetExcludes(), true);

    ReportSetNames(*this, rule, kUnknownAttributeNames, row, set.GetAttributes().GetUnknownAttributes());
    ReportSetNames(*this, rule, kUnsupportedAttributeNames, row,
                   set.GetAttributes().GetUnsupportedAttributes());
    ReportSetNames(*this, rule, kUnknownSetAttributes, row, set.GetUnhandledAttributes());
    return true;
}

void CSystemIntegrityThread::PopulateIncludeExcludes(const CIntegrityRule& rule, const CSqlEntitySet& setRow,
                                                     const OrvCore::XMLObjectList& entries, bool exclude)
{
    wxSQLite3Database& db = RuleDb(GetDb());
    const bool hierarchical = setRow.HasHierarchicalNames();
    for (const OrvCore::XMLObject* item : entries.Children()) {
        const CIncludeOrExclude* entry = dynamic_cast<const CIncludeOrExclude*>(item);
        if (entry == nullptr) continue;
        ReportSetNames(*this, rule, kUnknownEntryAttributes, setRow, entry->GetUnknownFeatures());
        ReportSetNames(*this, rule, kUnsupportedEntryFeatures, setRow, entry->GetUnsupportedFeatures());

        CSqlIncludeExclude row;
        row.SetAttributeValue(&row.m_entityType, setRow.GetEntityType());
        row.SetAttributeValue(&row.m_entitySetId, setRow.m_entitySetId);
        row.SetAttributeValue(&row.m_exclude, exclude);
        const long long id = row.SQLInsert(db, CSqlIncludeExcludes::ElementName());

        // Each unusable pattern is reported here, once per stored rule; the
        // matchers only log it when they read the row.
        auto store = [&](const wxString& pattern) {
            if (!PopulatePattern(id, pattern, entry->m_caseSensitive, hierarchical))
                ReportUnusablePattern(*this, rule, pattern);
        };
        if (!entry->m_key.empty()) store(entry->m_key);
        const CKeys& keys = entry->GetKeys();
        for (size_t i = 0; i < keys.GetCount(); ++i) store(keys.GetItem(i)->m_pattern);
        for (const auto& feature : entry->GetFeatures())
            PopulateFeature(id, feature.first, feature.second, entry->m_caseSensitive);
    }
}

bool CSystemIntegrityThread::PopulatePattern(long long includeExcludeId, const wxString& pattern,
                                             const wxString& caseSensitiveText, bool hierarchical)
{
    wxSQLite3Database& db = RuleDb(GetDb());
    const int code = CaseSensitivityCode(caseSensitiveText);
    CSqlPattern row;
    row.SetAttributeValue(&row.m_includeExcludeId, includeExcludeId);
    row.SetAttributeValue(&row.m_pattern, code == 0 ? pattern.Lower() : pattern);
    // The expression comes from the pattern as written; the matcher applies the case code.
    const wxString expression = PatternToRegEx(pattern, wxPATH_UNIX, false, hierarchical);
    row.SetAttributeValue(&row.m_regExPattern, expression);
    row.SetAttributeValue(&row.m_caseSensitive, code);
    row.SQLInsert(db, CSqlPatterns::ElementName());
    // Patterns of other types are compared as wildcard patterns, never compiled.
    return !hierarchical || KeyRegExCompiles(expression);
}

void CSystemIntegrityThread::PopulateFeature(long long includeExcludeId, const wxString& name,
                                             const wxString& value, const wxString& caseSensitiveText)
{
    wxSQLite3Database& db = RuleDb(GetDb());
    const int code = CaseSensitivityCode(caseSensitiveText);
    CSqlFeature row;
    row.SetAttributeValue(&row.m_includeExcludeId, includeExcludeId);
    row.SetAttributeValue(&row.m_name, name);
    row.SetAttributeValue(&row.m_value, code == 0 ? value.Lower() : value);
    row.SetAttributeValue(&row.m_caseSensitive, code);
    row.SQLInsert(db, CSqlFeatures::ElementName());
}

}  // namespace OrvPluginIm

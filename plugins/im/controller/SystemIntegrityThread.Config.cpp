// Configuration and rule changes of the controller: the tuning values of the
// agent configuration, the start-up check of the stored rules, and the
// processing that keeps si.db's rules in step with the configured ones.
//
// What the configuration's rules can be:
// - readable: an "IntegrityRules" element whose rules all have a distinct
//   positive id; they are compared with the stored rules and written back;
// - explicitly empty: no configuration, no "IntegrityRules" element, or an
//   empty one; integrity monitoring is switched off (OnDeactivated);
// - unreadable: a rule without a usable id, two rules with one id, or an
//   "IntegrityRules" element with elements but not a single rule. Such a
//   configuration is reported once (agent event 8012 and a log line naming the
//   problem) and changes nothing: the stored rules and their baseline stay and
//   scanning goes on with them until a readable configuration arrives.
#include <openssl/evp.h>

#include <map>
#include <memory>

#include "core/Log.h"
#include "core/SqliteTransaction.h"
#include "core/Text.h"
#include "core/TimeUtil.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/db/SystemIntegrityDbSchema.h"
#include "plugins/im/model/EntitySets.h"
#include "plugins/im/model/IntegrityRules.h"
#include "plugins/im/realtime/RtimMissCache.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

namespace {

const char* const kSource = "plugins/im/SystemIntegrityThread";
const char* const kTraceStats = "orp.im.stats";
const wxChar* const kAgentConfiguration = wxT("/SecurityConfiguration/AgentConfiguration");
const wxChar* const kIntegrityRulesPath = wxT("/SecurityConfiguration/IntegrityRules");

// The rules of the configuration cannot be read: the problem's text.
constexpr int kEventRulesUnreadable = 8012;
// A rule's file set monitors md5: "%lld|%s" (rule id, rule name).
constexpr int kEventDeprecatedHash = 8017;
constexpr int kEventDeprecatedHashFips = 8018;

enum class RulesRead
{
    Rules,       // readable, at least one rule
    Empty,       // explicitly empty: switch integrity monitoring off
    Unreadable,  // keep everything as it is
};

wxString LineText(const OrvCore::CXmlNode& node)
{
    return node.line > 0 ? wxString::Format(wxT(" (line %d, column %d)"), node.line, node.column)
                         : wxString();
}

// Reads the configured rules into rules. error names the problem of an
// unreadable configuration; root receives the document read.
RulesRead ReadConfiguredRules(const OrvCore::CDom& dom, CIntegrityRules& rules, wxString& error,
                              std::shared_ptr<const OrvCore::CXmlNode>& root)
{
    rules.SetToDefaults();
    root = dom.ConfigRoot();
    if (!root || root->children.empty()) return RulesRead::Empty;
    const OrvCore::CXmlNode* element = root->Find(kIntegrityRulesPath);
    if (element == nullptr) return RulesRead::Empty;
    if (!rules.FromXML(*element)) {
        error = wxT("the IntegrityRules element") + LineText(*element) + wxT(" cannot be read");
        return RulesRead::Unreadable;
    }
    // The list reads the rule elements in document order: pair them up to
    // name the element of a bad id.
    std::vector<const OrvCore::CXmlNode*> elements;
    for (const auto& child : element->children) {
        if (child->name.IsSameAs(CIntegrityRule::ElementName(), false)) elements.push_back(child.get());
    }
    std::map<long long, size_t> seen;
    for (size_t i = 0; i < rules.GetCount(); ++i) {
        const CIntegrityRule& rule = *rules.GetItem(i);
        const OrvCore::CXmlNode* node = i < elements.size() ? elements[i] : nullptr;
        const wxString where = node ? LineText(*node) : wxString();
        if (!rule.AttributeWasParsed(&rule.m_id) || rule.m_id <= 0) {
            const wxString* id = node ? node->Attribute(wxT("id")) : nullptr;
            error =
                id ? wxString::Format(wxT("integrity rule %zu%s has the id \"%s\", which is not a positive "
                                          "number"),
                                      i + 1, where, *id)
                   : wxString::Format(wxT("integrity rule %zu%s has no id"), i + 1, where);
            return RulesRead::Unreadable;
        }
        auto inserted = seen.emplace(rule.m_id, i);
        if (!inserted.second) {
            error = wxString::Format(wxT("integrity rules %zu and %zu%s have the same id %lld"),
                                     inserted.first->second + 1, i + 1, where, rule.m_id);
            return RulesRead::Unreadable;
        }
    }
    if (rules.GetCount() > 0) return RulesRead::Rules;
    // Elements without a single rule among them are no explicit "no rules".
    if (!element->children.empty()) {
        const OrvCore::CXmlNode& first = *element->children.front();
        error = wxString::Format(wxT("the IntegrityRules element holds no IntegrityRule element but <%s>%s"),
                                 first.name, LineText(first));
        return RulesRead::Unreadable;
    }
    return RulesRead::Empty;
}

void LoadStoredRules(wxSQLite3Database& db, CSqlIntegrityRules& stored)
{
    wxSQLite3ResultSet rows =
        db.ExecuteQuery(wxString::Format(wxT("SELECT * FROM [%s];"), CSqlIntegrityRules::ElementName()));
    stored.SQLLoad(rows);
}

// The fields whose difference makes a stored rule a changed one.
bool RuleFieldsDiffer(const CIntegrityRule& stored, const CIntegrityRule& configured)
{
    return stored.m_hash != configured.m_hash || stored.m_allowOnChange != configured.m_allowOnChange ||
           stored.m_identifier != configured.m_identifier || stored.m_name != configured.m_name ||
           stored.m_severity != configured.m_severity;
}

wxSQLite3Database& ControllerDb(OrvCore::CSqliteDatabase* db)
{
    if (db == nullptr || !db->IsOpen())
        throw wxSQLite3Exception(WXSQLITE_ERROR, wxT("the integrity database is not open"));
    return db->Db();
}

// A decimal attribute of the agent configuration; false (value unchanged)
// when it is absent or not a number.
bool ReadDecimal(const OrvCore::CDom& dom, const wxChar* attribute, long long& value)
{
    wxString text;
    if (!dom.ConfigGetAttribute(kAgentConfiguration, attribute, text)) return false;
    long long parsed = 0;
    if (!text.ToLongLong(&parsed)) return false;
    value = parsed;
    return true;
}

}  // namespace

void CSystemIntegrityThread::UpdateSettingsFromConfig()
{
    OrvCore::CDom& dom = GetDom();
    wxString text;

    m_allowOnChange = false;
    if (dom.ConfigGetAttribute(kAgentConfiguration, wxT("systemIntegrityAllowOnChange"), text))
        m_allowOnChange = text == wxT("true");

    long long value = 5000;
    ReadDecimal(dom, wxT("systemIntegrityOnchangeBackoffMinMS"), value);
    m_onChangeBackoffMinMs = static_cast<int>(value);
    value = 30000;
    ReadDecimal(dom, wxT("systemIntegrityOnchangeBackoffMaxMS"), value);
    m_onChangeBackoffMaxMs = static_cast<int>(value);
    value = 5;
    ReadDecimal(dom, wxT("systemIntegrityFreeMbMin"), value);
    m_freeMbMin = static_cast<int>(value);
    value = 100;
    ReadDecimal(dom, wxT("systemIntegrityCPULimit"), value);
    m_cpuLimitPercent = static_cast<unsigned>(value);

    int eventMode = CIntegrityScanThread::EventModeNormalized;
    if (dom.ConfigGetAttribute(kAgentConfiguration, wxT("systemIntegrityEventMode"), text)) {
        ORV_TRACE(s_Trace, kSource, "UpdateSettingsFromConfig() ScanningEventMode wxVal=%s", text);
        long long mode = 0;
        if (text.ToLongLong(&mode)) {
            ORV_TRACE(s_Trace, kSource, "UpdateSettingsFromConfig() ScanningEventMode lVal=%lld", mode);
            if (mode == CIntegrityScanThread::EventModeDenormalized)
                eventMode = CIntegrityScanThread::EventModeDenormalized;
        }
        ORV_TRACE(s_Trace, kSource, "UpdateSettingsFromConfig() set ScanningEventMode to %d", eventMode);
    } else {
        ORV_TRACE(s_Trace, kSource,
                  "UpdateSettingsFromConfig() Could not find ScanningEventMode value, set to %d", eventMode);
    }
    CIntegrityScanThread::SetEventMode(eventMode);

    // Absent, the mapping is the default one ("sha1"), as for the other values.
    text.clear();
    dom.ConfigGetAttribute(kAgentConfiguration, wxT("contentShortHandMapping"), text);
    SetContentShortHandMapping(text);
}

void CSystemIntegrityThread::OnStartupConfigCheck()
{
    ORV_TRACE(s_Trace, kSource, "OnStartupConfigCheck()");
    OrvCore::CDom& dom = GetDom();
    if (dom.ConfigIsEmpty()) {
        OnDeactivated();
        return;
    }
    CIntegrityRules configured;
    wxString error;
    std::shared_ptr<const OrvCore::CXmlNode> root;
    switch (ReadConfiguredRules(dom, configured, error, root)) {
        case RulesRead::Empty:
            OnDeactivated();
            return;
        case RulesRead::Unreadable:
            ORV_TRACE(s_Trace, kSource, "Error parsing integrity rules");
            ReportUnreadableRules(root, error);
            return;
        case RulesRead::Rules:
            break;
    }
    // Runs before the loop, so database errors end here: the loop's first
    // pass processes the rules in any case.
    const CImStatus status = RunImOperation(wxT("OnStartupConfigCheck() error accessing si.db"), [&] {
        wxSQLite3Database& db = ControllerDb(GetDb());
        CSqlIntegrityRules stored;
        LoadStoredRules(db, stored);
        bool changed = stored.GetCount() != configured.GetCount();
        // A "contents" mapping other than the one the stored rules were built with.
        wxString storedMapping;
        if (GetSystemIntegrityDbSetting(db, kDbSettingContentShortHandMapping, storedMapping) &&
            storedMapping != GetContentShortHandMapping())
            changed = true;
        for (size_t i = 0; !changed && i < stored.GetCount(); ++i) {
            const CSqlIntegrityRule& row = *stored.Item(i);
            const CIntegrityRule* rule = nullptr;
            for (size_t j = 0; j < configured.GetCount() && rule == nullptr; ++j) {
                if (configured.GetItem(j)->m_id == row.m_integrityRuleId) rule = configured.GetItem(j);
            }
            changed = rule == nullptr || RuleFieldsDiffer(row, *rule);
        }
        if (changed) dom.Set("orp.im.bRulesChanged", true);
    });
    if (!status)
        dom.AgentEventWriteAndLog(status.GetEventCode(), OrvCore::LogLevel::Error, status.GetMessage());
}

void CSystemIntegrityThread::ReportUnreadableRules(const std::shared_ptr<const OrvCore::CXmlNode>& root,
                                                   const wxString& error)
{
    // One report per configuration document: start-up and the first rule
    // processing read the same one.
    if (root && m_unreadableRulesReported.lock() == root) return;
    m_unreadableRulesReported = root;
    GetDom().AgentEventWrite(kEventRulesUnreadable, OrvCore::ReplaceBars(error), OrvCore::LogLevel::Error);
    OrvCore::LogError(s_Trace,
                      wxString::Format(wxT("The integrity rules of the configuration cannot be read: %s. "
                                           "Integrity monitoring goes on with the stored rules."),
                                       error));
}

void CSystemIntegrityThread::OnRulesChanged()
{
    ORV_TRACE(s_Trace, kSource, "OnRulesChanged()");
    const uint32_t began = OrvCore::SystemTickCount();
    OrvCore::CDom& dom = GetDom();
    const wxString fieldMapping =
        m_contentShortHandMapping.empty() ? wxString("sha1") : m_contentShortHandMapping;
    UpdateSettingsFromConfig();

    CIntegrityRules configured;
    wxString error;
    std::shared_ptr<const OrvCore::CXmlNode> root;
    switch (ReadConfiguredRules(dom, configured, error, root)) {
        case RulesRead::Empty:
            OnDeactivated();
            return;
        case RulesRead::Unreadable:
            // Nothing changes, and the loop must not come back here at every
            // pass: the next configuration is processed when it arrives.
            ReportUnreadableRules(root, error);
            dom.SetNil("orp.im.bRulesChanged");
            dom.ConditionRaise("orp.im.configProcessed");
            return;
        case RulesRead::Rules:
            break;
    }

    wxSQLite3Database& db = ControllerDb(GetDb());
    OrvCore::CSqliteTransaction transaction(db, s_Trace, OrvCore::CSqliteTransaction::Immediate);
    // The stored rules were built with the mapping stored beside them (a
    // restart reads the configuration's new mapping before this runs); a
    // file from before the mapping was stored has none, and the mapping in
    // use until now stands in for it.
    wxString oldMapping;
    if (!GetSystemIntegrityDbSetting(db, kDbSettingContentShortHandMapping, oldMapping) || oldMapping.empty())
        oldMapping = fieldMapping;
    const wxString& newMapping = GetContentShortHandMapping();
    const bool mappingChanged = newMapping != oldMapping;

    std::map<long long, const CIntegrityRule*> byId;
    for (size_t i = 0; i < configured.GetCount(); ++i)
        byId[configured.GetItem(i)->m_id] = configured.GetItem(i);

    // Retire the changed and the removed rules.
    const bool keepNames = dom.GetWxString("uuid").empty();
    CSqlIntegrityRules stored;
    LoadStoredRules(db, stored);
    OrvCore::Int64Set retired, unchanged, written;
    for (size_t i = 0; i < stored.GetCount(); ++i) {
        CSqlIntegrityRule& row = *stored.Item(i);
        const long long id = row.m_integrityRuleId;
        auto found = byId.find(id);
        bool changed = false;
        if (found != byId.end()) {
            const CIntegrityRule& rule = *found->second;
            if (RuleFieldsDiffer(row, rule)) {
                ORV_TRACE(
                    s_Trace, kSource,
                    "Rule %lld changed: hash %s:%s, onChange %d:%d, ident %s:%s, severity %d:%d, name %s:%s",
                    id, row.m_hash, rule.m_hash, row.m_allowOnChange ? 1 : 0, rule.m_allowOnChange ? 1 : 0,
                    row.m_identifier, rule.m_identifier, row.m_severity, rule.m_severity, row.m_name,
                    rule.m_name);
                changed = true;
            } else if (RuleExpansionDiffers(rule)) {
                ORV_TRACE(s_Trace, kSource,
                          "Rule %lld changed: environment/registry variable expansion is different", id);
                changed = true;
            } else if (mappingChanged && RuleHashesDiffer(rule, oldMapping, newMapping)) {
                ORV_TRACE(s_Trace, kSource, "Rule %lld changed: content hashes are different", id);
                changed = true;
            }
            if (!changed) {
                unchanged.insert(id);
                continue;
            }
        }
        retired.insert(id);
        trackDeletedRuleStat(row.m_name, id);
        // The schema's delete triggers take the rule's set rows with it, and
        // their include/exclude, pattern and feature rows, before the rule
        // can be written again.
        row.SQLDelete(db, CSqlIntegrityRules::ElementName());
        if (keepNames) DeleteName(id);
        if (changed) written.insert(id);
    }

    if (!retired.empty()) {
        const CSqlEntity e;
        const wxString superceded = e.GetAttributeName(&e.m_supercededBy);
        const wxString list = OrvCore::toList(retired, wxT(','), true);
        ORV_TRACE(s_Trace, kSource, "Setting %s column to -1 in old entity records for rules %s.", superceded,
                  list);
        const uint32_t start = OrvCore::SystemTickCount();
        // Versions an interrupted scan had set to 0 (awaiting confirmation)
        // are current ones too.
        const long long count = MarkExistingEntitiesAsDeprecated(
            db, wxString::Format(wxT("([%s] ISNULL OR [%s]=0) AND [%s] IN %s"), superceded, superceded,
                                 e.GetAttributeName(&e.m_integrityRuleId), list));
        const uint32_t elapsed = OrvCore::SystemTickCount() - start;
        if (elapsed > 100 && OrvCore::LogTraceIsEnabled(kTraceStats))
            ORV_TRACE(kTraceStats, kSource, "%u msec to set the %s column to -1 in %lld old entity records",
                      elapsed, superceded, count);
    }

    // Write the new and changed rules.
    m_ruleWarning = false;
    const bool fips = EVP_default_properties_is_fips_enabled(nullptr) != 0;
    for (size_t i = 0; i < configured.GetCount(); ++i) {
        const CIntegrityRule& rule = *configured.GetItem(i);
        if (RuleHashesScan(rule)) {
            ORV_TRACE(s_Trace, kSource, "Rule %lld: %s has deprecated hash method.", rule.m_id, rule.m_name);
            dom.DoAgentEventWrite(fips ? kEventDeprecatedHashFips : kEventDeprecatedHash, "%lld|%s",
                                  rule.m_id, OrvCore::ReplaceBars(rule.m_name));
        }
        if (unchanged.count(rule.m_id) > 0) continue;
        AddRuleToDb(rule);
        written.insert(rule.m_id);
    }
    if (m_ruleWarning) dom.ConditionRaise("orv.HeartbeatNow");

    // The baseline request: the rules written, or all when every rule was.
    // A baseline still pending keeps what it was to cover (empty: all); a
    // list without a pending baseline is stale and goes.
    const bool baselinePending = dom.GET<bool>("orp.im.bNeedRebuildBaseline");
    OrvCore::Int64Set toScan;
    if (baselinePending) toScan = m_ruleIdsToScan;
    if (!written.empty()) {
        ORV_TRACE(s_Trace, kSource, "Need to Rebuild Baseline due to rules changed");
        if (written.size() == configured.GetCount() || (baselinePending && toScan.empty())) {
            toScan.clear();
        } else {
            toScan.insert(written.begin(), written.end());
        }
    }
    SetSystemIntegrityDbSetting(db, kDbSettingContentShortHandMapping, newMapping);
    transaction.Commit();

    m_ruleIdsToScan = toScan;
    if (!written.empty()) dom.Set("orp.im.bNeedRebuildBaseline", true);
    m_lastPseudoRealtimeEndTick = OrvCore::SystemTickCount();
    m_lastPseudoRealtimeSubscanCount = -1;
    if (keepNames) GetNames(dom);
    dom.SetNil("orp.im.bRulesChanged");
    dom.ConditionRaise("orp.im.configProcessed");
    ClearRTIMMisses();
    const uint32_t elapsed = OrvCore::SystemTickCount() - began;
    if (elapsed > 100 && OrvCore::LogTraceIsEnabled(kTraceStats))
        ORV_TRACE(kTraceStats, kSource, "%u msec to process integrity rule changes.", elapsed);
}

bool CSystemIntegrityThread::RuleExpansionDiffers(const CIntegrityRule& rule)
{
    // Sets whose base cannot be used are never stored: count only the ones
    // that would be stored now, or such a rule would count as changed at
    // every processing.
    auto storable = [&](const OrvCore::XMLObjectList& sets) {
        size_t count = 0;
        for (const OrvCore::XMLObject* item : sets.Children()) {
            const CFileOrDirSet* set = dynamic_cast<const CFileOrDirSet*>(item);
            if (set == nullptr) continue;
            const auto ignore = [](const wxString&) {};
            if (PopulateSearchBaseInfo(rule.m_id, rule.m_name, set->m_base, true, false, ignore, ignore,
                                       ignore))
                ++count;
        }
        return count;
    };
    if (rule.GetFileSets().GetCount() > 0 &&
        RuleExpansionDiffersFileOrDir(rule, storable(rule.GetFileSets()), CSqlFileEntitySets::ElementName()))
        return true;
    if (IsVmsafeGuest()) return false;
    return rule.GetDirSets().GetCount() > 0 &&
           RuleExpansionDiffersFileOrDir(rule, storable(rule.GetDirSets()),
                                         CSqlDirectoryEntitySets::ElementName());
}

bool CSystemIntegrityThread::RuleExpansionDiffersFileOrDir(const CIntegrityRule& rule, size_t setCount,
                                                           const wxString& setTableName)
{
    wxSQLite3Database& db = ControllerDb(GetDb());
    const CSqlDirectoryEntitySet columns;
    std::vector<std::pair<wxString, wxString>> rows;  // (directory, directorySearchBase)
    {
        wxSQLite3ResultSet result = db.ExecuteQuery(
            wxString::Format(wxT("SELECT [%s],[%s] FROM [%s] WHERE [%s]=%lld;"),
                             columns.GetAttributeName(&columns.m_directory),
                             columns.GetAttributeName(&columns.m_directorySearchBase), setTableName,
                             columns.GetAttributeName(&columns.m_integrityRuleId), rule.m_id));
        while (result.NextRow()) rows.emplace_back(result.GetAsString(0), result.GetAsString(1));
    }
    if (rows.size() != setCount) {
        ORV_TRACE(s_Trace, kSource, "Number of entity sets in rule %lld differs. DB had %d, XML has %d",
                  rule.m_id, static_cast<int>(rows.size()), static_cast<int>(setCount));
        return true;
    }
    const bool dos = CIntegrityScanThread::GetPathFormat(GetDom()) == wxPATH_DOS;
    for (const auto& row : rows) {
        wxString derived;
        const auto ignore = [](const wxString&) {};
        if (!PopulateSearchBaseInfo(
                rule.m_id, rule.m_name, row.first, false, false, ignore,
                [&](const wxString& base) { derived = base; }, ignore)) {
            ORV_TRACE(
                s_Trace, kSource,
                "Unable to populate search base for rule %lld. Assuming rule expansion could have changed.",
                rule.m_id);
            return true;
        }
        const bool same = dos ? derived.CmpNoCase(row.second) == 0 : derived == row.second;
        if (!same) {
            ORV_TRACE(s_Trace, kSource, "Search base after expansion for rule %lld differs: %s:%s", rule.m_id,
                      row.second, derived);
            return true;
        }
    }
    return false;
}

bool CSystemIntegrityThread::RuleHashesDiffer(const CIntegrityRule& rule, const wxString& oldMapping,
                                              const wxString& newMapping)
{
    if (RuleHashesDiffer(rule.GetFileSets(), oldMapping, newMapping)) return true;
    return !IsVmsafeGuest() && RuleHashesDiffer(rule.GetDirSets(), oldMapping, newMapping);
}

bool CSystemIntegrityThread::RuleHashesDiffer(const OrvCore::XMLObjectList& sets, const wxString& oldMapping,
                                              const wxString& newMapping)
{
    OrvCore::WxStringSet before, after;
    for (const OrvCore::XMLObject* item : sets.Children()) {
        const CEntitySet* set = dynamic_cast<const CEntitySet*>(item);
        if (set == nullptr) continue;
        OrvCore::WxStringSet names;
        set->GetAttributes().GetAttributesToMonitor(names);
        for (const wxString& monitored : names) {
            const wxString name = monitored.Lower();
            if (name == wxT("contents")) {
                AddStringsToSet(oldMapping, before);
                AddStringsToSet(newMapping, after);
            } else if (name == wxT("md5") || name == wxT("sha1") || name == wxT("sha256")) {
                before.insert(name);
                after.insert(name);
            }
        }
    }
    return before != after;
}

bool CSystemIntegrityThread::RuleHashesScan(const CIntegrityRule& rule)
{
    return RuleHashesScan(rule.GetFileSets());
}

bool CSystemIntegrityThread::RuleHashesScan(const OrvCore::XMLObjectList& sets)
{
    for (const OrvCore::XMLObject* item : sets.Children()) {
        const CEntitySet* set = dynamic_cast<const CEntitySet*>(item);
        if (set == nullptr) continue;
        OrvCore::WxStringSet names;
        set->GetAttributes().GetAttributesToMonitor(names);
        for (const wxString& name : names) {
            if (name.Lower() == wxT("md5")) return true;
        }
    }
    return false;
}

}  // namespace OrvPluginIm

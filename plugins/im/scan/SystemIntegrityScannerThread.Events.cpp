// CIntegrityScanThread: integrity events (normalized rows, denormalized JSON
// documents, CEF messages for syslog), the change description of an update
// and the operation filter of file and directory sets.
#include <cjson/cJSON.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/FileUtil.h"
#include "core/Log.h"
#include "core/SqliteStatement.h"
#include "core/Text.h"
#include "core/TimeUtil.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"

namespace OrvPluginIm {

namespace {

// Identifies this code in trace output.
const char* const kSource = "plugins/im/SystemIntegrityScannerThread";
const char* const kSysErrorComponent = "wx.sys_error";
// The event type under which the host routes the plugin's documents.
const char* const kEventChannelType = "im";
// A CEF message never exceeds this many bytes (a 64 KiB buffer with its terminator).
const size_t kSyslogBufferSize = 65536;
// The rule name in the CEF prefix is cut to this many bytes.
const size_t kMaxCefRuleName = 128;
// Signature id of events whose rule has no usable identifier.
const long kDefaultSignatureId = 30;

// Process-wide, so every scanner thread reads and writes the same event mode; an atomic, because
// threads set and read it without a lock.
std::atomic<int> s_eventMode{CIntegrityScanThread::EventModeNormalized};
// Guards s_lastEventId. Ids start at 1 in each process, because the counter starts at 0.
std::mutex s_eventIdMutex;
long long s_lastEventId = 0;

// The attributes whose stored values are file timestamps.
bool IsTimestampAttribute(const wxString& name)
{
    // Exactly these three attribute names are treated as timestamps when a change description is
    // built.
    return name == wxT("lastModified") || name == wxT("created") || name == wxT("lastAccessed");
}

// A stored file timestamp as milliseconds since 1970 in decimal text; other
// text unchanged.
wxString TimestampToJTimeText(const wxString& value)
{
    long long stamp = 0;
    // Text that does not parse as an integer, for example an empty value, is returned unchanged.
    if (!value.ToLongLong(&stamp)) return value;
    return wxString::Format("%lld", OrvCore::FileTimestampToJTime(stamp));
}

const char* ChangeWord(int change)
{
    // Codes 1 to 4 give the words that CheckOperationFilter searches for in a set's operations;
    // code 0 and every other code give "unknown".
    switch (change) {
        case 1:
            return "create";
        case 2:
            return "update";
        case 3:
            return "delete";
        case 4:
            return "rename";
        default:
            return "unknown";
    }
}

std::string Utf8(const wxString& text)
{
    return text.utf8_string();
}

// Adds the attribute array of one version under name: one object per row in
// name order, with "name", "value" and, when not empty, "friendlyValue".
// Throws wxSQLite3Exception when the rows cannot be read.
void AddAttributesInJson(wxSQLite3Statement& statement, const CSqlEntity& entity, const char* name,
                         cJSON* object, const wxString& trace)
{
    // A null array means cJSON could not allocate. Throwing lets the caller's catch discard the
    // whole document rather than send it incomplete.
    cJSON* array = cJSON_AddArrayToObject(object, name);
    if (!array) throw wxSQLite3Exception(WXSQLITE_ERROR, wxT("out of memory building the event"));
    OrvCore::CSqliteStatementUse use(statement);
    // Parameter 1 is the version's entity id, so the rows are the attributes of that one version.
    use->Bind(1, wxLongLong(entity.m_entityId));
    wxSQLite3ResultSet rows = use->ExecuteQuery();
    CSqlAttribute attribute;
    while (rows.NextRow()) {
        attribute.SQLLoad(rows);
        // A row without a name or without a value is left out of the array.
        if (attribute.m_name.empty() || attribute.m_value.empty()) {
            ORV_TRACE(trace, kSource, "there is not a pair of name and value, ignore it");
            continue;
        }
        wxString value = attribute.m_value;
        // Only these two names are converted here, so a stored lastAccessed value goes into the
        // JSON as stored.
        if (attribute.m_name == wxT("created") || attribute.m_name == wxT("lastModified"))
            value = TimestampToJTimeText(value);
        cJSON* item = cJSON_CreateObject();
        cJSON_AddItemToArray(array, item);
        cJSON_AddStringToObject(item, "name", Utf8(attribute.m_name).c_str());
        cJSON_AddStringToObject(item, "value", Utf8(value).c_str());
        if (!attribute.m_friendlyValue.empty())
            cJSON_AddStringToObject(item, "friendlyValue", Utf8(attribute.m_friendlyValue).c_str());
    }
}

wxSQLite3Statement& RequireStatement(wxSQLite3Statement* statement)
{
    // Throwing here lets a missing statement surface as a database error. Inside
    // ReportDenormalizedIntegrityEvent this is caught; in the other callers it propagates to their
    // callers.
    if (!statement)
        throw wxSQLite3Exception(WXSQLITE_ERROR, wxT("the scanner's statements are not prepared"));
    return *statement;
}

// Appends " <field>=<escaped value>".
void AppendField(std::string& out, const char* field, const wxString& value)
{
    // field carries its own leading space and "=", for example " suser=".
    out += field;
    out += OrvCore::CSyslogger::EscapeCEFExtension(Utf8(value));
}

// The rule name escaped for the CEF prefix, cut to at most max bytes without
// splitting an escape or a UTF-8 sequence.
std::string EscapedPrefixName(const wxString& name, size_t max)
{
    std::string out;
    // Each character is escaped on its own and then appended whole, so a cut always falls between
    // escapes. Once a piece does not fit, the rest of the name is dropped. For example, with max
    // 128, 127 bytes already written and a 2-byte escape next, the result stays at 127 bytes.
    for (wxString::const_iterator it = name.begin(); it != name.end(); ++it) {
        const std::string piece = OrvCore::CSyslogger::EscapeCEFPrefix(Utf8(wxString(*it)));
        if (out.size() + piece.size() > max) break;
        out += piece;
    }
    return out;
}

// Cuts escaped CEF text to at most max bytes at a UTF-8 character boundary,
// never between a backslash and the character it escapes.
void CutEscapedUtf8(std::string& text, size_t max)
{
    if (text.size() <= max) return;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    size_t backslashes = 0;
    while (backslashes < text.size() && text[text.size() - 1 - backslashes] == '\\') ++backslashes;
    // An odd run of trailing backslashes means the last one escaped a character that was cut off,
    // so it is removed too. For example, "ab\|" cut to 3 bytes is "ab\", which becomes "ab"; an
    // escaped backslash "\\" has an even run and is kept.
    if (backslashes % 2 == 1) text.pop_back();
}

}  // namespace

// ---------------------------------------------------------------- process-wide state

int CIntegrityScanThread::GetEventMode()
{
    const int mode = s_eventMode.load();
    ORV_TRACE(s_Trace, kSource, "GetEventMode() returning %d", mode);
    return mode;
}

void CIntegrityScanThread::SetEventMode(int mode)
{
    s_eventMode.store(mode);
}

long long CIntegrityScanThread::GetIntegrityEventId()
{
    std::lock_guard<std::mutex> lock(s_eventIdMutex);
    // The increment happens under the lock, so each caller in the process gets a distinct id: the
    // first call returns 1, the next 2.
    return ++s_lastEventId;
}

// ---------------------------------------------------------------- reporting

bool CIntegrityScanThread::ReportIntegrityEvent(const CSqlEntity* was, CSqlEntity* is, int status,
                                                long long ruleId, int change, long long time,
                                                const wxString& user, const wxString& process)
{
    // A time of 0 stands for "now".
    if (time == 0) time = OrvCore::TimeNowMillis();

    // The description decides whether an update is an event at all, in
    // either form, so it is computed before the form is chosen.
    wxString description;
    // Only an update that has both versions gets a description. Creates, deletes, renames and
    // one-sided updates always go on to be reported.
    if (change == CIntegrityEvent::ChangeUpdate && was && is) {
        int count = 0;
        if (!GetUpdatedEventDescription(*was, *is, description, count)) {
            // An update in which no monitored attribute changed is not reported in any form: no
            // row, no JSON and no syslog. The new version is marked as dropped, saved through the
            // update statement, and false is returned.
            is->SetAttributeValue(&is->m_eventDropped, 1LL);
            is->SQLUpdate(RequireStatement(GetStatement(StmtUpdateEntity)));
            ORV_TRACE(s_Trace, kSource,
                      "update of %s '%s' (entityId %lld) dropped: no monitored attribute changed",
                      is->m_entityType, is->m_key, is->m_entityId);
            return false;
        }
    }

    // Every mode other than the denormalized one writes a normalized row.
    if (GetEventMode() != EventModeDenormalized) {
        CSqlIntegrityEvent event;
        event.SetAttributeValue(&event.m_recorded, time);
        event.SetAttributeValue(&event.m_status, status);
        event.SetAttributeValue(&event.m_integrityRuleId, ruleId);
        event.SetAttributeValue(&event.m_change, change);
        if (user.empty())
            event.SetAttributeNull(&event.m_user);
        else
            event.SetAttributeValue(&event.m_user, user);
        if (process.empty())
            event.SetAttributeNull(&event.m_process);
        else
            event.SetAttributeValue(&event.m_process, process);
        event.SetAttributeNull(&event.m_wasEntity);
        event.SetAttributeNull(&event.m_isEntity);
        event.SetAttributeNull(&event.m_severity);
        // The fields start as NULL. The new version is applied after the old one, so when both
        // exist, the entity type and severity come from the new version.
        if (was) {
            event.SetAttributeValue(&event.m_wasEntity, was->m_entityId);
            event.SetAttributeValue(&event.m_entityType, was->m_entityType);
            event.SetAttributeValue(&event.m_severity, was->m_integrityRuleSeverity);
        }
        if (is) {
            event.SetAttributeValue(&event.m_isEntity, is->m_entityId);
            event.SetAttributeValue(&event.m_entityType, is->m_entityType);
            event.SetAttributeValue(&event.m_severity, is->m_integrityRuleSeverity);
        }
        event.SetAttributeNull(&event.m_description);
        // Any other change code leaves the key unset on the row.
        switch (change) {
            case CIntegrityEvent::ChangeUpdate:
                if (is) event.SetAttributeValue(&event.m_key, is->m_key);
                if (was && is) event.SetAttributeValue(&event.m_description, description);
                break;
            case CIntegrityEvent::ChangeCreate:
                if (is) event.SetAttributeValue(&event.m_key, is->m_key);
                break;
            case CIntegrityEvent::ChangeDelete:
                if (was) event.SetAttributeValue(&event.m_key, was->m_key);
                break;
            case CIntegrityEvent::ChangeRename:
                // For a rename the key reads "old -> new", and only when both versions exist.
                if (was && is) event.SetAttributeValue(&event.m_key, was->m_key + wxT(" -> ") + is->m_key);
                break;
            default:
                break;
        }
        ORV_TRACE(s_Trace, kSource, "ReportIntegrityEvent() producing normalized event (changeType %d)",
                  change);
        event.SQLInsert(GetDb()->Db(), RequireStatement(GetStatement(StmtInsertIntegrityEvent)));
    } else {
        // This path's result is not used; the syslog message below is still sent even if the JSON
        // document is abandoned.
        ReportDenormalizedIntegrityEvent(was, is, status, ruleId, change, time, user, process);
    }

    // Syslog is sent in both modes. Its description is empty except for updates that have both
    // versions.
    SyslogSend(was, is, status, ruleId, change, description, time, user, process);
    return true;
}

bool CIntegrityScanThread::ReportDenormalizedIntegrityEvent(const CSqlEntity* was, const CSqlEntity* is,
                                                            int /*status*/, long long ruleId, int change,
                                                            long long time, const wxString& user,
                                                            const wxString& process)
{
    if (time == 0) time = OrvCore::TimeNowMillis();
    cJSON* object = cJSON_CreateObject();
    // When allocation fails, nothing is produced: no event id is drawn, and the caller still goes
    // on to syslog.
    if (!object) return false;
    char* text = nullptr;
    try {
        // The event id is taken before anything can fail, so an abandoned document still uses up
        // its id.
        cJSON_AddStringToObject(object, "integrityEventId",
                                wxString::Format("%lld", GetIntegrityEventId()).utf8_str());
        cJSON_AddStringToObject(object, "eventTime", wxString::Format("%lld", time).utf8_str());
        cJSON_AddStringToObject(object, "eventType", "integrityMonitoring");
        // entityType comes from the scanner's own entity type, not from either version.
        cJSON_AddStringToObject(object, "entityType", Utf8(GetEntityType()).c_str());
        cJSON_AddStringToObject(object, "integrityRuleId", wxString::Format("%lld", ruleId).utf8_str());
        cJSON_AddStringToObject(object, "operationType", ChangeWord(change));
        if (!process.empty()) cJSON_AddStringToObject(object, "processName", Utf8(process).c_str());
        if (!user.empty()) cJSON_AddStringToObject(object, "user", Utf8(user).c_str());
        // Here the old version's severity wins when both exist, whereas the normalized row takes
        // the new one.
        const int severity = was ? was->m_integrityRuleSeverity : is ? is->m_integrityRuleSeverity : 0;
        cJSON_AddStringToObject(object, "severity", wxString::Format("%d", severity).utf8_str());
        wxString key;
        bool hasKey = true;
        switch (change) {
            case CIntegrityEvent::ChangeUpdate:
            case CIntegrityEvent::ChangeCreate:
                if (is) key = is->m_key;
                break;
            case CIntegrityEvent::ChangeDelete:
                if (was) key = was->m_key;
                break;
            case CIntegrityEvent::ChangeRename:
                // A rename that is missing one side still gets a key, for example " -> /new/path"
                // when there is no old version.
                key = (was ? was->m_key : wxString()) + wxT(" -> ") + (is ? is->m_key : wxString());
                break;
            default:
                // An unknown change code produces no "key" field.
                hasKey = false;
                break;
        }
        if (hasKey) cJSON_AddStringToObject(object, "key", Utf8(key).c_str());
        if (was) {
            cJSON_AddStringToObject(object, "wasKey", Utf8(was->m_key).c_str());
            cJSON_AddStringToObject(object, "wasFastHash",
                                    Utf8(OrvCore::toHexString(was->m_attributeHash)).c_str());
        }
        if (is) {
            cJSON_AddStringToObject(object, "isKey", Utf8(is->m_key).c_str());
            cJSON_AddStringToObject(object, "isFastHash",
                                    Utf8(OrvCore::toHexString(is->m_attributeHash)).c_str());
        }
        // A missing statement or an unreadable attribute row throws into the catch below. The
        // document is then freed and nothing is sent.
        wxSQLite3Statement& attributes = RequireStatement(GetStatement(StmtAttributesOfVersion));
        if (was) AddAttributesInJson(attributes, *was, "wasAttributes", object, s_Trace);
        if (is) AddAttributesInJson(attributes, *is, "isAttributes", object, s_Trace);
        // The printed text is a separate allocation. It outlives the object, which is deleted
        // next, and it is released with cJSON_free once it has been copied.
        text = cJSON_PrintUnformatted(object);
    } catch (const wxSQLite3Exception& e) {
        OrvCore::LogWarning(
            s_Trace,
            wxString::Format("json event abandoned: attributes could not be read: %s", e.GetMessage()));
        cJSON_Delete(object);
        return false;
    }
    cJSON_Delete(object);
    if (!text) {
        ORV_TRACE(s_Trace, kSource, "json serialization failed");
        return false;
    }
    std::string json(text);
    cJSON_free(text);
    ORV_TRACE(s_Trace, kSource, "json event, len=%lu string is: %s", static_cast<unsigned long>(json.size()),
              wxString::FromUTF8(json.c_str()));
    // false selects the JSON channels rather than syslog.
    QueueOutbound(false, std::move(json));
    return true;
}

// ---------------------------------------------------------------- change description

bool CIntegrityScanThread::GetUpdatedEventDescription(const CSqlEntity& was, const CSqlEntity& is,
                                                      wxString& description, int& count)
{
    description.clear();
    count = 0;
    wxString names;
    // Parameters 1 and 2 are the old and new versions. The rows of both versions come back
    // together.
    wxSQLite3Statement& statement = RequireStatement(GetStatement(StmtAttributesOfTwoVersions));
    OrvCore::CSqliteStatementUse use(statement);
    use->Bind(1, wxLongLong(was.m_entityId));
    use->Bind(2, wxLongLong(is.m_entityId));
    wxSQLite3ResultSet rows = use->ExecuteQuery();

    // Rows come ordered by name: each name forms a group of at most one row
    // per version.
    CSqlAttribute row, oldRow, newRow;
    bool haveRow = rows.NextRow();
    if (haveRow) row.SQLLoad(rows);
    while (haveRow) {
        const wxString name = row.m_name;
        bool hasOld = false, hasNew = false;
        // Consumes every row that has the current name. Only the first row from each version is
        // kept, and rows belonging to any other entity id are skipped.
        while (haveRow && row.m_name == name) {
            if (row.m_entityId == was.m_entityId && !hasOld) {
                oldRow.CopyFrom(row);
                hasOld = true;
            } else if (row.m_entityId == is.m_entityId && !hasNew) {
                newRow.CopyFrom(row);
                hasNew = true;
            }
            haveRow = rows.NextRow();
            if (haveRow) row.SQLLoad(rows);
        }
        const wxString empty;
        if (hasOld && hasNew) {
            // Equal values are not a change. The loop has already moved on to the next name, so
            // continue simply starts the next group.
            if (oldRow.m_value == newRow.m_value) continue;
            if (name == wxT("created")) {
                // A creation time is only reported when it moved forward
                // from a known value (a file system that re-reads an older
                // birth time is no change).
                if (oldRow.m_value.empty()) continue;
                long long oldTime = 0, newTime = 0;
                // Values are compared as numbers when both parse, and as text otherwise. For
                // example, old "100" and new "99" compare as 99 > 100, which is false, so nothing
                // is reported.
                const bool later = oldRow.m_value.ToLongLong(&oldTime) && newRow.m_value.ToLongLong(&newTime)
                                       ? newTime > oldTime
                                       : newRow.m_value > oldRow.m_value;
                if (!later) continue;
            }
            AppendChangeDetails(description, names, name, oldRow.m_value, oldRow.m_friendlyValue,
                                newRow.m_value, newRow.m_friendlyValue);
            ++count;
        } else if (hasNew) {
            // An attribute found only in the new version is reported as added, except group and
            // created, whose appearance alone is not reported.
            if (name == wxT("group") || name == wxT("created")) continue;
            AppendChangeDetails(description, names, name, empty, empty, newRow.m_value,
                                newRow.m_friendlyValue);
            ++count;
        } else if (hasOld) {
            // An attribute found only in the old version is reported as removed, with an empty new
            // value.
            AppendChangeDetails(description, names, name, oldRow.m_value, oldRow.m_friendlyValue, empty,
                                empty);
            ++count;
        }
    }
    if (count > 0)
        ORV_TRACE(s_Trace, kSource, "%s '%s' changed attributes: %s", is.m_entityType, is.m_key, names);
    // True only when at least one attribute was appended. ReportIntegrityEvent drops the update
    // when this is false.
    return count > 0;
}

void CIntegrityScanThread::AppendChangeDetails(wxString& description, wxString& names,
                                               const wxString& attributeName, const wxString& oldValue,
                                               const wxString& /*oldFriendly*/, const wxString& newValue,
                                               const wxString& /*newFriendly*/)
{
    // names is a comma list used only for the trace. The friendly values are not used in the
    // description.
    if (!names.empty()) names += wxT(",");
    names += attributeName;
    // All three timestamp attributes, including lastAccessed, are shown as milliseconds since 1970
    // before encoding.
    const bool timestamp = IsTimestampAttribute(attributeName);
    const wxString oldText = timestamp ? TimestampToJTimeText(oldValue) : oldValue;
    const wxString newText = timestamp ? TimestampToJTimeText(newValue) : newValue;
    if (!description.empty()) description += wxT("\n");
    // Each changed attribute adds a line "name:<base64 old>_<base64 new>", with lines separated by
    // "\n". Encoding the values keeps colons, underscores and newlines inside them from breaking
    // the format.
    description += attributeName + wxT(":") + OrvCore::toBase64String(oldText) + wxT("_") +
                   OrvCore::toBase64String(newText);
}

// ---------------------------------------------------------------- operation filter

bool CIntegrityScanThread::CheckOperationFilter(const OrvCore::XMLObjectList& sets, int change,
                                                const CSqlEntity* entity)
{
    // With no entity nothing is filtered.
    if (!entity) return false;
    const wxString word = ChangeWord(change);
    ORV_TRACE(s_Trace, kSource, "Check operation filter changeType %d, entitySetId %lld", change,
              entity->m_entitySetId);
    for (const OrvCore::XMLObject* item : sets.Children()) {
        // Children that are not directory entity sets are skipped.
        const CSqlDirectoryEntitySet* set = dynamic_cast<const CSqlDirectoryEntitySet*>(item);
        // Set ids are per set table: the set must be of the entity's type too.
        if (!set || set->m_entitySetId != entity->m_entitySetId) continue;
        if (set->GetEntityType() != entity->m_entityType) continue;
        // A matching set with no operations listed allows every change, so the search goes on to
        // the next child.
        if (set->m_operations.empty()) continue;
        ORV_TRACE(s_Trace, kSource, "matched operations %s", set->m_operations);
        // True means the entity's set lists operations and this change's word is not among them.
        // Find matches substrings, so "update" is also found inside a longer word.
        if (set->m_operations.Find(word) == wxNOT_FOUND) {
            ORV_TRACE(s_Trace, kSource, "OperationFilter changeType %s for key %s entitySetId %lld", word,
                      entity->m_key, set->m_entitySetId);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- syslog

long CIntegrityScanThread::SignatureId(long long ruleId, const wxString& identifier)
{
    // An empty identifier gets the default signature 30.
    if (identifier.empty()) return kDefaultSignatureId;
    const std::string text = Utf8(identifier);
    // Accepts an optional sign followed only by digits. For example, "12a", "-" or " 7" log a
    // warning and give 30.
    size_t digits = 0, start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    for (size_t i = start; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ++digits;
    if (digits == 0 || start + digits != text.size()) {
        OrvCore::LogWarning(s_Trace, wxString::Format("Identifier for SI rule (id=%lld) is not a number: %s",
                                                      ruleId, identifier));
        return kDefaultSignatureId;
    }
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // The sum must fit too.
    if (errno == ERANGE || (value > 999999 && value > LONG_MAX - 1000000)) {
        OrvCore::LogWarning(
            s_Trace, wxString::Format("Identifier for SI rule (id=%lld) is invalid: %s", ruleId, identifier));
        return kDefaultSignatureId;
    }
    // For example, "1234567" gives 2234567, "999999" stays 999999 and "-5" stays -5.
    if (value > 999999) value += 1000000;
    return value;
}

int CIntegrityScanThread::CefSeverity(const CSqlEntity* was, const CSqlEntity* is)
{
    // The new version's severity wins when both exist. Rule severities 1 to 4 map to CEF 3, 6, 8
    // and 10; any other value, or no version at all, maps to 9.
    const CSqlEntity* version = is ? is : was;
    if (!version) return 9;
    switch (version->m_integrityRuleSeverity) {
        case 1:
            return 3;
        case 2:
            return 6;
        case 3:
            return 8;
        case 4:
            return 10;
        default:
            return 9;
    }
}

const CIntegrityScanThread::EventRule* CIntegrityScanThread::GetEventRule(long long ruleId)
{
    // Rules are cached per scanner after their first lookup, found or not, so si.db is read at
    // most once per rule id.
    for (const EventRule& rule : m_eventRules)
        if (rule.ruleId == ruleId) return &rule;
    // Without a database the lookup fails and nothing is cached, so a later call tries again.
    if (!GetDb()) return nullptr;
    CSqlIntegrityRule row;
    row.SetAttributeValue(&row.m_integrityRuleId, ruleId);
    EventRule rule;
    rule.ruleId = ruleId;
    // A rule that is not in si.db (removed meanwhile) keeps an empty name and
    // the default signature.
    if (row.SQLLoad(GetDb()->Db(), CSqlIntegrityRules::ElementName())) {
        rule.name = row.m_name;
        rule.signatureId = SignatureId(ruleId, row.m_identifier);
    }
    m_eventRules.push_back(rule);
    return &m_eventRules.back();
}

bool CIntegrityScanThread::SyslogFormat(std::string& out, const CSqlEntity* was, const CSqlEntity* is,
                                        long long ruleId, int change, const wxString& description,
                                        const wxString& user, const wxString& process, int format)
{
    out.clear();
    const EventRule* rule = GetEventRule(ruleId);
    // With no rule the message is not built, and SyslogSend logs the failure.
    if (!rule) return false;
    m_syslog.AppendHeaderCEF(out);
    // The prefix continues with "signature|name|severity|" after the header.
    out += wxString::Format("%ld|", rule->signatureId).utf8_string();
    out += EscapedPrefixName(rule->name, kMaxCefRuleName);
    out += wxString::Format("|%d|", CefSeverity(was, is)).utf8_string();
    m_syslog.AppendHostIdentityCEF(out, format);

    // Formats below 2 name the key fname; format 2 and above use filePath.
    const char* const keyField = format < 2 ? " fname=" : " filePath=";
    std::string action;
    // Adds the acting user and process, each only when known, directly after the action verb.
    auto who = [&]() {
        if (!user.empty()) AppendField(action, " suser=", user);
        if (!process.empty()) AppendField(action, " sproc=", process);
    };
    switch (change) {
        case CIntegrityEvent::ChangeUpdate:
            action = "updated";
            who();
            if (was && is) AppendField(action, keyField, is->m_key);
            // msg is appended for every update, even when the description is empty.
            AppendField(action, " msg=", description);
            break;
        case CIntegrityEvent::ChangeCreate:
            action = "created";
            who();
            if (is) AppendField(action, keyField, is->m_key);
            break;
        case CIntegrityEvent::ChangeDelete:
            action = "deleted";
            who();
            if (was) AppendField(action, keyField, was->m_key);
            break;
        case CIntegrityEvent::ChangeRename:
            action = "renamed";
            who();
            if (was && is) {
                if (format >= 2) {
                    AppendField(action, " oldfilePath=", was->m_key);
                    AppendField(action, " filePath=", is->m_key);
                } else {
                    AppendField(action, " fname=", was->m_key);
                    action += " -> ";
                    // In the older formats the new key follows the arrow without a field name of
                    // its own.
                    action += OrvCore::CSyslogger::EscapeCEFExtension(Utf8(is->m_key));
                }
            }
            break;
        default:
            // An unknown change code carries no user, process or key.
            action = "unknown";
            break;
    }
    out += " act=";
    // When the prefix alone fills the buffer, the message is cut there and the action is dropped
    // entirely.
    if (out.size() >= kSyslogBufferSize - 1) {
        CutEscapedUtf8(out, kSyslogBufferSize - 1);
        return true;
    }
    // The action is cut to whatever room is left, so the whole message stays within 65535 bytes.
    // For example, a 65000-byte prefix leaves 535 bytes for the action.
    CutEscapedUtf8(action, kSyslogBufferSize - 1 - out.size());
    out += action;
    return true;
}

bool CIntegrityScanThread::SyslogSend(const CSqlEntity* was, const CSqlEntity* is, int /*status*/,
                                      long long ruleId, int change, const wxString& description,
                                      long long /*time*/, const wxString& user, const wxString& process)
{
    // A false UpdateConfig means nothing is sent. This is not reported as an error, so true is
    // returned.
    if (!m_syslog.UpdateConfig()) return true;
    // The key and word are built only when tracing is on, because they serve only the trace.
    if (OrvCore::LogTraceIsEnabled(s_Trace)) {
        wxString key;
        if (change == CIntegrityEvent::ChangeRename)
            key = (was ? was->m_key : wxString()) + wxT(" -> ") + (is ? is->m_key : wxString());
        else if (is)
            key = is->m_key;
        else if (was)
            key = was->m_key;
        const wxString word =
            change == CIntegrityEvent::ChangeRename ? wxString(wxT("Renamed")) : wxString(ChangeWord(change));
        ORV_TRACE(s_Trace, kSource, "SyslogSend() %s: %s", word, key);
    }
    m_syslog.Open();
    std::string message;
    // The message layout depends on the format of the configured syslog.
    if (!SyslogFormat(message, was, is, ruleId, change, description, user, process, m_syslog.GetFormat())) {
        OrvCore::LogError(s_Trace, wxT("CIntegrityScanThread::SyslogSend() - format failed"));
        return false;
    }
    QueueOutbound(true, std::move(message));
    return true;
}

// ---------------------------------------------------------------- outbound queue

void CIntegrityScanThread::QueueOutbound(bool syslog, std::string text)
{
    PendingEvent event;
    event.syslog = syslog;
    event.text = std::move(text);
    OrvCore::CSqliteDatabase* db = GetDb();
    // While si.db is inside a transaction, events are held. They are sent by FlushPendingEvents or
    // dropped by DiscardPendingEvents, so an event from a transaction that is rolled back never
    // leaves.
    if (db && db->IsInTransaction()) {
        m_pendingEvents.push_back(std::move(event));
    } else {
        SendOutbound(event);
    }
}

void CIntegrityScanThread::SendOutbound(const PendingEvent& event)
{
    if (event.syslog) {
        // The failure flag logs the first failure of each run of failures. Any successful send
        // clears it.
        if (m_syslog.Send(event.text.data(), event.text.size())) {
            m_syslogSendFailing = false;
        } else if (!m_syslogSendFailing) {
            // Logged once per run of failures: the sender counts every drop
            // and warns about them itself.
            m_syslogSendFailing = true;
            OrvCore::LogSysError(kSysErrorComponent, wxT("CIntegrityScanThread::SyslogSend() - send failed"),
                                 errno);
        }
        return;
    }
    OrvCore::CDom& dom = GetDom();
    // An event goes to every channel the host enables for "im", so the same document may be
    // written both over IoT and over heartbeat.
    if (dom.IsEventOverIoT(kEventChannelType) && !dom.IoTEventWrite(event.text.data(), event.text.size()))
        ORV_TRACE(s_Trace, kSource, "json event could not be written to Events DB");
    if (dom.IsEventOverHeartbeat(kEventChannelType) && !dom.EventWrite(event.text.data(), event.text.size()))
        ORV_TRACE(s_Trace, kSource, "json event could not be written to Events DB");
}

void CIntegrityScanThread::FlushPendingEvents()
{
    std::vector<PendingEvent> events;
    // The member is emptied before anything is sent, so each held event goes out once.
    events.swap(m_pendingEvents);
    for (const PendingEvent& event : events) SendOutbound(event);
}

void CIntegrityScanThread::DiscardPendingEvents()
{
    if (!m_pendingEvents.empty())
        ORV_TRACE(s_Trace, kSource, "discarding %lu events of a rolled-back transaction",
                  static_cast<unsigned long>(m_pendingEvents.size()));
    // Held events are dropped without being sent.
    m_pendingEvents.clear();
}

}  // namespace OrvPluginIm

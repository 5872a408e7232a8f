// CIntegrityScanThread: the real-time step (250000). The change records the
// on-change journal moved into si.db are turned into versions and events,
// one changed key at a time (see the contract in SystemIntegrityScannerThread.h).
//
// What a record's code asks for:
//   1 create  new versions                      (current versions of the key in the
//                                                record's sets are superseded)
//   2 update  new versions, current versions
//   3 delete  current versions
//   4 rename  new versions, current versions at the old key (and the versions
//             already at the new key, which the new ones replace)
//   -1000000  base change: the record's sets wait for the next incremental scan
// Only the last record of a key reads the entity's state from the system; the
// earlier ones get versions without attributes (placeholder digest), so that
// the history of the key keeps one version per record.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/Dom.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/TimeUtil.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SystemIntegrityDbSchema.h"
#include "plugins/im/match/SystemIntegrityKeyMatch.h"
#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

namespace {
const char* const kSource = "plugins/im/SystemIntegrityScannerThread";
const char* const kTraceStats = "orp.im.stats";
const int kBaseChange = -1000000;

wxSQLite3Statement& Prepared(wxSQLite3Statement* statement)
{
    if (!statement) throw wxSQLite3Exception(WXSQLITE_ERROR, wxT("scanner statement not prepared"));
    return *statement;
}

const char* ChangeWord(int change)
{
    switch (change) {
        case 1:
            return "Created";
        case 2:
            return "Updated";
        case 3:
            return "Deleted";
        case 4:
            return "Renamed";
        default:
            return "";
    }
}

// Appends the lines of text that list does not hold yet.
void AddDistinctLines(wxString& list, const wxString& text)
{
    if (text.empty()) return;
    wxArrayString have = wxSplit(list, wxT('\n'), 0);
    wxArrayString lines = wxSplit(text, wxT('\n'), 0);
    for (const wxString& line : lines) {
        if (line.empty() || have.Index(line) != wxNOT_FOUND) continue;
        if (!list.empty()) list += wxT('\n');
        list += line;
        have.Add(line);
    }
}
// Records a change of key (a rename: from oldKey) in the sets setIds, at the
// time and by the user and process of cause, as the journal records a
// notification (in the caller's transaction).
void AddRecord(wxSQLite3Database& db, const wxString& type, const wxString& key,
               const OrvCore::Int64Set& setIds, int code, const wxString& oldKey,
               const CSqlRealtimeChangeDetail& cause)
{
    CSqlRealtimeChange change;
    change.SetAttributeValue(&change.m_entityType, type);
    change.SetAttributeValue(&change.m_keyCanonical, key);
    change.SetAttributeValue(&change.m_entitySetIds, OrvCore::toList(setIds, wxT(','), true));
    change.SQLInsert(db, CSqlRealtimeChanges::ElementName());
    CSqlChangeDetail detail;
    detail.SetAttributeValue(&detail.m_realtimeChangeId, change.m_realtimeChangeId);
    detail.SetAttributeValue(&detail.m_change, code);
    detail.SetAttributeValue(&detail.m_whenChangedFirst, cause.m_whenChangedLast);
    detail.SetAttributeValue(&detail.m_whenChangedLast, cause.m_whenChangedLast);
    if (oldKey.empty())
        detail.SetAttributeNull(&detail.m_keyCanonicalOld);
    else
        detail.SetAttributeValue(&detail.m_keyCanonicalOld, oldKey);
    if (cause.IsAttributeNull(&cause.m_user))
        detail.SetAttributeNull(&detail.m_user);
    else
        detail.SetAttributeValue(&detail.m_user, cause.m_user);
    if (cause.IsAttributeNull(&cause.m_process))
        detail.SetAttributeNull(&detail.m_process);
    else
        detail.SetAttributeValue(&detail.m_process, cause.m_process);
    detail.SQLInsert(db, CSqlChangeDetails::ElementName());
}

// Records the creation of key in the sets setIds, caused by the change cause
// (in the caller's transaction).
void AddCreateRecord(wxSQLite3Database& db, const wxString& trace, const wxString& type, const wxString& key,
                     const OrvCore::Int64Set& setIds, const CSqlRealtimeChangeDetail& cause)
{
    AddRecord(db, type, key, setIds, 1, wxString(), cause);
    ORV_TRACE(trace, kSource, "%s '%s' moved into the scope of sets %s: recorded as created there", type, key,
              OrvCore::toList(setIds, wxT(','), true));
}
// True when the journal holds a rename, at or after the time when, of a
// directory above key (key begins with its old key and separator): an entry
// found gone after that rename is somewhere below the directory's new key.
bool AncestorRenamePending(wxSQLite3Database& db, const wxString& key, const wxString& separator,
                           long long when)
{
    if (separator.empty()) return false;
    const CSqlRealtimeChangeDetail row;
    wxSQLite3Statement select = db.PrepareStatement(wxString::Format(
        "SELECT [%s] FROM [%s] WHERE [%s]=4 AND [%s] IS NOT NULL AND [%s]>=?1;",
        row.GetAttributeName(&row.m_keyCanonicalOld), CSqlRealtimeChangeDetails::ElementName(),
        row.GetAttributeName(&row.m_change), row.GetAttributeName(&row.m_keyCanonicalOld),
        row.GetAttributeName(&row.m_whenChangedLast)));
    select.Bind(1, wxLongLong(when));
    wxSQLite3ResultSet rows = select.ExecuteQuery();
    while (rows.NextRow()) {
        wxString old = rows.GetAsString(0);
        while (old.length() > separator.length() && old.EndsWith(separator))
            old.RemoveLast(separator.length());
        if (!old.empty() && key.StartsWith(old + separator)) return true;
    }
    return false;
}
}  // namespace

// Changes (creates and updates) whose entry was gone when they were processed
// while the journal held no rename of a directory above them: the directory
// may have been renamed after the change with its rename still on the way
// from the monitor. The realtime scan of that rename (another scanner thread,
// later) records them again at their new keys. Kept in memory, per si.db, for
// a while: after a restart the start-up incremental scan finds such changes.
class CGoneChanges
{
  public:
    struct Change
    {
        wxString type, key;
        OrvCore::Int64Set setIds;
        int code = 0;
        long long when = 0;  // the change's whenChangedLast
        bool userNull = true, processNull = true;
        wxString user, process;
    };

    static CGoneChanges& Instance()
    {
        static CGoneChanges instance;
        return instance;
    }

    void Remember(const wxString& dbPath, Change change)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Expire();
        m_changes.push_back(Entry{dbPath, std::chrono::steady_clock::now(), std::move(change)});
        while (m_changes.size() > kMaxChanges) m_changes.pop_front();
    }

    // The changes of type below a directory ([lower, upper) of keys) made at
    // or before when. They stay: recording one again is harmless (its key is
    // read again), and a rename redone after a rollback finds them again.
    std::vector<Change> Below(const wxString& dbPath, const wxString& type, const wxString& lower,
                              const wxString& upper, long long when)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Expire();
        std::vector<Change> found;
        for (const Entry& e : m_changes)
            if (e.dbPath == dbPath && e.change.type == type && e.change.when <= when &&
                e.change.key.compare(lower) >= 0 && e.change.key.compare(upper) < 0)
                found.push_back(e.change);
        return found;
    }

  private:
    static constexpr size_t kMaxChanges = 10000;
    static constexpr std::chrono::minutes kKeptFor{10};
    struct Entry
    {
        wxString dbPath;
        std::chrono::steady_clock::time_point at;
        Change change;
    };
    void Expire()
    {
        const auto oldest = std::chrono::steady_clock::now() - kKeptFor;
        while (!m_changes.empty() && m_changes.front().at < oldest) m_changes.pop_front();
    }
    std::mutex m_mutex;
    std::deque<Entry> m_changes;
};

const std::string& CIntegrityScanThread::AttributeHashNull()
{
    static const std::string digest = [] {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_Digest("", 0, out, &size, EVP_sha1(), nullptr);
        return std::string(reinterpret_cast<const char*>(out), size);
    }();
    return digest;
}

bool CIntegrityScanThread::ParseIdList(const wxString& text, std::vector<long long>& ids)
{
    ids.clear();
    if (text.length() < 3 || text[0] != wxT('(') || text.Last() != wxT(')')) return false;
    const wxArrayString parts = wxSplit(text.Mid(1, text.length() - 2), wxT(','), 0);
    for (wxString part : parts) {
        part.Trim(true).Trim(false);
        long long id = 0;
        if (part.empty() || !part.ToLongLong(&id)) {
            ids.clear();
            return false;
        }
        ids.push_back(id);
    }
    return !ids.empty();
}

size_t CIntegrityScanThread::CondenseRecords(std::vector<std::unique_ptr<CSqlRealtimeChangeDetail>>& records)
{
    const size_t before = records.size();
    std::vector<std::unique_ptr<CSqlRealtimeChangeDetail>> kept;
    for (auto& record : records) {
        CSqlRealtimeChangeDetail* last = kept.empty() ? nullptr : kept.back().get();
        // A run of updates is one update; updates right after a create are
        // part of the create: the new entity is recorded once, as it is when
        // read, not as an empty version followed by an update from it.
        if (last && (last->m_change == ChangeUpdate || last->m_change == ChangeCreate) &&
            record->m_change == ChangeUpdate) {
            last->m_whenChangedFirst = std::min(last->m_whenChangedFirst, record->m_whenChangedFirst);
            last->m_whenChangedLast = std::max(last->m_whenChangedLast, record->m_whenChangedLast);
            wxString users = last->m_user, processes = last->m_process;
            AddDistinctLines(users, record->m_user);
            AddDistinctLines(processes, record->m_process);
            last->SetAttributeValue(&last->m_user, users);
            last->SetAttributeValue(&last->m_process, processes);
            continue;
        }
        if (record->m_change == ChangeUpdate || record->m_change == ChangeCreate) {
            // The first of a run: its own lists are made distinct too.
            wxString users, processes;
            AddDistinctLines(users, record->m_user);
            AddDistinctLines(processes, record->m_process);
            record->m_user = users;
            record->m_process = processes;
        }
        kept.push_back(std::move(record));
    }
    records.swap(kept);
    return before - records.size();
}

void CIntegrityScanThread::CondenseChangeRecords(
    std::vector<std::unique_ptr<CSqlRealtimeChangeDetail>>& records)
{
    const size_t before = records.size();
    const size_t removed = CondenseRecords(records);
    if (removed == 0) return;
    IncMetric(wxT("realtimeEventDroppedCondensing"), static_cast<int>(removed));
    ORV_TRACE(GetTraceMask(), kSource, "Condensed %u realtime changes down to %u",
              static_cast<unsigned>(before), static_cast<unsigned>(records.size()));
}

wxString CIntegrityScanThread::RenamedDescendantsQuery(const CSqlEntitySet& setRow)
{
    // The planner prefers the equalities of the supercededBy index to the
    // key range, and would walk every current version of the type.
    const CSqlEntity e;
    return wxString::Format(
        "SELECT * FROM [%s] INDEXED BY [%s] WHERE [%s]>=?1 AND [%s]<?2 AND [%s]=?3 AND [%s] IS NULL AND "
        "[%s] IN (SELECT [%s] FROM [%s] WHERE [%s]=1) ORDER BY [%s];",
        CSqlEntitys::ElementName(), SystemIntegrityEntityKeyIndexName(),
        e.GetAttributeName(&e.m_keyCanonical), e.GetAttributeName(&e.m_keyCanonical),
        e.GetAttributeName(&e.m_entityType), e.GetAttributeName(&e.m_supercededBy),
        e.GetAttributeName(&e.m_entitySetId), setRow.GetAttributeName(&setRow.m_entitySetId),
        setRow.GetTableName(), setRow.GetAttributeName(&setRow.m_onChange),
        e.GetAttributeName(&e.m_entityId));
}

// ---- the sets of a step

CIntegrityScanThread::RealtimeTypeSets& CIntegrityScanThread::GetRealtimeTypeSets(RealtimeStep& step,
                                                                                  const wxString& type)
{
    std::unique_ptr<RealtimeTypeSets>& slot = step.types[type];
    if (slot) return *slot;
    slot.reset(new RealtimeTypeSets);
    RealtimeTypeSets& types = *slot;
    types.type = type;
    types.sets = CreateSqlEntitySetList(type);
    const CEntityType* entry = FindEntityType(type);
    if (entry && entry->createKeyMatch) types.matcher.reset(entry->createKeyMatch());
    if (!types.sets) return types;
    std::unique_ptr<OrvCore::XMLObject> probe(types.sets->CreateListElement());
    const CSqlEntitySet* setRow = dynamic_cast<const CSqlEntitySet*>(probe.get());
    if (!setRow) return types;
    CSqlIntegrityRule rule;
    wxSQLite3ResultSet rows = GetConnection()->Db().ExecuteQuery(wxString::Format(
        "SELECT * FROM [%s] NATURAL JOIN [%s] ORDER BY [%s];", setRow->GetTableName(),
        CSqlIntegrityRules::ElementName(), setRow->GetAttributeName(&setRow->m_entitySetId)));
    const int severity = rows.FindColumnIndex(rule.GetAttributeName(&rule.m_severity));
    while (rows.NextRow()) {
        OrvCore::XMLObject* item = types.sets->CreateListElement();
        item->SQLLoad(rows);
        types.sets->Append(item);
        const CSqlEntitySet* set = static_cast<const CSqlEntitySet*>(item);
        types.byId[set->m_entitySetId] = set;
        if (severity >= 0 && !rows.IsNull(severity))
            step.severities[set->m_integrityRuleId] = rows.GetInt(severity);
    }
    return types;
}

bool CIntegrityScanThread::SetCoversKey(RealtimeTypeSets& types, const CSqlEntitySet& set,
                                        const wxString& key)
{
    if (!types.matcher) return false;
    if (!types.matcher->KeyPathMatchesSearchBase(key, set)) return false;
    RealtimeTypeSets::Entries& entries = types.entries[set.m_entitySetId];
    if (!entries.features) {
        entries.features.reset(new CSqlIncludeExcludeFeatures);
        entries.patterns.reset(new CSqlIncludeExcludePatterns);
        wxSQLite3Database& db = GetConnection()->Db();
        CSystemIntegrityKeyMatch::GetFeatures(db, types.type, set.m_entitySetId, *entries.features);
        CSystemIntegrityKeyMatch::GetPatterns(db, types.type, set.m_entitySetId, *entries.patterns);
        CSystemIntegrityKeyMatch::GetUniqueIncludeExcludeIds(*entries.features, *entries.patterns,
                                                             entries.ids);
    }
    int reason = -1;
    return types.matcher->EntityMatches(set.GetSearchBase(), key, static_cast<unsigned long>(-1), *types.sets,
                                        set, *entries.features, *entries.patterns, entries.ids, reason);
}

// ---- the step

bool CIntegrityScanThread::OnProcessRealtimeChanges()
{
    const wxString type = GetEntityType();
    // The distinct (key, set ids) pairs, by their latest change.
    std::vector<std::pair<wxString, wxString>> pairs;
    {
        OrvCore::CSqliteStatementUse use(Prepared(GetStatement(StmtChangedKeys)));
        use->Bind(1, type);
        wxSQLite3ResultSet rows = use->ExecuteQuery();
        std::set<std::pair<wxString, wxString>> seen;
        while (rows.NextRow()) {
            std::pair<wxString, wxString> pair(rows.GetAsString(0),
                                               rows.IsNull(1) ? wxString() : rows.GetAsString(1));
            if (seen.insert(pair).second) pairs.push_back(pair);
        }
    }
    RealtimeStep step;
    if (!pairs.empty()) {
        ORV_TRACE(GetTraceMask(), kSource, "Processing change records for %u different entities.",
                  static_cast<unsigned>(pairs.size()));
    }
    for (const auto& pair : pairs) {
        // Between keys: everything before is committed, everything after stays recorded.
        if (ShouldShutdown()) return true;
        RealtimeKeyResult result = RealtimeKeyResult::Done;
        int attempts = 0;
        const bool ok = RunEntityWithRetry(pair.first, [&] {
            // The sets are read again after a rollback: the failure may have been in reading them.
            if (attempts++ > 0) {
                step.types.clear();
                step.severities.clear();
            }
            result = ProcessRealtimeChanges(step, pair.first, pair.second);
        });
        if (!ok) return ShouldShutdown();
        if (result == RealtimeKeyResult::Stopped) {
            RollbackTransaction();
            return true;
        }
        if (result == RealtimeKeyResult::Failed) {
            RollbackTransaction();
            OrvCore::LogError(GetTraceMask(), wxString::Format("Failing scan of %s due to "
                                                               "GatherAttributesWithResult failure.",
                                                               type));
            return false;
        }
    }
    if (ShouldShutdown()) return true;
    CommitTransaction();
    StoreStep(StepPostProcessing);
    return true;
}

CIntegrityScanThread::RealtimeKeyResult CIntegrityScanThread::ProcessRealtimeChanges(
    RealtimeStep& step, const wxString& key, const wxString& entitySetIds)
{
    const uint32_t began = OrvCore::SystemTickCount();
    const wxString type = GetEntityType();
    RealtimeTypeSets& types = GetRealtimeTypeSets(step, type);

    // The records of this pair, in time order. Only their ids are removed at
    // the end: records moved in while the key is processed stay.
    std::vector<std::unique_ptr<CSqlRealtimeChangeDetail>> records;
    std::vector<long long> recordIds;
    {
        OrvCore::CSqliteStatementUse use(Prepared(GetStatement(StmtChangeDetailsOfKey)));
        use->Bind(1, type);
        use->Bind(2, key);
        wxSQLite3ResultSet rows = use->ExecuteQuery();
        while (rows.NextRow()) {
            std::unique_ptr<CSqlRealtimeChangeDetail> record(new CSqlRealtimeChangeDetail);
            record->SQLLoad(rows);
            const wxString ids =
                record->IsAttributeNull(&record->m_entitySetIds) ? wxString() : record->m_entitySetIds;
            if (ids != entitySetIds) continue;  // another pair of the key
            if (std::find(recordIds.begin(), recordIds.end(), record->m_realtimeChangeId) == recordIds.end())
                recordIds.push_back(record->m_realtimeChangeId);
            if (m_traceEnabled)
                ORV_TRACE(GetTraceMask(), kSource,
                          "RealtimeChange %s Key %s WhenChangedFirst %lld WhenChangedLast %lld",
                          ChangeWord(record->m_change), key, record->m_whenChangedFirst,
                          record->m_whenChangedLast);
            records.push_back(std::move(record));
        }
    }

    std::vector<long long> setIds;
    if (!ParseIdList(entitySetIds, setIds)) {
        OrvCore::LogWarning(
            GetTraceMask(),
            wxString::Format("Error parsing entitySetIds in realtime change records for %s %s", type, key));
        records.clear();
    }
    // The record's sets: those that exist and take part in real-time monitoring.
    std::vector<const CSqlEntitySet*> sets;
    for (long long id : setIds) {
        auto found = types.byId.find(id);
        if (found != types.byId.end() && found->second->m_onChange &&
            std::find(sets.begin(), sets.end(), found->second) == sets.end())
            sets.push_back(found->second);
    }

    CondenseChangeRecords(records);
    // A directory may be reported with a trailing separator; its versions
    // are recorded under the key the walk gives it, without one.
    const wxString entityKey = EntityKeyOfRecord(key);
    for (auto& record : records) {
        if (!record->IsAttributeNull(&record->m_keyCanonicalOld))
            record->m_keyCanonicalOld = EntityKeyOfRecord(record->m_keyCanonicalOld);
    }
    for (size_t i = 0; i < records.size(); ++i) {
        bool stopped = false;
        if (!ProcessRealtimeChange(step, entityKey, setIds, sets, *records[i], i + 1 == records.size(),
                                   stopped))
            return stopped ? RealtimeKeyResult::Stopped : RealtimeKeyResult::Failed;
        if (ShouldShutdown()) return RealtimeKeyResult::Stopped;
    }

    BeginTransactionIfNeeded();
    DeleteRealtimeChangeRows(recordIds, key);
    WriteSubscan();
    CommitTransaction();
    IncMetric(wxT("realtimeEventEntityProcessed"), static_cast<int>(records.size()));

    const uint32_t elapsed = OrvCore::SystemTickCount() - began;
    if (m_traceStats && elapsed > 100)
        ORV_TRACE(kTraceStats, kSource, "%u msec processing %d realtime change records for %s %s", elapsed,
                  static_cast<int>(records.size()), type, key);
    return RealtimeKeyResult::Done;
}

wxString CIntegrityScanThread::EntityKeyOfRecord(const wxString& key)
{
    CSystemIntegrityKeyMatch* matcher = GetKeyMatcher();
    const wxString separator = matcher ? matcher->GetEntityKeySeparator() : wxString();
    if (separator.empty()) return key;
    wxString trimmed = key;
    while (trimmed.length() > separator.length() && trimmed.EndsWith(separator))
        trimmed.RemoveLast(separator.length());
    return trimmed;
}

void CIntegrityScanThread::DeleteRealtimeChangeRows(const std::vector<long long>& ids, const wxString& key)
{
    // The schema removes a change's ChangeDetails rows with it. A row that
    // another scanner moved to a new key since it was loaded (the records
    // below a renamed directory) was not processed there: it stays.
    for (long long id : ids) {
        OrvCore::CSqliteStatementUse use(Prepared(GetStatement(StmtDeleteRealtimeChanges)));
        use->Bind(1, GetEntityType());
        use->Bind(2, key);
        use->Bind(3, wxLongLong(id));
        use->ExecuteUpdate();
    }
}

void CIntegrityScanThread::ReportRealtimeEvent(const OrvCore::XMLObjectList& sets, const CSqlEntity* was,
                                               CSqlEntity* is, int change,
                                               const CSqlRealtimeChangeDetail& record)
{
    const CSqlEntity* subject = was ? was : is;
    if (CheckOperationFilter(sets, change, subject)) return;
    const long long ruleId = subject->m_integrityRuleId;
    if (ReportIntegrityEvent(was, is, -1, ruleId, change, record.m_whenChangedFirst, record.m_user,
                             record.m_process))
        IncRuleCountStat(ruleId);
}

bool CIntegrityScanThread::ProcessRealtimeChange(RealtimeStep& step, const wxString& key,
                                                 const std::vector<long long>& setIds,
                                                 const std::vector<const CSqlEntitySet*>& sets,
                                                 const CSqlRealtimeChangeDetail& record, bool isLast,
                                                 bool& stopped)
{
    stopped = false;
    const wxString type = GetEntityType();
    RealtimeTypeSets& types = GetRealtimeTypeSets(step, type);
    const int code = record.m_change;
    const bool createNew = code == ChangeCreate || code == ChangeUpdate || code == ChangeRename;
    const bool loadCurrent = code == ChangeUpdate || code == ChangeDelete || code == ChangeRename;
    if (code >= ChangeCreate && code <= ChangeRename)
        ORV_TRACE(GetTraceMask(), kSource, "Processing %s %s %s", ChangeWord(code), type, key);
    else if (code < 0)
        ORV_TRACE(GetTraceMask(), kSource, "Processing BaseChanged %s %s", type, key);
    auto inRecord = [&](long long setId) {
        for (const CSqlEntitySet* set : sets)
            if (set->m_entitySetId == setId) return true;
        return false;
    };

    const wxString oldKey =
        record.IsAttributeNull(&record.m_keyCanonicalOld) ? wxString() : record.m_keyCanonicalOld;
    const bool renamed = code == ChangeRename && !oldKey.empty() && oldKey != key;
    // The current versions, read before the new ones exist.
    CSqlEntitys current;
    if (loadCurrent) {
        OrvCore::CSqliteStatementUse use(Prepared(GetStatement(StmtCurrentVersionAnySet)));
        use->Bind(1, type);
        use->Bind(2, oldKey.empty() ? key : oldKey);
        wxSQLite3ResultSet rows = use->ExecuteQuery();
        current.SQLLoad(rows);
    }

    EntityInfoList fresh;
    bool gone = false;
    if (createNew && !sets.empty()) {
        if (!CreateNewEntitiesForRealtimeChange(step, key, sets, record, isLast, fresh, gone, stopped))
            return false;
    }
    if (gone && isLast && !sets.empty()) {
        CSystemIntegrityKeyMatch* matcher = GetKeyMatcher();
        if (matcher && AncestorRenamePending(GetConnection()->Db(), key, matcher->GetEntityKeySeparator(),
                                             record.m_whenChangedLast)) {
            // A directory above the key was renamed after this change, and
            // its rename may not have been processed yet: the change is
            // recorded again, and that rename carries it to the entry's new
            // key, where its current state is read. Its versions stay as
            // they are until then.
            OrvCore::Int64Set ids(setIds.begin(), setIds.end());
            BeginTransactionIfNeeded();
            AddRecord(GetConnection()->Db(), type, key, ids, code, oldKey, record);
            ORV_TRACE(GetTraceMask(), kSource,
                      "%s '%s' is gone since its change was recorded, below a renamed directory; the change "
                      "waits for the rename",
                      type, key);
            return true;
        }
        if (code == ChangeUpdate || code == ChangeCreate) {
            // A directory above it may have been renamed with the rename not
            // journalled yet: that rename records the change again.
            CGoneChanges::Change change;
            change.type = type;
            change.key = key;
            change.setIds.insert(setIds.begin(), setIds.end());
            change.code = code;
            change.when = record.m_whenChangedLast;
            change.userNull = record.IsAttributeNull(&record.m_user);
            change.user = record.m_user;
            change.processNull = record.IsAttributeNull(&record.m_process);
            change.process = record.m_process;
            CGoneChanges::Instance().Remember(GetSystemIntegrityDbPath(GetDom()), std::move(change));
        }
    }
    if (code == ChangeUpdate && gone) {
        // The entity vanished after it was changed: the delete (or rename)
        // that follows tells what became of it, so its versions stay.
        ORV_TRACE(GetTraceMask(), kSource, "%s '%s' is gone since its change was recorded; its versions stay",
                  type, key);
        return true;
    }
    std::vector<bool> paired(fresh.size(), false), unchanged(fresh.size(), false);
    OrvCore::Int64Set freshIds;
    for (const EntityInfo& info : fresh) freshIds.insert(info.entity->m_entityId);
    auto freshOfSet = [&](long long setId) -> int {
        for (size_t i = 0; i < fresh.size(); ++i)
            if (fresh[i].entity->m_entitySetId == setId) return static_cast<int>(i);
        return -1;
    };

    if (loadCurrent) BeginTransactionIfNeeded();
    for (size_t c = 0; c < current.Children().size(); ++c) {
        CSqlEntity& was = *current.Item(c);
        if (freshIds.count(was.m_entityId)) continue;
        int change = code;
        int index = -1;
        if (!inRecord(was.m_entitySetId)) {
            // A set outside the record is left alone, unless the entity was
            // renamed out of a real-time set's scope: then it is gone from it.
            auto set = types.byId.find(was.m_entitySetId);
            if (!(renamed && set != types.byId.end() && set->second->m_onChange)) continue;
        } else {
            index = freshOfSet(was.m_entitySetId);
        }
        if (index >= 0 && paired[static_cast<size_t>(index)]) {
            // A second current version of the same set: a leftover without a successor of its own.
            ORV_TRACE(
                GetTraceMask(), kSource,
                "Existing %s entity with entityId %lld is a second current version of key '%s'; retired",
                type, was.m_entityId, key);
            was.SetSupercededBy(-1);
            UpdateEntity(was);
            continue;
        }
        if (index >= 0) {
            CSqlEntity& is = *fresh[static_cast<size_t>(index)].entity;
            paired[static_cast<size_t>(index)] = true;
            if (code != ChangeRename && !is.IsAttributeHashNull() && !was.IsAttributeHashNull() &&
                is.m_attributeHash == was.m_attributeHash) {
                OnEntityUnchanged(was, is);
                ORV_TRACE(
                    GetTraceMask(), kSource,
                    "%s '%s' %lld was reported to be modified, but none of its monitored attributes changed "
                    "value",
                    type, key, was.m_entityId);
                unchanged[static_cast<size_t>(index)] = true;
                continue;
            }
            was.SetSupercededBy(is.m_entityId);
        } else {
            was.SetSupercededBy(-1);
            change = ChangeDelete;  // no version of the set follows
            {
                std::lock_guard<std::mutex> lock(m_subscanMutex);
                ++m_subscan.m_numEntitiesDeleted;
            }
        }
        UpdateEntity(was);
        ORV_TRACE(GetTraceMask(), kSource,
                  "Existing %s entity with entityId %lld superceded by entityId %lld. Key is '%s'", type,
                  was.m_entityId, was.m_supercededBy, key);
        IncMetric(wxT("entitiesSuperceded"), 1);
        ReportRealtimeEvent(*types.sets, &was,
                            index >= 0 ? fresh[static_cast<size_t>(index)].entity.get() : nullptr, change,
                            record);
    }

    for (size_t i = 0; i < fresh.size(); ++i) {
        CSqlEntity& is = *fresh[i].entity;
        if (unchanged[i]) {
            DeleteEntityVersion(is.m_entityId);
            IncEntitiesDeletedCount(1);
            ORV_TRACE(GetTraceMask(), kSource,
                      "[Deleted] %s '%s' With Entity id %lld  was reported to be modified, but none of its "
                      "monitored "
                      "attributes changed value . this entity Deleted",
                      type, key, is.m_entityId);
        } else {
            ORV_TRACE(
                GetTraceMask(), kSource,
                "[Saved] %s '%s' With Entity id  %lld was reported to be modified,  its monitored attributes "
                "changed value . this entity Saved",
                type, key, is.m_entityId);
        }
    }

    // A create or a rename replaces what is already recorded at the key in
    // the same set (a target overwritten by the rename, or a version whose
    // deletion was never reported). The new versions themselves are not
    // targets; neither are versions of sets outside the record.
    if ((code == ChangeCreate || renamed) && !fresh.empty()) {
        ORV_TRACE(GetTraceMask(), kSource, "Processing existing target for rename event with entity key '%s'",
                  key);
        CSqlEntitys targets;
        {
            OrvCore::CSqliteStatementUse use(Prepared(GetStatement(StmtCurrentVersionAnySet)));
            use->Bind(1, type);
            use->Bind(2, key);
            wxSQLite3ResultSet rows = use->ExecuteQuery();
            targets.SQLLoad(rows);
        }
        std::vector<bool> replaced(fresh.size(), false);
        for (size_t t = 0; t < targets.Children().size(); ++t) {
            CSqlEntity& target = *targets.Item(t);
            if (freshIds.count(target.m_entityId) || !inRecord(target.m_entitySetId)) continue;
            const int index = freshOfSet(target.m_entitySetId);
            if (index < 0 || unchanged[static_cast<size_t>(index)]) continue;
            CSqlEntity& is = *fresh[static_cast<size_t>(index)].entity;
            if (replaced[static_cast<size_t>(index)]) {
                ORV_TRACE(GetTraceMask(), kSource,
                          "Retiring additional existing target entity id %lld with key '%s'",
                          target.m_entityId, key);
                target.SetSupercededBy(-1);
                UpdateEntity(target);
                continue;
            }
            replaced[static_cast<size_t>(index)] = true;
            ORV_TRACE(GetTraceMask(), kSource,
                      "Updating existing target entity id %lld with new identity id %lld on key '%s'",
                      target.m_entityId, is.m_entityId, key);
            target.SetSupercededBy(is.m_entityId);
            UpdateEntity(target);
            IncMetric(wxT("entitiesSuperceded"), 1);
            // The target's end is an update to the version that took its
            // place (which is then no creation).
            paired[static_cast<size_t>(index)] = true;
            ReportRealtimeEvent(*types.sets, &target, &is, ChangeUpdate, record);
        }
    }

    if (code == kBaseChange) {
        BeginTransactionIfNeeded();
        const CSqlScanEntitySetId row;
        wxSQLite3Database& db = GetConnection()->Db();
        wxSQLite3Statement waiting = db.PrepareStatement(wxString::Format(
            "SELECT COUNT(*) FROM [%ss] WHERE [%s] IS NULL AND [%s]=?1 AND [%s]=?2;",
            CSqlScanEntitySetId::ElementName(), row.GetAttributeName(&row.m_scanId),
            row.GetAttributeName(&row.m_entityType), row.GetAttributeName(&row.m_entitySetId)));
        wxSQLite3Statement insert =
            db.PrepareStatement(row.GetSQLInsertStatement(CSqlScanEntitySetId::ElementName() + wxT("s")));
        for (long long id : setIds) {
            {
                OrvCore::CSqliteStatementUse use(waiting);
                use->Bind(1, type);
                use->Bind(2, wxLongLong(id));
                wxSQLite3ResultSet count = use->ExecuteQuery();
                if (count.NextRow() && count.GetInt64(0).GetValue() > 0) continue;  // already waiting
            }
            CSqlScanEntitySetId wait;
            wait.SetAttributeNull(&wait.m_scanId);
            wait.SetAttributeValue(&wait.m_entityType, type);
            wait.SetAttributeValue(&wait.m_entitySetId, id);
            wait.SQLInsert(db, insert);
        }
    }

    for (size_t i = 0; i < fresh.size(); ++i)
        if (!paired[i] && !unchanged[i])
            ReportRealtimeEvent(*types.sets, nullptr, fresh[i].entity.get(), ChangeCreate, record);

    if (types.matcher && !types.matcher->GetEntityKeySeparator().empty()) {
        if (renamed) HandleRenamedEntity(step, oldKey, key, record);
        // A directory deleted, or moved where no rule watches (recorded as a
        // delete), takes what is below it along: nothing else reports those.
        if (code == ChangeDelete && !sets.empty()) HandleRenamedEntity(step, key, wxString(), record);
    }
    return true;
}

bool CIntegrityScanThread::CreateNewEntitiesForRealtimeChange(RealtimeStep& step, const wxString& key,
                                                              const std::vector<const CSqlEntitySet*>& sets,
                                                              const CSqlRealtimeChangeDetail& record,
                                                              bool isLast, EntityInfoList& list, bool& gone,
                                                              bool& stopped)
{
    gone = stopped = false;
    const wxString type = GetEntityType();
    for (const CSqlEntitySet* set : sets) {
        std::unique_ptr<CSqlEntity> entity(new CSqlEntity);
        entity->SetAttributeValue(&entity->m_entityType, type);
        entity->SetAttributeValue(&entity->m_entitySetId, set->m_entitySetId);
        entity->SetAttributeValue(&entity->m_integrityRuleId, set->m_integrityRuleId);
        entity->SetAttributeValue(&entity->m_keyCanonical, key);
        entity->SetAttributeValue(&entity->m_key, key);
        entity->SetAttributeValue(&entity->m_whenScanned, record.m_whenChangedLast);
        entity->SetAttributeNull(&entity->m_attributeHash);
        entity->SetSupercededByNull();
        auto severity = step.severities.find(set->m_integrityRuleId);
        if (severity != step.severities.end())
            entity->SetAttributeValue(&entity->m_integrityRuleSeverity, severity->second);
        else
            entity->SetAttributeNull(&entity->m_integrityRuleSeverity);
        InsertEntity(*entity);  // opens the transaction
        IncEntitiesTotalCount();
        ORV_TRACE(GetTraceMask(), kSource,
                  "Created a new %s entity with entityId %lld referenced by %sSetId %lld. Key is %s", type,
                  entity->m_entityId, type, set->m_entitySetId, key);
        EntityInfo info;
        info.entity = std::move(entity);
        info.set = set;
        list.push_back(std::move(info));
    }
    if (list.empty()) return true;
    if (!isLast) {
        // Only the newest state of the entity is read from the system.
        const long long now = OrvCore::TimeNowMillis();
        for (EntityInfo& info : list) {
            info.entity->SetAttributeHash(AttributeHashNull());
            info.entity->SetAttributeValue(&info.entity->m_whenScanned, now);
            OrvCore::CSqliteStatementUse use(Prepared(GetStatement(StmtStoreDigest)));
            use->Bind(1, reinterpret_cast<const unsigned char*>(AttributeHashNull().data()),
                      static_cast<int>(AttributeHashNull().size()));
            use->Bind(2, wxLongLong(now));
            use->Bind(3, wxLongLong(info.entity->m_entityId));
            use->ExecuteUpdate();
        }
        return true;
    }
    const uint32_t began = OrvCore::SystemTickCount();
    ClearEntityAttributeData();
    if (!GatherAttributesWithResult(key, list)) return false;
    const uint32_t elapsed = OrvCore::SystemTickCount() - began;
    if (m_traceStats && elapsed > 100)
        ORV_TRACE(kTraceStats, kSource, "%u msec in GatherAttributes() for %s with key '%s'", elapsed, type,
                  key);
    // A key cut short by a stop is not recorded (its attributes may be partial).
    if (ShouldShutdown()) {
        stopped = true;
        return false;
    }
    gone = list.empty();
    for (EntityInfo& info : list) SetAttributeHash(*info.entity);
    return true;
}

void CIntegrityScanThread::HandleRenamedEntity(RealtimeStep& step, const wxString& oldKey,
                                               const wxString& newKey, const CSqlRealtimeChangeDetail& record)
{
    CSystemIntegrityKeyMatch* matcher = GetKeyMatcher();
    if (!matcher) return;
    const wxString separator = matcher->GetEntityKeySeparator();
    if (separator.empty() || oldKey.empty()) return;
    // The descendants are exactly the keys that begin with the old key and
    // a separator, compared as bytes: the range [old + sep, old + (sep + 1)).
    const wxString lower = oldKey + separator;
    wxString upper = lower;
    upper[upper.length() - 1] = wxUniChar(static_cast<wxUniChar::value_type>(separator[0].GetValue() + 1));

    std::vector<wxString> typeNames(1, GetEntityType());
    const wxString leaf = matcher->GetEntityLeafType();
    if (!leaf.empty() && leaf != GetEntityType()) typeNames.push_back(leaf);
    const CSqlEntity e;
    bool recorded = false;
    for (const wxString& typeName : typeNames) {
        RealtimeTypeSets& types = GetRealtimeTypeSets(step, typeName);
        if (!types.sets) continue;
        std::unique_ptr<OrvCore::XMLObject> probe(types.sets->CreateListElement());
        const CSqlEntitySet* setRow = dynamic_cast<const CSqlEntitySet*>(probe.get());
        if (!setRow) continue;
        const uint32_t began = OrvCore::SystemTickCount();
        CSqlEntitys descendants;
        {
            wxSQLite3Statement select =
                GetConnection()->Db().PrepareStatement(RenamedDescendantsQuery(*setRow));
            select.Bind(1, lower);
            select.Bind(2, upper);
            select.Bind(3, typeName);
            wxSQLite3ResultSet rows = select.ExecuteQuery();
            descendants.SQLLoad(rows);
        }
        const uint32_t elapsed = OrvCore::SystemTickCount() - began;
        if (m_traceStats && elapsed > 100)
            ORV_TRACE(kTraceStats, kSource, "%u msec loading %u entity records for path rename handling",
                      elapsed, static_cast<unsigned>(descendants.Children().size()));
        if (!newKey.empty() && MovePendingRecords(types, oldKey, newKey, lower, upper, record))
            recorded = true;
        if (!newKey.empty() && RecordGoneChangesAgain(types, typeName, oldKey, newKey, lower, upper, record))
            recorded = true;
        if (descendants.Children().empty()) continue;
        BeginTransactionIfNeeded();
        // By new key: the other realtime sets that cover it, and the sets
        // whose versions are renamed there (those need nothing more).
        std::map<wxString, std::pair<OrvCore::Int64Set, OrvCore::Int64Set>> arriving;
        for (size_t i = 0; i < descendants.Children().size(); ++i) {
            CSqlEntity& was = *descendants.Item(i);
            const wxString movedKey = newKey + was.m_keyCanonical.Mid(oldKey.length());
            if (!newKey.empty()) {
                std::pair<OrvCore::Int64Set, OrvCore::Int64Set>& sets = arriving[movedKey];
                for (const auto& other : types.byId)
                    if (other.first != was.m_entitySetId && other.second->m_onChange &&
                        SetCoversKey(types, *other.second, movedKey))
                        sets.first.insert(other.first);
            }
            auto set = types.byId.find(was.m_entitySetId);
            if (newKey.empty() || set == types.byId.end() || !SetCoversKey(types, *set->second, movedKey)) {
                // The set does not take the new path: the entity left it.
                was.SetSupercededBy(-1);
                UpdateEntity(was);
                IncMetric(wxT("entitiesSuperceded"), 1);
                {
                    std::lock_guard<std::mutex> lock(m_subscanMutex);
                    ++m_subscan.m_numEntitiesDeleted;
                }
                ReportRealtimeEvent(*types.sets, &was, nullptr, ChangeDelete, record);
                continue;
            }
            CSqlEntity moved;
            moved.CopyFrom(was);
            moved.SetAttributeValue(&moved.m_entityId, 0LL);
            moved.SetAttributeValue(&moved.m_keyCanonical, movedKey);
            const wxString shownKey =
                was.m_key.length() >= oldKey.length() ? newKey + was.m_key.Mid(oldKey.length()) : movedKey;
            moved.SetAttributeValue(&moved.m_key, shownKey);
            moved.SetSupercededByNull();
            moved.SetAttributeNull(&moved.m_eventDropped);
            InsertEntity(moved);
            IncEntitiesTotalCount();
            arriving[movedKey].second.insert(was.m_entitySetId);
            was.SetSupercededBy(moved.m_entityId);
            UpdateEntity(was);
            const uint32_t copyBegan = OrvCore::SystemTickCount();
            int copied = 0;
            {
                OrvCore::CSqliteStatementUse use(Prepared(GetStatement(StmtCopyAttributes)));
                use->Bind(1, wxLongLong(moved.m_entityId));
                use->Bind(2, wxLongLong(was.m_entityId));
                copied = use->ExecuteUpdate();
            }
            const uint32_t copyElapsed = OrvCore::SystemTickCount() - copyBegan;
            if (m_traceStats && copyElapsed > 100)
                ORV_TRACE(kTraceStats, kSource, "%u msec copying %d attributes to renamed %s '%s'",
                          copyElapsed, copied, typeName, movedKey);
            IncMetric(wxT("entitiesSuperceded"), 1);
            ReportRealtimeEvent(*types.sets, &was, &moved, ChangeRename, record);
        }
        // A descendant that moved into the scope of other realtime sets is
        // created there: a create record of the key for those sets, which a
        // realtime scan of the type processes like any journalled change (it
        // reads the entity's attributes that those sets monitor). The record
        // commits with the rename.
        for (const auto& key : arriving) {
            OrvCore::Int64Set targets;
            for (long long id : key.second.first)
                if (!key.second.second.count(id)) targets.insert(id);
            if (targets.empty()) continue;
            AddCreateRecord(GetConnection()->Db(), GetTraceMask(), typeName, key.first, targets, record);
            recorded = true;
        }
    }
    // The controller starts a realtime scan for them once this one is over.
    if (recorded) GetDom().ConditionRaise(wxT("orp.im.OnChangeDataAvailable"));
}

bool CIntegrityScanThread::RecordGoneChangesAgain(RealtimeTypeSets& types, const wxString& typeName,
                                                  const wxString& oldKey, const wxString& newKey,
                                                  const wxString& lower, const wxString& upper,
                                                  const CSqlRealtimeChangeDetail& rename)
{
    const std::vector<CGoneChanges::Change> changes = CGoneChanges::Instance().Below(
        GetSystemIntegrityDbPath(GetDom()), typeName, lower, upper, rename.m_whenChangedLast);
    bool recorded = false;
    for (const CGoneChanges::Change& change : changes) {
        const wxString movedKey = newKey + change.key.Mid(oldKey.length());
        // The sets that still watch the entry at its new key.
        OrvCore::Int64Set ids;
        for (long long id : change.setIds) {
            auto set = types.byId.find(id);
            if (set != types.byId.end() && set->second->m_onChange && SetCoversKey(types, *set->second, movedKey))
                ids.insert(id);
        }
        if (ids.empty()) continue;
        CSqlRealtimeChangeDetail cause;
        cause.SetAttributeValue(&cause.m_whenChangedLast, change.when);
        if (change.userNull)
            cause.SetAttributeNull(&cause.m_user);
        else
            cause.SetAttributeValue(&cause.m_user, change.user);
        if (change.processNull)
            cause.SetAttributeNull(&cause.m_process);
        else
            cause.SetAttributeValue(&cause.m_process, change.process);
        BeginTransactionIfNeeded();
        AddRecord(GetConnection()->Db(), typeName, movedKey, ids, change.code, wxString(), cause);
        ORV_TRACE(GetTraceMask(), kSource,
                  "%s '%s' was gone when its change was processed: recorded again at '%s' after its "
                  "directory's rename",
                  typeName, change.key, movedKey);
        recorded = true;
    }
    return recorded;
}

bool CIntegrityScanThread::MovePendingRecords(RealtimeTypeSets& types, const wxString& oldKey,
                                              const wxString& newKey, const wxString& lower,
                                              const wxString& upper, const CSqlRealtimeChangeDetail& rename)
{
    // Records of keys below the renamed directory that were made before the
    // rename describe entries that now live below the new key: they move
    // there (a rename's old key too), so that whichever realtime scan
    // processes them reads the entries where they are. Records made after
    // the rename are about a new entry at the old path and stay.
    wxSQLite3Database& db = GetConnection()->Db();
    const CSqlRealtimeChange change;
    const CSqlChangeDetail detail;
    const wxString rcId = change.GetAttributeName(&change.m_realtimeChangeId);
    const wxString rcKey = change.GetAttributeName(&change.m_keyCanonical);
    const wxString rcType = change.GetAttributeName(&change.m_entityType);
    const wxString rcIds = change.GetAttributeName(&change.m_entitySetIds);
    const wxString cdLast = detail.GetAttributeName(&detail.m_whenChangedLast);
    const wxString cdOld = detail.GetAttributeName(&detail.m_keyCanonicalOld);
    const wxString changes = CSqlRealtimeChanges::ElementName();
    const wxString details = CSqlChangeDetails::ElementName();
    struct Row
    {
        long long id;
        wxString key, ids;
    };
    std::vector<Row> rows;
    {
        wxSQLite3Statement select = db.PrepareStatement(wxString::Format(
            "SELECT r.[%s],r.[%s],r.[%s] FROM [%s] r WHERE r.[%s]=?1 AND r.[%s]>=?2 AND r.[%s]<?3 AND "
            "(SELECT max(d.[%s]) FROM [%s] d WHERE d.[%s]=r.[%s])<=?4;",
            rcId, rcKey, rcIds, changes, rcType, rcKey, rcKey, cdLast, details, rcId, rcId));
        select.Bind(1, types.type);
        select.Bind(2, lower);
        select.Bind(3, upper);
        select.Bind(4, wxLongLong(rename.m_whenChangedLast));
        wxSQLite3ResultSet r = select.ExecuteQuery();
        while (r.NextRow())
            rows.push_back(
                Row{r.GetInt64(0).GetValue(), r.GetAsString(1), r.IsNull(2) ? wxString() : r.GetAsString(2)});
    }
    std::vector<std::pair<long long, wxString>> olds;
    {
        wxSQLite3Statement select = db.PrepareStatement(
            wxString::Format("SELECT d.rowid,d.[%s] FROM [%s] d JOIN [%s] r ON r.[%s]=d.[%s] WHERE r.[%s]=?1 "
                             "AND d.[%s]>=?2 AND "
                             "d.[%s]<?3 AND d.[%s]<=?4;",
                             cdOld, details, changes, rcId, rcId, rcType, cdOld, cdOld, cdLast));
        select.Bind(1, types.type);
        select.Bind(2, lower);
        select.Bind(3, upper);
        select.Bind(4, wxLongLong(rename.m_whenChangedLast));
        wxSQLite3ResultSet r = select.ExecuteQuery();
        while (r.NextRow()) olds.emplace_back(r.GetInt64(0).GetValue(), r.GetAsString(1));
    }
    if (rows.empty() && olds.empty()) return false;
    BeginTransactionIfNeeded();
    // The schema removes a change's details with it.
    wxSQLite3Statement remove =
        db.PrepareStatement(wxString::Format("DELETE FROM [%s] WHERE [%s]=?1;", changes, rcId));
    wxSQLite3Statement update = db.PrepareStatement(
        wxString::Format("UPDATE [%s] SET [%s]=?1,[%s]=?2 WHERE [%s]=?3;", changes, rcKey, rcIds, rcId));
    wxSQLite3Statement updateOld =
        db.PrepareStatement(wxString::Format("UPDATE [%s] SET [%s]=?1 WHERE rowid=?2;", details, cdOld));
    bool moved = false;
    for (const Row& row : rows) {
        const wxString movedKey = newKey + row.key.Mid(oldKey.length());
        // The record keeps the sets that still watch the entry there.
        std::vector<long long> ids;
        OrvCore::Int64Set keep;
        if (ParseIdList(row.ids, ids)) {
            for (long long id : ids) {
                auto set = types.byId.find(id);
                if (set != types.byId.end() && set->second->m_onChange &&
                    SetCoversKey(types, *set->second, EntityKeyOfRecord(movedKey)))
                    keep.insert(id);
            }
        }
        if (keep.empty()) {
            OrvCore::CSqliteStatementUse use(remove);
            use->Bind(1, wxLongLong(row.id));
            use->ExecuteUpdate();
            ORV_TRACE(GetTraceMask(), kSource, "Change record of %s '%s' dropped: no set watches it at '%s'",
                      types.type, row.key, movedKey);
            continue;
        }
        OrvCore::CSqliteStatementUse use(update);
        use->Bind(1, movedKey);
        use->Bind(2, OrvCore::toList(keep, wxT(','), true));
        use->Bind(3, wxLongLong(row.id));
        use->ExecuteUpdate();
        moved = true;
        ORV_TRACE(GetTraceMask(), kSource, "Change record of %s '%s' moved to '%s' with its directory",
                  types.type, row.key, movedKey);
    }
    for (const auto& old : olds) {
        OrvCore::CSqliteStatementUse use(updateOld);
        use->Bind(1, newKey + old.second.Mid(oldKey.length()));
        use->Bind(2, wxLongLong(old.first));
        use->ExecuteUpdate();
    }
    return moved;
}

}  // namespace OrvPluginIm

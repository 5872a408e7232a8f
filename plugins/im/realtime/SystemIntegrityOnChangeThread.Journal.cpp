// The on-change object's journal: the statements, one notification
// (inclusion, caching of keys no rule watches, condensing into details), the
// move of settled changes into si.db and the pruning of the cache.
#include <wx/filefn.h>
#include <wx/filename.h>

#include <algorithm>

#include "core/Log.h"
#include "core/SqliteTransaction.h"
#include "plugins/im/match/UnmatchedReason.h"
#include "plugins/im/realtime/RtimMissCache.h"
#include "plugins/im/realtime/SystemIntegrityOnChangeThread.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

namespace {
// Records real-time change notifications in a journal database attached as s_OnChangeDb, then
// moves settled changes into the main database. OnEntityChanged takes m_mutex, skips paths the
// miss cache knows, and calls OnEntityChangedInternal inside a deferred transaction. That call
// finds or creates the key's change row: either a list of entity set ids, or NULL set ids for a
// key no rule watches. It then extends a matching detail or inserts a new one. MoveLocked picks
// settled or all watched changes, and MoveIds copies them into main after AvoidIdCollisions.
// PruneLocked trims miss rows, and AdoptLeftoverJournal and KeepJournalInFile carry watched
// changes across runs in a separate file.
const char* const kSource = "plugins/im/SystemIntegrityOnChangeThread";
const int kSqliteBusy = 5;  // SQLITE_BUSY, the primary result code of a lock another connection holds

// Each row object is built once, on first call, and serves only to look up column names through
// GetAttributeName for the statement texts.
const CSqlRealtimeChange& ChangeNames()
{
    static const CSqlRealtimeChange row;
    return row;
}
const CSqlEntity& EntityNames()
{
    static const CSqlEntity row;
    return row;
}
const CSqlChangeDetail& DetailNames()
{
    static const CSqlChangeDetail row;
    return row;
}

// "[a],[b],..." of every column of the row class, in declaration order.
wxString Columns(const OrvCore::XMLObject& row)
{
    wxString columns;
    for (size_t i = 0; i < row.GetAttributeCount(); ++i)
        columns += (i ? wxT(",[") : wxT("[")) + row.GetAttributeAt(i).decl->name + wxT("]");
    return columns;
}

// Returns the text unchanged and sets isNull for an empty text, so the detail insert binds NULL
// instead of an empty string for a missing old key, user or process.
wxString NullIfEmpty(const wxString& text, bool& isNull)
{
    isNull = text.empty();
    return text;
}
}  // namespace

// Each text is stored at its Stmt index and all are prepared together on the connection.
// OnEntityChangedLocked, MoveOnChangeRecords and PruneCachedRecords do nothing until IsPrepared
// holds.
void CSystemIntegrityOnChangeThread::PrepareSqlStatements()
{
    const CSqlRealtimeChange& c = ChangeNames();
    const CSqlChangeDetail& d = DetailNames();
    const wxString changes = CSqlRealtimeChanges::ElementName();
    const wxString details = CSqlChangeDetails::ElementName();
    const wxString db = s_OnChangeDb;
    std::vector<wxString> texts(static_cast<size_t>(Stmt::Count));
    // A change is settled when any detail began at or before ?1 (now minus max delay), or when
    // none of its details was last changed at or after ?2 (now minus quiet time). Example: now
    // 100000, max delay 60000, quiet 5000 gives ?1=40000 and ?2=95000. A detail first seen at
    // 30000 settles its change, while a latest last time of 96000 holds a change back by the
    // second clause. Miss rows have no details, so they are never selected.
    texts[size_t(Stmt::SelectSettled)] = wxString::Format(
        "SELECT DISTINCT [%s] FROM %s.[%s] WHERE ([%s]<=?1) OR ([%s] NOT IN (SELECT DISTINCT [%s] FROM "
        "%s.[%s] "
        "WHERE [%s]>=?2));",
        d.GetAttributeName(&d.m_realtimeChangeId), db, details, d.GetAttributeName(&d.m_whenChangedFirst),
        d.GetAttributeName(&d.m_realtimeChangeId), d.GetAttributeName(&d.m_realtimeChangeId), db, details,
        d.GetAttributeName(&d.m_whenChangedLast));
    // Only watched changes have non-NULL set ids, so this skips every cached-miss row.
    texts[size_t(Stmt::SelectAll)] = wxString::Format("SELECT [%s] FROM %s.[%s] WHERE [%s] NOT NULL;",
                                                      c.GetAttributeName(&c.m_realtimeChangeId), db, changes,
                                                      c.GetAttributeName(&c.m_entitySetIds));
    // Column 1 (set ids) is NULL exactly for a cached miss; the find lambda in
    // OnEntityChangedInternal tells the two cases apart by it.
    texts[size_t(Stmt::FindChange)] =
        wxString::Format("SELECT [%s],[%s] FROM %s.[%s] WHERE [%s]=?1 AND [%s]=?2;",
                         c.GetAttributeName(&c.m_realtimeChangeId), c.GetAttributeName(&c.m_entitySetIds), db,
                         changes, c.GetAttributeName(&c.m_entityType), c.GetAttributeName(&c.m_keyCanonical));
    // Newest detail first (by first time, ties by ROWID), so coalescing in OnEntityChangedInternal
    // only inspects the most recent run of details.
    texts[size_t(Stmt::SelectDetails)] = wxString::Format(
        "SELECT ROWID,[%s],[%s],[%s],[%s] FROM %s.[%s] WHERE [%s]=?1 ORDER BY [%s] DESC, ROWID DESC;",
        d.GetAttributeName(&d.m_change), d.GetAttributeName(&d.m_user), d.GetAttributeName(&d.m_process),
        d.GetAttributeName(&d.m_keyCanonicalOld), db, details, d.GetAttributeName(&d.m_realtimeChangeId),
        d.GetAttributeName(&d.m_whenChangedFirst));
    texts[size_t(Stmt::InsertChange)] =
        wxString::Format("INSERT INTO %s.[%s] ([%s],[%s],[%s]) VALUES (?1,?2,?3);", db, changes,
                         c.GetAttributeName(&c.m_entityType), c.GetAttributeName(&c.m_keyCanonical),
                         c.GetAttributeName(&c.m_entitySetIds));
    // First and last time both get the notification time; ExtendDetail later moves only the last
    // time.
    texts[size_t(Stmt::InsertDetail)] = wxString::Format(
        "INSERT INTO %s.[%s] ([%s],[%s],[%s],[%s],[%s],[%s],[%s]) VALUES (?1,?2,?3,?4,?5,?6,?7);", db,
        details, d.GetAttributeName(&d.m_realtimeChangeId), d.GetAttributeName(&d.m_change),
        d.GetAttributeName(&d.m_whenChangedFirst), d.GetAttributeName(&d.m_whenChangedLast),
        d.GetAttributeName(&d.m_keyCanonicalOld), d.GetAttributeName(&d.m_user),
        d.GetAttributeName(&d.m_process));
    // Deletes miss rows (NULL set ids) above ?1 (m_protectedRowId) and up to the table's sequence
    // value minus ?2 (the cache limit), keeping the newest ?2 ids issued. Example: seq 1500, limit
    // 1000, protected 200 deletes miss rows 201..500. Without a sequence row the bound is NULL and
    // nothing is deleted.
    texts[size_t(Stmt::PruneCache)] = wxString::Format(
        "DELETE FROM %1$s.[%2$s] WHERE [%3$s] IS NULL AND ROWID > ?1 AND ROWID <= (SELECT seq - ?2 FROM "
        "%1$s.sqlite_sequence WHERE name = '%2$s');",
        db, changes, c.GetAttributeName(&c.m_entitySetIds));
    texts[size_t(Stmt::ExtendDetail)] = wxString::Format("UPDATE %s.[%s] SET [%s]=?1 WHERE ROWID=?2;", db,
                                                         details, d.GetAttributeName(&d.m_whenChangedLast));
    const CSqlEntity& e = EntityNames();
    // Entities already recorded in the main database for this type and key and not superseded;
    // their set ids count as inclusion without asking the rules.
    texts[size_t(Stmt::SelectRecorded)] = wxString::Format(
        "SELECT [%s] FROM main.[%s] WHERE [%s]=?1 AND [%s]=?2 AND [%s] ISNULL;",
        e.GetAttributeName(&e.m_entitySetId), CSqlEntitys::ElementName(), e.GetAttributeName(&e.m_entityType),
        e.GetAttributeName(&e.m_keyCanonical), e.GetAttributeName(&e.m_supercededBy));
    m_statements.Prepare(m_db->Db(), texts);
}

// Used only to build the trace line; any code not listed reads "?unknown?".
wxString CSystemIntegrityOnChangeThread::Word(int change) const
{
    switch (change) {
        case ChangeCreate:
            return wxT("created");
        case ChangeUpdate:
            return wxT("updated");
        case ChangeDelete:
            return wxT("deleted");
        case ChangeRename:
            return wxT("renamed");
        case -1000000:
            return wxT("base-changed");
        default:
            return wxT("?unknown?");
    }
}

// Serialises every notification on m_mutex; the Locked variants expect it to be held already. True
// means a detail was inserted or extended.
bool CSystemIntegrityOnChangeThread::OnEntityChanged(const OrvCore::CHostMetaData& record, int change,
                                                     long long time, const wxString& user,
                                                     const wxString& process, const wxString& pid)
{
    ORV_TRACE(s_Trace, kSource, "OnEntityChange for %s", record.GetKey());
    std::lock_guard<std::mutex> lock(m_mutex);
    return OnEntityChangedLocked(record, change, time, user, process, pid);
}

bool CSystemIntegrityOnChangeThread::OnEntityChangedLocked(const OrvCore::CHostMetaData& record, int change,
                                                           long long time, const wxString& user,
                                                           const wxString& process, const wxString& pid)
{
    // Without a journal connection or prepared statements the notification is dropped and counted.
    if (!m_db || !m_statements.IsPrepared()) {
        IncMetric("realtimeEventDroppedDbNoInit", 1);
        ORV_TRACE(s_Trace, kSource, "skipping OnEntityChange for %s, db not initiazed", record.GetKey());
        return false;
    }
    // A zero time means the notification carried none; the current time in ms is used.
    if (time == 0) time = NowMillis();
    if (m_traceOn) {
        wxString line =
            wxString::Format("%s %s %s (%d)", record.GetType(), record.GetKey(), Word(change), change);
        if (!process.empty() || !pid.empty()) line += wxT(" by ") + process + wxT(" (") + pid + wxT(")");
        if (!user.empty()) line += wxT(" by user ") + user;
        ORV_TRACE(s_Trace, kSource, "logMsg: %s", line);
    }
    try {
        RefreshRulesLocked(false);
        // The common case, a path the miss cache knows, needs no transaction.
        const wxString& type = record.GetType();
        // Renames skip this fast path: their old name may be watched even when the new one is a
        // cached miss, so they always reach the rename handling below.
        if (change != ChangeRename && (type == wxT("File") || type == wxT("Directory")) &&
            CheckRTIMMiss(record.GetKey())) {
            IncMetric("realtimeEventDroppedNotInRules", 1);
            ORV_TRACE(s_Trace, kSource, "already cached as RTIMMiss %s %s", type, record.GetKey());
            return false;
        }
        // The change row, its detail and, for a rename, the deletion of the old path are all
        // written under this one transaction and committed together.
        OrvCore::CSqliteTransaction transaction(*m_db, OrvCore::CSqliteTransaction::Deferred);
        bool recorded = OnEntityChangedInternal(record, change, time, user, process, pid);
        // A false result covers both a cached miss and a new unwatched key. The watched old path
        // is then journalled as a deletion of the same type, with the same time, user and process.
        if (!recorded && change == ChangeRename) {
            // Renamed to a path no rule watches: for the watched old path it is a deletion.
            wxString oldName;
            if (record.GetAttribute(wxT("~oldName"), oldName) && !oldName.empty()) {
                OrvCore::CHostMetaData deleted(oldName);
                deleted.SetType(record.GetType());
                recorded = OnEntityChangedInternal(deleted, ChangeDelete, time, user, process, pid);
            }
        }
        transaction.Commit();
        // A flood of distinct unwatched keys between two moves: the cache
        // stays within twice its limit without waiting for Update.
        if (m_cachedSincePrune >= m_cacheLimit) PruneLocked();
        return recorded;
    } catch (const wxSQLite3Exception& e) {
        IncMetric("realtimeEventDroppedDbErr", 1);
        OrvCore::LogError(s_Trace, wxString::Format("Error in OnEntityChanged: %s", e.GetMessage()));
        return false;
    }
}

// Looks up the key's journal row, decides inclusion for a new key, writes a miss row or a change
// row, then coalesces or inserts the detail. Returns false for any miss, true when a detail was
// written.
bool CSystemIntegrityOnChangeThread::OnEntityChangedInternal(const OrvCore::CHostMetaData& record, int change,
                                                             long long time, const wxString& user,
                                                             const wxString& process, const wxString& pid)
{
    const wxString type = record.GetType();
    const wxString& key = record.GetKey();
    ORV_TRACE(s_Trace, kSource, "OnEntityChangedInternal %s %s", type, key);
    const bool isPath = type == wxT("File") || type == wxT("Directory");
    // Checked again here because rename handling and the rename-as-delete record reach this method
    // without the fast-path check.
    if (isPath && CheckRTIMMiss(key)) {
        IncMetric("realtimeEventDroppedNotInRules", 1);
        ORV_TRACE(s_Trace, kSource, "already cached as RTIMMiss %s %s", type, key);
        return false;
    }

    // The journal's row of the key: a cached miss, or a change being collected.
    long long changeId = 0;
    bool found = false;
    bool cachedMiss = false;
    // Returns whether a row exists for the key under asType; it sets cachedMiss for a NULL set-id
    // row, otherwise changeId.
    auto find = [&](const wxString& asType) {
        wxSQLite3Statement& statement = *m_statements.Get(Stmt::FindChange);
        OrvCore::CSqliteStatementUse use(statement);
        statement.Bind(1, asType);
        statement.Bind(2, key);
        wxSQLite3ResultSet row = statement.ExecuteQuery();
        if (!row.NextRow()) return false;
        if (row.IsNull(1)) {
            cachedMiss = true;
        } else {
            changeId = row.GetInt64(0).GetValue();
        }
        return true;
    };
    found = find(type);
    // A directory journalled as a file (by the retry below) continues that change.
    if (!found && type == wxT("Directory")) {
        found = find(wxT("File"));
        // A File-typed miss row does not make the directory a miss. Both flags are cleared, so the
        // directory gets its own inclusion test and, if unwatched, its own Directory row. Example:
        // /a/b journalled as a File miss, then a Directory notification for /a/b finds no
        // Directory row, finds the File miss, and continues as not found.
        if (found && cachedMiss) found = cachedMiss = false;
    }
    if (cachedMiss) {
        IncMetric("realtimeEventDroppedNotInRules", 1);
        ORV_TRACE(s_Trace, kSource, "%s %s is cached as not included by any rules", type, key);
        return false;
    }

    // Only an existing watched change can have a detail to extend; a new row always gets a fresh
    // detail.
    const bool existed = found;
    if (!found) {
        OrvCore::Int64Set ids;
        int reason = -1;
        wxString journalType = type;
        // When recorded entities are found, ids is non-empty and the rule test at the next step is
        // skipped, leaving reason at -1.
        if (m_lookUpRecorded) {
            wxSQLite3Statement& select = *m_statements.Get(Stmt::SelectRecorded);
            OrvCore::CSqliteStatementUse use(select);
            select.Bind(1, type);
            select.Bind(2, key);
            wxSQLite3ResultSet rows = select.ExecuteQuery();
            while (rows.NextRow()) ids.insert(rows.GetInt64(0).GetValue());
        }
        bool included = !ids.empty() || IsIncluded(record, ids, reason);
        if (included) {
            ORV_TRACE(s_Trace, kSource, "%s %s entityInfo was included in entitySetIds", type, key);
        } else if (type == wxT("Directory") && !IsOurFile(key)) {
            int fileReason = -1;
            if (IsIncluded(wxT("File"), key, ids, fileReason)) {
                // The file sets matched: the row is theirs, and the file scanner looks it up.
                included = true;
                journalType = wxT("File");
                ORV_TRACE(s_Trace, kSource, "%s %s included as File", type, key);
            } else {
                CSystemIntegrityKeyMatch::SetUnmatchedReason(fileReason, reason);
            }
        } else if (type == wxT("RegistryKey")) {
            if (IsIncluded(wxT("RegistryValue"), key, ids, reason)) {
                included = true;
                journalType = wxT("RegistryValue");
                ORV_TRACE(s_Trace, kSource, "%s %s included as RegistryValue", type, key);
            }
        }
        if (!included) {
            IncRtEvtDroppedNoRules();
            ORV_TRACE(s_Trace, kSource,
                      "%s %s is not included by any rules - caching its status unmatched_reason %d", type,
                      key, reason);
            // The miss cache is keyed by path and consulted for both path types, so a File is
            // cached only if Directory rules do not watch the same path either. A Directory was
            // already tested against the File rules above.
            if (isPath && !IsOurFile(key)) {
                // The miss cache serves notifications of both path types.
                OrvCore::Int64Set other;
                int otherReason = -1;
                const bool otherIncludes =
                    type == wxT("File") ? IsIncluded(wxT("Directory"), key, other, otherReason) : false;
                if (!otherIncludes) {
                    if (type == wxT("File"))
                        CSystemIntegrityKeyMatch::SetUnmatchedReason(otherReason, reason);
                    // MissReason may narrow a whole-directory miss to the exact name. The
                    // condition is raised only when AddRTIMMiss reports that the cache changed,
                    // that is, a new directory or a new name.
                    if (AddRTIMMiss(key, MissReason(key, reason)))
                        m_dom.ConditionRaise("orp.im.rtimMissUpdated");
                }
            }
            // Also in the journal: the miss cache is small and may refuse the path.
            wxSQLite3Statement& insert = *m_statements.Get(Stmt::InsertChange);
            OrvCore::CSqliteStatementUse use(insert);
            insert.Bind(1, type);
            insert.Bind(2, key);
            // NULL set ids mark the row as a miss for FindChange, keep it out of every move, and
            // make it a PruneCache candidate; m_cachedSincePrune drives the prune in
            // OnEntityChangedLocked.
            insert.BindNull(3);
            insert.ExecuteUpdate();
            ++m_cachedSincePrune;
            return false;
        }
        wxSQLite3Statement& insert = *m_statements.Get(Stmt::InsertChange);
        OrvCore::CSqliteStatementUse use(insert);
        insert.Bind(1, journalType);
        insert.Bind(2, key);
        // The set ids are stored as a comma-separated list; the row id just inserted becomes the
        // change id the detail refers to.
        insert.Bind(3, OrvCore::toList(ids, wxT(','), true));
        insert.ExecuteUpdate();
        changeId = m_db->Db().GetLastRowId().GetValue();
    }

    wxString processText = process;
    // The process text joins process and pid with m_separator, or is the pid alone when the
    // process is empty, for example "sh" + separator + "42" or just "42". It is compared in this
    // same form when coalescing.
    if (!pid.empty()) processText += (processText.empty() ? wxString() : m_separator) + pid;
    wxString oldKey;
    if (change == ChangeRename) record.GetAttribute(wxT("~oldName"), oldKey);

    // Walks details newest first while they share this change code. The first one with the same
    // user and process text (and the same old key for a rename) has its last time moved to this
    // time instead of getting a new detail. A different code on the newest detail stops the walk:
    // an update after a delete starts a new detail.
    if (existed) {
        long long extend = 0;
        {
            wxSQLite3Statement& select = *m_statements.Get(Stmt::SelectDetails);
            OrvCore::CSqliteStatementUse use(select);
            select.Bind(1, wxLongLong(changeId));
            wxSQLite3ResultSet details = select.ExecuteQuery();
            while (details.NextRow()) {
                if (details.GetInt(1) != change) break;
                if (details.GetString(2) == user && details.GetString(3) == processText &&
                    (change != ChangeRename || details.GetString(4) == oldKey)) {
                    extend = details.GetInt64(0).GetValue();
                    break;
                }
            }
        }
        if (extend != 0) {
            wxSQLite3Statement& update = *m_statements.Get(Stmt::ExtendDetail);
            OrvCore::CSqliteStatementUse use(update);
            update.Bind(1, wxLongLong(time));
            update.Bind(2, wxLongLong(extend));
            update.ExecuteUpdate();
            ORV_TRACE(s_Trace, kSource, "%s %s recordThisChange %d", type, key, 0);
            return true;
        }
    }
    wxSQLite3Statement& insert = *m_statements.Get(Stmt::InsertDetail);
    OrvCore::CSqliteStatementUse use(insert);
    insert.Bind(1, wxLongLong(changeId));
    insert.Bind(2, change);
    insert.Bind(3, wxLongLong(time));
    insert.Bind(4, wxLongLong(time));
    bool isNull = false;
    // Binds columns 5, 6 and 7 as old key, user and process text, in the column order of
    // InsertDetail; oldKey stays empty, hence NULL, for anything but a rename.
    for (int i = 0; i < 3; ++i) {
        const wxString value = NullIfEmpty(i == 0 ? oldKey : i == 1 ? user : processText, isNull);
        if (isNull)
            insert.BindNull(5 + i);
        else
            insert.Bind(5 + i, value);
    }
    IncMetric("realtimeEventAdded2Cache", 1);
    insert.ExecuteUpdate();
    ORV_TRACE(s_Trace, kSource, "%s %s recordThisChange %d", type, key, 1);
    return true;
}

// A whole-directory miss would also drop paths below the key's parent directory. If the directory
// or file rules can reach anything at or below that parent, only the exact name is cached.
// Example: /x/y/tmp.log with a whole-directory reason, and a rule reaching /x/y/keep, caches just
// tmp.log in /x/y.
int CSystemIntegrityOnChangeThread::MissReason(const wxString& key, int reason) const
{
    if (MissScopeOfReason(reason) != EMissScope::WholeDirectory) return reason;
    const wxString directory = wxFileName(key).GetPath(wxPATH_GET_VOLUME);
    for (const CEntityTypeInfo* info : {m_directories.get(), m_files.get()})
        if (info && info->CanReachAtOrBelow(directory)) return 3;  // the exact name only
    return reason;
}

// True when the key equals m_workDir or lies below it; the separator test keeps "/work2" from
// matching "/work". An empty or separator-only work directory matches nothing, so the root never
// counts as ours. The key is lowercased only for case-insensitive directory keys, so m_workDir
// must already be in the compared form.
bool CSystemIntegrityOnChangeThread::IsOurFile(const wxString& key) const
{
    if (m_workDir.empty() || m_workDir == m_separator) return false;
    wxString compared = key;
    if (m_directories && !m_directories->KeyMatch()->EntityKeysAreCaseSensitive()) compared.MakeLower();
    return compared.StartsWith(m_workDir) &&
           (compared.length() == m_workDir.length() || compared.Mid(m_workDir.length(), 1) == m_separator);
}

// Dispatches on the type's first letter: 'F' to the file matcher, 'D' to directories, 'P' to
// processes. Any other type, or a missing matcher, sets the reason through SetUnmatchedReason(-1,
// ...) and returns false.
bool CSystemIntegrityOnChangeThread::IsIncluded(const wxString& type, const wxString& key,
                                                OrvCore::Int64Set& setIds, int& reason) const
{
    const wxUniChar first = type.empty() ? wxUniChar(0) : type[0];
    if (first == 'F' && m_files)
        return m_files->IsIncluded(key, static_cast<unsigned long>(-1), setIds, reason);
    if (first == 'D' && m_directories)
        return m_directories->IsIncluded(key, static_cast<unsigned long>(-1), setIds, reason);
    if (first == 'P' && m_processes) return m_processes->IsIncluded(key, 0, setIds, reason);
    CSystemIntegrityKeyMatch::SetUnmatchedReason(-1, reason);
    return false;
}

// Processes are matched with the record's address as the second argument. Without a process
// matcher the result is false and reason is left untouched. Paths under the work directory are
// never included.
bool CSystemIntegrityOnChangeThread::IsIncluded(const OrvCore::CHostMetaData& record,
                                                OrvCore::Int64Set& setIds, int& reason) const
{
    const wxString type = record.GetType();
    if (type == wxT("Process")) {
        if (!m_processes) return false;
        return m_processes->IsIncluded(record.GetKey(), reinterpret_cast<unsigned long>(&record), setIds,
                                       reason);
    }
    if ((type == wxT("Directory") || type == wxT("File")) && IsOurFile(record.GetKey())) {
        CSystemIntegrityKeyMatch::SetUnmatchedReason(-1, reason);
        return false;
    }
    return IsIncluded(type, record.GetKey(), setIds, reason);
}

// Takes m_mutex, so it cannot run while a notification is being journalled; it is a no-op before
// the journal is ready.
void CSystemIntegrityOnChangeThread::MoveOnChangeRecords(bool all)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db && m_statements.IsPrepared()) MoveLocked(all);
}

// Journal ids are copied as they are into the main table, so any id that main already uses would
// collide. Those ids are renumbered in both journal tables above the largest id or sequence either
// database has, and replaced in ids. Example: ids {5,6}, main holds 6, maximum 40: change 6
// becomes 41 with its details, ids becomes {5,41}, and the journal sequence rises to at least 41.
void CSystemIntegrityOnChangeThread::AvoidIdCollisions(std::vector<long long>& ids)
{
    const CSqlRealtimeChange& c = ChangeNames();
    const CSqlChangeDetail& d = DetailNames();
    const wxString changes = CSqlRealtimeChanges::ElementName();
    const wxString details = CSqlChangeDetails::ElementName();
    const wxString id = c.GetAttributeName(&c.m_realtimeChangeId);
    wxSQLite3Database& db = m_db->Db();
    std::vector<long long> taken;
    {
        wxSQLite3ResultSet rows =
            db.ExecuteQuery(wxString::Format("SELECT [%s] FROM main.[%s] WHERE [%s] IN %s;", id, changes, id,
                                             OrvCore::toList(ids, wxT(','), true)));
        while (rows.NextRow()) taken.push_back(rows.GetInt64(0).GetValue());
    }
    if (taken.empty()) return;
    // Renumber above every id either database has used.
    long long next = db.ExecuteScalar(wxString::Format(
        "SELECT max(ifnull((SELECT max([%1$s]) FROM main.[%2$s]),0), ifnull((SELECT seq FROM "
        "main.sqlite_sequence "
        "WHERE name='%2$s'),0), ifnull((SELECT max([%1$s]) FROM %3$s.[%2$s]),0), ifnull((SELECT seq FROM "
        "%3$s.sqlite_sequence WHERE name='%2$s'),0));",
        id, changes, s_OnChangeDb));
    wxSQLite3Statement moveChange = db.PrepareStatement(
        wxString::Format("UPDATE %s.[%s] SET [%s]=?1 WHERE [%s]=?2;", s_OnChangeDb, changes, id, id));
    wxSQLite3Statement moveDetails = db.PrepareStatement(wxString::Format(
        "UPDATE %s.[%s] SET [%s]=?1 WHERE [%s]=?2;", s_OnChangeDb, details,
        d.GetAttributeName(&d.m_realtimeChangeId), d.GetAttributeName(&d.m_realtimeChangeId)));
    // next is raised before each use, so the first new id is one above the maximum; Reset lets the
    // same statements be rebound for the next id.
    for (long long old : taken) {
        ++next;
        for (wxSQLite3Statement* statement : {&moveChange, &moveDetails}) {
            statement->Bind(1, wxLongLong(next));
            statement->Bind(2, wxLongLong(old));
            statement->ExecuteUpdate();
            statement->Reset();
        }
        std::replace(ids.begin(), ids.end(), old, next);
        ORV_TRACE(s_Trace, kSource, "change %lld renumbered %lld: its id is taken in the main database", old,
                  next);
    }
    // Keeps later journal inserts from reusing the ids just assigned.
    db.ExecuteUpdate(wxString::Format("UPDATE %s.sqlite_sequence SET seq=max(seq,%lld) WHERE name='%s';",
                                      s_OnChangeDb, next, changes));
}

// Clears m_moveBusy on every call; only MoveIds sets it again, when si.db is busy. With all set,
// every watched change moves, settled or not.
bool CSystemIntegrityOnChangeThread::MoveLocked(bool all)
{
    m_moveBusy = false;
    std::vector<long long> ids;
    try {
        if (all) {
            // Also on a previous run's journal, before this run's statements exist.
            const CSqlRealtimeChange& c = ChangeNames();
            wxSQLite3ResultSet rows = m_db->Db().ExecuteQuery(wxString::Format(
                "SELECT [%s] FROM %s.[%s] WHERE [%s] NOT NULL;", c.GetAttributeName(&c.m_realtimeChangeId),
                s_OnChangeDb, CSqlRealtimeChanges::ElementName(), c.GetAttributeName(&c.m_entitySetIds)));
            while (rows.NextRow()) ids.push_back(rows.GetInt64(0).GetValue());
        } else {
            wxSQLite3Statement& select = *m_statements.Get(Stmt::SelectSettled);
            OrvCore::CSqliteStatementUse use(select);
            const long long now = NowMillis();
            select.Bind(1, wxLongLong(now - m_maxDelayMs));
            select.Bind(2, wxLongLong(now - m_quietTimeMs));
            wxSQLite3ResultSet rows = select.ExecuteQuery();
            while (rows.NextRow()) ids.push_back(rows.GetInt64(0).GetValue());
        }
    } catch (const wxSQLite3Exception& e) {
        OrvCore::LogError(
            s_Trace, wxString::Format("Error moving data from the onChange database to the main database: %s",
                                      e.GetMessage()));
        return false;
    }
    // Nothing to move counts as success.
    if (ids.empty()) return true;
    return MoveIds(ids);
}

// Renumbering, both copies, the deletion and the sequence update run in one immediate transaction;
// nothing is committed unless every step succeeds. The log reports detail rows for change rows.
bool CSystemIntegrityOnChangeThread::MoveIds(std::vector<long long>& ids)
{
    const CSqlRealtimeChange& c = ChangeNames();
    const CSqlChangeDetail& d = DetailNames();
    const wxString changes = CSqlRealtimeChanges::ElementName();
    const wxString details = CSqlChangeDetails::ElementName();
    try {
        OrvCore::CSqliteTransaction transaction(*m_db, OrvCore::CSqliteTransaction::Immediate);
        AvoidIdCollisions(ids);
        const wxString list = OrvCore::toList(ids, wxT(','), true);
        const wxString changeColumns = Columns(c);
        const wxString detailColumns = Columns(d);
        const int changeRows = m_db->Db().ExecuteUpdate(wxString::Format(
            "INSERT INTO main.[%s] (%s) SELECT %s FROM %s.[%s] WHERE [%s] IN %s;", changes, changeColumns,
            changeColumns, s_OnChangeDb, changes, c.GetAttributeName(&c.m_realtimeChangeId), list));
        const int detailRows = m_db->Db().ExecuteUpdate(wxString::Format(
            "INSERT INTO main.[%s] (%s) SELECT %s FROM %s.[%s] WHERE [%s] IN %s;", details, detailColumns,
            detailColumns, s_OnChangeDb, details, d.GetAttributeName(&d.m_realtimeChangeId), list));
        // The cloned trigger deletes the details with their change.
        m_db->Db().ExecuteUpdate(wxString::Format("DELETE FROM %s.[%s] WHERE [%s] IN %s;", s_OnChangeDb,
                                                  changes, c.GetAttributeName(&c.m_realtimeChangeId), list));
        // Later journal ids continue above every id si.db holds now.
        m_db->Db().ExecuteUpdate(wxString::Format(
            "UPDATE %1$s.sqlite_sequence SET seq=max(seq, ifnull((SELECT seq FROM main.sqlite_sequence WHERE "
            "name='%2$s'),0)) WHERE name='%2$s';",
            s_OnChangeDb, changes));
        transaction.Commit();
        m_dom.ConditionRaise("orp.im.OnChangeDataAvailable");
        ORV_TRACE(s_Trace, kSource, "Moved %d change records for %d entities into the main database.",
                  detailRows, changeRows);
        return true;
    } catch (const wxSQLite3Exception& e) {
        // The error code may be extended; its low byte is the primary result code. A busy main
        // database leaves the changes journalled and sets m_moveBusy.
        if ((e.GetErrorCode() & 0xff) == kSqliteBusy) {
            // Another connection writes: the changes stay journalled for the next move.
            ORV_TRACE(s_Trace, kSource, "si.db is busy; %u changes wait for the next move",
                      static_cast<unsigned>(ids.size()));
            m_moveBusy = true;
            return false;
        }
        OrvCore::LogError(
            s_Trace, wxString::Format("Error moving data from the onChange database to the main database: %s",
                                      e.GetMessage()));
        return false;
    }
}

// m_leftover names a previous run's journal file and is cleared first, so it is tried only once.
// It is attached as "leftover", and its watched changes are copied along with the details of
// changes now present in the journal. The database is detached on success and on failure, and the
// file and its -journal are removed either way.
void CSystemIntegrityOnChangeThread::AdoptLeftoverJournal()
{
    if (m_leftover.empty()) return;
    const wxString path = m_leftover;
    m_leftover.clear();
    const CSqlRealtimeChange& c = ChangeNames();
    const CSqlChangeDetail& d = DetailNames();
    const wxString changes = CSqlRealtimeChanges::ElementName();
    const wxString details = CSqlChangeDetails::ElementName();
    const wxString changeColumns = Columns(c);
    const wxString detailColumns = Columns(d);
    const wxString id = c.GetAttributeName(&c.m_realtimeChangeId);
    int adopted = 0;
    try {
        m_db->AttachDatabase(path, wxT("leftover"), false);
        try {
            OrvCore::CSqliteTransaction transaction(*m_db, OrvCore::CSqliteTransaction::Deferred);
            adopted = m_db->Db().ExecuteUpdate(wxString::Format(
                "INSERT INTO %1$s.[%2$s] (%3$s) SELECT %3$s FROM leftover.[%2$s] WHERE [%4$s] NOT NULL;",
                s_OnChangeDb, changes, changeColumns, c.GetAttributeName(&c.m_entitySetIds)));
            m_db->Db().ExecuteUpdate(
                wxString::Format("INSERT INTO %1$s.[%2$s] (%3$s) SELECT %3$s FROM leftover.[%2$s] WHERE "
                                 "[%4$s] IN (SELECT [%5$s] "
                                 "FROM %1$s.[%6$s]);",
                                 s_OnChangeDb, details, detailColumns,
                                 d.GetAttributeName(&d.m_realtimeChangeId), id, changes));
            transaction.Commit();
        } catch (const wxSQLite3Exception&) {
            m_db->DetachDatabase(wxT("leftover"));
            throw;
        }
        m_db->DetachDatabase(wxT("leftover"));
        ORV_TRACE(s_Trace, kSource, "%d changes of the previous onChange database wait in this journal",
                  adopted);
    } catch (const wxSQLite3Exception& e) {
        OrvCore::LogError(s_Trace, wxString::Format("The changes of the previous onChange database %s were "
                                                    "lost: %s",
                                                    path, e.GetMessage()));
    }
    for (const wxChar* suffix : {wxT(""), wxT("-journal")})
        if (wxFileExists(path + suffix)) wxRemoveFile(path + suffix);
}

// Runs when watched changes remain in the journal: they are written to JournalPath with VACUUM
// INTO for the next start. An existing file is never replaced; those changes are logged as lost.
// The statement is finalized before the function returns.
void CSystemIntegrityOnChangeThread::KeepJournalInFile()
{
    const wxString path = JournalPath();
    try {
        const CSqlRealtimeChange& c = ChangeNames();
        const long long waiting = m_db->Db().ExecuteScalar(
            wxString::Format("SELECT COUNT(*) FROM %s.[%s] WHERE [%s] NOT NULL;", s_OnChangeDb,
                             CSqlRealtimeChanges::ElementName(), c.GetAttributeName(&c.m_entitySetIds)));
        if (waiting == 0) return;
        if (wxFileExists(path)) {
            OrvCore::LogError(s_Trace, wxString::Format("%lld journalled changes were lost: si.db stayed "
                                                        "locked and %s exists",
                                                        waiting, path));
            return;
        }
        wxSQLite3Statement vacuum =
            m_db->Db().PrepareStatement(wxString::Format("VACUUM %s INTO ?1;", s_OnChangeDb));
        vacuum.Bind(1, path);
        vacuum.ExecuteUpdate();
        vacuum.Finalize();
        OrvCore::LogWarning(s_Trace,
                            wxString::Format("si.db stayed locked: %lld journalled changes are kept in "
                                             "%s for the next start of real-time monitoring",
                                             waiting, path));
    } catch (const wxSQLite3Exception& e) {
        OrvCore::LogError(s_Trace, wxString::Format("Journalled changes were lost: si.db stayed locked and "
                                                    "they could not be written to %s: %s",
                                                    path, e.GetMessage()));
    }
}

// Takes m_mutex and does nothing before the journal is ready.
void CSystemIntegrityOnChangeThread::PruneCachedRecords()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db && m_statements.IsPrepared()) PruneLocked();
}

// m_cachedSincePrune is reset after a successful delete even when nothing was pruned. After an
// error it is not reset, so the next notification past the limit tries again. Example: limit 1000
// prunes after every 1000 new miss rows, keeping the newest 1000 ids.
void CSystemIntegrityOnChangeThread::PruneLocked()
{
    ORV_TRACE(s_Trace, kSource, "Prunning Cached Records");
    try {
        OrvCore::CSqliteTransaction transaction(*m_db, OrvCore::CSqliteTransaction::Deferred);
        int pruned = 0;
        {
            wxSQLite3Statement& prune = *m_statements.Get(Stmt::PruneCache);
            OrvCore::CSqliteStatementUse use(prune);
            prune.Bind(1, wxLongLong(m_protectedRowId));
            prune.Bind(2, wxLongLong(static_cast<long long>(m_cacheLimit)));
            pruned = prune.ExecuteUpdate();
        }
        m_cachedSincePrune = 0;
        if (pruned > 0) ORV_TRACE(s_Trace, kSource, "Pruned %d records from the onChange cache", pruned);
        transaction.Commit();
    } catch (const wxSQLite3Exception& e) {
        OrvCore::LogError(s_Trace, wxString::Format("Error pruning cached records: %s", e.GetMessage()));
    }
}

}  // namespace OrvPluginIm

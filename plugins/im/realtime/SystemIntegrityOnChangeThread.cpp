// The on-change object's life cycle: construction, Open with its settings and
// the journal, the rule view, Update's timers, the process poll and Close.
#include "plugins/im/realtime/SystemIntegrityOnChangeThread.h"

#include <sqlite3.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <algorithm>

#include "core/FileUtil.h"
#include "core/Log.h"
#include "core/SqliteTransaction.h"
#include "core/TimeUtil.h"
#include "plugins/im/db/SystemIntegrityDbSchema.h"
#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/realtime/RtimMissCache.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

namespace {
const char* const kSource = "plugins/im/SystemIntegrityOnChangeThread";
const char* const kConfigProcessed = "orp.im.configProcessed";
// How long Update's move waits for si.db's write lock.
const int kUpdateMoveBusyTimeoutMs = 100;

// Sets a connection's busy timeout for a scope and restores it after.
class BusyTimeoutScope
{
  public:
    BusyTimeoutScope(OrvCore::CSqliteDatabase& db, int milliseconds) : m_db(db)
    {
        // The smaller of the requested and configured timeouts is used, so the scope never
        // lengthens the wait.
        m_db.Db().SetBusyTimeout(std::min(milliseconds, m_db.GetBusyTimeoutMs()));
    }
    // Restores the configured timeout, whatever was set on the connection before the scope.
    ~BusyTimeoutScope() { m_db.Db().SetBusyTimeout(m_db.GetBusyTimeoutMs()); }
    BusyTimeoutScope(const BusyTimeoutScope&) = delete;
    BusyTimeoutScope& operator=(const BusyTimeoutScope&) = delete;

  private:
    OrvCore::CSqliteDatabase& m_db;
};

std::unique_ptr<CEntityTypeInfo> NewTypeInfo(const wxString& name)
{
    const CEntityType* entry = FindEntityType(name);
    // Null when the type is unknown or lacks either factory; callers test the pointers before use.
    if (!entry || !entry->createSetList || !entry->createKeyMatch) return nullptr;
    return std::unique_ptr<CEntityTypeInfo>(
        new CEntityTypeInfo(entry->createSetList(), entry->createKeyMatch()));
}

long long Setting(const OrvCore::CDom& dom, const char* key, long long fallback, long long minimum)
{
    long long value = fallback;
    // A missing key gives the fallback unclamped, while a configured value below the minimum is
    // raised to it. For example, CacheMaxSize 100 becomes 512.
    if (dom.Get(key, value) && value < minimum) value = minimum;
    return value;
}
}  // namespace

const char* const CSystemIntegrityOnChangeThread::s_Trace = "orp.im.scanner.onChange";
const char* const CSystemIntegrityOnChangeThread::s_OnChangeDb = "onChange";

CSystemIntegrityOnChangeThread::CSystemIntegrityOnChangeThread(const OrvCore::CDom& dom, int quietTimeMs,
                                                               int maxDelayMs)
    : m_dom(dom),
      m_quietTimeMs(quietTimeMs),
      m_maxDelayMs(maxDelayMs),
      m_traceOn(OrvCore::LogTraceIsEnabled(s_Trace)),
      m_separator(wxFileName::GetPathSeparator())
{
    m_directories = NewTypeInfo("Directory");
    m_files = NewTypeInfo("File");
    m_processes = NewTypeInfo("Process");
    // The journal is moved at half the quiet time: 2000 ms gives 1000, and a quiet time of zero or
    // less gives 0. Open recomputes both values once the settings are read.
    m_moveInterval = static_cast<uint32_t>(quietTimeMs > 0 ? quietTimeMs / 2 : 0);
    m_sleep = std::min(m_moveInterval, m_processInterval);
}

CSystemIntegrityOnChangeThread::~CSystemIntegrityOnChangeThread()
{
    Close();
}

uint32_t CSystemIntegrityOnChangeThread::TickCount() const
{
    return OrvCore::SystemTickCount();
}

long long CSystemIntegrityOnChangeThread::NowMillis() const
{
    return OrvCore::TimeNowMillis();
}

bool CSystemIntegrityOnChangeThread::QueryProcesses(OrvCore::CHostMetaDataQueryResult& result) const
{
    const wxString options = wxT("integrityFormat");
    return OrvCore::GetHmdRunningProcesses(result, 1, &options);
}

bool CSystemIntegrityOnChangeThread::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Open counts as done only when the database and the prepared statements are both present; a
    // failed Open leaves neither.
    return m_db && m_statements.IsPrepared();
}

wxString CSystemIntegrityOnChangeThread::JournalPath() const
{
    OrvCore::CDom dom(m_dom);
    const wxFileName db(GetSystemIntegrityDbPath(dom));
    // The journal sits beside the integrity database, named "onChange" with the same extension, so
    // ".../si.db" gives ".../onChange.db".
    wxFileName journal(db.GetPath(), wxT("onChange"));
    if (db.HasExt()) journal.SetExt(db.GetExt());
    return journal.GetFullPath();
}

void CSystemIntegrityOnChangeThread::Open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second Open closes first, so the current journal is moved or kept before the database is
    // replaced.
    if (m_db) CloseLocked();
    m_cacheLimit = static_cast<uint32_t>(Setting(m_dom, "orp.im.OnChange.CacheMaxSize", 8192, 512));
    m_statsInterval =
        static_cast<uint32_t>(Setting(m_dom, "orp.im.OnChange.MemoryStatsFrequency", 900, 5) * 1000);
    m_processInterval =
        static_cast<uint32_t>(Setting(m_dom, "orp.im.OnChange.ProcessCheckFrequency", 15, 5) * 1000);
    long long memory = 0;
    m_memoryDb = m_dom.Get("orp.im.OnChange.UseMemoryDb", memory) ? memory != 0
                                                                  : sqlite3_libversion_number() > 3006018;
    m_workDir = m_dom.GetWxString("app.path.work");
    while (m_workDir.length() > 1 && m_workDir.EndsWith(m_separator)) m_workDir.RemoveLast();
    // The work directory is trimmed and case-folded like PathKey's keys, so it compares with them
    // directly.
    if (m_directories && !m_directories->KeyMatch()->EntityKeysAreCaseSensitive()) m_workDir.MakeLower();

    OrvCore::CDom dom(m_dom);
    const wxString dbPath = GetSystemIntegrityDbPath(dom);
    m_db.reset(new OrvCore::CSqliteDatabase(m_dom, s_Trace));
    ORV_TRACE(s_Trace, kSource, "Opening db: %s", dbPath);
    // si.db is the controller's: an object opened before it exists waits for the next Open.
    if (dbPath.empty() ||
        !m_db->Open(dbPath, OrvCore::CSqliteDatabase::SyncNormal, WXSQLITE_JOURNALMODE_WAL, false)) {
        // With no database, IsOpen is false and Update returns at once; the next Open tries again.
        m_db.reset();
        return;
    }
    try {
        // Recovery must come first: it attaches the old journal file under the same alias, moves
        // its rows and detaches it before the new journal is attached.
        RecoverLeftoverJournal();
        const wxString journal = JournalPath();
        m_db->AttachDatabase(m_memoryDb ? wxString(wxT(":memory:")) : journal, s_OnChangeDb);
        m_db->CloneTableSchema(CSqlRealtimeChanges::ElementName(), s_OnChangeDb, true);
        m_db->CloneTableSchema(CSqlChangeDetails::ElementName(), s_OnChangeDb, false);
        // An earlier journal set aside is adopted only after the new journal's tables exist.
        AdoptLeftoverJournal();

        // The plugin's own database files are never included.
        std::vector<wxString> ours = {dbPath, dbPath + wxT("-wal"), dbPath + wxT("-shm"),
                                      dbPath + wxT("-journal")};
        if (!m_memoryDb) {
            ours.push_back(journal);
            ours.push_back(journal + wxT("-journal"));
        }
        const CSqlRealtimeChange& names = CSqlRealtimeChange();
        wxSQLite3Statement insert = m_db->Db().PrepareStatement(wxString::Format(
            "INSERT INTO %s.[%s] ([%s],[%s],[%s]) VALUES (?1,?2,NULL);", s_OnChangeDb,
            CSqlRealtimeChanges::ElementName(), names.GetAttributeName(&names.m_entityType),
            names.GetAttributeName(&names.m_keyCanonical), names.GetAttributeName(&names.m_entitySetIds)));
        for (const wxString& key : ours) {
            insert.Bind(1, wxT("File"));
            insert.Bind(2, key);
            insert.ExecuteUpdate();
            insert.Reset();
            // After the loop, m_protectedRowId holds the last of these rows' ids: four rows, or
            // six with a file journal. RefreshRulesFromDbLocked deletes rows without set ids only
            // above it, so these rows survive rule changes.
            m_protectedRowId = m_db->Db().GetLastRowId().GetValue();
        }
        insert.Finalize();

        PrepareSqlStatements();
        // The forced refresh only builds the rule view; it does not rewrite the empty journal.
        RefreshRulesLocked(true);

        const uint32_t now = TickCount();
        m_moveInterval = static_cast<uint32_t>(m_quietTimeMs > 0 ? m_quietTimeMs / 2 : 0);
        m_sleep = std::min(m_moveInterval, m_processInterval);
        m_lastStats = m_lastMove = m_lastProcessCheck = now;
        // Seeds the running processes without reporting, so processes already running are not
        // reported as started at the first check.
        UpdateProcessInfoLocked(false);
    } catch (const wxSQLite3Exception& e) {
        OrvCore::LogError(s_Trace,
                          wxString::Format("Error opening the onChange database: %s", e.GetMessage()));
        // Closing moves whatever the journal already holds.
        CloseLocked();
    }
}

void CSystemIntegrityOnChangeThread::RecoverLeftoverJournal()
{
    const wxString journal = JournalPath();
    const wxString aside = journal + wxT(".leftover");
    // one set aside by an Open that failed after it is adopted now
    m_leftover = wxFileExists(aside) ? aside : wxString();
    if (!wxFileExists(journal)) return;
    ORV_TRACE(s_Trace, kSource, "Removing the old onChange database");
    bool moved = false, busy = false;
    try {
        m_db->AttachDatabase(journal, s_OnChangeDb, false);
        moved = MoveLocked(true);
        // m_moveBusy separates a locked database from a move that failed for another reason.
        busy = !moved && m_moveBusy;
        m_db->DetachDatabase(s_OnChangeDb);
    } catch (const wxSQLite3Exception& e) {
        OrvCore::LogError(s_Trace, wxString::Format("The previous onChange database could not be read: %s",
                                                    e.GetMessage()));
    }
    if (busy) {
        // si.db stayed locked (a scanner's long transaction): the changes go
        // into this object's journal and move with its own.
        if (m_leftover.empty() && wxRenameFile(journal, aside, false)) {
            m_leftover = aside;
            return;
        }
        OrvCore::LogError(s_Trace, wxT("The previous onChange database cannot be set aside: ") + journal);
    }
    // A journal that cannot be moved for any other reason is logged and
    // dropped: keeping it would fail the same way at every start.
    if (!moved)
        OrvCore::LogWarning(s_Trace,
                            "The changes of the previous onChange database were not moved into the "
                            "main database");
    // The journal is removed along with its rollback and WAL side files, so the new attach starts
    // empty.
    for (const wxChar* suffix : {wxT(""), wxT("-journal"), wxT("-wal"), wxT("-shm")})
        if (wxFileExists(journal + suffix)) wxRemoveFile(journal + suffix);
}

void CSystemIntegrityOnChangeThread::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CloseLocked();
    Unregister();
}

void CSystemIntegrityOnChangeThread::CloseLocked()
{
    // The process snapshot is cleared, so the next Open seeds it afresh.
    m_running.clear();
    if (!m_db) return;
    // Nothing journalled is lost: settled or not, every change goes to si.db.
    // A journal file whose changes could not be moved stays for the next
    // Open, and an in-memory journal is written out to that file.
    const bool prepared = m_statements.IsPrepared();
    // Moving needs the prepared statements; without them the journal is left as it is.
    const bool moved = prepared && MoveLocked(true);
    m_statements.Finalize();
    // An in-memory journal would vanish on close, so its unmoved rows are written to the journal
    // file for the next Open.
    if (prepared && !moved && m_memoryDb) KeepJournalInFile();
    try {
        m_db->DetachDatabase(s_OnChangeDb);
    } catch (const wxSQLite3Exception&) {
        // Not attached (a failed Open).
    }
    m_db->Close();
    m_db.reset();
    // A file journal is deleted only after its rows were moved; otherwise RecoverLeftoverJournal
    // finds it at the next Open.
    if (!m_memoryDb && moved)
        for (const wxChar* suffix : {wxT(""), wxT("-journal")})
            if (wxFileExists(JournalPath() + suffix)) wxRemoveFile(JournalPath() + suffix);
}

uint32_t CSystemIntegrityOnChangeThread::Update()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_db || !m_statements.IsPrepared()) return m_sleep;
    try {
        RefreshRulesLocked(false);
        const uint32_t now = TickCount();
        // Unsigned subtraction survives the tick counter wrapping: a last move at 0xFFFFFF00 and
        // now at 0x100 give 0x200.
        if (now - m_lastMove >= m_moveInterval) {
            // A scanner's transaction may hold si.db's write lock for seconds,
            // and Change waits for this mutex meanwhile: the move tries only
            // briefly and leaves the changes journalled for the next Update.
            BusyTimeoutScope brief(*m_db, kUpdateMoveBusyTimeoutMs);
            MoveLocked(false);
            PruneLocked();
            // Stamped only after the move and prune succeed, so an exception makes the next Update
            // try again.
            m_lastMove = now;
        }
        // The check waits for at least m_processCheckFloor even when the configured interval is
        // shorter.
        if (now - m_lastProcessCheck >= std::max<uint32_t>(m_processInterval, m_processCheckFloor)) {
            UpdateProcessInfoLocked(true);
            m_lastProcessCheck = now;
        }
        if (now - m_lastStats >= m_statsInterval) {
            m_db->DumpMemoryStats(s_Trace, false);
            m_lastStats = now;
        }
    } catch (const wxSQLite3Exception& e) {
        OrvCore::LogError(s_Trace,
                          wxString::Format("Unhandled exception in the onChange thread: %s", e.GetMessage()));
    }
    return m_sleep;
}

void CSystemIntegrityOnChangeThread::RefreshRulesLocked(bool force)
{
    unsigned long long processed = 0;
    m_dom.ConditionQuery(kConfigProcessed, processed);
    // The processed-configuration counter is compared with the one last seen; an unchanged counter
    // means no rule change.
    if (!force && processed == m_rulesSeen) return;
    if (force) {
        // A forced refresh, used by Open, builds the view only. It neither rewrites the journal
        // nor clears the miss cache.
        BuildTypeInfos();
        m_rulesSeen = processed;
        return;
    }
    // The new rules are taken as seen only once all of this succeeded: until
    // then the view of the rules before serves (a failed read is retried
    // with the next call instead of leaving a view without sets).
    try {
        RefreshRulesFromDbLocked();
    } catch (const wxSQLite3Exception& e) {
        OrvCore::LogError(s_Trace, wxString::Format("The new rules cannot be read; the rules before stay in "
                                                    "use until they can: %s",
                                                    e.GetMessage()));
        return;
    }
    m_rulesSeen = processed;
    // Cached misses were decided under the old rules, so they are cleared and the condition is
    // raised for their readers.
    ClearRTIMMisses();
    m_dom.ConditionRaise("orp.im.rtimMissUpdated");
}

void CSystemIntegrityOnChangeThread::RefreshRulesFromDbLocked()
{
    BuildTypeInfos();

    // The rules changed: what the journal knows about keys was decided by the old ones.
    OrvCore::CSqliteTransaction transaction(*m_db, OrvCore::CSqliteTransaction::Deferred);
    const CSqlRealtimeChange& names = CSqlRealtimeChange();
    const wxString id = names.GetAttributeName(&names.m_realtimeChangeId);
    const wxString setIds = names.GetAttributeName(&names.m_entitySetIds);
    const wxString table = wxString::Format("%s.[%s]", s_OnChangeDb, CSqlRealtimeChanges::ElementName());
    wxSQLite3Statement drop = m_db->Db().PrepareStatement(
        wxString::Format("DELETE FROM %s WHERE [%s] IS NULL AND [%s]>?1;", table, setIds, id));
    drop.Bind(1, wxLongLong(m_protectedRowId));
    drop.ExecuteUpdate();
    drop.Finalize();
    // Journalled changes are kept for the sets that watch them now; a key no
    // set watches any more is dropped with its details.
    std::vector<std::pair<long long, wxString>> rewrite;
    std::vector<long long> gone;
    {
        wxSQLite3ResultSet rows = m_db->Db().ExecuteQuery(
            wxString::Format("SELECT [%s],[%s],[%s] FROM %s WHERE [%s] NOT NULL;", id,
                             names.GetAttributeName(&names.m_entityType),
                             names.GetAttributeName(&names.m_keyCanonical), table, setIds));
        // Each row with set ids is checked against the new view. Results are collected first and
        // written after the result set is closed.
        while (rows.NextRow()) {
            OrvCore::Int64Set ids;
            int reason = -1;
            if (IsIncluded(rows.GetString(1), rows.GetString(2), ids, reason))
                rewrite.emplace_back(rows.GetInt64(0).GetValue(), OrvCore::toList(ids, wxT(','), true));
            else
                gone.push_back(rows.GetInt64(0).GetValue());
        }
    }
    wxSQLite3Statement update = m_db->Db().PrepareStatement(
        wxString::Format("UPDATE %s SET [%s]=?1 WHERE [%s]=?2;", table, setIds, id));
    for (const auto& row : rewrite) {
        update.Bind(1, row.second);
        update.Bind(2, wxLongLong(row.first));
        update.ExecuteUpdate();
        update.Reset();
    }
    update.Finalize();
    // Rows that no set includes any more are deleted together in one statement.
    if (!gone.empty())
        m_db->Db().ExecuteUpdate(wxString::Format("DELETE FROM %s WHERE [%s] IN %s;", table, id,
                                                  OrvCore::toList(gone, wxT(','), true)));
    transaction.Commit();
}

void CSystemIntegrityOnChangeThread::BuildTypeInfos()
{
    // Replaced only when every type was read: a failure keeps the view before.
    std::unique_ptr<CEntityTypeInfo> directories = NewTypeInfo("Directory");
    std::unique_ptr<CEntityTypeInfo> files = NewTypeInfo("File");
    std::unique_ptr<CEntityTypeInfo> processes = NewTypeInfo("Process");
    // A type whose factories are missing stays null and is skipped.
    for (CEntityTypeInfo* info : {directories.get(), files.get(), processes.get()}) {
        if (!info) continue;
        info->LoadSets(m_db->Db());
        info->Init(m_db->Db(), true);
    }
    // Reached only when every load succeeded: an exception above leaves the previous view in
    // place.
    m_directories = std::move(directories);
    m_files = std::move(files);
    m_processes = std::move(processes);
    // Process polling runs only when some process set exists.
    m_hasProcessSets = m_processes && m_processes->HasSets();
}

void CSystemIntegrityOnChangeThread::UpdateProcessInfo(bool report)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Does nothing while not open, like Update.
    if (!m_db || !m_statements.IsPrepared()) return;
    UpdateProcessInfoLocked(report);
}

void CSystemIntegrityOnChangeThread::UpdateProcessInfoLocked(bool report)
{
    if (!m_hasProcessSets) return;
    OrvCore::CHostMetaDataQueryResult result;
    QueryProcesses(result);
    std::map<long long, std::unique_ptr<OrvCore::CHostMetaData>> now;
    for (const OrvCore::CHostMetaData& record : result) {
        wxString pidText;
        long long pid = 0;
        // Records without a numeric pid are skipped. Of two records with the same pid, the later
        // one is kept.
        if (!record.GetAttribute(wxT("pid"), pidText) || !pidText.ToLongLong(&pid)) continue;
        std::unique_ptr<OrvCore::CHostMetaData> copy(new OrvCore::CHostMetaData(record));
        copy->SetType(wxT("Process"));
        now[pid] = std::move(copy);
    }
    ORV_TRACE(s_Trace, kSource, "pidsRunningNow: %u", static_cast<unsigned>(now.size()));
    ORV_TRACE(s_Trace, kSource, "hmdqr objects: %u", static_cast<unsigned>(result.GetCount()));
    if (report) {
        // The lock is held: the Locked form reports without taking it again.
        for (const auto& old : m_running)
            if (!now.count(old.first))
                OnEntityChangedLocked(*old.second, ChangeDelete, 0, wxString(), wxString(), wxString());
        for (const auto& started : now) {
            if (m_running.count(started.first)) continue;
            const OrvCore::CHostMetaData& record = *started.second;
            wxString created, parentText, user, process;
            long long createdMs = 0, parent = 0;
            if (record.GetAttribute(wxT("created"), created)) created.ToLongLong(&createdMs);
            record.GetAttribute(wxT("parent"), parentText);
            // An absent parent gives empty text and pid 0. The empty-text test keeps such a
            // process from being matched to a pid 0 in the snapshot.
            parentText.ToLongLong(&parent);
            // The parent is looked up in the previous poll's snapshot. For example, for pid 4321
            // with parent 100 running at the last poll, the process is reported with 100's path
            // and user. Otherwise the process's own user is used and the process field stays
            // empty.
            const auto parentRecord = m_running.find(parent);
            if (parentRecord != m_running.end() && !parentText.empty()) {
                parentRecord->second->GetAttribute(wxT("path"), process);
                parentRecord->second->GetAttribute(wxT("user"), user);
            }
            if (user.empty()) record.GetAttribute(wxT("user"), user);
            OnEntityChangedLocked(record, ChangeCreate, OrvCore::FileTimestampToJTime(createdMs), user,
                                  process, parentText);
        }
    }
    // This poll becomes the baseline the next one is compared against.
    m_running.swap(now);
}

}  // namespace OrvPluginIm

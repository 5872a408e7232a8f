// CSystemIntegrityOnChangeThread: the change journal that turns the host's
// change notifications into realtime scans. The host's Lua code builds it
// ("SLB.im.OnChange"), registers and opens it, feeds every notification to
// Change and calls Update periodically; despite its name it runs no thread of
// its own.
//
// For each notification it decides, without touching si.db's tables,
// whether a rule watches the key (CEntityTypeInfo per type: directories,
// files, processes), remembers keys that no rule watches (journal rows with
// NULL set ids, and for paths the process-wide miss cache), and records each
// watched change in the journal: a database attached to its own connection
// to si.db as "onChange", holding copies of RealtimeChanges and
// ChangeDetails. Repeated notifications of one kind by one process are
// condensed into one detail. Update moves settled changes (quiet for the
// quiet time, or older than the maximum delay) into si.db and raises
// "orp.im.OnChangeDataAvailable"; it waits only briefly for si.db's write
// lock (a scanner may hold it for seconds while Change waits for the
// object's mutex) and otherwise leaves the changes for the next Update.
// Close and the destructor move every journalled change, settled or not,
// and Open first moves what a previous run left in a journal file, so no
// change is lost across a stop. Both wait up to the connection's busy
// timeout; when si.db stays locked longer, Close keeps the changes in the
// journal file (an in-memory journal is written out there) and Open takes
// the file's changes into its own journal, so the next moves carry them.
//
// Ids: a change keeps its id when it moves; a journal id that is already
// taken in si.db (another writer, a leftover journal) is renumbered in the
// journal first, and the journal's sequence is kept above si.db's after
// every move. Deleting a journal change deletes its details (the trigger
// cloned with the table), so moved details are never selected again.
//
// Rules: the type infos are rebuilt whenever the controller has processed
// rules (condition "orp.im.configProcessed"); the not-included cache rows
// and the miss cache are dropped then ("orp.im.rtimMissUpdated").
//
// Threads: Change may come from any host thread, Update from another; one
// mutex serialises Open, Update, Close and each notification, and work that
// already holds it (the process poll) uses the Locked forms. Errors: database
// errors are caught per operation, logged and counted; nothing throws out of
// a public operation except the Lua argument errors of Change (ArgError,
// raised by the binder's guard).
#pragma once

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/Dom.h"
#include "core/HostMetadata.h"
#include "core/SqliteDatabase.h"
#include "core/SqliteStatement.h"
#include "core/Text.h"
#include "plugins/im/realtime/EntityTypeInfo.h"
#include "plugins/im/realtime/OnChangeEngine.h"

namespace OrvPluginIm {

class CSystemIntegrityOnChangeThread : public COnChangeEngine
{
  public:
    static const char* const s_Trace;       // "orp.im.scanner.onChange"
    static const char* const s_OnChangeDb;  // "onChange": the journal's schema name

    // Change codes of the journal (0: a notification without an operation).
    enum
    {
        ChangeNone = 0,
        ChangeCreate = 1,
        ChangeUpdate = 2,
        ChangeDelete = 3,
        ChangeRename = 4
    };

    CSystemIntegrityOnChangeThread(const OrvCore::CDom& dom, int quietTimeMs, int maxDelayMs);
    // Closes (moving every journalled change into si.db) and unregisters.
    ~CSystemIntegrityOnChangeThread() override;

    // Opens si.db and the journal; a failure leaves the object not open
    // (notifications dropped, Update idle).
    void Open();
    bool IsOpen() const;
    // Periodic work; returns the milliseconds until the next call is useful.
    uint32_t Update();
    // Moves every journalled change into si.db, then closes; not open afterwards.
    void Close();

    // Lua: the notification table at index 2; pushes true.
    int Change(lua_State* L) override;
    // Lua: the tables at 2 and 3 (created when absent) filled with the
    // directories to watch and the extensions under root entries; pushes both.
    int GetDirList(lua_State* L);

    // One notification. record: type and key, "~oldName" for a rename.
    // Returns whether the change was journalled.
    bool OnEntityChanged(const OrvCore::CHostMetaData& record, int change, long long time,
                         const wxString& user, const wxString& process, const wxString& pid);

    bool IsIncluded(const wxString& type, const wxString& key, OrvCore::Int64Set& setIds, int& reason) const;
    bool IsIncluded(const OrvCore::CHostMetaData& record, OrvCore::Int64Set& setIds, int& reason) const;
    // Whether key lies in the agent's work directory.
    bool IsOurFile(const wxString& key) const;

    // Moves settled changes (every change with all) into si.db.
    void MoveOnChangeRecords(bool all = false);
    // Deletes cached not-included rows beyond the cache limit.
    void PruneCachedRecords();
    // Polls the running processes; with report, journals starts and ends.
    void UpdateProcessInfo(bool report);

    // The shortest interval of Update's process poll (60000 ms unless set):
    // the legacy thread polls as often as its setting says.
    void SetProcessCheckFloor(uint32_t milliseconds) { m_processCheckFloor = milliseconds; }
    // With on, a key that no journal row knows is first looked up among the
    // current versions recorded in si.db, whose sets then take it without
    // consulting the rules (the legacy thread's behaviour). Off by default.
    void SetLookUpRecordedEntities(bool on) { m_lookUpRecorded = on; }
    // The type infos of the current rules (for the legacy thread's monitoring);
    // null before Open. Valid until the rules change; the caller holds no lock.
    const CEntityTypeInfo* DirectoryInfo() const { return m_directories.get(); }
    const CEntityTypeInfo* FileInfo() const { return m_files.get(); }

    // Settings as read by Open.
    uint32_t GetCacheLimit() const { return m_cacheLimit; }
    bool JournalInMemory() const { return m_memoryDb; }
    // The journal file's path (also when the journal is in memory).
    wxString JournalPath() const;

  protected:
    // Clocks and the process list: the host's, replaced by tests.
    virtual uint32_t TickCount() const;
    virtual long long NowMillis() const;
    virtual bool QueryProcesses(OrvCore::CHostMetaDataQueryResult& result) const;

  private:
    enum class Stmt
    {
        SelectSettled,
        SelectAll,
        FindChange,
        SelectDetails,
        InsertChange,
        InsertDetail,
        PruneCache,
        ExtendDetail,
        SelectRecorded,
        Count
    };

    // ---- under the mutex
    bool OnEntityChangedLocked(const OrvCore::CHostMetaData& record, int change, long long time,
                               const wxString& user, const wxString& process, const wxString& pid);
    bool OnEntityChangedInternal(const OrvCore::CHostMetaData& record, int change, long long time,
                                 const wxString& user, const wxString& process, const wxString& pid);
    // True when every selected change was moved (or none was selected).
    bool MoveLocked(bool all);
    void PruneLocked();
    void UpdateProcessInfoLocked(bool report);
    void CloseLocked();
    // Rebuilds the type infos when the controller processed rules since the
    // last build (or always with force). Without force a database error is
    // logged, the infos before stay, and the next call tries again.
    void RefreshRulesLocked(bool force);
    // The type infos of the stored rules, and the journal's keys judged by them.
    void RefreshRulesFromDbLocked();
    // Replaces the type infos once all of them were read (throws otherwise).
    void BuildTypeInfos();
    // Renumbers journal changes whose ids si.db already holds; keeps the
    // journal's sequence above si.db's.
    void AvoidIdCollisions(std::vector<long long>& ids);
    // Moves the changes ids (with their details) into si.db in one
    // transaction and raises "orp.im.OnChangeDataAvailable".
    bool MoveIds(std::vector<long long>& ids);
    // Moves the rows of a previous run's journal file, then deletes it; while
    // si.db stays locked the file is set aside for AdoptLeftoverJournal.
    void RecoverLeftoverJournal();
    // Copies the changes of the file set aside into the journal (just
    // created, so their ids are free there), then deletes the file.
    void AdoptLeftoverJournal();
    // Writes an in-memory journal whose changes could not be moved to the
    // journal file, where the next Open finds them.
    void KeepJournalInFile();
    void PrepareSqlStatements();
    // The miss to record for a path that no set includes: the reason,
    // narrowed to the exact name when some set could reach at or below the
    // key's directory.
    int MissReason(const wxString& key, int reason) const;
    wxString Word(int change) const;

    OrvCore::CDom m_dom;
    int m_quietTimeMs;
    int m_maxDelayMs;
    bool m_traceOn;
    wxString m_separator;
    wxString m_workDir;
    bool m_memoryDb = true;
    uint32_t m_cacheLimit = 8192;
    long long m_protectedRowId = 0;
    bool m_moveBusy = false;          // the last move failed because si.db stayed locked
    wxString m_leftover;              // a previous journal set aside for AdoptLeftoverJournal
    uint32_t m_cachedSincePrune = 0;  // not-included rows written since the last prune
    bool m_hasProcessSets = false;

    std::unique_ptr<CEntityTypeInfo> m_directories, m_files, m_processes;
    unsigned long long m_rulesSeen = 0;  // "orp.im.configProcessed" count of the type infos

    std::unique_ptr<OrvCore::CSqliteDatabase> m_db;
    OrvCore::CSqliteStatementSet<Stmt, Stmt::Count> m_statements;

    uint32_t m_statsInterval = 900000, m_lastStats = 0;
    uint32_t m_moveInterval = 0, m_lastMove = 0;
    uint32_t m_processInterval = 15000, m_lastProcessCheck = 0;
    uint32_t m_sleep = 0;
    uint32_t m_processCheckFloor = 60000;
    bool m_lookUpRecorded = false;

    std::map<long long, std::unique_ptr<OrvCore::CHostMetaData>> m_running;

    mutable std::mutex m_mutex;
};

}  // namespace OrvPluginIm

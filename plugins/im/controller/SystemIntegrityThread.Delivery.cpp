// CSystemIntegrityThread: delivery to the host. Entities, events, status and
// the baseline dump, the rule names of the statistics, each on its own
// short-lived connection, and the purge of entity history in the
// denormalized event mode (contracts in the header).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "core/FileUtil.h"
#include "core/Log.h"
#include "core/SqliteTransaction.h"
#include "core/TimeUtil.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/db/SystemIntegrityDbSchema.h"
#include "plugins/im/model/OutputObjects.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

// Reads every integrity rule from an existing si.db and rebuilds the rule-id map, so that each
// rule id resolves to "identifier - name". For example, rule 7 with identifier "R7" and name
// "Files" becomes "R7 - Files". A failure inside the operation becomes an agent event carrying the
// status's own code and message. The connection is closed after the map is rebuilt or the error is
// reported.
void CSystemIntegrityThread::GetNames(OrvCore::CDom& dom)
{
    CSystemIntegrityConnection connection(dom, s_Trace, CSystemIntegrityConnection::Mode::OpenExisting);
    // When si.db does not open, the method returns before the operation runs, so the map keeps its
    // previous entries.
    if (!connection.Open().IsOk()) return;  // logged by the connection
    const CImStatus status = RunImOperation(wxT("getNames() error accessing si.db"), [&] {
        CSqlIntegrityRules rules;
        {
            wxSQLite3ResultSet rows = connection.Db().ExecuteQuery(
                wxString::Format(wxT("SELECT * FROM [%s];"), CSqlIntegrityRules::ElementName()));
            rules.SQLLoad(rows);
        }
        // The map is replaced only once the rules were read.
        ClearRuleIDandNameMap();
        // Each rule adds one entry. A duplicate rule id is simply passed to AddRuleIDandName a
        // second time; what that does depends on that method.
        for (size_t i = 0; i < rules.GetCount(); ++i) {
            const CSqlIntegrityRule& rule = *rules.Item(i);
            AddRuleIDandName(rule.m_integrityRuleId, rule.m_identifier + wxT(" - ") + rule.m_name);
        }
    });
    if (!status)
        dom.AgentEventWriteAndLog(status.GetEventCode(), OrvCore::LogLevel::Error, status.GetMessage());
    connection.Close();
}

namespace {

const char* const kSource = "plugins/im/SystemIntegrityThread";
const char* const kOpenError = "Error opening integrity monitoring database.";
const char* const kScanInProgress = "Integrity scan in progress";
const char* const kBaselineFileName = "im_baseline.txt";
// Slow steps are traced with their time.
const uint32_t kSlowStepMs = 1000;
// The minimum number of ticks between two denormalized purges, applied only after the first purge.
// It is compared by unsigned subtraction, so the check still holds when the tick counter wraps.
const uint32_t kPurgeIntervalMs = 60000;
// GetStatus raises the heartbeat up to this count and no further, and the denormalized purge runs
// only once the count has been reached.
const int kHeartbeatsBeforePurge = 3;

// The denormalized purge state: touched by GetStatus on host threads and by
// the controller thread, hence atomics.
std::atomic<int> g_denormalizedHeartbeat{0};
// While armed, the next purge call only disarms and zeroes the heartbeat. A purge therefore needs
// fresh heartbeats counted after that call.
std::atomic<bool> g_purgeArmed{true};
// Until the first purge, the interval check is skipped, so a zero g_lastPurgeTick cannot hold back
// that first purge.
std::atomic<bool> g_purgedOnce{false};
std::atomic<uint32_t> g_lastPurgeTick{0};

using OrvCore::CDom;
using OrvCore::CSqliteTransaction;

// A number setting that the agent may have seeded as an integer or as text.
long long NumberSetting(const CDom& dom, const wxString& key, long long fallback)
{
    // The setting is tried as an integer first. If that fails, it is read as text trimmed on both
    // sides, so " 500 " gives 500. Text that does not parse, such as "abc", and a missing key both
    // give fallback.
    long long value = 0;
    if (dom.Get(key, value)) return value;
    wxString text;
    if (dom.Get(key, text) && text.Trim(true).Trim(false).ToLongLong(&value)) return value;
    return fallback;
}

// Runs op; false with the database error's own message in error.
template <class Op>
bool RunDb(Op&& op, wxString& error)
{
    // Only database and standard exceptions are turned into a false result. Any other exception
    // propagates to the caller. On success, error is left untouched.
    try {
        op();
        return true;
    } catch (const wxSQLite3Exception& e) {
        error = e.GetMessage();
    } catch (const std::exception& e) {
        error = wxString::FromUTF8(e.what());
    }
    return false;
}

// The Scans rows still open (no end time). A scan that stopped without
// finishing (paused for disk space, waiting for a retry, the agent killed)
// stays open until it completes or the abort cleanup removes it.
struct OpenScans
{
    // The number of Scans rows whose end time is NULL or 0.
    long long count = 0;
    // This is 0 when no scan is open: the MIN over no rows is NULL, and it is read with a default
    // of 0.
    long long lowestStart = 0;  // the lowest starting highest entity id among them
};

// Reads one aggregate row. A scan with an end time of 0 counts as open just like one with NULL.
// The table name is the element name with an "s" appended.
OpenScans ReadOpenScans(wxSQLite3Database& db)
{
    const CSqlScan scan;
    const wxString endTime = scan.GetAttributeName(&scan.m_endTime);
    wxSQLite3ResultSet rows = db.ExecuteQuery(
        wxString::Format("SELECT COUNT(*), MIN([%s]) FROM [%ss] WHERE [%s] IS NULL OR [%s]=0;",
                         scan.GetAttributeName(&scan.m_startingHighestExistingEntityId),
                         CSqlScan::ElementName(), endTime, endTime));
    OpenScans open;
    if (rows.NextRow()) {
        open.count = rows.GetInt64(0).GetValue();
        open.lowestStart = rows.GetInt64(1, 0).GetValue();
    }
    return open;
}

// The highest id this database ever handed out in table (whose key column
// is keyColumn). Ids come from AUTOINCREMENT, so they never go back, not even
// after every row was deleted: a host cursor above this value was not given
// out by this file.
long long HighestIdEverAssigned(wxSQLite3Database& db, const wxString& table, const wxString& keyColumn)
{
    // Takes the larger of the sqlite_sequence counter and the current MAX key, each defaulting to
    // 0. For example, seq 120 with an empty table gives 120. With no sqlite_sequence row, the
    // result is the largest key present. The table name is bound once as the value ?1 and also
    // formatted in as an identifier.
    wxSQLite3Statement select = db.PrepareStatement(wxString::Format(
        "SELECT MAX(IFNULL((SELECT seq FROM sqlite_sequence WHERE name=?1),0), IFNULL((SELECT MAX([%s]) FROM "
        "[%s]),0));",
        keyColumn, table));
    select.Bind(1, table);
    wxSQLite3ResultSet row = select.ExecuteQuery();
    // A query that returns no row gives 0.
    return row.NextRow() ? row.GetInt64(0).GetValue() : 0;
}

// Events table and key column as the schema objects name them.
long long HighestEventIdEverAssigned(wxSQLite3Database& db)
{
    const CSqlIntegrityEvent event;
    return HighestIdEverAssigned(db, CSqlIntegrityEvents::ElementName(),
                                 event.GetAttributeName(&event.m_integrityEventId));
}

// Entities table and key column as the schema objects name them.
long long HighestEntityIdEverAssigned(wxSQLite3Database& db)
{
    const CSqlEntity entity;
    return HighestIdEverAssigned(db, CSqlEntitys::ElementName(), entity.GetAttributeName(&entity.m_entityId));
}

// Loads result rows into objects after checking that every column the
// object declares holds a value of the declared type (integers as integers
// that fit, text and blobs not as numbers where a blob is expected): a row
// that does not is not silently turned into zeros. The columns are matched
// to the declarations at the first row of a result set, for all its rows (a
// loader serves one result set and objects of one class).
class CCheckedRowLoader
{
  public:
    // False with the reason when the row does not load.
    bool Load(OrvCore::XMLObject& object, wxSQLite3ResultSet& row, wxString& reason)
    {
        bool loaded = false;
        // A database exception raised while reading a value also fails the load: RunDb puts the
        // exception's message into reason. The result is true only when nothing threw and
        // LoadChecked accepted the row.
        return RunDb([&] { loaded = LoadChecked(object, row, reason); }, reason) && loaded;
    }

  private:
    bool LoadChecked(OrvCore::XMLObject& object, wxSQLite3ResultSet& row, wxString& reason)
    {
        // Mapping happens once, at the first row, and is reused for every later row. A loader must
        // therefore never be shared across result sets or object classes.
        if (!m_mapped) Map(object, row);
        // Columns the object does not declare have a null entry and are not checked.
        for (size_t column = 0; column < m_decls.size(); ++column) {
            const OrvCore::XMLObject::AttributeDecl* decl = m_decls[column];
            if (!decl) continue;
            const int index = static_cast<int>(column);
            const int type = row.GetColumnType(index);
            bool fits = true;
            switch (decl->type) {
                // 64-bit integers and booleans accept only an integer or NULL. A float or a text
                // value fails instead of loading as a converted number.
                case OrvCore::XMLAttrType::Int64:
                case OrvCore::XMLAttrType::Bool:
                    fits = type == WXSQLITE_INTEGER || type == WXSQLITE_NULL;
                    break;
                // Beyond the type, an integer must fit in 32 bits. For example, 3000000000 is
                // rejected with a reason instead of being truncated.
                case OrvCore::XMLAttrType::Int32:
                    fits = type == WXSQLITE_NULL ||
                           (type == WXSQLITE_INTEGER && row.GetInt64(index).GetValue() >= INT_MIN &&
                            row.GetInt64(index).GetValue() <= INT_MAX);
                    break;
                // Text accepts any storage class except a blob, so integers, floats and NULL load
                // as text.
                case OrvCore::XMLAttrType::Text:
                    fits = type != WXSQLITE_BLOB;
                    break;
                // A blob column accepts blob, text or NULL, but not a number.
                case OrvCore::XMLAttrType::Blob:
                    fits = type == WXSQLITE_BLOB || type == WXSQLITE_TEXT || type == WXSQLITE_NULL;
                    break;
            }
            // The reason names the column and shows the offending value as a string.
            if (!fits) {
                reason =
                    wxString::Format("column %s holds %s", row.GetColumnName(index), row.GetAsString(index));
                return false;
            }
        }
        // SQLLoad fails when the column map matches nothing of the object; its existing type
        // checks have already passed by this point.
        if (!object.SQLLoad(row, m_columnMap)) {
            reason = "no column of the row is known";
            return false;
        }
        return true;
    }

    void Map(const OrvCore::XMLObject& object, wxSQLite3ResultSet& row)
    {
        // A negative column count is treated as zero, so m_decls never gets a bogus size.
        const int columns = row.GetColumnCount();
        m_decls.assign(static_cast<size_t>(columns > 0 ? columns : 0), nullptr);
        for (int column = 0; column < columns; ++column) {
            const wxString name = row.GetColumnName(column);
            for (size_t i = 0; i < object.GetAttributeCount(); ++i) {
                const OrvCore::XMLObject::AttributeDecl& decl = *object.GetAttributeAt(i).decl;
                // Names are compared without regard to case, and the first matching declaration
                // wins.
                if (!decl.name.IsSameAs(name, false)) continue;
                m_decls[static_cast<size_t>(column)] = &decl;
                break;
            }
        }
        // The column map used by SQLLoad is built once, together with the type declarations.
        m_columnMap = object.MapColumns(row);
        m_mapped = true;
    }

    bool m_mapped = false;
    std::vector<const OrvCore::XMLObject::AttributeDecl*> m_decls;  // by column; null: not declared
    std::vector<int> m_columnMap;
};

// Opens an existing si.db for a class-level operation; null when it does not open (logged).
std::unique_ptr<CSystemIntegrityConnection> OpenDeliveryConnection(const CDom& dom)
{
    // Before the controller first ran there is no si.db: expected, and
    // polled often (GetStatus), so traced rather than logged as an error.
    CDom handle(dom);
    // An empty path and a missing file both end here, traced only, and return null before any
    // connection is constructed.
    const wxString path = GetSystemIntegrityDbPath(handle);
    if (path.empty() || !wxFileName::FileExists(path)) {
        ORV_TRACE(CSystemIntegrityThread::s_Trace, kSource, "no integrity database at %s", path);
        return nullptr;
    }
    std::unique_ptr<CSystemIntegrityConnection> connection(new CSystemIntegrityConnection(
        dom, CSystemIntegrityThread::s_Trace, CSystemIntegrityConnection::Mode::OpenExisting));
    // When the file exists but does not open, the result is also null; the connection reports that
    // failure itself.
    if (!connection->Open().IsOk()) return nullptr;
    return connection;
}

bool IsDeliverable(const CSqlEntity& entity)
{
    // A version is handed out only with a key, a non-zero rule id, and an attribute hash that is
    // present and not empty. If any one of these is missing, the caller skips the row.
    return !entity.m_key.empty() && entity.m_integrityRuleId != 0 && !entity.IsAttributeHashNull() &&
           !entity.m_attributeHash.empty();
}

// The attribute rows of one version in name order, timestamps converted to
// milliseconds since 1970. The statement selects by ?1 = entityId.
template <class Visit>
void ForEachAttribute(const CDom& dom, wxSQLite3Statement& statement, long long entityId, Visit&& visit)
{
    // The same prepared statement is reused for every version, so it is bound anew each time.
    statement.Bind(1, wxLongLong(entityId));
    // The guard resets the statement and clears its bindings on every exit, including when the
    // query or visit throws, so the next version can bind again. Its destructor swallows errors
    // because throwing there during unwinding would end the program.
    struct ResetOnExit
    {
        wxSQLite3Statement& statement;
        ~ResetOnExit()
        {
            try {
                statement.Reset();
                statement.ClearBindings();
            } catch (...) {
            }
        }
    } reset{statement};
    wxSQLite3ResultSet rows = statement.ExecuteQuery();
    CSqlAttribute attribute;
    std::vector<int> columnMap;
    while (rows.NextRow()) {
        // The column map is built at the first row and reused for the rest of this version's
        // attributes.
        if (columnMap.empty()) columnMap = attribute.MapColumns(rows);
        attribute.SQLLoad(rows, columnMap);
        wxString value = attribute.m_value;
        long long stamp = 0;
        // Only the three timestamp names are converted, and only when the stored value parses as
        // an integer. Anything else goes to visit exactly as stored.
        if (CSystemIntegrityThread::IsTimestampAttribute(attribute.m_name) && value.ToLongLong(&stamp)) {
            // Agents protecting Windows use the Windows file-time conversion; every other agent
            // uses the plain conversion.
            const long long millis = dom.IsProtectingWindows() ? OrvCore::FileTimestampToJTimeWindows(stamp)
                                                               : OrvCore::FileTimestampToJTime(stamp);
            value = wxString::Format("%lld", millis);
        }
        visit(attribute, value);
    }
}

// Text for the per-version attribute statement: ?1 is the entity id, and ordering by name gives
// the name order ForEachAttribute promises.
wxString AttributesOfVersionText()
{
    const CSqlAttribute attribute;
    return wxString::Format("SELECT * FROM [%ss] WHERE [%s]=?1 ORDER BY [%s];", CSqlAttribute::ElementName(),
                            attribute.GetAttributeName(&attribute.m_entityId),
                            attribute.GetAttributeName(&attribute.m_name));
}

// Writes a kImEventDatabaseError event whose text reads "<operation> error accessing si.db:
// <error>".
void ReportDatabaseError(const CDom& dom, const char* operation, const wxString& error)
{
    CDom(dom).AgentEventWriteAndLog(kImEventDatabaseError, OrvCore::LogLevel::Error,
                                    wxString::Format("%s error accessing si.db: %s", operation, error));
}

}  // namespace

bool CSystemIntegrityThread::IsTimestampAttribute(const wxString& name)
{
    // Compared with wxString constants: a narrow literal is converted (and
    // allocated) at every comparison, for every attribute delivered.
    static const wxString lastModified(wxT("lastModified")), created(wxT("created")),
        lastAccessed(wxT("lastAccessed"));
    // The match is exact and case-sensitive, so "LastModified" is not treated as a timestamp.
    return name == lastModified || name == created || name == lastAccessed;
}

int CSystemIntegrityThread::GetDenormalizedHeartbeat()
{
    // Returns the heartbeat count that GetStatus raises and the purge reads.
    return g_denormalizedHeartbeat.load();
}

void CSystemIntegrityThread::ResetDenormalizedPurgeState()
{
    // After a reset, the next purge call only disarms, and purging waits for
    // kHeartbeatsBeforePurge new GetStatus calls.
    g_purgeArmed.store(true);
    g_denormalizedHeartbeat.store(0);
    g_purgedOnce.store(false);
    g_lastPurgeTick.store(0);
}

CEntitys* CSystemIntegrityThread::GetEntities(const OrvCore::CDom& dom, long long lastEntityId,
                                              int maxEntities, int& code, wxString& message)
{
    // While either scan flag is set, the method returns null with a message only; code is left as
    // the caller passed it.
    if (dom.GET<bool>("orp.im.bBaselineScanRunning")) {
        message = kScanInProgress;
        ORV_TRACE(s_Trace, kSource, "GetEntities Baseline scan is in progress returning 0 entities");
        return nullptr;
    }
    if (dom.GET<bool>("orp.im.bScanRunning")) {
        message = kScanInProgress;
        ORV_TRACE(s_Trace, kSource,
                  "GetEntities: One or more IM scans are in progress. Returning 0 entities");
        return nullptr;
    }
    std::unique_ptr<CSystemIntegrityConnection> connection = OpenDeliveryConnection(dom);
    if (!connection) {
        // Unlike the scan-in-progress returns, a database that does not open sets
        // kDeliveryErrorCode.
        code = kDeliveryErrorCode;
        message = kOpenError;
        return nullptr;
    }
    // The caller takes ownership of the returned list, and of each entity appended to it.
    std::unique_ptr<CEntitys> result(new CEntitys);
    int delivered = 0;
    wxString error;
    const bool ok = RunDb(
        [&] {
            wxSQLite3Database& db = connection->Db();
            const CSqlEntity names;
            const wxString entityId = names.GetAttributeName(&names.m_entityId);
            const wxString supercededBy = names.GetAttributeName(&names.m_supercededBy);

            // History the host already holds, unless a scan is open (no
            // write lock taken when the cursor holds nothing).
            if (lastEntityId > 0) {
                // This is a write transaction begun before the open-scan check, so no scan can
                // open between the check and the delete.
                CSqliteTransaction purge(db, s_Trace, CSqliteTransaction::Immediate);
                const OpenScans open = ReadOpenScans(db);
                // A cursor above every id this database handed out cannot refer to rows here, so
                // nothing is deleted.
                if (lastEntityId > HighestEntityIdEverAssigned(db)) {
                    OrvCore::LogWarning(s_Trace,
                                        wxString::Format("GetEntities: the entity cursor %lld is above every "
                                                         "entity id of si.db; nothing is purged",
                                                         lastEntityId));
                } else if (open.count == 0) {
                    const uint32_t start = OrvCore::SystemTickCount();
                    // Only superseded history at or below the cursor goes: supercededBy of -1 or a
                    // positive value. Current versions, with supercededBy NULL or 0, stay even
                    // when the host already holds them.
                    const int purged = db.ExecuteUpdate(wxString::Format(
                        "DELETE FROM [%ss] WHERE [%s]<=%lld AND ([%s]=-1 OR [%s]>0);",
                        CSqlEntity::ElementName(), entityId, lastEntityId, supercededBy, supercededBy));
                    purge.Commit();
                    // The deleted-count statistic grows only when rows were actually removed.
                    if (purged > 0) IncEntitiesDeletedCount(purged);
                    ORV_TRACE(s_Trace, kSource, "%u msec purging %d entity records.",
                              OrvCore::SystemTickCount() - start, purged);
                } else {
                    ORV_TRACE(
                        s_Trace, kSource,
                        "GetEntities: %lld scan(s) open (starting id %lld): entity history is not purged",
                        open.count, open.lowestStart);
                }
            }

            const uint32_t start = OrvCore::SystemTickCount();
            // A deferred read transaction gives one snapshot for the cursor check, the open-scan
            // bound and the row reads.
            CSqliteTransaction read(db, s_Trace, CSqliteTransaction::Deferred);
            // The versions an open scan wrote are its unfinished work: the
            // host gets them once the scan has completed.
            const OpenScans open = ReadOpenScans(db);
            // A cursor from another database (si.db was replaced): delivery starts over.
            const long long after = lastEntityId > HighestEntityIdEverAssigned(db) ? 0 : lastEntityId;
            wxString condition = wxString::Format("[%s]>%lld", entityId, after);
            // An open scan caps delivery at its starting highest id. For example, with a cursor of
            // 100 and an open scan that started at 150, only ids 101 to 150 go out.
            if (open.count > 0) condition += wxString::Format(" AND [%s]<=%lld", entityId, open.lowestStart);
            int processed = 0, skipped = 0;
            {
                wxSQLite3Statement attributes = db.PrepareStatement(AttributesOfVersionText());
                wxSQLite3ResultSet rows =
                    db.ExecuteQuery(wxString::Format("SELECT * FROM [%ss] WHERE %s ORDER BY [%s];",
                                                     CSqlEntity::ElementName(), condition, entityId));
                CSqlEntity row;
                CCheckedRowLoader loader;
                // The limit counts delivered entities, not rows read, so skipped rows do not use
                // up maxEntities. A maxEntities of 0 or below delivers nothing.
                while (delivered < maxEntities && rows.NextRow()) {
                    ++processed;
                    wxString reason;
                    // A row that fails the type checks is skipped and counted, and the loop goes
                    // on to the next row.
                    if (!loader.Load(row, rows, reason)) {
                        ++skipped;
                        OrvCore::LogWarning(s_Trace,
                                            "GetEntities skipping a row that does not load: " + reason);
                        IncMetric("entitiesSkippedUnreadable", 1);
                        continue;
                    }
                    if (!IsDeliverable(row)) {
                        ++skipped;
                        ORV_TRACE(s_Trace, kSource,
                                  "GetEntities skipping GetKey %s IntegrityRuleId %d HashLen %d", row.m_key,
                                  static_cast<int>(row.m_integrityRuleId),
                                  static_cast<int>(row.m_attributeHash.size()));
                        continue;
                    }
                    std::unique_ptr<CEntity> entity(new CEntity);
                    entity->SetAttributeValue(&entity->m_id, row.m_entityId);
                    entity->SetAttributeValue(&entity->m_type, row.m_entityType);
                    entity->SetAttributeValue(&entity->m_integrityRuleId, row.m_integrityRuleId);
                    entity->SetAttributeValue(&entity->m_key, row.m_key);
                    entity->SetAttributeValue(&entity->m_fingerprinted, row.m_whenScanned);
                    entity->SetFastHash(row.m_attributeHash);
                    // Each attribute is appended with its value, converted when it is a timestamp,
                    // and with its friendly value.
                    ForEachAttribute(dom, attributes, row.m_entityId,
                                     [&](const CSqlAttribute& attribute, const wxString& value) {
                                         entity->AppendAttribute(attribute.m_name, value,
                                                                 attribute.m_friendlyValue);
                                     });
                    // The list takes the entity over; release comes only after every step that
                    // could throw.
                    result->Append(entity.release());
                    ++delivered;
                }
            }
            // The extra COUNT query runs only when tracing is on; total counts every row matching
            // the condition, not only those read.
            if (OrvCore::LogTraceIsEnabled(s_Trace)) {
                // The rest is only counted, and only when someone reads the count.
                const long long total = db.ExecuteScalar(wxString::Format(
                    "SELECT COUNT(*) FROM [%ss] WHERE %s;", CSqlEntity::ElementName(), condition));
                ORV_TRACE(
                    s_Trace, kSource,
                    "GetEntities maxEntitiesToReturn %d processed %d rows out of %d rows rowsSkipped %d",
                    maxEntities, processed, static_cast<int>(total), skipped);
            }
            read.Commit();
            ORV_TRACE(s_Trace, kSource, "%u msec fetching entity records.",
                      OrvCore::SystemTickCount() - start);
        },
        error);
    // The connection is closed before the error is reported, in both outcomes.
    connection->Close();
    if (!ok) {
        ReportDatabaseError(dom, "GetEntities()", error);
        code = kDeliveryErrorCode;
        message = error;
        return nullptr;
    }
    // The sent-entities metric is raised only on success, by the number actually delivered.
    IncMetric("entitiesSentToHUB", delivered);
    return result.release();
}

OrvCore::XMLObjectList* CSystemIntegrityThread::GetEvents(const OrvCore::CDom& dom, long long lastEventId,
                                                          long long highestEntityId, long long fromTime,
                                                          long long toTime, int maxEvents, int& code,
                                                          wxString& message)
{
    // Either time above 0 selects range mode. Range mode ignores the scan-running flag and returns
    // CSqlIntegrityEvents rows instead of CIntegrityEvents.
    const bool range = fromTime > 0 || toTime > 0;
    if (!range && dom.GET<bool>("orp.im.bScanRunning")) {
        message = kScanInProgress;
        return nullptr;
    }
    std::unique_ptr<CSystemIntegrityConnection> connection = OpenDeliveryConnection(dom);
    if (!connection) {
        code = kDeliveryErrorCode;
        message = kOpenError;
        return nullptr;
    }
    // A negative retain count is treated as 0, meaning every acknowledged event is purged.
    long long retain = NumberSetting(dom, "orp.im.eventsToRetain", kDefaultEventsToRetain);
    if (retain < 0) retain = 0;
    std::unique_ptr<OrvCore::XMLObjectList> result;
    if (range)
        result.reset(new CSqlIntegrityEvents);
    else
        result.reset(new CIntegrityEvents);
    const CSqlIntegrityEvent names;
    const wxString eventId = names.GetAttributeName(&names.m_integrityEventId);
    const wxString recorded = names.GetAttributeName(&names.m_recorded);
    const wxString table = CSqlIntegrityEvents::ElementName();

    // The events the host acknowledged, except the last retain ids before
    // its cursor. In its own short write transaction: a purge that fails is
    // logged and delivery goes on.
    wxString purgeError;
    // When the cursor is at or below retain, there is nothing to purge, and purged counts as true
    // without touching the database.
    const bool purged =
        lastEventId <= retain ||
        RunDb(
            [&] {
                wxSQLite3Database& db = connection->Db();
                CSqliteTransaction purge(db, s_Trace, CSqliteTransaction::Immediate);
                const long long highest = HighestEventIdEverAssigned(db);
                // A cursor above every id handed out returns without deleting or committing.
                if (lastEventId > highest) {
                    if (lastEventId > 0)
                        OrvCore::LogWarning(
                            s_Trace,
                            wxString::Format("GetEvents: the event cursor %lld is above every event id "
                                             "of si.db (%lld); nothing is purged",
                                             lastEventId, highest));
                    return;
                }
                const uint32_t start = OrvCore::SystemTickCount();
                // Removes everything up to retain ids below the cursor. For example, with retain
                // 1000 and cursor 5000, ids up to 4000 are deleted.
                const int deleted = db.ExecuteUpdate(wxString::Format("DELETE FROM [%s] WHERE [%s]<=%lld;",
                                                                      table, eventId, lastEventId - retain));
                purge.Commit();
                const uint32_t elapsed = OrvCore::SystemTickCount() - start;
                if (elapsed >= kSlowStepMs)
                    ORV_TRACE(s_Trace, kSource, "%u msec purging %d integrity event records.", elapsed,
                              deleted);
            },
            purgeError);
    // A failed purge is only traced; delivery below still runs.
    if (!purged)
        ORV_TRACE(s_Trace, kSource, "GetEvents() error deleting old events from si.db: %s", purgeError);

    // Clamps the request to the range 1 through kMaxEventsPerCall. For example, 0 becomes 1.
    const int limit = maxEvents > kMaxEventsPerCall ? kMaxEventsPerCall : (maxEvents < 1 ? 1 : maxEvents);
    wxString error;
    const bool ok = RunDb(
        [&] {
            wxSQLite3Database& db = connection->Db();
            CSqliteTransaction read(db, s_Trace, CSqliteTransaction::Deferred);
            // A cursor above every id this database handed out comes from
            // another database (si.db was replaced): nothing here was
            // delivered to it, so delivery starts from the first event.
            long long after = lastEventId;
            if (after > 0 && after > HighestEventIdEverAssigned(db)) after = 0;
            // While a scan is open (also paused, its flag clear) the host
            // holds none of its versions (GetEntities withholds them), so
            // none of its events go either: they follow once it completes.
            long long highest = highestEntityId;
            // Range requests keep the caller's highestEntityId as given; only cursor mode is bound
            // by open scans.
            if (!range) {
                const OpenScans open = ReadOpenScans(db);
                // A caller value of 0 means no bound of its own, but an open scan still sets one.
                // With an open scan starting at 150, a bound of 0 or 200 becomes 150, while 120
                // stays 120.
                if (open.count > 0 && (highest == 0 || highest > open.lowestStart))
                    highest = open.lowestStart;
            }
            wxString query;
            if (range) {
                wxString condition;
                // At least one time is above 0 in range mode, so the condition is never empty when
                // " AND " is appended below.
                if (fromTime > 0) condition = wxString::Format("[%s]>=%lld", recorded, fromTime);
                if (toTime > 0) {
                    if (!condition.empty()) condition += " AND ";
                    condition += wxString::Format("[%s]<=%lld", recorded, toTime);
                }
                if (after > 0) {
                    // Paging: the lowest ids after the cursor, so that the
                    // next page starts where this one ends.
                    condition += wxString::Format(" AND [%s]>%lld", eventId, after);
                    query = wxString::Format("SELECT * FROM [%s] WHERE %s ORDER BY [%s] LIMIT %d;", table,
                                             condition, eventId, limit);
                } else {
                    // Without a cursor, this takes the newest limit events by recorded time, with
                    // id breaking ties, then returns them in ascending id order.
                    query = wxString::Format(
                        "SELECT * FROM (SELECT * FROM [%s] WHERE %s ORDER BY [%s] DESC, [%s] DESC LIMIT %d) "
                        "ORDER BY "
                        "[%s];",
                        table, condition, recorded, eventId, limit, eventId);
                }
            } else {
                // Cursor mode gives the next limit events in id order after the cursor.
                query = wxString::Format("SELECT * FROM [%s] WHERE [%s]>%lld ORDER BY [%s] LIMIT %d;", table,
                                         eventId, after, eventId, limit);
            }
            const uint32_t start = OrvCore::SystemTickCount();
            int loaded = 0;
            {
                wxSQLite3ResultSet rows = db.ExecuteQuery(query);
                CCheckedRowLoader loader;
                while (rows.NextRow()) {
                    // Each row gets a fresh element from the list, of the list's own class, so
                    // range and cursor modes load different objects.
                    std::unique_ptr<OrvCore::XMLObject> item(result->CreateListElement());
                    wxString reason;
                    // An event that does not load is skipped and counted; the rows after it are
                    // still read.
                    if (!loader.Load(*item, rows, reason)) {
                        OrvCore::LogWarning(
                            s_Trace, wxString::Format("GetEvents skipping event %s that does not load: %s",
                                                      rows.GetAsString(eventId), reason));
                        IncMetric("integrityEventsSkipped", 1);
                        continue;
                    }
                    const CIntegrityEvent& event = static_cast<const CIntegrityEvent&>(*item);
                    if (highest != 0) {
                        // A null entity id counts as 0, which never exceeds the bound.
                        const long long was =
                            event.IsAttributeNull(&event.m_wasEntity) ? 0 : event.m_wasEntity;
                        const long long is = event.IsAttributeNull(&event.m_isEntity) ? 0 : event.m_isEntity;
                        // The host receives events only for versions it already holds.
                        if (was > highest || is > highest) break;
                    }
                    result->Append(item.release());
                    ++loaded;
                }
            }
            read.Commit();
            // Only loads that took at least kSlowStepMs are traced.
            const uint32_t elapsed = OrvCore::SystemTickCount() - start;
            if (elapsed >= kSlowStepMs)
                ORV_TRACE(s_Trace, kSource, "%u msec loading %d integrity event records.", elapsed, loaded);
        },
        error);
    connection->Close();
    if (!ok) {
        ReportDatabaseError(dom, "GetEvents()", error);
        code = kDeliveryErrorCode;
        message = error;
        return nullptr;
    }
    return result.release();
}

CImScanStatus* CSystemIntegrityThread::GetStatus(const OrvCore::CDom& dom)
{
    std::unique_ptr<CImScanStatus> status(new CImScanStatus);
    // The heartbeat is counted only in the denormalized event mode.
    const int eventMode = CIntegrityScanThread::GetEventMode();
    if (eventMode == CIntegrityScanThread::EventModeDenormalized) {
        // compare_exchange_weak reloads beats when it fails, and the loop stops once the count
        // reaches kHeartbeatsBeforePurge. For example, two racing calls at 2 leave 3, not 4.
        int beats = g_denormalizedHeartbeat.load();
        while (beats < kHeartbeatsBeforePurge &&
               !g_denormalizedHeartbeat.compare_exchange_weak(beats, beats + 1)) {
        }
        if (beats < kHeartbeatsBeforePurge)
            ORV_TRACE(s_Trace, kSource, "Incremented s_DenormalizedHeartbeat to %d", beats + 1);
    }
    // These defaults are what the host receives when there is no si.db or it does not open.
    status->SetAttributeValue(&status->m_imScanType, static_cast<int>(CImScanStatus::ImIdle));
    status->SetState(OrvCore::CScanStatus::Idle);
    status->SetAttributeValue(&status->m_highestEntityId, 0LL);
    status->SetAttributeValue(&status->m_percentComplete, 0);
    status->SetAttributeValue(&status->m_eventMode, eventMode);
    status->SetAttributeValue(&status->m_imCapabilityMask, 3);
    int pending = 0;
    // Each flag sets its own bit. A baseline is pending when a rebuild is needed or when the rules
    // changed.
    if (dom.GET<bool>("orp.im.bNeedRebuildBaseline") || dom.GET<bool>("orp.im.bRulesChanged"))
        pending |= CImScanStatus::PendingBaseline;
    if (dom.GET<bool>("orp.im.bNeedIncrementalScan")) pending |= CImScanStatus::PendingIncremental;
    if (dom.GET<bool>("orp.im.bOnChangeDataAvailable")) pending |= CImScanStatus::PendingRealtime;
    if (dom.GET<bool>("orp.im.bNeedPseudoRealtimeScan")) pending |= CImScanStatus::PendingPseudoRealtime;
    status->SetAttributeValue(&status->m_pendingScanBitmask, pending);

    std::unique_ptr<CSystemIntegrityConnection> connection = OpenDeliveryConnection(dom);
    // With no si.db, the defaults go out with no error reported.
    if (!connection) return status.release();
    // A vmsafe guest skips the highest-entity query and the subscan counts, leaving them at 0.
    const bool vmsafe = dom.GET<bool>("orv.mode.vmsafeGuest");
    wxString error;
    const bool ok = RunDb(
        [&] {
            wxSQLite3Database& db = connection->Db();
            CSqliteTransaction read(db, s_Trace, CSqliteTransaction::Deferred);
            const CSqlEntity entity;
            const CSqlScan scan;
            const CSqlSubscan subscan;
            if (!vmsafe) {
                // The highest id among versions that have a stored digest, per
                // SystemIntegrityDigestStoredCondition.
                wxSQLite3ResultSet highest = db.ExecuteQuery(wxString::Format(
                    "SELECT MAX([%s]) FROM [%ss] WHERE %s;", entity.GetAttributeName(&entity.m_entityId),
                    CSqlEntity::ElementName(), SystemIntegrityDigestStoredCondition()));
                if (highest.NextRow())
                    status->SetAttributeValue(&status->m_highestEntityId, highest.GetInt64(0, 0).GetValue());
            }
            CSqlScan running;
            bool isRunning = false;
            {
                // A running scan here is one with a start time and a NULL end time. An end time of
                // 0 does not count here, unlike in ReadOpenScans.
                wxSQLite3ResultSet rows = db.ExecuteQuery(
                    wxString::Format("SELECT * FROM [%ss] WHERE [%s] NOT NULL AND [%s] IS NULL LIMIT 1;",
                                     CSqlScan::ElementName(), scan.GetAttributeName(&scan.m_startTime),
                                     scan.GetAttributeName(&scan.m_endTime)));
                // A row that fails to load counts as no scan running.
                isRunning = rows.NextRow() && running.SQLLoad(rows);
            }
            if (isRunning) {
                // While a scan runs, the highest entity id reported is its ending id, 0 when that
                // is NULL, replacing the value read above.
                const long long ending = running.IsAttributeNull(&running.m_endingHighestExistingEntityId)
                                             ? 0
                                             : running.m_endingHighestExistingEntityId;
                status->SetAttributeValue(&status->m_highestEntityId, ending);
                // The scan type is the incremental flag plus one.
                status->SetAttributeValue(&status->m_imScanType, running.m_incrementalScan + 1);
                status->SetState(OrvCore::CScanStatus::InProgress);
                if (!vmsafe) {
                    const wxString scanId = subscan.GetAttributeName(&subscan.m_scanId);
                    const long long total = db.ExecuteScalar(
                        wxString::Format("SELECT COUNT(*) FROM [%ss] WHERE [%s]=%lld;",
                                         CSqlSubscan::ElementName(), scanId, running.m_scanId));
                    const long long done = db.ExecuteScalar(
                        wxString::Format("SELECT COUNT(*) FROM [%ss] WHERE [%s]=%lld AND [%s] NOT NULL;",
                                         CSqlSubscan::ElementName(), scanId, running.m_scanId,
                                         subscan.GetAttributeName(&subscan.m_endTime)));
                    // Rounds to the nearest percent. For example, 1 of 3 subscans gives (333+5)/10
                    // = 33, and 2 of 3 gives (666+5)/10 = 67. With no subscans, the value is 0.
                    status->SetAttributeValue(
                        &status->m_percentComplete,
                        total > 0 ? static_cast<int>((1000 * done / total + 5) / 10) : 0);
                }
            }
            read.Commit();
        },
        error);
    connection->Close();
    // A database error is reported, but the status built so far is still returned; the caller owns
    // it.
    if (!ok) ReportDatabaseError(dom, "GetStatus()", error);
    return status.release();
}

// Results: 0 with path set; -1 baseline scan running; -2 other scan running; -3 database does not
// open; -4 database error; -5 file error. path is written only on success.
int CSystemIntegrityThread::DumpBaseline(const OrvCore::CDom& dom, wxString& path)
{
    if (dom.GET<bool>("orp.im.bBaselineScanRunning")) {
        ORV_TRACE(s_Trace, kSource, "DumpBaseline Baseline scan is in progress returning 0 entities");
        return -1;
    }
    if (dom.GET<bool>("orp.im.bScanRunning")) {
        ORV_TRACE(s_Trace, kSource,
                  "DumpBaseline: One or more IM scans are in progress. Returning 0 entities");
        return -2;
    }
    std::unique_ptr<CSystemIntegrityConnection> connection = OpenDeliveryConnection(dom);
    if (!connection) {
        ORV_TRACE(s_Trace, kSource, "%s", kOpenError);
        return -3;
    }
    const wxString directory = dom.GetPluginWorkdirWx("im");
    if (directory.empty()) {
        OrvCore::LogError(s_Trace, "DumpBaseline: the plugin work directory cannot be created");
        return -5;
    }
    const wxString target = directory + "/" + kBaselineFileName;
    // Written beside the target under a name of its own (two host threads
    // may dump at once) and renamed over it only when complete, so the file
    // a reader finds is always a whole dump.
    std::string temporaryPath = (target + ".XXXXXX").utf8_string();
    // mkostemp replaces the trailing XXXXXX inside the string's own buffer, so temporaryPath then
    // names the created file.
    const int fd = mkostemp(&temporaryPath[0], O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        OrvCore::LogSysError(s_Trace, "DumpBaseline cannot create a file beside " + target, errno);
        return -5;
    }
    // If fdopen fails, the descriptor is closed and the empty file unlinked here, since no FILE
    // owns them yet.
    FILE* file = fdopen(fd, "w");
    if (!file) {
        ::close(fd);
        ::unlink(temporaryPath.c_str());
        return -5;
    }
    int writeError = 0;  // the first errno of a failed write, flush or close
    // After the first failed write, later writes are skipped. The errno is kept, with EIO standing
    // in when errno is 0.
    auto write = [&](const wxString& text) {
        const std::string utf8 = text.utf8_string();
        if (!writeError && fwrite(utf8.data(), 1, utf8.size(), file) != utf8.size())
            writeError = errno ? errno : EIO;
    };
    int processed = 0, total = 0, skipped = 0;
    wxString error;
    const bool ok = RunDb(
        [&] {
            wxSQLite3Database& db = connection->Db();
            // One snapshot: the rules and the versions agree.
            CSqliteTransaction read(db, s_Trace, CSqliteTransaction::Deferred);
            // Rule id to "identifier - name", used for the third field of each line.
            std::map<long long, wxString> rules;
            {
                wxSQLite3ResultSet rows = db.ExecuteQuery(
                    wxString::Format("SELECT * FROM [%ss];", CSqlIntegrityRule::ElementName()));
                CSqlIntegrityRule rule;
                while (rows.NextRow()) {
                    rule.SQLLoad(rows);
                    rules[rule.m_integrityRuleId] = rule.m_identifier + " - " + rule.m_name;
                }
            }
            const CSqlEntity names;
            const wxString supercededBy = names.GetAttributeName(&names.m_supercededBy);
            write("EntityId;SupercededBy;RuleID-RuleName;Type;Key;Recorded;Attributes\n");
            wxSQLite3Statement attributes = db.PrepareStatement(AttributesOfVersionText());
            // Only current versions are dumped, those with supercededBy NULL or 0, in id order.
            wxSQLite3ResultSet rows = db.ExecuteQuery(wxString::Format(
                "SELECT * FROM [%ss] where [%s] is NULL or [%s]=0 ORDER BY [%s];", CSqlEntity::ElementName(),
                supercededBy, supercededBy, names.GetAttributeName(&names.m_entityId)));
            CSqlEntity row;
            CCheckedRowLoader loader;
            while (rows.NextRow()) {
                ++total;
                wxString reason;
                // A row that does not load is skipped and counted, and the next row is read.
                if (!loader.Load(row, rows, reason)) {
                    ++skipped;
                    OrvCore::LogWarning(s_Trace, "DumpBaseline skipping a row that does not load: " + reason);
                    continue;
                }
                if (!IsDeliverable(row)) {
                    ++skipped;
                    ORV_TRACE(s_Trace, kSource,
                              "DumpBaseline skipping GetKey %s IntegrityRuleId %d HashLen %d", row.m_key,
                              static_cast<int>(row.m_integrityRuleId),
                              static_cast<int>(row.m_attributeHash.size()));
                    continue;
                }
                // processed counts only rows actually written out; total counts every row read.
                ++processed;
                const auto rule = rules.find(row.m_integrityRuleId);
                wxString line =
                    wxString::Format("%lld;%s;%s;%s;%s;%lld", row.m_entityId,
                                     row.IsSupercededByNull() ? wxString("NULL")
                                                              : wxString::Format("%lld", row.m_supercededBy),
                                     rule == rules.end() ? wxString("none") : rule->second, row.m_entityType,
                                     row.m_key, row.m_whenScanned);
                wxString list;
                ForEachAttribute(dom, attributes, row.m_entityId,
                                 [&](const CSqlAttribute& attribute, const wxString& value) {
                                     list << attribute.m_name << "=" << value << ",";
                                 });
                if (!list.empty()) {
                    // The list starts with "[", is cut to 4095 characters, and loses its last
                    // character before "]" is added. For example, "a=1,b=2," becomes ";[a=1,b=2]".
                    list = ("[" + list).Left(4095);
                    list.RemoveLast();
                    line << ";" << list << "]";
                }
                write(line + "\n");
            }
            read.Commit();
        },
        error);
    // The file is flushed, synced and closed in every outcome, so the FILE is always released.
    connection->Close();
    // Only the first error is kept: a flush or sync error never replaces an earlier write error.
    if ((fflush(file) != 0 || fsync(fileno(file)) != 0) && !writeError) writeError = errno ? errno : EIO;
    if (fclose(file) != 0 && !writeError) writeError = errno ? errno : EIO;
    // On a database failure, the partial file is removed and the target is left unchanged.
    if (!ok) {
        ReportDatabaseError(dom, "DumpBaseline()", error);
        ::unlink(temporaryPath.c_str());
        return -4;
    }
    // The rename happens only after a clean write and close, and replaces any earlier dump in one
    // step.
    if (!writeError && ::rename(temporaryPath.c_str(), target.utf8_string().c_str()) != 0) writeError = errno;
    if (writeError) {
        OrvCore::LogSysError(s_Trace, "DumpBaseline cannot write " + target, writeError);
        ::unlink(temporaryPath.c_str());
        return -5;
    }
    // target is traced here even though the message calls it tmpfile.
    ORV_TRACE(s_Trace, kSource, "DumpBaseline processed %d rows out of %d rows rowsSkipped %d tmpfile= %s",
              processed, total, skipped, target);
    path = target;
    return 0;
}

void CSystemIntegrityThread::purgeEntitiesInDenormalizedMode()
{
    // In any other event mode, the method does nothing.
    if (CIntegrityScanThread::GetEventMode() != CIntegrityScanThread::EventModeDenormalized) return;
    // The first call after a reset, or after start, disarms, zeroes the heartbeat and returns, so
    // heartbeats are counted only from this point.
    if (g_purgeArmed.exchange(false)) {
        g_denormalizedHeartbeat.store(0);
        ORV_TRACE(s_Trace, kSource, "Skipping enity purge, s_DenormalizedHeartbeats = %d ", 0);
        return;
    }
    const int beats = g_denormalizedHeartbeat.load();
    // Waits for kHeartbeatsBeforePurge GetStatus calls since disarming. The count is not lowered
    // after a purge, so later purges are gated only by the interval.
    if (beats < kHeartbeatsBeforePurge) {
        ORV_TRACE(s_Trace, kSource, "Skipping enity purge, s_DenormalizedHeartbeats = %d ", beats);
        return;
    }
    const uint32_t now = OrvCore::SystemTickCount();
    const uint32_t last = g_lastPurgeTick.load();
    // After the first purge, another purge waits kPurgeIntervalMs. Unsigned subtraction keeps this
    // right across a tick-counter wrap.
    if (g_purgedOnce.load() && now - last < kPurgeIntervalMs) {
        ORV_TRACE(s_Trace, kSource, "Skipping enity purge, too soon, lastPurge= %lu now= %lu ",
                  static_cast<unsigned long>(last), static_cast<unsigned long>(now));
        return;
    }
    // Unlike the class-level delivery methods, this uses the controller's own database, opened
    // through OpenSystemIntegrityDb.
    if (!OpenSystemIntegrityDb()) return;
    wxString error;
    int purged = 0;
    bool skippedForScan = false;
    const bool ok = RunDb(
        [&] {
            wxSQLite3Database& db = GetDb()->Db();
            // The check and the delete in one write transaction: no scan can
            // open in between.
            CSqliteTransaction purge(db, s_Trace, CSqliteTransaction::Immediate);
            const OpenScans open = ReadOpenScans(db);
            if (open.count > 0) {
                skippedForScan = true;
                ORV_TRACE(s_Trace, kSource, "Skipping enity purge, %lld scan(s) open", open.count);
                return;
            }
            // The tick and the purgedOnce flag are set before the delete, so a delete that throws
            // still starts the interval.
            g_lastPurgeTick.store(now);
            g_purgedOnce.store(true);
            ORV_TRACE(s_Trace, kSource, "Purging redundant entities");
            const uint32_t start = OrvCore::SystemTickCount();
            const CSqlEntity names;
            const wxString supercededBy = names.GetAttributeName(&names.m_supercededBy);
            // Deletes every superseded version, with supercededBy -1 or positive, regardless of
            // any host cursor. Current versions stay.
            purged =
                db.ExecuteUpdate(wxString::Format("DELETE FROM [%ss] WHERE ([%s]=-1 OR [%s]>0);",
                                                  CSqlEntity::ElementName(), supercededBy, supercededBy));
            purge.Commit();
            const uint32_t elapsed = OrvCore::SystemTickCount() - start;
            if (elapsed >= kSlowStepMs)
                ORV_TRACE(s_Trace, kSource, "%u msec purging %d entity records.", elapsed, purged);
        },
        error);
    if (!ok) {
        OrvCore::LogError(
            s_Trace,
            "purgeEntitiesInDenormalizedMode() error deleting redundant entities from si.db: " + error);
        return;
    }
    // A purge skipped for an open scan leaves the tick untouched, so the next eligible call tries
    // again without waiting for the interval.
    if (skippedForScan) return;
    if (purged > 0) IncEntitiesDeletedCount(purged);
    ORV_TRACE(s_Trace, kSource, "Purged %d redundant entities from si.db", purged);
}

}  // namespace OrvPluginIm

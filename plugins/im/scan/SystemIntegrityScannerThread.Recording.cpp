// CIntegrityScanThread: recording entity versions and their attributes, and
// change detection over the supercededBy chain.
//
// The chain: a version's supercededBy is NULL while it is current, 0 while
// an incremental scan has not met its key again yet, the id of its (newer,
// higher-numbered) successor once replaced, and -1 once the entity is gone.
// A new row with a positive supercededBy below its own id is a provisional
// rename link to the old version whose content it shares; post-processing
// resolves it.
#include <openssl/evp.h>

#include <algorithm>

#include "core/Log.h"
#include "core/TimeUtil.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "plugins/im/stats/Statistics.h"

namespace OrvPluginIm {

namespace {
const char* const kSource = "plugins/im/SystemIntegrityScannerThread";

wxSQLite3Statement& Prepared(wxSQLite3Statement* statement)
{
    if (!statement) throw wxSQLite3Exception(WXSQLITE_ERROR, wxT("scanner statement not prepared"));
    return *statement;
}

// One use of a per-entity statement whose parameters are all bound again at
// every use: like OrvCore::CSqliteStatementUse it resets the statement when
// the use ends (also by an exception), so no read lock outlives the use, but
// it leaves the bindings (copies, replaced by the next use) instead of
// clearing them, which cost about as much as binding them (3,000 instructions
// for the 16-row attribute insert).
class CReboundStatementUse
{
  public:
    explicit CReboundStatementUse(wxSQLite3Statement& statement) : m_statement(statement) {}
    ~CReboundStatementUse()
    {
        try {
            m_statement.Reset();
        } catch (...) {
            // Reset repeats the error of a failed step, which the caller has
            // already received.
        }
    }
    CReboundStatementUse(const CReboundStatementUse&) = delete;
    CReboundStatementUse& operator=(const CReboundStatementUse&) = delete;
    wxSQLite3Statement& operator*() { return m_statement; }
    wxSQLite3Statement* operator->() { return &m_statement; }

  private:
    wxSQLite3Statement& m_statement;
};

// XMLObject::SQLLoad for the rows of one prepared statement, for row classes
// without a load hook (CSqlEntity): SQLLoad matches every column name
// against every attribute name for each row, which cost the per-key selects
// more than reading the row; here the column -> attribute map is made once
// (same rule: the first column of a name, compared without case) and kept
// in map while the statement's column count stays.
void LoadRow(OrvCore::XMLObject& object, wxSQLite3ResultSet& rows, std::vector<int>& map)
{
    const int count = rows.GetColumnCount();
    if (map.size() != static_cast<size_t>(count)) {
        map.assign(static_cast<size_t>(count), -1);
        std::vector<bool> taken(object.GetAttributeCount(), false);
        for (int column = 0; column < count; ++column) {
            const wxString name = rows.GetColumnName(column);
            for (size_t i = 0; i < object.GetAttributeCount(); ++i) {
                if (!taken[i] && object.GetAttributeAt(i).decl->name.IsSameAs(name, false)) {
                    map[static_cast<size_t>(column)] = static_cast<int>(i);
                    taken[i] = true;
                    break;
                }
            }
        }
    }
    object.SetToDefaults();
    for (int column = 0; column < count; ++column) {
        const int index = map[static_cast<size_t>(column)];
        if (index < 0) continue;
        const OrvCore::XMLObject::Attribute& attribute = object.GetAttributeAt(static_cast<size_t>(index));
        void* field = attribute.field;
        if (rows.IsNull(column)) {
            object.SetAttributeNull(field);
            continue;
        }
        switch (attribute.decl->type) {
            case OrvCore::XMLAttrType::Text: {
                // An ASCII text (keys, types, mostly) is widened in place
                // into the reset member, keeping its buffer: the result
                // set's conversion measured, converted and allocated for
                // every column of every row. Other texts go through it.
                thread_local std::wstring wide;
                int length = 0;
                const unsigned char* bytes = rows.GetBlob(column, length);
                int ascii = 0;
                while (bytes && ascii < length && bytes[ascii] != 0 && bytes[ascii] < 0x80) ++ascii;
                if (ascii == length && !object.IsAttributeNull(field)) {
                    wide.resize(static_cast<size_t>(length));
                    for (int j = 0; j < length; ++j)
                        wide[static_cast<size_t>(j)] = static_cast<wchar_t>(bytes[j]);
                    static_cast<wxString*>(field)->assign(wide.data(), wide.size());
                } else {
                    object.SetAttributeValue(static_cast<wxString*>(field), rows.GetAsString(column));
                }
                break;
            }
            case OrvCore::XMLAttrType::Int64:
                object.SetAttributeValue(static_cast<long long*>(field), rows.GetInt64(column).GetValue());
                break;
            case OrvCore::XMLAttrType::Int32:
                object.SetAttributeValue(static_cast<int*>(field), rows.GetInt(column));
                break;
            case OrvCore::XMLAttrType::Bool:
                object.SetAttributeValue(static_cast<bool*>(field), rows.GetInt64(column).GetValue() != 0);
                break;
            case OrvCore::XMLAttrType::Blob: {
                int length = 0;
                const unsigned char* data = rows.GetBlob(column, length);
                std::string bytes;
                if (data && length > 0)
                    bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
                object.SetAttributeValue(static_cast<std::string*>(field), std::move(bytes));
                break;
            }
        }
    }
}
// Whether two objects of one class hold the same values and null flags in
// every attribute but except.
bool SameValuesExcept(const OrvCore::XMLObject& a, const OrvCore::XMLObject& b, const void* except)
{
    if (a.GetAttributeCount() != b.GetAttributeCount()) return false;
    for (size_t i = 0; i < a.GetAttributeCount(); ++i) {
        const OrvCore::XMLObject::Attribute& x = a.GetAttributeAt(i);
        const OrvCore::XMLObject::Attribute& y = b.GetAttributeAt(i);
        if (x.decl != y.decl) return false;
        if (x.field == except) continue;
        if (x.isNull != y.isNull) return false;
        if (x.isNull) continue;
        switch (x.decl->type) {
            case OrvCore::XMLAttrType::Text:
                if (*static_cast<const wxString*>(x.field) != *static_cast<const wxString*>(y.field))
                    return false;
                break;
            case OrvCore::XMLAttrType::Int64:
                if (*static_cast<const long long*>(x.field) != *static_cast<const long long*>(y.field))
                    return false;
                break;
            case OrvCore::XMLAttrType::Int32:
                if (*static_cast<const int*>(x.field) != *static_cast<const int*>(y.field)) return false;
                break;
            case OrvCore::XMLAttrType::Bool:
                if (*static_cast<const bool*>(x.field) != *static_cast<const bool*>(y.field)) return false;
                break;
            case OrvCore::XMLAttrType::Blob:
                if (*static_cast<const std::string*>(x.field) != *static_cast<const std::string*>(y.field))
                    return false;
                break;
        }
    }
    return true;
}
}  // namespace

bool CIntegrityScanThread::OnIntegrityEvent(const CSqlEntity* was, CSqlEntity* is, long long ruleId,
                                            int changeType, int status, const wxString& user,
                                            const wxString& process)
{
    return ReportIntegrityEvent(was, is, status, ruleId, changeType, 0, user, process);
}

long long CIntegrityScanThread::MarkExistingEntitiesAsDeprecated(
    wxSQLite3Database& db, const wxString& condition, std::vector<std::pair<long long, long long>>* ranges)
{
    const CSqlEntity e;
    const wxString entitys = CSqlEntitys::ElementName(), id = e.GetAttributeName(&e.m_entityId);
    std::vector<std::pair<long long, long long>> runs;
    long long count = 0;
    {
        wxSQLite3ResultSet rows = db.ExecuteQuery(
            wxString::Format("SELECT [%s] FROM [%s] WHERE (%s) ORDER BY [%s];", id, entitys, condition, id));
        while (rows.NextRow()) {
            const long long value = rows.GetInt64(0).GetValue();
            ++count;
            if (!runs.empty() && runs.back().second + 1 == value)
                runs.back().second = value;
            else
                runs.emplace_back(value, value);
        }
    }
    if (!runs.empty()) {
        CSqlIntegrityEvent event;
        wxSQLite3Statement insert =
            db.PrepareStatement(event.GetSQLInsertStatement(CSqlIntegrityEvents::ElementName()));
        const long long now = OrvCore::TimeNowMillis();
        for (const auto& run : runs) {
            event.SetToDefaults();
            event.SetRange(run.first, run.second);
            event.SetAttributeValue(&event.m_recorded, now);
            event.SQLInsert(db, insert);
        }
        db.ExecuteUpdate(wxString::Format("UPDATE [%s] SET [%s]=-1 WHERE %s;", entitys,
                                          e.GetAttributeName(&e.m_supercededBy), condition));
    }
    if (ranges) *ranges = runs;
    return count;
}

std::string CIntegrityScanThread::HexText(const std::string& raw)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

// ---- rows

long long CIntegrityScanThread::InsertEntity(CSqlEntity& entity)
{
    BeginTransactionIfNeeded();
    wxSQLite3Database& db = GetConnection()->Db();
    if (!m_insertEntity) {
        // The text the connection prepared as StmtInsertEntity: every column
        // in declaration order, bound here as the row class binds it.
        m_insertEntity.reset(
            new CDirectStatement(db, entity.GetSQLInsertStatement(CSqlEntitys::ElementName())));
    }
    CDirectStatement& insert = *m_insertEntity;
    // A row without its digest is written at the size it will have: the
    // pending placeholder stands for the digest and the time of matching
    // for the time of gathering, so that storing both later does not grow
    // the row (a grown row no longer fits its full page, which splits).
    if (entity.IsAttributeHashNull()) {
        entity.SetAttributeHash(CSqlEntity::PendingAttributeHash());
        if (entity.IsAttributeNull(&entity.m_whenScanned) || entity.m_whenScanned == 0)
            entity.SetAttributeValue(&entity.m_whenScanned, OrvCore::TimeNowMillis());
    }
    const size_t count = entity.GetAttributeCount();
    if (m_entityColumnBytes.size() < count) m_entityColumnBytes.resize(count);
    // The last text column converted, whose bytes the next may reuse.
    const wxString* previousText = nullptr;
    const std::string* previousBytes = nullptr;
    for (size_t i = 0; i < count; ++i) {
        const OrvCore::XMLObject::Attribute& attribute = entity.GetAttributeAt(i);
        const int index = static_cast<int>(i + 1);
        if (attribute.field == &entity.m_entityId) {
            // A new version: SQLite assigns the id.
            if (attribute.isNull || entity.m_entityId == 0)
                insert.BindNull(index);
            else
                insert.BindInt64(index, entity.m_entityId);
            continue;
        }
        if (attribute.isNull) {
            insert.BindNull(index);
            continue;
        }
        switch (attribute.decl->type) {
            case OrvCore::XMLAttrType::Text: {
                // The key is mostly its canonical form: converted once.
                const wxString& text = *static_cast<const wxString*>(attribute.field);
                if (!previousText || *previousText != text) {
                    std::string& bytes = m_entityColumnBytes[i];
                    previousBytes = TextBytes(text, bytes) ? &bytes : nullptr;
                    previousText = &text;
                }
                if (previousBytes)
                    insert.BindText(index, *previousBytes);
                else
                    insert.BindNull(index);  // no UTF-8 form
                break;
            }
            case OrvCore::XMLAttrType::Int64:
                insert.BindInt64(index, *static_cast<const long long*>(attribute.field));
                break;
            case OrvCore::XMLAttrType::Int32:
                insert.BindInt64(index, *static_cast<const int*>(attribute.field));
                break;
            case OrvCore::XMLAttrType::Bool:
                insert.BindInt64(index, *static_cast<const bool*>(attribute.field) ? 1 : 0);
                break;
            case OrvCore::XMLAttrType::Blob: {
                const std::string& blob = *static_cast<const std::string*>(attribute.field);
                insert.BindBlob(index, blob.data(), blob.size());
                break;
            }
        }
    }
    insert.Execute();
    const long long id = insert.LastInsertRowId();
    entity.SetAttributeValue(&entity.m_entityId, id);
    return id;
}

void CIntegrityScanThread::UpdateEntity(CSqlEntity& entity)
{
    CReboundStatementUse use(Prepared(GetStatement(StmtUpdateEntity)));
    entity.SQLUpdate(*use);
}

void CIntegrityScanThread::DropHeldBackRows(long long entityId)
{
    size_t kept = m_insertedCount;
    for (size_t i = m_insertedCount; i < m_writtenCount; ++i) {
        if (m_written[i].entityId == entityId) continue;
        if (kept != i) std::swap(m_written[kept], m_written[i]);
        ++kept;
    }
    m_writtenCount = kept;
}

void CIntegrityScanThread::DeleteEntityVersion(long long entityId)
{
    // The schema's delete trigger removes the version's Attributes rows in
    // the same statement, hence in the same transaction.
    // Rows of the version still held back are dropped instead of inserted.
    DropHeldBackRows(entityId);
    CReboundStatementUse use(Prepared(GetStatement(StmtDeleteEntity)));
    use->Bind(1, wxLongLong(entityId));  // the row's key
    use->ExecuteUpdate();
}

bool CIntegrityScanThread::GetAttribute(long long entityId, const wxString& name, CSqlAttribute& attribute)
{
    FlushAttributes();
    OrvCore::CSqliteStatementUse use(Prepared(GetStatement(StmtOneAttribute)));
    use->Bind(1, wxLongLong(entityId));
    use->Bind(2, name);
    wxSQLite3ResultSet row = use->ExecuteQuery();
    if (!row.NextRow()) return false;
    return attribute.SQLLoad(row);
}

// ---- reset

bool CIntegrityScanThread::OnResetSupersededBy()
{
    if (m_scanType == ScanIncremental || m_scanType == ScanPseudoRealtime) {
        const CSqlEntity e;
        const wxString superceded = e.GetAttributeName(&e.m_supercededBy);
        ORV_TRACE(GetTraceMask(), kSource, "Setting %s column to 0 in current entity records.", superceded);
        const uint32_t start = OrvCore::SystemTickCount();
        BeginTransactionIfNeeded();
        wxSQLite3Statement update = GetConnection()->Db().PrepareStatement(
            wxString::Format("UPDATE [%s] SET [%s]=0 WHERE [%s]=?1 %s %s AND [%s] ISNULL AND [%s]<?2;",
                             CSqlEntitys::ElementName(), superceded, e.GetAttributeName(&e.m_entityType),
                             IdFilter(e.GetAttributeName(&e.m_entitySetId), m_entitySetIds),
                             IdFilter(e.GetAttributeName(&e.m_integrityRuleId), m_ruleIds), superceded,
                             e.GetAttributeName(&e.m_entityId)));
        update.Bind(1, GetEntityType());
        update.Bind(2, wxLongLong(m_highestEntityIdAtStartOfScan));
        const int changed = update.ExecuteUpdate();
        const uint32_t elapsed = OrvCore::SystemTickCount() - start;
        if (m_traceStats && elapsed > 100)
            ORV_TRACE("orp.im.stats", kSource,
                      "%u msec to set the %s column to 0 in %d old %s entity records", elapsed, superceded,
                      changed, GetEntityType());
    }
    StoreStep(StepMatchEntities);
    return true;
}

// ---- gathering

void CIntegrityScanThread::ClearEntityAttributeData()
{
    m_contentSize = 0;
    m_hasContentSize = false;
    m_md5.clear();
    m_sha1.clear();
    m_sha256.clear();
}

bool CIntegrityScanThread::OnGatherAttributeValues()
{
    m_readAhead.clear();  // its rows point to the sets cleared next
    m_gatherSets.clear();
    // Unchanged versions' statements are held back only in this step (see
    // the header); whatever ends it, the next step starts without.
    struct DeferEnd
    {
        bool& defer;
        ~DeferEnd() { defer = false; }
    } deferEnd{m_deferVersionWrites};
    m_deferVersionWrites = m_batchedDecisions;
    const CSqlEntity e;
    const wxString keyColumn = e.GetAttributeName(&e.m_keyCanonical);
    for (;;) {
        if (ShouldShutdown()) {
            // Every key up to the checkpoint is complete: keep them.
            if (IsTransactionOpen()) {
                WriteSubscan();
                CommitTransaction();
            }
            return true;
        }
        wxString key = GetCheckpoint();
        bool done = false, failed = false, stopped = false;
        const bool ok = RunEntityWithRetry(key, [&] {
            done = failed = stopped = false;
            EntityInfoList list;
            // The key's entity objects go back to the spares however the key
            // ends, and so do the versions its decision looked at.
            struct Recycle
            {
                EntityInfoList& list;
                std::vector<std::unique_ptr<CSqlEntity>>& versions;
                bool& versionsValid;
                std::vector<std::unique_ptr<CSqlEntity>>& spares;
                ~Recycle()
                {
                    for (EntityInfo& info : list)
                        if (info.entity) spares.push_back(std::move(info.entity));
                    for (auto& version : versions) spares.push_back(std::move(version));
                    versions.clear();
                    versionsValid = false;
                }
            } recycle{list, m_keyVersions, m_keyVersionsValid, m_spareEntities};
            // The rows of the next keys are read kKeysPerRead keys at a time
            // (one query instead of one per key). Each key read ahead carries
            // the key before it, and is used only while that is still the
            // checkpoint: after a rollback or a retry the rows are read again
            // from the checkpoint.
            if (!m_readAhead.empty() && m_readAhead.front().before != GetCheckpoint()) {
                for (ReadAheadKey& pending : m_readAhead) {
                    for (EntityInfo& info : pending.list)
                        if (info.entity) m_spareEntities.push_back(std::move(info.entity));
                    for (auto& version : pending.versions) m_spareEntities.push_back(std::move(version));
                }
                m_readAhead.clear();
            }
            if (m_readAhead.empty()) {
                {
                    CReboundStatementUse use(Prepared(GetStatement(StmtResumeEntities)));
                    use->Bind(1, wxLongLong(m_highestEntityIdAtStartOfScan));
                    use->Bind(2, GetCheckpoint());
                    use->Bind(3, GetEntityType());
                    wxSQLite3ResultSet rows = use->ExecuteQuery();
                    // Rows are grouped by their key's stored bytes (as the
                    // statement orders them), read without a text conversion.
                    wxString before = GetCheckpoint();
                    std::string firstBytes, rowBytes;
                    EntityInfoList current;
                    bool full = false;
                    while (rows.NextRow()) {
                        // A row of another key completes the key before it; the
                        // row after the last key taken is not loaded.
                        if (m_resumeKeyColumn < 0 || m_resumeKeyColumn >= rows.GetColumnCount())
                            m_resumeKeyColumn = rows.FindColumnIndex(keyColumn);
                        int length = 0;
                        const unsigned char* bytes = rows.GetBlob(m_resumeKeyColumn, length);
                        rowBytes.assign(reinterpret_cast<const char*>(bytes),
                                        bytes ? static_cast<size_t>(length) : 0);
                        if (!current.empty() && rowBytes != firstBytes) {
                            const wxString finished = current.front().entity->m_keyCanonical;
                            m_readAhead.emplace_back();
                            m_readAhead.back().before = before;
                            m_readAhead.back().keyBytes = firstBytes;
                            m_readAhead.back().list = std::move(current);
                            current.clear();
                            before = finished;
                            if (m_readAhead.size() == kKeysPerRead) {
                                full = true;
                                break;
                            }
                        }
                        if (current.empty()) firstBytes = rowBytes;
                        EntityInfo info;
                        if (m_spareEntities.empty()) {
                            info.entity.reset(new CSqlEntity);
                        } else {
                            info.entity = std::move(m_spareEntities.back());
                            m_spareEntities.pop_back();
                        }
                        LoadRow(*info.entity, rows, m_resumeColumns);  // resets the object first
                        std::unique_ptr<CSqlEntitySet>& set = m_gatherSets[info.entity->m_entitySetId];
                        if (!set) {
                            set.reset(CreateEntitySetObject());
                            if (set) set->SQLLoad(rows);
                        }
                        info.set = set.get();
                        current.push_back(std::move(info));
                    }
                    if (!full && !current.empty()) {
                        m_readAhead.emplace_back();
                        m_readAhead.back().before = before;
                        m_readAhead.back().keyBytes = firstBytes;
                        m_readAhead.back().list = std::move(current);
                    }
                }
                if (m_batchedDecisions && (m_scanType == ScanIncremental || m_scanType == ScanPseudoRealtime))
                    ReadVersionsOfReadAhead();
            }
            if (!m_readAhead.empty()) {
                ReadAheadKey& next = m_readAhead.front();
                list = std::move(next.list);
                m_keyVersions = std::move(next.versions);
                m_keyVersionsValid = next.versionsRead;
                m_keyVersionsUsed.clear();
                m_readAhead.pop_front();
            }
            if (list.empty()) {
                done = true;
                return;
            }
            key = list.front().entity->m_keyCanonical;
            BeginTransactionIfNeeded();
            ClearEntityAttributeData();
            m_writtenCount = m_insertedCount = 0;
            m_trackWrites = true;
            struct TrackingEnd
            {
                bool& tracking;
                ~TrackingEnd() { tracking = false; }
            } trackingEnd{m_trackWrites};
            if (!GatherAttributesWithResult(key, list)) {
                failed = true;
                return;
            }
            // A key cut short by a stop is not recorded: it stays after the checkpoint.
            if (ShouldShutdown()) {
                stopped = true;
                return;
            }
            // The rows still held back go in once change detection has
            // decided: an unchanged version's rows are never inserted.
            // A version found unchanged is deleted next: its digest is
            // computed but never stored.
            for (EntityInfo& info : list) {
                ComputeAttributeHash(*info.entity);
                DecideEntityVersion(*info.entity, false);
            }
            FlushAttributes();
            // The checkpoint reaches si.db in the transaction that commits
            // the keys it covers; a row write per key would add nothing.
            SetCheckpoint(key);
            if (IsCommitDue()) {
                WriteSubscan();
                CommitTransaction();
            }
        });
        if (!ok) return ShouldShutdown();  // a stop during the pause: the step is redone
        if (failed) {
            OrvCore::LogError(GetTraceMask(), wxString::Format("Failing scan of %s due to "
                                                               "GatherAttributesWithResult failure.",
                                                               GetEntityType()));
            return false;
        }
        if (stopped) {
            RollbackTransaction();
            ReloadSubscanProgress();
            return true;
        }
        if (done) break;
    }
    // The keys since the last commit go in with the step that says every
    // key is done, in one transaction: committed on their own, a kill before
    // the step's commit would leave them after the stored checkpoint, and the
    // resumed step would record their attributes a second time.
    StoreStep(StepPostProcessing);
    return true;
}

void CIntegrityScanThread::ReadVersionsOfReadAhead()
{
    if (m_readAhead.empty()) return;
    // The bounds are bound as texts: only when the first and last keys'
    // texts give back their stored bytes does the range hold every version
    // of every key between them (else each key reads its own).
    std::string bytes;
    const wxString& firstKey = m_readAhead.front().list.front().entity->m_keyCanonical;
    const wxString& lastKey = m_readAhead.back().list.front().entity->m_keyCanonical;
    if (!TextBytes(firstKey, bytes) || bytes != m_readAhead.front().keyBytes) return;
    if (!TextBytes(lastKey, bytes) || bytes != m_readAhead.back().keyBytes) return;
    if (!m_batchVersions) {
        // The order of the key index, so no sort: within a key, set and
        // rule, by id, as the live-versions statement gives them.
        const CSqlEntity e;
        const wxString id = e.GetAttributeName(&e.m_entityId), key = e.GetAttributeName(&e.m_keyCanonical),
                       type = e.GetAttributeName(&e.m_entityType), set = e.GetAttributeName(&e.m_entitySetId),
                       rule = e.GetAttributeName(&e.m_integrityRuleId),
                       superceded = e.GetAttributeName(&e.m_supercededBy);
        m_batchVersions.reset(new wxSQLite3Statement(GetConnection()->Db().PrepareStatement(
            wxString::Format("SELECT * FROM [%s] WHERE [%s]>=?1 AND [%s]<=?2 AND [%s]=?3 AND [%s]<?4 AND ( "
                             "[%s] ISNULL OR [%s]>=0 "
                             ") ORDER BY [%s],[%s],[%s],[%s],[%s];",
                             CSqlEntitys::ElementName(), key, key, type, id, superceded, superceded, key,
                             type, set, rule, id))));
    }
    for (ReadAheadKey& pending : m_readAhead) pending.versionsRead = true;
    CReboundStatementUse use(*m_batchVersions);
    use->Bind(1, firstKey);
    use->Bind(2, lastKey);
    use->Bind(3, GetEntityType());
    use->Bind(4, wxLongLong(m_highestEntityIdAtStartOfScan));
    wxSQLite3ResultSet rows = use->ExecuteQuery();
    int keyColumn = -1;
    size_t next = 0;  // both in the stored order of the keys (their bytes)
    std::string rowKey;
    while (rows.NextRow()) {
        if (keyColumn < 0) {
            const CSqlEntity e;
            keyColumn = rows.FindColumnIndex(e.GetAttributeName(&e.m_keyCanonical));
        }
        if (rows.IsNull(keyColumn)) continue;  // a NULL key equals no key
        int length = 0;
        const unsigned char* data = rows.GetBlob(keyColumn, length);
        rowKey.assign(reinterpret_cast<const char*>(data), data ? static_cast<size_t>(length) : 0);
        while (next < m_readAhead.size() && m_readAhead[next].keyBytes < rowKey) ++next;
        if (next == m_readAhead.size()) break;
        if (m_readAhead[next].keyBytes != rowKey) continue;  // a key without a new version: gone
        std::unique_ptr<CSqlEntity> version;
        if (m_spareEntities.empty()) {
            version.reset(new CSqlEntity);
        } else {
            version = std::move(m_spareEntities.back());
            m_spareEntities.pop_back();
        }
        LoadRow(*version, rows, m_batchColumns);
        m_readAhead[next].versions.push_back(std::move(version));
    }
}

void CIntegrityScanThread::GatherAttributesOfEntity(const wxString& key,
                                                    const std::map<wxString, OrvCore::Int64Set>& attributes)
{
    BeginTransactionIfNeeded();
    for (const auto& entry : attributes) {
        const uint32_t start = OrvCore::SystemTickCount();
        RecordAttribute(key, entry.first, entry.second);
        const uint32_t elapsed = OrvCore::SystemTickCount() - start;
        if (m_traceStats && elapsed > 100)
            ORV_TRACE("orp.im.stats", kSource, "%u msec to record attribute %s of %s %s", elapsed,
                      entry.first.Mid(7), GetEntityType(), key);
    }
}

bool CIntegrityScanThread::TextBytes(const wxString& text, std::string& out)
{
    if (text.empty()) {
        out.clear();
        return true;
    }
    // Most values are ASCII (numbers, digests, names): their UTF-8 form is
    // their characters, taken without the converter (which measured the
    // text, converted it and allocated, for every value).
    const wchar_t* const wide = text.wc_str();
    const size_t length = text.length();
    size_t ascii = 0;
    while (ascii < length && static_cast<uint32_t>(wide[ascii]) < 0x80) ++ascii;
    if (ascii == length) {
        out.clear();
        for (size_t i = 0; i < length && wide[i] != 0; ++i) out += static_cast<char>(wide[i]);
        return true;
    }
    const wxScopedCharBuffer utf8 = text.utf8_str();
    if (!utf8.data()) {
        out.clear();
        return false;
    }
    out.assign(utf8.data());  // up to the first NUL, as a C string is bound
    return true;
}

const std::string* CIntegrityScanThread::AttributeNameBytes(const wxString& attributeName)
{
    for (const auto& known : m_attributeNames)
        if (known.first == attributeName) return known.second.get();
    std::unique_ptr<std::string> bytes(new std::string);
    if (!TextBytes(TrimAttributeName(attributeName), *bytes)) bytes.reset();
    m_attributeNames.emplace_back(attributeName, std::move(bytes));
    return m_attributeNames.back().second.get();
}

void CIntegrityScanThread::WriteAttribute(const wxString& attributeName, const wxString& value,
                                          const wxString& friendlyValue, const OrvCore::Int64Set& entityIds,
                                          const wxString& internalValue)
{
    if (entityIds.empty()) return;
    const std::string* name = AttributeNameBytes(attributeName);
    const size_t first = m_writtenCount;
    for (long long id : entityIds) {
        // The version's rows of this name so far number this one (0 for the
        // first): the table's key is (entityId, name, attributeId). While a
        // key is gathered its new versions have no rows but those listed
        // here; a row written outside gathering is numbered by the insert.
        long long sameName = 0;
        for (size_t i = 0; i < first; ++i) {
            const WrittenAttribute& earlier = m_written[i];
            if (earlier.entityId == id &&
                (earlier.name == name || (earlier.name && name && *earlier.name == *name)))
                ++sameName;
        }
        if (m_written.size() <= m_writtenCount) m_written.resize(m_writtenCount + 1);
        WrittenAttribute& row = m_written[m_writtenCount];
        row.entityId = id;
        row.attributeId = sameName;
        row.name = name;
        if (m_writtenCount == first) {
            // Each text as the C string of its UTF-8 form, as the row class
            // bound it; empty friendly and internal values are NULL.
            row.valueNull = !TextBytes(value, row.value);
            row.friendlyNull = friendlyValue.empty() || !TextBytes(friendlyValue, row.friendly);
            row.internalNull = internalValue.empty() || !TextBytes(internalValue, row.internal);
        } else {
            const WrittenAttribute& source = m_written[first];
            row.valueNull = source.valueNull;
            row.value = source.value;
            row.friendlyNull = source.friendlyNull;
            row.friendly = source.friendly;
            row.internalNull = source.internalNull;
            row.internal = source.internal;
        }
        ++m_writtenCount;
    }
    BeginTransactionIfNeeded();
    if (!m_trackWrites) {
        FlushAttributes();
        m_writtenCount = m_insertedCount = 0;
    }
}

wxSQLite3Statement& CIntegrityScanThread::InsertNumberedAttributeStatement()
{
    if (!m_insertNumberedAttribute) {
        // One row whose attributeId follows the highest of its version and
        // name in the table (0 for the first): the rows written before it
        // may have been inserted by other statements.
        const CSqlAttribute a;
        const wxString id = a.GetAttributeName(&a.m_attributeId), entity = a.GetAttributeName(&a.m_entityId),
                       name = a.GetAttributeName(&a.m_name);
        const wxString text = wxString::Format(
            "INSERT INTO [%s] ([%s],[%s],[%s],[%s],[%s],[%s]) VALUES (?1,(SELECT ifnull(max([%s])+1,0) FROM "
            "[%s] WHERE [%s]=?1 AND [%s]=ifnull(?2,'')),?2,?3,?4,?5);",
            CSqlAttributes::ElementName(), entity, id, name, a.GetAttributeName(&a.m_value),
            a.GetAttributeName(&a.m_friendlyValue), a.GetAttributeName(&a.m_internalValue), id,
            CSqlAttributes::ElementName(), entity, name);
        m_insertNumberedAttribute.reset(new wxSQLite3Statement(GetConnection()->Db().PrepareStatement(text)));
    }
    return *m_insertNumberedAttribute;
}

CDirectStatement& CIntegrityScanThread::InsertAttributesStatement(size_t rows)
{
    if (m_insertAttributes.size() <= rows) m_insertAttributes.resize(rows + 1);
    std::unique_ptr<CDirectStatement>& statement = m_insertAttributes[rows];
    if (!statement) {
        const CSqlAttribute a;
        wxString values;
        for (size_t i = 0; i < rows; ++i) values << (i ? wxT(",") : wxT("")) << wxT("(?,?,?,?,?,?)");
        const wxString text = wxString::Format(
            "INSERT INTO [%s] ([%s],[%s],[%s],[%s],[%s],[%s]) VALUES %s;", CSqlAttributes::ElementName(),
            a.GetAttributeName(&a.m_entityId), a.GetAttributeName(&a.m_attributeId),
            a.GetAttributeName(&a.m_name), a.GetAttributeName(&a.m_value),
            a.GetAttributeName(&a.m_friendlyValue), a.GetAttributeName(&a.m_internalValue), values);
        statement.reset(new CDirectStatement(GetConnection()->Db(), text));
    }
    return *statement;
}

void CIntegrityScanThread::FlushAttributes()
{
    // While a key is gathered the rows go in up to kMaxRowsPerInsert at a
    // time, their bytes bound in place.
    while (m_trackWrites && m_insertedCount < m_writtenCount) {
        const size_t rows = std::min(kMaxRowsPerInsert, m_writtenCount - m_insertedCount);
        CDirectStatement& insert = InsertAttributesStatement(rows);
        int index = 0;
        for (size_t i = m_insertedCount; i < m_insertedCount + rows; ++i) {
            const WrittenAttribute& row = m_written[i];
            insert.BindInt64(++index, row.entityId);
            insert.BindInt64(++index, row.attributeId);
            if (row.name)
                insert.BindText(++index, *row.name);
            else
                insert.BindNull(++index);
            if (row.valueNull)
                insert.BindNull(++index);
            else
                insert.BindText(++index, row.value);
            if (row.friendlyNull)
                insert.BindNull(++index);
            else
                insert.BindText(++index, row.friendly);
            if (row.internalNull)
                insert.BindNull(++index);
            else
                insert.BindText(++index, row.internal);
        }
        insert.Execute();
        m_insertedCount += rows;
    }
    // Rows written outside gathering go one at a time, numbered by the insert.
    while (m_insertedCount < m_writtenCount) {
        const WrittenAttribute& row = m_written[m_insertedCount];
        CReboundStatementUse use(InsertNumberedAttributeStatement());
        int index = 0;
        use->Bind(++index, wxLongLong(row.entityId));
        if (row.name)
            use->Bind(++index, row.name->c_str());
        else
            use->BindNull(++index);
        if (row.valueNull)
            use->BindNull(++index);
        else
            use->Bind(++index, row.value.c_str());
        if (row.friendlyNull)
            use->BindNull(++index);
        else
            use->Bind(++index, row.friendly.c_str());
        if (row.internalNull)
            use->BindNull(++index);
        else
            use->Bind(++index, row.internal.c_str());
        use->ExecuteUpdate();
        ++m_insertedCount;
    }
}

std::string CIntegrityScanThread::AttributeDigest(std::vector<AttributeBytes>& rows)
{
    // Names compare as their bytes (the column's binary collation; NULL
    // first); rows of one name stay in insert order (the order of their ids
    // in the index the statement reads).
    std::stable_sort(rows.begin(), rows.end(), [](const AttributeBytes& a, const AttributeBytes& b) {
        if (!a.name || !b.name) return !a.name && b.name;
        return *a.name < *b.name;
    });
    std::string input;
    for (const AttributeBytes& row : rows) {
        if (row.value)
            OrvCore::AppendHashFrame(input, row.value->data(), row.value->size());
        else
            OrvCore::AppendHashFrame(input, nullptr, 0);
    }
    // The algorithm fetched once: EVP_sha1() looks it up again at every
    // digest (about 5,000 instructions of a key's work).
    static const EVP_MD* const sha1 = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return fetched ? fetched : EVP_sha1();
    }();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &size, sha1, nullptr) != 1)
        throw wxSQLite3Exception(WXSQLITE_ERROR, wxT("the attribute digest could not be computed"));
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string CIntegrityScanThread::DigestOfWrittenAttributes(long long entityId)
{
    m_digestRows.clear();
    for (size_t i = 0; i < m_writtenCount; ++i) {
        const WrittenAttribute& row = m_written[i];
        if (row.entityId == entityId)
            m_digestRows.push_back({row.name, row.valueNull ? nullptr : &row.value});
    }
    return AttributeDigest(m_digestRows);
}

bool CIntegrityScanThread::HashContent(const wxString& key, bool md5, bool sha1, bool sha256)
{
    unsigned long long size = 0;
    if (!OnReadContentBegin(key, size)) return false;
    struct Context
    {
        bool wanted;
        const EVP_MD* md;
        std::string* out;
        EVP_MD_CTX* ctx = nullptr;
    } contexts[] = {{md5, EVP_md5(), &m_md5}, {sha1, EVP_sha1(), &m_sha1}, {sha256, EVP_sha256(), &m_sha256}};
    for (Context& c : contexts) {
        if (!c.wanted) continue;
        c.ctx = EVP_MD_CTX_new();
        if (c.ctx && !EVP_DigestInit_ex(c.ctx, c.md, nullptr)) {
            EVP_MD_CTX_free(c.ctx);
            c.ctx = nullptr;
        }
    }
    unsigned long long offset = 0;
    const unsigned char* data = nullptr;
    size_t length = 0;
    while (OnReadContent(key, 1 << 16, offset, data, length) && length > 0) {
        for (Context& c : contexts)
            if (c.ctx) EVP_DigestUpdate(c.ctx, data, length);
        offset += length;
    }
    OnReadContentEnd(key, size);
    for (Context& c : contexts) {
        if (!c.ctx) continue;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        if (EVP_DigestFinal_ex(c.ctx, digest, &digestLength))
            c.out->assign(reinterpret_cast<const char*>(digest), digestLength);
        EVP_MD_CTX_free(c.ctx);
    }
    m_contentSize = offset;
    m_hasContentSize = true;
    return true;
}

bool CIntegrityScanThread::OnReadContentBegin(const wxString& key, unsigned long long& size)
{
    (void)key;
    size = 0;
    return false;
}

bool CIntegrityScanThread::OnReadContent(const wxString& key, size_t bufferSize, unsigned long long offset,
                                         const unsigned char*& data, size_t& length)
{
    (void)key;
    (void)bufferSize;
    (void)offset;
    data = nullptr;
    length = 0;
    return false;
}

void CIntegrityScanThread::OnReadContentEnd(const wxString& key, unsigned long long size)
{
    (void)key;
    (void)size;
}

void CIntegrityScanThread::SetAttributeHash(CSqlEntity& entity)
{
    ComputeAttributeHash(entity);
    StoreAttributeHash(entity);
}

void CIntegrityScanThread::ComputeAttributeHash(CSqlEntity& entity)
{
    std::string digest;
    if (m_trackWrites) {
        digest = DigestOfWrittenAttributes(entity.m_entityId);
    } else {
        FlushAttributes();
        OrvCore::CSqliteStatementUse use(Prepared(GetStatement(StmtAttributeHash)));
        use->Bind(1, wxLongLong(entity.m_entityId));
        wxSQLite3ResultSet row = use->ExecuteQuery();
        if (row.NextRow()) {
            int length = 0;
            const unsigned char* blob = row.GetBlob(0, length);
            if (blob) digest.assign(reinterpret_cast<const char*>(blob), static_cast<size_t>(length));
        }
    }
    entity.SetAttributeHash(digest);
    entity.SetAttributeValue(&entity.m_whenScanned, OrvCore::TimeNowMillis());
}

void CIntegrityScanThread::StoreAttributeHash(const CSqlEntity& entity)
{
    const std::string& digest = entity.m_attributeHash;
    CReboundStatementUse use(Prepared(GetStatement(StmtStoreDigest)));
    use->Bind(1, reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()));
    use->Bind(2, wxLongLong(entity.m_whenScanned));
    use->Bind(3, wxLongLong(entity.m_entityId));
    use->ExecuteUpdate();
}

// ---- change detection

bool CIntegrityScanThread::FindPreviousVersionOfEntity(const CSqlEntity& entity, CSqlEntity& previous)
{
    m_previousRow = nullptr;
    m_candidates.clear();
    const std::pair<long long, long long> pair(entity.m_entitySetId, entity.m_integrityRuleId);
    const bool fromBatch = m_keyVersionsValid && std::find(m_keyVersionsUsed.begin(), m_keyVersionsUsed.end(),
                                                           pair) == m_keyVersionsUsed.end();
    if (fromBatch) {
        // The key's versions read with its batch: those of this set and rule.
        m_keyVersionsUsed.push_back(pair);
        for (const auto& version : m_keyVersions) {
            CSqlEntity& row = *version;
            if (row.m_entitySetId == entity.m_entitySetId &&
                row.m_integrityRuleId == entity.m_integrityRuleId &&
                row.m_entityType == entity.m_entityType && row.m_keyCanonical == entity.m_keyCanonical &&
                !row.IsAttributeNull(&row.m_entitySetId) && !row.IsAttributeNull(&row.m_integrityRuleId))
                m_candidates.push_back(&row);
        }
    } else {
        // What this reads must see the statements held back so far.
        FlushDeferredVersionWrites();
        // The rows are read into entity objects kept from key to key.
        size_t count = 0;
        CReboundStatementUse use(Prepared(GetStatement(StmtLiveVersions)));
        use->Bind(1, wxLongLong(m_highestEntityIdAtStartOfScan));
        use->Bind(2, entity.m_keyCanonical);
        use->Bind(3, entity.m_entityType);
        use->Bind(4, wxLongLong(entity.m_entitySetId));
        use->Bind(5, wxLongLong(entity.m_integrityRuleId));
        wxSQLite3ResultSet rows = use->ExecuteQuery();
        while (rows.NextRow()) {
            if (m_versions.size() <= count) m_versions.emplace_back(new CSqlEntity);
            LoadRow(*m_versions[count], rows, m_liveColumns);
            m_candidates.push_back(m_versions[count++].get());
        }
    }
    bool found = false;
    for (CSqlEntity* candidate : m_candidates) {
        CSqlEntity& row = *candidate;
        const bool current = row.IsSupercededByNull() || row.m_supercededBy == 0;
        if (!current && row.m_supercededBy > 0 && row.m_supercededBy <= row.m_entityId) {
            ORV_TRACE(
                GetTraceMask(), kSource,
                "Incomplete scan artifact (bad supercededBy) - deleting: Id %lld canonical %s supercededBy "
                "%lld entityType %s entitySetId %lld integrityRuleId %lld ",
                row.m_entityId, row.m_keyCanonical, row.m_supercededBy, row.m_entityType, row.m_entitySetId,
                row.m_integrityRuleId);
            DeleteEntityVersion(row.m_entityId);
            IncIncompleteDeletedCount(1);
        } else if (row.IsAttributeHashNull() || row.m_attributeHash.empty()) {
            ORV_TRACE(
                GetTraceMask(), kSource,
                "Incomplete scan artifact (null Attrhash) - deleting: Id %lld canonical %s supercededBy %lld "
                "entityType %s entitySetId %lld integrityRuleId %lld ",
                row.m_entityId, row.m_keyCanonical, row.m_supercededBy, row.m_entityType, row.m_entitySetId,
                row.m_integrityRuleId);
            DeleteEntityVersion(row.m_entityId);
            IncIncompleteDeletedCount(1);
        } else if (current && !found) {
            previous.CopyFrom(row);
            m_previousRow = &row;
            found = true;
        } else if (current) {
            ORV_TRACE(
                GetTraceMask(), kSource,
                "Complete scan artifact after previous) - Not deleting: Id %lld canonical %s supercededBy "
                "%lld entityType %s entitySetId %lld integrityRuleId %lld ",
                row.m_entityId, row.m_keyCanonical, row.m_supercededBy, row.m_entityType, row.m_entitySetId,
                row.m_integrityRuleId);
        }
    }
    return found;
}

void CIntegrityScanThread::FlushDeferredVersionWrites()
{
    if (m_deferredDeletes.empty() && m_deferredClears.empty()) return;
    const CSqlEntity e;
    const wxString id = e.GetAttributeName(&e.m_entityId);
    if (!m_deleteRange) {
        // The delete trigger removes each version's attribute rows.
        m_deleteRange.reset(new wxSQLite3Statement(GetConnection()->Db().PrepareStatement(wxString::Format(
            "DELETE FROM [%s] WHERE [%s] BETWEEN ?1 AND ?2;", CSqlEntitys::ElementName(), id))));
        m_clearRange.reset(new wxSQLite3Statement(GetConnection()->Db().PrepareStatement(
            wxString::Format("UPDATE [%s] SET [%s]=NULL WHERE [%s] BETWEEN ?1 AND ?2;",
                             CSqlEntitys::ElementName(), e.GetAttributeName(&e.m_supercededBy), id))));
    }
    // Each statement covers a run of consecutive ids that are all listed,
    // so no other row is touched; the lists are kept until every run went
    // through, so that a failure leaves them for the rollback to forget.
    const std::pair<std::vector<long long>*, wxSQLite3Statement*> lists[] = {
        {&m_deferredDeletes, m_deleteRange.get()}, {&m_deferredClears, m_clearRange.get()}};
    for (const auto& entry : lists) {
        std::vector<long long>& ids = *entry.first;
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (size_t first = 0; first < ids.size();) {
            size_t last = first;
            while (last + 1 < ids.size() && ids[last + 1] == ids[last] + 1) ++last;
            CReboundStatementUse use(*entry.second);
            use->Bind(1, wxLongLong(ids[first]));
            use->Bind(2, wxLongLong(ids[last]));
            use->ExecuteUpdate();
            first = last + 1;
        }
    }
    m_deferredDeletes.clear();
    m_deferredClears.clear();
}

bool CIntegrityScanThread::FindMatchingContentHash(const CSqlEntity& entity, const wxString& digestName,
                                                   const std::string& digest, long long& foundId)
{
    foundId = 0;
    OrvCore::CSqliteStatementUse use(Prepared(GetStatement(StmtSameContent)));
    use->Bind(1, wxLongLong(m_highestEntityIdAtStartOfScan));
    use->Bind(2, entity.m_entityType);
    use->Bind(3, digestName);
    use->Bind(4, wxString::FromAscii(HexText(digest).c_str()));
    wxSQLite3ResultSet rows = use->ExecuteQuery();
    // Only a version of the entity's own set can be its former self: two
    // overlapping sets must not pair each other's versions.
    int matches = 0;
    while (rows.NextRow()) {
        if (rows.GetInt64(1).GetValue() != entity.m_entitySetId) continue;
        if (++matches > 1) {
            foundId = 0;
            return false;
        }
        foundId = rows.GetInt64(0).GetValue();
    }
    return matches == 1;
}

void CIntegrityScanThread::DoPerEntityIncrementalScanProcessing(CSqlEntity& entity)
{
    DecideEntityVersion(entity, true);
}

void CIntegrityScanThread::DecideEntityVersion(CSqlEntity& entity, bool digestStored)
{
    if (m_scanType == ScanBaseline) {
        if (!digestStored) StoreAttributeHash(entity);
        return;
    }
    // The held-back statements go in early once there are many: a commit
    // interval of unchanged keys would otherwise hold an id list of every
    // key gathered in it (megabytes on a fast scan).
    if (m_deferredDeletes.size() + m_deferredClears.size() >= m_maxDeferredVersionWrites)
        FlushDeferredVersionWrites();
    CSqlEntity& previous = m_previousVersion;
    previous.SetToDefaults();
    const bool found = FindPreviousVersionOfEntity(entity, previous);
    if (found && previous.m_attributeHash == entity.m_attributeHash) {
        OnEntityUnchanged(previous, entity);
        if (m_deferVersionWrites) {
            DropHeldBackRows(entity.m_entityId);
            m_deferredDeletes.push_back(entity.m_entityId);
        } else {
            DeleteEntityVersion(entity.m_entityId);
        }
        IncEntitiesDeletedCount(1);
        previous.SetSupercededByNull();
        if (m_previousRow && SameValuesExcept(previous, *m_previousRow, &previous.m_supercededBy)) {
            // The hook left the row as stored: only supercededBy changes
            // (rewriting every column cost twice as much).
            if (m_deferVersionWrites) {
                // Already NULL (a version left current by an interrupted
                // scan) needs no write.
                if (!m_previousRow->IsSupercededByNull()) m_deferredClears.push_back(previous.m_entityId);
                return;
            }
            if (!m_clearSupercededBy) {
                const CSqlEntity e;
                m_clearSupercededBy.reset(
                    new wxSQLite3Statement(GetConnection()->Db().PrepareStatement(wxString::Format(
                        "UPDATE [%s] SET [%s]=NULL WHERE [%s]=?1;", CSqlEntitys::ElementName(),
                        e.GetAttributeName(&e.m_supercededBy), e.GetAttributeName(&e.m_entityId)))));
            }
            CReboundStatementUse use(*m_clearSupercededBy);
            use->Bind(1, wxLongLong(previous.m_entityId));
            use->ExecuteUpdate();
        } else {
            UpdateEntity(previous);
        }
        return;
    }
    // The new version stays: its digest reaches its row before any event
    // or later statement reads it.
    if (!digestStored) StoreAttributeHash(entity);
    if (found) {
        FlushAttributes();  // the event reads both versions' rows
        previous.SetSupercededBy(entity.m_entityId);
        UpdateEntity(previous);
        IncMetric(wxT("entitiesSuperceded"), 1);
        if (OnIntegrityEvent(&previous, &entity, entity.m_integrityRuleId, ChangeUpdate, -1, wxString(),
                             wxString()))
            IncRuleCountStat(entity.m_integrityRuleId);
        return;
    }
    FlushAttributes();
    if (m_hasContentSize && static_cast<long long>(m_contentSize) >= m_minContentSizeForRenameDetection) {
        const std::pair<const char*, const std::string*> digests[] = {
            {"sha256", &m_sha256}, {"sha1", &m_sha1}, {"md5", &m_md5}};
        for (const auto& d : digests) {
            if (d.second->empty()) continue;
            long long foundId = 0;
            if (FindMatchingContentHash(entity, wxString::FromAscii(d.first), *d.second, foundId)) {
                entity.SetSupercededBy(foundId);  // provisional rename link
                UpdateEntity(entity);
                return;
            }
        }
    }
    if (OnIntegrityEvent(nullptr, &entity, entity.m_integrityRuleId, ChangeCreate, -1, wxString(),
                         wxString()))
        IncRuleCountStat(entity.m_integrityRuleId);
}

// ---- post-processing

bool CIntegrityScanThread::OnScanPostProcessing()
{
    const CSqlEntity e;
    const wxString entitys = CSqlEntitys::ElementName(), id = e.GetAttributeName(&e.m_entityId),
                   type = e.GetAttributeName(&e.m_entityType),
                   superceded = e.GetAttributeName(&e.m_supercededBy);
    const wxString filters = IdFilter(e.GetAttributeName(&e.m_entitySetId), m_entitySetIds) + wxT(" ") +
                             IdFilter(e.GetAttributeName(&e.m_integrityRuleId), m_ruleIds);
    wxSQLite3Database& db = GetConnection()->Db();
    const long long start = m_highestEntityIdAtStartOfScan;

    if (m_scanType == ScanBaseline) {
        ORV_TRACE(GetTraceMask(), kSource, "Setting %s column to -1 in old %s entity records.", superceded,
                  GetEntityType());
        const uint32_t began = OrvCore::SystemTickCount();
        BeginTransactionIfNeeded();
        wxString quotedType = GetEntityType();
        quotedType.Replace(wxT("'"), wxT("''"));
        const long long count = MarkExistingEntitiesAsDeprecated(
            db, wxString::Format("[%s]='%s' %s AND [%s] ISNULL AND [%s]<%lld", type, quotedType, filters,
                                 superceded, id, start));
        const uint32_t elapsed = OrvCore::SystemTickCount() - began;
        if (m_traceStats && elapsed > 100)
            ORV_TRACE("orp.im.stats", kSource,
                      "%u msec to set the %s column to -1 in %lld old %s entity records", elapsed, superceded,
                      count, GetEntityType());
        StoreStep(StepFinished);
        return true;
    }

    if (m_scanType == ScanIncremental || m_scanType == ScanPseudoRealtime) {
        // Only the versions this scan reset (its sets and rules) can be
        // found gone; those of other sets were never looked at.
        CSqlEntitys old;
        {
            wxSQLite3Statement select = db.PrepareStatement(wxString::Format(
                "SELECT * FROM [%s] WHERE [%s]=?1 %s AND [%s]<%lld AND [%s]=0 ORDER BY [%s];", entitys, type,
                filters, id, start, superceded, id));
            select.Bind(1, GetEntityType());
            wxSQLite3ResultSet rows = select.ExecuteQuery();
            old.SQLLoad(rows);
        }
        wxSQLite3Statement pointing = db.PrepareStatement(
            wxString::Format("SELECT * FROM [%s] WHERE [%s]>%lld AND [%s]=?1 ORDER BY [%s];", entitys, id,
                             start, superceded, id));
        for (size_t i = 0; i < old.Children().size(); ++i) {
            if (ShouldShutdown()) return true;  // the step is redone from the rows still at 0
            const CSqlEntity& oldRow = *old.Item(i);
            const bool ok = RunEntityWithRetry(oldRow.m_keyCanonical, [&] {
                BeginTransactionIfNeeded();
                CSqlEntity was;
                was.CopyFrom(oldRow);
                CSqlEntitys fresh;
                {
                    OrvCore::CSqliteStatementUse use(pointing);
                    use->Bind(1, wxLongLong(was.m_entityId));
                    wxSQLite3ResultSet rows = use->ExecuteQuery();
                    fresh.SQLLoad(rows);
                }
                if (fresh.Children().size() == 1) {
                    CSqlEntity& is = *fresh.Item(0);
                    is.SetSupercededByNull();
                    UpdateEntity(is);
                    was.SetSupercededBy(is.m_entityId);
                    UpdateEntity(was);
                    IncMetric(wxT("entitiesSuperceded"), 1);
                    if (OnIntegrityEvent(&was, &is, is.m_integrityRuleId, ChangeRename, -1, wxString(),
                                         wxString()))
                        IncRuleCountStat(is.m_integrityRuleId);
                } else {
                    was.SetSupercededBy(-1);
                    UpdateEntity(was);
                    {
                        std::lock_guard<std::mutex> lock(m_subscanMutex);
                        ++m_subscan.m_numEntitiesDeleted;
                    }
                    WriteSubscan();
                    OnIntegrityEvent(&was, nullptr, was.m_integrityRuleId, ChangeDelete, -1, wxString(),
                                     wxString());
                    for (size_t j = 0; j < fresh.Children().size(); ++j) {
                        CSqlEntity& is = *fresh.Item(j);
                        is.SetSupercededByNull();
                        UpdateEntity(is);
                        OnIntegrityEvent(nullptr, &is, is.m_integrityRuleId, ChangeCreate, -1, wxString(),
                                         wxString());
                    }
                }
                CommitTransaction();
            });
            if (!ok) return ShouldShutdown();
        }
        // New versions whose provisional link points to an old entity that
        // still exists: they are new entities.
        const bool ok = RunEntityWithRetry(GetEntityType(), [&] {
            BeginTransactionIfNeeded();
            CSqlEntitys linked;
            {
                wxSQLite3Statement select = db.PrepareStatement(wxString::Format(
                    "SELECT * FROM [%s] WHERE [%s]>%lld AND [%s]>0 AND [%s]=?1 %s ORDER BY [%s];", entitys,
                    id, start, superceded, type, filters, id));
                select.Bind(1, GetEntityType());
                wxSQLite3ResultSet rows = select.ExecuteQuery();
                linked.SQLLoad(rows);
            }
            for (size_t j = 0; j < linked.Children().size(); ++j) {
                CSqlEntity& is = *linked.Item(j);
                is.SetSupercededByNull();
                UpdateEntity(is);
                if (OnIntegrityEvent(nullptr, &is, is.m_integrityRuleId, ChangeCreate, -1, wxString(),
                                     wxString()))
                    IncRuleCountStat(is.m_integrityRuleId);
            }
            CommitTransaction();
        });
        if (!ok) return ShouldShutdown();
    }
    StoreStep(StepFinished);
    return true;
}

}  // namespace OrvPluginIm

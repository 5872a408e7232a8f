// Benchmark of si.db under the scanners' per-entity statements.
//
// Fills a fresh si.db with N entity versions (default 1,000,000) of 8
// attributes each through the scanner's prepared statements (insert the
// version, its attributes, digest them, store the digest), then runs the
// per-entity statements of an incremental scan for K keys (default 100,000):
// look up the current and the awaiting version of the key, read its
// attributes, record a new version with its attributes and digest, and
// supersede the old one. Prints rows per second for both phases, the
// database size per entity, and the ratio to a reference run that inserts the
// same rows into plain unindexed tables with no digests.
//
// Usage: si_db_bench [--entities N] [--keys K] [--dir DIR]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "core/Dom.h"
#include "core/SqliteStatement.h"
#include "core/SqliteTransaction.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"

using namespace OrvPluginIm;
using Clock = std::chrono::steady_clock;

namespace {

// Each entity version gets this many attribute rows, so the fill writes 1 + 8 = 9 rows per entity;
// ValueOf and RecordVersion index the names below from 0 to 7.
const int kAttributesPerEntity = 8;
const char* const kAttributeNames[kAttributesPerEntity] = {
    "created", "group", "lastModified", "owner", "permissions", "sha256", "size", "symLinkPath"};

// Only the scanner's prepared statements and open database are used: main calls GetStatement and
// GetDb on it directly, and the overrides below do nothing.
class BenchScanner : public CIntegrityScanThread
{
  public:
    explicit BenchScanner(const OrvCore::CDom& dom) : CIntegrityScanThread(dom) {}
    CSqlEntitySet* CreateEntitySetObject() const override { return new CSqlFileEntitySet; }

  protected:
    // Not driven through the step machine here: nothing to match or gather.
    bool MatchSet(const OrvCore::XMLObjectList&, const CSqlEntitySet&, const CSqlIncludeExcludeFeatures&,
                  const CSqlIncludeExcludePatterns&, const CSqlIntegrityRule&, int,
                  const OrvCore::Int64Set&) override
    {
        return false;
    }
    void GatherAttributes(const wxString&, EntityInfoList&) override {}
    void RecordAttribute(const wxString&, const wxString&, const OrvCore::Int64Set&) override {}
    // Returns at once; main never runs the scanner as a thread and only opens it and uses its
    // statements.
    int OnRun() override { return 0; }
};

// The controller creates si.db and its schema; scanners only open it.
class BenchController : public CSystemIntegrityThread
{
  public:
    explicit BenchController(const OrvCore::CDom& dom) : CSystemIntegrityThread(dom) {}

  protected:
    // Also returns at once: main keeps the controller only long enough to create si.db.
    int OnRun() override { return 0; }
};

// Gives the seconds elapsed since the given point as a fractional double, read from the steady
// clock so changes to wall-clock time do not skew the rates.
double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Keys and values are made with snprintf: the benchmark measures the
// database work, not the formatting of its test data.
wxString KeyOf(long long i)
{
    char text[64];
    // Puts 1000 keys in each directory: i = 1234567 gives "/data/d1234/file-1234567.dat" and i = 5
    // gives "/data/d0000/file-0000005.dat". The same i always gives the same key, which is how the
    // scan phase finds rows written by the fill.
    snprintf(text, sizeof text, "/data/d%04lld/file-%07lld.dat", i / 1000, i);
    return wxString::FromAscii(text);
}

wxString ValueOf(int attribute, long long i, int version)
{
    char text[96];
    // The value depends on attribute, key and version: ValueOf(2, 5, 1) gives
    // "lastModified-5-1-0123456789abcdef", so the version 1 written by the scan differs from the
    // version 0 written by the fill.
    snprintf(text, sizeof text, "%s-%lld-%d-0123456789abcdef", kAttributeNames[attribute], i, version);
    return wxString::FromAscii(text);
}

long long FileSize(const std::string& path)
{
    struct stat st;
    // A missing file counts as 0 bytes, for example when no -wal file is left after the
    // checkpoint.
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Records one version of key i through the prepared statements; returns its entity id.
long long RecordVersion(BenchScanner& scanner, long long i, int version)
{
    CSqlEntity entity;
    entity.SetAttributeValue(&entity.m_entityType, wxString("File"));
    // The entity set and integrity rule ids are fixed at 1, the same values the scan phase binds
    // when it looks keys up.
    entity.SetAttributeValue(&entity.m_entitySetId, 1LL);
    entity.SetAttributeValue(&entity.m_integrityRuleId, 1LL);
    entity.SetAttributeValue(&entity.m_keyCanonical, KeyOf(i));
    entity.SetAttributeValue(&entity.m_key, KeyOf(i));
    long long entityId;
    {
        // Each statement use sits in its own block so it ends before the next statement is taken.
        // The id returned here becomes the entityId of every attribute row below.
        OrvCore::CSqliteStatementUse use(*scanner.GetStatement(CIntegrityScanThread::StmtInsertEntity));
        entityId = entity.SQLInsert(scanner.GetDb()->Db(), *use);
    }
    CSqlAttribute attribute;
    for (int a = 0; a < kAttributesPerEntity; ++a) {
        // One attribute object is reused for all 8 rows, so it is reset first and no value from
        // the previous attribute carries over.
        attribute.SetToDefaults();
        attribute.SetAttributeValue(&attribute.m_entityId, entityId);
        attribute.SetAttributeValue(&attribute.m_name, wxString(kAttributeNames[a]));
        attribute.SetAttributeValue(&attribute.m_value, ValueOf(a, i, version));
        OrvCore::CSqliteStatementUse use(*scanner.GetStatement(CIntegrityScanThread::StmtInsertAttribute));
        attribute.SQLInsert(scanner.GetDb()->Db(), *use);
    }
    std::string digest;
    {
        OrvCore::CSqliteStatementUse use(*scanner.GetStatement(CIntegrityScanThread::StmtAttributeHash));
        use->Bind(1, static_cast<wxLongLong>(entityId));
        wxSQLite3ResultSet row = use->ExecuteQuery();
        // If the hash query yields no row, digest stays empty and an empty blob is stored below.
        if (row.NextRow()) {
            int length = 0;
            const unsigned char* blob = row.GetBlob(0, length);
            digest.assign(reinterpret_cast<const char*>(blob), static_cast<size_t>(length));
        }
    }
    {
        OrvCore::CSqliteStatementUse use(*scanner.GetStatement(CIntegrityScanThread::StmtStoreDigest));
        use->Bind(1, reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()));
        // The second parameter is a fixed base plus i, so each key gets its own value.
        use->Bind(2, static_cast<wxLongLong>(1700000000000LL + i));
        use->Bind(3, static_cast<wxLongLong>(entityId));
        use->ExecuteUpdate();
    }
    return entityId;
}

}  // namespace

int main(int argc, char** argv)
{
    long long entities = 1000000, keys = 100000;
    std::string dir;
    // Flags are read in pairs. A flag with no value after it is ignored, an unknown flag still
    // skips its value, and atoll turns a non-numeric value into 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--entities"))
            entities = atoll(argv[i + 1]);
        else if (!strcmp(argv[i], "--keys"))
            keys = atoll(argv[i + 1]);
        else if (!strcmp(argv[i], "--dir"))
            dir = argv[i + 1];
    }
    // The scan cannot ask for more keys than exist: --entities 500 --keys 1000 runs 500 keys.
    if (keys > entities) keys = entities;
    // A directory of its own goes at the end (SI_DB_BENCH_KEEP keeps it).
    bool ownDir = false;
    if (dir.empty()) {
        char pattern[] = "/tmp/si-db-bench-XXXXXX";
        // mkdtemp replaces the XXXXXX in pattern in place, so afterwards pattern holds the name of
        // the created directory.
        if (!mkdtemp(pattern)) {
            perror("mkdtemp");
            return 1;
        }
        dir = pattern;
        ownDir = true;
    }
    const std::string dbPath = dir + "/si.db", refPath = dir + "/reference.db";
    // Removes files an earlier run left in a given --dir so the fill starts from an empty
    // database; a missing file is not treated as an error.
    unlink(dbPath.c_str());
    unlink(refPath.c_str());

    OrvCore::CDom dom = OrvCore::CDom::CreateIsolated();
    // The isolated dom keeps this setting out of the process-wide agent state; both the controller
    // and the scanner are built on it.
    dom.Set("orp.im.dbPath", wxString::FromUTF8(dbPath));
    {
        // The controller goes out of scope once si.db exists, before the scanner opens it.
        BenchController controller(dom);
        if (!controller.OpenSystemIntegrityDb()) {
            fprintf(stderr, "cannot create %s\n", dbPath.c_str());
            return 1;
        }
    }
    BenchScanner scanner(dom);
    if (!scanner.OpenSystemIntegrityDb()) {
        fprintf(stderr, "cannot open %s\n", dbPath.c_str());
        return 1;
    }
    OrvCore::CSqliteDatabase& db = *scanner.GetDb();

    // ---- fill
    auto start = Clock::now();
    // One transaction per batch of 1000 entities, and the last batch may be shorter: 2500 entities
    // give batches of 1000, 1000 and 500.
    const long long batch = 1000;
    for (long long i = 0; i < entities; i += batch) {
        OrvCore::CSqliteTransaction transaction(db);
        for (long long j = i; j < i + batch && j < entities; ++j) RecordVersion(scanner, j, 0);
        transaction.Commit();
        // Reports progress every 100 batches, which is every 100,000 entities; the \r overwrites
        // the same terminal line each time.
        if ((i / batch) % 100 == 99) {
            fprintf(stderr, "  filled %lld entities (%.0f/s)\r", i + batch, (i + batch) / Seconds(start));
        }
    }
    const double fillSeconds = Seconds(start);
    // Rows counted for the rate are one entity row and 8 attribute rows per entity, so 9,000,000
    // for the default 1,000,000 entities; the digest is stored by an update and is not counted.
    const long long rows = entities * (1 + kAttributesPerEntity);
    fprintf(stderr, "\n");

    // ---- incremental scan of K keys
    std::mt19937_64 random(42);
    std::uniform_int_distribution<long long> pick(0, entities - 1);
    // The fill's row count plus one, which is 9,000,001 for the default N. It is bound as the
    // first parameter of both look-up statements.
    const long long highestAtStart = entities * (1 + kAttributesPerEntity) + 1;
    start = Clock::now();
    long long lookedUp = 0;
    for (long long k = 0; k < keys; k += batch) {
        OrvCore::CSqliteTransaction transaction(db);
        for (long long j = k; j < k + batch && j < keys; ++j) {
            const long long i = pick(random);
            CSqlEntity current;
            bool found = false;
            {
                // The awaiting-version look-up is run and stepped once so its cost is measured,
                // but its row is never read.
                OrvCore::CSqliteStatementUse use(
                    *scanner.GetStatement(CIntegrityScanThread::StmtPreviousAwaiting));
                use->Bind(1, static_cast<wxLongLong>(highestAtStart));
                use->Bind(2, KeyOf(i));
                use->Bind(3, wxString("File"));
                use->Bind(4, static_cast<wxLongLong>(1));
                use->Bind(5, static_cast<wxLongLong>(1));
                wxSQLite3ResultSet row = use->ExecuteQuery();
                (void)row.NextRow();
            }
            {
                OrvCore::CSqliteStatementUse use(
                    *scanner.GetStatement(CIntegrityScanThread::StmtCurrentVersions));
                use->Bind(1, static_cast<wxLongLong>(highestAtStart));
                use->Bind(2, KeyOf(i));
                use->Bind(3, wxString("File"));
                use->Bind(4, static_cast<wxLongLong>(1));
                use->Bind(5, static_cast<wxLongLong>(1));
                wxSQLite3ResultSet row = use->ExecuteQuery();
                // Only the current-version look-up decides whether the key is processed, and its
                // result comes from SQLLoad.
                if (row.NextRow()) found = current.SQLLoad(row);
            }
            // A key with no current version is skipped and is not counted in lookedUp.
            if (!found) continue;
            ++lookedUp;
            {
                OrvCore::CSqliteStatementUse use(
                    *scanner.GetStatement(CIntegrityScanThread::StmtAttributesOfVersion));
                use->Bind(1, static_cast<wxLongLong>(current.m_entityId));
                wxSQLite3ResultSet rowsOfVersion = use->ExecuteQuery();
                // Loads the attributes of the current version into the entity, the same read an
                // incremental scan makes before comparing.
                current.m_attributes.SQLLoad(rowsOfVersion);
            }
            long long newId = RecordVersion(scanner, i, 1);
            // The old version is pointed at the new id and written back through StmtUpdateEntity
            // within the same batch transaction.
            current.SetSupercededBy(newId);
            OrvCore::CSqliteStatementUse use(*scanner.GetStatement(CIntegrityScanThread::StmtUpdateEntity));
            current.SQLUpdate(*use);
        }
        transaction.Commit();
    }
    const double scanSeconds = Seconds(start);
    // A truncating checkpoint moves the write-ahead log into si.db so the file size reflects the
    // stored data; the -wal size is still added in case pages remain.
    db.Db().ExecuteQuery("PRAGMA wal_checkpoint(TRUNCATE);").Finalize();
    const long long dbBytes = FileSize(dbPath) + FileSize(dbPath + "-wal");
    // Closed before the reference run starts, so the timed reference inserts run with si.db no
    // longer open.
    scanner.CloseSystemIntegrityDb();

    // ---- reference: the same rows into plain tables, no indices, no digests
    double refSeconds;
    {
        wxSQLite3Database ref;
        ref.Open(wxString::FromUTF8(refPath));
        // The reference database is put in WAL mode with synchronous level 1 before its tables are
        // created.
        ref.ExecuteUpdate("PRAGMA journal_mode=WAL; PRAGMA synchronous=1;");
        ref.ExecuteUpdate(
            "CREATE TABLE e(id INTEGER PRIMARY KEY, type TEXT, setId INTEGER, ruleId INTEGER, "
            "keyCanonical TEXT, key TEXT);");
        ref.ExecuteUpdate("CREATE TABLE a(id INTEGER PRIMARY KEY, entityId INTEGER, name TEXT, value TEXT);");
        // ?1 fills both key columns with the same text, as m_key and m_keyCanonical get in
        // RecordVersion; the NULL id lets SQLite assign the rowid.
        wxSQLite3Statement insertEntity = ref.PrepareStatement("INSERT INTO e VALUES(NULL,'File',1,1,?1,?1)");
        wxSQLite3Statement insertAttribute = ref.PrepareStatement("INSERT INTO a VALUES(NULL,?1,?2,?3)");
        start = Clock::now();
        for (long long i = 0; i < entities; i += batch) {
            ref.Begin(WXSQLITE_TRANSACTION_IMMEDIATE);
            for (long long j = i; j < i + batch && j < entities; ++j) {
                insertEntity.Bind(1, KeyOf(j));
                insertEntity.ExecuteUpdate();
                // Reset after each run so the prepared statement can execute again with new
                // bindings.
                insertEntity.Reset();
                // The rowid of the entity just inserted, used as the entityId of its 8 attributes.
                long long id = ref.GetLastRowId().GetValue();
                for (int a = 0; a < kAttributesPerEntity; ++a) {
                    insertAttribute.Bind(1, static_cast<wxLongLong>(id));
                    insertAttribute.Bind(2, wxString(kAttributeNames[a]));
                    insertAttribute.Bind(3, ValueOf(a, j, 0));
                    insertAttribute.ExecuteUpdate();
                    insertAttribute.Reset();
                }
            }
            ref.Commit();
        }
        refSeconds = Seconds(start);
    }

    printf("si.db benchmark: %lld entities x %d attributes, %lld incremental keys (%s)\n", entities,
           kAttributesPerEntity, keys, dir.c_str());
    printf("  fill:        %8.0f entities/s  %10.0f rows/s   %.1f s\n", entities / fillSeconds,
           rows / fillSeconds, fillSeconds);
    printf("  reference:   %8.0f entities/s  %10.0f rows/s   %.1f s  (plain tables, no indices or digests)\n",
           entities / refSeconds, rows / refSeconds, refSeconds);
    // A value above 1 means the scanner's fill took longer than the plain inserts: 60 s against 20
    // s prints 3.00.
    printf("  fill / reference time: %.2f\n", fillSeconds / refSeconds);
    printf(
        "  incremental: %8.0f keys/s (%lld keys, each: 2 look-ups, attributes read, new version with %d "
        "attributes and digest, old version superseded)\n",
        keys / scanSeconds, lookedUp, kAttributesPerEntity);
    // Divides by every version written, which is N from the fill plus one per key found in the
    // scan: 1,100,000 for the defaults if all 100,000 keys are found.
    printf("  database:    %.1f MB, %.0f bytes per entity version\n", dbBytes / 1048576.0,
           static_cast<double>(dbBytes) / static_cast<double>(entities + lookedUp));
    // A --dir given by the caller is left in place. A temporary directory is removed unless
    // SI_DB_BENCH_KEEP is set, along with the WAL, shared-memory and journal side files of both
    // databases.
    if (ownDir && !getenv("SI_DB_BENCH_KEEP")) {
        for (const std::string& path : {dbPath, refPath})
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
        // rmdir removes the directory only when it is empty, which is why the files are unlinked
        // first.
        rmdir(dir.c_str());
    }
    return 0;
}

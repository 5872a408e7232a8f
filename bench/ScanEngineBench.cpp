// Benchmark of the scan engine: a scanner thread over N synthetic entities
// (default 200,000) of 8 attributes in one set, first a baseline, then an
// incremental scan that finds every entity unchanged. Prints entities per
// second for each scan (the whole subscan) and for each of its steps
// (matching, gathering with digests and change detection, post-processing),
// the si.db bytes per entity version (and per table and index, where SQLite
// has its dbstat table), the peak resident set size, and a
// reference run in the same process that inserts the same rows into plain
// unindexed tables, with each scan's ratio to the reference (the machine's
// load moves the absolute figures; the ratios move less).
//
// Further unchanged incrementals (3 in all by default) show whether the
// file's size settles once free pages are reused.
//
// Usage: scan_engine_bench [--entities N] [--incrementals N] [--dir DIR]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/Dom.h"
#include "core/SqliteTransaction.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"
#include "tests/im/ScanStart.h"

using namespace OrvPluginIm;
using Clock = std::chrono::steady_clock;

namespace {

const int kAttributes = 8;
const char* const kNames[kAttributes] = {"monitorCreated", "monitorGroup",       "monitorLastModified",
                                         "monitorOwner",   "monitorPermissions", "monitorSha256",
                                         "monitorSize",    "monitorSymLinkPath"};

wxString KeyOf(long long i)
{
    char text[64];
    snprintf(text, sizeof text, "/data/d%04lld/file-%07lld.dat", i / 1000, i);
    return wxString::FromAscii(text);
}

wxString ValueOf(int attribute, long long i)
{
    char text[96];
    snprintf(text, sizeof text, "%d-%lld-0123456789abcdef", attribute, i);
    return wxString::FromAscii(text);
}

long long IndexOf(const wxString& key)
{
    return atoll(key.AfterLast('-').BeforeFirst('.').utf8_str());
}

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// CPU seconds of the whole process (the scanner is its one busy thread
// while a scan runs): steadier than wall time on a loaded machine.
double CpuSeconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Seconds spent in each step of one subscan.
struct StepTimes
{
    double reset = 0, match = 0, gather = 0, post = 0;
};

class BenchScanner : public CIntegrityScanThread
{
  public:
    BenchScanner(const OrvCore::CDom& dom, long long entities)
        : CIntegrityScanThread(dom), m_entities(entities)
    {
    }
    CSqlEntitySet* CreateEntitySetObject() const override { return new CSqlFileEntitySet; }
    const StepTimes& Times() const { return m_times; }

  protected:
    bool OnResetSupersededBy() override
    {
        return Timed(m_times.reset, [this] { return CIntegrityScanThread::OnResetSupersededBy(); });
    }
    bool OnMatchEntities() override
    {
        return Timed(m_times.match, [this] { return CIntegrityScanThread::OnMatchEntities(); });
    }
    bool OnGatherAttributeValues() override
    {
        return Timed(m_times.gather, [this] { return CIntegrityScanThread::OnGatherAttributeValues(); });
    }
    bool OnScanPostProcessing() override
    {
        return Timed(m_times.post, [this] { return CIntegrityScanThread::OnScanPostProcessing(); });
    }

    bool MatchSet(const OrvCore::XMLObjectList&, const CSqlEntitySet& set, const CSqlIncludeExcludeFeatures&,
                  const CSqlIncludeExcludePatterns&, const CSqlIntegrityRule&, int,
                  const OrvCore::Int64Set&) override
    {
        CSqlEntity entity;
        for (long long i = 0; i < m_entities; ++i) {
            entity.SetToDefaults();
            entity.SetAttributeValue(&entity.m_entityType, wxString("File"));
            entity.SetAttributeValue(&entity.m_entitySetId, set.m_entitySetId);
            entity.SetAttributeValue(&entity.m_integrityRuleId, set.m_integrityRuleId);
            const wxString key = KeyOf(i);
            entity.SetAttributeValue(&entity.m_keyCanonical, key);
            entity.SetAttributeValue(&entity.m_key, key);
            InsertEntity(entity);
            CommitIfIntervalElapsed();
        }
        return true;
    }
    void GatherAttributes(const wxString& key, EntityInfoList& entities) override
    {
        // The fixture's own work is kept small (names converted once) so
        // that the figures are the engine's.
        std::map<wxString, OrvCore::Int64Set> attributes;
        for (EntityInfo& info : entities)
            for (const wxString& name : m_names) attributes[name].insert(info.entity->m_entityId);
        m_index = IndexOf(key);
        GatherAttributesOfEntity(key, attributes);
    }
    void RecordAttribute(const wxString&, const wxString& name, const OrvCore::Int64Set& ids) override
    {
        int a = 0;
        while (a < kAttributes && name != m_names[a]) ++a;
        WriteAttribute(name, ValueOf(a, m_index), wxString(), ids);
    }

  private:
    template <class Step>
    static bool Timed(double& seconds, Step step)
    {
        const Clock::time_point start = Clock::now();
        const bool ok = step();
        seconds += Seconds(start);
        return ok;
    }

    long long m_entities;
    long long m_index = 0;
    const std::vector<wxString> m_names{std::begin(kNames), std::end(kNames)};
    StepTimes m_times;
};

class BenchController : public CSystemIntegrityThread
{
  public:
    explicit BenchController(const OrvCore::CDom& dom) : CSystemIntegrityThread(dom) {}

  protected:
    int OnRun() override { return 0; }
};

long long FileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// A File scan of rule 1 and its set, as the controller starts one; the subscan id.
long long StartScan(wxSQLite3Database& db, int type, long long setId)
{
    return OrvTest::StartScan(db, type, "File", {1}, {{"File", setId}});
}

// Runs one subscan to its end; false when it did not finish.
bool RunScan(const OrvCore::CDom& dom, wxSQLite3Database& db, long long subscanId, long long entities,
             StepTimes& times)
{
    CSqlSubscan subscan;
    subscan.m_subscanId = subscanId;
    subscan.SQLLoad(db, CSqlSubscans::ElementName());
    BenchScanner scanner(dom, entities);
    scanner.SetSubscan(subscan);
    scanner.start();
    scanner.join();
    times = scanner.Times();
    return scanner.ReachedFinished();
}

// Bytes per version of each table and index holding more than a page per
// 1,000 versions (from SQLite's dbstat table, when the library has it).
std::string TableBytes(wxSQLite3Database& db, long long versions)
{
    std::string out;
    if (versions <= 0) return out;
    try {
        wxSQLite3ResultSet rows = db.ExecuteQuery(
            "SELECT name, sum(pgsize), sum(unused) FROM dbstat GROUP BY name ORDER BY sum(pgsize) DESC;");
        while (rows.NextRow()) {
            const double perVersion = rows.GetInt64(1).ToDouble() / versions;
            if (perVersion < 4.096) break;
            char line[256];
            snprintf(line, sizeof line, "                  %-40s %6.1f (%.0f%% unused)\n",
                     static_cast<const char*>(rows.GetString(0).utf8_str()), perVersion,
                     100.0 * rows.GetInt64(2).ToDouble() / rows.GetInt64(1).ToDouble());
            out += line;
        }
    } catch (const wxSQLite3Exception&) {
        out = "                  (no per-table figures: this SQLite has no dbstat table)\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    long long entities = 200000;
    int incrementals = 3;
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--entities")) entities = atoll(argv[i + 1]);
        if (!strcmp(argv[i], "--incrementals")) incrementals = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--dir")) dir = argv[i + 1];
    }
    char pattern[4096];
    snprintf(pattern, sizeof pattern, "%s/scan-bench-XXXXXX", dir.c_str());
    if (!mkdtemp(pattern)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work = pattern, dbPath = work + "/si.db";
    OrvCore::CDom dom = OrvCore::CDom::CreateIsolated();
    dom.Set("app.path.work", wxString::FromUTF8(work));
    dom.Set("orp.im.dbPath", wxString::FromUTF8(dbPath));

    BenchController controller(dom);
    if (!controller.OpenSystemIntegrityDb()) {
        fprintf(stderr, "cannot create %s\n", dbPath.c_str());
        return 1;
    }
    wxSQLite3Database& db = controller.GetConnection()->Db();
    CSqlFileEntitySet set;
    set.SetAttributeValue(&set.m_integrityRuleId, 1LL);
    set.SQLInsert(db, set.GetTableName());

    StepTimes baselineSteps, incrementalSteps;
    Clock::time_point start = Clock::now();
    double cpu = CpuSeconds();
    const bool baselineOk = RunScan(dom, db, StartScan(db, 0, set.m_entitySetId), entities, baselineSteps);
    const double baselineSeconds = Seconds(start), baselineCpu = CpuSeconds() - cpu;
    db.ExecuteUpdate("PRAGMA wal_checkpoint(TRUNCATE);");
    const long long versions = db.ExecuteScalar("SELECT count(*) FROM Entitys WHERE entityType='File';");
    const long long bytes = FileSize(dbPath) + FileSize(dbPath + "-wal");
    const std::string breakdown = TableBytes(db, versions);

    start = Clock::now();
    cpu = CpuSeconds();
    const bool incrementalOk =
        RunScan(dom, db, StartScan(db, 1, set.m_entitySetId), entities, incrementalSteps);
    const double incrementalSeconds = Seconds(start), incrementalCpu = CpuSeconds() - cpu;
    const long long afterIncremental =
        db.ExecuteScalar("SELECT count(*) FROM Entitys WHERE entityType='File';");
    // The file after a scan that inserted and deleted a version of every key:
    // what a file that is scanned again and again holds (free pages the
    // next scan reuses, half-empty index pages the deletions left).
    db.ExecuteUpdate("PRAGMA wal_checkpoint(TRUNCATE);");
    const long long bytesAfterIncremental = FileSize(dbPath) + FileSize(dbPath + "-wal");
    const long long freeAfterIncremental = db.ExecuteScalar("PRAGMA freelist_count;") *
                                           static_cast<long long>(db.ExecuteScalar("PRAGMA page_size;"));
    const std::string breakdownAfterIncremental = TableBytes(db, afterIncremental);

    // Further unchanged incrementals: whether the file settles (each one
    // reuses the free pages and half-empty index pages the one before left).
    std::vector<std::pair<double, double>> later;  // (bytes, free bytes) per version after each
    bool laterOk = true;
    for (int n = 1; n < incrementals; ++n) {
        StepTimes ignored;
        laterOk = RunScan(dom, db, StartScan(db, 1, set.m_entitySetId), entities, ignored) && laterOk;
        db.ExecuteUpdate("PRAGMA wal_checkpoint(TRUNCATE);");
        const long long count = db.ExecuteScalar("SELECT count(*) FROM Entitys WHERE entityType='File';");
        const long long size = FileSize(dbPath) + FileSize(dbPath + "-wal");
        const long long free = db.ExecuteScalar("PRAGMA freelist_count;") *
                               static_cast<long long>(db.ExecuteScalar("PRAGMA page_size;"));
        later.emplace_back(count ? static_cast<double>(size) / count : 0.0,
                           count ? static_cast<double>(free) / count : 0.0);
    }
    const long long afterLast = db.ExecuteScalar("SELECT count(*) FROM Entitys WHERE entityType='File';");
    const std::string breakdownAfterLast = incrementals > 1 ? TableBytes(db, afterLast) : std::string();

    // Reference: the same rows into plain tables, one transaction.
    wxSQLite3Database ref;
    ref.Open(wxString::FromUTF8(work + "/ref.db"));
    ref.ExecuteUpdate("PRAGMA journal_mode=WAL;");
    ref.ExecuteUpdate("PRAGMA synchronous=1;");
    ref.ExecuteUpdate(
        "CREATE TABLE e (id INTEGER PRIMARY KEY, type TEXT, setId INTEGER, ruleId INTEGER, "
        "keyCanonical TEXT, key TEXT);");
    ref.ExecuteUpdate("CREATE TABLE a (id INTEGER PRIMARY KEY, entityId INTEGER, name TEXT, value TEXT);");
    start = Clock::now();
    cpu = CpuSeconds();
    {
        wxSQLite3Statement insertEntity =
            ref.PrepareStatement("INSERT INTO e VALUES (NULL,'File',1,1,?1,?1);");
        wxSQLite3Statement insertAttribute = ref.PrepareStatement("INSERT INTO a VALUES (NULL,?1,?2,?3);");
        ref.Begin(WXSQLITE_TRANSACTION_IMMEDIATE);
        for (long long i = 0; i < entities; ++i) {
            insertEntity.Bind(1, KeyOf(i));
            insertEntity.ExecuteUpdate();
            insertEntity.Reset();
            const long long id = ref.GetLastRowId().GetValue();
            for (int a = 0; a < kAttributes; ++a) {
                insertAttribute.Bind(1, wxLongLong(id));
                insertAttribute.Bind(2, wxString(kNames[a]).Mid(7));
                insertAttribute.Bind(3, ValueOf(a, i));
                insertAttribute.ExecuteUpdate();
                insertAttribute.Reset();
            }
        }
        ref.Commit();
    }
    const double refSeconds = Seconds(start), refCpu = CpuSeconds() - cpu;
    ref.Close();

    const double refRate = entities / refSeconds;
    auto rate = [entities](double seconds) { return seconds > 0 ? entities / seconds : 0.0; };
    auto steps = [&rate](const StepTimes& t) {
        printf(
            "                  steps: reset %.1f s, matching %.0f/s (%.1f s), gathering %.0f/s (%.1f s), "
            "post-processing %.1f s\n",
            t.reset, rate(t.match), t.match, rate(t.gather), t.gather, t.post);
    };
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("scan engine benchmark: %lld entities x %d attributes\n", entities, kAttributes);
    printf("  baseline:     %8.0f entities/s  %.1f s  (%.2f x reference)%s\n", rate(baselineSeconds),
           baselineSeconds, rate(baselineSeconds) / refRate, baselineOk ? "" : "  (DID NOT FINISH)");
    steps(baselineSteps);
    printf("                  cpu: %.1f s, %.0f entities per cpu-second (%.2f x reference)\n", baselineCpu,
           rate(baselineCpu), rate(baselineCpu) / rate(refCpu));
    printf(
        "  incremental:  %8.0f entities/s  %.1f s  (%.2f x reference)%s (all unchanged; %lld versions "
        "before, %lld after)\n",
        rate(incrementalSeconds), incrementalSeconds, rate(incrementalSeconds) / refRate,
        incrementalOk ? "" : "  (DID NOT FINISH)", versions, afterIncremental);
    steps(incrementalSteps);
    printf("                  cpu: %.1f s, %.0f entities per cpu-second (%.2f x reference)\n", incrementalCpu,
           rate(incrementalCpu), rate(incrementalCpu) / rate(refCpu));
    printf("  reference:    %8.0f entities/s  %.1f s, cpu %.1f s  (plain inserts, unindexed tables)\n",
           refRate, refSeconds, refCpu);
    printf("  si.db:        %.0f bytes per entity version (%.1f MB)\n",
           versions ? static_cast<double>(bytes) / versions : 0.0, bytes / 1048576.0);
    printf("%s", breakdown.c_str());
    printf("  si.db after the incremental: %.0f bytes per entity version, %.0f of them free pages\n",
           afterIncremental ? static_cast<double>(bytesAfterIncremental) / afterIncremental : 0.0,
           afterIncremental ? static_cast<double>(freeAfterIncremental) / afterIncremental : 0.0);
    printf("%s", breakdownAfterIncremental.c_str());
    for (size_t n = 0; n < later.size(); ++n)
        printf("  si.db after incremental %zu: %.0f bytes per entity version, %.0f of them free pages\n",
               n + 2, later[n].first, later[n].second);
    printf("%s", breakdownAfterLast.c_str());
    printf("  peak RSS:     %.1f MB\n", usage.ru_maxrss / 1024.0);
    printf(
        "  targets:      baseline >= 30000/s, incremental >= 20000/s, <= 600 bytes per version, RSS < 40 "
        "MB\n");
    controller.CloseSystemIntegrityDb();
    if (!getenv("SCAN_BENCH_KEEP")) {
        unlink(dbPath.c_str());
        unlink((dbPath + "-wal").c_str());
        unlink((dbPath + "-shm").c_str());
        unlink((work + "/ref.db").c_str());
        unlink((work + "/ref.db-wal").c_str());
        unlink((work + "/ref.db-shm").c_str());
        rmdir(work.c_str());
    }
    return baselineOk && incrementalOk && laterOk ? 0 : 1;
}

// Benchmark of a real file scan against the reference pass, in one run:
//   reference:   one thread, opendir/readdir + lstat walk, a digest of every
//                regular file with OpenSSL in 256 KiB reads (what a simple
//                integrity tool does);
//   baseline:    the file scanner (the factory's CFileIntegrityScanThread,
//                driven as its tests drive it: the rule stored as the
//                controller stores it, a Scans row and one File subscan) over
//                the same tree into a fresh si.db;
//   incremental: an unchanged incremental scan of the same tree (re-reads and
//                re-hashes every file, records nothing new).
// Prints wall and CPU time of each, files per second, the ratio of each scan
// to the reference pass, the time of each scan step, si.db bytes per file
// version (and per table and index, where SQLite has its dbstat table) and
// the peak resident set size. The tree is built in a temp
// directory (--files N of mixed sizes, default 20,000) unless a directory is
// given; an untimed walk fills the page cache first, so all passes read
// cached files. The machine's load moves the absolute figures; the ratios
// move less, and the CPU time of the scanner's own thread (its database
// work, printed per scan) less still. Figures no load moves: run it under
//   valgrind --tool=callgrind --separate-threads=yes
//            --dump-after='*CFileIntegrityScanThread::OnExit*' file_scan_bench --files 8000
// whose dumps of the scanner's thread (thread 2) count each scan's instructions.
//
// Usage: file_scan_bench [DIR] [--files N] [--digest sha256|sha1|md5] [--threads N] [--dir TMPDIR]
//                        [--per-key]
// (--threads: the scanner's hashing threads, 0 for none; default the scanner's own;
// --per-key: change detection reads and writes one key at a time, for comparison)
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/Dom.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/model/IntegrityRules.h"
#include "plugins/im/scanners/SystemIntegrityFileScannerThread.h"
#include "tests/im/ScanStart.h"

using namespace OrvPluginIm;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double CpuSeconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Resident pages of mapped files from /proc/self/status, in MB: the program
// and its shared libraries (about 27 MB, a third of it the GUI libraries the
// distribution's wxSQLite3 links); the scans read files without mapping them.
double RssFileMb()
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double mb = 0;
    while (fgets(line, sizeof line, f)) {
        long kb = 0;
        if (sscanf(line, "RssFile: %ld kB", &kb) == 1) mb = kb / 1024.0;
    }
    fclose(f);
    return mb;
}

struct Totals
{
    unsigned long long files = 0, entries = 0, bytes = 0;
};

// The reference pass: the whole tree (one file system), links not followed.
void ReferenceWalk(const std::string& dir, dev_t dev, const EVP_MD* md, std::vector<unsigned char>& buffer,
                   Totals& totals)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> subdirs;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev == dev) subdirs.push_back(path);
            continue;
        }
        ++totals.entries;
        if (!S_ISREG(st.st_mode) || !md) continue;
        ++totals.files;
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, md, nullptr);
        ssize_t n;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
            EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
            totals.bytes += static_cast<unsigned long long>(n);
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, digest, &length);
        EVP_MD_CTX_free(ctx);
        close(fd);
    }
    closedir(d);
    for (const std::string& sub : subdirs) ReferenceWalk(sub, dev, md, buffer, totals);
}

// A tree of about files files, 50 to a directory two levels deep, sizes
// mostly small (like headers and scripts) with a tail of larger ones.
bool BuildTree(const std::string& root, long long files)
{
    std::mt19937 random(12345);
    std::vector<char> content(4 << 20);
    for (char& c : content) c = static_cast<char>(random());
    for (long long i = 0; i < files; ++i) {
        char dir[64], name[64];
        snprintf(dir, sizeof dir, "/d%03lld", i / 2500);
        const std::string top = root + dir;
        snprintf(name, sizeof name, "/s%03lld", (i / 50) % 50);
        const std::string sub = top + name;
        if (i % 2500 == 0) mkdir(top.c_str(), 0755);
        if (i % 50 == 0) mkdir(sub.c_str(), 0755);
        const unsigned pick = random() % 1000;
        size_t size = pick < 600   ? 200 + random() % 4000         // 60%: up to 4 KB
                      : pick < 900 ? 4096 + random() % 28000       // 30%: up to 32 KB
                      : pick < 990 ? 32768 + random() % 200000     // 9%: up to 232 KB
                                   : 262144 + random() % 1000000;  // 1%: up to 1.2 MB
        snprintf(name, sizeof name, "/file-%07lld.dat", i);
        const std::string path = sub + name;
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return false;
        const size_t offset = random() % (content.size() - size);
        fwrite(content.data() + offset, 1, size, f);
        fclose(f);
    }
    return true;
}

void RemoveTree(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (d) {
        while (struct dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            const std::string path = dir + "/" + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(path);
            else
                unlink(path.c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

long long FileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

struct StepTimes
{
    double startup = 0, init = 0, reset = 0, match = 0, gather = 0, post = 0;
    double scannerCpu = 0;  // the scanner's own thread (not its hashing threads)
};

double ThreadCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The factory's file scanner with each step timed.
class BenchScanner : public CFileIntegrityScanThread
{
  public:
    explicit BenchScanner(const OrvCore::CDom& dom) : CFileIntegrityScanThread(dom) {}
    const StepTimes& Times() const { return m_times; }

  protected:
    bool OnThreadStartup() override
    {
        m_cpuAtStart = ThreadCpuSeconds();
        return Timed(m_times.startup, [this] { return CFileIntegrityScanThread::OnThreadStartup(); });
    }
    bool OnInit() override
    {
        return Timed(m_times.init, [this] { return CFileIntegrityScanThread::OnInit(); });
    }
    bool OnResetSupersededBy() override
    {
        return Timed(m_times.reset, [this] { return CFileIntegrityScanThread::OnResetSupersededBy(); });
    }
    bool OnMatchEntities() override
    {
        return Timed(m_times.match, [this] { return CFileIntegrityScanThread::OnMatchEntities(); });
    }
    bool OnGatherAttributeValues() override
    {
        return Timed(m_times.gather, [this] { return CFileIntegrityScanThread::OnGatherAttributeValues(); });
    }
    bool OnScanPostProcessing() override
    {
        return Timed(m_times.post, [this] { return CFileIntegrityScanThread::OnScanPostProcessing(); });
    }
    int OnExit() override
    {
        m_times.scannerCpu = ThreadCpuSeconds() - m_cpuAtStart;
        return CFileIntegrityScanThread::OnExit();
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
    StepTimes m_times;
    double m_cpuAtStart = 0;
};

class BenchController : public CSystemIntegrityThread
{
  public:
    explicit BenchController(const OrvCore::CDom& dom) : CSystemIntegrityThread(dom) {}

  protected:
    int OnRun() override { return 0; }
};

double Sum(const StepTimes& t)
{
    return t.startup + t.init + t.reset + t.match + t.gather + t.post;
}

struct ScanFigures
{
    double wall = 0, cpu = 0;
    StepTimes steps;
    bool finished = false;
};

ScanFigures RunScan(const OrvCore::CDom& dom, wxSQLite3Database& db, int type, int threads, bool perKey)
{
    ScanFigures figures;
    CSqlSubscan subscan;
    subscan.m_subscanId = OrvTest::StartScan(db, type, "File", {1});
    subscan.SQLLoad(db, CSqlSubscans::ElementName());
    const double cpu = CpuSeconds();
    const Clock::time_point start = Clock::now();
    BenchScanner scanner(dom);
    if (threads >= 0) scanner.SetHashAheadThreads(static_cast<unsigned>(threads));
    if (perKey) scanner.SetBatchedVersionDecisions(false);
    scanner.SetSubscan(subscan);
    scanner.start();
    scanner.join();
    figures.wall = Seconds(start);
    figures.cpu = CpuSeconds() - cpu;
    figures.steps = scanner.Times();
    figures.finished = scanner.ReachedFinished();
    return figures;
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
    std::string root, tmp = "/tmp", digest = "sha256";
    long long files = 20000;
    int threads = -1;  // the scanner's default
    bool perKey = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--files") && i + 1 < argc)
            files = atoll(argv[++i]);
        else if (!strcmp(argv[i], "--digest") && i + 1 < argc)
            digest = argv[++i];
        else if (!strcmp(argv[i], "--threads") && i + 1 < argc)
            threads = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--per-key"))
            perKey = true;
        else if (!strcmp(argv[i], "--dir") && i + 1 < argc)
            tmp = argv[++i];
        else
            root = argv[i];
    }
    const EVP_MD* md = digest == "sha1" ? EVP_sha1() : digest == "md5" ? EVP_md5() : EVP_sha256();
    if (digest != "sha256" && digest != "sha1" && digest != "md5") {
        fprintf(stderr, "file_scan_bench: --digest sha256, sha1 or md5\n");
        return 2;
    }
    char pattern[4096];
    snprintf(pattern, sizeof pattern, "%s/file-scan-bench-XXXXXX", tmp.c_str());
    if (!mkdtemp(pattern)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work = pattern, dbPath = work + "/si.db";
    const bool ownTree = root.empty();
    if (ownTree) {
        root = work + "/tree";
        mkdir(root.c_str(), 0755);
        if (!BuildTree(root, files)) {
            fprintf(stderr, "file_scan_bench: cannot build the tree in %s\n", root.c_str());
            return 1;
        }
    }
    struct stat rootStat;
    if (stat(root.c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode)) {
        fprintf(stderr, "file_scan_bench: %s is not a directory\n", root.c_str());
        return 2;
    }

    // Untimed: fills the page cache (contents too) for every pass after it.
    std::vector<unsigned char> buffer(256 * 1024);
    Totals warm;
    ReferenceWalk(root, rootStat.st_dev, md, buffer, warm);

    Totals ref;
    double cpu = CpuSeconds();
    Clock::time_point start = Clock::now();
    ReferenceWalk(root, rootStat.st_dev, md, buffer, ref);
    const double refWall = Seconds(start), refCpu = CpuSeconds() - cpu;

    OrvCore::CDom dom = OrvCore::CDom::CreateIsolated();
    dom.Set("app.path.work", wxString::FromUTF8(work));
    dom.Set("orp.im.dbPath", wxString::FromUTF8(dbPath));
    BenchController controller(dom);
    if (!controller.OpenSystemIntegrityDb()) {
        fprintf(stderr, "cannot create %s\n", dbPath.c_str());
        return 1;
    }
    wxSQLite3Database& db = controller.GetConnection()->Db();
    // The standard file attributes, links not followed, the whole tree.
    CIntegrityRule rule;
    const std::string xml = "<IntegrityRule id=\"1\" name=\"Bench\"><FileSet base=\"" + root +
                            "\"><Attributes><size/><" + digest +
                            "/><permissions/><lastModified/><owner/><group/><symLinkPath/></Attributes></"
                            "FileSet></IntegrityRule>";
    if (!rule.FromXML(wxString::FromUTF8(xml))) {
        fprintf(stderr, "file_scan_bench: rule not accepted: %s\n", xml.c_str());
        return 1;
    }
    controller.AddRuleToDb(rule);

    const ScanFigures baseline = RunScan(dom, db, 0, threads, perKey);
    db.ExecuteUpdate("PRAGMA wal_checkpoint(TRUNCATE);");
    const long long versions = db.ExecuteScalar("SELECT count(*) FROM Entitys WHERE entityType='File';");
    const long long bytes = FileSize(dbPath) + FileSize(dbPath + "-wal");
    const std::string breakdown = TableBytes(db, versions);
    const ScanFigures incremental = RunScan(dom, db, 1, threads, perKey);
    const long long afterIncremental =
        db.ExecuteScalar("SELECT count(*) FROM Entitys WHERE entityType='File';");
    const long long events = db.ExecuteScalar("SELECT count(*) FROM IntegrityEvents;");

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("file scan benchmark: %s (%llu regular files of %llu non-directory entries, %.1f MB), digest %s\n",
           root.c_str(), ref.files, ref.entries, ref.bytes / 1048576.0, digest.c_str());
    printf(
        "  reference:    %8.0f files/s  wall %.2f s  cpu %.2f s  (one thread, lstat + %s, 256 KiB reads)\n",
        ref.entries / refWall, refWall, refCpu, digest.c_str());
    auto report = [&](const char* name, const ScanFigures& f, const char* extra) {
        printf("  %-12s  %8.0f files/s  wall %.2f s  cpu %.2f s  (%.2f x reference wall, %.2f x cpu)%s%s\n",
               name, f.wall > 0 ? ref.entries / f.wall : 0.0, f.wall, f.cpu, f.wall / refWall, f.cpu / refCpu,
               f.finished ? "" : "  (DID NOT FINISH)", extra);
        printf(
            "                steps: startup %.2f s, init %.2f s, reset %.2f s, matching %.2f s, gathering "
            "%.2f s, "
            "post-processing %.2f s\n",
            f.steps.startup, f.steps.init, f.steps.reset, f.steps.match, f.steps.gather, f.steps.post);
        printf("                scanner thread cpu %.2f s (%.2f x reference cpu)\n", f.steps.scannerCpu,
               f.steps.scannerCpu / refCpu);
    };
    char text[160];
    report("baseline:", baseline, "");
    snprintf(text, sizeof text, "  (%lld versions before, %lld after, %lld events)", versions,
             afterIncremental, events);
    report("incremental:", incremental, text);
    printf("  between steps: baseline %.2f s, incremental %.2f s (outside the timed steps)\n",
           baseline.wall - Sum(baseline.steps), incremental.wall - Sum(incremental.steps));
    printf("  si.db:        %.0f bytes per file version (%.1f MB)\n",
           versions ? static_cast<double>(bytes) / versions : 0.0, bytes / 1048576.0);
    printf("%s", breakdown.c_str());
    printf("  peak RSS:     %.1f MB (of it %.1f MB pages of the program and its shared libraries)\n",
           usage.ru_maxrss / 1024.0, RssFileMb());
    printf(
        "  targets:      baseline and incremental <= 1.5 x reference wall, <= 600 bytes per version, RSS < "
        "40 "
        "MB\n");
    controller.CloseSystemIntegrityDb();
    if (!getenv("SCAN_BENCH_KEEP")) {
        if (ownTree) RemoveTree(root);
        unlink(dbPath.c_str());
        unlink((dbPath + "-wal").c_str());
        unlink((dbPath + "-shm").c_str());
        RemoveTree(work);
    }
    return baseline.finished && incremental.finished ? 0 : 1;
}

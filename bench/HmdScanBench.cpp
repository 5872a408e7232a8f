// Benchmark of the host-object scanners over a fixture host of 1,000 users,
// 500 groups and 2,000 packages (account files and a dpkg status file in a
// temporary root): for users, groups and installed software, the time of the
// host query alone and of a baseline and an incremental scan (every object
// unchanged) by the real scanner thread on a real si.db, each scan also as a
// ratio to the query alone (the reference run).
//
// Usage: hmd_scan_bench [--users N] [--groups N] [--packages N] [--dir DIR]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "core/Dom.h"
#include "core/HostMetadata.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/model/IntegrityRules.h"
#include "plugins/im/scanners/SystemIntegrityHmdScannerThread.h"
#include "tests/im/ScanStart.h"

using namespace OrvPluginIm;
using Clock = std::chrono::steady_clock;

namespace {

class BenchController : public CSystemIntegrityThread
{
  public:
    explicit BenchController(const OrvCore::CDom& dom) : CSystemIntegrityThread(dom) {}

  protected:
    int OnRun() override { return 0; }
};

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void WriteHost(const std::string& root, int users, int groups, int packages)
{
    for (const char* d : {"", "/etc", "/var", "/var/lib", "/var/lib/dpkg"}) mkdir((root + d).c_str(), 0755);
    std::ofstream passwd(root + "/etc/passwd"), shadow(root + "/etc/shadow"), group(root + "/etc/group"),
        status(root + "/var/lib/dpkg/status");
    for (int u = 0; u < users; ++u) {
        passwd << "user" << u << ":x:" << 2000 + u << ":" << 3000 + u % groups << ":User " << u
               << ",,,:/home/user" << u << ":/bin/bash\n";
        shadow << "user" << u << ":$6$salt$hash:19000:0:99999:7:::\n";
    }
    for (int g = 0; g < groups; ++g) {
        group << "group" << g << ":x:" << 3000 + g << ":";
        for (int m = 0; m < 4; ++m) group << (m ? "," : "") << "user" << (g * 7 + m * 13) % users;
        group << "\n";
    }
    for (int p = 0; p < packages; ++p)
        status << "Package: package" << p << "\nStatus: install ok installed\nPriority: optional\n"
               << "Installed-Size: " << 100 + p << "\nMaintainer: Maintainer " << p % 50
               << " <m@example.org>\nArchitecture: amd64\nVersion: 1." << p << "-1\nDescription: package "
               << p << "\n\n";
}

bool RunScan(const OrvCore::CDom& dom, wxSQLite3Database& db, long long subscanId)
{
    CSqlSubscan subscan;
    subscan.m_subscanId = subscanId;
    subscan.SQLLoad(db, CSqlSubscans::ElementName());
    std::unique_ptr<CIntegrityScanThread> scanner(
        CIntegrityScanThread::CreateIntegrityScanThread(dom, nullptr, subscan));
    if (!scanner) return false;
    scanner->start();
    scanner->join();
    return scanner->ReachedFinished();
}

}  // namespace

int main(int argc, char** argv)
{
    int users = 1000, groups = 500, packages = 2000;
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--users")) users = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--groups")) groups = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--packages")) packages = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--dir")) dir = argv[i + 1];
    }
    if (users < 1 || groups < 1) return 2;
    char pattern[4096];
    snprintf(pattern, sizeof pattern, "%s/hmd-bench-XXXXXX", dir.c_str());
    if (!mkdtemp(pattern)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work = pattern, root = work + "/root", dbPath = work + "/si.db";
    WriteHost(root, users, groups, packages);
    OrvCore::CDom dom = OrvCore::CDom::CreateIsolated();
    dom.Set("app.path.work", wxString::FromUTF8(work));
    dom.Set("orp.im.dbPath", wxString::FromUTF8(dbPath));
    dom.Set(CHostMetaDataIntegrityScanThread::s_RootSetting, wxString::FromUTF8(root));
    BenchController controller(dom);
    if (!controller.OpenSystemIntegrityDb()) {
        fprintf(stderr, "cannot create %s\n", dbPath.c_str());
        return 1;
    }
    wxSQLite3Database& db = controller.GetConnection()->Db();
    CIntegrityRule rule;
    rule.FromXML(
        "<IntegrityRule id=\"1\" name=\"bench\">"
        "<UserSet><Include key=\"*\"/><Attributes><all/></Attributes></UserSet>"
        "<GroupSet><Include key=\"*\"/><Attributes><all/></Attributes></GroupSet>"
        "<InstalledSoftwareSet><Include key=\"*\"/><Attributes><all/></Attributes></InstalledSoftwareSet>"
        "</IntegrityRule>");
    controller.AddRuleToDb(rule);

    printf("host-object scanner benchmark: %d users, %d groups, %d packages\n", users, groups, packages);
    const wxString wxRoot = wxString::FromUTF8(root);
    struct Kind
    {
        const char* type;
        int count;
    } kinds[] = {{"User", users}, {"Group", groups}, {"InstalledSoftware", packages}};
    int failures = 0;
    for (const Kind& kind : kinds) {
        OrvCore::CHostMetaDataQueryResult result;
        Clock::time_point start = Clock::now();
        const wxString type(kind.type);
        if (type == "User") OrvCore::GetHmdUsers(result, 0, nullptr, wxRoot);
        if (type == "Group") OrvCore::GetHmdGroups(result, 0, nullptr, wxRoot);
        if (type == "InstalledSoftware") OrvCore::GetHmdInstalledSoftware(result, 0, nullptr, wxRoot);
        const double query = Seconds(start);
        start = Clock::now();
        const bool baselineOk = RunScan(dom, db, OrvTest::StartScan(db, 0, kind.type, {}));
        const double baseline = Seconds(start);
        start = Clock::now();
        const bool incrementalOk = RunScan(dom, db, OrvTest::StartScan(db, 1, kind.type, {}));
        const double incremental = Seconds(start);
        failures += !baselineOk + !incrementalOk;
        printf(
            "  %-18s %5zu records  query %7.1f ms  baseline %7.1f ms (x%.0f)%s  incremental %7.1f ms "
            "(x%.0f)%s\n",
            kind.type, result.GetCount(), query * 1000, baseline * 1000, baseline / query,
            baselineOk ? "" : " (FAILED)", incremental * 1000, incremental / query,
            incrementalOk ? "" : " (FAILED)");
    }
    controller.CloseSystemIntegrityDb();
    if (!getenv("SCAN_BENCH_KEEP")) {
        const std::string command = "rm -rf '" + work + "'";
        if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", work.c_str());
    }
    return failures ? 1 : 0;
}

// Crash safety of the file scanner: a scanner process killed with SIGKILL at
// points spread over a scan, started again each time on the same si.db, ends
// with exactly the rows and events of the same scan run without interruption
// on a copy of the database. The killed process is this test program itself,
// started with the filter of the disabled child test below and the scan
// named in its environment.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "plugins/im/db/SqlRows.h"
#include "plugins/im/model/IntegrityRules.h"
#include "plugins/im/scanners/FileKey.h"
#include "plugins/im/scanners/SystemIntegrityFileScannerThread.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"
#include "tests/im/ScanStart.h"

extern char** environ;

using namespace OrvPluginIm;
using S = CIntegrityScanThread;

namespace {

wxString W(const std::string& s)
{
    return wxString::FromUTF8(s);
}

std::string Env(const char* name)
{
    const char* value = getenv(name);
    return value ? value : "";
}

OrvCore::CDom MakeDom(const std::string& work, const std::string& db)
{
    OrvCore::CDom dom = OrvCore::CDom::CreateIsolated();
    dom.Set("app.path.work", W(work));
    dom.Set("orp.im.dbPath", W(db));
    dom.Set("app.sqlite.busyTimeoutMs", 5000);
    return dom;
}

// The file scanner committing at the given interval (0: after every
// directory and key), so that a kill lands between many different commits;
// with an interval, commits fall wherever the clock says, as in the agent.
class EagerFileScanner : public CFileIntegrityScanThread
{
  public:
    EagerFileScanner(const OrvCore::CDom& dom, unsigned commitIntervalMs)
        : CFileIntegrityScanThread(dom), m_commitIntervalMs(commitIntervalMs)
    {
    }

  protected:
    bool OnThreadStartup() override
    {
        const bool ok = CFileIntegrityScanThread::OnThreadStartup();
        SetCommitInterval(m_commitIntervalMs);
        return ok;
    }

  private:
    unsigned m_commitIntervalMs;
};

// Runs the subscan to its end (or until killed) on the given database.
// Returns true when the subscan finished.
bool RunSubscan(const OrvCore::CDom& dom, wxSQLite3Database& db, long long subscanId,
                unsigned commitIntervalMs = 0)
{
    CSqlSubscan row;
    row.m_subscanId = subscanId;
    if (!row.SQLLoad(db, CSqlSubscans::ElementName())) return false;
    if (row.m_scanStep == S::StepFinished) return true;
    EagerFileScanner scanner(dom, commitIntervalMs);
    scanner.SetSubscan(row);
    if (!scanner.start()) return false;
    scanner.join();
    return scanner.ReachedFinished();
}

}  // namespace

// The process that the crash test kills: runs the subscan named by the
// environment and exits 0 when it finished.
TEST(CrashResumeChild, DISABLED_RunsTheScannerNamedByTheEnvironment)
{
    const std::string work = Env("ORV_CRASH_WORK"), dbPath = Env("ORV_CRASH_DB");
    const long long subscanId = atoll(Env("ORV_CRASH_SUBSCAN").c_str());
    ASSERT_FALSE(work.empty() || dbPath.empty() || subscanId <= 0);
    OrvCore::CDom dom = MakeDom(work, dbPath);
    wxSQLite3Database db;
    db.Open(W(dbPath));
    db.SetBusyTimeout(5000);
    const bool finished =
        RunSubscan(dom, db, subscanId, static_cast<unsigned>(atoi(Env("ORV_CRASH_COMMIT_MS").c_str())));
    db.Close();
    _exit(finished ? 0 : 3);
}

namespace {

class CrashResume : public ::testing::Test
{
  protected:
    struct Site
    {
        std::string work, db;
        OrvCore::CDom dom;
        std::unique_ptr<OrvTest::Controller> controller;
        wxSQLite3Database& Db() { return controller->GetConnection()->Db(); }
    };

    void SetUp() override {}
    void SetUpIn(const OrvTest::TempDir& tmp)
    {
        tree = tmp / "tree";
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        for (int i = 0; i < 2; ++i) {
            Site& site = sites[i];
            site.work = tmp / ("work" + std::to_string(i));
            ASSERT_EQ(mkdir(site.work.c_str(), 0755), 0);
            site.db = tmp / ("si" + std::to_string(i) + ".db");
            site.dom = MakeDom(site.work, site.db);
            site.controller.reset(new OrvTest::Controller(site.dom));
            ASSERT_TRUE(site.controller->OpenSystemIntegrityDb());
        }
    }
    void TearDown() override
    {
        for (Site& site : sites) {
            if (site.controller) site.controller->CloseSystemIntegrityDb();
            site.controller.reset();
        }
    }

    void BuildTree()
    {
        // Names of any bytes, so that keys survive every resume. Enough
        // directories that a scan without pauses still takes several kills.
        const std::vector<std::string> names = {"plain", "new\nline", "100%_x", "bad\xff", "quo\"te"};
        for (int d = 0; d < 60; ++d) {
            const std::string dir = tree + "/d" + std::to_string(d) + (d % 3 ? "" : "\xfe");
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            for (int f = 0; f < 30; ++f) {
                const std::string name = names[f % names.size()] + std::to_string(f);
                OrvTest::WriteFile(dir + "/" + name, "content of " + name + " in " + std::to_string(d) +
                                                         std::string(static_cast<size_t>(f * 7), 'x'));
            }
        }
    }
    // Changes of every kind: updates, deletes, creates, a rename with content
    // long enough to be matched, a directory replaced by a file.
    void ChangeTree()
    {
        OrvTest::WriteFile(tree + "/d1/plain0", "rewritten");
        OrvTest::WriteFile(tree +
                               "/d4/bad\xff"
                               "3",
                           "rewritten too");
        ASSERT_EQ(unlink((tree + "/d2/new\nline1").c_str()), 0);
        ASSERT_EQ(rename((tree + "/d5/100%_x2").c_str(), (tree + "/d7/moved").c_str()), 0);
        OrvTest::WriteFile(tree + "/d8/brand new", "a file that was not there before the scan");
        ASSERT_EQ(system(("rm -rf '" + tree + "/d10'").c_str()), 0);
        OrvTest::WriteFile(tree + "/d10", "a file where a directory was");
    }

    void StoreRule()
    {
        for (Site& site : sites) {
            CIntegrityRule rule;
            const std::string xml = "<IntegrityRule id=\"1\" name=\"Tree\"><FileSet base=\"" + tree +
                                    "\"><Attributes><size/><sha256/><permissions/><lastModified/>"
                                    "</Attributes></FileSet></IntegrityRule>";
            ASSERT_TRUE(rule.FromXML(W(xml)));
            site.controller->AddRuleToDb(rule);
        }
    }

    // A scan as the controller starts it, on one site; returns the subscan id.
    long long StartScan(Site& site, int type) { return OrvTest::StartScan(site.Db(), type, "File", {}); }

    // What a scan has committed so far, as one text: any commit changes it.
    std::string Progress(Site& site, long long subscanId)
    {
        wxSQLite3ResultSet r = site.Db().ExecuteQuery(wxString::Format(
            "SELECT scanStep || '/' || ifnull(checkpointInfo,'') || '/' || (SELECT count(*) FROM Entitys) || "
            "'/' "
            "|| (SELECT count(*) FROM Attributes) || '/' || (SELECT count(*) FROM IntegrityEvents) "
            "FROM Subscans WHERE subscanId=%lld;",
            subscanId));
        return r.NextRow() ? r.GetAsString(0).utf8_string() : std::string();
    }

    // Runs the subscan of site 0 in child processes, killing each after a
    // number of observed commits that varies from one run to the next, then
    // lets the last one finish. Returns the number of kills.
    int RunWithKills(long long subscanId, int maxKills, unsigned commitIntervalMs)
    {
        int kills = 0;
        for (int attempt = 0; attempt < maxKills + 5; ++attempt) {
            const bool kill = kills < maxKills;
            const std::string before = Progress(sites[0], subscanId);
            const pid_t pid = SpawnChild(subscanId, commitIntervalMs);
            EXPECT_GT(pid, 0);
            if (pid <= 0) return kills;
            int status = 0;
            bool exited = false;
            if (kill) {
                // Kill after 1 to 4 observed commits (the first one when they
                // come by the clock), so that kills land in
                // matching, gathering and post-processing alike.
                const int commitsToSee = commitIntervalMs ? 1 : 1 + attempt % 4;
                int seen = 0;
                std::string last = before;
                OrvTest::WaitFor(
                    [&] {
                        if (waitpid(pid, &status, WNOHANG) == pid) return exited = true;
                        const std::string now = Progress(sites[0], subscanId);
                        if (now != last) {
                            last = now;
                            ++seen;
                        }
                        return seen >= commitsToSee;
                    },
                    std::chrono::seconds(60));
                if (!exited) {
                    ::kill(pid, SIGKILL);
                    EXPECT_EQ(waitpid(pid, &status, 0), pid);
                    ++kills;
                    continue;
                }
            } else {
                EXPECT_EQ(waitpid(pid, &status, 0), pid);
            }
            EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kills;
        }
        ADD_FAILURE() << "the scan never finished";
        return kills;
    }

    pid_t SpawnChild(long long subscanId, unsigned commitIntervalMs)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (strncmp(*e, "ORV_CRASH_", 10) != 0) env.push_back(*e);
        }
        env.push_back("ORV_CRASH_WORK=" + sites[0].work);
        env.push_back("ORV_CRASH_DB=" + sites[0].db);
        env.push_back("ORV_CRASH_SUBSCAN=" + std::to_string(subscanId));
        env.push_back("ORV_CRASH_COMMIT_MS=" + std::to_string(commitIntervalMs));
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe";
        std::string filter = "--gtest_filter=CrashResumeChild.DISABLED_RunsTheScannerNamedByTheEnvironment";
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {&exe[0], &filter[0], &disabled[0], nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }

    // The current versions with their attributes, and the scan's events, of one site.
    std::vector<std::string> Current(Site& site)
    {
        std::vector<std::string> rows;
        wxSQLite3ResultSet r = site.Db().ExecuteQuery(
            "SELECT e.keyCanonical, (SELECT group_concat(name || '=' || value, ',') FROM (SELECT name, value "
            "FROM Attributes a WHERE a.entityId=e.entityId ORDER BY name)) FROM Entitys e WHERE "
            "e.entityType='File' AND e.supercededBy ISNULL;");
        while (r.NextRow())
            rows.push_back(r.GetAsString(0).utf8_string() + "|" + r.GetAsString(1).utf8_string());
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    std::vector<std::string> Events(Site& site)
    {
        std::vector<std::string> events;
        wxSQLite3ResultSet r =
            site.Db().ExecuteQuery("SELECT change, key FROM IntegrityEvents WHERE change<5 ORDER BY 1, 2;");
        while (r.NextRow())
            events.push_back(std::to_string(r.GetInt(0)) + ":" + r.GetAsString(1).utf8_string());
        return events;
    }
    // Every version's rows are whole, nothing dangles, the file is sound.
    void ExpectSound(Site& site)
    {
        EXPECT_EQ(
            site.Db().ExecuteScalar(
                "SELECT count(*) FROM Attributes WHERE entityId NOT IN (SELECT entityId FROM Entitys);"),
            0);
        wxSQLite3ResultSet r = site.Db().ExecuteQuery("PRAGMA integrity_check;");
        ASSERT_TRUE(r.NextRow());
        EXPECT_EQ(r.GetAsString(0), "ok");
    }

    // The keys the oracle expects: everything below the tree that is not a directory.
    std::set<std::string> OracleKeys()
    {
        static std::set<std::string>* keys;
        std::set<std::string> result;
        keys = &result;
        nftw(
            tree.c_str(),
            [](const char* path, const struct stat* st, int, FTW*) {
                if (!S_ISDIR(st->st_mode)) keys->insert(CFileKey::RawToKey(path).utf8_string());
                return 0;
            },
            16, FTW_PHYS);
        return result;
    }
    std::set<std::string> CurrentKeys(Site& site)
    {
        std::set<std::string> keys;
        for (const std::string& row : Current(site)) keys.insert(row.substr(0, row.find('|')));
        return keys;
    }

    std::unique_ptr<OrvTest::TempDir> tmpCase;  // the directories of the case being run
    std::string tree;
    Site sites[2];  // 0 is killed, 1 is the uninterrupted reference
};

}  // namespace

// A baseline and then an incremental scan with changes, each killed many
// times, end as the uninterrupted scans of the same tree do: with a commit
// after every key, and with commits by the clock wherever they fall.
TEST_F(CrashResume, KilledScansEndWithTheRowsAndEventsOfAnUninterruptedScan)
{
    struct Case
    {
        const char* name;
        unsigned commitIntervalMs;
    };
    const Case cases[] = {{"commit after every key", 0}, {"commits every 15 ms", 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        tmpCase.reset(new OrvTest::TempDir);
        SetUpIn(*tmpCase);
        BuildTree();
        StoreRule();
        struct Scan
        {
            const char* name;
            int type;
            bool changeFirst;
        };
        const Scan scans[] = {{"baseline", S::ScanBaseline, false},
                              {"incremental", S::ScanIncremental, true}};
        for (const Scan& scan : scans) {
            SCOPED_TRACE(scan.name);
            if (scan.changeFirst) ChangeTree();
            const long long reference = StartScan(sites[1], scan.type);
            ASSERT_TRUE(RunSubscan(sites[1].dom, sites[1].Db(), reference));
            const long long killed = StartScan(sites[0], scan.type);
            EXPECT_GE(RunWithKills(killed, 16, c.commitIntervalMs), 4);

            EXPECT_EQ(Current(sites[0]), Current(sites[1]));
            EXPECT_EQ(Events(sites[0]), Events(sites[1]));
            EXPECT_EQ(CurrentKeys(sites[0]), OracleKeys());
            ExpectSound(sites[0]);
        }
        // The incremental scan did report the changes (the comparison is not of two empty lists).
        EXPECT_GE(Events(sites[1]).size(), 5u);
    }
}

// The host-object scanners (users, groups, installed software, processes,
// ports) driven as real threads on real si.db files over fixture trees
// (account files, a dpkg status file, a fake /proc), with rules stored the
// way the controller stores them: what a baseline records, the events of an
// incremental scan, resuming the match step, duplicate keys, and a key that
// goes away between matching and gathering.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/HostMetadata.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/model/IntegrityRules.h"
#include "plugins/im/scanners/SystemIntegrityHmdScannerThread.h"
#include "plugins/im/stats/Statistics.h"
#include "tests/core/TestUtil.h"
#include "tests/im/ControllerDouble.h"
#include "tests/im/ScanStart.h"

using namespace OrvPluginIm;
using S = CIntegrityScanThread;

namespace {

// Gives the UTF-8 bytes of a wxString, so that texts read from si.db or from the scanner compare
// with the std::string expectations of the tests.
std::string U(const wxString& text)
{
    return text.utf8_string();
}

// Builds a wxString from UTF-8 bytes; it is the inverse of U and is used for every path, SQL text,
// setting and XML passed on to the scanner or the database.
wxString W(const std::string& text)
{
    return wxString::FromUTF8(text.c_str());
}

// The accounts of the fixture root. The baseline case expects fullName=Alice Archer from alice's
// comment field "Alice Archer,,,", and homeFolder and logonShell from the last two fields of each
// line.
const char* const kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:1000:1000:Alice Archer,,,:/home/alice:/bin/bash\n"
    "bob:x:1001:1001:Bob:/home/bob:/bin/sh\n"
    "www-data:x:33:33::/var/www:/usr/sbin/nologin\n";
// The password fields here decide lockedOut: the baseline expects lockedOut=true for root's "!"
// and lockedOut=false for alice's hash. The "user disabled" feature case expects exactly bob and
// www-data, the two accounts with "*".
const char* const kShadow =
    "root:!:19000:0:99999:7:::\n"
    "alice:$6$salt$hash:19000:0:99999:7:::\n"
    "bob:*:19000:0:99999:7:::\n"
    "www-data:*:19000:0:99999:7:::\n";
// sudo's member list is why alice's row expects groups=alice,sudo and the group row expects
// sudo|members=alice. root has an empty list, which the edge-case test expects as "members=" with
// nothing after it.
const char* const kGroup =
    "root:x:0:\n"
    "alice:x:1000:\n"
    "bob:x:1001:\n"
    "www-data:x:33:\n"
    "sudo:x:27:alice\n";
// Two package stanzas, separated by a blank line. The expected key bash:amd64 joins Package and
// Architecture. Installed-Size 1864 is expected as size=1908736, which is 1864 × 1024.
// IncrementalScanReportsEachChange rewrites the Version line of this text.
const char* const kDpkg =
    "Package: bash\n"
    "Status: install ok installed\n"
    "Installed-Size: 1864\n"
    "Maintainer: Matthias Klose <doko@debian.org>\n"
    "Architecture: amd64\n"
    "Version: 5.1-6\n"
    "\n"
    "Package: tzdata\n"
    "Status: install ok installed\n"
    "Installed-Size: 3000\n"
    "Maintainer: GNU Libc Maintainers <debian-glibc@lists.debian.org>\n"
    "Architecture: all\n"
    "Version: 2024a-0\n";

// Written alone, this header row is the whole table in the "a port closed" case, which leaves no
// listening socket. kTcp adds one row whose inode is the one that SetUp's fd link of pid 50 names,
// and that link is what ties the port to sshd.
const char* const kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// sshd (pid 50, socket inode 1001) listens on port 22.
const std::string kTcp =
    std::string(kTcpHeader) +
    "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0   "
    "     0 1001 1 0000000000000000 100 0 0 10 0\n";

// One rule with a set of every host kind, each monitoring attributes that
// do not follow the clock.
const char* const kRule =
    "<IntegrityRule id=\"7\" name=\"hosts\" severity=\"2\">"
    "<UserSet><Include key=\"*\"/><Attributes><fullName/><homeFolder/><logonShell/><group/><groups/>"
    "<lockedOut/></Attributes></UserSet>"
    "<GroupSet><Include key=\"*\"/><Attributes><group/><members/></Attributes></GroupSet>"
    "<InstalledSoftwareSet><Include key=\"*\"/><Attributes><version/><manufacturer/><size/>"
    "</Attributes></InstalledSoftwareSet>"
    "<ProcessSet><Include key=\"*\"/><Attributes><path/><commandLine/><user/><group/><process/>"
    "</Attributes></ProcessSet>"
    "<PortSet><Include key=\"*\"/><Attributes><user/><listeners/><path/><process/></Attributes></PortSet>"
    "</IntegrityRule>";

// A fake /proc/<pid> below the fixture root.
void WriteProcess(const OrvTest::TempDir& dir, int pid, const std::string& comm, int uid,
                  const std::string& cmdline, const std::string& exe)
{
    // Clock ticks per second. The start time in the stat line is written in ticks: with hz 100 and
    // pid 50 it is 1050 ticks, 10.5 s after the btime that SetUp writes to proc/stat. This gives
    // each process a distinct start time.
    const long long hz = sysconf(_SC_CLK_TCK);
    const std::string p = dir / ("root/proc/" + std::to_string(pid));
    // mkdir is not recursive; this relies on SetUp having made root/proc first.
    mkdir(p.c_str(), 0755);
    const std::string id = std::to_string(uid);
    // Follows the layout of /proc/<pid>/stat: the comm in parentheses, state S, parent 1, and the
    // start time as field 22, right after the num_threads field of 1.
    OrvTest::WriteFile(
        p + "/stat", std::to_string(pid) + " (" + comm + ") S 1 0 0 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " +
                         std::to_string(10 * hz + pid) + " 1000 200 18446744073709551615 0 0\n");
    // All four Uid and Gid columns (real, effective, saved, filesystem) get the same id, so a
    // process's group equals its user id. This is why nginx, running as 33, also has group 33.
    OrvTest::WriteFile(p + "/status", "Name:\t" + comm + "\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id +
                                          "\nGid:\t" + id + "\t" + id + "\t" + id + "\t" + id +
                                          "\nThreads:\t1\n");
    // cmdline holds NUL-separated arguments, so callers pass std::string values with an explicit
    // length to keep the embedded NULs. systemd's "/sbin/init\0splash\0" is expected back as
    // "/sbin/init splash" in its key.
    OrvTest::WriteFile(p + "/cmdline", cmdline);
    // An empty exe leaves the process without an exe link. Every call in this file passes a path.
    if (!exe.empty()) {
        const std::string link = p + "/exe";
        // The link points at a host path outside the fixture. Only its target text is read back,
        // and the baseline expects it as path=/usr/sbin/sshd.
        EXPECT_EQ(symlink(exe.c_str(), link.c_str()), 0);
    }
}

// Each test gets a fixture tree under dir/root, a dom whose host queries read that tree, and an
// si.db opened through the controller double. That connection serves every query and update the
// tests run themselves.
class HmdScanner : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Parents come before children in this list, because mkdir makes one level at a time.
        // "work" becomes app.path.work.
        for (const char* d : {"root", "root/etc", "root/var", "root/var/lib", "root/var/lib/dpkg",
                              "root/proc", "root/proc/net", "work"})
            mkdir((dir / d).c_str(), 0755);
        Write("etc/passwd", kPasswd);
        Write("etc/shadow", kShadow);
        Write("etc/group", kGroup);
        Write("var/lib/dpkg/status", kDpkg);
        Write("proc/stat", "cpu  1 2 3 4\nbtime 1700000000\n");
        // The length 18 counts both NULs: "/sbin/init" (10) + NUL + "splash" (6) + NUL.
        WriteProcess(dir, 1, "systemd", 0, std::string("/sbin/init\0splash\0", 18),
                     "/usr/lib/systemd/systemd");
        // 24 is the 23 characters of a single argument that contains spaces, plus its NUL. The
        // process key therefore carries it as one command line, "sshd: /usr/sbin/sshd -D".
        WriteProcess(dir, 50, "sshd", 0, std::string("sshd: /usr/sbin/sshd -D\0", 24), "/usr/sbin/sshd");
        // uid 33 is www-data in kPasswd, so the nginx key expects the user name www-data.
        WriteProcess(dir, 60, "nginx", 33, std::string("nginx: worker process\0", 22), "/usr/sbin/nginx");
        Write("proc/net/tcp", kTcp);
        // The fd/3 link of pid 50 names socket inode 1001, the inode of the kTcp row. Without it,
        // the port row would carry no path or process; the "a port opened (no process holds it)"
        // case shows such a row with only listeners and user.
        mkdir((dir / "root/proc/50/fd").c_str(), 0755);
        EXPECT_EQ(symlink("socket:[1001]", (dir / "root/proc/50/fd/3").c_str()), 0);

        // An isolated dom, so the settings below stay within this test.
        dom = OrvCore::CDom::CreateIsolated();
        dom.Set("app.path.work", W(dir / "work"));
        dom.Set("orp.im.dbPath", W(dir / "si.db"));
        dom.Set("app.sqlite.busyTimeoutMs", 50);
        // Points the host queries at the fixture tree. LiveHostScansFindThemselves clears this
        // setting to scan the real host.
        dom.Set(CHostMetaDataIntegrityScanThread::s_RootSetting, W(dir / "root"));
        // The controller double reads orp.im.dbPath from dom, so that setting must be in place
        // before it is constructed.
        controller.reset(new OrvTest::Controller(dom));
        ASSERT_TRUE(controller->OpenSystemIntegrityDb());
    }
    void TearDown() override { controller->CloseSystemIntegrityDb(); }

    // Continues on a new, empty si.db.
    void FreshDb()
    {
        // The old connection is closed and its controller destroyed before dbPath changes, so the
        // new controller opens the new file.
        controller->CloseSystemIntegrityDb();
        controller.reset();
        // A new file name for each call (si-1.db, si-2.db, …) gives an empty si.db, with no rules
        // or entities from earlier cases.
        dom.Set("orp.im.dbPath", W(dir / ("si-" + std::to_string(++databases) + ".db")));
        controller.reset(new OrvTest::Controller(dom));
        ASSERT_TRUE(controller->OpenSystemIntegrityDb());
    }
    // The keys of the current versions of a type.
    std::vector<std::string> Keys(const std::string& type)
    {
        std::vector<std::string> keys;
        // Cuts at the last '|' because keys may hold '|' themselves: the sshd row
        // "/usr/sbin/sshd|root|sshd: /usr/sbin/sshd -D|user=0(root)" yields the whole process key.
        for (const std::string& row : Current(type)) keys.push_back(row.substr(0, row.rfind('|')));
        return keys;
    }

    void Write(const std::string& relative, const std::string& content)
    {
        OrvTest::WriteFile(dir / ("root/" + relative), content);
    }
    wxSQLite3Database& Db() { return controller->GetConnection()->Db(); }
    long long Scalar(const std::string& sql) { return Db().ExecuteScalar(W(sql)); }

    // Stores a rule as the controller does; returns its row id.
    long long StoreRule(const std::string& xml)
    {
        // A rule XML that fails to parse is reported, and the empty rule is still passed to
        // AddRuleToDb.
        CIntegrityRule rule;
        EXPECT_TRUE(rule.FromXML(W(xml))) << xml;
        controller->AddRuleToDb(rule);
        // Takes the highest rule id as the one just added.
        return Scalar("SELECT max(integrityRuleId) FROM IntegrityRules;");
    }

    // A scan as the controller starts it: the Scans row (its starting id
    // fixed by a marker row), its rules and the subscan of type.
    long long StartScan(int scanType, const std::string& type)
    {
        // Every stored rule takes part in the scan, so tests that need other rules call FreshDb
        // first.
        return OrvTest::StartScan(Db(), scanType, type, OrvTest::StoredRuleIds(Db()));
    }

    std::unique_ptr<CSqlSubscan> Load(long long subscanId)
    {
        // A fresh row on each call, so it shows what the scanner thread last committed rather than
        // a cached copy.
        std::unique_ptr<CSqlSubscan> row(new CSqlSubscan);
        row->m_subscanId = subscanId;
        EXPECT_TRUE(row->SQLLoad(Db(), CSqlSubscans::ElementName()));
        return row;
    }

    // Runs scanner (null: the factory's scanner of the subscan's type) over
    // the stored subscan row until its thread ends.
    void Run(long long subscanId, CIntegrityScanThread* scanner = nullptr, bool aborts = false)
    {
        std::unique_ptr<CIntegrityScanThread> owned;
        if (!scanner) {
            // The factory picks the scanner class from the subscan's entityType. A null result
            // means no scanner is registered for that type.
            owned.reset(CIntegrityScanThread::CreateIntegrityScanThread(dom, nullptr, *Load(subscanId)));
            ASSERT_TRUE(owned) << "no scanner registered";
            scanner = owned.get();
        } else {
            // A hooked scanner gets the same stored row that the factory would have been given.
            scanner->SetSubscan(*Load(subscanId));
        }
        // The current highest entityId is the start boundary for this run of the scanner.
        scanner->SetHighestEntityIdAtStartOfScan(Scalar("SELECT MAX(entityId) FROM Entitys;"));
        ASSERT_TRUE(scanner->start());
        scanner->join();
        // Every run must end aborted or not, as the caller expects; only the failed-query case
        // expects an abort.
        EXPECT_EQ(scanner->WasAborted(), aborts);
    }

    // A whole scan of one type, resuming after stops.
    void Scan(int scanType, const std::string& type)
    {
        const long long id = StartScan(scanType, type);
        // Loads the row again before each run and stops at StepFinished. The limit of five runs
        // turns a scan that never finishes into a test failure rather than an endless loop.
        for (int run = 0; run < 5 && Load(id)->m_scanStep != S::StepFinished; ++run) Run(id);
        EXPECT_EQ(Load(id)->m_scanStep, S::StepFinished) << type;
    }

    // The current versions of a type: "key|name=value(friendly),..." sorted.
    std::vector<std::string> Current(const std::string& type)
    {
        std::vector<std::string> rows;
        // A LEFT JOIN keeps entities that have no attribute rows (as "key|"). The inner ORDER BY
        // name feeds group_concat in name order, matching the expected rows. A NULL friendlyValue
        // makes '(' || … NULL, so ifnull drops the parentheses: group=1000(alice), but
        // homeFolder=/home/alice.
        wxSQLite3Statement select = Db().PrepareStatement(
            "SELECT e.key, group_concat(a.name || '=' || a.value || ifnull('(' || a.friendlyValue || ')', "
            "''), "
            "',') FROM Entitys e LEFT JOIN (SELECT * FROM Attributes ORDER BY name) a ON "
            "a.entityId=e.entityId WHERE e.entityType=?1 AND e.supercededBy ISNULL GROUP BY e.entityId "
            "ORDER BY 1;");
        select.Bind(1, W(type));
        wxSQLite3ResultSet r = select.ExecuteQuery();
        while (r.NextRow()) rows.push_back(U(r.GetAsString(0)) + "|" + U(r.GetAsString(1)));
        return rows;
    }

    // The events of changes 1-4 of a type as "change:key:changed names" sorted.
    std::vector<std::string> Events(const std::string& type)
    {
        std::vector<std::string> events;
        // Changes 1–4 only. The expected events of this file use 1 for an added key, 2 for changed
        // attributes and 3 for a removed key. The query has no ORDER BY, so the list is sorted
        // below.
        wxSQLite3Statement select = Db().PrepareStatement(
            "SELECT change, key, ifnull(description, '') FROM IntegrityEvents WHERE entityType=?1 AND change "
            "BETWEEN 1 AND 4;");
        select.Bind(1, W(type));
        wxSQLite3ResultSet r = select.ExecuteQuery();
        while (r.NextRow()) {
            std::string names;
            const std::string description = U(r.GetAsString(2));
            size_t start = 0;
            // Each non-empty description line contributes the text before its first ':'. A
            // description whose lines begin "logonShell:" becomes "2:alice:logonShell"; an empty
            // description leaves the names empty, as in "1:mallory:".
            while (start < description.size()) {
                size_t end = description.find('\n', start);
                if (end == std::string::npos) end = description.size();
                const std::string line = description.substr(start, end - start);
                if (!line.empty()) names += (names.empty() ? "" : ",") + line.substr(0, line.find(':'));
                start = end + 1;
            }
            events.push_back(U(r.GetAsString(0)) + ":" + U(r.GetAsString(1)) + ":" + names);
        }
        std::sort(events.begin(), events.end());
        return events;
    }

    // What Current(type) must be: the records of the host query read
    // independently, reduced to the monitored attributes under the rule
    // model's names (ids with names as friendly values for ports and
    // processes; a "Friendly" sibling as friendly value elsewhere).
    std::vector<std::string> Oracle(const std::string& type, const std::vector<std::string>& monitored)
    {
        OrvCore::CHostMetaDataQueryResult result;
        const wxString root = W(dir / "root");
        const wxString detailed("detailed"), integrity("integrityFormat");
        bool ok = false;
        // Calls the same host queries as the scanners, directly on the fixture root. Processes get
        // the integrityFormat option and ports get detailed.
        if (type == "User") ok = OrvCore::GetHmdUsers(result, 0, nullptr, root);
        if (type == "Group") ok = OrvCore::GetHmdGroups(result, 0, nullptr, root);
        if (type == "InstalledSoftware") ok = OrvCore::GetHmdInstalledSoftware(result, 0, nullptr, root);
        if (type == "Process") ok = OrvCore::GetHmdRunningProcesses(result, 1, &integrity, root);
        if (type == "Port") ok = OrvCore::GetHmdListenPorts(result, 1, &detailed, root);
        EXPECT_TRUE(ok) << type;
        // For processes and ports, the stored user and group take the id as value and the name as
        // friendly value. In the record, these are userId/groupId and user/group.
        const bool renamed = type == "Process" || type == "Port";
        std::vector<std::string> rows;
        for (const OrvCore::CHostMetaData& record : result) {
            std::map<std::string, std::string> values;
            for (const std::string& name : monitored) {
                std::string host = name, friendly = name + "Friendly";
                if (renamed && (name == "user" || name == "group")) {
                    host = name + "Id";
                    friendly = name;
                }
                const OrvCore::CHostMetaDataAttribute* value = record.GetAttribute(W(host));
                // An attribute missing from the record is left out, as Current shows no row for
                // it.
                if (!value) continue;
                const OrvCore::CHostMetaDataAttribute* f = record.GetAttribute(W(friendly));
                std::string text = name + "=" + U(value->Print(","));
                // A friendly part is added only when it prints non-empty, just as Current leaves
                // out NULL friendly values.
                if (f && !f->Print(",").empty()) text += "(" + U(f->Print(",")) + ")";
                values[name] = text;
            }
            std::string line = U(record.GetKey()) + "|";
            bool first = true;
            // The std::map walks the names in sorted order, which gives the same attribute order
            // as Current's name-ordered group_concat.
            for (const auto& v : values) {
                line += (first ? "" : ",") + v.second;
                first = false;
            }
            rows.push_back(line);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    OrvTest::TempDir dir;
    OrvCore::CDom dom;
    std::unique_ptr<OrvTest::Controller> controller;
    // Counts the files made by FreshDb, so that each one gets a new name.
    int databases = 0;
};

// The user scanner as the factory makes it, with hooks for the tests of
// interruptions and of what the host query returns.
class HookedUserScanner : public CUserIntegrityScanThread
{
  public:
    // Passes nullptr as the second argument, as the factory call in Run does.
    explicit HookedUserScanner(const OrvCore::CDom& dom) : CUserIntegrityScanThread(dom, nullptr) {}

    bool stopAfterFirstSet = false;    // ask to stop once one set is matched
    bool stopBeforeGathering = false;  // ask to stop when gathering starts
    bool duplicateRecords = false;     // the query lists every record twice, the copy altered
    int stopAtCaseTest = -1;           // ask to stop at the matcher's n-th case-rule lookup
    // Counts MatchSet calls over the whole thread run, including sets whose matching the
    // checkpoint skips on resume.
    int setsMatched = 0;

  protected:
    // The user matcher, counting its case-rule lookups (one as a set's
    // matching begins, then one per record tested against a key pattern).
    class CountingMatch : public CUserIntegrityScanThread::CKeyMatch
    {
      public:
        explicit CountingMatch(HookedUserScanner* owner) : CKeyMatch(owner), m_hooked(owner) {}
        bool EntityKeysAreCaseSensitive() const override
        {
            // The count starts at 1, so the default of -1 never requests an exit. requestExit only
            // asks: the scanner stops at its next check, possibly part-way through a set.
            if (++m_tests == m_hooked->stopAtCaseTest) m_hooked->requestExit();
            return CKeyMatch::EntityKeysAreCaseSensitive();
        }

      private:
        HookedUserScanner* m_hooked;
        mutable int m_tests = 0;
    };
    // Hands the counting matcher to the base user scanner, so every lookup of its matching passes
    // through m_counting.
    CHostMetaDataIntegrityScanThread::CKeyMatch& GetHmdKeyMatcher() override { return m_counting; }

    bool MatchSet(const OrvCore::XMLObjectList& sets, const CSqlEntitySet& set,
                  const CSqlIncludeExcludeFeatures& features, const CSqlIncludeExcludePatterns& patterns,
                  const CSqlIntegrityRule& rule, int maxDepth, const OrvCore::Int64Set& ids) override
    {
        // The base call runs first, so the stop request comes only after the whole first set has
        // been matched and committed.
        const bool ok =
            CUserIntegrityScanThread::MatchSet(sets, set, features, patterns, rule, maxDepth, ids);
        if (++setsMatched == 1 && stopAfterFirstSet) requestExit();
        return ok;
    }
    bool OnGatherAttributeValues() override
    {
        if (stopBeforeGathering) {
            // Returns true so the subscan stays at StepGatherAttributeValues without failing. The
            // tests then resume gathering with a new scanner.
            requestExit();
            return true;
        }
        return CUserIntegrityScanThread::OnGatherAttributeValues();
    }
    bool GetHmdResult(OrvCore::CHostMetaDataQueryResult& result) const override
    {
        if (!CUserIntegrityScanThread::GetHmdResult(result)) return false;
        if (duplicateRecords) {
            // The count is taken before the loop, so only the original records are copied, never
            // the copies. Each copy has the original's key but only logonShell=/bin/copy, which
            // would show in the rows if a copy were recorded in place of the first record.
            const size_t count = result.GetCount();
            for (size_t i = 0; i < count; ++i) {
                OrvCore::CHostMetaData copy(result[i].GetKey());
                copy.AppendAttribute(wxT("logonShell"), wxT("/bin/copy"));
                result.Add(copy);
            }
        }
        return true;
    }

  private:
    // Built with this after the base class, and used only once the thread runs.
    CountingMatch m_counting{this};
};

// The attributes that kRule's UserSet monitors, in the order of the rule.
const std::vector<std::string> kUserAttributes = {"fullName", "homeFolder", "logonShell",
                                                  "group",    "groups",     "lockedOut"};

}  // namespace

// The factory makes the scanner of each host kind, and a baseline records
// exactly the records of the kind's host query with the monitored attributes.
TEST_F(HmdScanner, BaselineRecordsWhatTheHostQueriesList)
{
    StoreRule(kRule);
    struct Case
    {
        const char* type;
        const char* threadName;
        std::vector<std::string> monitored;
        std::vector<std::string> mustContain;  // rows written out by hand
    } cases[] = {
        {"User",
         "CUserIntegrityScanThread",
         kUserAttributes,
         {"alice|fullName=Alice "
          "Archer,group=1000(alice),groups=alice,sudo,homeFolder=/home/alice,lockedOut=false,"
          "logonShell=/bin/bash",
          "root|fullName=root,group=0(root),groups=root,homeFolder=/root,lockedOut=true,logonShell=/bin/"
          "bash"}},
        {"Group", "CGroupIntegrityScanThread", {"group", "members"}, {"sudo|group=27(sudo),members=alice"}},
        {"InstalledSoftware",
         "CInstalledSoftwareIntegrityScanThread",
         {"version", "manufacturer", "size"},
         {"bash:amd64|manufacturer=Matthias Klose <doko@debian.org>,size=1908736,version=5.1-6"}},
        {"Process",
         "CProcessIntegrityScanThread",
         {"path", "commandLine", "user", "group", "process"},
         {"/usr/sbin/sshd|root|sshd: /usr/sbin/sshd -D|commandLine=sshd: /usr/sbin/sshd -D,group=0(root),"
          "path=/usr/sbin/sshd,process=sshd,user=0(root)"}},
        {"Port",
         "CPortIntegrityScanThread",
         {"user", "listeners", "path", "process"},
         {"tcp:0.0.0.0:22|listeners=1,path=/usr/sbin/sshd,process=sshd,user=0(root)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CSqlSubscan subscan;
        subscan.SetAttributeValue(&subscan.m_entityType, W(c.type));
        // Only the thread name is checked on this instance; it is never started. The scan below
        // builds its own scanner through Run.
        std::unique_ptr<CIntegrityScanThread> made(
            CIntegrityScanThread::CreateIntegrityScanThread(dom, nullptr, subscan));
        ASSERT_TRUE(made);
        EXPECT_EQ(U(made->GetThreadName()), c.threadName);
        Scan(S::ScanBaseline, c.type);
        const std::vector<std::string> current = Current(c.type);
        // Compared with the independent oracle, and also with the hand-written rows below, so that
        // an error shared by both readings of the host would still show.
        EXPECT_EQ(current, Oracle(c.type, c.monitored));
        EXPECT_FALSE(current.empty());
        for (const std::string& row : c.mustContain)
            EXPECT_NE(std::find(current.begin(), current.end(), row), current.end()) << row;
        EXPECT_EQ(Events(c.type), std::vector<std::string>()) << "a baseline reports nothing";
    }
}

// Each change of the host between two scans is reported by the incremental
// scan as the right event, naming the changed attributes, and the new
// version holds the new values.
TEST_F(HmdScanner, IncrementalScanReportsEachChange)
{
    StoreRule(kRule);
    struct Case
    {
        const char* name;
        const char* type;
        std::string file, content;
        std::vector<std::string> events;
        std::string row;  // a current row after the scan; "!key" a key with no current row
    } cases[] = {
        {"a user added",
         "User",
         "etc/passwd",
         std::string(kPasswd) + "mallory:x:0:0::/root:/bin/bash\n",
         {"1:mallory:"},
         "mallory|fullName=,group=0(root),groups=root,homeFolder=/root,logonShell=/bin/bash"},
        {"a user's shell changed",
         "User",
         "etc/passwd",
         "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000:Alice Archer,,,:/home/alice:/bin/zsh\n"
         "bob:x:1001:1001:Bob:/home/bob:/bin/sh\nwww-data:x:33:33::/var/www:/usr/sbin/nologin\n",
         {"2:alice:logonShell"},
         "alice|fullName=Alice "
         "Archer,group=1000(alice),groups=alice,sudo,homeFolder=/home/alice,lockedOut=false,"
         "logonShell=/bin/zsh"},
        {"a group member added",
         "Group",
         "etc/group",
         "root:x:0:\nalice:x:1000:\nbob:x:1001:\nwww-data:x:33:\nsudo:x:27:alice,bob\n",
         {"2:sudo:members"},
         "sudo|group=27(sudo),members=alice,bob"},
        {"a package version changed",
         "InstalledSoftware",
         "var/lib/dpkg/status",
         [] {
             std::string text = kDpkg;
             text.replace(text.find("5.1-6"), 5, "5.2-1");
             return text;
         }(),
         {"2:bash:amd64:version"},
         "bash:amd64|manufacturer=Matthias Klose <doko@debian.org>,size=1908736,version=5.2-1"},
        {"a port opened (no process holds it)",
         "Port",
         "proc/net/tcp",
         kTcp + "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 "
                "2002 1 0000000000000000 100 0 0 10 0\n",
         {"1:tcp:127.0.0.1:8080:"},
         "tcp:127.0.0.1:8080|listeners=1,user=33(www-data)"},
        {"a port closed", "Port", "proc/net/tcp", kTcpHeader, {"3:tcp:0.0.0.0:22:"}, "!tcp:0.0.0.0:22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case may rewrite one fixture file, so all four are restored before the case's
        // baseline.
        Write("etc/passwd", kPasswd);
        Write("etc/group", kGroup);
        Write("var/lib/dpkg/status", kDpkg);
        Write("proc/net/tcp", kTcp);
        Scan(S::ScanBaseline, c.type);
        // The baseline's events are cleared, so Events below reports only what the incremental
        // scan produced.
        Db().ExecuteUpdate("DELETE FROM IntegrityEvents;");
        Write(c.file, c.content);
        Scan(S::ScanIncremental, c.type);
        EXPECT_EQ(Events(c.type), c.events);
        const std::vector<std::string> current = Current(c.type);
        // A leading '!' means the key must have no current version: the closed port is looked for
        // among the keys, since it has no row at all.
        if (c.row[0] == '!') {
            const std::vector<std::string> keys = Keys(c.type);
            EXPECT_EQ(std::find(keys.begin(), keys.end(), c.row.substr(1)), keys.end()) << c.row;
        } else {
            EXPECT_NE(std::find(current.begin(), current.end(), c.row), current.end()) << c.row;
        }
        // Clears the events again, so the next case's baseline starts with none.
        Db().ExecuteUpdate("DELETE FROM IntegrityEvents;");
    }
}

// A scanner stopped after the first set was committed: the next scanner
// resumes after that set, so every key has one row per set and scan, and
// the next incremental scan reports nothing.
TEST_F(HmdScanner, ResumedMatchStepInsertsNoKeyTwice)
{
    // The first set includes all four accounts and the second only alice and bob. A complete match
    // step therefore records 4 + 2 = 6 User entities.
    StoreRule(
        "<IntegrityRule id=\"7\" name=\"users\">"
        "<UserSet><Include key=\"*\"/><Attributes><logonShell/></Attributes></UserSet>"
        "<UserSet><Include key=\"a*\"/><Include key=\"b*\"/><Attributes><homeFolder/></Attributes></UserSet>"
        "</IntegrityRule>");
    ASSERT_EQ(Scalar("SELECT count(*) FROM UserSets;"), 2);
    for (int scanType : {S::ScanBaseline, S::ScanIncremental}) {
        SCOPED_TRACE(scanType);
        const long long id = StartScan(scanType, "User");
        const long long before = Scalar("SELECT max(entityId) FROM Entitys;");
        HookedUserScanner first(dom);
        first.stopAfterFirstSet = true;
        Run(id, &first);
        EXPECT_EQ(first.setsMatched, 1);
        // Only the first set's four keys are committed after the stop, and the stored checkpoint
        // is "1".
        EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='User' AND entityId>" +
                         std::to_string(before) + ";"),
                  4)
            << "the first set is committed";
        EXPECT_EQ(U(Load(id)->m_checkpointInfo), "1");
        EXPECT_EQ(Load(id)->m_scanStep, S::StepMatchEntities) << "stopped inside the match step";
        // The rows as matching leaves them (gathering would fold equal versions together).
        HookedUserScanner second(dom);
        second.stopBeforeGathering = true;
        // The second scanner's MatchSet is entered for both sets. The grouped count below is what
        // shows that the first set's keys were not inserted again.
        Run(id, &second);
        ASSERT_EQ(Load(id)->m_scanStep, S::StepGatherAttributeValues);
        EXPECT_EQ(second.setsMatched, 2);
        // Groups the rows of this run by set and canonical key. Any group with more than one row
        // is a key recorded twice within one set.
        EXPECT_EQ(Scalar("SELECT count(*) FROM (SELECT 1 FROM Entitys WHERE entityType='User' AND entityId>" +
                         std::to_string(before) + " GROUP BY entitySetId, keyCanonical HAVING count(*)>1);"),
                  0)
            << "a key recorded twice in one set";
        EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='User' AND entityId>" +
                         std::to_string(before) + ";"),
                  6);
        // A factory scanner finishes gathering. Equal versions fold together, so the incremental
        // run reports no events.
        Run(id);
        EXPECT_EQ(Load(id)->m_scanStep, S::StepFinished);
        EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='User' AND supercededBy ISNULL;"), 6);
        EXPECT_EQ(Events("User"), std::vector<std::string>());
    }
}

// A scanner stopped in the middle of a set leaves none of the set's rows:
// the next scanner records the set once, whole, and the scan ends as an
// uninterrupted one would.
TEST_F(HmdScanner, StopInsideASetRecordsTheSetOnceWhole)
{
    StoreRule(
        "<IntegrityRule id=\"8\" name=\"users\">"
        "<UserSet><Include key=\"*\"/><Attributes><logonShell/></Attributes></UserSet>"
        "</IntegrityRule>");
    for (int scanType : {S::ScanBaseline, S::ScanIncremental}) {
        SCOPED_TRACE(scanType);
        const long long id = StartScan(scanType, "User");
        const long long before = Scalar("SELECT max(entityId) FROM Entitys;");
        HookedUserScanner first(dom);
        // Following CountingMatch's counting, lookup 1 begins the set, lookup 2 tests the first
        // record and lookup 3 the second, so the stop comes while the set is part-way matched.
        first.stopAtCaseTest = 3;  // with the second record of the set
        Run(id, &first);
        EXPECT_EQ(Load(id)->m_scanStep, S::StepMatchEntities) << "stopped inside the match step";
        EXPECT_EQ(U(Load(id)->m_checkpointInfo), "") << "no set is done";
        // Zero rows above the start boundary means the partly matched set left nothing committed.
        EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityId>" + std::to_string(before) + ";"), 0)
            << "the rows of the set cut short were rolled back";
        Run(id);
        EXPECT_EQ(Load(id)->m_scanStep, S::StepFinished);
        EXPECT_EQ(Scalar("SELECT count(*) FROM (SELECT 1 FROM Entitys WHERE entityType='User' AND entityId>" +
                         std::to_string(before) + " GROUP BY entitySetId, keyCanonical HAVING count(*)>1);"),
                  0)
            << "a key recorded twice in one set";
        EXPECT_EQ(Current("User"), Oracle("User", {"logonShell"}));
        EXPECT_EQ(Events("User"), std::vector<std::string>());
    }
}

// Records sharing one key are recorded once per set, from the first record;
// a later scan sees no change.
TEST_F(HmdScanner, DuplicateKeysAreRecordedOnce)
{
    StoreRule(
        "<IntegrityRule id=\"7\" name=\"users\"><UserSet><Include key=\"*\"/>"
        "<Attributes><logonShell/></Attributes></UserSet></IntegrityRule>");
    for (int scanType : {S::ScanBaseline, S::ScanIncremental}) {
        SCOPED_TRACE(scanType);
        const long long id = StartScan(scanType, "User");
        int createdBefore = 0, createdAfter = 0;
        // The statistics are process-wide and earlier tests add to them, so only the change over
        // this run is checked.
        CStatistics::Process().GetMetric(wxT("entitiesCreated"), createdBefore);
        HookedUserScanner scanner(dom);
        scanner.duplicateRecords = true;
        Run(id, &scanner);
        CStatistics::Process().GetMetric(wxT("entitiesCreated"), createdAfter);
        // Eight records come back (four accounts plus their copies), and four entities are
        // counted.
        EXPECT_EQ(createdAfter - createdBefore, 4) << "one count per recorded key";
        EXPECT_EQ(Load(id)->m_scanStep, S::StepFinished);
        EXPECT_EQ(
            Current("User"),
            (std::vector<std::string>{"alice|logonShell=/bin/bash", "bob|logonShell=/bin/sh",
                                      "root|logonShell=/bin/bash", "www-data|logonShell=/usr/sbin/nologin"}));
        EXPECT_EQ(Events("User"), std::vector<std::string>());
    }
}

// A user removed between matching and gathering (the scanner resumed with a
// fresh query) is reported as deleted, not as an update removing every
// attribute; the other users are unchanged.
TEST_F(HmdScanner, KeyGoneAtGatheringIsReportedAsDeleted)
{
    StoreRule(kRule);
    Scan(S::ScanBaseline, "User");
    const long long id = StartScan(S::ScanIncremental, "User");
    HookedUserScanner first(dom);
    first.stopBeforeGathering = true;
    // Matching ran on a query that still lists bob. The rewrite below removes him before a new
    // scanner resumes gathering with a fresh query.
    Run(id, &first);
    ASSERT_EQ(Load(id)->m_scanStep, S::StepGatherAttributeValues);
    Write("etc/passwd",
          "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000:Alice Archer,,,:/home/alice:/bin/bash\n"
          "www-data:x:33:33::/var/www:/usr/sbin/nologin\n");
    Run(id);
    EXPECT_EQ(Load(id)->m_scanStep, S::StepFinished);
    // bob is reported as removed (change 3) with no attribute names, and no update is reported for
    // the other accounts.
    EXPECT_EQ(Events("User"), (std::vector<std::string>{"3:bob:"}));
    const std::vector<std::string> current = Current("User");
    EXPECT_EQ(current.size(), 3u);
    for (const std::string& row : current) EXPECT_EQ(row.find("bob|"), std::string::npos) << row;
}

// Feature conditions of include entries test the host record: ids by their
// names for ports and processes, the case rule from the entry (by default
// this platform's file names), and a feature the kind does not know never
// matches.
TEST_F(HmdScanner, FeaturesTestTheHostRecord)
{
    const std::string sshd = "/usr/sbin/sshd|root|sshd: /usr/sbin/sshd -D";
    // Process keys are path|user|command line; systemd's NUL-separated arguments appear joined by
    // a space.
    const std::string systemd = "/usr/lib/systemd/systemd|root|/sbin/init splash";
    const std::string nginx = "/usr/sbin/nginx|www-data|nginx: worker process";
    struct Case
    {
        const char* name;
        const char* type;
        std::string set;  // the set element
        std::vector<std::string> keys;
    } cases[] = {
        {"process user in capitals, default case rule", "Process",
         "<ProcessSet><Include key=\"*\" user=\"ROOT\"/><Attributes><user/></Attributes></ProcessSet>",
         wxFileName::IsCaseSensitive(wxPATH_NATIVE) ? std::vector<std::string>{}
                                                    : std::vector<std::string>{systemd, sshd}},
        {"process user in capitals, not case-sensitive",
         "Process",
         "<ProcessSet><Include key=\"*\" user=\"ROOT\" "
         "caseSensitive=\"false\"/><Attributes><user/></Attributes>"
         "</ProcessSet>",
         {systemd, sshd}},
        {"process path",
         "Process",
         "<ProcessSet><Include key=\"*\" path=\"/usr/sbin/*\"/><Attributes><user/></Attributes></ProcessSet>",
         {nginx, sshd}},
        {"port path",
         "Port",
         "<PortSet><Include key=\"*\" path=\"/usr/sbin/*\"/><Attributes><user/></Attributes></PortSet>",
         {"tcp:0.0.0.0:22"}},
        {"port process",
         "Port",
         "<PortSet><Include key=\"*\" process=\"ssh*\"/><Attributes><user/></Attributes></PortSet>",
         {"tcp:0.0.0.0:22"}},
        {"user disabled",
         "User",
         "<UserSet><Include key=\"*\" disabled=\"true\"/><Attributes><logonShell/></Attributes></UserSet>",
         {"bob", "www-data"}},
        {"user primary group by name",
         "User",
         "<UserSet><Include key=\"*\" group=\"alice\"/><Attributes><logonShell/></Attributes></UserSet>",
         {"alice"}},
        {"manufacturer in capitals, not case-sensitive",
         "InstalledSoftware",
         "<InstalledSoftwareSet><Include key=\"*\" manufacturer=\"MATTHIAS*\" caseSensitive=\"false\"/>"
         "<Attributes><version/></Attributes></InstalledSoftwareSet>",
         {"bash:amd64"}},
        {"manufacturer in capitals, case-sensitive",
         "InstalledSoftware",
         "<InstalledSoftwareSet><Include key=\"*\" manufacturer=\"MATTHIAS*\" caseSensitive=\"true\"/>"
         "<Attributes><version/></Attributes></InstalledSoftwareSet>",
         {}},
        {"installed-software keys are case-sensitive",
         "InstalledSoftware",
         "<InstalledSoftwareSet><Include key=\"BASH*\"/><Attributes><version/></Attributes>"
         "</InstalledSoftwareSet>",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts on an empty si.db, so only this case's set takes part and no keys are
        // left over from an earlier case.
        FreshDb();
        StoreRule("<IntegrityRule id=\"7\" name=\"features\">" + c.set + "</IntegrityRule>");
        Scan(S::ScanBaseline, c.type);
        std::vector<std::string> expected = c.keys;
        // Keys returns the keys in the key order of Current's query, so the expectation is sorted
        // the same way.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Keys(c.type), expected);
    }
}

// A group set monitoring only its members records only "members"; a
// package database that is absent records nothing and completes; a host
// query that fails aborts the subscan and records nothing; one query serves
// the whole subscan.
TEST_F(HmdScanner, EdgeCasesOfTheHostQueries)
{
    StoreRule(
        "<IntegrityRule id=\"7\" name=\"edges\">"
        "<GroupSet><Include key=\"sudo\"/><Include "
        "key=\"root\"/><Attributes><members/></Attributes></GroupSet>"
        "<InstalledSoftwareSet><Include key=\"*\"/><Attributes><version/></Attributes></InstalledSoftwareSet>"
        "<UserSet><Include key=\"*\"/><Attributes><logonShell/></Attributes></UserSet>"
        "</IntegrityRule>");
    // root's group has no members and is recorded with an empty value ("members=") rather than
    // left out.
    Scan(S::ScanBaseline, "Group");
    EXPECT_EQ(Current("Group"), (std::vector<std::string>{"root|members=", "sudo|members=alice"}));

    // Without the package database, the baseline still reaches StepFinished (checked in Scan) and
    // records no keys.
    unlink((dir / "root/var/lib/dpkg/status").c_str());
    Scan(S::ScanBaseline, "InstalledSoftware");
    EXPECT_EQ(Current("InstalledSoftware"), std::vector<std::string>());

    {
        const long long id = StartScan(S::ScanBaseline, "User");
        HookedUserScanner scanner(dom);
        Run(id, &scanner);
        EXPECT_EQ(Load(id)->m_scanStep, S::StepFinished);
        // One host query served both matching and gathering of the subscan.
        EXPECT_EQ(scanner.GetQueryCount(), 1) << "one host query per subscan";
        EXPECT_EQ(Keys("User"), (std::vector<std::string>{"alice", "bob", "root", "www-data"}));
    }

    // Without passwd the user query fails, so the factory scanner must abort (Run's third argument
    // is true) and the subscan must not finish.
    unlink((dir / "root/etc/passwd").c_str());
    const long long before = Scalar("SELECT max(entityId) FROM Entitys;");
    const long long id = StartScan(S::ScanIncremental, "User");
    Run(id, nullptr, true);
    EXPECT_NE(Load(id)->m_scanStep, S::StepFinished);
    // No User entity above the boundary: the failed subscan recorded nothing.
    EXPECT_EQ(Scalar("SELECT count(*) FROM Entitys WHERE entityType='User' AND entityId>" +
                     std::to_string(before) + ";"),
              0)
        << "a failed query records nothing";
    EXPECT_EQ(Events("User"), std::vector<std::string>());
}

// A feature the kind does not know fails its entry; known ones read the
// record passed as handle (ids renamed for ports and processes, names kept
// for users, whose matcher tests every feature on the record as it is).
TEST(HmdKeyMatch, FeatureNamesOfEachKind)
{
    // One port record serves every matcher. It holds both the name and the id of the user, so the
    // cases show which of the two each kind reads.
    OrvCore::CHostMetaData port(wxT("tcp:0.0.0.0:22"));
    port.AppendAttribute(wxT("user"), wxT("root"));
    port.AppendAttribute(wxT("userId"), wxT("0"));
    port.AppendAttribute(wxT("path"), wxT("/usr/sbin/sshd"));
    port.AppendAttribute(wxT("process"), wxT("sshd"));
    port.AppendAttribute(wxT("commandLine"), wxT("sshd -D"));
    CPortIntegrityScanThread::CKeyMatch portMatch;
    CProcessIntegrityScanThread::CKeyMatch processMatch;
    CUserIntegrityScanThread::CKeyMatch userMatch;
    CGroupIntegrityScanThread::CKeyMatch groupMatch;
    CSqlPortEntitySets sets;
    CSqlPortEntitySet set;
    CSqlIncludeExcludeFeatures features;
    CSqlIncludeExcludePatterns patterns;
    OrvCore::Int64Set ids;
    // Each case builds one feature with the given name, value and case setting, then asks the
    // matcher whether the record passed as handle satisfies it.
    struct Case
    {
        const CSystemIntegrityKeyMatch* matcher;
        const char* feature;
        const char* value;
        int caseSensitive;
        bool matches;
    } cases[] = {
        {&portMatch, "user", "root", 2, true},        {&portMatch, "user", "0", 2, false},
        {&portMatch, "path", "/usr/sbin/*", 2, true}, {&portMatch, "process", "SSHD", 0, true},
        {&portMatch, "commandLine", "*", 2, false},   {&processMatch, "commandLine", "sshd*", 2, true},
        {&processMatch, "process", "sshd", 2, false}, {&userMatch, "commandLine", "sshd -d", 0, true},
        {&userMatch, "user", "0", 2, false},          {&userMatch, "user", "root", 2, true},
        {&groupMatch, "path", "*", 2, false},
    };
    for (const Case& c : cases) {
        CSqlIncludeExcludeFeature feature;
        feature.m_name = W(c.feature);
        feature.m_value = W(c.value);
        feature.m_caseSensitive = c.caseSensitive;
        // The handle is the record's address cast to unsigned long; the matcher reads the record
        // back through it.
        EXPECT_EQ(
            c.matcher->EntityMatchesFeature(wxString(), port.GetKey(), reinterpret_cast<unsigned long>(&port),
                                            sets, set, feature, features, patterns, ids),
            c.matches)
            << U(c.matcher->GetEntityType()) << " " << c.feature << "=" << c.value;
    }
    // The port matcher turns the host's groupId into the stored group and the host's group into
    // groupFriendly. The user matcher keeps userId as it is.
    EXPECT_EQ(portMatch.MapHmdAttrToSiAttr(wxT("groupId")), wxT("group"));
    EXPECT_EQ(portMatch.MapHmdAttrToSiAttr(wxT("group")), wxT("groupFriendly"));
    EXPECT_EQ(userMatch.MapHmdAttrToSiAttr(wxT("userId")), wxT("userId"));
}

// On this host itself (no fixture root): root is among the users, this test
// process among the processes, and a socket it listens on among the ports
// with this process as owner.
TEST_F(HmdScanner, LiveHostScansFindThemselves)
{
    // An empty root makes the host queries read this machine rather than the fixture tree.
    dom.Set(CHostMetaDataIntegrityScanThread::s_RootSetting, wxString());
    StoreRule(kRule);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    // The zeroed address leaves sin_port 0, so bind picks a free port; getsockname then reads back
    // which one.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // readlink does not add a terminating NUL. The zeroed buffer and the size - 1 limit keep exe
    // terminated.
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);

    Scan(S::ScanBaseline, "User");
    const std::vector<std::string> users = Keys("User");
    EXPECT_NE(std::find(users.begin(), users.end(), "root"), users.end());

    Scan(S::ScanBaseline, "Process");
    bool self = false;
    for (const std::string& row : Current("Process"))
        if (row.compare(0, strlen(exe) + 1, std::string(exe) + "|") == 0) self = true;
    EXPECT_TRUE(self) << exe;

    Scan(S::ScanBaseline, "Port");
    // sin_port is in network byte order; ntohs gives the number as it appears in the port key.
    const std::string key = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    bool found = false;
    for (const std::string& row : Current("Port"))
        if (row.compare(0, key.size() + 1, key + "|") == 0) {
            found = true;
            // The port row must name this binary as the owning process's path.
            EXPECT_NE(row.find("path=" + std::string(exe)), std::string::npos) << row;
        }
    EXPECT_TRUE(found) << key;
    // Closed only after the port scan, so the socket is listening during every scan above.
    close(listener);
}

// End-to-end runs of the built orv-agent on real trees in temp directories:
// init then check (unchanged and with changes, table and JSON, both event
// modes) against an oracle of the changes made; run stopped with SIGTERM in
// the middle of a baseline and started again; init killed with SIGKILL at two
// moments and run again; SIGHUP after a rule change; CEF to a UDP listener;
// the delivery state across restarts. Results are compared with an
// uninterrupted baseline of the same tree through dump-baseline.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <set>

#include "tests/agent/AgentProcess.h"

namespace {

using namespace std::chrono_literals;
using OrvTest::AgentProcess;
using OrvTest::AgentResult;
using OrvTest::RunAgent;
using OrvTest::TempDir;
using OrvTest::WaitFor;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The value of a top-level string field of one of the agent's JSON lines.
std::string Field(const std::string& line, const std::string& name)
{
    const std::string probe = "\"" + name + "\":\"";
    size_t at = line.find(probe);
    if (at == std::string::npos) return "";
    at += probe.size();
    std::string value;
    for (size_t i = at; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
    }
    return value;
}

long long CountRows(const std::string& dbPath, const char* sql)
{
    sqlite3* db = nullptr;
    long long count = -1;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

bool Execute(const std::string& dbPath, const std::string& sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(dbPath.c_str(), &db) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, 2000);
        ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return ok;
}

class AgentScan : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        mkdir((dir / "out").c_str(), 0700);
        mkdir((dir / "tree").c_str(), 0700);
        mkdir((dir / "tree/sub").c_str(), 0700);
        mkdir((dir / "other").c_str(), 0700);
        OrvTest::WriteFile(dir / "tree/a.txt", "alpha\n");
        OrvTest::WriteFile(dir / "tree/b.txt", "bravo\n");
        OrvTest::WriteFile(dir / "tree/sub/c.txt", "charlie\n");
        OrvTest::WriteFile(dir / "other/o.txt", "oscar\n");
        WriteConfig(dir / "config.xml", 1, {"tree"});
    }

    // A configuration with one file rule per tree below the temp directory.
    void WriteConfig(const std::string& path, int eventMode, const std::vector<std::string>& trees,
                     int cpuLimit = 100)
    {
        std::string xml = "<SecurityConfiguration>\n<AgentConfiguration systemIntegrityEventMode=\"" +
                          std::to_string(eventMode) + "\" systemIntegrityCPULimit=\"" +
                          std::to_string(cpuLimit) +
                          "\" systemIntegrityFreeMbMin=\"1\" contentShortHandMapping=\"sha256\"/>\n"
                          "<IntegrityRules>\n";
        int id = 1;
        for (const std::string& tree : trees) {
            xml += "<IntegrityRule id=\"" + std::to_string(id) + "\" name=\"" + tree + "\" identifier=\"" +
                   std::to_string(1000 + id) + "\" severity=\"2\" hash=\"hash-" + tree +
                   "\">\n<FileSet base=\"" + dir.path() + "/" + tree +
                   "\"><Include key=\"**\"/><Attributes><size/><permissions/><owner/><lastModified/>"
                   "<sha256/></Attributes></FileSet>\n</IntegrityRule>\n";
            ++id;
        }
        xml += "</IntegrityRules>\n</SecurityConfiguration>\n";
        OrvTest::WriteFile(path, xml);
    }

    std::vector<std::string> Common(const std::string& work) const
    {
        return {"-c", dir / "config.xml", "-w", dir / work};
    }
    AgentResult Agent(const std::string& command, const std::string& work,
                      std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {command};
        if (command == "init" || command == "check" || command == "run") {
            for (const std::string& a : Common(work)) args.push_back(a);
        } else {
            args.push_back("-w");
            args.push_back(dir / work);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return RunAgent(args, dir / "out");
    }

    // The current baseline without ids and times: "Type;Key;Attributes" lines, sorted.
    std::vector<std::string> Baseline(const std::string& work)
    {
        AgentResult r = Agent("dump-baseline", work);
        EXPECT_EQ(0, r.exitCode) << r.err;
        std::vector<std::string> rows;
        for (const std::string& line : Lines(r.out)) {
            if (line.rfind("EntityId;", 0) == 0) continue;
            std::vector<std::string> fields;
            size_t start = 0;
            for (int i = 0; i < 6; ++i) {
                size_t end = line.find(';', start);
                fields.push_back(line.substr(start, end - start));
                start = end == std::string::npos ? line.size() : end + 1;
            }
            rows.push_back(fields[3] + ";" + fields[4] + ";" + line.substr(std::min(start, line.size())));
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Keys of the baseline, each once: one current version per key.
    void ExpectOneVersionPerKey(const std::vector<std::string>& rows)
    {
        std::set<std::string> keys;
        for (const std::string& row : rows) {
            std::string typeAndKey = row.substr(0, row.find(';', row.find(';') + 1));
            EXPECT_TRUE(keys.insert(typeAndKey).second) << "two current versions of " << typeAndKey;
        }
    }
    bool ScanOpen(const std::string& work)
    {
        AgentResult r = Agent("status", work, {"--json"});
        return r.out.find("\"scan\":\"idle\"") == std::string::npos;
    }

    TempDir dir;
};

TEST_F(AgentScan, InitThenCheckUnchangedExitsZero)
{
    AgentResult init = Agent("init", "work");
    ASSERT_EQ(0, init.exitCode) << init.err << init.out;
    EXPECT_NE(std::string::npos, init.out.find("Baseline completed")) << init.out;
    EXPECT_NE(std::string::npos, init.out.find("File                      3")) << init.out;
    AgentResult check = Agent("check", "work");
    EXPECT_EQ(0, check.exitCode) << check.err;
    EXPECT_EQ("No changes.\n", check.out);
    AgentResult json = Agent("check", "work", {"--json"});
    EXPECT_EQ(0, json.exitCode) << json.err;
    EXPECT_EQ("", json.out);
    EXPECT_EQ("", OrvTest::ReadFile(dir / "work/events.jsonl"));
}

struct ChangeCase
{
    const char* name;
    int eventMode;
    bool json;
    // -o -: the events as JSON lines on standard output (in the denormalized
    // mode the plugin writes them itself, and the check once counted none)
    bool toStdout = false;
};

class AgentScanChanges : public AgentScan, public ::testing::WithParamInterface<ChangeCase>
{
};

TEST_P(AgentScanChanges, CheckReportsExactlyTheChanges)
{
    const ChangeCase& c = GetParam();
    WriteConfig(dir / "config.xml", c.eventMode, {"tree"});
    ASSERT_EQ(0, Agent("init", "work").exitCode);
    // The oracle: what was done to the tree.
    OrvTest::WriteFile(dir / "tree/a.txt", "alpha, longer now\n");
    ASSERT_EQ(0, unlink((dir / "tree/b.txt").c_str()));
    OrvTest::WriteFile(dir / "tree/sub/d.txt", "delta, new\n");
    const std::set<std::string> expected = {"update " + (dir / "tree/a.txt"),
                                            "delete " + (dir / "tree/b.txt"),
                                            "create " + (dir / "tree/sub/d.txt")};

    std::vector<std::string> extra;
    if (c.json) extra.push_back("--json");
    if (c.toStdout) extra.insert(extra.end(), {"-o", "-"});
    AgentResult check = Agent("check", "work", extra);
    EXPECT_EQ(1, check.exitCode) << check.err;
    std::set<std::string> reported;
    std::vector<std::string> lines = Lines(check.out);
    if (c.toStdout && !c.json) {
        // The table goes to standard error: standard output stays JSON lines.
        EXPECT_NE(std::string::npos, check.err.find("CHANGE   TYPE")) << check.err;
        EXPECT_NE(std::string::npos, check.err.find("3 changes.")) << check.err;
    }
    if (c.json || c.toStdout) {
        for (const std::string& line : lines) {
            EXPECT_EQ("File", Field(line, "entityType")) << line;
            EXPECT_EQ("integrityMonitoring", Field(line, "eventType")) << line;
            reported.insert(Field(line, "operationType") + " " + Field(line, "key"));
        }
        EXPECT_EQ(3u, lines.size()) << check.out;
    } else {
        ASSERT_EQ(5u, lines.size()) << check.out;
        EXPECT_EQ(0u, lines[0].find("CHANGE")) << check.out;
        for (size_t i = 1; i + 1 < lines.size(); ++i) {
            std::string op = lines[i].substr(0, lines[i].find(' '));
            size_t keyAt = lines[i].find(dir.path());
            std::string key = lines[i].substr(keyAt, lines[i].find("  (", keyAt) - keyAt);
            reported.insert(op + " " + key);
            EXPECT_NE(std::string::npos, lines[i].find(" File ")) << lines[i];
            if (op == "update") {
                EXPECT_NE(std::string::npos, lines[i].find("sha256")) << lines[i];
            }
        }
        EXPECT_EQ("3 changes.", lines.back());
    }
    EXPECT_EQ(expected, reported) << check.out;
    if (!c.toStdout) {
        // The same events went to the events file, each once.
        std::set<std::string> delivered;
        for (const std::string& line : Lines(OrvTest::ReadFile(dir / "work/events.jsonl")))
            EXPECT_TRUE(delivered.insert(Field(line, "operationType") + " " + Field(line, "key")).second)
                << line;
        EXPECT_EQ(expected, delivered);
    }
    // Checked changes are the new baseline.
    AgentResult again = Agent("check", "work");
    EXPECT_EQ(0, again.exitCode) << again.out << again.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, AgentScanChanges,
                         ::testing::Values(ChangeCase{"normalizedTable", 1, false},
                                           ChangeCase{"normalizedJson", 1, true},
                                           ChangeCase{"denormalizedTable", 2, false},
                                           ChangeCase{"denormalizedJson", 2, true},
                                           ChangeCase{"normalizedTableEventsToStdout", 1, false, true},
                                           ChangeCase{"denormalizedTableEventsToStdout", 2, false, true},
                                           ChangeCase{"denormalizedJsonEventsToStdout", 2, true, true}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// A tree large enough that a baseline at a low CPU limit is still running
// when the test acts.
void MakeBigTree(const TempDir& dir, int files)
{
    mkdir((dir / "big").c_str(), 0700);
    for (int d = 0; d < files / 100; ++d) {
        std::string sub = dir / ("big/d" + std::to_string(d));
        mkdir(sub.c_str(), 0700);
        for (int f = 0; f < 100; ++f)
            OrvTest::WriteFile(sub + "/f" + std::to_string(f),
                               std::string(100 + f, static_cast<char>('a' + d % 26)));
    }
}

TEST_F(AgentScan, RunStoppedWithSigtermInTheBaselineResumes)
{
    MakeBigTree(dir, 3000);
    WriteConfig(dir / "config.xml", 1, {"big"}, 10);
    ASSERT_EQ(0, Agent("init", "reference").exitCode);
    const std::vector<std::string> reference = Baseline("reference");
    ASSERT_EQ(3000u, reference.size());

    const std::string db = dir / "work/im/si.db";
    {
        AgentProcess run({"run", "-c", dir / "config.xml", "-w", dir / "work"}, dir / "out");
        ASSERT_TRUE(WaitFor(
            [&] {
                return CountRows(db, "SELECT COUNT(*) FROM Entitys WHERE attributeHash<>zeroblob(20)") > 300;
            },
            120s));
        run.Signal(SIGTERM);
        ASSERT_TRUE(run.Wait(60s));
        EXPECT_EQ(0, run.Result().exitCode) << run.Result().err;
    }
    ASSERT_TRUE(ScanOpen("work")) << "the baseline completed before the stop; the test proves nothing";
    {
        AgentProcess run({"run", "-c", dir / "config.xml", "-w", dir / "work"}, dir / "out");
        ASSERT_TRUE(WaitFor([&] { return !ScanOpen("work"); }, 240s));
        run.Signal(SIGTERM);
        ASSERT_TRUE(run.Wait(60s));
        EXPECT_EQ(0, run.Result().exitCode) << run.Result().err;
    }
    const std::vector<std::string> resumed = Baseline("work");
    ExpectOneVersionPerKey(resumed);
    EXPECT_EQ(reference, resumed);
    EXPECT_EQ(0, Agent("check", "work").exitCode);
}

TEST_F(AgentScan, InitKilledAtTwoMomentsCompletesWhenRunAgain)
{
    MakeBigTree(dir, 3000);
    WriteConfig(dir / "config.xml", 1, {"big"}, 10);
    ASSERT_EQ(0, Agent("init", "reference").exitCode);
    const std::vector<std::string> reference = Baseline("reference");

    const std::string db = dir / "work/im/si.db";
    struct Moment
    {
        const char* name;
        std::function<bool()> reached;
    };
    const Moment moments[] = {
        {"as the scan starts", [&] { return CountRows(db, "SELECT COUNT(*) FROM Scans") > 0; }},
        {"in the middle of recording",
         [&] {
             return CountRows(db, "SELECT COUNT(*) FROM Entitys WHERE attributeHash<>zeroblob(20)") > 1500;
         }},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        AgentProcess init({"init", "-c", dir / "config.xml", "-w", dir / "work"}, dir / "out");
        ASSERT_TRUE(WaitFor(moment.reached, 120s)) << moment.name;
        init.Signal(SIGKILL);
        ASSERT_TRUE(init.Wait(30s));
        EXPECT_EQ(SIGKILL, init.Result().signal);
        EXPECT_TRUE(ScanOpen("work")) << moment.name << ": the baseline completed before the kill";
    }
    AgentResult init = Agent("init", "work");
    ASSERT_EQ(0, init.exitCode) << init.err;
    const std::vector<std::string> completed = Baseline("work");
    ExpectOneVersionPerKey(completed);
    EXPECT_EQ(reference, completed);
    AgentResult check = Agent("check", "work");
    EXPECT_EQ(0, check.exitCode) << check.out << check.err;
}

TEST_F(AgentScan, SighupAppliesARuleChange)
{
    AgentProcess run({"run", "-c", dir / "config.xml", "-w", dir / "work"}, dir / "out");
    const std::string state = dir / "work/agent/delivery.json";
    auto delivered = [&](const std::string& key) {
        AgentResult r = Agent("entities", "work");
        return r.out.find(key) != std::string::npos &&
               OrvTest::ReadFile(state).find("\"lastEntityId\":0,") == std::string::npos;
    };
    ASSERT_TRUE(WaitFor([&] { return !ScanOpen("work") && delivered(dir / "tree/a.txt"); }, 120s));
    EXPECT_FALSE(delivered(dir / "other/o.txt"));
    AgentResult status = Agent("status", "work", {"--json"});
    EXPECT_NE(std::string::npos,
              status.out.find("\"running\":true,\"pid\":" + std::to_string(run.Pid()) + ","))
        << status.out;
    WriteConfig(dir / "config.xml", 1, {"tree", "other"});
    run.Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return delivered(dir / "other/o.txt") && !ScanOpen("work"); }, 120s))
        << OrvTest::ReadFile(dir / "work/orv-agent.log");
    EXPECT_NE(std::string::npos,
              OrvTest::ReadFile(dir / "work/orv-agent.log").find("SIGHUP: configuration reloaded"));
    run.Signal(SIGTERM);
    ASSERT_TRUE(run.Wait(60s));
    EXPECT_EQ(0, run.Result().exitCode);
}

TEST_F(AgentScan, EventsReachAUdpSyslogListenerAsCef)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length));
    const std::string destination = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    ASSERT_EQ(0, Agent("init", "work").exitCode);
    OrvTest::WriteFile(dir / "tree/a.txt", "alpha, changed\n");
    AgentResult check = Agent("check", "work", {"--syslog", destination});
    EXPECT_EQ(1, check.exitCode) << check.err;

    std::string received;
    pollfd p{sock, POLLIN, 0};
    while (received.find("fname=" + (dir / "tree/a.txt")) == std::string::npos && poll(&p, 1, 10000) == 1) {
        char buffer[65536];
        ssize_t n = recv(sock, buffer, sizeof buffer, 0);
        if (n > 0) received.append(buffer, static_cast<size_t>(n)).append("\n");
    }
    close(sock);
    EXPECT_NE(std::string::npos, received.find("CEF:0|")) << received;
    EXPECT_NE(std::string::npos, received.find("|1001|tree|6|")) << received;
    EXPECT_NE(std::string::npos, received.find("act=updated")) << received;
    EXPECT_NE(std::string::npos, received.find("fname=" + (dir / "tree/a.txt"))) << received;
}

TEST_F(AgentScan, DeliveryStateSurvivesRestarts)
{
    const std::string events = dir / "work/events.jsonl";
    auto runUntil = [&](size_t lines) {
        AgentProcess run({"run", "-c", dir / "config.xml", "-w", dir / "work", "--interval", "1"},
                         dir / "out");
        // The agent is up once its lock names it; a SIGTERM from then on is
        // a clean stop, however early in its start.
        const std::string pid = std::to_string(run.Pid());
        bool reached = WaitFor(
            [&] {
                return OrvTest::ReadFile(dir / "work/orv-agent.lock").find(pid) != std::string::npos &&
                       Lines(OrvTest::ReadFile(events)).size() >= lines && !ScanOpen("work");
            },
            120s);
        run.Signal(SIGTERM);
        EXPECT_TRUE(run.Wait(60s));
        EXPECT_EQ(0, run.Result().exitCode) << run.Result().err;
        return reached;
    };
    ASSERT_EQ(0, Agent("init", "work").exitCode);
    OrvTest::WriteFile(dir / "tree/a.txt", "alpha 2\n");
    OrvTest::WriteFile(dir / "tree/e.txt", "echo\n");
    ASSERT_TRUE(runUntil(2));
    ASSERT_EQ(0, unlink((dir / "tree/b.txt").c_str()));
    ASSERT_TRUE(runUntil(3));
    // Once more with nothing new: nothing is delivered twice.
    ASSERT_TRUE(runUntil(3));
    std::multiset<std::string> delivered;
    std::set<std::string> ids;
    for (const std::string& line : Lines(OrvTest::ReadFile(events))) {
        delivered.insert(Field(line, "operationType") + " " + Field(line, "key"));
        EXPECT_TRUE(ids.insert(Field(line, "integrityEventId")).second) << line;
    }
    EXPECT_EQ((std::multiset<std::string>{"update " + (dir / "tree/a.txt"), "create " + (dir / "tree/e.txt"),
                                          "delete " + (dir / "tree/b.txt")}),
              delivered);
}

}  // namespace

// Hostile file names: each changed file is one row of the table, its key
// readable on one line (control characters escaped), and one JSON line.
// A scan the plugin closes after its scanner failed six times in a row is
// not a completed baseline or check: both say so and exit 5. The failure is
// real: the open scan's subscan has a step no scanner knows.
TEST_F(AgentScan, ScanGivenUpAfterFailuresIsNoSuccess)
{
    ASSERT_EQ(0, Agent("init", "work").exitCode);
    OrvTest::WriteFile(dir / "tree/a.txt", "alpha, changed\n");
    struct Case
    {
        const char* command;
        int incremental;
        const char* message;
    } const cases[] = {{"init", 0, "orv-agent: baseline not completed: "},
                       {"check", 1, "orv-agent: check not completed: "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(Execute(dir / "work/im/si.db",
                            "INSERT INTO Scans (startTime, startingHighestExistingEntityId, incrementalScan) "
                            "VALUES (strftime('%s','now')*1000, (SELECT ifnull(max(entityId),0)+1 FROM "
                            "Entitys), " +
                                std::to_string(c.incremental) +
                                ");"
                                "INSERT INTO Subscans (scanId, entityType, scanStep) VALUES "
                                "(last_insert_rowid(), 'File', 123456);"));
        AgentResult r = Agent(c.command, "work");
        EXPECT_EQ(5, r.exitCode) << c.command << ": " << r.out << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("Baseline completed")) << c.command << ": " << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("No changes")) << c.command << ": " << r.out;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.command << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find("failed 6 times in a row")) << c.command << ": " << r.err;
    }
    // Nothing is broken for good: the next check scans and reports the change.
    AgentResult check = Agent("check", "work");
    EXPECT_EQ(1, check.exitCode) << check.out << check.err;
    EXPECT_NE(std::string::npos, check.out.find("update   File              " + (dir / "tree/a.txt")))
        << check.out;
}

// si.db that refuses the controller's writes (here a trigger; a full or
// read-only file system, a damaged file) ends init and check with the error
// and exit 5 instead of leaving them waiting for a scan that never starts;
// once the cause is gone the next check works.
TEST_F(AgentScan, DatabaseThatKeepsFailingEndsTheCommandWithTheError)
{
    ASSERT_EQ(0, Agent("init", "work").exitCode);
    OrvTest::WriteFile(dir / "tree/a.txt", "alpha, changed\n");
    ASSERT_TRUE(Execute(dir / "work/im/si.db",
                        "CREATE TRIGGER refuse BEFORE INSERT ON Scans BEGIN "
                        "SELECT RAISE(ABORT, 'scans refused by the test'); END;"));
    for (const char* command : {"init", "check"}) {
        SCOPED_TRACE(command);
        AgentProcess agent({command, "-c", dir / "config.xml", "-w", dir / "work"}, dir / "out");
        ASSERT_TRUE(agent.Wait(120s)) << command << ": still waiting";
        EXPECT_EQ(5, agent.Result().exitCode) << agent.Result().out << agent.Result().err;
        EXPECT_NE(std::string::npos,
                  agent.Result().err.find("passes in a row failed on the integrity database"))
            << agent.Result().err;
        EXPECT_NE(std::string::npos, agent.Result().err.find("scans refused by the test"))
            << agent.Result().err;
    }
    ASSERT_TRUE(Execute(dir / "work/im/si.db", "DROP TRIGGER refuse;"));
    AgentResult check = Agent("check", "work");
    EXPECT_EQ(1, check.exitCode) << check.out << check.err;
    EXPECT_NE(std::string::npos, check.out.find("update   File              " + (dir / "tree/a.txt")))
        << check.out;
}

// Sets that ask for on-change monitoring while real-time monitoring is off
// (not allowed by the configuration, or --no-realtime), or whose rule does not
// allow it, are not watched: run says so in its log, with the reason, instead
// of leaving the user to find out from changes that come an hour late.
TEST_F(AgentScan, RunWarnsWhenOnChangeSetsGetNoRealtimeMonitoring)
{
    struct Case
    {
        const char* name;
        bool onChangeSet, allowed, ruleAllows;
        std::vector<std::string> extra;
        const char* warning;      // real-time monitoring off; nullptr: no such warning
        const char* ruleWarning;  // the rule does not allow it; nullptr: none
    } const cases[] = {
        {"not allowed", true, false, true, {}, "does not set systemIntegrityAllowOnChange=\"true\"", nullptr},
        {"turned off on the command line",
         true,
         true,
         true,
         {"--no-realtime"},
         "turned off with --no-realtime",
         nullptr},
        {"allowed", true, true, true, {}, nullptr, nullptr},
        {"the rule does not allow it", true, true, false, {}, nullptr, "'tree' (id 1)"},
        {"no on-change set", false, false, false, {}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string xml = OrvTest::ReadFile(dir / "config.xml");
        if (c.onChangeSet) xml.replace(xml.find("<FileSet "), 9, "<FileSet onChange=\"true\" ");
        if (c.ruleAllows)
            xml.replace(xml.find("<IntegrityRule "), 15, "<IntegrityRule allowOnChange=\"true\" ");
        if (c.allowed)
            xml.replace(xml.find("<AgentConfiguration "), 20,
                        "<AgentConfiguration systemIntegrityAllowOnChange=\"true\" ");
        const std::string work = std::string("work-") + std::to_string(&c - cases);
        OrvTest::WriteFile(dir / (work + ".xml"), xml);
        std::vector<std::string> args = {"run", "-c", dir / (work + ".xml"), "-w", dir / work};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        AgentProcess run(args, dir / "out");
        const std::string log = dir / (work + "/orv-agent.log");
        ASSERT_TRUE(
            WaitFor([&] { return OrvTest::ReadFile(log).find("running on ") != std::string::npos; }, 60s));
        run.Signal(SIGTERM);
        ASSERT_TRUE(run.Wait(60s));
        const std::string text = OrvTest::ReadFile(log);
        const size_t at = text.find("for on-change monitoring, but real-time monitoring is off");
        const size_t one = text.find("asks for on-change monitoring, but real-time monitoring is off");
        if (c.warning) {
            EXPECT_NE(one, std::string::npos) << text;
            EXPECT_NE(text.find(c.warning), std::string::npos) << text;
        } else {
            EXPECT_EQ(one, std::string::npos) << text;
            EXPECT_EQ(at, std::string::npos) << text;
        }
        const size_t rule = text.find("rules whose sets ask for on-change monitoring do not allow it");
        if (c.ruleWarning) {
            ASSERT_NE(rule, std::string::npos) << text;
            EXPECT_NE(text.find(c.ruleWarning, rule), std::string::npos) << text;
        } else {
            EXPECT_EQ(rule, std::string::npos) << text;
        }
    }
}

// On a terminal, init shows its progress on one rewritten line, also while
// it delivers a baseline large enough to take more than a second (as long as
// its scan), instead of a silent pause; the line is cleared at the end.
TEST_F(AgentScan, InitOnATerminalShowsTheDeliveryProgress)
{
    MakeBigTree(dir, 60000);  // delivered in about 3 s here
    WriteConfig(dir / "config.xml", 1, {"big"});
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0) << strerror(errno);
    if (pid == 0) OrvTest::ExecAgent({"init", "-c", dir / "config.xml", "-w", dir / "work"});
    // Everything the agent writes to the terminal, until it closes it.
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    for (;;) {
        pollfd p = {master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) break;
        if (poll(&p, 1, 1000) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the agent has ended
        screen.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    ASSERT_TRUE(WIFEXITED(status)) << screen;
    EXPECT_EQ(0, WEXITSTATUS(status)) << screen;
    EXPECT_NE(std::string::npos, screen.find("\rbaseline: delivering, ")) << screen;
    EXPECT_NE(std::string::npos, screen.find("\r\x1b[K")) << screen;
    EXPECT_NE(std::string::npos, screen.find("Baseline completed")) << screen;
}

// A disk below the configured minimum suspends scanning: init and check do
// not wait for ever for a scan that cannot go on, they say why and exit 5;
// the open scan resumes once there is space (here: a lower minimum).
TEST_F(AgentScan, LowDiskSpaceEndsInitAndCheckWithTheReason)
{
    // The controller checks the disk while its scanners run, at its next
    // pass (15 s): the scan of this tree at a small CPU share takes longer.
    MakeBigTree(dir, 12000);
    WriteConfig(dir / "config.xml", 1, {"big"}, 5);
    std::string low = OrvTest::ReadFile(dir / "config.xml");
    const std::string minimum = "systemIntegrityFreeMbMin=\"1\"";
    ASSERT_NE(std::string::npos, low.find(minimum));
    low.replace(low.find(minimum), minimum.size(), "systemIntegrityFreeMbMin=\"2000000000\"");
    OrvTest::WriteFile(dir / "config.xml", low);
    for (const char* command : {"init", "check"}) {
        SCOPED_TRACE(command);
        AgentProcess agent({command, "-c", dir / "config.xml", "-w", dir / "work"}, dir / "out");
        ASSERT_TRUE(agent.Wait(120s)) << command << ": still waiting for the suspended scan";
        EXPECT_EQ(5, agent.Result().exitCode) << agent.Result().out << agent.Result().err;
        EXPECT_NE(std::string::npos, agent.Result().err.find("scanning is suspended: "))
            << agent.Result().err;
        EXPECT_NE(std::string::npos, agent.Result().err.find("the minimum (systemIntegrityFreeMbMin) is "
                                                             "2000000000 MB"))
            << agent.Result().err;
        EXPECT_TRUE(ScanOpen("work")) << command << ": the scan completed before the disk was checked";
    }
    WriteConfig(dir / "config.xml", 1, {"big"});
    AgentResult init = Agent("init", "work");
    EXPECT_EQ(0, init.exitCode) << init.out << init.err;
    EXPECT_EQ(12000u, Baseline("work").size());
}

// A check after the rules changed first records the baseline of the changed
// rules, which gives no events: the user is told, not left to think that the
// new rule's files were compared.
TEST_F(AgentScan, CheckAfterARuleChangeSaysTheNewRulesGotABaseline)
{
    ASSERT_EQ(0, Agent("init", "work").exitCode);
    WriteConfig(dir / "config.xml", 1, {"tree", "other"});
    AgentResult check = Agent("check", "work");
    EXPECT_EQ(0, check.exitCode) << check.out << check.err;
    EXPECT_EQ("No changes.\n", check.out);
    EXPECT_EQ(
        "orv-agent: note: a baseline was recorded before the check (new or changed rules, or an interrupted "
        "baseline): what it covers gives no events; later checks compare with it\n",
        check.err);
    AgentResult entities = Agent("entities", "work");
    EXPECT_NE(std::string::npos, entities.out.find(dir / "other/o.txt")) << entities.out;
    // Unchanged rules: no note.
    AgentResult again = Agent("check", "work");
    EXPECT_EQ(0, again.exitCode);
    EXPECT_EQ("", again.err);
}

// A second init replaces the baseline: the events table shows each of its
// range markers with the entity versions it retired, not as a blank row.
TEST_F(AgentScan, EventsNameTheVersionsAReplacedBaselineRetired)
{
    ASSERT_EQ(0, Agent("init", "work").exitCode);
    ASSERT_EQ(0, Agent("init", "work").exitCode);
    AgentResult events = Agent("events", "work");
    EXPECT_EQ(0, events.exitCode) << events.err;
    size_t markers = 0;
    for (const std::string& line : Lines(events.out)) {
        if (line.find(" replaced ") == std::string::npos) continue;
        ++markers;
        EXPECT_NE(std::string::npos, line.find(" (replaced by a baseline: entity versions ")) << line;
    }
    EXPECT_GE(markers, 1u) << events.out;
}

// A work directory inside a scanned tree is not part of the baseline: the
// agent's own database, log and events change at every run and would be
// reported by every check. A symbolic link to it is not followed into it
// either.
TEST_F(AgentScan, TheWorkDirectoryInsideAScannedTreeIsNotScanned)
{
    std::string xml = OrvTest::ReadFile(dir / "config.xml");
    xml.replace(xml.find("<FileSet base"), 0,
                "<DirectorySet base=\"" + (dir / "tree") + "\"><Include key=\"**/\"/></DirectorySet>");
    xml.replace(xml.find("<FileSet base"), std::string("<FileSet").size(), "<FileSet followLinks=\"true\"");
    OrvTest::WriteFile(dir / "config.xml", xml);
    ASSERT_EQ(0, symlink("work", (dir / "tree/work-link").c_str()));
    AgentResult init = RunAgent({"init", "-c", dir / "config.xml", "-w", dir / "tree/work"}, dir / "out");
    ASSERT_EQ(0, init.exitCode) << init.err;
    AgentResult entities = RunAgent({"entities", "-w", dir / "tree/work"}, dir / "out");
    EXPECT_EQ(std::string::npos, entities.out.find(dir / "tree/work")) << entities.out;
    EXPECT_NE(std::string::npos, entities.out.find(dir / "tree/sub/c.txt")) << entities.out;
    EXPECT_NE(std::string::npos, entities.out.find("Directory         " + (dir / "tree/sub\n")))
        << entities.out;
    for (int i = 0; i < 2; ++i) {
        AgentResult check =
            RunAgent({"check", "-c", dir / "config.xml", "-w", dir / "tree/work"}, dir / "out");
        EXPECT_EQ(0, check.exitCode) << i << ": " << check.out << check.err;
        EXPECT_EQ("No changes.\n", check.out) << i;
    }
    // The rest of the tree is still watched.
    OrvTest::WriteFile(dir / "tree/sub/c.txt", "charlie, changed\n");
    AgentResult check = RunAgent({"check", "-c", dir / "config.xml", "-w", dir / "tree/work"}, dir / "out");
    EXPECT_EQ(1, check.exitCode) << check.out << check.err;
    EXPECT_NE(std::string::npos, check.out.find("update   File              " + (dir / "tree/sub/c.txt")))
        << check.out;
}

TEST_F(AgentScan, HostileNamesAreOneRowEach)
{
    struct Name
    {
        std::string onDisk;
        std::string shown;  // as the table shows it
    } const names[] = {
        {"new\nline", "new\\nline"},
        {"tab\there", "tab\\there"},
        {"100%_x", "100%_x"},
        {"back\\slash", "back\\slash"},
        {"q'\"uote", "q'\"uote"},
        {"-dash", "-dash"},
        {"sp ace", "sp ace"},
        {std::string(255, 'n'), std::string(255, 'n')},
        {"bad\xff\xfe", "bad\\xFF\\xFE"},  // bytes that are no UTF-8, as in a C string
    };
    for (const Name& n : names) OrvTest::WriteFile(dir / ("tree/" + n.onDisk), "before\n");
    ASSERT_EQ(0, Agent("init", "work").exitCode);
    for (const Name& n : names) OrvTest::WriteFile(dir / ("tree/" + n.onDisk), "after, longer\n");

    AgentResult table = Agent("check", "work");
    EXPECT_EQ(1, table.exitCode) << table.err;
    const std::vector<std::string> lines = Lines(table.out);
    ASSERT_EQ(std::size(names) + 2, lines.size()) << table.out;
    for (const Name& n : names) {
        const std::string key = dir / ("tree/" + n.shown);
        size_t rows = 0;
        for (const std::string& line : lines) {
            const size_t at = line.find(key);
            rows += at != std::string::npos && line.compare(at + key.size(), 3, "  (") == 0 ? 1 : 0;
        }
        EXPECT_EQ(1u, rows) << n.shown << "\n" << table.out;
    }
    // The same changes once more, as JSON lines.
    for (const Name& n : names) OrvTest::WriteFile(dir / ("tree/" + n.onDisk), "after again, longer\n");
    AgentResult json = Agent("check", "work", {"--json"});
    EXPECT_EQ(1, json.exitCode) << json.err;
    EXPECT_EQ(std::size(names), Lines(json.out).size()) << json.out;
}

// Real-time monitoring end to end through the built "orv-agent run", with
// the fanotify and the inotify backend, on real trees in temp directories:
// create, modify, chmod, rename (a file, and a directory with files below it),
// delete, each delivered once as a JSON line with the right change, key and,
// with fanotify, the user and process that made it; a rename to an unwatched
// place is a delete; "%" and "_" in a renamed directory's name touch no
// sibling; changes to a path the plugin cached as unwatched stop reaching the
// on-change object; a forced overflow leads to an incremental scan that
// reports the changes the monitor dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/agent/AgentProcess.h"

namespace {

using namespace std::chrono_literals;
using OrvTest::AgentProcess;
using OrvTest::AgentResult;
using OrvTest::RunAgent;
using OrvTest::WaitFor;

// Empty lines are dropped, so "a\n\nb" gives "a" and "b"; a last line without a newline is kept.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A top-level string or number field of a JSON line ("" when absent).
std::string Field(const std::string& line, const std::string& name)
{
    // Keeping both quotes and the colon stops a name from matching the tail of a longer one, but
    // the first match anywhere wins, nested objects included, so only names that occur once in the
    // line give a reliable answer.
    const std::string probe = "\"" + name + "\":";
    size_t at = line.find(probe);
    if (at == std::string::npos) return "";
    at += probe.size();
    std::string value;
    if (at < line.size() && line[at] == '"') {
        for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
            // A backslash is dropped and the next character kept as it is: \" yields a quote,
            // while \n yields the letter n, not a newline.
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        return value;
    }
    while (at < line.size() && line[at] != ',' && line[at] != '}') value += line[at++];
    return value;
}

std::string SelfExe()
{
    char buffer[4096];
    // readlink does not terminate the buffer, so the string is built from the length it returns; a
    // failure gives an empty path.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string exe = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    // a test binary rebuilt while it runs is shown as deleted; the monitor drops the mark
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return exe;
}

std::string SelfUser()
{
    struct passwd* pw = getpwuid(geteuid());
    // Falls back to the numeric effective uid when the passwd lookup finds no entry.
    return pw ? pw->pw_name : std::to_string(geteuid());
}

void Write(const std::string& path, const std::string& text)
{
    // O_APPEND with O_CREAT lets one helper serve both create and modify: an existing file grows,
    // a missing one is made with mode 0644 less the umask.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A failing ASSERT here returns only from Write, not from the calling test.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
}

// Each test runs once per backend named by the parameter, "fanotify" or "inotify", against a fresh
// temporary directory holding the watched tree, the configuration and the agent's work directory
// "work".
class RealtimeAgent : public ::testing::TestWithParam<std::string>
{
  protected:
    void SetUp() override
    {
        if (GetParam() == "fanotify") {
            // as the monitor uses it: directory-entry events on a file-system mark
            int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC, O_RDONLY);
            if (fd < 0) GTEST_SKIP() << "fanotify is not available here: " << strerror(errno);
            const int marked = fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE | FAN_ONDIR,
                                             AT_FDCWD, dir.path().c_str());
            // errno is saved first because close could overwrite it before the skip message is
            // built.
            const int error = errno;
            close(fd);
            if (marked != 0) GTEST_SKIP() << "fanotify cannot mark this file system: " << strerror(error);
        }
        // p%_q and pzzq are siblings chosen so that, with % and _ read as LIKE wildcards, the
        // first name matches the second; tree/junk is excluded by the rules and "other" lies
        // outside every rule.
        for (const char* d : {"out", "tree", "tree/sub", "tree/dir", "tree/dir/y", "tree/junk", "tree/p%_q",
                              "tree/pzzq", "other"})
            ASSERT_EQ(0, mkdir((dir / d).c_str(), 0755)) << d;
        for (const char* f : {"tree/a.txt", "tree/b.txt", "tree/sub/c.txt", "tree/dir/x.txt",
                              "tree/dir/y/z.txt", "tree/p%_q/f.txt", "tree/pzzq/g.txt", "tree/gone.txt"})
            OrvTest::WriteFile(dir / f, std::string(f) + "\n");
        WriteConfig();
    }

    // File and directory sets on "tree" (both real-time), except "junk" below it.
    // allowOnChange: the configuration's switch for on-change monitoring;
    // quietMs: its quiet time.
    void WriteConfig(const std::string& treeName = "tree", const std::string& hash = "h1",
                     bool allowOnChange = true, int quietMs = 200)
    {
        const std::string tree = dir / treeName;
        OrvTest::WriteFile(
            dir / "config.xml",
            "<SecurityConfiguration>\n"
            "<AgentConfiguration systemIntegrityEventMode=\"1\" systemIntegrityFreeMbMin=\"1\" "
            "contentShortHandMapping=\"sha256\" systemIntegrityAllowOnChange=\"" +
                std::string(allowOnChange ? "true" : "false") + "\" systemIntegrityOnchangeBackoffMinMS=\"" +
                std::to_string(quietMs) +
                "\" systemIntegrityOnchangeBackoffMaxMS=\"1000\"/>\n"
                "<IntegrityRules>\n"
                "<IntegrityRule id=\"1\" name=\"tree\" identifier=\"1001\" severity=\"2\" hash=\"" +
                hash +
                "\" "
                "allowOnChange=\"true\">\n"
                "<FileSet base=\"" +
                tree +
                "\" onChange=\"true\"><Include key=\"**\"/><Exclude key=\"junk/**\"/>"
                "<Attributes><size/><permissions/><owner/><sha256/></Attributes></FileSet>\n"
                "<DirectorySet base=\"" +
                tree +
                "\" onChange=\"true\"><Include key=\"**\"/><Exclude key=\"junk/**\"/>"
                "<Attributes><permissions/></Attributes></DirectorySet>\n"
                "</IntegrityRule>\n</IntegrityRules>\n</SecurityConfiguration>\n");
    }

    std::vector<std::string> Args(const std::string& command, std::vector<std::string> extra = {})
    {
        // Every command gets the configuration and the work directory; only "run" takes
        // --realtime-backend, and the extra arguments go last.
        std::vector<std::string> args = {command, "-c", dir / "config.xml", "-w", dir / "work"};
        if (command == "run") {
            args.push_back("--realtime-backend");
            args.push_back(GetParam());
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // The agent runs with its monitor on and no scan open or pending.
    bool Ready(AgentProcess& agent)
    {
        return WaitFor(
            [&] {
                // The pid must be this agent's, so a state file left by another process does not
                // count, and the backend must be the one asked for; only then is the status polled
                // for an idle scan and an empty list of pending scans.
                const std::string state = OrvTest::ReadFile(dir / "work/agent/realtime.json");
                if (Field(state, "pid") != std::to_string(agent.Pid()) ||
                    Field(state, "backend") != GetParam())
                    return false;
                AgentResult r = RunAgent({"status", "-w", dir / "work", "--json"}, dir / "out/status");
                return r.out.find("\"scan\":\"idle\"") != std::string::npos &&
                       r.out.find("\"pendingScans\":[]") != std::string::npos;
            },
            120s);
    }

    // No scan open or pending.
    bool Idle()
    {
        return WaitFor(
            [&] {
                AgentResult r = RunAgent({"status", "-w", dir / "work", "--json"}, dir / "out/status");
                return r.out.find("\"scan\":\"idle\"") != std::string::npos &&
                       r.out.find("\"pendingScans\":[]") != std::string::npos;
            },
            120s);
    }
    // The running agent's status shows no real-time monitor.
    bool MonitorOff()
    {
        return WaitFor(
            [&] {
                AgentResult r = RunAgent({"status", "-w", dir / "work", "--json"}, dir / "out/status");
                // Three signs must agree: the agent runs, the JSON status has no "realtime" member
                // and the state file names no backend (Field gives "" when the member is absent or
                // the file is empty).
                return r.out.find("\"running\":true") != std::string::npos &&
                       r.out.find("\"realtime\":") == std::string::npos && Field(State(), "backend").empty();
            },
            60s);
    }

    // Each call reads the whole events file again, so callers always see every line delivered so
    // far.
    std::vector<std::string> Events() const { return Lines(OrvTest::ReadFile(dir / "work/events.jsonl")); }
    // Lines with this change and key.
    std::vector<std::string> Matching(const std::string& operation, const std::string& key) const
    {
        std::vector<std::string> found;
        for (const std::string& line : Events())
            if (Field(line, "operationType") == operation && Field(line, "key") == key) found.push_back(line);
        return found;
    }
    bool Delivered(const std::string& operation, const std::string& key,
                   std::chrono::milliseconds deadline = 60s)
    {
        // Polls the events file until a matching line appears or the deadline, 60 s unless given,
        // passes.
        return WaitFor([&] { return !Matching(operation, key).empty(); }, deadline);
    }
    std::string State() const { return OrvTest::ReadFile(dir / "work/agent/realtime.json"); }
    // atoll gives 0 for a missing counter, so a baseline read before the counter exists is 0.
    long long StateCount(const std::string& name) const { return atoll(Field(State(), name).c_str()); }

    OrvTest::TempDir dir;
};

TEST_P(RealtimeAgent, EachChangeIsDeliveredOnceWithItsUserAndProcess)
{
    // The status polls in Ready and Idle run their commands with "out/status".
    ASSERT_EQ(0, RunAgent(Args("init"), dir / "out").exitCode);
    mkdir((dir / "out/status").c_str(), 0700);
    AgentProcess agent(Args("run"), dir / "out");
    ASSERT_TRUE(Ready(agent)) << OrvTest::ReadFile(dir / "work/orv-agent.log");
    const std::string t = dir / "tree";
    struct Case
    {
        const char* name;
        std::function<void()> action;
        std::vector<std::pair<std::string, std::string>> expected;  // operation, key
    };
    // Cases run in order on one tree and each waits for all its lines before the next acts, so
    // their events cannot interleave; "rename to an unwatched place" moves the a.txt that "modify"
    // already changed, and a directory rename must yield a rename for the directory and one for
    // each file and subdirectory below it.
    const Case cases[] = {
        {"create", [&] { Write(t + "/new.txt", "new\n"); }, {{"create", t + "/new.txt"}}},
        {"modify", [&] { Write(t + "/a.txt", "more\n"); }, {{"update", t + "/a.txt"}}},
        {"chmod",
         [&] { ASSERT_EQ(0, chmod((t + "/sub/c.txt").c_str(), 0600)); },
         {{"update", t + "/sub/c.txt"}}},
        {"rename a file",
         [&] { ASSERT_EQ(0, rename((t + "/b.txt").c_str(), (t + "/b2.txt").c_str())); },
         {{"rename", t + "/b.txt -> " + t + "/b2.txt"}}},
        {"rename a directory with files below it",
         [&] { ASSERT_EQ(0, rename((t + "/dir").c_str(), (t + "/dir2").c_str())); },
         {{"rename", t + "/dir -> " + t + "/dir2"},
          {"rename", t + "/dir/x.txt -> " + t + "/dir2/x.txt"},
          {"rename", t + "/dir/y -> " + t + "/dir2/y"},
          {"rename", t + "/dir/y/z.txt -> " + t + "/dir2/y/z.txt"}}},
        {"rename a directory named with % and _",
         [&] { ASSERT_EQ(0, rename((t + "/p%_q").c_str(), (t + "/r%_s").c_str())); },
         {{"rename", t + "/p%_q -> " + t + "/r%_s"}, {"rename", t + "/p%_q/f.txt -> " + t + "/r%_s/f.txt"}}},
        {"delete", [&] { ASSERT_EQ(0, unlink((t + "/gone.txt").c_str())); }, {{"delete", t + "/gone.txt"}}},
        {"rename to an unwatched place",
         [&] { ASSERT_EQ(0, rename((t + "/a.txt").c_str(), (dir / "other/a.txt").c_str())); },
         {{"delete", t + "/a.txt"}}},
    };
    for (const Case& c : cases) {
        c.action();
        for (const auto& e : c.expected) {
            // Delivered polls events.jsonl for up to 60 s for a line with this exact change and
            // key.
            ASSERT_TRUE(Delivered(e.first, e.second))
                << c.name << ": no " << e.first << " " << e.second << "\n"
                << OrvTest::ReadFile(dir / "work/events.jsonl");
        }
    }
    // A last change goes through the same pipeline after all of them: once it
    // is delivered, so would be any repeat of theirs.
    Write(t + "/zz-last.txt", "last\n");
    ASSERT_TRUE(Delivered("create", t + "/zz-last.txt"));
    // each change once, nothing for the sibling of "p%_q"
    for (const Case& c : cases)
        for (const auto& e : c.expected) {
            const std::vector<std::string> lines = Matching(e.first, e.second);
            // Exactly one line per expected change: a repeat from any case would have shown up
            // before zz-last.txt's create.
            ASSERT_EQ(1u, lines.size()) << c.name << ": " << e.first << " " << e.second;
            const std::string& line = lines[0];
            if (GetParam() == "fanotify") {
                EXPECT_EQ(SelfUser(), Field(line, "user")) << c.name << ": " << line;
                // With fanotify the process is written as the executable's path, a slash and the
                // pid; the test process itself made every change, so its own exe and pid are
                // expected.
                EXPECT_EQ(SelfExe() + "/" + std::to_string(getpid()), Field(line, "processName"))
                    << c.name << ": " << line;
            }
            if (e.first == "rename") {
                // the version moves with its attributes
                const size_t was = line.find("\"wasAttributes\":"), is = line.find("\"isAttributes\":");
                ASSERT_NE(std::string::npos, was) << line;
                ASSERT_NE(std::string::npos, is) << line;
                // Offsets 16 and 15 are the lengths of "wasAttributes": and "isAttributes": with
                // quotes and colon; wasText stops before the comma ahead of isAttributes and
                // isText before the last brace, so this assumes isAttributes follows wasAttributes
                // and closes the line.
                const std::string wasText = line.substr(was + 16, is - was - 17);
                const std::string isText = line.substr(is + 15, line.rfind('}') - is - 15);
                EXPECT_EQ(wasText, isText) << c.name << ": " << line;
            }
        }
    // No line may name pzzq, the sibling a wildcard reading of p%_q would hit.
    for (const std::string& line : Events()) EXPECT_EQ(std::string::npos, line.find("pzzq")) << line;
    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Wait(60s));
    EXPECT_EQ(0, agent.Result().exitCode);
    // After the agent stopped, the entity list must still hold pzzq's file, hold f.txt under its
    // new directory name and none under the old one.
    AgentResult entities = RunAgent({"entities", "-w", dir / "work"}, dir / "out");
    EXPECT_NE(std::string::npos, entities.out.find(t + "/pzzq/g.txt")) << entities.out;
    EXPECT_NE(std::string::npos, entities.out.find(t + "/r%_s/f.txt")) << entities.out;
    EXPECT_EQ(std::string::npos, entities.out.find(t + "/p%_q/f.txt")) << entities.out;
}

TEST_P(RealtimeAgent, PathsCachedAsUnwatchedNoLongerReachTheOnChangeObject)
{
    ASSERT_EQ(0, RunAgent(Args("init"), dir / "out").exitCode);
    mkdir((dir / "out/status").c_str(), 0700);
    AgentProcess agent(Args("run"), dir / "out");
    ASSERT_TRUE(Ready(agent)) << OrvTest::ReadFile(dir / "work/orv-agent.log");
    const std::string junk = dir / "tree/junk/a.log";
    Write(junk, "first\n");
    ASSERT_TRUE(WaitFor([&] { return Field(State(), "exclusions").find("a.log") != std::string::npos; }, 30s))
        << State();
    // The counter before the burst, so only notifications from here on are compared.
    const long long notified = StateCount("notified");
    for (int i = 0; i < 20; ++i) Write(junk, "again\n");
    Write(dir / "tree/seen.txt", "seen\n");
    ASSERT_TRUE(Delivered("create", dir / "tree/seen.txt"));
    // The monitor reads in order: once seen.txt's create is counted, the
    // twenty writes before it are too, as dropped.
    ASSERT_TRUE(WaitFor([&] { return StateCount("notified") > notified; }, 20s)) << State();
    // seen.txt's create (its write folded into it, or not); none of the twenty
    EXPECT_LE(StateCount("notified") - notified, 2) << State();
    for (const std::string& line : Events()) EXPECT_EQ(std::string::npos, line.find("/junk/")) << line;
    // status shows the monitor of the running agent
    AgentResult status = RunAgent({"status", "-w", dir / "work"}, dir / "out/status");
    // The plain status line reads "Real-time monitor:" followed by two spaces, the backend and a
    // comma.
    EXPECT_NE(std::string::npos, status.out.find("Real-time monitor:  " + GetParam() + ",")) << status.out;
    status = RunAgent({"status", "-w", dir / "work", "--json"}, dir / "out/status");
    EXPECT_NE(std::string::npos, status.out.find("\"realtime\":{\"backend\":\"" + GetParam() + "\""))
        << status.out;
}

TEST_P(RealtimeAgent, OverflowLeadsToAnIncrementalScanThatReportsTheMissedChanges)
{
    ASSERT_EQ(0, RunAgent(Args("init"), dir / "out").exitCode);
    mkdir((dir / "out/status").c_str(), 0700);
    // one notification may wait for the on-change object: a burst overflows
    AgentProcess agent(Args("run", {"--set", "agent.realtime.queueLimit=1"}), dir / "out");
    ASSERT_TRUE(Ready(agent)) << OrvTest::ReadFile(dir / "work/orv-agent.log");
    std::vector<std::string> made;
    // Two hundred empty files are created back to back, far more than a queue of one can hold.
    for (int i = 0; i < 200; ++i) {
        made.push_back(dir / ("tree/burst-" + std::to_string(i) + ".txt"));
        int fd = open(made.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    ASSERT_TRUE(WaitFor([&] { return StateCount("overflows") > 0; }, 30s)) << State();
    // Every path must still be delivered and only once: the creates the monitor passed on and
    // those the following incremental scan finds must together cover all 200 with no repeat.
    for (const std::string& path : made) ASSERT_TRUE(Delivered("create", path)) << path;
    for (const std::string& path : made) EXPECT_EQ(1u, Matching("create", path).size()) << path;
    // The agent's log must record that changes were missed.
    EXPECT_NE(std::string::npos, OrvTest::ReadFile(dir / "work/orv-agent.log").find("changes were missed"));
}

TEST_P(RealtimeAgent, NewRulesMoveTheMonitorToTheirDirectories)
{
    // tree2 exists before the agent starts, but no rule names it until the configuration is
    // rewritten.
    ASSERT_EQ(0, mkdir((dir / "tree2").c_str(), 0755));
    ASSERT_EQ(0, RunAgent(Args("init"), dir / "out").exitCode);
    mkdir((dir / "out/status").c_str(), 0700);
    AgentProcess agent(Args("run"), dir / "out");
    ASSERT_TRUE(Ready(agent)) << OrvTest::ReadFile(dir / "work/orv-agent.log");
    // The rewritten configuration points the rule at tree2 with hash h2 in place of tree; SIGHUP
    // then makes the running agent take it up.
    WriteConfig("tree2", "h2");
    agent.Signal(SIGHUP);
    // The state's directory list must hold tree2 alone, as a JSON array of one string.
    const std::string watched = "\"directories\":[\"" + dir / "tree2" + "\"]";
    ASSERT_TRUE(WaitFor([&] { return State().find(watched) != std::string::npos; }, 120s)) << State();
    // Waits again for an idle agent before late.txt is written.
    ASSERT_TRUE(Ready(agent));
    Write(dir / "tree2/late.txt", "late\n");
    ASSERT_TRUE(Delivered("create", dir / "tree2/late.txt")) << OrvTest::ReadFile(dir / "work/events.jsonl");
    if (GetParam() == "fanotify") {
        EXPECT_EQ(SelfUser(), Field(Matching("create", dir / "tree2/late.txt")[0], "user"));
    }
}

// SIGHUP applies the configuration's switch: a monitor that was off starts
// (a change then arrives through it, no incremental scan being due), and it
// stops again when the switch goes back to "false"; the changes made while it
// was off are found by a scan only.
TEST_P(RealtimeAgent, SighupTurnsTheMonitorOnAndOff)
{
    // The configuration forbids on-change monitoring, and --interval 86400 puts the next
    // incremental scan a day off, so within the test only the monitor can report a change.
    WriteConfig("tree", "h1", false);
    ASSERT_EQ(0, RunAgent(Args("init"), dir / "out").exitCode);
    mkdir((dir / "out/status").c_str(), 0700);
    AgentProcess agent(Args("run", {"--interval", "86400"}), dir / "out");
    ASSERT_TRUE(WaitFor(
        [&] {
            return OrvTest::ReadFile(dir / "work/orv-agent.log").find("real-time monitoring off") !=
                   std::string::npos;
        },
        60s))
        << OrvTest::ReadFile(dir / "work/orv-agent.log");
    ASSERT_TRUE(Idle());
    ASSERT_TRUE(MonitorOff()) << State();
    // Written while nothing watches the tree, so no line is expected for it.
    Write(dir / "tree/while-off.txt", "off\n");

    WriteConfig("tree", "h1", true);
    agent.Signal(SIGHUP);
    ASSERT_TRUE(Ready(agent)) << State() << OrvTest::ReadFile(dir / "work/orv-agent.log");
    AgentResult status = RunAgent({"status", "-w", dir / "work", "--json"}, dir / "out/status");
    EXPECT_NE(std::string::npos, status.out.find("\"realtime\":{\"backend\":\"" + GetParam() + "\""))
        << status.out;
    Write(dir / "tree/while-on.txt", "on\n");
    ASSERT_TRUE(Delivered("create", dir / "tree/while-on.txt"))
        << OrvTest::ReadFile(dir / "work/orv-agent.log");

    WriteConfig("tree", "h1", false);
    agent.Signal(SIGHUP);
    ASSERT_TRUE(MonitorOff()) << State() << OrvTest::ReadFile(dir / "work/orv-agent.log");
    Write(dir / "tree/off-again.txt", "off\n");
    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Wait(60s));
    EXPECT_EQ(0, agent.Result().exitCode);
    // nothing reported the changes made while the monitor was off: the next scan does
    EXPECT_TRUE(Matching("create", dir / "tree/while-off.txt").empty());
    EXPECT_TRUE(Matching("create", dir / "tree/off-again.txt").empty());
    EXPECT_EQ(1u, Matching("create", dir / "tree/while-on.txt").size());
    // The check command must exit with 1 and list the two files made while the monitor was off,
    // but not while-on.txt, whose create was delivered.
    AgentResult check = RunAgent(Args("check", {"--json"}), dir / "out");
    EXPECT_EQ(1, check.exitCode) << check.err;
    EXPECT_NE(std::string::npos, check.out.find(dir / "tree/while-off.txt")) << check.out;
    EXPECT_NE(std::string::npos, check.out.find(dir / "tree/off-again.txt")) << check.out;
    EXPECT_EQ(std::string::npos, check.out.find(dir / "tree/while-on.txt")) << check.out;
}

// What the command line set keeps winning over a reloaded configuration: the
// monitor allowed with --set stays on when SIGHUP brings a configuration that
// does not allow it; it takes up a new quiet time (once: the same times
// again change nothing), and changes still arrive.
TEST_P(RealtimeAgent, SighupKeepsTheCommandLineSettingsAndAppliesNewTimes)
{
    // The configuration forbids the monitor and --set allows it; Ready must pass, so the command
    // line wins from the start.
    WriteConfig("tree", "h1", false);
    ASSERT_EQ(0, RunAgent(Args("init"), dir / "out").exitCode);
    mkdir((dir / "out/status").c_str(), 0700);
    AgentProcess agent(Args("run", {"--interval", "86400", "--set", "agent.realtime.allowed=true"}),
                       dir / "out");
    ASSERT_TRUE(Ready(agent)) << State() << OrvTest::ReadFile(dir / "work/orv-agent.log");
    // Same switch, but a quiet time of 300 ms in place of 200.
    WriteConfig("tree", "h1", false, 300);
    agent.Signal(SIGHUP);
    // The log line marking the monitor taking up the new times; it must appear exactly once in the
    // whole log.
    const std::string restarted = "real-time monitor: quiet time 300 ms, maximum delay 1000 ms";
    ASSERT_TRUE(WaitFor(
        [&] { return OrvTest::ReadFile(dir / "work/orv-agent.log").find(restarted) != std::string::npos; },
        60s))
        << OrvTest::ReadFile(dir / "work/orv-agent.log");
    ASSERT_TRUE(Ready(agent)) << State() << OrvTest::ReadFile(dir / "work/orv-agent.log");
    Write(dir / "tree/after-restart.txt", "new\n");
    ASSERT_TRUE(Delivered("create", dir / "tree/after-restart.txt"))
        << State() << OrvTest::ReadFile(dir / "work/orv-agent.log");
    // the same times again: nothing to restart
    agent.Signal(SIGHUP);
    // The second SIGHUP brings the same configuration; waiting for two reload lines shows it was
    // handled before the log is checked.
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string log = OrvTest::ReadFile(dir / "work/orv-agent.log");
            size_t reloads = 0;
            for (size_t at = log.find("SIGHUP: configuration reloaded"); at != std::string::npos;
                 at = log.find("SIGHUP: configuration reloaded", at + 1))
                ++reloads;
            return reloads == 2;
        },
        60s));
    ASSERT_TRUE(Ready(agent)) << State() << OrvTest::ReadFile(dir / "work/orv-agent.log");
    Write(dir / "tree/after-reload.txt", "new\n");
    ASSERT_TRUE(Delivered("create", dir / "tree/after-reload.txt"))
        << State() << OrvTest::ReadFile(dir / "work/orv-agent.log");
    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Wait(60s));
    EXPECT_EQ(0, agent.Result().exitCode);
    const std::string log = OrvTest::ReadFile(dir / "work/orv-agent.log");
    // find equal to rfind means the restart line occurs once, as the wait above proved it present:
    // the repeated times caused no second restart.
    EXPECT_EQ(log.find(restarted), log.rfind(restarted)) << log;
    // The command-line switch kept the monitor on through both reloads.
    EXPECT_EQ(std::string::npos, log.find("real-time monitoring off")) << log;
}

// SIGHUP also applies the configuration's scan interval (no --interval
// given): a change nobody monitors is found by the scan the shorter
// interval brings.
TEST_P(RealtimeAgent, SighupAppliesTheConfiguredScanInterval)
{
    // WriteConfig has no parameter for the interval, so the attribute is inserted in front of
    // systemIntegrityEventMode inside the AgentConfiguration element; the monitor stays off, so
    // only a scan can find a change.
    auto writeConfig = [&](const std::string& seconds) {
        WriteConfig("tree", "h1", false);
        std::string text = OrvTest::ReadFile(dir / "config.xml");
        const std::string mode = "systemIntegrityEventMode=";
        text.insert(text.find(mode), "incrementalScanIntervalSeconds=\"" + seconds + "\" ");
        OrvTest::WriteFile(dir / "config.xml", text);
    };
    writeConfig("86400");
    ASSERT_EQ(0, RunAgent(Args("init"), dir / "out").exitCode);
    mkdir((dir / "out/status").c_str(), 0700);
    AgentProcess agent(Args("run"), dir / "out");
    ASSERT_TRUE(WaitFor(
        [&] {
            return OrvTest::ReadFile(dir / "work/orv-agent.log").find("incremental scans every 86400 s") !=
                   std::string::npos;
        },
        60s))
        << OrvTest::ReadFile(dir / "work/orv-agent.log");
    ASSERT_TRUE(Idle());
    // by-scan.txt is written while the interval is still a day, so only the shortened interval can
    // bring the scan that reports it.
    Write(dir / "tree/by-scan.txt", "scan\n");
    writeConfig("1");
    agent.Signal(SIGHUP);
    EXPECT_TRUE(Delivered("create", dir / "tree/by-scan.txt"))
        << OrvTest::ReadFile(dir / "work/orv-agent.log");
    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Wait(60s));
}

TEST(RealtimeAgentOptions, BadValuesAreUsageErrorsAndTheMonitorCanBeTurnedOff)
{
    OrvTest::TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "tree").c_str(), 0755));
    OrvTest::WriteFile(dir / "config.xml",
                       "<SecurityConfiguration><AgentConfiguration systemIntegrityAllowOnChange=\"true\" "
                       "systemIntegrityFreeMbMin=\"1\"/><IntegrityRules><IntegrityRule id=\"1\" name=\"t\" "
                       "identifier=\"1\" severity=\"1\" hash=\"h\" allowOnChange=\"true\"><FileSet base=\"" +
                           dir / "tree" +
                           "\" onChange=\"true\"><Include key=\"**\"/></FileSet></IntegrityRule>"
                           "</IntegrityRules></SecurityConfiguration>\n");
    const std::vector<std::string> common = {"-c", dir / "config.xml", "-w", dir / "work"};
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"unknown backend",
         {"run", "--realtime-backend", "poll"},
         "--realtime-backend is auto, fanotify or inotify"},
        {"not an option of init", {"init", "--no-realtime"}, "'init' takes no option --no-realtime"},
    };
    // The common arguments go after each case's own; every case must be a usage error, exit code
    // 2, with its message on stderr.
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), common.begin(), common.end());
        AgentResult r = RunAgent(args, dir.path());
        EXPECT_EQ(2, r.exitCode) << c.name;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.name << ": " << r.err;
    }
    // With --no-realtime the log must say monitoring is off, no "real-time monitor (" line may
    // appear and realtime.json must read as empty.
    AgentProcess agent({"run", "--no-realtime", "-c", dir / "config.xml", "-w", dir / "work"}, dir.path());
    ASSERT_TRUE(WaitFor(
        [&] {
            return OrvTest::ReadFile(dir / "work/orv-agent.log").find("real-time monitoring off") !=
                   std::string::npos;
        },
        60s))
        << OrvTest::ReadFile(dir / "work/orv-agent.log");
    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Wait(60s));
    EXPECT_EQ(0, agent.Result().exitCode);
    EXPECT_EQ(std::string::npos, OrvTest::ReadFile(dir / "work/orv-agent.log").find("real-time monitor ("));
    EXPECT_EQ("", OrvTest::ReadFile(dir / "work/agent/realtime.json"));
}

// The events of scans of other types than files and directories are
// delivered when those scans end: a process started while the agent runs
// (no real-time monitor, no incremental scan due for a day) is reported by
// the next pseudo-realtime scan of processes, not held back until some
// later scan of another kind.
TEST(PseudoRealtimeAgent, ProcessScanEventsAreDeliveredWhenTheScanEnds)
{
    OrvTest::TempDir dir;
    OrvTest::WriteFile(dir / "config.xml",
                       "<SecurityConfiguration>\n"
                       "<AgentConfiguration systemIntegrityEventMode=\"1\" systemIntegrityFreeMbMin=\"1\" "
                       "systemIntegrityAllowOnChange=\"true\"/>\n"
                       "<IntegrityRules>\n"
                       "<IntegrityRule id=\"1\" name=\"processes\" identifier=\"1001\" severity=\"2\" "
                       "hash=\"h1\" allowOnChange=\"true\"><ProcessSet><Include key=\"*\"/>"
                       "<Attributes><path/><commandLine/></Attributes></ProcessSet></IntegrityRule>\n"
                       "</IntegrityRules>\n</SecurityConfiguration>\n");
    for (const char* d : {"out", "out/status"}) ASSERT_EQ(0, mkdir((dir / d).c_str(), 0755)) << d;
    AgentProcess agent(
        {"run", "--no-realtime", "--interval", "86400", "-c", dir / "config.xml", "-w", dir / "work"},
        dir / "out");
    // The baseline is over.
    ASSERT_TRUE(WaitFor(
        [&] {
            // The baseline counts as over once no scan is running or pending and the status shows
            // a highest entity id above 0.
            AgentResult r = RunAgent({"status", "-w", dir / "work", "--json"}, dir / "out/status");
            return r.out.find("\"scan\":\"idle\"") != std::string::npos &&
                   r.out.find("\"pendingScans\":[]") != std::string::npos &&
                   atoll(Field(r.out, "highestEntityId").c_str()) > 0;
        },
        120s))
        << OrvTest::ReadFile(dir / "work/orv-agent.log");
    // A process with a name nothing else has.
    const std::string exe = dir / ("orv-pseudo-" + std::to_string(getpid()));
    // A copy of /bin/sleep named after this test's pid, so its process key can be told apart from
    // every other process on the host.
    OrvTest::WriteFile(exe, OrvTest::ReadFile("/bin/sleep"));
    ASSERT_EQ(0, chmod(exe.c_str(), 0755));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child sleeps 600 s, far beyond the wait; if exec fails it leaves through _exit(127),
        // so none of the test's code runs in the child.
        execl(exe.c_str(), exe.c_str(), "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto reported = [&] {
        for (const std::string& line : Lines(OrvTest::ReadFile(dir / "work/events.jsonl")))
            if (Field(line, "entityType") == "Process" && Field(line, "operationType") == "create" &&
                Field(line, "key").find(exe) != std::string::npos)
                return true;
        return false;
    };
    // pseudo-realtime scans of processes run about every ten seconds
    const bool delivered = WaitFor(reported, 90s);
    // The child is killed and reaped before the result is checked, so a failed expectation never
    // leaves it running.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(delivered) << OrvTest::ReadFile(dir / "work/orv-agent.log");
    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Wait(60s));
    EXPECT_EQ(0, agent.Result().exitCode);
}

// The lambda names each instance after its backend, so the test names end in /fanotify or
// /inotify.
INSTANTIATE_TEST_SUITE_P(Backends, RealtimeAgent, ::testing::Values("fanotify", "inotify"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace

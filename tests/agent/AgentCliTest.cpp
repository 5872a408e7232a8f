// The command line of the built orv-agent: every bad input gives one clear
// line on stderr, a documented non-zero exit and no scan (nothing is created
// below the work directory's im/), each command answers --help, and the agent
// finds its modules and scripts both in the build tree and once installed.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/agent/AgentProcess.h"

namespace {

using OrvTest::AgentResult;
using OrvTest::RunAgent;
using OrvTest::TempDir;

// This is true whenever stat succeeds, for files and directories alike. It is false on any
// failure, not only when the path is absent.
bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again. For example, replacing "{T}" with "/t" turns "{T}/a{T}" into "/t/a/t".
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Each test gets its own fixture, so every test starts from a fresh temporary directory and a
// fresh set of input files.
class AgentCli : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // tree/ holds the one file that good.xml's only rule scans.
        mkdir((dir / "tree").c_str(), 0700);
        OrvTest::WriteFile(dir / "tree/a.txt", "a\n");
        OrvTest::WriteFile(
            dir / "good.xml",
            "<SecurityConfiguration><AgentConfiguration systemIntegrityEventMode=\"1\"/>"
            "<IntegrityRules><IntegrityRule id=\"1\" name=\"tree\" identifier=\"1\" severity=\"2\" "
            "hash=\"h1\"><FileSet base=\"" +
                dir.path() +
                "/tree\"><Include key=\"**\"/></FileSet></IntegrityRule></IntegrityRules>"
                "</SecurityConfiguration>\n");
        OrvTest::WriteFile(dir / "bad.xml", "<SecurityConfiguration><IntegrityRules>\n");
        OrvTest::WriteFile(dir / "foo.xml", "<Foo/>\n");
        // norules.xml has no IntegrityRules element at all, while emptyrules.xml has an empty one;
        // both must give the same error.
        OrvTest::WriteFile(dir / "norules.xml",
                           "<SecurityConfiguration><AgentConfiguration/></SecurityConfiguration>\n");
        OrvTest::WriteFile(dir / "emptyrules.xml",
                           "<SecurityConfiguration><AgentConfiguration/><IntegrityRules/>"
                           "</SecurityConfiguration>\n");
        // Zero bytes, so it is not even XML.
        OrvTest::WriteFile(dir / "empty.xml", "");
        // A regular file, so that a work directory below it cannot be created.
        OrvTest::WriteFile(dir / "file", "not a directory\n");
        // confdir is passed where a configuration file is expected; out receives the agent's
        // captured output.
        mkdir((dir / "confdir").c_str(), 0700);
        mkdir((dir / "out").c_str(), 0700);
    }
    // Each "{T}" in an argument becomes the temporary directory's path, so the case tables can be
    // written as constants.
    std::vector<std::string> Args(const std::vector<std::string>& pattern) const
    {
        std::vector<std::string> args;
        for (const std::string& a : pattern) args.push_back(Replace(a, "{T}", dir.path()));
        return args;
    }

    // This is the root of every file and directory a test makes; paths are built from it with
    // operator/ or through {T}.
    TempDir dir;
};

struct BadInputCase
{
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    // {T} is replaced here too, so a message that contains a path can still be matched.
    const char* message;  // in the first line of stderr
};

TEST_F(AgentCli, BadInputGivesOneMessageAndNoScan)
{
    // Going by the cases, exit 2 is a usage error, 3 a bad configuration, 4 a work directory that
    // cannot be made and 5 a missing baseline.
    const BadInputCase cases[] = {
        {"no command", {}, 2, "orv-agent: no command given"},
        {"unknown command", {"frobnicate"}, 2, "orv-agent: unknown command 'frobnicate'"},
        {"unknown long option",
         {"init", "-c", "{T}/good.xml", "-w", "{T}/work", "--bogus"},
         2,
         "orv-agent: unknown option '--bogus'"},
        {"unknown short option",
         {"init", "-c", "{T}/good.xml", "-w", "{T}/work", "-x"},
         2,
         "orv-agent: unknown option '-x'"},
        {"option without its value",
         {"init", "-w", "{T}/work", "-c"},
         2,
         "orv-agent: option '-c' needs a value"},
        {"option of another command",
         {"status", "-w", "{T}/work", "--limit", "3"},
         2,
         "orv-agent: 'status' takes no option --limit"},
        {"stray argument",
         {"check", "-c", "{T}/good.xml", "-w", "{T}/work", "extra"},
         2,
         "orv-agent: unexpected argument 'extra'"},
        {"no configuration", {"init", "-w", "{T}/work"}, 2, "orv-agent: no configuration: give -c CONFIG"},
        {"missing configuration",
         {"init", "-c", "{T}/missing.xml", "-w", "{T}/work"},
         3,
         "No such file or directory"},
        {"configuration is a directory", {"run", "-c", "{T}/confdir", "-w", "{T}/work"}, 3, "Is a directory"},
        {"configuration does not parse", {"check", "-c", "{T}/bad.xml", "-w", "{T}/work"}, 3, "line 2"},
        {"empty configuration",
         {"init", "-c", "{T}/empty.xml", "-w", "{T}/work"},
         3,
         "orv-agent: configuration"},
        {"not a security configuration",
         {"run", "-c", "{T}/foo.xml", "-w", "{T}/work"},
         3,
         "the root element is <Foo>, not <SecurityConfiguration>"},
        {"configuration without rules: nothing to scan",
         {"init", "-c", "{T}/norules.xml", "-w", "{T}/work"},
         3,
         "orv-agent: configuration {T}/norules.xml has no integrity rules"},
        {"configuration with an empty rule list",
         {"check", "-c", "{T}/emptyrules.xml", "-w", "{T}/work"},
         3,
         "orv-agent: configuration {T}/emptyrules.xml has no integrity rules"},
        {"work directory cannot be created",
         {"init", "-c", "{T}/good.xml", "-w", "{T}/file/work"},
         4,
         "orv-agent: cannot create the work directory"},
        {"--set without a value",
         {"init", "-c", "{T}/good.xml", "-w", "{T}/work", "--set", "app.x"},
         2,
         "orv-agent: --set needs KEY=VALUE"},
        {"bad syslog port",
         {"run", "-c", "{T}/good.xml", "-w", "{T}/work", "--syslog", "h:99999"},
         2,
         "orv-agent: --syslog: bad port"},
        {"bad syslog protocol",
         {"run", "-c", "{T}/good.xml", "-w", "{T}/work", "--syslog-protocol", "x"},
         2,
         "orv-agent: --syslog-protocol is udp or tcp"},
        {"zero interval",
         {"run", "-c", "{T}/good.xml", "-w", "{T}/work", "--interval", "0"},
         2,
         "orv-agent: --interval needs a positive number"},
        {"reader without a baseline", {"status", "-w", "{T}/work"}, 5, "orv-agent: no baseline in"},
        {"long option without its value",
         {"init", "-c", "{T}/good.xml", "-w", "{T}/work", "--set"},
         2,
         "orv-agent: option '--set' needs a value"},
        {"value given to a long option that takes none",
         {"init", "-c", "{T}/good.xml", "-w", "{T}/work", "--json=yes"},
         2,
         "orv-agent: option '--json' takes no value"},
        {"empty work directory",
         {"init", "-c", "{T}/good.xml", "-w", ""},
         2,
         "orv-agent: the work directory is empty"},
        {"decrypt without a key",
         {"decrypt", "-w", "{T}/work", "-o", "{T}/plain.db"},
         2,
         "orv-agent: no key: give --key SPEC"},
    };
    for (const BadInputCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The working directory is out/, so any stray file the agent writes in its current
        // directory stays out of work/.
        AgentResult r = RunAgent(Args(c.args), dir / "out");
        EXPECT_EQ(c.exitCode, r.exitCode) << c.name << "\nstderr: " << r.err;
        // If stderr has no newline, find returns npos and substr keeps the whole text.
        const std::string firstLine = r.err.substr(0, r.err.find('\n'));
        EXPECT_NE(std::string::npos, firstLine.find(Replace(c.message, "{T}", dir.path())))
            << c.name << ": " << r.err;
        // The check for "traceback" makes sure that no script stack trace leaks to the user.
        EXPECT_EQ(std::string::npos, r.err.find("traceback")) << c.name;
        // Usage errors (exit 2) may write up to two lines; every other failure writes at most one.
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), c.exitCode == 2 ? 2 : 1)
            << c.name << ": " << r.err;
        // If a scan or the delivery had started, it would have left work/im or work/agent behind.
        EXPECT_FALSE(Exists(dir / "work/im")) << c.name << ": a scan was started";
        EXPECT_FALSE(Exists(dir / "work/agent")) << c.name << ": the delivery was started";
    }
}

// Without a baseline every command that needs one says so and exits 5 (as
// check always did), and leaves no work directory behind.
TEST_F(AgentCli, NoBaselineIsExitFiveAndCreatesNothing)
{
    for (const char* command : {"check", "status", "events", "entities", "dump-baseline"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, "-w", "{T}/work"};
        // check also needs a configuration; the other commands only read the work directory.
        if (std::string(command) == "check") args = {command, "-c", "{T}/good.xml", "-w", "{T}/work"};
        AgentResult r = RunAgent(Args(args), dir / "out");
        EXPECT_EQ(5, r.exitCode) << command << ": " << r.err;
        // find returning 0 means stderr begins with exactly this line, including its newline.
        EXPECT_EQ(
            0u, r.err.find("orv-agent: no baseline in " + (dir / "work") + " (run 'orv-agent init' first)\n"))
            << command << ": " << r.err;
        // Not even the work directory itself may be created.
        EXPECT_FALSE(Exists(dir / "work")) << command << ": the work directory was created";
    }
}

// A work directory whose integrity database cannot be read is never shown as
// an idle agent with nothing recorded: status, events and entities fail with
// the reason.
TEST_F(AgentCli, UnusableDatabaseIsAnErrorForEveryReader)
{
    mkdir((dir / "work").c_str(), 0700);
    mkdir((dir / "work/im").c_str(), 0700);
    // This is put where the readers look for the integrity database, so opening it fails inside
    // SQLite.
    OrvTest::WriteFile(dir / "work/im/si.db", "this is no SQLite database, it is plain text\n");
    for (const char* command : {"status", "events", "entities", "dump-baseline"}) {
        for (bool json : {false, true}) {
            // dump-baseline is run only without --json.
            if (json && std::string(command) == "dump-baseline") continue;
            SCOPED_TRACE(std::string(command) + (json ? " --json" : ""));
            std::vector<std::string> args = {command, "-w", "{T}/work"};
            if (json) args.push_back("--json");
            AgentResult r = RunAgent(Args(args), dir / "out");
            EXPECT_EQ(5, r.exitCode) << command << ": " << r.out << r.err;
            // Nothing may reach stdout, so the output cannot be mistaken for an empty but valid
            // listing.
            EXPECT_EQ("", r.out) << command;
            EXPECT_NE(std::string::npos, r.err.find("file is not a database")) << command << ": " << r.err;
        }
    }
    // The commands that log to the work directory show the log's errors
    // too, once each, and never a script's file and line.
    for (const char* command : {"init", "check", "run"}) {
        SCOPED_TRACE(command);
        // These commands take a configuration, unlike the readers above.
        AgentResult r = RunAgent(Args({command, "-c", "{T}/good.xml", "-w", "{T}/work"}), dir / "out");
        EXPECT_EQ(5, r.exitCode) << command << ": " << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find("orv-agent: cannot use " + (dir / "work/im/si.db") +
                                                ": the file is not a readable SQLite database"))
            << command << ": " << r.err;
        EXPECT_EQ(std::string::npos, r.err.find(".lua:")) << command << ": " << r.err;
        // At most three lines are allowed: the logged errors once each and the final message.
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 3) << command << ": " << r.err;
    }
}

// Rules the plugin cannot read never give a baseline that looks complete:
// init and check name the problem on stderr and exit 3, and check says it
// compared with the rules stored before.
TEST_F(AgentCli, UnreadableRulesAreAConfigurationError)
{
    // Only the rule's id="1" changes; identifier="1" does not contain that text.
    OrvTest::WriteFile(dir / "badrules.xml",
                       Replace(OrvTest::ReadFile(dir / "good.xml"), "id=\"1\"", "id=\"first\""));
    struct Step
    {
        const char* name;
        const char* command;
        const char* config;
        int exitCode;
        // Each entry is matched separately and anywhere in stderr, not only in its first line.
        std::vector<const char*> messages;  // each somewhere in stderr
    } const steps[] = {
        {"init with unreadable rules",
         "init",
         "badrules.xml",
         3,
         {"has the id \"first\", which is not a positive number", "its integrity rules cannot be read"}},
        {"init with good rules", "init", "good.xml", 0, {}},
        {"check with unreadable rules",
         "check",
         "badrules.xml",
         3,
         {"has the id \"first\"", "the check used the rules stored before"}},
        {"check with good rules", "check", "good.xml", 0, {}},
    };
    // The steps share one work directory and depend on their order. The first init fails, the
    // second builds the baseline, the bad check falls back to the stored rules, and the good check
    // finds no change.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        AgentResult r = RunAgent({step.command, "-c", dir / step.config, "-w", dir / "work"}, dir / "out");
        EXPECT_EQ(step.exitCode, r.exitCode) << r.err;
        for (const char* message : step.messages) EXPECT_NE(std::string::npos, r.err.find(message)) << r.err;
        // A successful step must write nothing at all to stderr.
        if (step.exitCode == 0) {
            EXPECT_EQ("", r.err);
        }
        EXPECT_EQ(std::string::npos, r.err.find("traceback"));
    }
}

// Mistakes in the rules that the plugin skips (an unknown element, an unknown
// attribute name, an unknown XML attribute of a set) are warnings on stderr
// when the rules are read: the baseline goes on without them, and the user
// learns what was ignored.
TEST_F(AgentCli, IgnoredPartsOfTheRulesAreWarnings)
{
    const std::string tree = dir / "tree";
    // Rule 1 is valid. Rule 2 misspells FileSet as an element. Rule 3 has an unknown XML attribute
    // (folowLinks) and asks to record an unknown attribute (sha257).
    OrvTest::WriteFile(
        dir / "typos.xml",
        "<SecurityConfiguration><AgentConfiguration systemIntegrityEventMode=\"1\"/><IntegrityRules>"
        "<IntegrityRule id=\"1\" name=\"good\" identifier=\"1\" severity=\"2\" hash=\"h1\"><FileSet base=\"" +
            tree +
            "\"><Include key=\"**\"/></FileSet></IntegrityRule>"
            "<IntegrityRule id=\"2\" name=\"typo\" identifier=\"2\" severity=\"2\" hash=\"h2\"><FileSett "
            "base=\"" +
            tree +
            "\"><Include key=\"**\"/></FileSett></IntegrityRule>"
            "<IntegrityRule id=\"3\" name=\"attributes\" identifier=\"3\" severity=\"2\" hash=\"h3\">"
            "<FileSet base=\"" +
            tree +
            "\" folowLinks=\"true\"><Include key=\"**\"/><Attributes><sha257/></Attributes></FileSet>"
            "</IntegrityRule></IntegrityRules></SecurityConfiguration>\n");
    struct Case
    {
        const char* name;
        const char* warning;
    } const cases[] = {
        {"unknown element", "orv-agent: warning: rule 2 (typo): unknown elements ignored: FileSett\n"},
        {"unknown attribute to record",
         "orv-agent: warning: rule 3 (attributes): FileSets: unknown attributes to record ignored: sha257\n"},
        {"unknown XML attribute",
         "orv-agent: warning: rule 3 (attributes): FileSets: unknown XML attributes of the set ignored: "
         "folowLinks\n"},
    };
    // init still succeeds, because each mistake is skipped rather than treated as fatal.
    AgentResult init = RunAgent({"init", "-c", dir / "typos.xml", "-w", dir / "work"}, dir / "out");
    EXPECT_EQ(0, init.exitCode) << init.err;
    EXPECT_NE(std::string::npos, init.out.find("Baseline completed")) << init.out;
    for (const Case& c : cases)
        EXPECT_NE(std::string::npos, init.err.find(c.warning)) << c.name << ": " << init.err;
    // The count of stderr lines must equal the number of warnings, so no other line may appear.
    EXPECT_EQ(std::size(cases), static_cast<size_t>(std::count(init.err.begin(), init.err.end(), '\n')))
        << init.err;
    // The rules are read once: the next check is quiet.
    AgentResult check = RunAgent({"check", "-c", dir / "typos.xml", "-w", dir / "work"}, dir / "out");
    // The warnings come only when the rules are read, so the check after init prints none.
    EXPECT_EQ(0, check.exitCode) << check.err;
    EXPECT_EQ("", check.err);
}

// A log file that cannot be opened is said once, in the program's name, and
// the log goes to standard error instead: nothing of it is lost.
TEST_F(AgentCli, UnopenableLogFileIsSaidAndTheLogGoesToStandardError)
{
    // Its parent directory does not exist, so opening the log file must fail.
    const std::string log = dir / "missing-dir/agent.log";
    AgentResult init =
        RunAgent({"init", "-c", dir / "good.xml", "-w", dir / "work", "--log-file", log}, dir / "out");
    EXPECT_EQ(0, init.exitCode) << init.err;
    // The notice must be the very first line of stderr.
    EXPECT_EQ(0u, init.err.find("orv-agent: cannot open log file " + log +
                                ": No such file or directory; logging to standard error\n"))
        << init.err;
    // Log lines that would have gone to the file must appear on stderr.
    EXPECT_NE(std::string::npos, init.err.find("INFO orp.im.db: Created the integrity database")) << init.err;
    EXPECT_NE(std::string::npos, init.out.find("Baseline completed")) << init.out;
}

TEST_F(AgentCli, SecondAgentOnTheSameWorkDirectoryIsRefused)
{
    // Another process (this test) holds the lock, as a running agent does.
    mkdir((dir / "work").c_str(), 0700);
    // The lock file sits where the agent takes its lock.
    int fd = open((dir / "work/orv-agent.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the assertion fail at once, instead of blocking, if the lock were already
    // taken.
    ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
    const std::string pid = std::to_string(getpid());
    // The pid written into the file is what the agent must quote in its refusal.
    ASSERT_EQ(static_cast<ssize_t>(pid.size()), write(fd, pid.data(), pid.size()));
    for (const char* command : {"init", "check", "run"}) {
        SCOPED_TRACE(command);
        AgentResult r = RunAgent(Args({command, "-c", "{T}/good.xml", "-w", "{T}/work"}), dir / "out");
        EXPECT_EQ(4, r.exitCode) << command << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find("is in use by another agent (process " + pid + ")"))
            << command << ": " << r.err;
        // A refused agent must not start a scan.
        EXPECT_FALSE(Exists(dir / "work/im")) << command;
    }
    // Closing the descriptor releases the flock.
    close(fd);
}

TEST_F(AgentCli, EveryCommandAnswersHelp)
{
    for (const char* command :
         {"init", "check", "run", "status", "events", "entities", "dump-baseline", "decrypt"}) {
        SCOPED_TRACE(command);
        // Only --help is given: no configuration or work directory is needed for help.
        AgentResult r = RunAgent({command, "--help"}, dir / "out");
        EXPECT_EQ(0, r.exitCode) << command;
        // Each command's help must start with its usage line and mention --work-dir.
        EXPECT_EQ(0u, r.out.find(std::string("Usage: orv-agent ") + command + " [options]")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("--work-dir")) << command;
    }
    // Top-level help must document the exit statuses.
    AgentResult r = RunAgent({"--help"}, dir / "out");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_NE(std::string::npos,
              r.out.find("Exit status: 0 success (check: no change), 1 check found changes"));
}

// decrypt runs the agent scripts and the plugin's DecryptDatabase_l: a source
// that is no encrypted database is refused with the scripts' own message,
// which shows that both were found.
void ExpectScriptsAndModulesFound(const std::string& agent, const TempDir& dir)
{
    // The source is plain text, so the decrypt scripts must reject it with their own message.
    OrvTest::WriteFile(dir / "not-a-db", "plain text, no database\n");
    std::vector<std::string> args = {"decrypt",        "-w", dir / "work",    "--key", "aes256:k", "--source",
                                     dir / "not-a-db", "-o", dir / "plain.db"};
    // The agent is run through the shell rather than RunAgent, so any path to the binary can be
    // tested. Each argument is wrapped in single quotes.
    std::string command = "'" + agent + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " >'" + (dir / "out/stdout.txt") + "' 2>'" + (dir / "out/stderr.txt") + "'";
    int status = system(command.c_str());
    // If the agent is killed by a signal, WIFEXITED is false and the exit-status check is
    // meaningless.
    EXPECT_TRUE(WIFEXITED(status));
    // Exit 5 together with the scripts' message shows that both the scripts and the module were
    // found.
    EXPECT_EQ(5, WEXITSTATUS(status)) << OrvTest::ReadFile(dir / "out/stderr.txt");
    EXPECT_NE(
        std::string::npos,
        OrvTest::ReadFile(dir / "out/stderr.txt").find("orv-agent: cannot decrypt " + (dir / "not-a-db")))
        << OrvTest::ReadFile(dir / "out/stderr.txt");
}

TEST_F(AgentCli, FindsItsScriptsInTheBuildTree)
{
    // This runs the binary named by ORV_AGENT_BIN, in place where it was built.
    ExpectScriptsAndModulesFound(ORV_AGENT_BIN, dir);
}

TEST_F(AgentCli, FindsItsScriptsWhenInstalled)
{
    const std::string prefix = dir / "prefix";
    // ORV_BINARY_DIR is joined to the literals around it at compile time.
    std::string command = "cmake --install '" ORV_BINARY_DIR "' --prefix '" + prefix + "' >'" +
                          (dir / "out/install.txt") + "' 2>&1";
    ASSERT_EQ(0, system(command.c_str())) << OrvTest::ReadFile(dir / "out/install.txt");
    // These paths are the installed layout the agent must be able to find.
    for (const char* installed :
         {"bin/orv-agent", "lib/orv/liborv_core.so", "lib/orv/lua/im.so", "lib/orv/lua/orv.so",
          "share/orv/lua/orvagent/commands.lua", "share/orv/examples/security-configuration.xml",
          "etc/orv/security-configuration.xml", "lib/systemd/system/orv-agent.service"})
        EXPECT_TRUE(Exists(prefix + "/" + installed)) << installed;
    // Moved away from where it was installed: found beside the executable.
    ASSERT_EQ(0, rename(prefix.c_str(), (dir / "moved").c_str()));
    ExpectScriptsAndModulesFound(dir / "moved/bin/orv-agent", dir);
}

}  // namespace

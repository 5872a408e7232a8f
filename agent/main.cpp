// orv-agent: the integrity monitor people run. Parses the command line,
// checks the configuration and the work directory, takes the work
// directory's lock, seeds the settings store, handles signals, and runs the
// command's agent script (agent/lua/orvagent/) on a host thread with its own
// Lua state. Every bad input ends here with one line on stderr and a non-zero
// exit code before any scan can start.
#include <getopt.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/Files.h"
#include "agent/HostThread.h"
#include "core/Dom.h"
#include "core/Log.h"
#include "core/Xml.h"

#ifndef ORV_INSTALL_LUA_DIR
// Used when the build defines no location. FindPaths tries this directory last, after the setting
// and the directories beside the executable.
#define ORV_INSTALL_LUA_DIR "/usr/local/lib/orv/lua"
#endif
#ifndef ORV_INSTALL_SCRIPT_DIR
#define ORV_INSTALL_SCRIPT_DIR "/usr/local/share/orv/lua"
#endif

using namespace OrvAgent;

namespace {

const char* const kProgram = "orv-agent";

// One row per command. main uses the flags to decide which checks and setup happen before the
// script runs.
struct CommandInfo
{
    const char* name;
    bool needsConfig;  // -c is required
    bool takesLock;    // only one such command per work directory
    bool createsWorkDir;
    // PrintCommandHelp and main match these against long option names; the common options (-w, -h,
    // --set, --log-file, --trace) are accepted by every command anyway.
    const char* options;  // the long options it accepts besides the common ones, "|"-separated
    const char* help;
};

// Only init, check and run need a configuration, take the lock and create the work directory;
// every other command only reads what those leave behind.
const CommandInfo kCommands[] = {
    {"init", true, true, true, "config|json|output|syslog|syslog-protocol",
     "Builds the baseline of everything the configuration's rules match and prints\n"
     "how many entities of each type it recorded. Running it again replaces the baseline."},
    {"check", true, true, true, "config|json|output|syslog|syslog-protocol",
     "Scans the host against the stored baseline and prints what changed: a table,\n"
     "or one JSON document per change with --json. The changes are also delivered\n"
     "to the outputs (events file, syslog) and become the new baseline.\n"
     "Exit status: 0 nothing changed, 1 changes were found, 2 or more an error."},
    {"run", true, true, true, "config|output|syslog|syslog-protocol|interval|no-realtime|realtime-backend",
     "The service: runs in the foreground, scans at the configured interval and\n"
     "delivers every change as it is recorded. SIGTERM or SIGINT stop it cleanly (an\n"
     "open scan resumes at the next start); SIGHUP re-reads the configuration.\n"
     "When the configuration allows on-change monitoring (systemIntegrityAllowOnChange),\n"
     "a real-time monitor (fanotify, else inotify) reports changes below the on-change\n"
     "sets seconds after they happen, with the user and process that made them."},
    {"status", false, false, false, "json",
     "Shows whether an agent runs on the work directory and what the scanner does."},
    {"events", false, false, false, "json|limit",
     "Prints the newest integrity events stored in the work directory."},
    {"entities", false, false, false, "json|limit", "Prints the entity versions of the stored baseline."},
    {"dump-baseline", false, false, false, "output",
     "Writes the current baseline as text (one line per entity) to standard output\n"
     "or to the file given with -o."},
    {"decrypt", false, false, false, "key|source|output",
     "Copies an encrypted integrity database into a plain SQLite file:\n"
     "  orv-agent decrypt --key aes256:KEY [--source FILE] -o TARGET\n"
     "The source defaults to <work>/im/si.db."},
};

// Exact, case-sensitive match; null for an unknown name.
const CommandInfo* FindCommand(const std::string& name)
{
    for (const CommandInfo& command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

// The exit codes in this text are only words; the values actually returned come from the kExit
// constants.
void PrintUsage(FILE* out)
{
    fprintf(out,
            "Usage: %s COMMAND [options]\n\n"
            "Commands:\n"
            "  init            build the baseline\n"
            "  check           compare the host with the baseline (exit 0 unchanged, 1 changed)\n"
            "  run             run as a service until SIGTERM\n"
            "  status          what the agent of a work directory is doing\n"
            "  events          stored integrity events\n"
            "  entities        stored entity versions\n"
            "  dump-baseline   the baseline as text\n"
            "  decrypt         copy an encrypted integrity database into a plain one\n\n"
            "Run '%s COMMAND --help' for the options of a command.\n\n"
            "Exit status: 0 success (check: no change), 1 check found changes, 2 bad command\n"
            "line, 3 configuration missing, unreadable or invalid, 4 work directory cannot be\n"
            "created or is in use by another agent, 5 scan or delivery failed (or no baseline),\n"
            "6 stopped by a signal before the work was done.\n",
            kProgram, kProgram);
}

void PrintCommandHelp(const CommandInfo& command)
{
    printf("Usage: %s %s [options]\n\n%s\n\nOptions:\n", kProgram, command.name, command.help);
    // Wrapping the list in '|' makes the search match whole names only, so "|json|" cannot match
    // part of a longer option name.
    const std::string accepted = std::string("|") + command.options + "|";
    auto has = [&](const char* option) {
        return accepted.find(std::string("|") + option + "|") != std::string::npos;
    };
    if (has("config")) printf("  -c, --config FILE        the security configuration (required)\n");
    printf("  -w, --work-dir DIR       work directory (default $ORV_WORKDIR, else ./orv-work)\n");
    if (has("json")) printf("      --json               JSON lines instead of readable text\n");
    // The text for -o depends on the command, since decrypt, dump-baseline, check and the rest use
    // the output differently.
    if (has("output") && std::string(command.name) == "decrypt")
        printf("  -o, --output FILE        the plain database to write (required)\n");
    else if (has("output") && std::string(command.name) == "dump-baseline")
        printf("  -o, --output FILE        write the text to FILE instead of standard output\n");
    else if (has("output") && std::string(command.name) == "check")
        printf(
            "  -o, --output FILE        integrity events as JSON lines to FILE, '-' for standard\n"
            "                           output, the table then on standard error (default\n"
            "                           <work>/events.jsonl)\n");
    else if (has("output"))
        printf(
            "  -o, --output FILE        integrity events as JSON lines to FILE, '-' for standard\n"
            "                           output (default <work>/events.jsonl)\n");
    if (has("syslog"))
        printf("      --syslog HOST[:PORT] also send every event as CEF syslog to HOST (port 514)\n");
    if (has("syslog-protocol")) printf("      --syslog-protocol P  udp (default) or tcp\n");
    if (has("interval"))
        printf(
            "      --interval SECONDS   time between incremental scans (default: the\n"
            "                           configuration's incrementalScanIntervalSeconds, else 3600)\n");
    if (has("no-realtime"))
        printf(
            "      --no-realtime        no real-time monitor (setting agent.realtime=false);\n"
            "                           file and directory changes are found by the\n"
            "                           incremental scans\n");
    if (has("realtime-backend"))
        printf(
            "      --realtime-backend B auto (default: fanotify, else inotify), fanotify or\n"
            "                           inotify (setting agent.realtime.backend)\n");
    if (has("limit")) printf("      --limit N            at most N rows (default: all)\n");
    if (has("key")) printf("      --key SPEC           aes256:KEY, aes128:KEY or the bare key (AES-128)\n");
    if (has("source")) printf("      --source FILE        encrypted database (default <work>/im/si.db)\n");
    // The common options are printed for every command.
    printf(
        "      --set KEY=VALUE      set any settings key (true/false, integer or text);\n"
        "                           repeatable, e.g. --set app.syslog.rfc=3164\n"
        "      --log-file FILE      log to FILE ('-' for standard error; default\n"
        "                           <work>/orv-agent.log)\n"
        "      --trace LIST         trace components, comma-separated ('*', 'orp.im.*')\n"
        "  -h, --help               this help\n");
}

// Always returns kExitUsage. With no command it points to the general help, otherwise to that
// command's help.
int UsageError(const std::string& command, const std::string& message)
{
    fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    if (command.empty())
        fprintf(stderr, "Try '%s --help'.\n", kProgram);
    else
        fprintf(stderr, "Try '%s %s --help'.\n", kProgram, command.c_str());
    return kExitUsage;
}

int Fail(int code, const std::string& message)
{
    fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return code;
}

// Prefixes the current directory without normalizing, so "a/../b" stays as written. Empty and "-"
// (the standard stream) stay unchanged, and if getcwd fails the path is returned still relative.
std::string Absolute(const std::string& path)
{
    if (path.empty() || path[0] == '/' || path == "-") return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

// stat follows symlinks, so a dangling link counts as missing.
bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Falls back to "." when /proc/self/exe cannot be read. The result is the executable's directory
// without a trailing slash.
std::string ExecutableDir()
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string exe(buffer, static_cast<size_t>(n));
    return exe.substr(0, exe.find_last_of('/'));
}

// The modules and scripts beside the executable (build tree, or an installed
// tree moved elsewhere), else where the build installs them.
AgentPaths FindPaths(const std::string& luaSetting)
{
    // For each list, the first directory holding the marker file wins: the setting or environment
    // variable first, then two places relative to the executable, then the install directory.
    // Empty fields mean nothing was found, and main fails on either.
    const std::string exeDir = ExecutableDir();
    AgentPaths paths;
    const std::vector<std::string> moduleDirs = {luaSetting, exeDir + "/../lua", exeDir + "/../lib/orv/lua",
                                                 ORV_INSTALL_LUA_DIR};
    for (const std::string& dir : moduleDirs)
        if (!dir.empty() && Exists(dir + "/im.so")) {
            paths.moduleDir = dir;
            break;
        }
    const char* env = getenv("ORV_AGENT_SCRIPTS");
    const std::vector<std::string> scriptDirs = {env ? env : "", exeDir + "/../lua/agent",
                                                 exeDir + "/../share/orv/lua", ORV_INSTALL_SCRIPT_DIR};
    for (const std::string& dir : scriptDirs)
        if (!dir.empty() && Exists(dir + "/orvagent/commands.lua")) {
            paths.scriptDir = dir;
            break;
        }
    return paths;
}

// "true"/"false" become booleans, decimal integers integers, the rest text.
void SetTyped(OrvCore::CDom& dom, const std::string& key, const std::string& value)
{
    const wxString wxKey = wxString::FromUTF8(key);
    if (value == "true" || value == "false") {
        dom.Set(wxKey, value == "true");
        return;
    }
    // Example: "3164" and "07" become integers (3164, 7). "1.5", "12abc" and "" stay text, and so
    // does an out-of-range number, because errno is set.
    char* end = nullptr;
    errno = 0;
    long long number = strtoll(value.c_str(), &end, 10);
    if (!value.empty() && end && *end == '\0' && errno == 0) {
        dom.Set(wxKey, number);
        return;
    }
    dom.Set(wxKey, wxString::FromUTF8(value));
}

// Rejects empty text, trailing characters, zero, negatives and out-of-range values, but still
// overwrites value. "+5" is accepted as 5.
bool ParsePositive(const std::string& text, long long& value)
{
    char* end = nullptr;
    errno = 0;
    value = strtoll(text.c_str(), &end, 10);
    return !text.empty() && end && *end == '\0' && errno == 0 && value > 0;
}

// The interval of the service's incremental scans: --interval or --set
// agent.scanIntervalSeconds win; else the AgentConfiguration attribute
// "incrementalScanIntervalSeconds"; else an hour.
const char* const kIntervalKey = "agent.scanIntervalSeconds";

void ApplyConfiguredInterval(OrvCore::CDom& dom, const OrvCore::CXmlNode& root)
{
    // Always writes the key, so a reloaded configuration without the attribute goes back to 3600
    // instead of keeping the earlier value; an invalid attribute also gives 3600.
    long long seconds = 3600;
    if (const OrvCore::CXmlNode* agent = root.Find("/SecurityConfiguration/AgentConfiguration")) {
        if (const wxString* text = agent->Attribute("incrementalScanIntervalSeconds")) {
            long long value = 0;
            if (ParsePositive(text->utf8_string(), value)) seconds = value;
        }
    }
    dom.Set(kIntervalKey, seconds);
}

// Real-time monitoring: allowed when the AgentConfiguration says
// systemIntegrityAllowOnChange="true"; the on-change object waits for a quiet
// time of systemIntegrityOnchangeBackoffMinMS (default 5000) and at most
// systemIntegrityOnchangeBackoffMaxMS (default 30000). --set wins over all
// three: the keys in fixed (given with --set) keep their value when SIGHUP
// applies a new configuration; the maximum is never below the quiet time in
// effect.
const char* const kRealtimeAllowedKey = "agent.realtime.allowed";
const char* const kRealtimeQuietKey = "agent.realtime.quietMs";
const char* const kRealtimeMaxDelayKey = "agent.realtime.maxDelayMs";
// The sets of the rules that ask for on-change monitoring (onChange="true"):
// run warns when real-time monitoring is off while some do, and names the
// rules whose sets ask for it while the rule does not allow it
// (allowOnChange="true" on the IntegrityRule): those sets are never watched.
const char* const kOnChangeSetsKey = "agent.realtime.onChangeSets";
const char* const kOnChangeRulesNotAllowingKey = "agent.realtime.onChangeRulesNotAllowing";

// Case-insensitive after trimming whitespace: " TRUE " and "1" count, and a missing attribute is
// false.
bool IsTrueText(const wxString* text)
{
    if (!text) return false;
    const wxString word = wxString(*text).Strip(wxString::both).Lower();
    return word == "true" || word == "1";
}

// Counts, across every IntegrityRule, the child elements (whatever their name) whose onChange is
// true. A rule with such children that does not set allowOnChange true is listed as 'name' (id N),
// with an empty name or "?" when an attribute is missing.
void CountOnChangeSets(const OrvCore::CXmlNode& root, long long& sets, wxString& rulesNotAllowing)
{
    sets = 0;
    rulesNotAllowing.clear();
    const OrvCore::CXmlNode* rules = root.Find("/SecurityConfiguration/IntegrityRules");
    if (!rules) return;
    for (const auto& rule : rules->children) {
        // Other children of IntegrityRules are ignored.
        if (rule->name != "IntegrityRule") continue;
        long long asking = 0;
        for (const auto& set : rule->children)
            if (IsTrueText(set->Attribute("onChange"))) ++asking;
        sets += asking;
        if (asking == 0 || IsTrueText(rule->Attribute("allowOnChange"))) continue;
        const wxString* name = rule->Attribute("name");
        const wxString* id = rule->Attribute("id");
        if (!rulesNotAllowing.empty()) rulesNotAllowing += ", ";
        rulesNotAllowing += wxString::Format("'%s' (id %s)", name ? *name : wxString(), id ? *id : wxString("?"));
    }
}

void ApplyConfiguredRealtime(OrvCore::CDom& dom, const OrvCore::CXmlNode& root,
                             const std::set<std::string>& fixed = std::set<std::string>())
{
    bool allowed = false;
    long long quiet = 5000, maxDelay = 30000;
    if (const OrvCore::CXmlNode* agent = root.Find("/SecurityConfiguration/AgentConfiguration")) {
        // Unlike IsTrueText, only the exact text "true" allows real-time monitoring here.
        if (const wxString* text = agent->Attribute("systemIntegrityAllowOnChange"))
            allowed = *text == "true";
        long long value = 0;
        if (const wxString* text = agent->Attribute("systemIntegrityOnchangeBackoffMinMS"))
            if (ParsePositive(text->utf8_string(), value)) quiet = value;
        if (const wxString* text = agent->Attribute("systemIntegrityOnchangeBackoffMaxMS"))
            if (ParsePositive(text->utf8_string(), value)) maxDelay = value;
    }
    if (!fixed.count(kRealtimeAllowedKey)) dom.Set(kRealtimeAllowedKey, allowed);
    long long sets = 0;
    wxString rulesNotAllowing;
    CountOnChangeSets(root, sets, rulesNotAllowing);
    // The set count and the rule list are always rewritten from the configuration, even when --set
    // gave them.
    dom.Set(kOnChangeSetsKey, sets);
    dom.Set(kOnChangeRulesNotAllowingKey, rulesNotAllowing);
    // A fixed quiet time is read back so the maximum below is at least the value in effect.
    // Example: maximum 3000 in the configuration with --set agent.realtime.quietMs=8000 gives a
    // maximum of 8000.
    if (fixed.count(kRealtimeQuietKey))
        dom.Get(kRealtimeQuietKey, quiet);
    else
        dom.Set(kRealtimeQuietKey, quiet);
    if (!fixed.count(kRealtimeMaxDelayKey)) dom.Set(kRealtimeMaxDelayKey, std::max(maxDelay, quiet));
}

// SIGTERM and SIGINT ask the whole agent to stop; SIGHUP reloads the
// configuration (a configuration that does not load keeps the old one) and
// applies its scan interval and real-time settings, except those given on
// the command line (--interval, --set: fixedKeys).
class CSignalThread
{
  public:
    CSignalThread(OrvCore::CDom dom, std::string configPath, bool intervalFromConfig,
                  std::set<std::string> fixedKeys)
        : m_dom(dom),
          m_configPath(std::move(configPath)),
          m_intervalFromConfig(intervalFromConfig),
          m_fixedKeys(std::move(fixedKeys))
    {
        // Started in the body, once every member Run reads has been initialized.
        m_thread = std::thread([this] { Run(); });
    }
    ~CSignalThread()
    {
        // Run sees m_stop within its 200 ms wait, so destruction can take that long.
        m_stop = true;
        m_thread.join();
    }
    bool Stopped() const { return m_signalled.load(); }

  private:
    // sigtimedwait takes the three signals that main blocked before any thread existed, so they
    // wait here instead of running default actions.
    void Run()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        const struct timespec timeout = {0, 200 * 1000 * 1000};
        while (!m_stop) {
            int signal = sigtimedwait(&set, nullptr, &timeout);
            if (signal == SIGTERM || signal == SIGINT) {
                // Only the first stop signal is logged, but every one asks the agent to exit
                // again.
                if (!m_signalled.exchange(true))
                    OrvCore::LogInfo("orv.agent", wxString::Format("signal %d: stopping", signal));
                m_dom.RequestAgentExit();
            } else if (signal == SIGHUP) {
                Reload();
            }
        }
    }
    void Reload()
    {
        wxString error;
        std::unique_ptr<OrvCore::CXmlNode> root =
            OrvCore::ParseXmlFile(wxString::FromUTF8(m_configPath), error);
        // A configuration that fails to parse, or has the wrong root, leaves the settings and the
        // loaded configuration unchanged.
        if (!root) {
            OrvCore::LogError("orv.agent",
                              "SIGHUP: the configuration is kept, the new one does not load: " + error);
            return;
        }
        if (root->name != "SecurityConfiguration") {
            OrvCore::LogError("orv.agent",
                              "SIGHUP: the configuration is kept, the new one is not a "
                              "SecurityConfiguration document (root <" +
                                  root->name + ">)");
            return;
        }
        // Before the configuration is installed: whoever sees it change
        // ("app.configUpdated") finds the settings that go with it.
        ApplyConfiguredRealtime(m_dom, *root, m_fixedKeys);
        // The interval follows the new configuration only when neither --interval nor --set gave
        // it.
        if (m_intervalFromConfig) ApplyConfiguredInterval(m_dom, *root);
        if (m_dom.LoadConfig(wxString::FromUTF8(m_configPath)))
            OrvCore::LogInfo("orv.agent",
                             "SIGHUP: configuration reloaded from " + wxString::FromUTF8(m_configPath));
    }

    OrvCore::CDom m_dom;
    std::string m_configPath;
    bool m_intervalFromConfig;
    std::set<std::string> m_fixedKeys;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_signalled{false};
    std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return UsageError("", "no command given");
    std::string commandName = argv[1];
    // "help check" or "--help check" prints that command's help; an unknown or missing name after
    // it prints the general usage.
    if (commandName == "-h" || commandName == "--help" || commandName == "help") {
        if (argc > 2 && FindCommand(argv[2])) {
            PrintCommandHelp(*FindCommand(argv[2]));
            return kExitOk;
        }
        PrintUsage(stdout);
        return kExitOk;
    }
    const CommandInfo* command = FindCommand(commandName);
    if (!command) return UsageError("", "unknown command '" + commandName + "'");
    // The signals that stop or reload the agent are blocked from the start,
    // before any thread exists (threads inherit the mask): one that arrives
    // while the agent is still starting waits for the signal thread instead
    // of ending the process uncleanly.
    sigset_t agentSignals;
    sigemptyset(&agentSignals);
    sigaddset(&agentSignals, SIGTERM);
    sigaddset(&agentSignals, SIGINT);
    sigaddset(&agentSignals, SIGHUP);
    // Only commands that take the lock block these signals; the rest keep the default actions, so
    // SIGINT ends them immediately.
    if (command->takesLock) pthread_sigmask(SIG_BLOCK, &agentSignals, nullptr);

    enum
    {
        // Long-only codes start at 1000, above any character, so they cannot collide with short
        // letters, and the optopt > 255 test below identifies them.
        OptJson = 1000,
        OptSet,
        OptLogFile,
        OptTrace,
        OptSyslog,
        OptSyslogProtocol,
        OptInterval,
        OptLimit,
        OptKey,
        OptSource,
        OptNoRealtime,
        OptRealtimeBackend
    };
    const struct option longOptions[] = {{"config", required_argument, nullptr, 'c'},
                                         {"work-dir", required_argument, nullptr, 'w'},
                                         {"output", required_argument, nullptr, 'o'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"json", no_argument, nullptr, OptJson},
                                         {"set", required_argument, nullptr, OptSet},
                                         {"log-file", required_argument, nullptr, OptLogFile},
                                         {"trace", required_argument, nullptr, OptTrace},
                                         {"syslog", required_argument, nullptr, OptSyslog},
                                         {"syslog-protocol", required_argument, nullptr, OptSyslogProtocol},
                                         {"interval", required_argument, nullptr, OptInterval},
                                         {"limit", required_argument, nullptr, OptLimit},
                                         {"key", required_argument, nullptr, OptKey},
                                         {"source", required_argument, nullptr, OptSource},
                                         {"no-realtime", no_argument, nullptr, OptNoRealtime},
                                         {"realtime-backend", required_argument, nullptr, OptRealtimeBackend},
                                         {nullptr, 0, nullptr, 0}};
    const std::string accepted = std::string("|") + command->options + "|";
    auto accepts = [&](const char* option) {
        return accepted.find(std::string("|") + option + "|") != std::string::npos;
    };

    std::string configPath, workDir, logFile, trace;
    std::vector<std::pair<std::string, std::string>> settings;
    Options options;
    options["command"] = command->name;
    // getopt's own messages are silenced; main prints its own through UsageError.
    opterr = 0;
    // Parsing starts after the command name in argv[1].
    optind = 2;
    int c;
    int longIndex = -1;
    // The leading ':' makes a missing value return ':' instead of '?'. longIndex is reset each
    // round so a short option never reuses the previous long option's name.
    while ((longIndex = -1, c = getopt_long(argc, argv, ":c:w:o:h", longOptions, &longIndex)) != -1) {
        // A short option takes its name from the long option with the same value (-c becomes
        // "config"), so the per-command check covers both spellings.
        const char* name = longIndex >= 0 ? longOptions[longIndex].name : nullptr;
        if (!name) {
            for (const struct option& o : longOptions)
                if (o.name && o.val == c) name = o.name;
        }
        if (c == '?' || c == ':') {
            // getopt names the option by its value: a short option's letter,
            // a long option's code (no letter), or 0 for an unknown long one.
            std::string bad;
            const struct option* known = nullptr;
            for (const struct option& o : longOptions)
                if (o.name && optopt != 0 && o.val == optopt && optopt > 255) known = &o;
            if (known)
                bad = std::string("--") + known->name;
            else if (optopt > 0 && optopt < 128)
                bad = std::string("-") + static_cast<char>(optopt);
            else
                bad = std::string(argv[optind - 1]).substr(0, std::string(argv[optind - 1]).find('='));
            if (c == ':') return UsageError(command->name, "option '" + bad + "' needs a value");
            // A known no-value option that is reported as an error was given a value, as in
            // "--json=1".
            if (known && known->has_arg == no_argument)
                return UsageError(command->name, "option '" + bad + "' takes no value");
            return UsageError(command->name, "unknown option '" + bad + "'");
        }
        // These options are accepted by every command, whatever its option list says.
        const bool common = c == 'w' || c == 'h' || c == OptSet || c == OptLogFile || c == OptTrace;
        // Example: "events --syslog h" fails here, because "syslog" is not in events' list.
        if (!common && name && !accepts(name))
            return UsageError(command->name,
                              std::string("'") + command->name + "' takes no option --" + name);
        switch (c) {
            case 'h':
                PrintCommandHelp(*command);
                return kExitOk;
            case 'c':
                configPath = optarg;
                break;
            case 'w':
                workDir = optarg;
                if (workDir.empty())
                    return UsageError(command->name, "the work directory is empty: give -w DIR");
                break;
            case 'o':
                options["output"] = optarg;
                break;
            case OptJson:
                options["json"] = "true";
                break;
            case OptSet: {
                std::string text = optarg;
                size_t equal = text.find('=');
                // '=' must be present and not first; "a=" sets a to empty text.
                if (equal == std::string::npos || equal == 0)
                    return UsageError(command->name, "--set needs KEY=VALUE, not '" + text + "'");
                settings.emplace_back(text.substr(0, equal), text.substr(equal + 1));
                break;
            }
            case OptLogFile:
                logFile = optarg;
                break;
            case OptTrace:
                trace = optarg;
                break;
            case OptSyslog: {
                std::string text = optarg;
                size_t colon = text.rfind(':');
                long long port = 0;
                // A port is split off only when there is exactly one ':' and no ']'. "h:514" gives
                // host h and port 514, while an address with several colons or brackets stays the
                // host as given and no port is set.
                if (colon != std::string::npos && text.find(']') == std::string::npos &&
                    text.find(':') == colon) {
                    // Ports from 1 to 65535 are accepted.
                    if (!ParsePositive(text.substr(colon + 1), port) || port > 65535)
                        return UsageError(command->name, "--syslog: bad port in '" + text + "'");
                    settings.emplace_back("app.syslog.port", std::to_string(port));
                    text = text.substr(0, colon);
                }
                if (text.empty()) return UsageError(command->name, "--syslog needs a host");
                settings.emplace_back("app.syslog.host", text);
                break;
            }
            case OptSyslogProtocol:
                if (std::string(optarg) != "udp" && std::string(optarg) != "tcp")
                    return UsageError(command->name, "--syslog-protocol is udp or tcp");
                settings.emplace_back("app.syslog.protocol", optarg);
                break;
            case OptInterval:
            case OptLimit: {
                long long value = 0;
                if (!ParsePositive(optarg, value))
                    return UsageError(command->name, std::string("--") + name +
                                                         " needs a positive number, not '" + optarg + "'");
                // The value is stored in normalized decimal form ("+05" becomes "5") under the
                // long option's name.
                options[name] = std::to_string(value);
                break;
            }
            case OptKey:
                options["key"] = optarg;
                break;
            case OptSource:
                options["source"] = Absolute(optarg);
                break;
            case OptNoRealtime:
                // --no-realtime is a --set in effect, so it becomes a fixed key that SIGHUP does
                // not override.
                settings.emplace_back("agent.realtime", "false");
                break;
            case OptRealtimeBackend: {
                const std::string backend = optarg;
                if (backend != "auto" && backend != "fanotify" && backend != "inotify")
                    return UsageError(command->name, "--realtime-backend is auto, fanotify or inotify");
                settings.emplace_back("agent.realtime.backend", backend);
                break;
            }
            default:
                return UsageError(command->name, "unknown option");
        }
    }
    // No command takes positional arguments.
    if (optind < argc)
        return UsageError(command->name, std::string("unexpected argument '") + argv[optind] + "'");

    // ---- the configuration: present, readable and a security configuration
    std::unique_ptr<OrvCore::CXmlNode> configRoot;
    if (command->needsConfig) {
        if (configPath.empty()) return UsageError(command->name, "no configuration: give -c CONFIG");
        configPath = Absolute(configPath);
        wxString error;
        std::unique_ptr<OrvCore::CXmlNode> root =
            OrvCore::ParseXmlFile(wxString::FromUTF8(configPath), error);
        if (!root) return Fail(kExitConfig, "configuration " + configPath + ": " + error.utf8_string());
        if (root->name != "SecurityConfiguration")
            return Fail(kExitConfig, "configuration " + configPath + ": the root element is <" +
                                         root->name.utf8_string() + ">, not <SecurityConfiguration>");
        // Without a single rule the plugin switches integrity monitoring off
        // and no scan ever completes: init and check would wait for ever. The
        // service may wait for a configuration with rules (SIGHUP).
        const OrvCore::CXmlNode* rules = root->Find("/SecurityConfiguration/IntegrityRules");
        // The run command is allowed to start without rules; init and check fail here.
        if ((!rules || rules->children.empty()) && std::string(command->name) != "run")
            return Fail(kExitConfig, "configuration " + configPath +
                                         " has no integrity rules (no <IntegrityRule> in <IntegrityRules>): "
                                         "nothing to scan");
        options["config"] = configPath;
        configRoot = std::move(root);
    }
    if (std::string(command->name) == "decrypt") {
        // operator[] inserts empty values, so a missing --key or -o reads as empty.
        if (options["key"].empty()) return UsageError(command->name, "no key: give --key SPEC");
        if (options["output"].empty()) return UsageError(command->name, "no target: give -o FILE");
        options["output"] = Absolute(options["output"]);
    }
    // "-" stays as the standard-output marker; any other output path becomes absolute.
    if (options.count("output") && options["output"] != "-") options["output"] = Absolute(options["output"]);

    // ---- the work directory
    if (workDir.empty()) {
        const char* env = getenv("ORV_WORKDIR");
        // An empty ORV_WORKDIR counts as unset.
        workDir = env && *env ? env : "orv-work";
    }
    workDir = Absolute(workDir);
    while (workDir.size() > 1 && workDir.back() == '/') workDir.pop_back();
    // Every command but init, run and decrypt reads a baseline: without one it
    // fails and creates nothing (the database may be moved elsewhere with
    // --set orp.im.dbPath=...). Another agent's lock is named first: its
    // baseline may be on the way.
    std::string dbPath = workDir + "/im/si.db";
    // When orp.im.dbPath is set more than once, the last value wins, and an empty value keeps the
    // default path.
    for (const auto& setting : settings)
        if (setting.first == "orp.im.dbPath" && !setting.second.empty()) dbPath = Absolute(setting.second);
    const std::string name = command->name;
    const bool needsBaseline = name != "init" && name != "run" && name != "decrypt";
    const std::string noBaseline = "no baseline in " + workDir + " (run '" + kProgram + " init' first)";
    // With neither a database nor a work directory, a baseline-reading command fails before
    // anything is created or locked. When the directory exists, the lock is tried first, and the
    // database is checked again after it.
    if (needsBaseline && !Exists(dbPath) && !Exists(workDir)) return Fail(kExitFailure, noBaseline);
    std::string error;
    if (command->createsWorkDir && !MakeWorkDir(workDir, error)) return Fail(kExitWorkDir, error);
    CWorkDirLock lock;
    // The lock object lives until main returns.
    if (command->takesLock && !lock.Acquire(workDir, error)) return Fail(kExitWorkDir, error);
    if (needsBaseline && !Exists(dbPath)) return Fail(kExitFailure, noBaseline);
    options["workDir"] = workDir;

    // ---- settings
    OrvCore::CDom dom;
    dom.Set("app.path.work", wxString::FromUTF8(workDir));
    // Commands that do not create the work directory log to standard error by default.
    if (logFile.empty()) logFile = command->createsWorkDir ? workDir + "/orv-agent.log" : "-";
    // "-" becomes an empty setting.
    dom.Set("app.log.file", logFile == "-" ? wxString() : wxString::FromUTF8(Absolute(logFile)));
    if (!trace.empty()) dom.Set("app.trace.components", wxString::FromUTF8(trace));
    // The configuration's values are set first so that the --set values applied next override
    // them.
    if (configRoot) {
        ApplyConfiguredInterval(dom, *configRoot);
        ApplyConfiguredRealtime(dom, *configRoot);
    }
    for (const auto& setting : settings) SetTyped(dom, setting.first, setting.second);
    const bool intervalFromConfig =
        !options.count("interval") &&
        std::none_of(settings.begin(), settings.end(),
                     [](const std::pair<std::string, std::string>& s) { return s.first == kIntervalKey; });
    // --interval is applied after --set, so it wins over --set agent.scanIntervalSeconds.
    if (options.count("interval")) dom.Set(kIntervalKey, std::stoll(options["interval"]));
    // A --set app.path.lua is tried before the directories near the executable; the directory
    // actually found is then stored back.
    const AgentPaths paths = FindPaths(dom.GetWxString("app.path.lua").utf8_string());
    if (paths.moduleDir.empty()) return Fail(kExitFailure, "cannot find the Lua module im.so");
    if (paths.scriptDir.empty())
        return Fail(kExitFailure, "cannot find the agent scripts (orvagent/commands.lua)");
    SetAgentPaths(paths);
    dom.Set("app.path.lua", wxString::FromUTF8(paths.moduleDir));
    // The agent script receives the terminal state as text in its options.
    options["stdoutIsTerminal"] = isatty(1) ? "true" : "false";
    options["progress"] = isatty(2) ? "true" : "false";

    // ---- signals: handled by one thread; every other thread blocks them
    std::unique_ptr<CSignalThread> signals;
    std::set<std::string> fixedKeys;
    // Every --set key is fixed, including those added by --syslog, --syslog-protocol,
    // --no-realtime and --realtime-backend.
    for (const auto& setting : settings) fixedKeys.insert(setting.first);
    // The signal thread exists before the configuration loads and the script runs; signals that
    // arrived earlier stay pending until its first wait.
    if (command->takesLock) signals.reset(new CSignalThread(dom, configPath, intervalFromConfig, fixedKeys));
    if (command->needsConfig && !dom.LoadConfig(wxString::FromUTF8(configPath)))
        return Fail(kExitConfig, "configuration " + configPath + " does not load (see the log)");

    // Runs the "main" function of orvagent.commands with the collected options on the calling
    // thread.
    CHostThread agent(dom, std::string("orv-agent ") + command->name, "orvagent.commands", "main", options);
    int result = agent.RunInCallingThread();
    // A negative result from the host thread becomes a failure exit.
    if (result < 0) result = kExitFailure;
    // A stop by signal turns a success from init or check into the interrupted exit code, while
    // run ending by signal keeps its own code.
    if (signals && signals->Stopped() && result == kExitOk && std::string(command->name) != "run")
        result = kExitInterrupted;
    return result;
}

// Benchmark of the agent's real-time file-system monitor, in one run, each
// figure beside the reference it is compared with:
//   1. unwatched burst: the engine (fanotify, and inotify) watching one base
//      while a burst of creates, writes and deletes hits an unwatched
//      directory of the same file system: kernel events read and dropped per
//      second (wall, and per CPU second of the engine's reader thread), the
//      delay of one watched change made in the middle of the burst; reference:
//      the same burst with no monitor;
//   2. watched throughput: notifications for watched files drained from the
//      engine and passed to the on-change object's Change from Lua (the loop
//      of the agent's monitor script), journalled per second, while a file
//      scanner baseline runs on the same si.db; reference: the same drain with
//      no scan running;
//   3. latency: the built "orv-agent run" with the monitor on, changes to
//      watched files made in batches, the time from each change to its event
//      line in the JSON-lines output (median, 99th percentile), with the
//      default quiet time and a short one;
//   4. CPU at rest: the same agent idle, CPU seconds per minute of wall time
//      with the monitor on against the agent with it off.
// The machine's load moves the figures (other processes' file changes reach
// a file-system mark too); run it more than once.
//
// Usage: realtime_bench [--quick] [--dir TMPDIR] [--sections 1234] [--burst OPS]
//        [--watched N] [--files N] [--changes N] [--idle SECONDS] [--agent PATH] [--keep]
//        [--trace LIST]
// (--quick scales everything down so that a run takes under three minutes;
// the agent defaults to orv-agent beside this program)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
int luaopen_im(lua_State* L);
}

#include "agent/HostThread.h"
#include "agent/RtMonitor.h"
#include "core/Dom.h"
#include "core/LuaDom.h"
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "plugins/im/db/SqlRows.h"
#include "plugins/im/model/IntegrityRules.h"
#include "plugins/im/scanners/SystemIntegrityFileScannerThread.h"
#include "tests/im/ScanStart.h"

using namespace OrvPluginIm;
using OrvAgent::CRtMonitor;
using OrvAgent::RtMonitorOptions;
using OrvAgent::RtMonitorStats;
using OrvAgent::RtNotification;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings
{
    bool quick = false;
    bool keep = false;  // leave the temp directory (the agents' work directories, logs, outputs)
    std::string tmp = "/tmp";
    std::string sections = "1234";
    long long burst = 1000000;   // operations of the unwatched burst
    long long watched = 100000;  // watched notifications journalled
    long long files = 40000;     // files of the tree the concurrent baseline scans
    int changes = 1000;          // changes timed through the agent
    int idle = 60;               // seconds each idle agent is measured
    std::string agent;
    std::string trace;  // trace components of the agents' runs (their logs stay with --keep)
};

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double MsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Waits for done() with a deadline, polling every step.
bool WaitFor(const std::function<bool()>& done, double seconds, int stepMs = 20)
{
    const Clock::time_point start = Clock::now();
    while (!done()) {
        if (Seconds(start) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

void MakeDir(const std::string& path)
{
    mkdir(path.c_str(), 0755);
}

bool WriteFile(const std::string& path, const std::string& text, bool append = false)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string ReadFile(const std::string& path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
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

// utime + stime in seconds from a /proc stat file (the fields after the
// command name, which may hold spaces, are counted from its closing ")").
double StatCpuSeconds(const std::string& statPath)
{
    const std::string text = ReadFile(statPath);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    unsigned long long utime = 0, stime = 0;
    // fields 3.. : state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    if (sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
               &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ThreadCpuSeconds()
{
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::set<long> Tasks()
{
    std::set<long> tasks;
    DIR* d = opendir("/proc/self/task");
    if (!d) return tasks;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') tasks.insert(atol(e->d_name));
    closedir(d);
    return tasks;
}

std::string Percentiles(std::vector<double> values)
{
    if (values.empty()) return "no values";
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        size_t index = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
        return values[std::min(index, values.size() - 1)];
    };
    char text[160];
    snprintf(text, sizeof text, "median %.0f ms, 99th percentile %.0f ms (min %.0f, max %.0f, n %zu)",
             at(0.5), at(0.99), values.front(), values.back(), values.size());
    return text;
}

// ---------------------------------------------------------------- 1. unwatched burst

// The burst: ops operations on files of dir, three to a file (create, write
// of 16 bytes, delete), names never repeating so that the kernel merges
// nothing. middle() runs once when half of them are done.
double Burst(const std::string& dir, long long ops, const std::function<void()>& middle)
{
    const Clock::time_point start = Clock::now();
    const char data[16] = "0123456789abcde";
    char path[4096];
    bool middleDone = false;
    for (long long i = 0; i * 3 < ops; ++i) {
        if (!middleDone && i * 3 >= ops / 2) {
            middleDone = true;
            if (middle) middle();
        }
        snprintf(path, sizeof path, "%s/f%lld", dir.c_str(), i);
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        if (write(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data)) perror("write");
        close(fd);
        unlink(path);
    }
    return Seconds(start);
}

bool UnwatchedBurst(const Settings& s, const std::string& root)
{
    const std::string watched = root + "/b-watched", unwatched = root + "/b-unwatched";
    MakeDir(watched);
    MakeDir(unwatched);
    const long long ops = s.burst - s.burst % 3;
    // untimed warm-up: the directory's blocks and the dentry cache
    Burst(unwatched, std::min<long long>(ops, 30000), nullptr);
    const double reference = Burst(unwatched, ops, nullptr);
    printf("1. burst of %lld operations (create, write, delete) in an unwatched directory\n", ops);
    printf("   reference, no monitor:  %.2f s, %.0f operations/s\n", reference, ops / reference);
    bool ok = true;
    for (RtMonitorOptions::Backend backend : {RtMonitorOptions::kFanotify, RtMonitorOptions::kInotify}) {
        RtMonitorOptions options;
        options.bases = {watched};
        options.workDir = root + "/b-work";
        options.backend = backend;
        const char* name = backend == RtMonitorOptions::kFanotify ? "fanotify" : "inotify";
        const std::set<long> before = Tasks();
        CRtMonitor monitor(options);
        std::string error;
        if (!monitor.Start(error)) {
            printf("   %-9s not available: %s\n", name, error.c_str());
            continue;
        }
        long reader = 0;
        for (long tid : Tasks())
            if (!before.count(tid)) reader = tid;
        const std::string readerStat = "/proc/self/task/" + std::to_string(reader) + "/stat";

        // The consumer, as the agent's Lua side: drains and notes when the
        // watched probes arrive.
        const std::string probe = watched + "/probe-" + name, marker = watched + "/marker-" + name;
        std::atomic<bool> stop{false};
        std::atomic<long long> probeAt{0}, markerAt{0}, consumed{0};
        const Clock::time_point epoch = Clock::now();
        std::thread consumer([&] {
            std::vector<RtNotification> batch;
            while (!stop) {
                batch.clear();
                monitor.Drain(batch, 1000, 50);
                const long long now =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch).count();
                for (const RtNotification& n : batch) {
                    if (n.path == probe && !probeAt) probeAt = now;
                    if (n.path == marker && !markerAt) markerAt = now;
                }
                consumed += static_cast<long long>(batch.size());
            }
        });
        const RtMonitorStats start = monitor.Stats();
        const double cpuBefore = StatCpuSeconds(readerStat);
        long long probeMadeAt = 0;
        const Clock::time_point burstStart = Clock::now();
        const double wall = Burst(unwatched, ops, [&] {
            probeMadeAt = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch).count();
            WriteFile(probe, "probe\n");
        });
        // The queue is read in order: once the marker made after the burst
        // arrives, every event of the burst has been read.
        WriteFile(marker, "marker\n");
        const bool caughtUp = WaitFor([&] { return markerAt != 0; }, 300);
        const double readWall =
            std::chrono::duration<double>(std::chrono::microseconds(markerAt.load())).count() -
            std::chrono::duration<double>(burstStart - epoch).count();
        const double cpu = StatCpuSeconds(readerStat) - cpuBefore;
        const RtMonitorStats end = monitor.Stats();
        stop = true;
        consumer.join();
        monitor.Stop();
        unlink(probe.c_str());
        unlink(marker.c_str());
        const unsigned long long events = end.events - start.events, dropped = end.dropped - start.dropped;
        printf("   %-9s burst %.2f s (%.2f x reference); engine read %llu events, dropped %llu", name, wall,
               wall / reference, events, dropped);
        if (caughtUp && dropped > 0)
            printf(
                ", %.0f events/s wall until the last was read, %.0f events per CPU second of the reader "
                "(%.2f s)",
                events / readWall, cpu > 0 ? events / cpu : 0.0, cpu);
        else if (dropped == 0)
            printf(" (no watch on the unwatched directory: its changes never reach the engine)");
        printf("\n");
        printf(
            "             watched change in the middle of the burst: %s; overflows %llu; notifications "
            "%lld\n",
            probeAt ? (std::to_string((probeAt - probeMadeAt) / 1000) + " ms to the consumer").c_str()
                    : "NEVER ARRIVED",
            static_cast<unsigned long long>(end.overflows - start.overflows), consumed.load());
        if (!caughtUp) printf("             the engine did not catch up within 300 s\n");
        if (!caughtUp || !probeAt) ok = false;
    }
    RemoveTree(watched);
    RemoveTree(unwatched);
    return ok;
}

// ---------------------------------------------------------------- 2. watched throughput

class BenchController : public CSystemIntegrityThread
{
  public:
    explicit BenchController(const OrvCore::CDom& dom) : CSystemIntegrityThread(dom) {}

  protected:
    int OnRun() override { return 0; }
};

bool RunLua(lua_State* L, const std::string& code)
{
    if (luaL_dostring(L, code.c_str()) == LUA_OK) return true;
    fprintf(stderr, "lua: %s\n", lua_tostring(L, -1));
    lua_pop(L, 1);
    return false;
}

// Creates n files below dir (100 to a directory, made beforehand).
void CreateFiles(const std::string& dir, const std::string& prefix, long long n)
{
    char path[4096];
    for (long long i = 0; i < n; ++i) {
        snprintf(path, sizeof path, "%s/d%04lld/%s%07lld", dir.c_str(), i / 100, prefix.c_str(), i);
        if (i % 100 == 0) {
            std::string sub = path;
            MakeDir(sub.substr(0, sub.rfind('/')));
        }
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        if (write(fd, path, 64) != 64) perror("write");
        close(fd);
    }
}

struct DrainFigures
{
    long long drained = 0;
    double seconds = 0;
    double cpu = 0;             // of the thread running Lua
    double updateSeconds = 0;   // of it in Update (moving settled changes into si.db)
    long long updateMaxMs = 0;  // the longest Update
    int scansEnded = 0;         // baselines that ended while the drain ran
};

bool WatchedThroughput(const Settings& s, const std::string& root)
{
    const std::string watched = root + "/w-watched", tree = root + "/w-tree", dbPath = root + "/w-si.db";
    MakeDir(watched);
    MakeDir(tree);
    CreateFiles(tree, "t", s.files);

    OrvCore::CDom dom = OrvCore::CDom::CreateIsolated();
    dom.Set("app.path.work", wxString::FromUTF8(root + "/w-work"));
    dom.Set("orp.im.dbPath", wxString::FromUTF8(dbPath));
    BenchController controller(dom);
    if (!controller.OpenSystemIntegrityDb()) {
        fprintf(stderr, "cannot create %s\n", dbPath.c_str());
        return false;
    }
    wxSQLite3Database& db = controller.GetConnection()->Db();
    // Rule 1: the tree the baseline scans. Rule 2: the watched directory.
    CIntegrityRule scanRule, watchRule;
    const std::string scanXml = "<IntegrityRule id=\"1\" name=\"Tree\"><FileSet base=\"" + tree +
                                "\"><Attributes><size/><sha256/><permissions/><lastModified/><owner/>"
                                "</Attributes></FileSet></IntegrityRule>";
    const std::string watchXml =
        "<IntegrityRule id=\"2\" name=\"Watched\" allowOnChange=\"true\"><FileSet base=\"" + watched +
        "\" onChange=\"true\"><Attributes><size/><sha256/></Attributes></FileSet>"
        "</IntegrityRule>";
    if (!scanRule.FromXML(wxString::FromUTF8(scanXml)) || !watchRule.FromXML(wxString::FromUTF8(watchXml))) {
        fprintf(stderr, "rules not accepted\n");
        return false;
    }
    controller.AddRuleToDb(scanRule);
    controller.AddRuleToDb(watchRule);

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "im", luaopen_im, 1);
    lua_pop(L, 1);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "preload");
    lua_pushcfunction(L, OrvAgent::OpenHostModule);
    lua_setfield(L, -2, "orvagent.host");
    lua_pop(L, 2);
    OrvCore::Lua::PushDom(L, dom);
    lua_setglobal(L, "dom");
    // The agent's defaults: quiet time 5 s, at most 30 s; the monitor's loop.
    const std::string setup =
        "host = require 'orvagent.host' "
        "onc = SLB.im.OnChange(dom, 5000, 30000) onc:Register(dom) onc:Open() "
        "monitor = assert(host.monitor_start{bases = {'" +
        watched + "'}, workDir = '" + root +
        "/w-work', backend = 'auto', queueLimit = 1000000}) "
        "function drain(n, seconds) "
        "  local done, now = 0, host.now_ms() "
        "  updateMs, updateMaxMs = 0, 0 "
        "  local nextUpdate, deadline = now, now + seconds * 1000 "
        "  while done < n and now < deadline do "
        "    local wait = math.max(0, math.min(nextUpdate - now, 200)) "
        "    for _, notification in ipairs(monitor:drain(1000, wait)) do "
        "      local ok, err = pcall(onc.Change, onc, notification) "
        "      if not ok then error(err) end "
        "      done = done + 1 "
        "    end "
        "    now = host.now_ms() "
        "    if now >= nextUpdate then "
        "      local sleep = onc:Update() "
        "      local took = host.now_ms() - now "
        "      updateMs, updateMaxMs = updateMs + took, math.max(updateMaxMs, took) "
        "      nextUpdate = now + math.max(math.tointeger(sleep) or 1000, 20) "
        "    end "
        "  end "
        "  return done "
        "end "
        "function queued() return monitor:stats().queued end";
    if (!RunLua(L, setup)) return false;
    auto queued = [&] {
        lua_getglobal(L, "queued");
        lua_call(L, 0, 1);
        const long long n = lua_tointeger(L, -1);
        lua_pop(L, 1);
        return n;
    };
    // One measured drain: n creates are made and read by the engine first, so
    // the drain through Change is timed alone; scan() runs beside it.
    auto measure = [&](const std::string& prefix, long long n, bool withScan) {
        DrainFigures f;
        const long long queuedBefore = queued();
        CreateFiles(watched, prefix, n);
        // Every create is queued (with the directories' creates and any write
        // the engine does not fold) once the count stops moving.
        long long last = -1;
        if (!WaitFor(
                [&] {
                    const long long now = queued() - queuedBefore;
                    const bool stable = now >= n && now == last;
                    last = now;
                    return stable;
                },
                120, 1000)) {
            printf("   the engine queued only %lld notifications for %lld files\n", queued() - queuedBefore,
                   n);
            return f;
        }
        // Baselines of the tree back to back on their own thread (the
        // controller's connection is used by that thread alone meanwhile);
        // the drain starts once the first one records versions.
        std::atomic<bool> stopScans{false}, scanning{false};
        std::thread scans;
        if (withScan) {
            scans = std::thread([&] {
                while (!stopScans) {
                    CSqlSubscan subscan;
                    subscan.m_subscanId = OrvTest::StartScan(db, 0, "File", {1});
                    subscan.SQLLoad(db, CSqlSubscans::ElementName());
                    const long long versions =
                        db.ExecuteScalar("SELECT count(*) FROM Entitys WHERE entityType='File';");
                    CFileIntegrityScanThread scanner(dom);
                    scanner.SetSubscan(subscan);
                    scanner.start();
                    WaitFor(
                        [&] {
                            return !scanner.isRunning() ||
                                   db.ExecuteScalar("SELECT count(*) FROM Entitys WHERE entityType='File';") >
                                       versions;
                        },
                        60, 5);
                    scanning = true;
                    scanner.join();
                    if (!stopScans) ++f.scansEnded;
                }
            });
            WaitFor([&] { return scanning.load(); }, 120, 5);
        }
        const long long pending = queued() - queuedBefore;
        const Clock::time_point start = Clock::now();
        const double cpuBefore = ThreadCpuSeconds();
        lua_getglobal(L, "drain");
        lua_pushinteger(L, pending);
        lua_pushinteger(L, 300);
        if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
            fprintf(stderr, "lua: %s\n", lua_tostring(L, -1));
            lua_pop(L, 1);
        } else {
            f.drained = lua_tointeger(L, -1);
            lua_pop(L, 1);
        }
        f.seconds = Seconds(start);
        f.cpu = ThreadCpuSeconds() - cpuBefore;
        lua_getglobal(L, "updateMs");
        f.updateSeconds = static_cast<double>(lua_tointeger(L, -1)) / 1000;
        lua_getglobal(L, "updateMaxMs");
        f.updateMaxMs = lua_tointeger(L, -1);
        lua_pop(L, 2);
        if (withScan) {
            stopScans = true;
            scans.join();
        }
        return f;
    };
    const long long n = s.watched;
    const DrainFigures reference = measure("r", n, false);
    const DrainFigures withScan = measure("s", n, true);
    // Everything journalled settles after the quiet time and moves into si.db.
    const std::string count =
        "SELECT count(*) FROM [" + std::string(CSqlRealtimeChanges::ElementName().utf8_str()) + "];";
    long long journalled = 0;
    WaitFor(
        [&] {
            RunLua(L, "onc:Update()");
            journalled = db.ExecuteScalar(wxString::FromUTF8(count));
            return journalled >= 2 * n;
        },
        120, 200);
    RunLua(L, "monitor:stop() onc:Close()");
    lua_close(L);
    printf("2. watched notifications drained from the engine and journalled through Change (Lua)\n");
    auto line = [&](const char* name, const DrainFigures& f) {
        printf("   %-30s %lld in %.2f s: %.0f notifications/s", name, f.drained, f.seconds,
               f.seconds > 0 ? f.drained / f.seconds : 0.0);
        if (&f == &withScan)
            printf(" (%.2f x reference); baselines of %lld files beside it: %d ended, one more running",
                   reference.seconds > 0 ? f.seconds / reference.seconds : 0.0, s.files, f.scansEnded);
        printf(
            "\n%35s CPU of the Lua thread %.2f s; %.2f s of the wall time in Update, the longest %lld ms\n",
            "", f.cpu, f.updateSeconds, f.updateMaxMs);
    };
    line("reference, no scan running:", reference);
    line("while a baseline runs:", withScan);
    printf(
        "   keys in si.db's journal after the quiet time: %lld (%lld files created and their directories)\n",
        journalled, 2 * n);
    RemoveTree(watched);
    RemoveTree(tree);
    return reference.drained >= n && withScan.drained >= n;
}

// ---------------------------------------------------------------- 3 and 4. the agent

// The built orv-agent as a child process, stdout and stderr to files.
class Agent
{
  public:
    Agent(const std::string& program, const std::vector<std::string>& args, const std::string& outPrefix)
    {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        m_pid = fork();
        if (m_pid == 0) {
            const int out = open((outPrefix + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open((outPrefix + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> pointers;
            for (std::string& a : argv) pointers.push_back(&a[0]);
            pointers.push_back(nullptr);
            execv(program.c_str(), pointers.data());
            _exit(127);
        }
    }
    ~Agent()
    {
        if (m_pid > 0 && !m_done) {
            kill(m_pid, SIGKILL);
            Wait(30);
        }
    }
    pid_t Pid() const { return m_pid; }
    // Exit code, or -1 when it did not end in time or died of a signal.
    int Wait(double seconds)
    {
        if (m_done) return m_code;
        const bool ended = WaitFor(
            [&] {
                int status = 0;
                if (waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
                m_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            },
            seconds);
        m_done = ended;
        return ended ? m_code : -1;
    }
    int Stop()
    {
        kill(m_pid, SIGTERM);
        return Wait(60);
    }

  private:
    pid_t m_pid = -1;
    bool m_done = false;
    int m_code = -1;
};

// A top-level string field of a JSON line ("" when absent).
std::string Field(const std::string& line, const std::string& name)
{
    const std::string probe = "\"" + name + "\":\"";
    size_t at = line.find(probe);
    if (at == std::string::npos) return "";
    std::string value;
    for (size_t i = at + probe.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
    }
    return value;
}

class AgentBench
{
  public:
    AgentBench(const Settings& s, const std::string& root) : m_s(s), m_root(root) {}

    // A tree of the files the changes touch, its configuration and baseline.
    bool Prepare(const std::string& name, int quietMs)
    {
        m_dir = m_root + "/" + name;
        m_tree = m_dir + "/tree";
        MakeDir(m_dir);
        MakeDir(m_tree);
        for (int i = 0; i < m_s.changes; ++i) {
            if (i % 100 == 0) MakeDir(m_tree + "/d" + std::to_string(i / 100));
            WriteFile(Path(i), "line 0\n");
        }
        const std::string quiet =
            quietMs == 5000 ? std::string()
                            : " systemIntegrityOnchangeBackoffMinMS=\"" + std::to_string(quietMs) + "\"";
        WriteFile(m_dir + "/config.xml",
                  "<SecurityConfiguration>\n"
                  "<AgentConfiguration systemIntegrityEventMode=\"1\" systemIntegrityFreeMbMin=\"1\" "
                  "contentShortHandMapping=\"sha256\" systemIntegrityAllowOnChange=\"true\"" +
                      quiet +
                      "/>\n<IntegrityRules>\n"
                      "<IntegrityRule id=\"1\" name=\"tree\" identifier=\"1001\" severity=\"2\" hash=\"h1\" "
                      "allowOnChange=\"true\">\n<FileSet base=\"" +
                      m_tree +
                      "\" onChange=\"true\"><Include key=\"**\"/>"
                      "<Attributes><size/><permissions/><owner/><sha256/></Attributes></FileSet>\n"
                      "</IntegrityRule>\n</IntegrityRules>\n</SecurityConfiguration>\n");
        Agent init(m_s.agent, {"init", "-c", m_dir + "/config.xml", "-w", m_dir + "/work"}, m_dir + "/init");
        const int code = init.Wait(600);
        if (code != 0) {
            printf("   orv-agent init failed (%d): %s\n", code, ReadFile(m_dir + "/init.err").c_str());
            return false;
        }
        return true;
    }

    std::string Path(int i) const
    {
        return m_tree + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i);
    }

    // backend: "" for the agent's own choice, else fanotify or inotify.
    std::unique_ptr<Agent> Run(bool realtime, const std::string& backend = std::string())
    {
        std::vector<std::string> args = {"run",           "-c", m_dir + "/config.xml",  "-w",
                                         m_dir + "/work", "-o", m_dir + "/events.jsonl"};
        if (!realtime) args.push_back("--no-realtime");
        if (!backend.empty()) {
            args.push_back("--realtime-backend");
            args.push_back(backend);
        }
        if (!m_s.trace.empty()) {
            args.push_back("--trace");
            args.push_back(m_s.trace);
        }
        unlink((m_dir + "/work/agent/realtime.json").c_str());
        std::unique_ptr<Agent> agent(new Agent(m_s.agent, args, m_dir + "/run"));
        // Ready: the monitor runs (when on) and no scan is open or pending.
        const bool ready = WaitFor(
            [&] {
                if (realtime && Field(ReadFile(m_dir + "/work/agent/realtime.json"), "backend").empty())
                    return false;
                if (realtime && ReadFile(m_dir + "/work/agent/realtime.json")
                                        .find("\"pid\":" + std::to_string(agent->Pid())) == std::string::npos)
                    return false;
                Agent status(m_s.agent, {"status", "-w", m_dir + "/work", "--json"}, m_dir + "/status");
                status.Wait(30);
                const std::string out = ReadFile(m_dir + "/status.out");
                return out.find("\"scan\":\"idle\"") != std::string::npos &&
                       out.find("\"pendingScans\":[]") != std::string::npos;
            },
            180, 200);
        if (!ready) {
            printf("   the agent did not become ready in 180 s; status: %s; monitor state: %s; stderr: %s\n",
                   ReadFile(m_dir + "/status.out").c_str(),
                   ReadFile(m_dir + "/work/agent/realtime.json").c_str(),
                   ReadFile(m_dir + "/run.err").c_str());
            return nullptr;
        }
        return agent;
    }

    std::string Backend() const { return Field(ReadFile(m_dir + "/work/agent/realtime.json"), "backend"); }

    // Changes every file once, in batches of 50 every 500 ms, and times each
    // change to its update line in the output.
    bool Latency(int quietMs)
    {
        if (!Prepare("latency-" + std::to_string(quietMs), quietMs)) return false;
        std::unique_ptr<Agent> agent = Run(true);
        if (!agent) return false;
        const std::string output = m_dir + "/events.jsonl";
        std::map<std::string, Clock::time_point> changed;
        std::map<std::string, double> latency, recorded;  // to the line; eventTime minus the change's time
        std::map<std::string, long long> changedWallMs;
        size_t offset = ReadFile(output).size();
        std::string partial;
        auto poll = [&] {
            const std::string text = ReadFile(output);
            if (text.size() <= offset) return;
            partial += text.substr(offset);
            offset = text.size();
            const Clock::time_point now = Clock::now();
            size_t start = 0, end;
            while ((end = partial.find('\n', start)) != std::string::npos) {
                const std::string line = partial.substr(start, end - start);
                start = end + 1;
                const std::string key = Field(line, "key");
                auto found = changed.find(key);
                if (found != changed.end() && !latency.count(key)) {
                    latency[key] = MsBetween(found->second, now);
                    recorded[key] =
                        static_cast<double>(atoll(Field(line, "eventTime").c_str()) - changedWallMs[key]);
                }
            }
            partial.erase(0, start);
        };
        const int batch = 50;
        Clock::time_point next = Clock::now();
        for (int i = 0; i < m_s.changes; ++i) {
            if (i % batch == 0) {
                while (Clock::now() < next) {
                    poll();
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                next += std::chrono::milliseconds(500);
            }
            changed[Path(i)] = Clock::now();
            changedWallMs[Path(i)] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
            WriteFile(Path(i), "line 1\n", true);
        }
        WaitFor(
            [&] {
                poll();
                return latency.size() >= changed.size();
            },
            quietMs / 1000.0 + 120, 5);
        const std::string backend = Backend();
        if (latency.size() < changed.size()) {
            // What the agent was doing while changes were missing.
            Agent status(m_s.agent, {"status", "-w", m_dir + "/work", "--json"}, m_dir + "/status");
            status.Wait(30);
            printf("   changes missing; status: %s   monitor: %s\n", ReadFile(m_dir + "/status.out").c_str(),
                   ReadFile(m_dir + "/work/agent/realtime.json").c_str());
            int shown = 0;
            for (const auto& c : changed) {
                if (latency.count(c.first) || ++shown > 5) continue;
                printf("   missing: %s\n", c.first.c_str());
            }
        }
        const int code = agent->Stop();
        std::vector<double> values, toRecord;
        for (const auto& l : latency) values.push_back(l.second);
        for (const auto& l : recorded) toRecord.push_back(l.second);
        printf("   quiet time %5d ms (%s): %s\n", quietMs, backend.c_str(), Percentiles(values).c_str());
        printf("                           the event's eventTime against the clock at the change: %s",
               Percentiles(toRecord).c_str());
        if (latency.size() < changed.size())
            printf("; %zu of %zu changes NEVER REPORTED", changed.size() - latency.size(), changed.size());
        if (code != 0) printf("; the agent exited with %d", code);
        printf("\n");
        return latency.size() == changed.size();
    }

    // CPU seconds per minute of the idle agent.
    bool Idle(bool realtime, const std::string& backend, double& perMinute)
    {
        std::unique_ptr<Agent> agent = Run(realtime, backend);
        if (!agent) return false;
        const std::string stat = "/proc/" + std::to_string(agent->Pid()) + "/stat";
        const std::string state = m_dir + "/work/agent/realtime.json";
        // The monitor's counters, as its state file has them (rewritten every 2 s).
        auto count = [&](const char* name) {
            const std::string text = ReadFile(state);
            const size_t at = text.find(std::string("\"") + name + "\":");
            return at == std::string::npos ? -1LL : atoll(text.c_str() + at + strlen(name) + 3);
        };
        const long long eventsBefore = count("events"), droppedBefore = count("dropped");
        const double before = StatCpuSeconds(stat);
        const Clock::time_point start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(m_s.idle));
        const double cpu = StatCpuSeconds(stat) - before, wall = Seconds(start);
        const long long events = count("events") - eventsBefore, dropped = count("dropped") - droppedBefore;
        perMinute = cpu / wall * 60;
        const std::string name = realtime ? "on, " + Backend() : std::string("off");
        printf("   monitor %-13s %.3f CPU s per minute (%.2f s of CPU in %.0f s)", name.c_str(), perMinute,
               cpu, wall);
        if (realtime)
            // what the engine saw of the rest of the machine meanwhile
            printf("; %lld kernel events read (%.0f/s), %lld dropped", events, events / wall, dropped);
        printf("\n");
        m_events = events;
        m_cpu = cpu;
        return agent->Stop() == 0;
    }

  private:
    const Settings& m_s;
    std::string m_root, m_dir, m_tree;

  public:
    long long m_events = 0;  // of the last Idle
    double m_cpu = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--quick") {
            s.quick = true;
            s.burst = 300000;
            s.watched = 20000;
            s.files = 15000;
            s.changes = 300;
            s.idle = 10;
        } else if (a == "--keep")
            s.keep = true;
        else if (a == "--dir" && hasValue)
            s.tmp = argv[++i];
        else if (a == "--sections" && hasValue)
            s.sections = argv[++i];
        else if (a == "--burst" && hasValue)
            s.burst = atoll(argv[++i]);
        else if (a == "--watched" && hasValue)
            s.watched = atoll(argv[++i]);
        else if (a == "--files" && hasValue)
            s.files = atoll(argv[++i]);
        else if (a == "--changes" && hasValue)
            s.changes = atoi(argv[++i]);
        else if (a == "--idle" && hasValue)
            s.idle = atoi(argv[++i]);
        else if (a == "--trace" && hasValue)
            s.trace = argv[++i];
        else if (a == "--agent" && hasValue)
            s.agent = argv[++i];
        else {
            fprintf(stderr,
                    "usage: realtime_bench [--quick] [--dir TMPDIR] [--sections 1234] [--burst OPS] "
                    "[--watched N] "
                    "[--files N] [--changes N] [--idle SECONDS] [--agent PATH] [--keep] [--trace LIST]\n");
            return 2;
        }
    }
    if (s.agent.empty()) {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = 0;
            s.agent = std::string(self).substr(0, std::string(self).rfind('/')) + "/orv-agent";
        }
    }
    char pattern[4096];
    snprintf(pattern, sizeof pattern, "%s/realtime-bench-XXXXXX", s.tmp.c_str());
    if (!mkdtemp(pattern)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string root = pattern;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("real-time monitor benchmark in %s%s\n", root.c_str(), s.quick ? " (--quick)" : "");
    bool ok = true;
    if (s.sections.find('1') != std::string::npos) ok = UnwatchedBurst(s, root) && ok;
    if (s.sections.find('2') != std::string::npos) ok = WatchedThroughput(s, root) && ok;
    if (s.sections.find('3') != std::string::npos || s.sections.find('4') != std::string::npos) {
        if (access(s.agent.c_str(), X_OK) != 0) {
            printf("3, 4. no agent at %s (--agent PATH)\n", s.agent.c_str());
            ok = false;
        }
    }
    if (s.sections.find('3') != std::string::npos && access(s.agent.c_str(), X_OK) == 0) {
        printf(
            "3. from a change to its event line in the output of orv-agent run, %d changes, 50 every 500 "
            "ms\n",
            s.changes);
        for (int quiet : {5000, 500}) {
            AgentBench bench(s, root);
            ok = bench.Latency(quiet) && ok;
        }
    }
    if (s.sections.find('4') != std::string::npos && access(s.agent.c_str(), X_OK) == 0) {
        printf("4. orv-agent run at rest for %d s\n", s.idle);
        AgentBench bench(s, root);
        double on = 0, off = 0;
        const bool prepared = bench.Prepare("idle", 5000);
        double onInotify = 0, offCpu = 0;
        ok = prepared && bench.Idle(false, "", off) && ok;
        offCpu = bench.m_cpu;
        ok = prepared && bench.Idle(true, "fanotify", on) && ok;
        const long long events = bench.m_events;
        const double onCpu = bench.m_cpu;
        ok = prepared && bench.Idle(true, "inotify", onInotify) && ok;
        if (prepared && off > 0) {
            printf("   on / off: fanotify %.2f x, inotify %.2f x\n", on / off, onInotify / off);
            // fanotify's mark covers the whole file system: at rest it reads
            // every change the rest of the machine makes there
            if (events > 0)
                printf("   fanotify: %.1f ms of CPU per 1,000 events of other processes (on minus off)\n",
                       (onCpu - offCpu) * 1e6 / events);
        }
    }
    // A failed section's trees, si.db files and agent logs are what explain it.
    if (s.keep || !ok)
        printf("kept %s%s\n", root.c_str(), ok ? "" : " (a section failed)");
    else
        RemoveTree(root);
    return ok ? 0 : 1;
}

// Runs the built orv-agent as a child process for the end-to-end tests:
// standard output and error go to files of the test's own temp directory,
// waits have deadlines, and a started agent can be signalled (SIGTERM, SIGHUP,
// SIGKILL) like a service manager would.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/TestUtil.h"

namespace OrvTest {

// In a forked child: replaces it with the built agent given args. The agent
// must find its scripts in the build tree by itself. Never returns.
[[noreturn]] inline void ExecAgent(std::vector<std::string> args)
{
    args.insert(args.begin(), ORV_AGENT_BIN);
    unsetenv("ORV_AGENT_SCRIPTS");
    unsetenv("ORV_LUA_DIR");
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(&a[0]);
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
}

struct AgentResult
{
    int exitCode = -1;  // -1 when killed by a signal or still running
    int signal = 0;
    std::string out;
    std::string err;
};

class AgentProcess
{
  public:
    // outDir receives stdout.txt and stderr.txt of this process (overwritten).
    AgentProcess(std::vector<std::string> args, const std::string& outDir)
        : m_outPath(outDir + "/stdout.txt"), m_errPath(outDir + "/stderr.txt")
    {
        m_pid = fork();
        if (m_pid == 0) {
            int out = open(m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int in = open("/dev/null", O_RDONLY);
            dup2(out, 1);
            dup2(err, 2);
            dup2(in, 0);
            ExecAgent(args);
        }
    }
    ~AgentProcess()
    {
        if (m_pid > 0 && !m_done) {
            kill(m_pid, SIGKILL);
            int status;
            waitpid(m_pid, &status, 0);
        }
    }
    pid_t Pid() const { return m_pid; }
    void Signal(int signal) { kill(m_pid, signal); }
    // True once the process has ended (within the deadline).
    bool Wait(std::chrono::milliseconds deadline = std::chrono::seconds(240))
    {
        if (m_done) return true;
        auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            int status = 0;
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_done = true;
                if (WIFEXITED(status)) m_result.exitCode = WEXITSTATUS(status);
                if (WIFSIGNALED(status)) m_result.signal = WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_result.out = ReadFile(m_outPath);
        m_result.err = ReadFile(m_errPath);
        return true;
    }
    const AgentResult& Result() const { return m_result; }
    std::string Stdout() const { return ReadFile(m_outPath); }
    std::string Stderr() const { return ReadFile(m_errPath); }

  private:
    std::string m_outPath, m_errPath;
    pid_t m_pid = -1;
    bool m_done = false;
    AgentResult m_result;
};

// Runs the agent to its end.
inline AgentResult RunAgent(const std::vector<std::string>& args, const std::string& outDir)
{
    AgentProcess process(args, outDir);
    if (!process.Wait()) return AgentResult{};
    return process.Result();
}

}  // namespace OrvTest

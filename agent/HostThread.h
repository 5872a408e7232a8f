// CHostThread: a host thread of the agent with its own Lua state, which loads
// one agent script module and calls one of its functions with the agent's
// orv.Dom and an options table. The controller, the delivery loop and each
// command run this way; the Lua state belongs to the thread and is closed
// when it ends.
//
// Ownership: the creator owns the object and joins it (the destructor asks
// the thread to stop and joins it). Any thread may call start/requestExit/
// join; Result() is valid once the thread has ended.
// Errors: a Lua error of the script is logged (with its traceback) and makes
// Result() kExitFailure; the module search path comes from AgentPaths.
#pragma once

#include <lua.hpp>

#include <map>
#include <string>

#include "core/Runnable.h"

namespace OrvAgent {

// Exit codes of orv-agent, documented in "orv-agent --help" and the README.
enum ExitCode
{
    kExitOk = 0,
    kExitChanges = 1,     // check found changes
    kExitUsage = 2,       // bad command line
    kExitConfig = 3,      // configuration missing, unreadable or not a configuration
    kExitWorkDir = 4,     // work directory cannot be created or is in use
    kExitFailure = 5,     // the scan or the delivery failed, or no baseline
    kExitInterrupted = 6  // stopped by a signal before the work was done
};

// Where the Lua modules (orv.so, im.so) and the agent scripts are.
struct AgentPaths
{
    std::string moduleDir;
    std::string scriptDir;
};
void SetAgentPaths(const AgentPaths& paths);
const AgentPaths& GetAgentPaths();

typedef std::map<std::string, std::string> Options;

class CHostThread : public OrvCore::CRunnable
{
  public:
    CHostThread(const OrvCore::CDom& dom, std::string name, std::string module, std::string function,
                Options options = Options());
    ~CHostThread() override;
    wxString GetThreadName() const override { return wxString::FromUTF8(m_name); }
    int Result() const { return m_result; }

  protected:
    int OnRun() override;

  private:
    std::string m_name;
    std::string m_module;
    std::string m_function;
    Options m_options;
    int m_result = kExitFailure;
};

// Opens the agent's own Lua module "orvagent.host" (registered in
// package.preload of every host thread's state).
int OpenHostModule(lua_State* L);

}  // namespace OrvAgent

-- The controller as the agent's script runs it from a plain lua5.4 shell with
-- the built im.so: construct "SLB.im.ImThread", run "main" in unit-test mode
-- over a configuration with one rule and a small tree, and find the baseline
-- in si.db's report (the completion event and condition).
local orv = require "orv"
assert(require "im" == true)

local base = os.getenv("ORV_TEST_TMP") or "/tmp"
local dir = base .. "/im_loop." .. tostring({}):match("0x%x+")
assert(os.execute("mkdir -p '" .. dir .. "/tree/sub'"))
for _, name in ipairs({"a", "b", "sub/c"}) do
  local f = assert(io.open(dir .. "/tree/" .. name, "w"))
  f:write("content of " .. name)
  f:close()
end

local dom = orv.Dom()  -- the agent of this thread, as the controller sees it
dom:Set("app.path.work", dir .. "/work")
dom:Set("app.agentEventLog", dir .. "/agent_events.jsonl")
dom:Set("orp.im.dbPath", dir .. "/si.db")
dom:Set("app.mode.unittest", true)
dom:Set("orp.im.unittest.iterations", 3)
dom:Set("orp.im.featureOn", true)
assert(dom:SetConfigXml("<SecurityConfiguration><IntegrityRules>" ..
  "<IntegrityRule id=\"9\" name=\"lua tree\"><FileSet base=\"" .. dir .. "/tree\">" ..
  "<Attributes><size/><sha256/></Attributes></FileSet></IntegrityRule>" ..
  "</IntegrityRules></SecurityConfiguration>"))

local t = SLB.im.ImThread()
assert(getmetatable(t).__class == "SLB.im.ImThread")
t:HandleVmotionStartup()  -- not a vmsafe guest: returns at once
t:main()                  -- the first rule processing asks for the baseline; main returns when idle

assert(dom:ConditionQuery("orp.im.scanCompleted") == 1, "one scan completed")
assert(dom:Get("orp.im.bScanRunning") == nil)
local log = assert(io.open(dir .. "/agent_events.jsonl")):read("a")
assert(log:find('"code":8000', 1, true), log)
-- Three files were recorded: "<seconds> seconds|3".
assert(log:find(' seconds|3"', 1, true), log)

local ok, err = pcall(SLB.im.ImThread.main, 42)
assert(not ok and err:find("SLB.im.ImThread expected", 1, true), err)

t = nil
collectgarbage()
os.execute("rm -rf '" .. dir .. "'")
print("ok")

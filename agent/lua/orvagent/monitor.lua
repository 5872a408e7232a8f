-- The real-time monitor's host thread. Builds the plugin's on-change object
-- once the controller has processed the configuration (si.db and its rules
-- exist then), starts the agent's file-system monitor (orvagent.host
-- monitor_start) on the directories the on-change sets name, and feeds every
-- notification to the object's Change; calls Update at the interval it
-- returns. The monitor reads the kernel on its own thread, so a slow pass here
-- never stalls the kernel's queue; when changes were missed anyway (a kernel
-- or queue overflow, a lost watch) an incremental scan is asked for.
--
-- Settings: agent.realtime.quietMs / maxDelayMs (from the configuration's
-- on-change backoff), agent.realtime.backend (auto, fanotify, inotify),
-- agent.realtime.queueLimit, agent.realtime.watchLimit (inotify). State for "orv-agent status": <work>/agent/realtime.json.
-- The thread ends when the agent stops or when its own stop is asked for
-- (the run loop turns the monitor off). New times after a reload replace the
-- on-change object only: the file-system monitor keeps its watches, so no
-- change goes unseen while the object is replaced.
local host = require "orvagent.host"
local json = require "orvagent.json"

local M = {}

-- The absolute directories of GetDirList's first table, sorted, each once
-- (the table also holds the extensions of root entries, which name nothing to watch).
local function directories(list)
  local seen, result = {}, {}
  for _, entry in ipairs(list or {}) do
    if type(entry) == "string" and entry:sub(1, 1) == "/" and not seen[entry] then
      seen[entry] = true
      result[#result + 1] = entry
    end
  end
  table.sort(result)
  return result
end

local function same(a, b)
  if #a ~= #b then return false end
  for i = 1, #a do if a[i] ~= b[i] then return false end end
  return true
end

function M.main(dom, opts)
  require "orv"
  require "im"
  local function times()
    return math.tointeger(tonumber(dom:Get("agent.realtime.quietMs"))) or 5000,
      math.tointeger(tonumber(dom:Get("agent.realtime.maxDelayMs"))) or 30000
  end
  local quiet, maxDelay = times()
  local backend = dom:Get("agent.realtime.backend")
  if type(backend) ~= "string" or backend == "" then backend = "auto" end
  local queueLimit = tonumber(dom:Get("agent.realtime.queueLimit"))
  local watchLimit = tonumber(dom:Get("agent.realtime.watchLimit"))
  local workDir = dom:Get("app.path.work") or opts.workDir
  local statePath = workDir .. "/agent/realtime.json"

  dom:ConditionRegister("orp.im.configProcessed")
  dom:ConditionRegister("orp.im.rtimMissUpdated")
  dom:ConditionRegister("app.configUpdated")
  -- opts.configProcessed: the counter before the controller's first pass; the
  -- monitor waits until the controller has processed the configuration.
  local processedAtStart = tonumber(opts.configProcessed)
  while processedAtStart and (dom:ConditionQuery("orp.im.configProcessed") or 0) == processedAtStart do
    if dom:ShouldExit(200) then return 0 end
  end

  local function openOnChange()
    local object = SLB.im.OnChange(dom, quiet, maxDelay)
    object:Register(dom)
    object:Open()
    return object
  end
  -- the times in force now (a reload may have come while the monitor waited)
  local configSeen = dom:ConditionQuery("app.configUpdated") or 0
  quiet, maxDelay = times()
  local onc = openOnChange()
  local rulesSeen = dom:ConditionQuery("orp.im.configProcessed") or 0
  local missSeen = dom:ConditionQuery("orp.im.rtimMissUpdated") or 0

  local monitor, watched = nil, {}
  local totals = { overflows = 0, events = 0, dropped = 0, queued = 0, lost = 0, watchLimitHits = 0 }
  local overflowsSeen = 0
  local function exclusions()
    return SLB.im.ImThread.GetRTIMExclusions() or ""
  end
  local function stop()
    if not monitor then return end
    local st = monitor:stats()
    for name in pairs(totals) do totals[name] = totals[name] + (st[name] or 0) end
    monitor:stop()
    monitor, overflowsSeen = nil, 0
  end
  local function start(list)
    stop()
    watched = list
    if #list == 0 then
      host.log("info", "real-time monitor: no on-change set to watch")
      return
    end
    local m, err = host.monitor_start { bases = list, workDir = workDir, exclusions = exclusions(),
      backend = backend, queueLimit = queueLimit, foldMs = quiet // 2, watchLimit = watchLimit }
    if not m then
      host.log("error", "real-time monitor not started: " .. tostring(err))
      return
    end
    monitor = m
  end
  local function dirList()
    onc:Update()  -- takes up rules the controller has just processed
    return directories(onc:GetDirList())
  end
  -- stopped: the last state, without a backend ("orv-agent status" shows the monitor off)
  local function writeState(stopped)
    local st = monitor and monitor:stats() or {}
    local function total(name) return totals[name] + (st[name] or 0) end
    host.write_atomic(statePath, json.encode(json.object {
      { "backend", not stopped and (st.backend or "none") or nil }, { "pid", host.pid() }, { "directories", json.array(watched) },
      { "events", total("events") }, { "dropped", total("dropped") }, { "notified", total("queued") },
      { "lost", total("lost") }, { "overflows", total("overflows") }, { "watchLimitHits", total("watchLimitHits") },
      { "watches", st.watches or 0 }, { "exclusions", exclusions() },
    }))
  end

  start(dirList())
  local now = host.now_ms()
  local nextUpdate, nextState = now, now
  while not dom:ShouldExit(0) do
    now = host.now_ms()
    local wait = math.max(0, math.min(nextUpdate - now, 200))
    if monitor then
      for _, notification in ipairs(monitor:drain(1000, wait)) do
        local ok, err = pcall(onc.Change, onc, notification)
        if not ok then host.log("error", "Change " .. tostring(notification.realpath) .. ": " .. tostring(err)) end
      end
      local st = monitor:stats()
      if st.overflows ~= overflowsSeen then
        overflowsSeen = st.overflows
        host.log("warning", "real-time monitor: changes were missed; an incremental scan is asked for")
        dom:Set("orp.im.bNeedIncrementalScan", true)
      end
    elseif wait > 0 then
      dom:ShouldExit(wait)
    end
    now = host.now_ms()
    if now >= nextUpdate then
      local sleep = onc:Update()
      nextUpdate = now + math.max(math.tointeger(sleep) or 1000, 20)
    end
    local config = dom:ConditionQuery("app.configUpdated") or 0
    if config ~= configSeen then
      configSeen = config
      local newQuiet, newMaxDelay = times()
      if newQuiet ~= quiet or newMaxDelay ~= maxDelay then
        host.log("info", string.format("real-time monitor: quiet time %d ms, maximum delay %d ms", newQuiet,
          newMaxDelay))
        quiet, maxDelay = newQuiet, newMaxDelay
        onc:Close()  -- what it journalled goes to si.db
        onc = openOnChange()
        nextUpdate = now
      end
    end
    local missed = dom:ConditionQuery("orp.im.rtimMissUpdated") or 0
    if missed ~= missSeen then
      missSeen = missed
      if monitor then monitor:set_exclusions(exclusions()) end
    end
    local rules = dom:ConditionQuery("orp.im.configProcessed") or 0
    if rules ~= rulesSeen then
      rulesSeen = rules
      local list = dirList()
      if not same(list, watched) then
        host.log("info", "real-time monitor: the watched directories changed")
        start(list)
      elseif monitor then
        monitor:set_exclusions(exclusions())
      end
    end
    if now >= nextState then
      writeState()
      nextState = now + 2000
    end
  end
  stop()
  writeState(true)
  onc:Close()
  return 0
end

return M

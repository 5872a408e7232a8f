-- The commands of orv-agent, run on the agent's main host thread. main(dom,
-- opts) returns the exit status (see "orv-agent --help"); opts holds the
-- parsed command line (command, workDir, config, output, json, interval,
-- limit, key, source, progress).
local host = require "orvagent.host"
local json = require "orvagent.json"
local delivery = require "orvagent.delivery"

local EXIT_OK, EXIT_CHANGES, EXIT_CONFIG, EXIT_FAILURE, EXIT_INTERRUPTED = 0, 1, 3, 5, 6
local EVENT_RULES_UNREADABLE = 8012
local BASELINE, INCREMENTAL = 1, 2
local scanNames = { [0] = "idle", "baseline", "incremental", "realtime", "pseudo-realtime" }

local M = {}

local function say(text) host.write(1, text .. "\n") end
local function complain(text) host.write(2, "orv-agent: " .. text .. "\n") end

local function status(dom)
  require "im"
  return SLB.im.ImThread.GetStatus(dom)
end

local function dbPath(dom, opts)
  local path = dom:Get("orp.im.dbPath")
  if type(path) == "string" and path ~= "" then return path end
  return opts.workDir .. "/im/si.db"
end

local function hasBaseline(dom, opts)
  local _, size = host.read_from(dbPath(dom, opts), math.maxinteger)
  return (size or 0) > 0
end

local function elapsedText(ms)
  local s = ms // 1000
  return string.format("%02d:%02d:%02d", s // 3600, s // 60 % 60, s % 60)
end

-- Progress on a terminal: one line rewritten in place.
local Progress = {}
Progress.__index = Progress
function Progress.new(opts, label)
  return setmetatable({ on = opts.progress == "true", label = label, start = host.now_ms(), last = 0 }, Progress)
end
function Progress:update(dom)
  if not self.on then return end
  local now = host.now_ms()
  if now - self.last < 1000 then return end
  self.last = now
  local _, _, metrics = SLB.im.ImThread.GetStats()
  local recorded = (metrics and metrics.entitiesCreated) or 0
  local st = status(dom)
  local percent = st and st.percentComplete or 0
  local seconds = math.max((now - self.start) / 1000, 0.001)
  host.write(2, string.format("\r%s: %d entities recorded, %.0f/s, %d%% of the entity types done, %s elapsed ",
    self.label, recorded, recorded / seconds, percent, elapsedText(now - self.start)))
end
function Progress:finish()
  if self.on and self.last > 0 then host.write(2, "\r\27[K") end
end

-- The errors written while a command runs, shown on standard error: agent
-- events of level error (such as rules the plugin cannot read) and the ERROR
-- lines of the log when it goes to a file. markErrors() notes where both files
-- end; each reportErrors() shows what came since, each text once.
local function agentEventLog(dom, opts)
  local path = dom:Get("app.agentEventLog")
  if type(path) ~= "string" or path == "" then path = opts.workDir .. "/agent_events.jsonl" end
  return path
end

local MAX_ERRORS_SHOWN = 8

-- The parts of the rules the plugin skips when it reads them (agent events
-- "rule id|rule name|..."): each becomes a warning.
local RULE_WARNINGS = {
  [8003] = "the environment variable %s named in a base is not defined",
  [8004] = "the base %s is not valid",
  [8005] = "unknown elements ignored: %s",
  [8006] = "entity sets not supported on this system ignored: %s",
  [8007] = "%s: unknown attributes of an Include or Exclude ignored: %s",
  [8008] = "%s: features not allowed for this set type ignored: %s",
  [8009] = "%s: unknown attributes to record ignored: %s",
  [8010] = "%s: attributes this set type does not record ignored: %s",
  [8011] = "%s: unknown XML attributes of the set ignored: %s",
}

local function ruleWarning(event)
  local format = RULE_WARNINGS[event.code]
  if not format or type(event.text) ~= "string" then return nil end
  local fields = {}
  for field in (event.text .. "|"):gmatch("([^|]*)|") do fields[#fields + 1] = field end
  local _, wanted = format:gsub("%%s", "")
  if #fields < 2 + wanted then return nil end
  return string.format("warning: rule %s (%s): " .. format, table.unpack(fields, 1, 2 + wanted))
end
local errorMarks, errorsShown = {}, {}

local function errorSources(dom, opts)
  local sources = { { path = agentEventLog(dom, opts), events = true } }
  local log = dom:Get("app.log.file")
  if type(log) == "string" and log ~= "" then sources[#sources + 1] = { path = log } end
  return sources
end

local function markErrors(dom, opts)
  for _, source in ipairs(errorSources(dom, opts)) do
    errorMarks[source.path] = select(2, host.read_from(source.path, math.maxinteger)) or 0
  end
end

-- Returns whether the configuration's rules could not be read, and whether
-- a baseline completed (agent events 8000 and 8001).
local EVENT_BASELINE_COMPLETED, EVENT_BASELINE_OF_RULES_COMPLETED = 8000, 8001
local function reportErrors(dom, opts)
  local rulesUnreadable, baselineCompleted = false, false
  -- A failing scanner repeats its errors on each retry, and an agent event of
  -- level error is also a log line: each text once, with the larger count.
  local texts, counts = {}, {}
  local logPath
  for _, source in ipairs(errorSources(dom, opts)) do
    local text, size = host.read_from(source.path, errorMarks[source.path] or 0)
    errorMarks[source.path] = size or errorMarks[source.path]
    local seen = {}
    for line in (text or ""):gmatch("[^\n]+") do
      local message
      if source.events then
        local event = json.tryDecode(line)
        if event and event.level == "error" then
          message = tostring(event.text)
          if event.code == EVENT_RULES_UNREADABLE then rulesUnreadable = true end
        elseif event then
          message = ruleWarning(event)
          if event.code == EVENT_BASELINE_COMPLETED or event.code == EVENT_BASELINE_OF_RULES_COMPLETED then
            baselineCompleted = true
          end
        end
      else
        local component, rest = line:match("^%S+ %[%d+%] ERROR ([^:%s]+): (.*)$")
        if component then
          message = component == "orv.agentEvent" and rest:gsub("^%d+|", "", 1) or rest
          logPath = source.path
        end
      end
      if message and not errorsShown[message] then
        if not counts[message] then
          texts[#texts + 1] = message
          counts[message] = 0
        end
        seen[message] = (seen[message] or 0) + 1
        counts[message] = math.max(counts[message], seen[message])
      end
    end
  end
  for i, t in ipairs(texts) do
    errorsShown[t] = true
    if i > MAX_ERRORS_SHOWN then
      complain(string.format("... and %d more errors%s", #texts - MAX_ERRORS_SHOWN,
        logPath and (" in " .. logPath) or ""))
      break
    end
    complain(counts[t] > 1 and string.format("%s (%d times)", t, counts[t]) or t)
  end
  return rulesUnreadable, baselineCompleted
end

-- Starts the controller and waits for a completed scan of the wanted kind:
-- an open scan left by an earlier run is finished first, and the wanted scan
-- is asked for when the open one was of another kind. Returns true, or nil
-- and a reason ("interrupted" on a stop signal).
local function scanOnce(dom, opts, wanted)
  require "im"
  local function request()
    if wanted == BASELINE then
      dom:Set("orp.im.bNeedRebuildBaseline", true)
    else
      dom:Set("orp.im.bNeedIncrementalScan", true)
    end
  end
  dom:ConditionRegister("orp.im.scanCompleted")
  dom:ConditionRegister("orp.im.scanInitiated")
  dom:ConditionRegister("orp.im.scanIncomplete")
  local incomplete = dom:ConditionQuery("orp.im.scanIncomplete") or 0
  local completed = dom:ConditionQuery("orp.im.scanCompleted") or 0
  local initiated = dom:ConditionQuery("orp.im.scanInitiated") or 0
  local st = status(dom)
  local openType = st and st.imScanType or 0
  local lastType = nil
  if openType ~= 0 then
    lastType = openType
    host.log("info", "resuming the open " .. (scanNames[openType] or "?") .. " scan")
  else
    request()
  end
  dom:Set("orp.im.featureOn", true)
  local progress = Progress.new(opts, wanted == BASELINE and "baseline" or "check")
  local controller, err = host.spawn("controller", "orvagent.controller", "main")
  if not controller then return nil, err end
  local result, reason = nil, nil
  while true do
    if dom:ShouldExit(250) then
      reason = "interrupted"
      break
    end
    local nowInitiated = dom:ConditionQuery("orp.im.scanInitiated") or 0
    if nowInitiated ~= initiated then
      initiated = nowInitiated
      local s = status(dom)
      if s and s.imScanType ~= 0 then lastType = s.imScanType end
    end
    local nowCompleted = dom:ConditionQuery("orp.im.scanCompleted") or 0
    if nowCompleted ~= completed then
      local count = nowCompleted - completed
      completed = nowCompleted
      -- The plugin closes a scan whose scanner keeps failing: closed, but
      -- not whole, whichever kind it was.
      if (dom:ConditionQuery("orp.im.scanIncomplete") or 0) ~= incomplete then
        reason = "a scanner failed 6 times in a row and the plugin gave the scan up" ..
          " (the errors are above and in the log); run the command again"
        break
      end
      if lastType == nil or lastType == wanted or count > 1 then
        result = true
        break
      end
      lastType = nil
      request()
    end
    if not controller:running() then
      reason = "the controller stopped before the scan completed (see the log)"
      break
    end
    -- si.db refuses the controller's writes pass after pass (a full or
    -- read-only file system, a damaged file): a command cannot wait for that.
    local dbFailing = dom:Get("orp.im.dbFailing")
    if type(dbFailing) == "string" and dbFailing ~= "" then
      reason = dbFailing .. " (see the log); fix the cause and run the command again"
      break
    end
    -- A disk below the minimum suspends scanning until there is space: a
    -- command cannot wait for that (the service does).
    local diskLow = dom:Get("orp.im.diskLow")
    if type(diskLow) == "string" and diskLow ~= "" then
      reason = "scanning is suspended: " .. diskLow ..
        "; free some space or lower the minimum, then run the command again (the scan resumes)"
      break
    end
    progress:update(dom)
  end
  progress:finish()
  -- The controller's loop runs as its own runnable and ends on the agent's
  -- stop request; the agent ends with it, and what follows (delivery) never
  -- waits on that request.
  dom:RequestAgentExit()
  controller:join()
  -- The controller owned these flags; with it stopped no scanner runs.
  dom:SetNil("orp.im.bScanRunning")
  dom:SetNil("orp.im.bBaselineScanRunning")
  return result, reason
end

-- Delivers what the scan recorded; on a terminal a large baseline's delivery
-- (as long as its scan) shows its progress instead of a silent pause.
local function deliverAll(d, opts, label)
  local onPage = nil
  local shown = false
  if opts and opts.progress == "true" then
    local start = host.now_ms()
    local last = start  -- a delivery shorter than a second shows nothing
    onPage = function(self)
      local now = host.now_ms()
      if now - last < 1000 then return end
      last, shown = now, true
      host.write(2, string.format("\r%s: delivering, %d entities and %d events so far, %s ", label,
        self.entitiesDelivered, self.eventsDelivered, elapsedText(now - start)))
    end
  end
  local ok, why = d:deliver(onPage)
  if shown then host.write(2, "\r\27[K") end
  if not ok then error("delivery: " .. tostring(why)) end
end

local function sortedTypes(counts)
  local types = {}
  for t in pairs(counts) do types[#types + 1] = t end
  table.sort(types)
  return types
end

function M.init(dom, opts)
  local started = host.now_ms()
  local d, err = delivery.new(dom, opts)
  if not d then complain(err); return EXIT_FAILURE end
  local ok, reason = scanOnce(dom, opts, BASELINE)
  local rulesUnreadable = reportErrors(dom, opts)
  if not ok then
    complain("baseline not completed: " .. reason)
    return reason == "interrupted" and EXIT_INTERRUPTED or EXIT_FAILURE
  end
  if rulesUnreadable then
    -- A baseline of the rules stored before (none on a first run) is not
    -- what was asked for: the configuration must be fixed first.
    complain("the baseline does not follow " .. tostring(opts.config) .. ": its integrity rules cannot be read")
    return EXIT_CONFIG
  end
  deliverAll(d, opts, "baseline")
  local seconds = (host.now_ms() - started) / 1000
  local types = sortedTypes(d.entitiesByType)
  if opts.json == "true" then
    local pairs_ = {}
    for _, t in ipairs(types) do pairs_[#pairs_ + 1] = { t, d.entitiesByType[t] } end
    say(json.encode(json.object {
      { "baseline", "completed" }, { "entities", d.entitiesDelivered },
      { "entitiesByType", json.object(pairs_) }, { "seconds", seconds }, { "workDir", opts.workDir },
    }))
  else
    say(string.format("Baseline completed in %.1f s: %d entities.", seconds, d.entitiesDelivered))
    for _, t in ipairs(types) do say(string.format("  %-18s %8d", t, d.entitiesByType[t])) end
    say("Work directory: " .. opts.workDir)
  end
  return EXIT_OK
end

-- A key as one line of a table: control characters (a newline in a file
-- name) are written as \n, \t, \r or \xNN so that each row stays one line.
-- A file name byte that is no UTF-8 is kept in its key as the private-use
-- character U+F700 + byte (U+F780..U+F7FF, UTF-8 EF 9E 80 .. EF 9F BF): it is
-- shown as \xNN too, not as a character no terminal draws.
local function lineText(text)
  text = tostring(text or ""):gsub("%c", function(c)
    local named = { ["\n"] = "\\n", ["\t"] = "\\t", ["\r"] = "\\r" }
    return named[c] or string.format("\\x%02X", c:byte())
  end)
  return (text:gsub("\xEF([\x9E\x9F])([\x80-\xBF])", function(second, third)
    return string.format("\\x%02X", 0x80 + (second:byte() - 0x9E) * 0x40 + (third:byte() - 0x80))
  end))
end

local function printTable(rows, write)
  if #rows == 0 then
    write("No changes.")
    return
  end
  write(string.format("%-8s %-17s %s", "CHANGE", "TYPE", "KEY"))
  for _, r in ipairs(rows) do
    local line = string.format("%-8s %-17s %s", r.operationType or "?", r.entityType or "?", lineText(r.key))
    if r.changed and #r.changed > 0 then line = line .. "  (" .. table.concat(r.changed, ", ") .. ")" end
    write(line)
  end
  write(string.format("%d change%s.", #rows, #rows == 1 and "" or "s"))
end

function M.check(dom, opts)
  if not hasBaseline(dom, opts) then
    complain("no baseline in " .. opts.workDir .. " (run 'orv-agent init' first)")
    return EXIT_FAILURE
  end
  local rows, texts = {}, {}
  local d, err = delivery.new(dom, opts, function(_, text)
    texts[#texts + 1] = text
  end)
  if not d then complain(err); return EXIT_FAILURE end
  local outputStart = select(2, host.read_from(d.output, math.maxinteger)) or 0
  -- The plugin writes its own documents (denormalized mode) as the scan
  -- finds the changes. Written straight to standard output they could not be
  -- read back, and the check would count none of them: they are caught in a
  -- file of the work directory and written out once the scan ends.
  local captured = nil
  if d.output == "-" then
    captured = d.dir .. "/check-documents.jsonl"
    local written, writeErr = host.write_atomic(captured, "")
    if not written then complain(writeErr); return EXIT_FAILURE end
    dom:Set("app.events.heartbeatFile", captured)
  end
  local ok, reason = scanOnce(dom, opts, INCREMENTAL)
  if captured then
    local caught = host.read_file(captured) or ""
    for line in caught:gmatch("[^\n]+") do
      texts[#texts + 1] = line
      say(line)
    end
    host.write_atomic(captured, "")
  end
  local rulesUnreadable, baselineCompleted = reportErrors(dom, opts)
  if baselineCompleted then
    complain("note: a baseline was recorded before the check (new or changed rules, or an interrupted" ..
      " baseline): what it covers gives no events; later checks compare with it")
  end
  if not ok then
    complain("check not completed: " .. reason)
    return reason == "interrupted" and EXIT_INTERRUPTED or EXIT_FAILURE
  end
  deliverAll(d, opts, "check")
  local st = status(dom)
  if st and st.eventMode == 2 and not captured then
    -- the plugin wrote its documents to the output itself
    local tail = host.read_from(d.output, outputStart) or ""
    for line in tail:gmatch("[^\n]+") do texts[#texts + 1] = line end
  end
  for _, text in ipairs(texts) do
    local doc = json.tryDecode(text)
    if doc then
      local row = { operationType = doc.operationType, entityType = doc.entityType, key = doc.key }
      if doc.operationType == "update" then
        local values, names, seen = {}, {}, {}
        for _, a in ipairs(doc.wasAttributes or {}) do values[a.name] = a.value end
        for _, a in ipairs(doc.isAttributes or {}) do
          seen[a.name] = true
          if values[a.name] ~= a.value then names[#names + 1] = a.name end
        end
        for _, a in ipairs(doc.wasAttributes or {}) do
          if not seen[a.name] then names[#names + 1] = a.name end
        end
        table.sort(names)
        row.changed = names
      end
      rows[#rows + 1] = row
    end
  end
  if opts.json == "true" then
    if d.output ~= "-" then for _, text in ipairs(texts) do say(text) end end
  elseif d.output == "-" then
    -- Standard output carries the events as JSON lines: the table goes to
    -- standard error, so that the output stays one JSON document a line.
    printTable(rows, function(text) host.write(2, text .. "\n") end)
  else
    printTable(rows, say)
  end
  if rulesUnreadable then
    complain("the check used the rules stored before: the integrity rules of " .. tostring(opts.config) ..
      " cannot be read")
    return EXIT_CONFIG
  end
  return #texts > 0 and EXIT_CHANGES or EXIT_OK
end

function M.run(dom, opts)
  require "im"
  local d, err = delivery.new(dom, opts)
  if not d then complain(err); return EXIT_FAILURE end
  local function interval()
    return math.max(tonumber(dom:Get("agent.scanIntervalSeconds")) or 3600, 1)
  end
  local statusEvery = tonumber(dom:Get("agent.statusIntervalSeconds")) or 10
  dom:ConditionRegister("orp.im.scanCompleted")
  dom:ConditionRegister("app.configUpdated")
  local completed = dom:ConditionQuery("orp.im.scanCompleted") or 0
  -- Whatever changed while no agent watched is looked for at once; an open
  -- scan resumes first (the controller does that by itself).
  local st = status(dom)
  if hasBaseline(dom, opts) and st and (st.imScanType or 0) == 0 then
    dom:Set("orp.im.bNeedIncrementalScan", true)
  end
  dom:Set("orp.im.featureOn", true)
  -- The real-time monitor replaces the plugin's polling fallback: the
  -- controller must know before it starts. SIGHUP may turn it on or off:
  -- the loop below follows ("app.configUpdated"); the monitor itself takes up
  -- new times.
  local function wanted()
    return dom:Get("agent.realtime") ~= false and dom:Get("agent.realtime.allowed") == true
  end
  local realtime = wanted()
  local configSeen = dom:ConditionQuery("app.configUpdated") or 0
  dom:Set("orp.im.realtimeMode", realtime)
  dom:ConditionRegister("orp.im.configProcessed")
  local processed = dom:ConditionQuery("orp.im.configProcessed") or 0
  local finished = {}
  -- Realtime and pseudo-realtime scans raise no scan completion: the end of
  -- a scanner of any type tells (processes, ports, users... as well as files).
  local function watchRealtimeScans()
    for _, typeName in ipairs(SLB.im.entityTypes) do
      local name = "orp.im.scanFinished." .. typeName
      if not finished[name] then
        dom:ConditionRegister(name)
        finished[name] = dom:ConditionQuery(name) or 0
      end
    end
  end
  -- pseudo-realtime scans run whether or not the real-time monitor does
  watchRealtimeScans()
  local controller, monitor
  controller, err = host.spawn("controller", "orvagent.controller", "main")
  if not controller then complain(err); return EXIT_FAILURE end
  local function startMonitor()
    -- Until the controller has processed the configuration once, si.db and
    -- its rules may not exist: the monitor waits for that. Later it starts at
    -- once and follows rule changes by itself.
    local options = { workDir = opts.workDir }
    if (dom:ConditionQuery("orp.im.configProcessed") or 0) == processed then
      options.configProcessed = tostring(processed)
    end
    monitor, err = host.spawn("monitor", "orvagent.monitor", "main", options)
    if not monitor then host.log("error", "the real-time monitor does not start: " .. tostring(err)) end
  end
  -- its Close moves the journalled changes into si.db before the join returns
  local function stopMonitor()
    monitor:stop()
    monitor:join()
    monitor = nil
  end
  if realtime then startMonitor() end
  host.log("info", string.format("running on %s, incremental scans every %d s, real-time monitoring %s",
    opts.workDir, interval(), realtime and "on" or "off"))
  -- Sets that ask for on-change monitoring get none while it is off: said,
  -- not left for the user to find out from changes that come late.
  local function warnOnChangeSetsUnwatched()
    local notAllowing = dom:Get("agent.realtime.onChangeRulesNotAllowing")
    if realtime and type(notAllowing) == "string" and notAllowing ~= "" then
      host.log("warning", "rules whose sets ask for on-change monitoring do not allow it (allowOnChange=\"true\"" ..
        " on the IntegrityRule): " .. notAllowing .. "; their changes are found by the scheduled scans only")
    end
    local sets = tonumber(dom:Get("agent.realtime.onChangeSets")) or 0
    if not realtime and sets > 0 then
      host.log("warning", string.format("%d set%s of the rules ask%s for on-change monitoring, but real-time" ..
        " monitoring is off (%s): their changes are found by the scheduled scans only", sets,
        sets == 1 and "" or "s", sets == 1 and "s" or "",
        dom:Get("agent.realtime") == false and "turned off with --no-realtime"
          or "the configuration's AgentConfiguration does not set systemIntegrityAllowOnChange=\"true\""))
    end
  end
  warnOnChangeSetsUnwatched()
  local now = host.now_ms()
  local lastScan, nextStatus = now, now
  local pending = true  -- deliver what an earlier run left
  local result = EXIT_OK
  while not dom:ShouldExit(500) do
    now = host.now_ms()
    local c = dom:ConditionQuery("orp.im.scanCompleted") or 0
    if c ~= completed then
      completed = c
      pending = true
    end
    for name, seen in pairs(finished) do
      local f = dom:ConditionQuery(name) or 0
      if f ~= seen then
        finished[name] = f
        pending = true
      end
    end
    if pending then
      local ok, why = d:deliver()
      if ok then pending = false elseif why ~= "busy" then host.log("error", "delivery: " .. tostring(why)) end
    end
    if now >= nextStatus then
      status(dom)  -- the periodic status poll the plugin counts on (denormalized purge)
      nextStatus = now + statusEvery * 1000
    end
    if now >= lastScan + interval() * 1000 then  -- read each time: SIGHUP may change it
      dom:Set("orp.im.bNeedIncrementalScan", true)
      lastScan = now
    end
    local configNow = dom:ConditionQuery("app.configUpdated") or 0
    if configNow ~= configSeen then
      configSeen = configNow
      local want = wanted()
      if monitor and not want then
        host.log("info", "real-time monitoring off")
        stopMonitor()
      end
      -- the controller's polling fallback gives way to the monitor, and takes over when it goes
      if want ~= realtime then
        realtime = want
        dom:Set("orp.im.realtimeMode", realtime)
        if realtime then host.log("info", "real-time monitoring on") end
      end
      if realtime and not monitor then startMonitor() end
      warnOnChangeSetsUnwatched()
    end
    if not controller:running() and not dom:ShouldExit(0) then
      host.log("error", "the controller stopped; the agent stops")
      result = EXIT_FAILURE
      break
    end
    if monitor and not monitor:running() and not dom:ShouldExit(0) then
      -- scans at the interval still catch up with what it would have seen
      host.log("error", "the real-time monitor stopped (see the log); changes are found by the incremental scans")
      monitor:join()
      monitor = nil
      dom:Set("orp.im.bNeedIncrementalScan", true)
    end
  end
  dom:RequestAgentExit()
  -- the monitor first: its Close moves the journalled changes into si.db
  if monitor then monitor:join() end
  controller:join()
  dom:SetNil("orp.im.bScanRunning")
  dom:SetNil("orp.im.bBaselineScanRunning")
  -- What the stopped scans committed still goes out before the exit.
  local ok, why = pcall(d.deliver, d)
  if not ok then host.log("error", "final delivery: " .. tostring(why)) end
  host.log("info", "stopped")
  return result
end

function M.status(dom, opts)
  require "im"
  -- The plugin's status is that of an idle, empty baseline when si.db does
  -- not open: read one event first so that such a work directory is an error.
  local probe, _, message = SLB.im.ImThread.GetEvents(dom, 0, 0, 1, 0, 1)
  if not probe then
    complain("cannot read the integrity database " .. dbPath(dom, opts) .. ": " .. tostring(message))
    return EXIT_FAILURE
  end
  local held, pid = host.lock_holder(opts.workDir)
  local st = status(dom) or {}
  local state = json.tryDecode(host.read_file(opts.workDir .. "/agent/delivery.json") or "") or {}
  local pendingNames = {}
  local mask = st.pendingScanBitmask or 0
  for bit, name in pairs { [1] = "baseline", [2] = "incremental", [4] = "realtime", [8] = "pseudo-realtime" } do
    if mask & bit ~= 0 then pendingNames[#pendingNames + 1] = name end
  end
  table.sort(pendingNames)
  local scan = scanNames[st.imScanType or 0] or "?"
  local rt = json.tryDecode(host.read_file(opts.workDir .. "/agent/realtime.json") or "") or {}
  local rtText = "off"
  if held and rt.pid == pid and rt.backend then
    rtText = string.format("%s, %d events read, %d dropped as unwatched, %d notified, %d overflows",
      rt.backend, rt.events or 0, rt.dropped or 0, rt.notified or 0, rt.overflows or 0)
    if (rt.watchLimitHits or 0) > 0 then rtText = rtText .. string.format(", %d watches refused", rt.watchLimitHits) end
  end
  if opts.json == "true" then
    say(json.encode(json.object {
      { "workDir", opts.workDir }, { "running", held }, { "pid", held and pid or nil },
      { "scan", scan }, { "percentComplete", st.percentComplete or 0 },
      { "pendingScans", json.array(pendingNames) }, { "highestEntityId", st.highestEntityId or 0 },
      { "eventMode", st.eventMode or 0 },
      { "lastDeliveredEntityId", state.lastEntityId or 0 }, { "lastDeliveredEventId", state.lastEventId or 0 },
      { "realtime", (held and rt.pid == pid and rt.backend) and json.object {
        { "backend", rt.backend }, { "events", rt.events or 0 }, { "dropped", rt.dropped or 0 },
        { "notified", rt.notified or 0 }, { "overflows", rt.overflows or 0 },
        { "watchLimitHits", rt.watchLimitHits or 0 } } or nil },
    }))
  else
    say("Work directory:     " .. opts.workDir)
    say("Agent:              " .. (held and ("running (pid " .. pid .. ")") or "not running"))
    if (st.imScanType or 0) ~= 0 then
      say(string.format("Scan:               %s, %d%% of the entity types done%s", scan, st.percentComplete or 0,
        held and "" or " (resumes at the next start)"))
    else
      say("Scan:               none open")
    end
    say("Pending scans:      " .. (#pendingNames > 0 and table.concat(pendingNames, ", ") or "none"))
    say("Highest entity id:  " .. tostring(st.highestEntityId or 0))
    say("Event mode:         " .. ((st.eventMode == 2) and "denormalized (2)" or "normalized (1)"))
    say(string.format("Delivered up to:    entity %d, event %d", state.lastEntityId or 0, state.lastEventId or 0))
    say("Real-time monitor:  " .. rtText)
  end
  return EXIT_OK
end

local function timeText(ms)
  return os.date("!%Y-%m-%dT%H:%M:%SZ", (ms or 0) // 1000)
end

function M.events(dom, opts)
  require "im"
  local limit = tonumber(opts.limit) or 20000
  -- A time range reads without purging anything and works while a scan runs.
  local list, code, message = SLB.im.ImThread.GetEvents(dom, 0, 0, 1, 0, math.min(limit, 20000))
  if not list then
    complain(string.format("cannot read the events (%s): %s", tostring(code), tostring(message)))
    return EXIT_FAILURE
  end
  if opts.json == "true" then
    for _, e in ipairs(list) do
      say(json.encode(json.object {
        { "integrityEventId", e.integrityEventId }, { "recorded", e.recorded },
        { "operationType", delivery.operations[e.change] or (e.change == 5 and "baselineReplaced" or "unknown") },
        { "entityType", e.entityType }, { "key", e.key }, { "integrityRuleId", e.integrityRuleId },
        { "severity", e.severity }, { "user", e.user }, { "process", e.process },
        { "wasEntity", e.wasEntity }, { "isEntity", e.isEntity }, { "description", e.description },
      }))
    end
  else
    say(string.format("%-8s %-20s %-8s %-17s %s", "ID", "RECORDED", "CHANGE", "TYPE", "KEY"))
    for _, e in ipairs(list) do
      local key = lineText(e.key)
      if e.change == 5 then
        -- a range marker: no entity of its own, the versions a baseline retired
        key = string.format("(replaced by a baseline: entity versions %s to %s)", tostring(e.wasEntity),
          tostring(e.isEntity))
      end
      say(string.format("%-8d %-20s %-8s %-17s %s", e.integrityEventId or 0, timeText(e.recorded),
        delivery.operations[e.change] or (e.change == 5 and "replaced" or "?"), e.entityType or "", key))
    end
  end
  return EXIT_OK
end

function M.entities(dom, opts)
  require "im"
  local limit = tonumber(opts.limit) or 0x7fffffff
  local st = status(dom)
  if st and (st.imScanType or 0) ~= 0 then
    complain("note: a " .. (scanNames[st.imScanType] or "") .. " scan is open; its versions are incomplete")
  end
  local list, code, message = SLB.im.ImThread.GetEntities(dom, 0, limit)
  if not list then
    complain(string.format("cannot read the entities (%s): %s", tostring(code), tostring(message)))
    return EXIT_FAILURE
  end
  for _, e in ipairs(list) do
    if opts.json == "true" then
      local attributes = {}
      for _, a in ipairs(e.Attributes or {}) do
        attributes[#attributes + 1] = json.object { { "name", a.name }, { "value", a.value },
          { "friendlyValue", (a.friendlyValue ~= "" and a.friendlyValue) or nil } }
      end
      say(json.encode(json.object {
        { "id", e.id }, { "type", e.type }, { "integrityRuleId", e.integrityRuleId }, { "key", e.key },
        { "fingerprinted", e.fingerprinted }, { "fastHash", e.fastHash }, { "attributes", json.array(attributes) },
      }))
    else
      say(string.format("%-8d %-17s %s", e.id or 0, e.type or "", lineText(e.key)))
    end
  end
  return EXIT_OK
end

M["dump-baseline"] = function(dom, opts)
  require "im"
  local code, path = SLB.im.ImThread.DumpBaseline(dom)
  if code ~= 0 then
    local reasons = { [-1] = "a baseline scan is in progress", [-2] = "a scan is in progress",
                      [-3] = "the integrity database does not open" }
    complain("dump failed: " .. (reasons[code] or ("code " .. tostring(code))))
    return EXIT_FAILURE
  end
  local text, err = host.read_file(path)
  if not text then complain(err); return EXIT_FAILURE end
  if opts.output and opts.output ~= "" and opts.output ~= "-" then
    local ok, writeErr = host.write_atomic(opts.output, text)
    if not ok then complain(writeErr); return EXIT_FAILURE end
  else
    host.write(1, text)
  end
  return EXIT_OK
end

function M.decrypt(dom, opts)
  require "im"
  local source = opts.source or (opts.workDir .. "/im/si.db")
  local code, count = SLB.im.DecryptDatabase_l(dom, opts.key, source, opts.output)
  if code ~= 0 then
    complain("cannot decrypt " .. source .. " (wrong key, or not an encrypted integrity database)")
    return EXIT_FAILURE
  end
  say(string.format("%s entity rows copied to %s", tostring(count), opts.output))
  return EXIT_OK
end

function M.main(dom, opts)
  local command = M[opts.command]
  if not command then
    complain("unknown command " .. tostring(opts.command))
    return 2
  end
  markErrors(dom, opts)
  local ok, result = xpcall(command, debug.traceback, dom, opts)
  if not ok then
    reportErrors(dom, opts)
    host.log("error", tostring(result))
    -- the user gets the message; the script's file and line stay in the log
    complain((tostring(result):match("^[^\n]*"):gsub("^[^:]*%.lua:%d+: ", "")))
    return EXIT_FAILURE
  end
  if result ~= EXIT_OK and result ~= EXIT_CHANGES and result ~= EXIT_INTERRUPTED then reportErrors(dom, opts) end
  return result
end

return M

-- Delivery of what the plugin found: entity versions and integrity events are
-- pulled with GetEntities and GetEvents, acknowledged by passing the last ids
-- back on the next call (the plugin then purges what was delivered), and
-- forwarded as JSON lines.
--
-- State, in <work>/agent/: delivery.json (last entity id, last event id, and
-- how far the events file had been written when they were saved), replaced
-- atomically after every page; entities.db, the versions received, so that an
-- event can carry the keys, digests and attributes of both of its versions.
-- A restart resumes after the saved ids; lines that reached the events file
-- after the last save (a crash between the two writes) are recognised by their
-- ids and not written again.
--
-- Both event modes give one document shape: in the denormalized mode the
-- plugin writes its documents to the event channel, which the agent points
-- at the same output; in the normalized mode the agent builds that document
-- from the GetEvents rows and the cached versions.
local host = require "orvagent.host"
local json = require "orvagent.json"

local M = {}
M.__index = M

local PAGE_ENTITIES = 1000
local PAGE_EVENTS = 500
local BUSY = "Integrity scan in progress"

local operations = { [1] = "create", [2] = "update", [3] = "delete", [4] = "rename" }
M.operations = operations

local function outputPath(opts)
  local output = opts.output
  if output == nil or output == "" then return opts.workDir .. "/events.jsonl" end
  return output
end

-- opts: workDir, output ("-" for standard output); onEvent(doc, text) is
-- called for every event document delivered (check prints them).
function M.new(dom, opts, onEvent)
  require "im"
  local self = setmetatable({}, M)
  self.dom = dom
  self.dir = opts.workDir .. "/agent"
  self.statePath = self.dir .. "/delivery.json"
  self.output = outputPath(opts)
  self.onEvent = onEvent
  self.lastEntityId, self.lastEventId, self.outputSize = 0, 0, 0
  self.entitiesByType = {}
  self.entitiesDelivered = 0
  self.eventsDelivered = 0
  local ok, err = host.append(self.dir .. "/.keep", "", false)
  if not ok then return nil, err end
  local cache
  cache, err = host.open_cache(self.dir .. "/entities.db")
  if not cache then return nil, err end
  self.cache = cache
  -- The plugin's own documents (denormalized mode) go to the same output.
  dom:Set("app.events.heartbeatFile", self.output == "-" and "/dev/stdout" or self.output)
  local text, readErr, missing = host.read_file(self.statePath)
  if text then
    local state, decodeErr = json.tryDecode(text)
    if type(state) ~= "table" then return nil, self.statePath .. ": " .. tostring(decodeErr) end
    self.lastEntityId = math.tointeger(state.lastEntityId) or 0
    self.lastEventId = math.tointeger(state.lastEventId) or 0
    if state.output == self.output then self.outputSize = math.tointeger(state.outputSize) or 0 end
  elseif not missing then
    return nil, readErr
  end
  self.skipEventsUpTo = self:writtenAfterSave()
  return self
end

-- Ids of the event lines that reached the output after the last state save.
function M:writtenAfterSave()
  if self.output == "-" then return 0 end
  local tail, size = host.read_from(self.output, self.outputSize)
  if not tail then return 0 end
  local highest = 0
  for line in tail:gmatch("[^\n]+") do
    local id = tonumber(line:match('^{"integrityEventId":"(%d+)"'))
    if id and id > highest then highest = id end
  end
  if self.outputSize == 0 then self.outputSize = size end
  return highest
end

function M:save()
  local text = json.encode(json.object {
    { "lastEntityId", self.lastEntityId },
    { "lastEventId", self.lastEventId },
    { "output", self.output },
    { "outputSize", self.outputSize },
  }) .. "\n"
  local ok, err = host.write_atomic(self.statePath, text)
  if not ok then error("cannot save the delivery state: " .. err) end
end

local function attributesJson(entity)
  local items = {}
  for _, attribute in ipairs(entity.Attributes or {}) do
    local name, value = attribute.name, attribute.value
    if name and name ~= "" and value and value ~= "" then
      local friendly = attribute.friendlyValue
      if friendly == "" then friendly = nil end
      items[#items + 1] = json.object { { "name", name }, { "value", value }, { "friendlyValue", friendly } }
    end
  end
  return json.encode(json.array(items))
end

-- One page of entities into the cache; false when there are no more.
function M:entityPage()
  local list, code, message = SLB.im.ImThread.GetEntities(self.dom, self.lastEntityId, PAGE_ENTITIES)
  if not list then
    if message == BUSY then return false, "busy" end
    error(string.format("GetEntities failed (%s): %s", tostring(code), tostring(message)))
  end
  if #list == 0 then return false end
  local ok, err = self.cache:begin()
  if not ok then error(err) end
  for _, entity in ipairs(list) do
    -- The plugin's own documents (denormalized mode) carry both versions:
    -- no event will ask the cache for them.
    if not self.denormalized then
      ok, err = self.cache:put {
        id = entity.id, type = entity.type, ruleId = entity.integrityRuleId, key = entity.key,
        fastHash = entity.fastHash, fingerprinted = entity.fingerprinted, attributes = attributesJson(entity),
      }
      if not ok then error(err) end
    end
    self.entitiesByType[entity.type] = (self.entitiesByType[entity.type] or 0) + 1
    self.entitiesDelivered = self.entitiesDelivered + 1
  end
  ok, err = self.cache:commit()
  if not ok then error(err) end
  self.lastEntityId = math.tointeger(list[#list].id) or self.lastEntityId
  self:save()
  return #list == PAGE_ENTITIES
end

local function cached(cache, id)
  if not id or id == 0 then return nil end
  local entity, err = cache:get(id)
  if err then error(err) end
  return entity
end

-- The flat event document (also the plugin's denormalized form).
function M:document(event)
  local was = cached(self.cache, event.wasEntity)
  local is = cached(self.cache, event.isEntity)
  local change = event.change
  local key
  if change == 3 then
    key = was and was.key
  elseif change == 4 then
    key = was and is and (was.key .. " -> " .. is.key) or (is and is.key)
  else
    key = is and is.key
  end
  local function nonEmpty(text) if text ~= nil and text ~= "" then return text end end
  return json.object {
    { "integrityEventId", tostring(event.integrityEventId) },
    { "eventTime", tostring(event.recorded) },
    { "eventType", "integrityMonitoring" },
    { "entityType", (is and is.type) or (was and was.type) },
    { "integrityRuleId", tostring(event.integrityRuleId) },
    { "operationType", operations[change] or "unknown" },
    { "processName", nonEmpty(event.process) },
    { "user", nonEmpty(event.user) },
    { "severity", tostring(event.severity) },
    { "key", key },
    { "wasKey", was and was.key },
    { "wasFastHash", was and was.fastHash },
    { "isKey", is and is.key },
    { "isFastHash", is and is.fastHash },
    { "wasAttributes", was and json.raw(was.attributes) },
    { "isAttributes", is and json.raw(is.attributes) },
  }
end

-- One page of events to the outputs; false when there are no more.
function M:eventPage()
  local list, code, message = SLB.im.ImThread.GetEvents(self.dom, self.lastEventId, self.lastEntityId, 0, 0,
    PAGE_EVENTS)
  if not list then
    if message == BUSY then return false, "busy" end
    error(string.format("GetEvents failed (%s): %s", tostring(code), tostring(message)))
  end
  if #list == 0 then return false end
  local lines, documents, retired = {}, {}, {}
  for _, event in ipairs(list) do
    local id = math.tointeger(event.integrityEventId) or 0
    if event.change == 5 then
      -- versions replaced by a new baseline or a retired rule: no event for people
      retired[#retired + 1] = { event.wasEntity, event.isEntity }
    else
      if id > self.lastEventId and id > self.skipEventsUpTo then
        local text = json.encode(self:document(event))
        lines[#lines + 1] = text
        documents[#documents + 1] = { event = event, text = text }
      end
      if event.wasEntity and event.wasEntity ~= 0 and event.wasEntity ~= event.isEntity then
        retired[#retired + 1] = { event.wasEntity, event.wasEntity }
      end
    end
  end
  if #lines > 0 then
    local ok, err = host.append(self.output, table.concat(lines, "\n") .. "\n", true)
    if not ok then error("cannot write the events: " .. err) end
  end
  for _, d in ipairs(documents) do
    self.eventsDelivered = self.eventsDelivered + 1
    if self.onEvent then self.onEvent(d.event, d.text) end
  end
  self.lastEventId = math.tointeger(list[#list].integrityEventId) or self.lastEventId
  if self.output ~= "-" then
    local _, size = host.read_from(self.output, math.maxinteger)
    self.outputSize = size or self.outputSize
  end
  self:save()
  -- Old versions are dropped only once their events are out and acknowledged.
  for _, range in ipairs(retired) do
    local ok, err = self.cache:delete(range[1], range[2])
    if not ok then error(err) end
  end
  return #list == PAGE_EVENTS
end

-- Everything deliverable now. Returns true, or false, "busy" while a scan
-- runs. onPage, when given, is called after each page (progress).
function M:deliver(onPage)
  local status = SLB.im.ImThread.GetStatus and SLB.im.ImThread.GetStatus(self.dom)
  self.denormalized = status ~= nil and status.eventMode == 2
  while true do
    local more, why = self:entityPage()
    if why then return false, why end
    if onPage then onPage(self) end
    if not more then break end
  end
  while true do
    local more, why = self:eventPage()
    if why then return false, why end
    if onPage then onPage(self) end
    if not more then break end
  end
  -- Lines the plugin wrote itself (denormalized mode) are not ours to skip later.
  if self.output ~= "-" then
    local _, size = host.read_from(self.output, math.maxinteger)
    if size and size ~= self.outputSize then
      self.outputSize = size
      self:save()
    end
  end
  return true
end

return M

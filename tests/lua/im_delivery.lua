-- The delivery functions of the built module as the agent's scripts call
-- them: argument errors, and the answers without an si.db or during a scan.
local orv = require "orv"
assert(require "im" == true)
local im = SLB.im.ImThread

local tmp = os.getenv("ORV_TEST_TMP") or "/tmp"
local work = tmp .. "/im_delivery_work"
os.execute("rm -rf '" .. work .. "' && mkdir -p '" .. work .. "'")
local dom = orv.Dom.Isolated()
dom:Set("app.path.work", work)
dom:Set("orp.im.dbPath", work .. "/si.db")

for _, name in ipairs({"GetEntities", "GetEvents", "GetStatus", "DumpBaseline"}) do
  for _, bad in ipairs({"dom", 0, {}}) do
    local ok, err = pcall(im[name], bad)
    assert(not ok and string.find(err, "bad argument #1", 1, true)
           and string.find(err, "orv.Dom object expected", 1, true), name .. ": " .. tostring(err))
  end
end

-- No si.db: errors come back as values, and nothing is created.
local list, code, message = im.GetEntities(dom, 0, 10)
assert(list == nil and code == 500 and message == "Error opening integrity monitoring database.")
list, code, message = im.GetEvents(dom, 0, 0, 0, 0, 10)
assert(list == nil and code == 500 and message == "Error opening integrity monitoring database.")
local status = im.GetStatus(dom)
assert(type(status) == "table" and status.state == 4 and status.imScanType == 0)
assert(status.imCapabilityMask == 3 and status.highestEntityId == 0 and status.pendingScanBitmask == 0)
dom:Set("orp.im.bNeedIncrementalScan", true)
dom:Set("orp.im.bOnChangeDataAvailable", true)
assert(im.GetStatus(dom).pendingScanBitmask == 6)
assert(select("#", im.DumpBaseline(dom)) == 1 and im.DumpBaseline(dom) == -3)
assert(io.open(work .. "/si.db") == nil)

-- A scan in progress.
dom:Set("orp.im.bScanRunning", true)
list, code, message = im.GetEntities(dom, 0, 10)
assert(list == nil and code == 0 and message == "Integrity scan in progress")
list, code, message = im.GetEvents(dom, 0, 0, 0, 0, 10)
assert(list == nil and code == 0 and message == "Integrity scan in progress")
assert(im.DumpBaseline(dom) == -2)
dom:Set("orp.im.bBaselineScanRunning", true)
assert(im.DumpBaseline(dom) == -1)
print("im_delivery: ok")

-- The on-change object's life cycle from a plain lua5.4 shell, before any
-- si.db exists: construct, register, open (which finds no database), notify,
-- update, close; the registration belongs to the object that made it.
local orv = require "orv"
assert(require "im" == true)
local OnChange = SLB.im.OnChange

local tmp = (os.getenv("ORV_TEST_TMP") or "/tmp") .. "/on_change_lua"
os.execute("rm -rf '" .. tmp .. "' && mkdir -p '" .. tmp .. "'")
local dom = orv.Dom.Isolated()
dom:Set("app.path.work", tmp)
dom:Set("orp.im.dbPath", tmp .. "/si.db")

local a = OnChange(dom, 5000, 30000)
a:Register(dom)
assert(OnChange.CheckOnChange(dom) == true)
a:Open()  -- no si.db yet: the object stays closed and creates nothing
assert(io.open(tmp .. "/si.db") == nil)
assert(a:Update() == 2500)  -- half the quiet time
assert(OnChange.Change(dom, {realpath = "/etc/hosts", operationType = "update"}) == true)
local _, _, metrics = SLB.im.ImThread.GetStats()
assert(metrics.realtimeEventDroppedDbNoInit == 1, tostring(metrics.realtimeEventDroppedDbNoInit))

-- A newer object takes the registration; closing the older one leaves it.
local b = OnChange(dom, 1000, 2000)
b:Register(dom)
a:Close()
assert(OnChange.CheckOnChange(dom) == true)
b:Close()
assert(OnChange.CheckOnChange(dom) == false)

-- Argument errors.
local ok, err = pcall(OnChange.Change, dom, "not a table")
assert(ok and err == false)  -- nothing registered: dropped before any check
b:Register(dom)
ok, err = pcall(OnChange.Change, dom, "not a table")
assert(not ok and string.find(err, "Expected event", 1, true), err)
ok, err = pcall(b.Change, b, {realpath = "/x", operationType = "touch"})
assert(not ok and string.find(err, "invalid operationType", 1, true), err)

-- Registered on a second agent: the first one no longer names it.
local other = orv.Dom.Isolated()
b:Register(other)
assert(OnChange.CheckOnChange(dom) == false and OnChange.CheckOnChange(other) == true)
b:Register(dom)

-- Collected while registered: the registration goes with it.
b = nil
collectgarbage()
collectgarbage()
assert(OnChange.CheckOnChange(dom) == false)
print("on change: ok")

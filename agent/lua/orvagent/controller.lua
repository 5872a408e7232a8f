-- The controller's host thread: constructs the plugin's controller and runs
-- its loop ("main") until the agent or this thread is told to stop.
local M = {}

function M.main(dom)
  require "orv"
  require "im"
  local controller = SLB.im.ImThread()
  controller:main()
  return 0
end

return M

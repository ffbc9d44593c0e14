-- wrk: POST /api/workspaces with the body in the file $OPEN_BODY. With
-- OPEN_CLOSE=1 every open is followed by the close of the workspace it
-- opened, so the servers never reach their workspace limit; otherwise
-- every open past the limit evicts the least recently used workspace.
-- Run with one connection per thread: the close must leave by the same
-- connection (the same source address, so the same server) as its open.
local body = io.open(os.getenv("OPEN_BODY"), "rb"):read("a")
local closing = os.getenv("OPEN_CLOSE") == "1"
local headers = { ["Content-Type"] = "application/json" }
local openReq = nil
local pending = nil

function init(args)
  openReq = wrk.format("POST", "/api/workspaces", headers, body)
end

function request()
  if pending then
    local r = wrk.format("POST", "/api/workspaces/" .. pending .. "/close", headers, "")
    pending = nil
    return r
  end
  return openReq
end

-- Only when closing does wrk hand each reply to the script (a project's
-- reply is many MiB); then an answer that voids the run is shown too.
if closing then
  function response(status, hdrs, resp)
    if status >= 300 then io.stderr:write("wrk: answer " .. status .. ": " .. string.sub(resp or "", 1, 300) .. "\n") end
    if status == 200 then pending = string.match(resp, '^{"id":"(%x+)"') end
  end
end

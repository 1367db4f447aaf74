-- wrk script: the bodies of post.lua (10 readings, 30 lines), their register addresses spread
-- over a number of devices given after "--" (10 by default, post.lua's own addresses): request
-- k of a thread posts addresses 10k+1 to 10k+10 modulo that number, so every device gets a
-- reading in turn, each in time order, as a plant of that many devices would send them. The
-- requests are made once at start and only handed out per request, so that wrk's one thread
-- does no more work than with post.lua.
--   wrk ... -s bench/ingest/post_devices.lua URL -- <devices>
local requests = {}
local next_request = 1

function init(args)
  local devices = tonumber(args[1] or "10") or 10
  if devices < 1 then devices = 1 end
  local bodies = math.ceil(devices / 10)
  for k = 0, bodies - 1 do
    local lines = {}
    for i = 1, 10 do
      local address = (10 * k + i - 1) % devices + 1
      lines[#lines + 1] = string.format("%04X:reg%d", address, i)
      lines[#lines + 1] = "t:21.5"
      lines[#lines + 1] = "h:40.2"
    end
    local body = '{"data":"' .. table.concat(lines, "\\n") .. '"}'
    requests[#requests + 1] =
      wrk.format("POST", "/modbus/data/post", {["Content-Type"] = "application/json"}, body)
  end
  -- connections of one thread share the cycle; starting it at a random place keeps two runs
  -- from hitting the same devices first
  next_request = math.random(#requests)
end

function request()
  local r = requests[next_request]
  next_request = next_request % #requests + 1
  return r
end

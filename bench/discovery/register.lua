-- Each request posts the next pre-signed registration body, so every request
-- verifies one Ed25519 signature and none is a replay. Threads take turns
-- through the list (thread i uses bodies i, i+n, i+2n, ...).
local counter = 0

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
end

function init(args)
  bodies = {}
  for line in io.lines(args[1]) do bodies[#bodies + 1] = line end
  threads = tonumber(args[2])
  index = id
end

function request()
  local body = bodies[(index % #bodies) + 1]
  index = index + threads
  return wrk.format("POST", "/api/v1/rooms/register", {["Content-Type"] = "application/json"}, body)
end

-- Posts every pre-signed body exactly once across all threads (thread i takes
-- bodies i, i+n, i+2n, ...), so that every request is accepted and, with one
-- room per body, creates a room. A thread that has sent its share stops and
-- creates the file <marker prefix><thread id>: wrk itself runs for its whole
-- duration, so the caller ends it (SIGINT) once every thread has left one.
--   wrk ... -s register_once.lua URL -- bodies_file threads marker_prefix
local counter = 0
local all = {}

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
  all[#all + 1] = thread
end

function init(args)
  bodies = {}
  for line in io.lines(args[1]) do bodies[#bodies + 1] = line end
  threads = tonumber(args[2])
  marker = args[3]
  index = id
  refused = 0
end

local lookup = wrk.format("GET", "/api/v1/rooms/lookup?hash=" .. string.rep("0", 64))

function request()
  -- wrk calls request() once on the first thread to check the script before
  -- the run; that request is never sent, so it must not use up a body.
  if id == 0 and not checked then
    checked = true
    return lookup
  end
  if index >= #bodies then
    -- wrk asks for a request per free connection; once the list is spent it
    -- gets a lookup, and the thread stops at the next answer.
    return lookup
  end
  local body = bodies[index + 1]
  index = index + threads
  return wrk.format("POST", "/api/v1/rooms/register", {["Content-Type"] = "application/json"}, body)
end

function response(status, headers, body)
  -- Registrations answer 204 or a refusal; 404 is only ever a lookup's.
  if status ~= 204 and status ~= 404 then refused = refused + 1 end
  if index >= #bodies and not stopped then
    stopped = true
    io.open(marker .. id, "w"):close()
    wrk.thread:stop()
  end
end

function done(summary, latency, requests)
  local n = 0
  for _, thread in ipairs(all) do n = n + thread:get("refused") end
  io.write(string.format("refused registrations: %d\n", n))
end

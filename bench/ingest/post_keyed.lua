-- wrk script: the requests of post.lua, each with an Idempotency-Key of its own: 16 hex digits,
-- then "-<run>-<thread>-<serial>", <run> given after "--". The head is random, which puts each
-- key at a random place in the ledger's index as clients' random UUIDs (version 4) do, or with
-- "time" after <run> the time and the serial, which appends to it as time-ordered UUIDs
-- (version 7) do; the tail keeps every key of one bench apart. With "none" after "--" the
-- same requests go without a key, for the run beside a keyed one.
-- Every reply other than 200 {"code":0} (a 409 or 422, or a {"code":503} sent with 200) is
-- counted, and the count and the first of them printed last: a run that was refused must not
-- pass for a fast one. Run from the repository's top folder (it reads bench/ingest/post.lua).
--   wrk ... -s bench/ingest/post_keyed.lua URL -- <run> [random|time] | none
dofile("bench/ingest/post.lua")

local threads = {}

function setup(thread)
  threads[#threads + 1] = thread
  thread:set("thread_number", #threads)
end

-- Globals of each thread, read by done() through thread:get.
unexpected = 0
first_unexpected = nil

local key_prefix = nil
local time_ordered = false
local serial = 0

function init(args)
  if args[1] ~= "none" then key_prefix = string.format("-%s-%d-", args[1] or "keyed", thread_number) end
  time_ordered = args[2] == "time"
  math.randomseed(thread_number)  -- each thread its own keys, the same in every run
end

function request()
  if key_prefix then
    serial = serial + 1
    local head = time_ordered and string.format("%08x%08x", os.time(), serial)
      or string.format("%08x%08x", math.random(0, 0xffffffff), math.random(0, 0xffffffff))
    wrk.headers["Idempotency-Key"] = head .. key_prefix .. serial
  end
  return wrk.format()
end

function response(status, headers, body)
  if status ~= 200 or body ~= '{"code":0}' then
    unexpected = unexpected + 1
    first_unexpected = first_unexpected or (status .. " " .. body)
  end
end

function done(summary, latency, requests)
  local count, first = 0, nil
  for _, thread in ipairs(threads) do
    count = count + thread:get("unexpected")
    first = first or thread:get("first_unexpected")
  end
  if count > 0 then print(string.format("Unexpected replies: %d, the first: %s", count, first)) end
end

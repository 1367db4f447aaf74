-- wrk script: every request posts one body of 10 readings (30 lines) to the ingestion path.
wrk.method = "POST"
wrk.path = "/modbus/data/post"
wrk.headers["Content-Type"] = "application/json"

local lines = {}
for i = 1, 10 do
  lines[#lines + 1] = string.format("%04X:reg%d", i, i)
  lines[#lines + 1] = "t:21.5"
  lines[#lines + 1] = "h:40.2"
end
wrk.body = '{"data":"' .. table.concat(lines, "\\n") .. '"}'

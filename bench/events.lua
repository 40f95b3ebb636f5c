-- wrk script: each connection is one client process of the job (pid
-- 1000 + thread number, registered beforehand) sending start_testcase with a
-- unique id, a log path, a name and a description, then stop_testcase with a
-- result, over and over. Every answer is checked: a status other than 200 or
-- a fault body counts as an error, and the run fails when any occurred.
local counter = 0
local threads = {}

function setup(thread)
  thread:set("id", counter)
  table.insert(threads, thread)
  counter = counter + 1
end

local function member(name, value)
  return "<member><name>" .. name .. "</name><value><string>" .. value .. "</string></value></member>"
end

local function call(method, members)
  return "<?xml version='1.0'?>\n<methodCall>\n<methodName>" .. method ..
         "</methodName>\n<params>\n<param>\n<value><struct>\n" .. table.concat(members, "\n") ..
         "\n</struct></value>\n</param>\n</params>\n</methodCall>\n"
end

function init(args)
  pid = tostring(1000 + id)
  host = os.getenv("LUMO_BENCH_CLIENTHOST")
  logpath = os.getenv("LUMO_BENCH_LOG")
  n = 0
  starting = true
  errors = 0
  headers = {["Content-Type"] = "text/xml"}
  stop_body = call("stop_testcase", {member("clienthost", host), member("pid", pid),
    "<member><name>result</name><value><struct>" .. member("value", "passed") .. "</struct></value></member>"})
end

-- The next request follows from the last answer (wrk may ask for a request
-- it never sends), so the state moves on in response().
function request()
  local body
  if starting then
    local tcid = "TC-" .. pid .. "-" .. n
    body = call("start_testcase", {member("clienthost", host), member("pid", pid), member("tcid", tcid),
      member("logfilepath", logpath), member("name", "verify link recovery " .. tcid),
      member("description", "Pulls the cable, waits for the link &amp; checks &lt;recovery&gt; time")})
  else
    body = stop_body
  end
  return wrk.format("POST", "/RPC2", headers, body)
end

function response(status, headers, body)
  if status ~= 200 or body:find("<fault>", 1, true) or not body:find("<methodResponse>", 1, true) then
    if errors == 0 then io.stderr:write("bad answer (" .. status .. "): " .. body .. "\n") end
    errors = errors + 1
  end
  if starting then n = n + 1 end
  starting = not starting
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("errors") end
  if total > 0 or summary.errors.status > 0 or summary.errors.read > 0 or summary.errors.connect > 0 then
    io.stderr:write("answers in error: " .. total .. "\n")
    os.exit(1)
  end
end

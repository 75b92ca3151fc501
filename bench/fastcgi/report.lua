-- wrk script for bench/fastcgi/run: prints one line of figures at the end,
--   figures REQUESTS SECONDS P50_US P99_US ERRORS
-- where ERRORS counts socket errors, time-outs and answers other than 2xx
-- or 3xx. With WRK_STOP_AFTER=N and WRK_STOPPED=FILE in the environment,
-- each thread stops after N answers and adds a line to FILE: wrk itself
-- runs on until its duration ends or it gets SIGINT, which the run script
-- sends once every thread has stopped. The requests still in flight when a
-- thread stops may be served too.

local stop_after = tonumber(os.getenv("WRK_STOP_AFTER") or "")
local stopped_file = os.getenv("WRK_STOPPED")

if stop_after then
  local answered = 0
  -- Defined only for fixed-count runs: wrk hands every answer to Lua
  -- when this exists, which costs time.
  function response(status, headers, body)
    answered = answered + 1
    if answered == stop_after then
      wrk.thread:stop()
      local file = io.open(stopped_file, "a")
      file:write("stopped\n")
      file:close()
    end
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("figures %d %.6f %d %d %d\n",
    summary.requests, summary.duration / 1e6,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.status + e.timeout))
end

#!/usr/bin/env bash
# The server under wrk on loopback: a start_testcase-like request struct at 1
# and 8 connections, against bench_server (our transport) and Python's
# SimpleXMLRPCServer in the same run.
#
#   bench/server_bench.sh [seconds per run]     (after scripts/setup.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"
if ! command -v wrk >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq wrk >/dev/null
fi
cmake --build build --target bench_server >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

python3 - >"$work/body.xml" <<'PY'
import sys, xmlrpc.client
req = {"clienthost": "node-17.lab.example", "pid": "48213", "tcid": "TC-0042",
       "logfilepath": "/var/tmp/job-1234/logs/script_3/TC-0042.log",
       "name": "verify link recovery after cable pull",
       "description": "Pulls the cable, waits for the link & checks <recovery> time",
       "variance": None, "id": 42, "xref": ["REQ-1", "REQ-7"]}
sys.stdout.write(xmlrpc.client.dumps((req,), "start_testcase", allow_none=True))
PY
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.path = "/RPC2"
wrk.headers["Content-Type"] = "text/xml"
local f = io.open("$work/body.xml", "rb")
wrk.body = f:read("*a")
f:close()
LUA

start() {  # command...; sets port once the server prints it
  local out="$work/port.${#pids[@]}"
  "$@" >"$out" &
  pids+=("$!")
  until [ -s "$out" ]; do sleep 0.05; done
  read -r port <"$out"
}

rate() {  # port connections -> requests per second
  wrk -t "$2" -c "$2" -d "${secs}s" -s "$work/post.lua" "http://127.0.0.1:$1/RPC2" |
    awk '/Requests\/sec/ {print $2} /Non-2xx|Socket errors/ {print "  (" $0 ")" > "/dev/stderr"}'
}

start build/bench/bench_server
ours=$port
ours1=$(rate "$ours" 1); ours8=$(rate "$ours" 8)
start python3 bench/py_server.py
py=$port
py1=$(rate "$py" 1); py8=$(rate "$py" 8)

printf '%-28s %14s %14s\n' "requests/s (start_testcase)" "1 connection" "8 connections"
printf '%-28s %14s %14s\n' "lumoreport rpcserver" "$ours1" "$ours8"
printf '%-28s %14s %14s\n' "Python SimpleXMLRPCServer" "$py1" "$py8"
awk -v a="$ours1" -v b="$py1" -v c="$ours8" -v d="$py8" \
  'BEGIN { printf "%-28s %13.1fx %13.1fx\n", "ratio", a / b, c / d }'

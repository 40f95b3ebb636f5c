#!/usr/bin/env bash
# Every benchmark of the report server in one go, each figure printed beside
# the references it is compared with, all measured in this run:
#   1. event throughput: the stand-alone server under wrk with a stream of
#      start_testcase / stop_testcase requests (every answer checked), beside
#      Python's SimpleXMLRPCServer with no-op methods and a bare single-thread
#      responder returning a fixed answer; 1 and 8 connections, a fresh server
#      per run;
#   2. resident memory per testcase over many testcases, and after the report
#      operations;
#   3. writing ResultsDetails.xml for a large job, beside Python's minidom
#      building and pretty-printing the same tree;
#   4. the codec, struct, start-up and long-log figures of Google Benchmark
#      (the log search beside the search it replaced; the log view's time and
#      peak memory for long log windows).
#
#   bench/run.sh [seconds per wrk run] [testcases for memory] [testcases for the report] [runs per figure]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"
mem_count="${2:-20000}"
report_count="${3:-100000}"
rounds="${4:-3}"

if ! command -v wrk >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq wrk >/dev/null
fi
[ -d build ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j3 --target lumorunner bare_responder bench_report bench_codec bench_struct bench_startup bench_logs >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
joblog="$work/job.log"
printf '0123456789' >"$joblog"
export LUMO_BENCH_LOG="$joblog" LUMO_BENCH_CLIENTHOST="$(uname -n)"

# ---------------------------------------------------------------- 1. events
start_anchor() {  # command... ; sets port to the port the program prints
  local out="$work/port.$RANDOM"
  "$@" >"$out" &
  pids+=("$!")
  until [ -s "$out" ]; do sleep 0.02; done
  port=$(head -1 "$out")
}

start_server() {  # logsdir ; sets pid, port and host
  build/bin/lumorunner -p 5000 -d "$1" -f server.log >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  read -r port host < <(python3 bench/job.py wait "$1")
}

stop_last() { kill "${pids[-1]}" 2>/dev/null || true; wait "${pids[-1]}" 2>/dev/null || true; unset 'pids[-1]'; }

rate() {  # url connections -> requests per second; fails on any bad answer
  local out
  out=$(wrk -t "$2" -c "$2" -d "${secs}s" -s bench/events.lua "$1") || { echo "$out" >&2; return 1; }
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

events() {  # kind connections
  case "$1" in
    lumoreport)
      local dir="$work/srv.$RANDOM"; mkdir -p "$dir"
      start_server "$dir"
      python3 bench/job.py prepare "$port" "$host" "$2" "$joblog"
      rate "http://$host:$port/RPC2" "$2"
      stop_last; rm -rf "$dir" ;;
    python)
      start_anchor python3 bench/py_server.py; rate "http://127.0.0.1:$port/RPC2" "$2"; stop_last ;;
    bare)
      start_anchor build/bench/bare_responder; rate "http://127.0.0.1:$port/RPC2" "$2"; stop_last ;;
  esac
}

# Each figure is the median of $rounds runs, the kinds taking turns, so that
# a burst of load on a shared machine falls on one run of each, not on one
# kind's every run.
declare -A r
for c in 1 8; do
  for kind in bare python lumoreport; do : >"$work/rates.$kind.$c"; done
  for ((round = 0; round < rounds; round++)); do
    for kind in bare python lumoreport; do
      events "$kind" "$c" >>"$work/rates.$kind.$c"
    done
  done
  for kind in bare python lumoreport; do
    r[$kind.$c]=$(sort -g "$work/rates.$kind.$c" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  done
done
echo "== event stream (start_testcase + stop_testcase, requests/s, median of $rounds runs of ${secs}s)"
printf '%-34s %14s %14s\n' "" "1 connection" "8 connections"
printf '%-34s %14s %14s\n' "lumoreport server" "${r[lumoreport.1]}" "${r[lumoreport.8]}"
printf '%-34s %14s %14s\n' "bare single-thread responder" "${r[bare.1]}" "${r[bare.8]}"
printf '%-34s %14s %14s\n' "Python SimpleXMLRPCServer, no-op" "${r[python.1]}" "${r[python.8]}"
awk -v a="${r[lumoreport.1]}" -v b="${r[bare.1]}" -v c="${r[lumoreport.8]}" -v d="${r[bare.8]}" \
  'BEGIN { printf "%-34s %13.0f%% %13.0f%%\n", "lumoreport / bare responder", 100 * a / b, 100 * c / d }'
awk -v a="${r[lumoreport.1]}" -v b="${r[python.1]}" -v c="${r[lumoreport.8]}" -v d="${r[python.8]}" \
  'BEGIN { printf "%-34s %13.1fx %13.1fx\n", "lumoreport / Python", a / b, c / d }'

# ---------------------------------------------------------------- 2. memory
dir="$work/mem"; mkdir -p "$dir"
start_server "$dir"
python3 bench/job.py prepare "$port" "$host" 1 "$joblog"
read -r before after reports < <(python3 bench/job.py memory "$port" "$host" "$pid" "$mem_count" "$joblog")
stop_last
echo
echo "== resident memory of the server (VmRSS, KiB) over $mem_count testcases"
printf '%-34s %10s\n' "before the testcases" "$before" "after the testcases" "$after" "after the report operations" "$reports"
awk -v a="$after" -v b="$before" -v n="$mem_count" \
  'BEGIN { printf "%-34s %10.2f\n", "KiB per testcase", (a - b) / n }'

# ---------------------------------------------------------------- 3. report
dir="$work/report"; mkdir -p "$dir"
read -r ours _ < <(build/bench/bench_report "$report_count" "$dir")
ref=$(python3 bench/minidom_ref.py "$dir/ResultsDetails.xml")
echo
echo "== ResultsDetails.xml for $report_count testcases (seconds)"
printf '%-34s %10s\n' "lumoreport generate_xml_reports" "$ours" "Python minidom build + pretty-print" "$ref"
awk -v a="$ours" -v b="$ref" 'BEGIN { printf "%-34s %9.1fx\n", "minidom / lumoreport", b / a }'

# ---------------------------------------------------------------- 4. in-process
echo
echo "== in-process figures"
build/bench/bench_codec --benchmark_min_time=0.2 2>/dev/null | grep -E '^(BM_|Benchmark)'
build/bench/bench_struct --benchmark_min_time=0.2 2>/dev/null | grep -E '^BM_'
build/bench/bench_startup --benchmark_repetitions=1 2>/dev/null | grep -E '^(BM_|Benchmark)'
build/bench/bench_logs 2>/dev/null | grep -E '^(BM_|Benchmark)'

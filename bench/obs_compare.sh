#!/usr/bin/env bash
# The observation path's figures in one run, each beside its goal: a full 1 KiB observation
# emitted (one thread and eight; into a growing spool, and with the sender keeping up so that
# delivered segments' files are reused) beside the file system's floor for the same records
# (the bare system calls of a new 1 KiB file created, written, flushed and closed; of 1 KiB
# written over an existing file and flushed; and of the same with the file moved out of the folder
# and back around it, as reusing delivered files takes; measured in the same minute), an unchanged reading confirmed, 1 KiB and 100 KiB observations
# delivered to bench/ackpeer with and without permessage-deflate (the agent's CPU), a config
# item's first run over 10,000 files of 4 KiB beside `find | xargs cat` (bench/config_compare.sh),
# 300 on-change config items over 20 files and the README's run idle (bench/obs_onchange.py),
# and the top entries of a profile of a full emit (perf, one thread, inclusive).
#
#   bench/obs_compare.sh BUILD_DIR
# BUILD_DIR is an optimised build holding bench/agent_obs_bench, agent_spool_bench, agent_ws_bench, ackpeer,
# agent_config_bench and the agent's program. Benchmark files go under HALVARINE_BENCH_DIR
# (default /var/tmp).
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
cd "$(dirname "$0")/.."
export HALVARINE_BENCH_DIR=${HALVARINE_BENCH_DIR:-/var/tmp}
out=$(mktemp -d "$HALVARINE_BENCH_DIR/obs-compare.XXXXXX")
trap 'rm -rf "$out"' EXIT

echo "== machine: $(nproc) processors; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/agent_obs_bench" --benchmark_filter='BM_Emit(Full|FullDelivered|Unchanged)/1024' --benchmark_min_time=1 \
  --benchmark_format=json >"$out/obs.json" 2>"$out/obs.err" || { cat "$out/obs.err" >&2; exit 1; }
"$build/bench/agent_spool_bench" --benchmark_filter='BM_Floor' --benchmark_min_time=1 \
  --benchmark_format=json >"$out/floor.json" 2>"$out/floor.err" || { cat "$out/floor.err" >&2; exit 1; }
"$build/bench/agent_ws_bench" --benchmark_filter='BM_DeliverToAckPeer' --benchmark_min_time=0.5 \
  --benchmark_format=json >"$out/ws.json" 2>"$out/ws.err" || { cat "$out/ws.err" >&2; exit 1; }
bash bench/config_compare.sh "$build" >"$out/config.txt" 2>&1 || { cat "$out/config.txt" >&2; exit 1; }
HALVARINE_BUILD_DIR=$build /usr/bin/python3 -m bench.obs_onchange -items 300 -seconds 30 >"$out/onchange.json"
HALVARINE_BUILD_DIR=$build /usr/bin/python3 -m bench.obs_onchange -readme -seconds 30 >"$out/readme.json"

/usr/bin/python3 - "$out" <<'PY'
import json, re, sys

out = sys.argv[1]
obs = {b["name"]: b for b in json.load(open(out + "/obs.json"))["benchmarks"]}
floor = {b["name"]: b for b in json.load(open(out + "/floor.json"))["benchmarks"]}
ws = {b["name"]: b for b in json.load(open(out + "/ws.json"))["benchmarks"]}
config = open(out + "/config.txt").read()
onchange = json.loads(open(out + "/onchange.json").read().strip().splitlines()[-1])
readme = json.loads(open(out + "/readme.json").read().strip().splitlines()[-1])

def find(table, prefix):
    for name, b in table.items():
        if name.startswith(prefix):
            return b
    raise SystemExit("no benchmark " + prefix)

def files_per_s(what):
    m = re.search(r"^%s\s+warm\s+([0-9.]+)" % re.escape(what), config, re.M)
    return float(m.group(1)) if m else float("nan")

full = find(obs, "BM_EmitFull/1024")
full8 = find(obs, "BM_EmitFull/1024/real_time/threads:8")
kept = find(obs, "BM_EmitFullDelivered/1024")
kept8 = find(obs, "BM_EmitFullDelivered/1024/real_time/threads:8")
unchanged = find(obs, "BM_EmitUnchanged/1024")
fcreate = find(floor, "BM_FloorCreate/1024")
frewrite = find(floor, "BM_FloorRewrite/1024")
frenamed = find(floor, "BM_FloorRenamed/1024")
d1 = find(ws, "BM_DeliverToAckPeer/line:1024/deflate:1")
d0 = find(ws, "BM_DeliverToAckPeer/line:1024/deflate:0")
h1 = find(ws, "BM_DeliverToAckPeer/line:102400/deflate:1")
h0 = find(ws, "BM_DeliverToAckPeer/line:102400/deflate:0")
cfg, cat = files_per_s("config items, first run"), files_per_s("find | xargs cat")
per_core = lambda b: 102400 / b["agent_cpu_us_per_obs"]  # bytes a CPU microsecond: MB/s a core
rows = [
    ("full 1 KiB observation emitted, CPU", "%.1f us" % full["cpu_us_per_obs"], "<= 30 us"),
    ("full 1 KiB emitted, 8 threads", "%.0f/s" % full8["items_per_second"], ">= 20,000/s"),
    ("the same, the sender keeping up (files reused)", "%.1f us; 8 threads %.0f/s" %
     (kept["cpu_us_per_obs"], kept8["items_per_second"]), "<= 30 us; >= 20,000/s"),
    ("floor: new 1 KiB file made, written, flushed", "%.1f us CPU, %.0f/s" %
     (fcreate["cpu_us_per_obs"], fcreate["items_per_second"]), "(the file system's, no goal)"),
    ("floor: 1 KiB written over a file, flushed", "%.1f us CPU, %.0f/s" %
     (frewrite["cpu_us_per_obs"], frewrite["items_per_second"]), "(the file system's, no goal)"),
    ("floor: the same, the file renamed out and back", "%.1f us CPU, %.0f/s" %
     (frenamed["cpu_us_per_obs"], frenamed["items_per_second"]), "(the file system's, no goal)"),
    ("unchanged confirmation, CPU", "%.1f us" % unchanged["cpu_us_per_obs"], "<= 5 us"),
    ("1 KiB delivered, agent CPU (deflate off)", "%.0f us" % d0["agent_cpu_us_per_obs"], "<= 30 us"),
    ("1 KiB delivered, agent CPU (deflate on)", "%.0f us" % d1["agent_cpu_us_per_obs"], "<= 30 us"),
    ("100 KiB delivered, deflate off", "%.1f MB/s a core, %.2f ms CPU each" % (per_core(h0), h0["agent_cpu_us_per_obs"] / 1e3),
     ">= 100 MB/s a core"),
    ("100 KiB delivered, deflate on", "%.1f MB/s a core, %.2f ms CPU each" % (per_core(h1), h1["agent_cpu_us_per_obs"] / 1e3),
     ">= 40 MB/s a core"),
    ("config first run, 10,000 files of 4 KiB", "%.0f files/s; find|xargs cat %.0f (%.2fx)" % (cfg, cat, cfg / cat),
     ">= 0.5x find|xargs cat warm"),
    ("300 on-change items over 20 files", "%d threads, %.1f MB RSS, %.2f %% CPU (%d edits)" %
     (onchange["threads"], onchange["rss_mb"], onchange["cpu_pct"], onchange["edits"]), "<= 80 MB RSS, <= 5 % CPU"),
    ("README run, sample plan, idle", "%.1f MB RSS, %.3f %% CPU" % (readme["rss_mb"], readme["cpu_pct"]), "<= 25 MB RSS"),
]
print("%-42s %-52s %s" % ("figure", "now", "goal"))
for r in rows:
    print("%-42s %-52s %s" % r)
PY

if command -v perf >/dev/null; then
  echo "== profile of a full 1 KiB emit (perf, one thread, inclusive; top entries)"
  perf record -q -g -o "$out/perf.data" "$build/bench/agent_obs_bench" --benchmark_filter='BM_EmitFull/1024$' \
    --benchmark_min_time=0.5 >/dev/null 2>&1
  perf report -i "$out/perf.data" --children --percent-limit 4 --stdio -g none 2>/dev/null |
    grep -v '^#' | grep -v '^$' | grep -v 'libbenchmark\|\[unknown\]\|_invoke\|_Function_handler\|operator()' |
    awk '{ $2=""; $3=""; $4=""; print }' | head -30
fi
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# The intake of osqueryd result lines beside `jq '.snapshot|length'` over the same line: one
# snapshot line of 10,001 rows and one of 200,000 (bench/agent_osquery_bench intake: the streaming
# decode, which keeps 10,001 rows, the masking of 10,000 and the sealed observation), each with
# its time and peak resident memory (the whole process; GNU time's figure).
#
#   bench/osquery_compare.sh BUILD_DIR
# BUILD_DIR holds bench/agent_osquery_bench (an optimised build). The lines are made under
# HALVARINE_BENCH_DIR (default /var/tmp) and removed at the end.
set -euo pipefail
build=${1:?build folder}
base=$(mktemp -d "${HALVARINE_BENCH_DIR:-/var/tmp}/osquery-compare.XXXXXX")
trap 'rm -rf "$base"' EXIT

echo "== machine: $(nproc) processors here; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$build/bench/agent_osquery_bench" "$base" <<'PY'
import json, os, subprocess, sys, time

bench, base = sys.argv[1], sys.argv[2]

def make(rows):
    path = os.path.join(base, "line-%d.json" % rows)
    snap = [{"pid": str(i), "name": "svc-%d.exe" % i, "path": "C:\\Program Files\\App\\svc-%d.exe" % i,
             "cmdline": "svc-%d.exe --port 80%d" % (i, i), "uid": "0", "state": "R"} for i in range(rows)]
    with open(path, "w") as f:
        json.dump({"name": "processes", "hostIdentifier": "h", "unixTime": 1798394400, "action": "snapshot",
                   "snapshot": snap}, f, separators=(",", ":"))
    return path

def run(cmd, env=None):
    rss = os.path.join(base, "rss")
    t = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss, *cmd], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, env=env)
    secs = time.perf_counter() - t
    if p.returncode != 0:
        sys.exit("failed: %s" % cmd)
    return p.stdout, secs, int(open(rss).read().split()[-1])

print("%-44s %12s %10s %14s" % ("", "line bytes", "ms/line", "peak RSS KiB"))
for rows in (10001, 200000):
    path = make(rows)
    env = dict(os.environ, HALVARINE_OSQUERY_LINE=path)
    out, _, rss = run([bench, "--benchmark_filter=^intake/%d$" % rows, "--benchmark_format=json"], env)
    b = json.loads(out)["benchmarks"][0]
    size = os.path.getsize(path)
    print("%-44s %12d %10.1f %14d" % ("intake, %d rows" % rows, size, b["real_time"], rss))
    times = sorted(run(["jq", ".snapshot|length", path])[1:] for _ in range(3))
    secs, jrss = times[1]
    print("%-44s %12d %10.1f %14d" % ("jq '.snapshot|length', %d rows" % rows, size, secs * 1000, jrss))
PY
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

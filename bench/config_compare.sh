#!/usr/bin/env bash
# Config items over 10,000 files of 4 KiB (bench/agent_config_bench: first run and unchanged rerun)
# side by side with `find TREE -type f | xargs cat > /dev/null` over the same tree, each with the
# file pages in the cache (warm) and evicted first (cold: POSIX_FADV_DONTNEED on every file of the
# tree; the folder and inode caches stay warm). Figures: files/s and MB/s (10^6 bytes a second).
#
#   bench/config_compare.sh BUILD_DIR
# BUILD_DIR holds bench/agent_config_bench (an optimised build). Pin it for steady figures, for
# instance `taskset -c 4-7 bench/config_compare.sh build/rel`. The tree is made under
# HALVARINE_BENCH_DIR (default /var/tmp) and removed at the end.
set -euo pipefail
build=${1:?build folder}
base=$(mktemp -d "${HALVARINE_BENCH_DIR:-/var/tmp}/config-compare.XXXXXX")
trap 'rm -rf "$base"' EXIT
export HALVARINE_CONFIG_TREE=$base/tree

echo "== machine: $(nproc) processors here; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/agent_config_bench" --benchmark_format=json >"$base/agent.json" 2>"$base/agent.err" || {
  cat "$base/agent.err" >&2
  exit 1
}

python3 - "$base/agent.json" "$HALVARINE_CONFIG_TREE" <<'PY'
import json, os, subprocess, sys, time

report, tree = sys.argv[1], sys.argv[2]
files = [os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs if not f.startswith(".")]
size = sum(os.path.getsize(p) for p in files)

def evict():
    for p in files:
        fd = os.open(p, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)

def find_cat(cold):
    """The median of five timed runs of find | xargs cat, in seconds."""
    times = []
    for _ in range(5):
        if cold:
            evict()
        t = time.perf_counter()
        subprocess.run("find '%s' -type f -not -name '.*' | xargs cat > /dev/null" % tree, shell=True, check=True)
        times.append(time.perf_counter() - t)
    return sorted(times)[2]

rows = []
for b in json.load(open(report))["benchmarks"]:
    name = b["name"].split("/")[0]
    cold = "cold:1" in b["name"]
    what = {"firstRun": "config items, first run", "unchangedRerun": "config items, unchanged rerun"}[name]
    rows.append((what, cold, b["files/s"], b["MB/s"]))
for cold in (False, True):
    s = find_cat(cold)
    rows.append(("find | xargs cat", cold, len(files) / s, size / s / 1e6))

print("== %d files, %d bytes" % (len(files), size))
print("%-32s %-5s %12s %10s" % ("", "cache", "files/s", "MB/s"))
for what, cold, fps, mbs in rows:
    print("%-32s %-5s %12.0f %10.1f" % (what, "cold" if cold else "warm", fps, mbs))
PY
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

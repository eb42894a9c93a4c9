#!/usr/bin/env bash
# The content search sensor beside the tools an administrator would use instead, over the same files
# with their pages in the cache, for a pattern that matches no line (0 %) and one that matches one
# line in a hundred (1 %):
#   - 4,096 log files of 2 MiB (bench/agent_grep_bench manyFiles) beside `rg -c -j1 --no-config PAT`
#     and `LC_ALL=C grep -rc PAT` over their folder;
#   - one log file of 8 MiB (oneFile) beside the same two;
#   - one UTF-16LE log file of 8 MiB (utf16) beside `rg -c -j1 --no-config -E utf-16le PAT` (grep
#     reads no UTF-16);
# in MB/s (10^6 bytes of file a second, the median of several runs), each with its peak resident
# memory (the whole process: the agent's set-up included; GNU time's figure).
#
#   bench/grep_compare.sh BUILD_DIR
# BUILD_DIR holds bench/agent_grep_bench (an optimised build). The files (8 GiB and 16 MiB) are made
# under HALVARINE_BENCH_DIR (default /var/tmp) and removed at the end.
set -euo pipefail
build=${1:?build folder}
base=$(mktemp -d "${HALVARINE_BENCH_DIR:-/var/tmp}/grep-compare.XXXXXX")
trap 'rm -rf "$base"' EXIT
export HALVARINE_GREP_DIR=$base/files

echo "== machine: $(nproc) processors here; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$build/bench/agent_grep_bench" "$base" <<'PY'
import json, os, subprocess, sys, time

bench, base = sys.argv[1], sys.argv[2]
files = os.environ["HALVARINE_GREP_DIR"]
env = dict(os.environ, LC_ALL="C")

def run(cmd):
    """Output, seconds and peak resident memory (KiB, from GNU time) of one run of cmd."""
    rss = os.path.join(base, "rss")
    t = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss, *cmd], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, env=env)
    secs = time.perf_counter() - t
    # grep answers 1 when no line matched.
    if p.returncode not in (0, 1):
        sys.exit("failed: %s" % cmd)
    return p.stdout, secs, int(open(rss).read().split()[-1])

def median(cmd, times=3):
    runs = sorted((run(cmd) for _ in range(times)), key=lambda r: r[1])
    return runs[times // 2]

# The first run makes the files and reads them into the cache.
run([bench, "--benchmark_filter=^oneFile/0", "--benchmark_min_time=0.01"])
print("%-46s %-5s %10s %12s" % ("", "lines", "MB/s", "peak RSS KiB"))
for name, folder, size in (("manyFiles", "many", 4096 * 2 ** 21), ("oneFile", "one", 2 ** 23),
                           ("utf16", "utf16", 2 ** 23)):
    path = os.path.join(files, folder)
    for pct, pat in ((0, "FATAL"), (1, "ERROR")):
        out, _, rss = run([bench, "--benchmark_filter=^%s/%d/" % (name, pct), "--benchmark_format=json"])
        b = json.loads(out)["benchmarks"][0]
        print("%-46s %4d%% %10.0f %12d" % ("file_grep item, %s" % name, pct, b["MB/s"], rss))
        tools = [("rg -c -j1 --no-config", ["rg", "-c", "-j1", "--no-config", pat, path])]
        if folder == "utf16":
            tools = [("rg -c -j1 --no-config -E utf-16le",
                      ["rg", "-c", "-j1", "--no-config", "-E", "utf-16le", pat, path])]
        else:
            tools.append(("LC_ALL=C grep -rc", ["grep", "-rc", pat, path]))
        for what, cmd in tools:
            _, secs, rss = median(cmd)
            print("%-46s %4d%% %10.0f %12d" % ("%s, %s" % (what, name), pct, size / secs / 1e6, rss))
PY
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# The file metadata sensor beside the tools an administrator would use instead, over the same files
# with their pages in the cache:
#   - walk and digest of a 5,000-file tree (bench/agent_files_bench walkAndDigest) beside
#     `find R -type f -size -1025k -print0 | xargs -0 sha256sum` (files of at most the sensor's
#     1 MiB digest cap), in files/s and MB/s (10^6 bytes a second);
#   - one page of a 250,000-entry folder (bench/agent_files_bench listing, which stops at its scan
#     bound of 200,000 names) beside `ls -f | wc -l`, in entries/s, each with its peak resident
#     memory (the whole process: the agent's set-up included; GNU time's figure).
#
#   bench/files_compare.sh BUILD_DIR
# BUILD_DIR holds bench/agent_files_bench (an optimised build). The files are made under
# HALVARINE_BENCH_DIR (default /var/tmp) and removed at the end.
set -euo pipefail
build=${1:?build folder}
base=$(mktemp -d "${HALVARINE_BENCH_DIR:-/var/tmp}/files-compare.XXXXXX")
trap 'rm -rf "$base"' EXIT
export HALVARINE_FILES_TREE=$base/tree HALVARINE_FILES_FOLDER=$base/folder

echo "== machine: $(nproc) processors here; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$build/bench/agent_files_bench" "$base" <<'PY'
import json, os, subprocess, sys, time

bench, base = sys.argv[1], sys.argv[2]
tree, folder = os.environ["HALVARINE_FILES_TREE"], os.environ["HALVARINE_FILES_FOLDER"]

def run(cmd, shell=False):
    """Output, seconds and peak resident memory (KiB, from GNU time) of one run of cmd."""
    if shell:
        cmd = ["/bin/sh", "-c", cmd]
    rss = os.path.join(base, "rss")
    t = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss, *cmd], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    secs = time.perf_counter() - t
    if p.returncode != 0:
        sys.exit("failed: %s" % cmd)
    return p.stdout, secs, int(open(rss).read().split()[-1])

def agent(name):
    # The first run makes the files; the measured one finds them.
    run([bench, "--benchmark_filter=^%s/" % name, "--benchmark_min_time=0.01"])
    out, _, rss = run([bench, "--benchmark_filter=^%s/" % name, "--benchmark_format=json"])
    return json.loads(out)["benchmarks"][0], rss

def median(cmd, times=5):
    runs = sorted((run(cmd, shell=True) for _ in range(times)), key=lambda r: r[1])
    return runs[times // 2]

walk, walk_rss = agent("walkAndDigest")
files = [os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs if not f.startswith(".")]
size = sum(os.path.getsize(p) for p in files)
sums = median("find '%s' -type f -size -1025k -not -name '.*' -print0 | xargs -0 sha256sum > /dev/null" % tree)
print("== walk and digest: %d files, %d bytes" % (len(files), size))
print("%-34s %10s %10s %12s" % ("", "files/s", "MB/s", "peak RSS KiB"))
print("%-34s %10.0f %10.1f %12d" % ("file_meta items (2 x 2,500)", walk["files/s"], walk["MB/s"], walk_rss))
print("%-34s %10.0f %10.1f %12d" % ("find | xargs sha256sum", len(files) / sums[1], size / sums[1] / 1e6, sums[2]))

lst, lst_rss = agent("listing")
out, secs, rss = median("ls -f '%s' | wc -l" % folder)
entries = int(out.split()[0]) - 2
print("== listing: a folder of %d entries" % entries)
print("%-34s %10s %10s %12s" % ("", "entries/s", "ms", "peak RSS KiB"))
print("%-34s %10.0f %10.1f %12d" % ("file_meta listing (200,704 scanned)", lst["entries/s"], lst["real_time"], lst_rss))
print("%-34s %10.0f %10.1f %12d" % ("ls -f | wc -l (all entries)", (entries + 2) / secs, secs * 1000, rss))
PY
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

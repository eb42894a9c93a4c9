#!/usr/bin/env bash
# The effective-access sensor beside the nearest tool an administrator has here: Windows's own
# (icacls, Get-Acl, the Effective Access tab) does not run on Linux, so the figure beside the
# sensor's is the kernel's own access check of another user over the same 1,000 files,
# `setpriv --reuid=65534 --regid=65534 --clear-groups find DIR -type f -readable -writable`
# (access(2) for read and for write, as the user nobody), in files/s; and the sensor over 1,000
# registry keys (keys/s), which has nothing to stand beside.
#
#   bench/access_compare.sh BUILD_DIR
# BUILD_DIR holds bench/agent_access_bench (an optimised build). The files are made under
# HALVARINE_BENCH_DIR (default /var/tmp) and removed at the end.
set -euo pipefail
build=${1:?build folder}
base=$(mktemp -d "${HALVARINE_BENCH_DIR:-/var/tmp}/access-compare.XXXXXX")
trap 'rm -rf "$base"' EXIT
export HALVARINE_ACCESS_TREE=$base/tree
chmod 755 "$base"

echo "== machine: $(nproc) processors here; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$build/bench/agent_access_bench" "$base" <<'PY'
import json, os, subprocess, sys, time

bench, base = sys.argv[1], sys.argv[2]
tree = os.environ["HALVARINE_ACCESS_TREE"]

out = subprocess.run([bench, "--benchmark_format=json"], check=True, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL).stdout
got = {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}
files = [f for f in os.listdir(tree) if f.endswith(".conf")]

def median(cmd, times=5):
    runs = []
    for _ in range(times):
        t = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        runs.append(time.perf_counter() - t)
    return sorted(runs)[times // 2]

secs = median(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "find", tree, "-type", "f",
               "-name", "*.conf", "-readable", "-writable"])
print("== effective access of %d files and %d keys" % (len(files), 1000))
print("%-46s %10s" % ("", "items/s"))
print("%-46s %10.0f" % ("effective_access item over files (Users)", got["fileAccess"]["files/s"]))
print("%-46s %10.0f" % ("find -readable -writable as nobody", len(files) / secs))
print("%-46s %10.0f" % ("effective_access item over keys (Users)", got["keyAccess"]["keys/s"]))
PY
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

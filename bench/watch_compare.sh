#!/usr/bin/env bash
# The file watch beside the tool an administrator would use instead, `inotifywait -m -r -e
# create,modify,delete,move`, over the same files:
#   - the initial walk of a 5,000-file tree (bench/agent_watch_bench initialWalk: every file
#     described and digested) beside inotifywait's setting up of its watches ("Watches
#     established."), and a reconciliation of the unchanged tree beside `find -printf '%s %T@\n'`,
#     in files/s;
#   - 1,000 creates handed over by the watch threads beside the lines inotifywait prints for them,
#     in changes/s;
#   - touch-to-observation latency (the watch batches changes for 5 s before it reads their
#     details) beside touch-to-line of inotifywait, in ms;
#   - 20,000 creates at once until the reconciliation that the lost changes start, and the CPU of a
#     watch over 100 idle folders.
#
#   bench/watch_compare.sh BUILD_DIR
# BUILD_DIR holds bench/agent_watch_bench (an optimised build). The files are made under
# HALVARINE_BENCH_DIR (default /var/tmp) and removed at the end.
set -euo pipefail
build=${1:?build folder}
base=$(mktemp -d "${HALVARINE_BENCH_DIR:-/var/tmp}/watch-compare.XXXXXX")
trap 'rm -rf "$base"' EXIT
export HALVARINE_WATCH_DIR=$base

echo "== machine: $(nproc) processors here; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$build/bench/agent_watch_bench" "$base" <<'PY'
import json, os, subprocess, sys, time

bench, base = sys.argv[1], sys.argv[2]
tree = os.path.join(base, "tree")

out = subprocess.run([bench, "--benchmark_format=json"], check=True, stdout=subprocess.PIPE).stdout
agent = {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}
files = sum(len(fs) for _, _, fs in os.walk(tree)) - 1  # the marker file

def inotifywait(path, until, act):
    """Seconds from act() to the line that until() accepts, and the time to set the watches up."""
    t0 = time.perf_counter()
    p = subprocess.Popen(["inotifywait", "-m", "-r", "-e", "create,modify,delete,move", path],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in p.stderr:
        if "Watches established" in line:
            break
    setup = time.perf_counter() - t0
    t1 = time.perf_counter()
    act()
    n = 0
    for line in p.stdout:
        n += 1
        if until(n, line):
            break
    secs = time.perf_counter() - t1
    p.kill()
    p.wait()
    return secs, setup

_, setup = inotifywait(tree, lambda n, l: True, lambda: open(os.path.join(tree, "d00", "poke"), "w").close())
os.remove(os.path.join(tree, "d00", "poke"))
t = time.perf_counter()
subprocess.run(["find", tree, "-type", "f", "-printf", "%s %T@\n"], check=True, stdout=subprocess.DEVNULL)
find = time.perf_counter() - t

live = os.path.join(base, "cmp-live")
os.makedirs(live)
def creates():
    for i in range(1000):
        open(os.path.join(live, "c%04d" % i), "w").close()
burst, _ = inotifywait(live, lambda n, l: n >= 1000, creates)
touch = os.path.join(base, "cmp-touch")
os.makedirs(touch)
lat, _ = inotifywait(touch, lambda n, l: True, lambda: open(os.path.join(touch, "t"), "w").close())

print("== %d files" % files)
print("%-46s %14s" % ("", "figure"))
print("%-46s %11.0f f/s" % ("file watch: initial walk and digests", agent["initialWalk"]["files/s"]))
print("%-46s %11.0f f/s" % ("inotifywait -m -r: watches established", files / setup))
print("%-46s %11.0f f/s" % ("file watch: reconciliation, nothing changed", agent["reconcileUnchanged"]["files/s"]))
print("%-46s %11.0f f/s" % ("find -printf '%s %T@\\n'", files / find))
print("%-46s %11.0f c/s" % ("file watch: 1,000 creates handed over", agent["liveChanges"]["changes/s"]))
print("%-46s %11.0f c/s" % ("inotifywait: 1,000 creates printed", 1000 / burst))
print("%-46s %11.0f ms" % ("file watch: touch to observation (5 s batches)", agent["touchToObservation"]["latency_ms"]))
print("%-46s %11.1f ms" % ("inotifywait: touch to line", lat * 1000))
print("%-46s %11.1f s" % ("file watch: 20,000 creates to the reconcile", agent["creates20000"]["seconds"]))
print("%-46s %11.2f %%" % ("file watch: CPU over 100 idle folders", agent["idle100Roots"]["cpu_percent"]))
PY
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# The log reader item beside the tools an administrator would use instead, over the same files with
# their pages in the cache, in MB/s (10^6 bytes of file a second; the tools' figure the median of
# three runs):
#   - a plain application log of 8 MiB (bench/agent_logreader_bench plain, log_syntax plain with
#     time_format rfc3339) beside awk counting its ERROR lines and lnav counting its lines;
#   - Apache's combined log of 8 MiB (apacheGuessed, apache-access without log_format) beside awk
#     counting statuses, goaccess --log-format=COMBINED and lnav counting statuses in access_log;
#   - an IIS W3C log of 8 MiB (iisW3C, iis-w3c) beside awk counting statuses, goaccess
#     --log-format=W3C and lnav counting statuses in w3c_log;
#   - the logs that Debian's nginx and Apache write on loopback for LOG_REQUESTS requests made by
#     curl (default 40000; the item reads at most 8 MiB of them), under nginx-access and
#     apache-access, beside the same tools as Apache's log;
#   - lineTime over timeless lines and over lines that begin with their time (lines a second).
#
#   bench/logreader_compare.sh BUILD_DIR
# BUILD_DIR holds bench/agent_logreader_bench (an optimised build). The files are made under
# HALVARINE_BENCH_DIR (default /var/tmp) and removed at the end.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
cd "$(dirname "$0")/.."
base=$(mktemp -d "${HALVARINE_BENCH_DIR:-/var/tmp}/logreader-compare.XXXXXX")
trap 'rm -rf "$base"' EXIT
export HALVARINE_LOGREADER_DIR=$base/files

echo "== machine: $(nproc) processors here; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$build/bench/agent_logreader_bench" "$base" "${LOG_REQUESTS:-40000}" <<'PY'
import json, os, subprocess, sys, time
from pathlib import Path

sys.path.insert(0, os.getcwd())
from testing.weblogs.apache import Apache
from testing.weblogs.nginx import Nginx

bench, base, requests = sys.argv[1], Path(sys.argv[2]), int(sys.argv[3])
files = Path(os.environ["HALVARINE_LOGREADER_DIR"])
env = dict(os.environ, LC_ALL="C", HOME=str(base / "home"), TZ="UTC")
(base / "home").mkdir()

def seconds(cmd):
    t = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    if p.returncode != 0:
        sys.exit("failed: %s" % cmd)
    return time.perf_counter() - t

def median(cmd, times=3):
    return sorted(seconds(cmd) for _ in range(times))[times // 2]

def item(name, extra=None):
    out = subprocess.run([bench, "--benchmark_filter=^%s(/real_time)?$" % name, "--benchmark_format=json"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=dict(os.environ, **(extra or {})),
                         check=True).stdout
    return json.loads(out)["benchmarks"][0]

def awk(prog, log):
    return ["awk", prog, str(log)]

def lnav(query, log):
    return ["lnav", "-n", "-c", ";" + query, str(log)]

STATUS = "SELECT sc_status, count(*) FROM %s GROUP BY sc_status"
def access_tools(log):
    return [("awk counting statuses", awk("{ n[$9]++ } END { for (s in n) print s, n[s] }", log)),
            ("goaccess --log-format=COMBINED",
             ["goaccess", "--log-format=COMBINED", "--no-global-config", "-o", str(base / "ga.json"), str(log)]),
            ("lnav, statuses of access_log", lnav(STATUS % "access_log", log))]

def compare(what, name, log, tools, extra=None):
    size = min(log.stat().st_size, 8 << 20)
    log.read_bytes()
    b = item(name, extra)
    print("%-74s %10.1f" % ("log_reader item, " + what, b["MB/s"]))
    for label, cmd in tools:
        print("%-74s %10.1f" % (label, log.stat().st_size / median(cmd) / 1e6))

# The first run makes the files.
item("plain")
print("%-74s %10s" % ("", "MB/s"))
plain, access, iis = files / "plain.log", files / "access.log", files / "u_ex261227.log"
compare("plain, 8 MiB", "plain", plain,
        [("awk counting ERROR lines", awk("/ERROR/ { n++ } END { print n + 0 }", plain)),
         ("lnav, lines of all_logs", lnav("SELECT count(*) FROM all_logs", plain))])
compare("apache-access guessed, 8 MiB", "apacheGuessed", access, access_tools(access))
compare("iis-w3c, 8 MiB", "iisW3C", iis,
        [("awk counting statuses", awk("!/^#/ { n[$12]++ } END { for (s in n) print s, n[s] }", iis)),
         ("goaccess --log-format=W3C",
          ["goaccess", "--log-format=W3C", "--no-global-config", "-o", str(base / "ga.json"), str(iis)]),
         ("lnav, statuses of w3c_log", lnav(STATUS % "w3c_log", iis))])

# Real servers' logs: curl's requests, mostly for pages that do not exist, with a query each.
for name, syntax, start in (("nginx", "nginx-access", lambda: Nginx(base / "nginx", {"combined": None})),
                            ("apache2", "apache-access", lambda: Apache(base / "apache2"))):
    server = start()
    try:
        urls = [f"http://127.0.0.1:{server.port}/shop/item/[1-{requests - 2}]?ref=bench",
                f"http://127.0.0.1:{server.port}/", f"http://127.0.0.1:{server.port}/index.html"]
        subprocess.run(["curl", "-s", "-A", "Mozilla/5.0 (X11; Linux x86_64) bench", *urls], check=True,
                       stdout=subprocess.DEVNULL)
        time.sleep(1)
    finally:
        server.stop()
    log = server.logs["combined"]
    real = files / f"{name}-access.log"
    real.write_bytes(log.read_bytes())
    lines = len(real.read_text().splitlines())
    compare(f"{syntax} over {name}'s log ({lines} lines, {real.stat().st_size} bytes)", "real", real,
            access_tools(real), {"HALVARINE_LOGREADER_FILE": str(real), "HALVARINE_LOGREADER_SYNTAX": syntax})

print()
print("%-74s %14s" % ("lineTime, layout rfc3339nano", "lines/s"))
for name in ("timeless/16", "timeless/120", "timeless/4096", "timed"):
    print("%-74s %14.0f" % (name, item(name)["items_per_second"]))
PY
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

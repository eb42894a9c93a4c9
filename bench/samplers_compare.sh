#!/usr/bin/env bash
# The metrics document's samplers beside the tools an administrator would use instead:
#   - one web pass over the status pages of Debian's nginx, Apache, HAProxy and a PHP-FPM pool on
#     loopback (bench/agent_samplers_bench BM_WebPass, p50 and p99 of 200 passes) beside curl
#     fetching the same four pages one after the other (p50 and p99 of 200 rounds; the pool through
#     cgi-fcgi); then the same pass over four closed ports and over four listeners that never
#     answer (black holes, 10 passes: each fetch ends at its 1 s limit, the pass at 2 s);
#   - an access-log tail (BM_TailFollow, sampled every 50 ms) over lines appended while logrotate
#     moves the log away and the writer opens it again, beside awk counting the lines of both files
#     and tail -F counting what it follows.
#
#   bench/samplers_compare.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
cd "$(dirname "$0")/.."
base=$(mktemp -d "${HALVARINE_BENCH_DIR:-/var/tmp}/samplers-compare.XXXXXX")
trap 'rm -rf "$base"' EXIT
echo "== machine: $(nproc) processors here; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$build/bench/agent_samplers_bench" "$base" "${TAIL_LINES:-20000}" <<'PY'
import json, os, socket, subprocess, sys, time
from pathlib import Path

sys.path.insert(0, os.getcwd())
from testing.weblogs.server import free_port
from testing.weblogs.status import ApacheStatus, HAProxyStats, NginxStatus, PHPFPMStatus, silent_listener

bench, base, lines = sys.argv[1], Path(sys.argv[2]), int(sys.argv[3])

def run_bench(name, env):
    out = subprocess.run([bench, "--benchmark_filter=^%s/" % name, "--benchmark_format=json"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=dict(os.environ, **env), check=True).stdout
    return json.loads(out)["benchmarks"][0]

def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, len(v) * p // 100)]

servers = [NginxStatus(base / "nginx"), ApacheStatus(base / "apache"), HAProxyStats(base / "haproxy"),
           PHPFPMStatus(base / "fpm")]
try:
    nginx, apache, haproxy, fpm = servers
    up = [{"sample": "nginx_status", "protocol": "http", "port": nginx.port, "path": "/nginx_status"},
          {"sample": "apache_status", "protocol": "http", "port": apache.port, "path": "/server-status?auto"},
          {"sample": "haproxy_stats", "protocol": "http", "port": haproxy.port, "path": "/stats;csv"},
          {"sample": "phpfpm_status", "protocol": "fcgi", "port": fpm.port, "path": "/status"}]
    b = run_bench("BM_WebPass", {"HALVARINE_SAMPLE_SOURCES": json.dumps(up)})
    print("web pass, 4 sources up: p50 %.2f ms, p99 %.2f ms, %d labels" % (b["p50_ms"], b["p99_ms"], b["labels"]))
    curl = ["curl", "-s", "-o", "/dev/null"]
    env = dict(os.environ, SCRIPT_NAME="/status", SCRIPT_FILENAME="/status", REQUEST_METHOD="GET", QUERY_STRING="")
    rounds = []
    for _ in range(200):
        t = time.perf_counter()
        for u in ("http://127.0.0.1:%d/nginx_status" % nginx.port, "http://127.0.0.1:%d/server-status?auto" % apache.port,
                  "http://127.0.0.1:%d/stats;csv" % haproxy.port):
            subprocess.run(curl + [u], check=True)
        subprocess.run(["cgi-fcgi", "-bind", "-connect", "127.0.0.1:%d" % fpm.port], env=env,
                       stdout=subprocess.DEVNULL, check=True)
        rounds.append((time.perf_counter() - t) * 1000)
    print("curl x3 + cgi-fcgi, same pages: p50 %.2f ms, p99 %.2f ms" % (pct(rounds, 50), pct(rounds, 99)))
    closed = [dict(s, port=free_port()) for s in up]
    b = run_bench("BM_WebPass", {"HALVARINE_SAMPLE_SOURCES": json.dumps(closed)})
    print("web pass, 4 closed ports: p50 %.2f ms, p99 %.2f ms" % (b["p50_ms"], b["p99_ms"]))
finally:
    for s in servers:
        s.stop()
holes = [silent_listener() for _ in range(4)]
try:
    black = [{"sample": "nginx_status", "protocol": "http", "port": h.getsockname()[1], "path": "/"} for h in holes]
    out = subprocess.run([bench, "--benchmark_filter=^BM_WebPass/", "--benchmark_format=json"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=dict(os.environ, HALVARINE_SAMPLE_SOURCES=json.dumps(black),
                                                            HALVARINE_SAMPLE_PASSES="10"),
                         check=True).stdout
    b = json.loads(out)["benchmarks"][0]
    print("web pass, 4 black-holed sources: p50 %.2f ms, p99 %.2f ms" % (b["p50_ms"], b["p99_ms"]))
finally:
    for h in holes:
        h.close()

# The tail across a rotation.
logs = base / "logs"
logs.mkdir()
log = logs / "access.log"
log.write_text("")
stop = base / "stop"
conf = base / "logrotate.conf"
conf.write_text("%s {\n  rotate 1\n  create\n  missingok\n}\n" % log)
state = base / "logrotate.state"
followed = open(base / "tail.out", "wb")
tail = subprocess.Popen(["tail", "-n0", "-F", str(log)], stdout=followed, stderr=subprocess.DEVNULL)
follow = subprocess.Popen([bench, "--benchmark_filter=^BM_TailFollow/", "--benchmark_format=json"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          env=dict(os.environ, HALVARINE_TAIL_LOG=str(log), HALVARINE_TAIL_STOP=str(stop)))
time.sleep(1)
line = '127.0.0.1 - - [28/Dec/2026:03:00:00 +0000] "GET /x HTTP/1.1" 200 512 "-" "curl/8.0"\n'
f = open(log, "a")
for i in range(lines):
    f.write(line)
    f.flush()
    if i == lines // 2:
        time.sleep(0.2)  # the tail has read the first half
        subprocess.run(["logrotate", "-f", "-s", str(state), str(conf)], check=True)
        f.close()
        f = open(log, "a")
    if i % 500 == 0:
        time.sleep(0.01)
f.close()
time.sleep(1)
stop.write_text("")
agent_count = json.loads(follow.communicate(timeout=60)[0])["benchmarks"][0]["requests"]
tail.terminate()
tail.wait()
followed.close()
tail_count = (base / "tail.out").read_bytes().count(b"\n")
awk = subprocess.run(["awk", "END {print NR}", str(logs / "access.log.1"), str(log)], stdout=subprocess.PIPE,
                     check=True).stdout.decode().strip()
print("tail across logrotate: agent %d requests, awk %s lines, tail -F %d lines" % (agent_count, awk, tail_count))
PY
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

"""A masked fetch of a large log file end to end, side by side with curl uploading the same file to
the same centre's upload endpoint over the same TLS. Not part of the test suite.

    HALVARINE_BUILD_DIR=$PWD/build/rel taskset -c 4-7 /usr/bin/python3 -m bench.fetch_compare [-mib 50] [-runs 3]

The agent's figure runs from the moment the signed task is sent to the moment the centre holds both
the upload and the task's answer; curl's from its start to its end. A fetch takes at most 50 MiB
(larger files are refused "quota_exceeded"), so the file is 50 MiB by default; the script also
times the refusal of a file twice that size. It prints one line per run and the medians."""
import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from testing.centre import Centre
from testing.e2e.agentrun import AgentRun, agent_binary

MIB = 1024 * 1024
FETCH_MAX = 50 * MIB


def win(p) -> str:
    return "C:" + str(p).replace("/", "\\")


def write_log(path: Path, size: int, secret_every: int = 97):
    """An access log with a secret now and then (a query password every secret_every lines, bearer
    tokens), exactly size bytes."""
    rnd = random.Random(7)
    paths = ["/", "/login", "/api/v1/orders", "/static/app.js", "/health", "/api/v1/users/42"]
    agents = ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "curl/7.88.1", "python-requests/2.31"]
    with open(path, "wb") as f:
        written = 0
        i = 0
        while written < size:
            p = rnd.choice(paths)
            if i % secret_every == 0:
                p += "?user=svc&password=Zq%dx!Fw8pLm" % i
            line = '10.0.%d.%d - - [02/Nov/2026:10:%02d:%02d +0000] "GET %s HTTP/1.1" %d %d "-" "%s"' % (
                i % 250, i % 200, i // 60 % 60, i % 60, p, rnd.choice([200, 200, 200, 302, 404]), rnd.randint(80, 90000),
                rnd.choice(agents))
            if i % 131 == 0:
                line += " auth=Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ%d.c2lnbmF0dXJl" % i
            b = (line + "\r\n").encode()
            if written + len(b) > size:
                b = b[:size - written - 1] + b"\n"
            f.write(b)
            written += len(b)
            i += 1


def wait_for(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.005)
    raise SystemExit("gave up waiting after %s s" % timeout)


def answer_of(centre, task_id):
    for e in centre.record.observations():
        if e["schema"] == "kyv.observation.v2" and e["body"]["source"].get("task_id") == task_id:
            return e["body"]
    return None


def agent_fetch(centre, path: Path):
    t0 = time.monotonic()
    task_id = centre.send_task("fetch_file", {"path": win(path)}, expires_in=3600)
    up = wait_for(lambda: [u for u in centre.uploads if u["task_id"] == task_id], 1800)[0]
    t_up = time.monotonic()
    obs = wait_for(lambda: answer_of(centre, task_id), 1800)
    t_ans = time.monotonic()
    if obs["status"] != "ok" or not up["digest_ok"]:
        raise SystemExit("fetch failed: %s" % {k: obs.get(k) for k in ("status", "reason_code", "errors")})
    return t_up - t0, t_ans - t0, up["size"]


def curl_upload(centre, node_key: str, path: Path, digest: str):
    url = "%s/agent/v1/files/bench-curl-%d" % (centre.addresses[0].rstrip("/"), time.monotonic_ns())
    cmd = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-k", "--pinnedpubkey", "sha256//" + centre.pin,
           "-H", "Content-Type: application/octet-stream", "-H", "X-KYV-Node: " + node_key,
           "-H", "X-KYV-SHA256: " + digest, "-H", "X-KYV-Path: " + win(path), "--data-binary", "@" + str(path), url]
    t0 = time.monotonic()
    r = subprocess.run(cmd, capture_output=True, text=True)
    took = time.monotonic() - t0
    if r.stdout.strip() != "200":
        raise SystemExit("curl: %s %s" % (r.stdout, r.stderr))
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-mib", type=int, default=50)
    ap.add_argument("-runs", type=int, default=3)
    args = ap.parse_args()
    binary = agent_binary()
    if binary is None:
        raise SystemExit("HALVARINE_BUILD_DIR must name a build folder holding the agent")
    if not shutil.which("curl"):
        raise SystemExit("curl is not installed")
    size = args.mib * MIB
    work = Path(tempfile.mkdtemp(prefix="fetch-bench-"))
    try:
        log = work / "access.log"
        write_log(log, size)
        digest = hashlib.sha256(log.read_bytes()).hexdigest()
        big = work / "twice.log"
        write_log(big, 2 * FETCH_MAX)
        print("load before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
        print("cpus allowed: %s" % sorted(os.sched_getaffinity(0)))
        with Centre() as centre:
            agent = AgentRun(binary, work / "agent")
            agent.configure(centre)
            agent.start()
            try:
                hello = centre.record.wait_event("hello", 0, 60, accepted=True)
                node_key = hello["msg"]["core"]["node_key"]
                agent.wait_log(r'msg="collection profile applied"')
                mb = size / 1e6
                ups, answers, curls = [], [], []
                for run in range(args.runs):
                    t_up, t_ans, n = agent_fetch(centre, log)
                    c = curl_upload(centre, node_key, log, digest)
                    ups.append(t_up)
                    answers.append(t_ans)
                    curls.append(c)
                    print("run %d: agent upload %.2f s (%.1f MB/s), answer %.2f s (%.1f MB/s), masked upload %d bytes; "
                          "curl %.2f s (%.1f MB/s)" % (run + 1, t_up, mb / t_up, t_ans, mb / t_ans, n, c, mb / c))
                t0 = time.monotonic()
                task_id = centre.send_task("fetch_file", {"path": win(big)}, expires_in=3600)
                obs = wait_for(lambda: answer_of(centre, task_id), 600)
                print("%d MiB fetch: %s %s in %.2f s" % (2 * FETCH_MAX // MIB, obs["status"], obs.get("reason_code"),
                                                       time.monotonic() - t0))
                mu, ma, mc = statistics.median(ups), statistics.median(answers), statistics.median(curls)
                print("median over %d runs, %d MiB: agent masked fetch %.1f MB/s to the upload, %.1f MB/s to the "
                      "answer; curl %.1f MB/s" % (args.runs, args.mib, mb / mu, mb / ma, mb / mc))
            finally:
                agent.stop()
        print("load after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

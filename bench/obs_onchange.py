"""The agent's program with 300 on-change config items over 20 files against the test centre:
its threads and resident memory once every item ran, and its CPU while one file is edited a
second; with -readme, the README's run (`bash scripts/run`, the sample plan) once its
observations arrived: the agent's resident memory and CPU while idle. Prints one JSON object.
Not part of the test suite.

    HALVARINE_BUILD_DIR=$PWD/build/rel /usr/bin/python3 -m bench.obs_onchange [-items 300] [-seconds 30]
    HALVARINE_BUILD_DIR=$PWD/build/rel /usr/bin/python3 -m bench.obs_onchange -readme [-seconds 30]"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench.soak import proc_figures
from testing.centre import Centre
from testing.e2e.agentrun import AgentRun, agent_binary
from testing.e2e.test_plan import config_plan, grant_profile, win


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def readme_run(binary, seconds):
    top = Path(__file__).resolve().parent.parent
    tmp = Path(tempfile.mkdtemp(prefix="readme-", dir="/tmp"))
    run = tmp / "run"
    env = dict(os.environ, HALVARINE_RUN_DIR=str(run))
    env.pop("HALVARINE_CENTRE", None)
    env.pop("HALVARINE_PLATFORM_ROOT", None)
    proc = subprocess.Popen(["/usr/bin/env", "--default-signal=INT", "bash", "scripts/run"], cwd=top, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        def agent_pid():
            for p in os.listdir("/proc"):
                try:
                    cmd = open("/proc/%s/cmdline" % p, "rb").read().split(b"\0") if p.isdigit() else []
                except OSError:
                    continue
                if cmd and cmd[0].decode(errors="replace") == binary and str(run).encode() in b" ".join(cmd):
                    return int(p)
            return None

        deadline = time.time() + 180
        got = run / "received.jsonl"
        while time.time() < deadline and not (got.exists() and got.stat().st_size > 0):
            time.sleep(1)
        time.sleep(20)  # the plan's first runs and their deliveries end
        pid = agent_pid()
        if pid is None:
            sys.exit("the README's run did not start its agent")
        c0, t0 = cpu_seconds(pid), time.time()
        time.sleep(seconds)
        cpu = (cpu_seconds(pid) - c0) / (time.time() - t0) * 100
        rss, threads, _ = proc_figures(pid)
        print(json.dumps({"readme_run": True, "threads": threads, "rss_mb": round(rss / 1024, 1),
                          "cpu_pct": round(cpu, 3)}))
    finally:
        os.killpg(proc.pid, signal.SIGINT)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-items", type=int, default=300)
    ap.add_argument("-files", type=int, default=20)
    ap.add_argument("-seconds", type=float, default=30)
    ap.add_argument("-readme", action="store_true")
    args = ap.parse_args()
    binary = agent_binary()
    if binary is None:
        sys.exit("build the agent and set HALVARINE_BUILD_DIR")
    if args.readme:
        return readme_run(str(binary), args.seconds)
    tmp = Path(tempfile.mkdtemp(prefix="onchange-", dir="/tmp"))
    root = tmp / "conf"
    root.mkdir()
    for i in range(args.files):
        (root / ("app%02d.ini" % i)).write_text("[db]\nuser = app%d\nport = 5432\n" % i)
    centre = Centre(1).start()
    agent = AgentRun(binary, tmp / "agent")
    try:
        grant_profile(centre, root)
        plan = config_plan(1, "oc-0", root)
        item = plan["items"][0]
        item["schedule"]["on_change"] = True
        # Each item reads one file of the folder: 300 items, 15 over each file.
        plan["items"] = [dict(item, id="oc-%d" % i, source=dict(item["source"], paths=[
            win(root / ("app%02d.ini" % (i % args.files)))])) for i in range(args.items)]
        centre.set_plan(plan, notify=False)
        agent.configure(centre)
        agent.start()
        agent.wait_log(r'msg="halvarine-agent starting"', timeout=60)
        pid = agent.proc.pid
        # Every item's first run falls within its first minute.
        deadline = time.time() + 120
        while time.time() < deadline:
            items = {e["body"].get("plan_item") for e in centre.record.observations() if isinstance(e["body"], dict)}
            if sum(1 for i in items if i and i.startswith("oc-")) >= args.items:
                break
            time.sleep(1)
        time.sleep(5)
        rss, threads, _ = proc_figures(pid)
        c0, t0, edits = cpu_seconds(pid), time.time(), 0
        while time.time() - t0 < args.seconds:
            f = root / ("app%02d.ini" % (edits % args.files))
            f.write_text("[db]\nuser = app\nport = %d\n" % (6000 + edits))
            edits += 1
            time.sleep(1)
        cpu = (cpu_seconds(pid) - c0) / (time.time() - t0) * 100
        rss_after, threads_after, _ = proc_figures(pid)
        print(json.dumps({"items": args.items, "threads": max(threads, threads_after),
                          "rss_mb": round(max(rss, rss_after) / 1024, 1), "cpu_pct": round(cpu, 2),
                          "edits": edits}))
        agent.stop()
    finally:
        centre.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

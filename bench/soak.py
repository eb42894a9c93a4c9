"""Soak: the agent's program against the test centre for a while (10 minutes by default) while the
centre cycles through its fault switches, sampling the agent's resident memory, threads and open
descriptors and the centre's request rate. Not part of the test suite.

    HALVARINE_BUILD_DIR=$PWD/build/rel /usr/bin/python3 -m bench.soak [-minutes 10] [-out soak.tsv]

It prints one line per sample and a summary at the end; it fails (exit 1) when the memory grew by
more than a quarter between the first and the last minute, threads or descriptors grew, or any
10-second window held more requests than the back-off allows."""
import argparse
import json
import signal
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from testing.centre import Centre
from testing.e2e.agentrun import AgentRun, agent_binary, spooltool_binary

SAMPLE_S = 5
STEP_S = 30
# Requests of every kind (HTTP and WebSocket upgrades) allowed in a 10-second window once the
# back-off has grown: a few per failed step plus the healthy traffic (health, metrics, acks).
WINDOW_S = 10
WINDOW_MAX = 40
# Steps whose switch is thrown again at every sample (a centre that keeps forgetting the node key).
REPEATED = {"node key refused"}


def proc_figures(pid):
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss, threads, fds


def fault_steps(centre):
    """The switches, each as (name, turn on); every step starts from a clear centre."""
    return [
        ("healthy", lambda: None),
        ("close 1000 after welcome", lambda: centre.set_fault(ws_close_code=1000)),
        ("refuse upgrade 500", lambda: centre.set_fault(ws_refuse_status=500)),
        ("node key refused", centre.invalidate_node),
        ("silent after welcome", lambda: centre.set_fault(ws_silent_after_welcome=True)),
        ("hang upgrade", lambda: centre.hang("/agent/v1/ws")),
        ("acks busy", lambda: centre.set_fault(ack_error="busy")),
        ("hold acks", lambda: centre.set_fault(hold_acks=True)),
        ("register 503", lambda: (centre.invalidate_node(), centre.fail("/agent/v1/register", 503, "busy"))),
        ("primary mute", lambda: centre.mute_listener(0)),
        ("primary down", lambda: centre.stop_listener(0)),
    ]


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser()
    ap.add_argument("-minutes", type=float, default=10)
    ap.add_argument("-out", default="")
    args = ap.parse_args()
    binary = agent_binary()
    spooltool = spooltool_binary()
    if binary is None or spooltool is None:
        sys.exit("build the agent and testing/spooltool and set HALVARINE_BUILD_DIR")
    tmp = Path(tempfile.mkdtemp(prefix="soak-"))
    centre = Centre(2).start()
    agent = AgentRun(binary, tmp / "agent")
    agent.configure(centre)
    agent.start()
    agent.wait_log(r'msg="halvarine-agent starting"', timeout=60)
    pid = agent.proc.pid
    steps = fault_steps(centre)
    samples, rows = [], []
    start = time.monotonic()
    end = start + args.minutes * 60
    step_i, next_step, seq = -1, start, 0
    writer_n = 0
    try:
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_step:
                centre.clear_faults()
                if step_i >= 0 and steps[step_i][0].startswith("primary"):
                    centre.start_listener(0)
                step_i = (step_i + 1) % len(steps)
                steps[step_i][1]()
                # Most switches act on new sessions: the live one is ended so that the next meets it.
                try:
                    centre.close_session(4000)
                except Exception:
                    pass
                next_step = now + STEP_S
                # Some lines to deliver in every step.
                lines = "".join(json.dumps({"schema": "kyv.observation.v2", "obs_id": "soak-%d" % (writer_n + i),
                                            "n": writer_n + i}) + "\n" for i in range(20))
                writer_n += 20
                subprocess.run([spooltool, "-data", str(agent.data)], input=lines, text=True, capture_output=True,
                               timeout=30)
            elif steps[step_i][0] in REPEATED:
                steps[step_i][1]()
            if agent.proc.poll() is not None:
                raise SystemExit("the agent ended (exit %s):\n%s" % (agent.proc.returncode, "\n".join(agent.log()[-40:])))
            rss, threads, fds = proc_figures(pid)
            evs = centre.record.events(since=seq)
            if evs:
                seq = evs[-1]["seq"] + 1
            reqs = [e for e in evs if e["kind"] in ("request", "ws_open")]
            t = now - start
            samples.append((t, rss, threads, fds, len(reqs)))
            row = "%6.0f\t%-26s\t%7d\t%3d\t%3d\t%4d\t%6d" % (t, steps[step_i][0], rss, threads, fds, len(reqs),
                                                             len(agent.log()))
            rows.append(row)
            print(row, flush=True)
            time.sleep(SAMPLE_S)
    finally:
        agent.stop(timeout=30)
        centre.stop()
    if args.out:
        Path(args.out).write_text("t_s\tstep\trss_kb\tthreads\tfds\trequests\tlog_lines\n" + "\n".join(rows) + "\n")

    first = [s for s in samples if s[0] < 60]
    last = [s for s in samples if s[0] >= samples[-1][0] - 60]
    rss_first, rss_last = max(s[1] for s in first), max(s[1] for s in last)
    worst = 0
    for i in range(len(samples)):
        window = [s[4] for s in samples[i:i + int(WINDOW_S / SAMPLE_S)]]
        worst = max(worst, sum(window))
    total_reqs = sum(s[4] for s in samples)
    dur = samples[-1][0] - samples[0][0] + SAMPLE_S
    print("\nsummary: %.0f s, RSS first minute %d kB, last minute %d kB, max %d kB; threads %d..%d; "
          "descriptors %d..%d; requests %d (%.2f/s), busiest %d s window %d; log lines %d" % (
              dur, rss_first, rss_last, max(s[1] for s in samples), min(s[2] for s in samples),
              max(s[2] for s in samples), min(s[3] for s in samples), max(s[3] for s in samples), total_reqs,
              total_reqs / dur, WINDOW_S, worst, len(agent.log())))
    bad = []
    if rss_last > rss_first * 1.25:
        bad.append("memory grew")
    if max(s[2] for s in last) > max(s[2] for s in first) + 2:
        bad.append("threads grew")
    if max(s[3] for s in last) > max(s[3] for s in first) + 4:
        bad.append("descriptors grew")
    if worst > WINDOW_MAX:
        bad.append("request rate above the back-off's")
    if bad:
        print("FAILED: " + ", ".join(bad))
        sys.exit(1)


if __name__ == "__main__":
    main()

"""The memory a file fetch takes: the rise of the agent's peak resident set (VmHWM, reset before
each fetch through /proc/PID/clear_refs) over its resident set before the fetch, for a masked and a
raw fetch of one access log, side by side with the goals (masked: at most twice the file's size;
raw: at most the file's size plus 8 MB). Not part of the test suite.

    HALVARINE_BUILD_DIR=$PWD/build/rel /usr/bin/python3 -m bench.fetch_memory [-mb 44] [-runs 2] [-every 97]
        [-binary PATH]

-every puts a query password in every so many lines of the log (1: in each); -binary runs another
build of the program (an older one, for a before-and-after figure)."""
import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

from bench.fetch_compare import answer_of, wait_for, win, write_log
from testing.centre import Centre, docs
from testing.e2e.agentrun import AgentRun, agent_binary

MB = 1000 * 1000


def status_kb(pid: int, field: str) -> int:
    for line in open("/proc/%d/status" % pid):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise SystemExit("no %s in /proc/%d/status" % (field, pid))


def fetch_rise(centre, agent, path: Path, raw: bool) -> tuple[float, dict]:
    """The peak rise in MB over the resident set before the fetch, and the answer."""
    pid = agent.proc.pid
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")  # the peak starts again at the resident set of now
    before = status_kb(pid, "VmRSS")
    extra = {"raw": True, "requested_by": "bench@example"} if raw else {}
    task_id = centre.send_task("fetch_file", {"path": win(path)}, expires_in=3600, **extra)
    obs = wait_for(lambda: answer_of(centre, task_id), 1800)
    peak = status_kb(pid, "VmHWM")
    return (peak - before) * 1024 / MB, obs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-mb", type=int, default=44)
    ap.add_argument("-runs", type=int, default=2)
    ap.add_argument("-every", type=int, default=97)
    ap.add_argument("-binary", default=None)
    args = ap.parse_args()
    binary = args.binary or agent_binary()
    if binary is None:
        raise SystemExit("HALVARINE_BUILD_DIR must name a build folder holding the agent, or -binary the program")
    size = args.mb * MB
    work = Path(tempfile.mkdtemp(prefix="fetch-memory-"))
    try:
        log = work / "access.log"
        write_log(log, size, args.every)
        print("program: %s" % binary)
        print("load before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
        with Centre() as centre:
            centre.set_collection_profile(notify=False, publisher_grants=[
                docs.publisher_grant(centre.pack_key, "kyv", 1, raw_fetch=True)])
            agent = AgentRun(binary, work / "agent")
            agent.configure(centre)
            agent.start()
            try:
                centre.record.wait_event("hello", 0, 60, accepted=True)
                agent.wait_log(r'msg="collection profile applied"')
                time.sleep(1)
                goals = {False: 2 * size / MB, True: size / MB + 8}
                for raw in (False, True):
                    rises = []
                    for _ in range(args.runs):
                        rise, obs = fetch_rise(centre, agent, log, raw)
                        if obs["status"] != "ok":
                            print("  fetch answered %s %s %s" % (obs["status"], obs.get("reason_code"),
                                                                  obs.get("errors")))
                        rises.append(rise)
                    print("%s fetch of %d MB (a password every %d lines): peak RSS rise %s MB (goal at most %.0f MB)"
                          % ("raw" if raw else "masked", args.mb, args.every, " / ".join("%.0f" % r for r in rises),
                             goals[raw]))
            finally:
                agent.stop()
        print("load after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

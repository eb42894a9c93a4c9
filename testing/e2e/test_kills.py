"""The program killed at named moments of enrolment, spool trimming, settings rewrites and the sent
book's updates (HALVARINE_CRASH_AT names the moment; the process ends itself there with SIGKILL),
then started again: one device at the centre, the identity kept, every confirmed line delivered or
owed in the loss ledger, no sequence number handed out twice, and no state file torn."""
import json
import os
import signal
import subprocess
from contextlib import contextmanager
from pathlib import Path

import pytest

from testing.e2e.agentrun import device_of, port_of
from testing.e2e.test_plan import config_plan, grant_profile, plan_acks, quick_id, win
from testing.e2e.test_poll import delivered, spooltool, wait_until  # noqa: F401 (fixture)
from testing.e2e.test_tasks import ack_of, answer_of, started_for_tasks, win as task_win

STARTED = r'msg="halvarine-agent starting"'
KILLED = -signal.SIGKILL


def crash_at(point):
    return {"HALVARINE_CRASH_AT": point}


def assert_no_torn_files(data):
    """Every JSON state file of the data folder reads whole, and agent.conf parses."""
    names = ["node.json", "conn.json", "selected.json", "pending.json", "profile.json", "profile-keys.json"]
    paths = [data / n for n in names]
    for folder, pattern in (("devices", "*.json"), ("profiles", "*.json"), ("profiles", "*.trust")):
        paths += sorted((data / folder).glob(pattern))
    for p in paths:
        if p.exists() and p.stat().st_size > 0:
            try:
                json.loads(p.read_text())
            except ValueError as e:
                raise AssertionError("%s is torn: %s" % (p, e))
    ledger = data / "spool" / "queue-loss.ledger"
    if ledger.exists():
        assert isinstance(json.loads(ledger.read_text()), list), ledger


def ledger_lines(data):
    ledger = data / "spool" / "queue-loss.ledger"
    return sum(d["Lines"] for d in json.loads(ledger.read_text())) if ledger.exists() else 0


def owed(agent, centre):
    """Lines owed as lost: those still in the ledger and those the centre heard of as queue losses."""
    told = 0
    for e in centre.unique_observations():
        body = e.get("body") or {}
        if body.get("reason_code") == "queue_loss" and (body.get("data") or {}).get("log_type") == "obs":
            told += body["data"].get("dropped_lines", 0)
    return ledger_lines(agent.data) + told


def killed(agent, point, *args):
    """Starts the agent with the crash point set and waits for it to end there."""
    mark = agent.mark()
    agent.start(*args, extra_env=crash_at(point))
    code = agent.wait_exit(60)
    assert code == KILLED, "the agent did not end at %s (exit %s):\n%s" % (point, code,
                                                                          "\n".join(agent.log()[mark:][-30:]))
    assert_no_torn_files(agent.data)


def restarted(agent):
    """Starts the agent plainly and answers the device id it starts with."""
    mark = agent.mark()
    agent.start()
    return device_of(agent.wait_log(STARTED, since=mark, timeout=60))


@pytest.mark.parametrize("point", ["enrol.answered", "enrol.profile-saved", "enrol.device-saved"])
def test_a_kill_during_enrolment_finishes_the_same_device(centre, agent, point):
    agent.configure(centre)
    killed(agent, point)
    first = restarted(agent)
    assert agent.stop() == 0
    assert restarted(agent) == first, "identity kept"
    enrolments = centre.record.events("enrolment")
    assert len(enrolments) == 1, "one device at the centre: %s" % [e["device_id"] for e in enrolments]
    assert enrolments[0]["device_id"] == first
    assert not (agent.data / "pending.json").exists()
    assert agent.status_json()["device_id"] == first
    assert_no_torn_files(agent.data)


def test_a_kill_while_trimming_leaves_every_line_delivered_or_owed(centre, agent, spooltool):  # noqa: F811
    # A collection profile that bounds the spool at 1 MiB: 300 segments of 4 KiB on disk are too many.
    centre.set_collection_profile(notify=False, kyv={"buffer_max_mb": 1, "flush_interval_s": 10,
                                                     "poll_interval_s": 60, "channel": "poll"})
    agent.configure(centre, channel="poll")
    agent.start()
    device = device_of(agent.wait_log(STARTED, timeout=60))
    agent.wait_log(r'msg="collection profile applied"', timeout=30)
    assert agent.stop() == 0
    total = 3000
    r = subprocess.run([spooltool, "-data", str(agent.data), "-stream", str(total), "-close", "10"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr

    killed(agent, "spool.trim@3")
    kept = 0
    for name in agent.spool_files():
        kept += sum(1 for line in (agent.data / "spool" / name).read_text().splitlines() if line.strip())
    gone = total - kept - len(delivered(centre))
    assert gone > 0, "the kill came after a deletion"
    assert ledger_lines(agent.data) >= gone, "lines deleted without a ledger entry"

    assert restarted(agent) == device
    want = {"seq-%d" % i for i in range(total)}
    wait_until(lambda: not agent.spool_files(), timeout=60)
    wait_until(lambda: len(want - delivered(centre)) <= owed(agent, centre), timeout=30)
    missing = want - delivered(centre)
    assert len(missing) <= owed(agent, centre), "confirmed lines neither delivered nor owed: %d (owed %d)" % (
        len(missing), owed(agent, centre))
    assert len(centre.record.events("enrolment")) == 1


def test_a_kill_while_a_delivered_segment_becomes_a_spare_resends_nothing_else(centre, agent, spooltool):  # noqa: F811
    # Delivered segments are kept for reuse, their lines written over by the next segment; the kill
    # comes right after one is taken out of the spool's listing, so a file with delivered lines
    # lies in the spare folder.
    agent.configure(centre)
    agent.start()
    device = device_of(agent.wait_log(STARTED, timeout=60))
    assert agent.stop() == 0
    total = 400
    r = subprocess.run([spooltool, "-data", str(agent.data), "-stream", str(total), "-close", "1"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr

    killed(agent, "spool.spare@40")
    spare = agent.data / "spool" / "spare"

    # A file of the spare folder with a second name is a segment of the spool written over a spare.
    def spare_lines():
        return {json.loads(line)["obs_id"] for p in spare.iterdir() if p.stat().st_nlink == 1
                for line in p.read_text().splitlines() if line}

    # Lines of a segment that was acknowledged: nothing sends them again.
    done = spare_lines()
    assert done, "the kill left a spare with its lines"
    assert done <= delivered(centre)
    mark = len(centre.record.events())

    assert restarted(agent) == device
    want = {"seq-%d" % i for i in range(total)}
    wait_until(lambda: not agent.spool_files() and not (want - delivered(centre)), timeout=60)
    assert not (want - delivered(centre)), "every line delivered"
    assert not agent.spool_files()
    held = spare_lines()
    assert held <= delivered(centre), "spares hold only delivered lines: %s" % sorted(held - delivered(centre))
    again = {e["obs_id"] for e in centre.record.observations(mark)} & done
    assert not again, "lines of a delivered segment came again: %s" % sorted(again)


def test_a_kill_during_a_move_to_another_address_keeps_the_move(make_centre, agent):
    c = make_centre(listeners=2)
    agent.configure(c)
    agent.start()
    device = device_of(agent.wait_log(STARTED, timeout=60))
    assert agent.stop() == 0

    # The move is made at start; the kill comes after it and before it is recorded.
    agent.set_settings(port=port_of(c, 1))
    killed(agent, "server-change.applied")
    assert restarted(agent) == device
    agent.wait_status(lambda rec: rec["server"] == c.addresses[1])
    conn = json.loads((agent.data / "conn.json").read_text())
    assert conn["applied"].startswith(c.addresses[1] + "|"), conn

    # A plain restart stays on the address moved to.
    assert agent.stop() == 0
    assert restarted(agent) == device
    rec = agent.wait_status(lambda rec: rec["phase"] == "enrolled")
    assert rec["server"] == c.addresses[1]
    assert len(c.record.events("enrolment")) == 1
    assert_no_torn_files(agent.data)


def test_a_kill_while_settings_are_rewritten_and_a_reset_is_made(make_centre, agent):
    c = make_centre(listeners=1)
    other = make_centre(listeners=1)
    agent.configure(c)
    agent.start()
    old = device_of(agent.wait_log(STARTED, timeout=60))
    assert agent.stop() == 0

    # The settings command is killed right after agent.conf is replaced: the file is whole.
    r = agent.command("-data", str(agent.data), "-server", "127.0.0.1", "-port", port_of(other),
                      "-fingerprint", other.pin, extra_env=crash_at("settings.written"))
    assert r.returncode == KILLED, r.stdout + r.stderr
    conf = (agent.data / "agent.conf").read_text()
    assert "port = %s" % port_of(other) in conf
    assert not (agent.data / "agent.conf.tmp").exists()

    # Another centre: a reset is asked for and the agent restarts; the reset is killed half done.
    agent.start()
    agent.wait_log(r'msg="restarting the agent" why="agent.conf names another KYV"', timeout=60)
    agent.wait_exit(30)
    assert (agent.data / "reenrol.pending").exists()
    killed(agent, "reset.identity-removed")
    assert (agent.data / "reenrol.pending").exists(), "the reset is done again at the next start"

    new = restarted(agent)
    assert new != old
    assert len(other.record.events("enrolment")) == 1
    assert not (agent.data / "reenrol.pending").exists()
    assert agent.status_json()["device_id"] == new
    assert_no_torn_files(agent.data)


def full_observations(centre, items):
    out = []
    for e in centre.unique_observations():
        body = e.get("body") or {}
        if isinstance(body, dict) and body.get("plan_item") in items and "seq" in body:
            out.append(body)
    return out


def seq_digests(centre, items):
    """(item, seq) to the digests of the full observations the centre received under it."""
    seen = {}
    for body in full_observations(centre, items):
        seen.setdefault((body["plan_item"], body["seq"]), set()).add(body.get("digest"))
    return seen


def ten_config_items(centre, agent, root, prefix):
    """A plan of ten config items, each over its folder root/app<i>, set at the centre for the agent."""
    items = [quick_id("%s%d" % (prefix, i)) for i in range(10)]
    for i in range(10):
        (root / ("app%d" % i)).mkdir(parents=True)
    grant_profile(centre, root)
    plan = config_plan(1, items[0], root / "app0")
    plan["items"] = [dict(plan["items"][0], id=item, source=dict(plan["items"][0]["source"],
                                                                  paths=[win(root / ("app%d" % i))]))
                     for i, item in enumerate(items)]
    centre.set_plan(plan, notify=False)
    agent.configure(centre)
    return items


def test_a_kill_before_the_sent_book_is_saved_hands_out_no_seq_again(centre, agent, tmp_path):
    """Killed right after a full observation was spooled and before sent.json was saved (it is saved
    5 s later): the observations after the restart go on above the seqs already spooled."""
    root = tmp_path / "conf"
    items = ten_config_items(centre, agent, root, "seq")
    for rnd, nth in enumerate((3, 7)):
        for i in range(10):
            (root / ("app%d" % i) / "app.ini").write_text("[db]\nround = %d\nuser = app%d\n" % (rnd, i))
        before = len(full_observations(centre, items))
        killed(agent, "sent.stored@%d" % nth)
        assert agent.spool_files(), "the observations stored before the kill wait in the spool"
        restarted(agent)
        # The crash run's observations and one of every item from this run reach the centre.
        assert wait_until(lambda: len(full_observations(centre, items)) >= before + 10 + nth and
                          not agent.spool_files(), timeout=90), len(full_observations(centre, items))
        assert agent.stop() == 0
    reused = {k: v for k, v in seq_digests(centre, items).items() if len(v) > 1}
    assert not reused, "seqs handed out twice with other content: %s" % reused


def threads_of(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise AssertionError("no thread count for %d" % pid)


@contextmanager
def pids_limited(pid, room):
    """Puts the process into a cgroup of its own (the pids controller) that lets it run `room` threads
    more than it runs now (None: not one more, whatever ends meanwhile), as a service under a small
    thread limit; yields the cgroup's folder."""
    base = Path("/sys/fs/cgroup/pids")
    assert (base / "cgroup.procs").exists(), "the pids cgroup controller is mounted at %s" % base
    cg = base / ("halvarine-test-%d-%d" % (os.getpid(), pid))
    cg.mkdir()
    try:
        # A limit below the count stops new threads and leaves the running ones be.
        (cg / "pids.max").write_text(str(1 if room is None else threads_of(pid) + room))
        (cg / "cgroup.procs").write_text(str(pid))
        yield cg
    finally:
        try:
            (base / "cgroup.procs").write_text(str(pid))
        except OSError:
            pass  # it has ended
        cg.rmdir()


def test_a_flood_of_tasks_under_a_thread_limit_leaves_the_agent_alive(centre, agent, tmp_path):
    """500 tasks at once in a process allowed a dozen threads more than it runs idle: they wait in
    the queue for the two workers, each is answered, and the agent runs on."""
    started_for_tasks(centre, agent)
    log = tmp_path / "app.log"
    log.write_text("one\ntwo\n")
    with pids_limited(agent.proc.pid, 12) as cg:
        sent = [centre.send_task("tail_log", {"path": task_win(log), "lines": 1}) for _ in range(500)]

        def answered():
            assert agent.proc.poll() is None, "the agent ended:\n" + "\n".join(agent.log()[-20:])
            got = {e["body"]["source"].get("task_id") for e in centre.unique_observations()
                   if e["schema"] == "kyv.observation.v2"}
            return all(t in got for t in sent)

        assert wait_until(answered, timeout=120), "not every task was answered"
        assert threads_of(agent.proc.pid) <= int((cg / "pids.max").read_text())
    answers = [e["body"] for e in centre.unique_observations()
               if e["schema"] == "kyv.observation.v2" and e["body"]["source"].get("task_id") in set(sent)]
    assert {a["status"] for a in answers} == {"ok"}, {a["status"] for a in answers}
    assert agent.stop() == 0


def test_no_thread_left_puts_off_what_needs_one_and_the_agent_runs_on(centre, agent, tmp_path):
    """At a thread limit that leaves not one thread more: the plan and profile notices, the status
    command and a task find no thread; each is put off or refused with a warning while the session
    stays, and once the limit is lifted the agent answers as before."""
    started_for_tasks(centre, agent)
    log = tmp_path / "app.log"
    log.write_text("one\ntwo\n")
    mark = agent.mark()
    with pids_limited(agent.proc.pid, None):
        centre.notify_plan()
        agent.wait_log(r'msg="no thread for the plan notice"', since=mark)
        centre.notify_profile()
        agent.wait_log(r'msg="no thread for the profile fetch"', since=mark)
        assert agent.status("-json").returncode != 0
        agent.wait_log(r'msg="no thread for a status reader"', since=mark)
        refused = centre.send_task("tail_log", {"path": task_win(log), "lines": 1})
        ack = ack_of(centre, refused)
        assert ack["result"] == "rejected" and ack["reason"].startswith(
            "KYV-E-TASK-BUSY: the task could not be started: "), ack
        assert agent.proc.poll() is None, "the agent ended:\n" + "\n".join(agent.log()[-20:])
    assert centre.record.events("hello", accepted=True) and len(centre.record.events("hello")) == 1, \
        "the session lasted"
    later = centre.send_task("tail_log", {"path": task_win(log), "lines": 1})
    assert answer_of(centre, later)["status"] == "ok"
    assert agent.status_json()["phase"] == "enrolled"
    assert agent.stop() == 0


def test_a_large_plan_under_a_thread_limit_leaves_the_agent_alive(centre, agent, tmp_path):
    """A plan of 200 on-change config items (two threads each) in a process allowed 40 threads more
    than it runs: the items that find no thread are refused and named in the acknowledgement, those
    that started report, and the agent runs on; the first plan after the limit is lifted starts the
    rest."""
    root = tmp_path / "conf"
    root.mkdir()
    (root / "app.ini").write_text("[db]\nuser = app\n")
    grant_profile(centre, root)
    started_for_tasks(centre, agent)
    items = [quick_id("big%d" % i) for i in range(200)]
    plan = config_plan(1, items[0], root)
    plan["items"] = [dict(plan["items"][0], id=i, schedule={"interval_s": 3600, "on_change": True}) for i in items]

    def ack_of_plan(version):
        return centre.record.wait_for(lambda r: [a for a in plan_acks(centre) if a["plan_version"] == version],
                                      timeout=60)[0]

    with pids_limited(agent.proc.pid, 40):
        centre.set_plan(plan)
        ack = ack_of_plan(1)
        assert ack["status"] == "partial", ack
        refused = {r["item"] for r in ack["rejected"]}
        assert {r["reason_code"] for r in ack["rejected"]} == {"quota_exceeded"}, ack["rejected"][:3]
        assert 0 < len(refused) < len(items), len(refused)
        started = [i for i in items if i not in refused]
        assert wait_until(lambda: all(full_observations(centre, [i]) for i in started[:5]), timeout=60)
        assert agent.proc.poll() is None, "the agent ended:\n" + "\n".join(agent.log()[-20:])
    plan["version"] = 2
    centre.set_plan(plan)
    assert ack_of_plan(2)["status"] == "applied"
    assert wait_until(lambda: all(full_observations(centre, [i]) for i in sorted(refused)[:5]), timeout=60)
    assert agent.stop() == 0


def revision_contents(centre, items):
    """(item, path, revision) to the content digests the centre received under it."""
    seen = {}
    for body in full_observations(centre, items):
        for f in body.get("files") or []:
            if f.get("content_sha256"):
                seen.setdefault((body["plan_item"], f["path"], f["source_revision"]), set()).add(f["content_sha256"])
    return seen


def test_kills_while_numbers_are_handed_out_reuse_no_revision_and_no_seq(centre, agent, tmp_path):
    """Killed while ten items hand out revisions and seqs: once after a number was journaled and before
    its observation was spooled, once after an observation was spooled and before the books were
    saved. The files change again before each restart, so a number handed out twice would carry
    other content."""
    root = tmp_path / "conf"
    items = ten_config_items(centre, agent, root, "revk")

    def write_round(rnd):
        for i in range(10):
            for name in ("a.ini", "b.ini", "c.ini"):
                (root / ("app%d" % i) / name).write_text("[db]\nround = %s\nuser = app%d\n" % (rnd, i))

    def after_round_in(rnd):
        """The items whose files the centre has received with the round's content."""
        mark = "round = %s\n" % rnd
        return {b["plan_item"] for b in full_observations(centre, items)
                if any(mark in (f.get("content") or "") for f in b.get("files") or [])}

    for rnd, point in enumerate(("revisions.journaled@14", "sent.stored@4")):
        write_round("%d-killed" % rnd)
        killed(agent, point)
        write_round("%d-after" % rnd)
        restarted(agent)
        # Each item's run after the restart, not a count of observations: what the killed run
        # spooled is delivered after the restart too, and the spool may be empty between two runs.
        assert wait_until(lambda: len(after_round_in("%d-after" % rnd)) == 10 and not agent.spool_files(),
                          timeout=90), sorted(set(items) - after_round_in("%d-after" % rnd))
        assert agent.stop() == 0
    revs = revision_contents(centre, items)
    assert len({k[0] for k in revs}) == 10, revs
    reused = {k: v for k, v in revs.items() if len(v) > 1}
    assert not reused, "revisions handed out twice with other content: %s" % reused
    reused = {k: v for k, v in seq_digests(centre, items).items() if len(v) > 1}
    assert not reused, "seqs handed out twice with other content: %s" % reused
    assert (agent.data / "revisions.json").exists()

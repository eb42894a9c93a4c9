"""Event logs end to end: the collection profile's Security channel and a plan's eventlog item are
followed from their bookmarks; events arrive masked (a password on a command line as a placeholder);
after a SIGKILL every event arrives at least once, after a clean restart none twice; the centre
records no problem. An eventlog_range task answers through the fake wevtutil.exe."""
import re
import time

from testing import eventlog
from testing.centre import docs
from testing.e2e.test_plan import no_problems, plan_acks, quick_id, start_registered, win
from testing.e2e.test_tasks import GRANTS, STARTED, ack_of, answer_of
from testing.fakes import install

PASSWORD = "Ev3nt-Cmd-Passw0rd-5521"


def profile(centre, tmp_path):
    centre.set_collection_profile(
        notify=False,
        publisher_grants=[docs.publisher_grant(centre.pack_key, "kyv", 1, roots=[win(tmp_path)])],
        eventlog={"channels": [{"name": "Security", "event_ids": [4688], "priority_ids": [4719]}]})


def item_plan(item_id, channel="Setup"):
    return {"schema": "kyv.sensor-plan.v2", "version": 1, "generated_at": "2026-01-01T00:00:00Z",
            "grant_versions": {"kyv": 1}, "mask_policy_min": "kyv-mask@1",
            "mask_rules": {"version": 1, "sha256": "0" * 64},
            "items": [{"id": item_id, "publisher": "kyv", "pack": "events", "pack_version": 1, "kind": "eventlog",
                       "instance_key": "host-01", "schedule": {"interval_s": 60}, "summary": True,
                       "source": {"kind": "event_channel", "channel": channel}}]}


def process_event(i, password=False):
    cmd = "mysql.exe -u app --password=%s -e status" % PASSWORD if password else "cmd.exe /c echo %d" % i
    return {"provider": "Microsoft-Windows-Security-Auditing", "event_id": 4688, "level": 0,
            "user_sid": "S-1-5-18", "data": {"NewProcessName": "C:\\x%d.exe" % i, "CommandLine": cmd}}


def event_obs(centre, kind="eventlog", plan_item=None):
    """The observations of the kind, each once: a line the agent sends again after a restart (the spool
    keeps what was not acknowledged) is the same observation."""
    out, seen = [], set()
    for e in centre.record.observations():
        b = e["body"]
        if isinstance(b, dict) and b.get("schema") == "kyv.observation.v2" and b["source"]["kind"] == kind:
            if (plan_item is None or b.get("plan_item") == plan_item) and b["obs_id"] not in seen:
                seen.add(b["obs_id"])
                out.append(b)
    return out


def records(obs, channel):
    return [ev["record_id"] for o in obs for ev in o["data"]["events"] if ev["channel"] == channel]


def wait_subscribed(agent, channel, since=0):
    agent.wait_log(r'msg="event subscription" channel=%s' % re.escape(channel), timeout=60, since=since)


def test_profile_channel_and_plan_item_arrive_masked_and_survive_restarts(centre, agent, tmp_path):
    eventlog.create(agent.platform, "Security")
    eventlog.create(agent.platform, "Setup")
    eventlog.append(agent.platform, "Security", [process_event(i) for i in range(3)])  # before: not read
    profile(centre, tmp_path)
    start_registered(centre, agent)
    agent.wait_log(GRANTS)
    wait_subscribed(agent, "Security")
    item = quick_id("ev")
    centre.set_plan(item_plan(item))
    ack = centre.record.wait_for(lambda r: plan_acks(centre), timeout=30)[0]
    assert ack["status"] == "applied" and not ack.get("rejected"), ack
    # The item's first observation is its opening empty window.
    opening = centre.record.wait_for(lambda r: event_obs(centre, "eventlog", item), timeout=60)[0]
    assert opening["data"]["events"] == [] and opening["data"]["summary"]["total"] == 0, opening
    assert opening["subject"] == {"channel": "Setup", "instance_key": "host-01"}, opening

    first = eventlog.append(agent.platform, "Security", [process_event(3, password=True), process_event(4)])
    setup = eventlog.append(agent.platform, "Setup", [{"provider": "Setup", "event_id": 2, "data": {"message": "ok"}}])
    got = centre.record.wait_for(
        lambda r: event_obs(centre) if set(first) <= set(records(event_obs(centre), "Security")) else [], timeout=60)
    assert records(got, "Security") == first, records(got, "Security")
    carrying = next(o for o in got if any(e["record_id"] == first[0] for e in o["data"]["events"]))
    ev = next(e for e in carrying["data"]["events"] if e["record_id"] == first[0])
    assert PASSWORD not in ev["data"]["CommandLine"] and ev["data"]["CommandLine"].startswith("mysql.exe"), ev
    assert any(m.get("column") == "CommandLine" or m.get("row") is not None for m in carrying["masked"]), carrying
    assert ev["event_id"] == 4688 and ev["user_sid"] == "S-1-5-18" and ev["provider"].endswith("Auditing"), ev
    centre.record.wait_for(lambda r: set(setup) <= set(records(event_obs(centre, "eventlog", item), "Setup")),
                           timeout=90)
    for o in event_obs(centre):
        assert PASSWORD not in str(o), o

    # SIGKILL: what was written meanwhile arrives after the restart, at least once.
    agent.kill()
    lost = eventlog.append(agent.platform, "Security", [process_event(i) for i in range(5, 9)])
    mark = agent.mark()
    agent.start()
    wait_subscribed(agent, "Security", since=mark)
    centre.record.wait_for(lambda r: set(lost) <= set(records(event_obs(centre), "Security")), timeout=90)

    # A clean stop and start: nothing is read twice.
    agent.stop()
    before = records(event_obs(centre), "Security")
    mark = agent.mark()
    agent.start()
    wait_subscribed(agent, "Security", since=mark)
    after_restart = eventlog.append(agent.platform, "Security", [process_event(9)])
    centre.record.wait_for(lambda r: set(after_restart) <= set(records(event_obs(centre), "Security")),
                           timeout=60)
    now = records(event_obs(centre), "Security")
    assert now[len(before):] == after_restart, (before, now)
    assert set(lost) | set(first) <= set(now)
    no_problems(centre)


def test_eventlog_range_task_answers_through_wevtutil(centre, agent, tmp_path):
    """The fake wevtutil.exe runs from the system folder (SystemRoot on a drive of the test's own) over
    the stand-in's channel; the answer is masked, and a channel that would be an option runs nothing."""
    system_root = tmp_path / "sysroot"
    runs = tmp_path / "wevtutil-runs.jsonl"
    install.install(system_root, "wevtutil.exe", {"log": str(runs)})
    (agent.platform / "volumes").write_text("C: /\nS: %s\n" % system_root)
    now = time.time()
    eventlog.append(agent.platform, "System", [
        {"provider": "Service Control Manager", "event_id": 7045, "time": now - 120,
         "data": {"ServiceName": "svc", "ImagePath": "C:\\svc.exe --password=%s" % PASSWORD}},
        {"provider": "Service Control Manager", "event_id": 7036, "time": now - 60, "data": [(None, "x")]}])
    agent.configure(centre)
    agent.start(extra_env={"SystemRoot": "S:\\Windows"})
    agent.wait_log(STARTED)
    centre.record.wait_event("hello", 0, 30, accepted=True)
    agent.wait_log(GRANTS)

    refused = centre.send_task("eventlog_range", {"channel": "/q:*", "from": "2026-01-01T00:00:00Z"})
    obs = answer_of(centre, refused)
    assert obs["status"] == "error" and obs["reason_code"] == "invalid_value", obs

    since = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 600))
    task = centre.send_task("eventlog_range", {"channel": "System", "from": since, "event_ids": [7045, 7036]})
    assert ack_of(centre, task)["result"] == "accepted"
    obs = answer_of(centre, task, timeout=60)
    assert obs["status"] == "ok" and obs["subject"] == {"channel": "System"}, obs
    data = obs["data"]
    assert data["event_count"] == 2 and [e["event_id"] for e in data["events"]] == ["7045", "7036"], data
    assert PASSWORD not in data["events"][0]["data"]["ImagePath"] and obs["masked"], obs
    assert data["events"][1]["data"] == {"data0": "x"}, data
    assert [a[1] for a in install.runs(runs)] == ["System"]  # "/q:*" ran nothing
    no_problems(centre)


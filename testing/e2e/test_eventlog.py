"""Event logs end to end: the collection profile's Security channel and a plan's eventlog item are
followed from their bookmarks; events arrive masked (a password on a command line as a placeholder);
after a SIGKILL every event arrives at least once, after a clean restart none twice; the centre
records no problem."""
import re

from testing import eventlog
from testing.centre import docs
from testing.e2e.test_plan import no_problems, plan_acks, quick_id, start_registered, win
from testing.e2e.test_tasks import GRANTS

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
    out = []
    for e in centre.record.observations():
        b = e["body"]
        if isinstance(b, dict) and b.get("schema") == "kyv.observation.v2" and b["source"]["kind"] == kind:
            if plan_item is None or b.get("plan_item") == plan_item:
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

    # A clean stop and start: nothing comes twice.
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

"""osqueryd as the agent's supervised child: the osqueryd stand-in (testing/osqueryd) runs the
profile's schedule entries that are its own, and its result and status lines reach the centre."""
import json
import os
import re
import socket
from pathlib import Path




def standin():
    build = os.environ.get("HALVARINE_BUILD_DIR")
    p = Path(build) / "testing" / "osqueryd" / "osqueryd" if build else None
    assert p and p.is_file(), "the osqueryd stand-in is built (HALVARINE_BUILD_DIR names the build folder)"
    return p


SCHEDULE = {
    # osqueryd's own: a differential entry, and a snapshot entry with a member the agent does not run.
    "info": {"query": "select pid, version from osquery_info", "interval": 1},
    "clock": {"query": "select 'tick' as t", "interval": 1, "snapshot": True, "platform": "windows"},
    "broken": {"query": "select * from no_such_table", "interval": 1},
}


def osquery_obs(centre, kind, query=None):
    out = []
    for e in centre.record.observations():
        b = e["body"]
        if isinstance(b, dict) and b.get("source", {}).get("kind") == kind:
            if query is None or (b.get("data") or {}).get("query") == query:
                out.append(b)
    return out


def test_osqueryd_runs_its_schedule_and_is_restarted_for_a_new_profile(centre, agent):
    centre.set_collection_profile(notify=False, osquery={"options": {}, "schedule": SCHEDULE},
                                  metrics={"interval_s": 5, "extra_counters": []})
    agent.configure(centre, osquery_path=str(standin()))
    agent.start()
    agent.wait_log(r'msg="osqueryd started"', timeout=60)

    info = centre.record.wait_for(lambda r: osquery_obs(centre, "osquery", "info"), timeout=60)[0]
    assert info["status"] == "ok" and info["data"]["action"] == "differential", info
    assert info["data"]["rows"][0]["version"] == "5.10.2"
    clock = centre.record.wait_for(lambda r: osquery_obs(centre, "osquery", "clock"), timeout=60)[0]
    assert clock["data"]["action"] == "snapshot" and clock["data"]["rows"] == [{"t": "tick"}]
    assert clock["source"]["source_ref"] == "clock"
    health = centre.record.wait_for(lambda r: osquery_obs(centre, "osquery_health"), timeout=60)[0]
    assert health["status"] == "partial" and health["reason_code"] == "source_unreadable"
    assert "no_such_table" in health["data"]["message"] and health["data"]["severity"] == "2"

    # osqueryd got the 17 arguments, with the device as its host identifier.
    argv = json.loads((agent.data / "osquery" / "argv.json").read_text())
    assert len(argv) == 17 and "--config_plugin=kyv" in argv and "--logger_plugin=kyv" in argv
    device = [a for a in argv if a.startswith("--specified_identifier=")][0].split("=", 1)[1]
    assert device

    # The metrics name osqueryd's process.
    centre.record.wait_for(lambda r: [m for m in r.messages("metrics") if "osquery_rss_mb" in json.dumps(m)],
                           timeout=60)

    # A changed profile restarts osqueryd, which then runs the new schedule.
    first_pid = (agent.data / "osquery" / "osqueryd.pid").read_text().strip()
    mark = agent.mark()
    centre.set_collection_profile(osquery={"options": {}, "schedule": {
        "later": {"query": "select 'new' as n", "interval": 1, "snapshot": True, "removed": False}}})
    agent.wait_log(r'msg="osquery config changed; restarting osqueryd"', timeout=60, since=mark)
    agent.wait_log(r'msg="osqueryd started"', timeout=60, since=mark)
    later = centre.record.wait_for(lambda r: osquery_obs(centre, "osquery", "later"), timeout=60)[0]
    assert later["data"]["rows"] == [{"n": "new"}]
    assert (agent.data / "osquery" / "osqueryd.pid").read_text().strip() != first_pid


def test_only_osqueryd_is_served(centre, agent):
    centre.set_collection_profile(notify=False, osquery={"options": {}, "schedule": {}})
    agent.configure(centre, osquery_path=str(standin()))
    agent.start()
    agent.wait_log(r'msg="osqueryd started"', timeout=60)
    pipes = agent.platform / "pipes"
    manager = pipes / "halvarine-agent-osquery"

    def extension_socket():
        return [p for p in pipes.glob("halvarine-agent-osquery.*")]

    centre.record.wait_for(lambda r: extension_socket(), timeout=60)
    ext = extension_socket()[0]
    assert ext.stat().st_mode & 0o777 == 0o600
    # A ping of the Extension interface, strict binary: this process is not osqueryd, so the
    # extension closes the connection without an answer.
    ping = b"\x80\x01\x00\x01" + (4).to_bytes(4, "big") + b"ping" + (1).to_bytes(4, "big") + b"\x00"
    # The test's folder can be deeper than a socket address holds; the agent then binds through
    # its folder's handle, and so does this connection.
    folder = os.open(ext.parent, os.O_PATH | os.O_DIRECTORY)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        try:
            s.connect(f"/proc/self/fd/{folder}/{ext.name}")
        finally:
            os.close(folder)
        try:
            s.sendall(ping)
            answer = s.recv(64)
        except (ConnectionResetError, BrokenPipeError):
            answer = b""
        assert answer == b""
    agent.wait_log(r'msg="osquery extension: a connection not from osqueryd was refused"', timeout=30)
    assert manager.exists()


PLAN_ITEM = {"publisher": "kyv", "pack": "p", "pack_version": 1, "schedule": {"interval_s": 60}}


def osquery_plan(version, items):
    return {"schema": "kyv.sensor-plan.v2", "version": version, "generated_at": "2026-01-01T00:00:00Z",
            "grant_versions": {"kyv": 1}, "mask_policy_min": "kyv-mask@1",
            "mask_rules": {"version": 1, "sha256": "0" * 64},
            "items": [dict(PLAN_ITEM, id=i, kind="osquery", source={"kind": "osquery", "query": q}, **extra)
                      for i, q, extra in items]}


def test_agent_runs_plan_items_and_live_queries(centre, agent):
    """The agent runs a plan's osquery item itself: its rows reach the centre bound to the item, with
    its revision and first-seen time; a live query answers; an item whose query hangs gives a
    "timeout" observation, and osqueryd is restarted to stop it."""
    from testing.e2e.test_tasks import GRANTS, answer_of
    centre.set_collection_profile(notify=False, osquery={"options": {}, "schedule": {}})
    agent.configure(centre, osquery_path=str(standin()), osquery_query_timeout_s=3)
    agent.start(extra_env={"HALVARINE_OSQUERYD": "hang=kyv_hang_marker,rows=25"})
    agent.wait_log(GRANTS, timeout=60)
    first_pid = re.search(r"pid=(\d+)", agent.wait_log(r'msg="osqueryd started"', timeout=60)).group(1)
    centre.set_plan(osquery_plan(2, [("profile-1", "select minimum_password_length from security_profile_info", {}),
                                     ("hang-1", "select 'kyv_hang_marker' as h from time", {})]))

    def item_obs(item_id):
        return [b for b in osquery_obs(centre, "osquery") if b["data"].get("query") == "wp:" + item_id]

    got = centre.record.wait_for(lambda r: item_obs("profile-1"), timeout=60)[0]
    assert got["status"] == "ok", got
    # The intake adds the lockout duration to the security profile's rows.
    assert [r["minimum_password_length"] for r in got["data"]["rows"]] == ["14"], got
    assert got["data"]["revision"] >= 1 and got["data"]["changed_at"].endswith("Z"), got
    assert got["plan_item"] == "profile-1" and got["plan_version"] == 2, got

    hung = centre.record.wait_for(lambda r: [b for b in item_obs("hang-1") if b["reason_code"] == "timeout"],
                                  timeout=60)[0]
    assert hung["status"] == "error" and hung["data"]["timed_out"] is True and hung["data"]["timeout_s"] == 3, hung
    agent.wait_log(r'msg="osquery query timed out; osqueryd restarted to stop it" name=wp:hang-1', timeout=30)
    centre.record.wait_for(
        lambda r: (agent.data / "osquery" / "osqueryd.pid").exists()
        and (agent.data / "osquery" / "osqueryd.pid").read_text().strip() not in ("", first_pid), timeout=60)

    task = centre.send_task("live_query", {"sql": "select n from numbers"})
    answer = answer_of(centre, task, timeout=60)
    assert answer["status"] == "ok", answer
    assert answer["data"]["row_count"] == 25 and len(answer["data"]["rows"]) == 25, answer
    assert answer["data"]["rows"][0] == {"n": "1"}, answer


def test_on_change_item_runs_again_when_its_input_changes(centre, agent, tmp_path):
    """An on-change item over deb_packages runs again soon after the dpkg status file changed, not
    only at its interval."""
    # C: is a folder of its own that holds the dpkg status file; the rest of the host shows through.
    cdrive = tmp_path / "c"
    cdrive.mkdir()
    for entry in Path("/").iterdir():
        if entry.name != "var":
            (cdrive / entry.name).symlink_to(entry)
    status = cdrive / "var" / "lib" / "dpkg" / "status"
    status.parent.mkdir(parents=True)
    status.write_text("Package: alpha\nVersion: 1.0-1\nArchitecture: amd64\nStatus: install ok installed\n\n")
    (agent.platform / "volumes").write_text(f"C: {cdrive}\n")
    centre.set_collection_profile(notify=False, osquery={"options": {}, "schedule": {}})
    agent.configure(centre, osquery_path=str(standin()))
    agent.start()
    agent.wait_log(r'msg="osqueryd started"', timeout=60)
    centre.set_plan(osquery_plan(2, [("pk-1", "select name, version from deb_packages",
                                      {"schedule": {"interval_s": 3600, "on_change": True}})]))

    def rows():
        return [b["data"]["rows"] for b in osquery_obs(centre, "osquery") if b["data"].get("query") == "wp:pk-1"]

    first = centre.record.wait_for(lambda r: rows(), timeout=60)
    assert first[0] == [{"name": "alpha", "version": "1.0-1"}], first
    status.write_text(status.read_text() + "Package: beta\nVersion: 2.0-1\nArchitecture: amd64\n"
                      "Status: install ok installed\n\n")
    # Seen at a reading, settled at the next (every 10 s), then run at once.
    later = centre.record.wait_for(lambda r: [x for x in rows() if len(x) == 2], timeout=60)[0]
    assert sorted(r["name"] for r in later) == ["alpha", "beta"], later


def test_osqueryds_complaints_and_failures_reach_the_items_that_caused_them(centre, agent):
    """An item whose query osqueryd refuses gives an error observation with osqueryd's message; an
    error line osqueryd writes while an item's query runs becomes that item's error text."""
    centre.set_collection_profile(notify=False, osquery={"options": {}, "schedule": {}})
    agent.configure(centre, osquery_path=str(standin()))
    agent.start(extra_env={"HALVARINE_OSQUERYD": "fail=kyv_fail_marker,error=7"})
    agent.wait_log(r'msg="osqueryd started"', timeout=60)
    centre.set_plan(osquery_plan(2, [("refused-1", "select 'kyv_fail_marker' as f from time", {}),
                                     ("noisy-1", "select name from deb_packages where name = 'none'", {})]))

    def item_obs(item_id):
        return [b for b in osquery_obs(centre, "osquery") if b["data"].get("query") == "wp:" + item_id]

    refused = centre.record.wait_for(lambda r: item_obs("refused-1"), timeout=60)[0]
    assert refused["status"] == "error" and refused["reason_code"] == "source_unreadable", refused
    assert refused["data"]["error"] == "stand-in failure: kyv_fail_marker", refused
    noisy = centre.record.wait_for(lambda r: item_obs("noisy-1"), timeout=60)[0]
    assert noisy["status"] == "error", noisy
    assert noisy["data"]["error"] == "tables.cpp:91: error while a query runs", noisy

"""The program offers the centre only what this build runs: its hello names every sensor it lacks
as missing and the task types its task runner runs, a task it cannot run is refused as of an unknown type, a plan of an
unknown schema is refused as a whole, and a plan's items of kinds it does not run are refused as
missing; the centre records no problem with any of it."""
from testing.e2e.test_poll import wait_until
from testing.e2e.test_tasks import GRANTS

BUILT_SENSORS = ["metrics", "health", "config", "file_meta", "log_reader", "probe", "file_grep", "local_probe",
                 "eventlog",
                 "file_watch",
                 "effective_access", "ldap", "registry", "registry_acl", "object_audit"]


def test_hello_offers_what_the_build_runs_and_answers_the_rest(centre, agent):
    agent.configure(centre)
    agent.start()
    agent.wait_log(r'msg="halvarine-agent starting"')
    hello = centre.record.wait_event("hello", 0, 30, accepted=True)
    assert hello["capabilities_problem"] == ""
    caps = hello["msg"]["hello"]["capabilities"]
    assert caps["sensors"] == BUILT_SENSORS
    assert caps["task_types"] == ["live_query", "fetch_file", "tail_log", "eventlog_range", "read", "watch"]
    assert "osquery_version" not in caps
    missing = {g["name"]: g["reason_code"] for g in caps["unavailable"] if g["name"].startswith("sensor:")}
    # osquery is in the build, but no osqueryd is installed beside this agent.
    assert len(missing) == 1 and missing.pop("sensor:osquery") == "not_found", missing

    task_id = centre.send_task("reboot", {})
    ack = centre.record.wait_for(lambda r: [m for m in r.messages("task_ack") if m["msg"]["body"]["task_id"] == task_id],
                                 timeout=20)[0]
    assert ack["msg"]["body"] == {"task_id": task_id, "result": "rejected", "reason": "KYV-E-TASK-TYPE: reboot"}

    centre.set_plan({"schema": "kyv.sensor-plan.v1", "version": 3,
                     "items": [{"id": "cfg-1", "kind": "config"}, {"id": "reg-1", "kind": "registry"}]})
    plan_ack = centre.record.wait_message("plan_ack", timeout=30)["msg"]["body"]
    assert plan_ack == {"schema": "kyv.plan-ack.v2", "node_key": plan_ack["node_key"], "plan_version": 3,
                        "status": "rejected", "reason_code": "invalid_value"}, plan_ack

    # The file_watch item is judged by the grants of the collection profile, applied just after the
    # connection: a plan that came before them would have it refused for want of a grant.
    agent.wait_log(GRANTS)
    item = {"publisher": "kyv", "pack": "p", "pack_version": 1, "schedule": {"interval_s": 300}}
    centre.set_plan({"schema": "kyv.sensor-plan.v2", "version": 4, "generated_at": "2026-01-01T00:00:00Z",
                     "grant_versions": {"kyv": 1}, "mask_policy_min": "kyv-mask@1",
                     "mask_rules": {"version": 1, "sha256": "0" * 64},
                     "items": [dict(item, id="watch-1", kind="file_watch",
                                    source={"kind": "file", "paths": ["C:\\KYV"]}),
                               dict(item, id="q-1", kind="osquery",
                                    source={"kind": "osquery", "query": "select 1"})]})
    plan_ack = centre.record.wait_for(
        lambda r: [m for m in r.messages("plan_ack") if m["msg"]["body"]["plan_version"] == 4], timeout=30)
    plan_ack = plan_ack[0]["msg"]["body"]
    # osquery items are admitted by a build that runs them, whether osqueryd is there or not.
    assert plan_ack["status"] == "applied" and "rejected" not in plan_ack, plan_ack

    assert agent.stop() == 0

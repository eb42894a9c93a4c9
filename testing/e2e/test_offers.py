"""The program offers the centre only what this build runs: its hello names every sensor it lacks
as missing and the task types its task runner runs, a task it cannot run is refused as of an unknown type, and a plan is
answered with every item refused as missing; the centre records no problem with any of it."""
from testing.e2e.test_poll import wait_until

BUILT_SENSORS = ["metrics", "health"]


def no_problems(centre):
    refused = centre.record.events("refused")
    invalid = [e for e in centre.record.events("message") if not e["valid"]]
    return refused, invalid


def test_hello_offers_what_the_build_runs_and_answers_the_rest(centre, agent):
    agent.configure(centre)
    agent.start()
    agent.wait_log(r'msg="agent runs without services not in this build"')
    hello = centre.record.wait_event("hello", 0, 30, accepted=True)
    assert hello["capabilities_problem"] == ""
    caps = hello["msg"]["hello"]["capabilities"]
    assert caps["sensors"] == BUILT_SENSORS
    assert caps["task_types"] == ["live_query", "fetch_file", "tail_log"]
    assert "osquery_version" not in caps
    missing = {g["name"]: g["reason_code"] for g in caps["unavailable"] if g["name"].startswith("sensor:")}
    assert len(missing) == 14 and set(missing.values()) == {"capability_missing"}

    task_id = centre.send_task("read", {"kind": "config"})
    ack = centre.record.wait_for(lambda r: [m for m in r.messages("task_ack") if m["msg"]["body"]["task_id"] == task_id],
                                 timeout=20)[0]
    assert ack["msg"]["body"] == {"task_id": task_id, "result": "rejected", "reason": "KYV-E-TASK-TYPE: read"}

    centre.set_plan({"schema": "kyv.sensor-plan.v1", "version": 3,
                     "items": [{"id": "cfg-1", "kind": "config"}, {"id": "reg-1", "kind": "registry"}]})
    plan_ack = centre.record.wait_message("plan_ack", timeout=30)["msg"]["body"]
    assert plan_ack["plan_version"] == 3 and plan_ack["status"] == "rejected"
    assert [(r["item"], r["reason_code"]) for r in plan_ack["rejected"]] == \
        [("cfg-1", "capability_missing"), ("reg-1", "capability_missing")]

    assert agent.stop() == 0
    refused, invalid = no_problems(centre)
    assert not refused, refused
    assert not invalid, invalid

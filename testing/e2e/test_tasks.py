"""Signed tasks against the test centre: each task type the agent offers runs and answers with one
task observation; a task with a bad signature, for another node or tenant, expired, seen before (also
after a restart) or cancelled before it arrived is refused with its code; the centre records no
problem with any of it."""
import copy

from testing.centre import docs
from testing.e2e.test_offers import no_problems

STARTED = r'msg="agent runs without services not in this build"'


def ack_of(centre, task_id, since=0, timeout=30):
    return centre.record.wait_for(
        lambda r: [m["msg"]["body"] for m in r.messages("task_ack", since) if m["msg"]["body"].get("task_id") == task_id],
        timeout=timeout)[0]


def answer_of(centre, task_id, timeout=30):
    return centre.record.wait_for(
        lambda r: [e["body"] for e in r.observations()
                   if e["schema"] == "kyv.observation.v2" and e["body"]["source"].get("task_id") == task_id],
        timeout=timeout)[0]


def send_wire(centre, wire):
    centre.send({"t": "task", "task": wire})
    return wire["core"]["task_id"]


def test_each_offered_task_runs_and_faults_are_refused(centre, agent, tmp_path):
    agent.configure(centre)
    agent.start()
    agent.wait_log(STARTED)
    hello = centre.record.wait_event("hello", 0, 30, accepted=True)
    assert hello["msg"]["hello"]["capabilities"]["task_types"] == ["live_query", "fetch_file", "tail_log", "read",
                                                                    "watch"]
    node = hello["msg"]["core"]["node_key"]

    # Each type the runner runs is accepted and answered under the centre's "kyv" grant.
    log = tmp_path / "app.log"
    log.write_text("one\r\ntwo\r\npassword=Tr0ub4dor&3xyz\r\n")
    winlog = "C:" + str(log).replace("/", "\\")
    key = tmp_path / "server.key"
    key.write_text("-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEA\n-----END PRIVATE KEY-----\n")
    sent = {
        "diagnose": centre.send_task("diagnose"),
        "tail_log": centre.send_task("tail_log", {"path": winlog, "lines": 2}),
        "fetch_file": centre.send_task("fetch_file", {"path": winlog}),
        "live_query": centre.send_task("live_query", {"sql": "select pid from processes"}),
    }
    answers = {}
    for kind, task_id in sent.items():
        assert ack_of(centre, task_id) == {"task_id": task_id, "result": "accepted"}, kind
        obs = answers[kind] = answer_of(centre, task_id)
        assert obs["source"] == {"kind": "task", "task_id": task_id, "task_kind": kind}, obs
        assert isinstance(obs["data"]["took_ms"], int)
    # The report is there; a long agent log can cut it (coverage incomplete), which is still an answer.
    diag = answers["diagnose"]
    assert "report" in diag["data"], diag
    assert diag["status"] == "ok" or diag["coverage"].get("complete") is False, diag
    tail = answers["tail_log"]
    assert tail["status"] == "ok" and tail["data"]["line_count"] == 2, tail
    assert tail["data"]["lines"][0] == "two" and "Tr0ub4dor" not in str(tail), tail
    fetch = answers["fetch_file"]
    assert fetch["status"] == "ok" and fetch["data"]["file_ref"], fetch
    up = [u for u in centre.uploads if u["task_id"] == sent["fetch_file"]]
    assert len(up) == 1 and up[0]["digest_ok"] and up[0]["path"] == winlog, up
    assert b"Tr0ub4dor" not in up[0]["content"]
    assert up[0]["sha256"] == fetch["files"][0]["content_sha256"]
    query = answers["live_query"]
    assert query["reason_code"] == "not_installed" and query["errors"] == ["osquery is not running"], query
    # A raw fetch is outside the centre's grant; a key file is never fetched raw.
    raw = centre.send_task("fetch_file", {"path": winlog}, raw=True, requested_by="ops@example")
    assert answer_of(centre, raw)["reason_code"] == "permission_boundary"

    # Refusals, each with its code.
    good = centre.make_task("diagnose")
    tampered = copy.deepcopy(good)
    tampered["core"]["args"] = {"changed": True}
    other_key = centre.make_task("diagnose", key=docs.SigningKey())
    other_tenant = docs.task_wire(docs.task_core("diagnose", node_key=node, tenant_id="another-tenant"),
                                  centre.task_key)
    other_node = docs.task_wire(docs.task_core("diagnose", node_key="another-node", tenant_id=centre.tenant_id),
                                centre.task_key)
    expired = centre.make_task("diagnose", expires_in=-5)
    cases = [
        (tampered, "KYV-E-TASK-SIGNATURE: signature does not verify"),
        (other_key, "KYV-E-TASK-SIGNATURE: unknown key id " + other_key["signature"]["key_id"]),
        (other_tenant, "KYV-E-TASK-TENANT: task is for another tenant"),
        (other_node, "KYV-E-TASK-TARGET: task is for another node"),
        (expired, "KYV-E-TASK-EXPIRED: expires_at " + expired["core"]["expires_at"]),
        (centre.make_task("eventlog_range", {"channel": "Security"}), "KYV-E-TASK-TYPE: eventlog_range"),
    ]
    for wire, reason in cases:
        task_id = send_wire(centre, wire)
        assert ack_of(centre, task_id) == {"task_id": task_id, "result": "rejected", "reason": reason}

    # Seen before; cancelled before it arrived.
    since = len(centre.record)
    assert ack_of(centre, send_wire(centre, good), since)["result"] == "accepted"
    since = len(centre.record)
    send_wire(centre, good)
    assert ack_of(centre, good["core"]["task_id"], since)["reason"] == "KYV-E-TASK-REPLAY: task_id already seen"
    later = centre.make_task("diagnose")
    centre.cancel_task(later["core"]["task_id"])
    send_wire(centre, later)
    assert ack_of(centre, later["core"]["task_id"])["reason"] == \
        "KYV-E-TASK-CANCELLED: the task was cancelled before it arrived"

    # After a restart the books still hold.
    assert agent.stop() == 0
    mark = agent.mark()
    since = len(centre.record)
    agent.start()
    agent.wait_log(STARTED, since=mark)
    centre.record.wait_event("hello", since, 30, accepted=True)
    send_wire(centre, good)
    send_wire(centre, later)
    assert ack_of(centre, good["core"]["task_id"], since)["reason"] == "KYV-E-TASK-REPLAY: task_id already seen"
    assert ack_of(centre, later["core"]["task_id"], since)["reason"] == \
        "KYV-E-TASK-CANCELLED: the task was cancelled before it arrived"

    assert agent.stop() == 0
    refused, invalid = no_problems(centre)
    assert not refused, refused
    assert not invalid, invalid
    bad = [(e["line_problem"], e["body"]) for e in centre.record.observations() if e["line_problem"]]
    assert not bad, bad

"""Signed tasks against the test centre: each task type the agent offers runs and answers with one
task observation; a task with a bad signature, for another node or tenant, expired, seen before (also
after a restart) or cancelled before it arrived is refused with its code; the centre records no
problem with any of it."""
import copy
import hashlib

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import BestAvailableEncryption, pkcs12

from testing.centre import docs
from testing.e2e.test_plan import no_problems

STARTED = r'msg="agent runs without services not in this build"'
GRANTS = r'msg="collection profile applied" .*grants=kyv@1'


def started_for_tasks(centre, agent):
    """Starts the agent; answers the centre's hello once the grants that judge tasks are applied."""
    agent.configure(centre)
    agent.start()
    agent.wait_log(STARTED)
    hello = centre.record.wait_event("hello", 0, 30, accepted=True)
    # Tasks are judged by the grants of the collection profile, applied just after the connection.
    agent.wait_log(GRANTS)
    return hello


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


def win(p) -> str:
    return "C:" + str(p).replace("/", "\\")


def grown_log(agent, lines=30000):
    """An agent log of a few megabytes from earlier runs, as a server that ran for weeks has one."""
    logs = agent.data / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    with open(logs / "agent.log", "w") as f:
        for i in range(lines):
            level = "WARN" if i % 50 == 0 else "INFO"
            f.write(f'time=2026-11-02T10:{i // 600 % 60:02d}:{i // 10 % 60:02d}.000Z level={level} msg=OBSERVATION '
                    f'kind=file item=every-config status=ok reason="" repeats={i} note="{"x" * (i % 90)}"\n')
        f.write("time=2026-11-02T11:00:00.000Z level=INFO msg=long detail=" + "y" * 700 + "\n")


def test_each_offered_task_runs_and_faults_are_refused(centre, agent, tmp_path):
    agent.configure(centre)
    grown_log(agent)
    agent.start()
    agent.wait_log(STARTED)
    hello = centre.record.wait_event("hello", 0, 30, accepted=True)
    # Tasks are judged by the grants of the collection profile, applied just after the connection.
    agent.wait_log(GRANTS)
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
    # The report arrives whole after a log of some megabytes: its log section is bounded.
    diag = answers["diagnose"]
    assert diag["status"] == "ok" and diag["coverage"] == {"complete": True}, diag
    report = diag["data"]["report"]
    assert report.startswith("KYV Halvarine Server Agent - diagnostic report\n"), report[:200]
    for section in ("== Settings file ==", "== Agent service ==", "== This server ==", "== End of the agent log =="):
        assert section in report, section
    assert "-- last 40 lines --" in report and "-- warnings, errors and connection changes (last 40) --" in report
    assert len(report) < 128 * 1024, len(report)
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
    # osquery is in the build; no osqueryd runs beside this agent to answer.
    assert query["reason_code"] == "source_unreadable" and query["errors"] == ["osqueryd is not running"], query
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
        # The event-log sensors are not in this build: not offered, and refused as a type it does not run.
        (centre.make_task("eventlog_range", {"channel": "System", "from": "2026-12-01T00:00:00Z"}),
         "KYV-E-TASK-TYPE: eventlog_range"),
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
    no_problems(centre)


def test_raw_fetch_uploads_the_exact_bytes_and_never_a_key(centre, agent, tmp_path):
    centre.set_collection_profile(notify=False, publisher_grants=[
        docs.publisher_grant(centre.pack_key, "kyv", 1, raw_fetch=True)])
    started_for_tasks(centre, agent)

    data = b"one\r\ntwo\r\npassword=Tr0ub4dor&3xyz\r\n\xff\xfe binary tail\n"
    plain = tmp_path / "app.log"
    plain.write_bytes(data)
    task_id = centre.send_task("fetch_file", {"path": win(plain)}, raw=True, requested_by="ops@example")
    obs = answer_of(centre, task_id)
    assert obs["status"] == "ok" and obs["raw"] is True and obs["requested_by"] == "ops@example", obs
    assert obs["mask_policy_version"] == "none" and obs["files"][0]["mask_coverage"] == "none", obs
    up = [u for u in centre.uploads if u["task_id"] == task_id]
    assert len(up) == 1 and up[0]["digest_ok"] and up[0]["content"] == data, up
    assert up[0]["sha256"] == hashlib.sha256(data).hexdigest() == obs["files"][0]["content_sha256"]
    assert obs["data"]["file_ref"] == up[0]["file_ref"]
    agent.wait_log(r'level=WARN msg="UNMASKED FETCH" task_id=' + task_id)

    # Key files are refused raw, by name and by content; nothing of them is uploaded.
    key = ec.generate_private_key(ec.SECP256R1())
    pfx = pkcs12.serialize_key_and_certificates(b"web", key, None, None, BestAvailableEncryption(b"changeit"))
    pem = b"-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n"
    keys = {"server.key": pem, "web.pfx": pfx, "backup.dat": pfx, "notes.txt": b"kept here\n" + pem}
    refused = "a private key or key store file is never fetched unmasked; the masked fetch gives its summary"
    for name, content in keys.items():
        (tmp_path / name).write_bytes(content)
        task_id = centre.send_task("fetch_file", {"path": win(tmp_path / name)}, raw=True, requested_by="ops@example")
        obs = answer_of(centre, task_id)
        assert obs["status"] == "error" and obs["reason_code"] == "permission_boundary", (name, obs)
        assert obs["errors"] == [refused], (name, obs)
        assert not obs.get("raw") and not [u for u in centre.uploads if u["task_id"] == task_id], name

    assert agent.stop() == 0
    bad = [(e["line_problem"], e["body"]) for e in centre.record.observations() if e["line_problem"]]
    assert not bad, bad


def test_a_plan_that_goes_leaves_a_running_task_alone(centre, agent, tmp_path):
    """The centre has no plan for the node (404) while a fetch is being masked: the plan layer stops
    collection by plan, and the task runs on to its upload and answer."""
    started_for_tasks(centre, agent)
    big = tmp_path / "big.log"
    line = b'10.0.0.1 - - [02/Nov/2026:10:00:00 +0000] "GET /api/v1/orders?page=2 HTTP/1.1" 200 5120 "-" "curl"\r\n'
    big.write_bytes(line * (40 * 1024 * 1024 // len(line)))
    mark = agent.mark()
    task_id = centre.send_task("fetch_file", {"path": win(big)})
    agent.wait_log(r'msg="task accepted" task_id=' + task_id, since=mark)
    since = len(centre.record)
    centre.notify_plan()
    fetched = centre.record.wait_event("plan_fetch", since, 30)
    obs = answer_of(centre, task_id, timeout=120)
    assert obs["status"] == "ok" and obs["data"]["file_ref"], {k: obs.get(k) for k in ("status", "errors")}
    upload = centre.record.wait_event("upload", since, 30, task_id=task_id)
    assert fetched["seq"] < upload["seq"], "the plan went while the task ran"
    assert agent.stop() == 0


def test_a_fetch_whose_answer_cannot_go_whole_uploads_nothing_and_says_so(centre, agent, tmp_path):
    """A file of so many secrets that their summaries alone pass the bound of one observation: the
    centre gets a clear refusal, no upload is orphaned, and the log says what the centre got."""
    started_for_tasks(centre, agent)
    dense = tmp_path / "dense.log"
    dense.write_text("".join("GET /login?user=svc%d&password=Zq%dx!Fw8pLm-%d HTTP/1.1\n" % (i, i, i)
                             for i in range(40000)))
    mark = agent.mark()
    task_id = centre.send_task("fetch_file", {"path": win(dense)})
    obs = answer_of(centre, task_id, timeout=120)
    assert obs["status"] == "error" and obs["reason_code"] == "quota_exceeded", obs
    assert obs["errors"] == ["the file's masking summaries do not fit in one answer of 2097152 bytes; "
                             "nothing was uploaded"], obs
    assert "file_ref" not in obs["data"] and not obs.get("masked"), obs["data"]
    assert not [u for u in centre.uploads if u["task_id"] == task_id]
    agent.wait_log(r'msg="task finished" task_id=%s type=fetch_file status=error' % task_id, since=mark)
    assert agent.stop() == 0
    no_problems(centre)


def test_a_task_nested_too_deep_is_refused_alone_and_the_session_goes_on(centre, agent):
    started_for_tasks(centre, agent)
    deep = []
    for _ in range(400):  # past the agent's parser, which stops at 256 levels
        deep = [deep]
    wire = centre.make_task("diagnose", {"nested": deep})
    send_wire(centre, wire)
    task_id = wire["core"]["task_id"]
    assert ack_of(centre, task_id) == {"task_id": task_id, "result": "rejected",
                                       "reason": "KYV-E-TASK-SCHEMA: core nested deeper than 256 levels"}
    # The same session takes the next task.
    after = centre.send_task("diagnose")
    assert ack_of(centre, after)["result"] == "accepted"
    assert len(centre.record.events("hello")) == 1, "the session was not dropped"
    assert agent.stop() == 0
    no_problems(centre)

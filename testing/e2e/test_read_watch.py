"""Read and watch tasks against the test centre: a read answers with its item's observation, a read of a
kind that no read task makes ends "capability_missing", a watch reads at its period until it expires, and
a watch running when the agent stops goes on after the restart until it is cancelled; the centre records
no problem with any of it."""
from testing.e2e.test_plan import no_problems
from testing.e2e.test_tasks import STARTED, ack_of, started_for_tasks


def _task_obs(centre, task_id, report):
    return [e["body"] for e in centre.record.observations()
            if e["schema"] == "kyv.observation.v2" and e["body"]["source"].get("task_id") == task_id
            and (e["body"]["source"]["kind"] == "task") == report]


def readings_of(centre, task_id):
    return _task_obs(centre, task_id, False)


def wait_readings(centre, task_id, n, timeout=60):
    return centre.record.wait_for(lambda r: readings_of(centre, task_id) if len(readings_of(centre, task_id)) >= n
                                  else [], timeout=timeout)


def report_of(centre, task_id, timeout=60):
    return centre.record.wait_for(lambda r: _task_obs(centre, task_id, True), timeout=timeout)[0]


def test_read_and_watch_tasks_answer_and_a_watch_goes_on_after_a_restart(centre, agent, tmp_path):
    hello = started_for_tasks(centre, agent)
    assert hello["capabilities_problem"] == ""
    assert hello["msg"]["hello"]["capabilities"]["task_types"] == ["live_query", "fetch_file", "tail_log",
                                                                    "eventlog_range", "read", "watch"]

    conf = tmp_path / "app.ini"
    conf.write_text("[db]\nuser=app\npassword=Pl4nted-Read-Secret\n")
    winconf = "C:" + str(conf).replace("/", "\\")
    item = {"id": "centre-item", "publisher": "kyv", "kind": "config",
            "source": {"kind": "file", "paths": [winconf], "read": "masked_content", "format": "ini"}}

    # A read answers with the observation its item makes, and with no task observation of its own.
    read = centre.send_task("read", {"item": item})
    assert ack_of(centre, read) == {"task_id": read, "result": "accepted"}
    obs = wait_readings(centre, read, 1)[0]
    assert obs["plan_item"] == "task/" + read, obs
    assert obs["source"]["kind"] == "config" and obs["source"]["task_kind"] == "read", obs
    assert obs["status"] == "ok" and "plan_version" not in obs and "seq" not in obs, obs
    assert "user=app" in obs["files"][0]["content"] and "Pl4nted-Read-Secret" not in str(obs), obs
    # A read of a kind that no read task makes.
    watch = dict(item, kind="file_watch")
    missing = centre.send_task("read", {"item": watch})
    answer = report_of(centre, missing)
    assert answer["status"] == "error" and answer["reason_code"] == "capability_missing", answer
    assert answer["errors"] == ['a read task cannot make a "file_watch" read'], answer

    # A watch at the shortest period reads until its task expires.
    short = centre.send_task("watch", {"item": item, "every_s": 10}, expires_in=12)
    end = report_of(centre, short)
    assert end["status"] == "ok" and end["data"]["ended"] == "expired", end
    assert end["data"]["runs"] >= 2 and len(readings_of(centre, short)) == end["data"]["runs"], end

    # A watch running when the agent stops goes on after the restart at once, with its runs.
    long = centre.send_task("watch", {"item": item, "every_s": 600}, expires_in=300)
    assert ack_of(centre, long)["result"] == "accepted"
    wait_readings(centre, long, 1)
    assert agent.stop() == 0
    assert not _task_obs(centre, long, True)
    mark = agent.mark()
    since = len(centre.record)
    agent.start()
    agent.wait_log(STARTED, since=mark)
    centre.record.wait_event("hello", since, 30, accepted=True)
    wait_readings(centre, long, 2)
    agent.wait_log(r'msg="watch started" task_id=' + long + r'.* runs=1', since=mark)
    centre.cancel_task(long)
    end = report_of(centre, long)
    assert end["status"] == "error" and end["reason_code"] == "incomplete", end
    assert end["data"] == {"ended": "cancelled", "runs": 2}, end
    # The restart sent no second acknowledgement.
    assert len([m for m in centre.record.messages("task_ack") if m["msg"]["body"]["task_id"] == long]) == 1

    assert agent.stop() == 0
    no_problems(centre)

"""Observations made by the agent's own builder: they arrive masked and pass the centre's check of
their record and kind; a repeated reading arrives as a confirmation; spool losses arrive as
"queue_loss" observations with their counts; a need_full acknowledgement clears the source's digest,
so its next reading goes out in full."""
import json
import os
import subprocess
from pathlib import Path




def obstool_binary():
    build = os.environ.get("HALVARINE_BUILD_DIR")
    assert build, "HALVARINE_BUILD_DIR names the build folder"
    p = Path(build) / "testing" / "obstool" / "obstool"
    assert p.is_file(), "testing/obstool is built"
    return str(p)


def emit(agent, readings, books):
    """Emits the readings through the builder into the agent's spool; books kept apart."""
    node = json.loads((agent.data / "node.json").read_text()).get("node_key", "") \
        if (agent.data / "node.json").exists() else ""
    text = "".join(json.dumps(r) + "\n" for r in readings)
    r = subprocess.run([obstool_binary(), "-spool", str(agent.data / "spool"), "-books", str(books), "-node", node],
                       input=text, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "emitted %d" % len(readings)


def lines(centre, schema=None):
    out = []
    for e in centre.record.observations():
        if e["ack_error"] or (schema and e["schema"] != schema):
            continue
        out.append(e)
    return out


def assert_checked(centre):
    bad = [(e["schema"], e["line_problem"], e["body"]) for e in centre.record.observations()
           if e.get("line_problem")]
    assert not bad, bad


SECRETS = ["Hunter2Secret!", "S3cretPass99", "sk-live-0123456789abcdef"]


def test_builder_observations_arrive_masked_and_repeats_as_confirmations(centre, agent, tmp_path):
    agent.configure(centre)
    agent.start()
    agent.wait_log(r'msg="registered on the agent channel"')
    readings = [
        {"kind": "probe", "item": "probe-1", "errors": ["login failed password=Hunter2Secret!"],
         "cells": {"command_line": "mysql -u root -pS3cretPass99", "name": "db"}, "data": {"port": 3306}},
        {"kind": "config", "item": "cfg-1", "status": "partial", "reason": "partial_coverage",
         "subject": {"path": "C:\\app\\app.ini"}, "data": {"zeta": 1, "alpha": {"b": 2, "a": "token=" + SECRETS[2]}}},
        {"kind": "registry", "item": "reg-1", "data": {"values": []}},
    ]
    emit(agent, readings, tmp_path / "books")
    centre.record.wait_for(lambda r: len(lines(centre, "kyv.observation.v2")) >= 3, timeout=30)
    obs = {e["body"]["plan_item"]: e["body"] for e in lines(centre, "kyv.observation.v2")}
    assert set(obs) == {"probe-1", "cfg-1", "reg-1"}
    text = json.dumps(list(obs.values()))
    for s in SECRETS:
        assert s not in text
    assert obs["probe-1"]["masked"] and "***KYV:" in obs["probe-1"]["errors"][0]
    assert "***KYV:" in obs["probe-1"]["data"]["cells"]["command_line"]
    assert obs["reg-1"]["read"]["outcome"] == "empty"
    assert obs["cfg-1"]["read"]["outcome"] == "partial"
    assert all(o["seq"] == 1 and len(o["digest"]) == 32 for o in obs.values())

    # The same readings again: nothing full, one confirmation of the three sources.
    emit(agent, readings, tmp_path / "books")
    centre.record.wait_for(lambda r: lines(centre, "kyv.confirm.v1"), timeout=30)
    conf = lines(centre, "kyv.confirm.v1")[0]["body"]
    assert [i["item"] for i in conf["items"]] == ["cfg-1", "probe-1", "reg-1"]
    assert [i["digest"] for i in conf["items"]] == [obs[k]["digest"] for k in ("cfg-1", "probe-1", "reg-1")]
    assert len(lines(centre, "kyv.observation.v2")) == 3
    assert_checked(centre)


def test_spool_losses_arrive_as_queue_loss_and_need_full_clears_the_digest(centre, agent, tmp_path):
    centre.set_collection_profile(notify=False, kyv={"buffer_max_mb": 1, "flush_interval_s": 10,
                                                     "poll_interval_s": 60, "channel": "websocket"})
    agent.configure(centre, buffer_max_mb=1)
    agent.start()
    agent.wait_log(r'msg="registered on the agent channel"')
    agent.stop()
    # While the agent is down, 3 MiB of readings fill a spool of 1 MiB.
    pad = "x" * 100_000
    emit(agent, [{"kind": "probe", "item": "big-%d" % i, "data": {"pad": pad, "n": i}} for i in range(30)],
         tmp_path / "books")
    # The centre stores nothing until the loss report is on its way, so the bound must delete.
    centre.set_fault(ack_error="busy")
    agent.start()
    centre.record.wait_for(lambda r: any(isinstance(e["body"], dict) and e["body"].get("reason_code") == "queue_loss"
                                         for e in r.observations()), timeout=60)
    centre.set_fault(ack_error="")
    centre.record.wait_for(lambda r: any(e["body"].get("reason_code") == "queue_loss"
                                         for e in lines(centre, "kyv.observation.v2")), timeout=60)
    loss = [e["body"] for e in lines(centre, "kyv.observation.v2") if e["body"].get("reason_code") == "queue_loss"]
    assert len(loss) == 1
    d = loss[0]["data"]
    assert d["log_type"] == "obs" and d["buffer_max_mb"] == 1 and d["block_bytes"] > 0
    assert d["dropped_lines"] >= 1 and d["dropped_bytes"] >= 100_000 * d["dropped_lines"]
    # What was delivered and what was reported lost account for every reading.
    centre.record.wait_for(lambda r: not agent.spool_files(), timeout=30)
    delivered = {e["body"]["plan_item"] for e in lines(centre, "kyv.observation.v2")} - {"spool"}
    assert len(delivered) + d["dropped_lines"] == 30, (sorted(delivered), d)
    assert loss[0]["plan_item"] == "spool" and loss[0]["source"] == {"kind": "queue"}
    assert loss[0]["window"]["from"] <= loss[0]["window"]["to"]
    assert_checked(centre)

    # The centre asks for the loss report's source in full: its digest is cleared in the book.
    centre.need_full(["spool"])
    emit(agent, [{"kind": "probe", "item": "after", "data": {"n": 1}}], tmp_path / "books")
    agent.wait_log(r"msg=NEED_FULL items=1 read_now=1", timeout=30)
    assert agent.stop() == 0
    book = json.loads((agent.data / "sent.json").read_text())["items"]
    assert book["spool"]["n"] == 1 and "d" not in book["spool"], book

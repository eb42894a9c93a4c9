"""A file watch from the centre's signed plan: its first reconciliation records the folder as the
baseline, an edit and a new file arrive as live changes with their details, a config item over the
watched file runs again on the change (its interval is an hour), a removal arrives with the path
alone, and the centre records no problem."""
from testing.e2e.test_plan import grant_profile, item_lines, no_problems, plan_acks, quick_id, start_registered, win
from testing.e2e.test_tasks import GRANTS


def watch_plan(folder, watch_id, config_id):
    common = {"publisher": "kyv", "pack": "watch", "pack_version": 1}
    return {"schema": "kyv.sensor-plan.v2", "version": 1, "generated_at": "2026-01-01T00:00:00Z",
            "grant_versions": {"kyv": 1}, "mask_policy_min": "kyv-mask@1",
            "mask_rules": {"version": 1, "sha256": "0" * 64},
            "items": [dict(common, id=watch_id, kind="file_watch", schedule={"interval_s": 3600},
                           source={"kind": "file", "paths": [win(folder)], "recursive": True,
                                   "exclude": ["*.tmp"]}),
                      dict(common, id=config_id, kind="config", schedule={"interval_s": 3600, "on_change": True},
                           source={"kind": "file", "paths": [win(folder / "app.conf")], "read": "masked_content"})]}


def changes_of(centre, item_id):
    out = []
    for e in item_lines(centre, item_id):
        body = e["body"]
        if body.get("schema") == "kyv.observation.v2" and body["data"].get("reconciliation") is False:
            out.extend((c["action"], c["path"], c) for c in body["data"].get("changes") or [])
    return out


def test_file_watch_changes_reach_the_centre_and_wake_the_config_item(centre, agent, tmp_path):
    folder = tmp_path / "app"
    (folder / "conf.d").mkdir(parents=True)
    (folder / "app.conf").write_text("port = 8080\n")
    (folder / "conf.d" / "extra.conf").write_text("x = 1\n")
    grant_profile(centre, folder)
    start_registered(centre, agent)
    agent.wait_log(GRANTS)
    watch_id, config_id = quick_id("watch"), quick_id("conf")
    centre.set_plan(watch_plan(folder, watch_id, config_id))
    ack = centre.record.wait_for(lambda r: plan_acks(centre), timeout=30)[0]
    assert ack["status"] == "applied" and not ack.get("rejected"), ack

    def baseline(r):
        return [e["body"] for e in item_lines(centre, watch_id)
                if e["body"].get("schema") == "kyv.observation.v2" and e["body"]["data"].get("why") == "start"]
    start = centre.record.wait_for(baseline, timeout=60)[0]
    assert start["source"]["kind"] == "file_watch" and start["status"] == "ok", start
    assert start["data"]["baseline"] is True and start["data"]["files"] == 2, start["data"]
    assert start["data"]["changes"] == [] and start["data"]["roots"] == [win(folder)], start["data"]
    assert start["subject"] == {"path": win(folder)}, start["subject"]

    def config_runs(r):
        return [e["body"] for e in item_lines(centre, config_id) if e["body"].get("schema") == "kyv.observation.v2"]
    centre.record.wait_for(config_runs, timeout=60)

    with open(folder / "app.conf", "a") as f:
        f.write("password = Watched-Edit-Pw-7714\n")
    (folder / "conf.d" / "new.conf").write_text("y = 2\n")
    (folder / "scratch.tmp").write_text("excluded\n")
    got = centre.record.wait_for(
        lambda r: (lambda c: c if {("modified", win(folder / "app.conf")), ("added", win(folder / "conf.d" / "new.conf"))}
                   <= {(a, p) for a, p, _ in c} else None)(changes_of(centre, watch_id)), timeout=60)
    details = {(a, p): c for a, p, c in got}
    edited = details[("modified", win(folder / "app.conf"))]
    assert edited["size"] == len("port = 8080\npassword = Watched-Edit-Pw-7714\n"), edited
    assert edited["mtime"].endswith("Z") and edited["owner"], edited
    assert ("sha256" in edited) != ("hmac" in edited), edited
    assert not [p for _, p, _ in got if p.endswith(".tmp")], got

    # The config item over the watched file ran again long before its hour, with the new content.
    def rerun(r):
        for body in config_runs(r):
            for f in body.get("files") or []:
                if f.get("source_revision", 0) >= 2:
                    return f
        return None
    f = centre.record.wait_for(rerun, timeout=60)
    assert "Watched-Edit-Pw-7714" not in f["content"], f

    (folder / "conf.d" / "extra.conf").unlink()
    removed = centre.record.wait_for(
        lambda r: [c for a, p, c in changes_of(centre, watch_id) if a == "removed"], timeout=60)[0]
    assert removed == {"action": "removed", "path": win(folder / "conf.d" / "extra.conf")}, removed
    assert agent.stop() == 0
    no_problems(centre)

"""Collection from the centre's signed plan: a plan of config items over real configuration files
is verified, applied and acknowledged; the files arrive masked and their second reading as
unchanged; no planted secret reaches the centre; a plan changed by one byte is refused
"signature_invalid"; a plan whose signature ends stops collecting with "PLAN_EXPIRED": its item
reads no edit that a watch of the same file sees."""
import json
import time

from testing.centre import docs

PLANTED = {
    "app.ini": ("[database]\nhost = db.internal\nuser = app\npassword = Ini-Pl4nted-Secret-77\n", "Ini-Pl4nted-Secret-77"),
    "web.config": ('<?xml version="1.0"?>\n<configuration><connectionStrings>'
                   '<add name="main" connectionString="Server=db;User Id=sa;Password=Xml-Pl4nted-Secret-88;"/>'
                   '</connectionStrings><appSettings><add key="ApiToken" value="Xml-T0ken-Planted-Value-99"/>'
                   '</appSettings></configuration>\n', "Xml-Pl4nted-Secret-88"),
    "settings.json": ('{"service": {"name": "billing", "api_key": "Json-Pl4nted-ApiKey-123456"}}\n',
                      "Json-Pl4nted-ApiKey-123456"),
    "config.yaml": ("server:\n  port: 8080\ndatabase:\n  password: Yaml-Pl4nted-Secret-55\n", "Yaml-Pl4nted-Secret-55"),
    ".env": ("APP_ENV=production\nSECRET_KEY=Env-Pl4nted-Secret-Key-66\n", "Env-Pl4nted-Secret-Key-66"),
    "app.properties": ("db.url=jdbc:postgresql://db/app\ndb.password=Prop-Pl4nted-Secret-44\n",
                       "Prop-Pl4nted-Secret-44"),
}
EXTRA_SECRETS = ["Xml-T0ken-Planted-Value-99"]


def fnv32(s: str) -> int:
    h = 2166136261
    for b in s.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def quick_id(prefix: str) -> str:
    """An item id whose first run (60 s window) and run-now offset (10 s window) are both short."""
    for i in range(100000):
        cand = "%s-%d" % (prefix, i)
        if fnv32(cand) % 60000 < 1500 and fnv32(cand) % 10000 < 1500:
            return cand
    raise AssertionError("no quick id")


def win(p) -> str:
    return "C:" + str(p).replace("/", "\\")


def conf_folder(tmp_path):
    d = tmp_path / "conf"
    d.mkdir()
    for name, (text, _) in PLANTED.items():
        (d / name).write_text(text)
    return d


def grant_profile(centre, folder):
    centre.set_collection_profile(notify=False, publisher_grants=[
        docs.publisher_grant(centre.pack_key, "kyv", 1, roots=[win(folder)])])


def config_plan(version, item_id, folder, pack_version=1):
    return {"schema": "kyv.sensor-plan.v2", "version": version, "generated_at": "2026-01-01T00:00:00Z",
            "grant_versions": {"kyv": 1}, "mask_policy_min": "kyv-mask@1",
            "mask_rules": {"version": 1, "sha256": "0" * 64},
            "items": [{"id": item_id, "publisher": "kyv", "pack": "configs", "pack_version": pack_version,
                       "kind": "config", "schedule": {"interval_s": 3600},
                       "source": {"kind": "file", "paths": [win(folder)], "read": "masked_content"}}]}


def plan_acks(centre, since=0):
    return [m["msg"]["body"] for m in centre.record.messages("plan_ack", since)]


def item_lines(centre, item_id):
    return [e for e in centre.record.observations()
            if isinstance(e["body"], dict) and (e["body"].get("plan_item") == item_id or
                                               any(i.get("item") == item_id for i in e["body"].get("items", [])))]


def no_problems(centre):
    assert not centre.record.events("refused"), centre.record.events("refused")
    invalid = [e for e in centre.record.events("message") if not e["valid"]]
    assert not invalid, invalid
    bad = [(e["schema"], e["line_problem"]) for e in centre.record.observations() if e.get("line_problem")]
    assert not bad, bad


def start_registered(centre, agent):
    agent.configure(centre)
    agent.start()
    agent.wait_log(r'msg="registered on the agent channel"')


def test_signed_config_plan_arrives_masked_then_unchanged_and_leaks_nothing(centre, agent, tmp_path):
    folder = conf_folder(tmp_path)
    grant_profile(centre, folder)
    start_registered(centre, agent)
    item = quick_id("cfg")
    centre.set_plan(config_plan(1, item, folder))
    ack = centre.record.wait_for(lambda r: plan_acks(centre), timeout=30)[0]
    assert ack["plan_version"] == 1 and ack["status"] == "applied", ack
    agent.wait_log(r'msg=PLAN_SIGNATURE_VERIFIED')
    first = centre.record.wait_for(lambda r: item_lines(centre, item), timeout=60)[0]["body"]
    assert first["schema"] == "kyv.observation.v2" and first["status"] == "ok", first
    files = {f["path"].rsplit("\\", 1)[-1]: f for f in first["files"]}
    assert set(files) == set(PLANTED), files.keys()
    for name, f in files.items():
        assert f["status"] == "ok" and f["content"], (name, f)
    assert first["masked"], "no summary of a masked secret"

    # A new plan that only bumps the pack version runs the item again within seconds: unchanged.
    centre.set_plan(config_plan(2, item, folder, pack_version=2))
    ack2 = centre.record.wait_for(lambda r: [a for a in plan_acks(centre) if a["plan_version"] == 2], timeout=30)[0]
    assert ack2["status"] == "applied"
    second = centre.record.wait_for(lambda r: item_lines(centre, item)[1:], timeout=30)[0]["body"]
    if second.get("schema") == "kyv.observation.v2":
        assert second["source"]["pack_version"] == 2 and second["plan_version"] == 2
        assert {f["status"] for f in second["files"]} == {"unchanged"}, second["files"]
        assert all("content" not in f for f in second["files"])

    # No planted value reached the centre by any way.
    text = json.dumps(centre.record.events(), default=str)
    for _, secret in PLANTED.values():
        assert secret not in text, secret
    for secret in EXTRA_SECRETS:
        assert secret not in text, secret
    assert agent.stop() == 0
    no_problems(centre)


def test_plan_changed_by_one_byte_is_refused_signature_invalid(centre, agent, tmp_path):
    folder = conf_folder(tmp_path)
    grant_profile(centre, folder)
    start_registered(centre, agent)
    node = json.loads((agent.data / "node.json").read_text())["node_key"]
    plan = config_plan(5, "cfg-flip", folder)
    plan["node_key"], plan["tenant_id"] = node, centre.tenant_id
    body = docs.dumps(plan)
    header = docs.plan_signature(centre.plan_key, node, body)
    flipped = body.replace(b'"version":5', b'"version":6')
    assert flipped != body
    centre.set_plan(flipped, signature=header)
    ack = centre.record.wait_for(lambda r: plan_acks(centre), timeout=30)[0]
    assert ack["plan_version"] == 6 and ack["status"] == "rejected" and ack["reason_code"] == "signature_invalid", ack
    agent.wait_log(r'msg=PLAN_REFUSED .*reason=signature_invalid .*detail="plan signature: does not verify"')
    assert not item_lines(centre, "cfg-flip")
    assert agent.stop() == 0
    no_problems(centre)


def test_plan_whose_signature_ends_stops_collecting(centre, agent, tmp_path):
    from testing.e2e.test_read_watch import wait_readings
    folder = conf_folder(tmp_path)
    grant_profile(centre, folder)
    start_registered(centre, agent)
    item = quick_id("exp")
    plan = config_plan(1, item, folder)
    plan["items"][0]["schedule"]["on_change"] = True
    now = int(time.time())
    # Valid when the channel's notice fetches it; ended by the plan refresher's first pass (10 s in).
    centre.set_plan(plan, signed_at=now - 5, expires_at=now + 3)
    ack = centre.record.wait_for(lambda r: plan_acks(centre), timeout=30)[0]
    assert ack["status"] == "applied", ack
    centre.record.wait_for(lambda r: item_lines(centre, item), timeout=30)
    line = agent.wait_log(r'msg=PLAN_EXPIRED', timeout=40)
    assert 'why="the collector did not renew the plan\'s signature; collection by plan stops until it does"' in line
    mark = agent.mark()
    seen = len(item_lines(centre, item))

    # An edit that the running item would read again within about 15 s (its change poller looks
    # every 10 s, then the settle wait): a watch of the same file, which no plan stops, reads it
    # three times over 20 s and more, while the plan's item reads nothing.
    (folder / "app.ini").write_text(PLANTED["app.ini"][0] + "port = 5433\n")
    watched = {"id": "watch-item", "publisher": "kyv", "kind": "config",
               "source": {"kind": "file", "paths": [win(folder / "app.ini")], "read": "masked_content"}}
    watch = centre.send_task("watch", {"item": watched, "every_s": 10}, expires_in=120)
    readings = wait_readings(centre, watch, 3, timeout=60)
    assert "5433" in readings[0]["files"][0]["content"], readings[0]
    assert len(item_lines(centre, item)) == seen, item_lines(centre, item)[seen:]
    assert not [x for x in agent.log()[mark:] if "msg=\"config observation\" item=" + item in x]
    centre.cancel_task(watch)
    assert agent.stop() == 0
    no_problems(centre)


def full_lines(centre, item_id):
    return [e["body"] for e in centre.record.observations()
            if isinstance(e["body"], dict) and e["body"].get("plan_item") == item_id and not e.get("ack_error")
            and not e.get("duplicate")]


def files_of(obs):
    return {f["path"].rsplit("\\", 1)[-1]: f for f in obs["files"]}


def test_edited_file_gives_a_new_revision_and_a_need_full_reading_arrives_in_full(centre, agent, tmp_path):
    folder = conf_folder(tmp_path)
    grant_profile(centre, folder)
    start_registered(centre, agent)
    item = quick_id("onc")
    plan = config_plan(1, item, folder)
    plan["items"][0]["schedule"]["on_change"] = True
    centre.set_plan(plan)
    ack = centre.record.wait_for(lambda r: plan_acks(centre), timeout=30)[0]
    assert ack["status"] == "applied", ack
    first = centre.record.wait_for(lambda r: full_lines(centre, item), timeout=60)[0]
    before = files_of(first)

    # An edit is seen by the change poller and read again soon, long before the hourly interval.
    (folder / "app.ini").write_text(PLANTED["app.ini"][0] + "port = 5433\n")
    edited = centre.record.wait_for(lambda r: full_lines(centre, item)[1:], timeout=90)[0]
    after = files_of(edited)
    assert after["app.ini"]["status"] == "ok" and after["app.ini"]["content"], after["app.ini"]
    assert "5433" in after["app.ini"]["content"]
    assert after["app.ini"]["source_revision"] > before["app.ini"]["source_revision"], (before, after)
    for name in set(PLANTED) - {"app.ini"}:
        assert after[name]["status"] == "unchanged" and "content" not in after[name], after[name]

    # The centre asks for the item in full on the acknowledgement of the next line (the
    # confirmation of a rerun that a pack bump asks for); the re-read arrives in full.
    seen = len(full_lines(centre, item))
    mark = agent.mark()
    centre.need_full([item])
    bumped = config_plan(2, item, folder, pack_version=2)
    bumped["items"][0]["schedule"]["on_change"] = True
    centre.set_plan(bumped)
    agent.wait_log(r"msg=NEED_FULL items=1 read_now=1", timeout=60, since=mark)

    def in_full(r):
        return [o for o in full_lines(centre, item)[seen:]
                if all(f["status"] == "ok" and f.get("content") for f in o["files"])]
    resent = centre.record.wait_for(in_full, timeout=60)[0]
    assert set(files_of(resent)) == set(PLANTED)
    assert resent["source"]["pack_version"] == 2

    text = json.dumps(centre.record.events(), default=str)
    for _, secret in PLANTED.values():
        assert secret not in text, secret
    assert agent.stop() == 0
    no_problems(centre)

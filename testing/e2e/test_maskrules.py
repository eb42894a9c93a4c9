"""The masking rules the centre signs: a catalog named by the plan changes what is masked and is
acknowledged "applied"; a catalog that fails its checks is reported "mask_rules_invalid" while the
engine in force goes on masking; after a restart the copy kept on disk masks before the centre is
reached, and the centre is not asked for it again."""
import json

from testing.centre import docs
from testing.e2e.test_plan import item_lines, no_problems, plan_acks, quick_id, start_registered, win

# A key that no built-in rule takes for a secret: only the catalog's word makes its value one.
CATALOG_ONLY = "purple-elephant-dances-42"
CONF = "[svc]\nname = billing\nfrobnicator = %s\n" % CATALOG_ONLY
CATALOG = {"schema": "kyv.mask-rules.v1", "version": 1, "words": ["frobnicator"]}


def folder_of(tmp_path):
    d = tmp_path / "conf"
    d.mkdir()
    (d / "svc.ini").write_text(CONF)
    return d


def profile(centre, folder, *extra_publishers):
    centre.set_collection_profile(
        notify=False,
        pack_keys=[docs.pack_key_entry(centre.pack_key, "kyv")] +
        [docs.pack_key_entry(centre.publisher_key(p), p) for p in extra_publishers],
        publisher_grants=[docs.publisher_grant(centre.pack_key, "kyv", 1, roots=[win(folder)])])


def plan(version, item_id, folder, rules, pack_version=1):
    return {"schema": "kyv.sensor-plan.v2", "version": version, "generated_at": "2026-01-01T00:00:00Z",
            "grant_versions": {"kyv": 1}, "mask_policy_min": "kyv-mask@1", "mask_rules": rules,
            "items": [{"id": item_id, "publisher": "kyv", "pack": "configs", "pack_version": pack_version,
                       "kind": "config", "schedule": {"interval_s": 3600},
                       "source": {"kind": "file", "paths": [win(folder)], "read": "masked_content"}}]}


def ack_of(centre, version):
    return centre.record.wait_for(lambda r: [a for a in plan_acks(centre) if a["plan_version"] == version],
                                  timeout=30)[0]


def reading(centre, item, since, timeout=60, holding=""):
    """The first full observation of the item after the record's index `since` (whose file content
    holds that text)."""
    def full():
        return [e["body"] for e in item_lines(centre, item)
                if e["seq"] >= since and e["body"].get("schema") == "kyv.observation.v2" and
                holding in content_of(e["body"])]
    return centre.record.wait_for(lambda r: full(), timeout=timeout)[0]


def content_of(obs):
    return "".join(f.get("content", "") for f in obs.get("files") or [])


def test_catalog_named_by_the_plan_changes_what_is_masked(centre, agent, tmp_path):
    folder = folder_of(tmp_path)
    profile(centre, folder)
    start_registered(centre, agent)
    item = quick_id("rules")

    # No catalog the centre can serve: the built-in rules leave the value as it is.
    centre.set_plan(plan(1, item, folder, {"version": 1, "sha256": "0" * 64}))
    ack = ack_of(centre, 1)
    assert ack["status"] == "applied" and ack["reason_code"] == "mask_rules_invalid", ack
    agent.wait_log(r'msg=MASK_RULES_INVALID .*version=1 .*err="HTTP 404"')
    first = reading(centre, item, 0)
    assert first["mask_rules_version"] == "none", first
    assert CATALOG_ONLY in content_of(first), first

    # The plan names the served catalog: applied, and the running item reads again under it.
    sha = centre.add_mask_rules(CATALOG)
    mark = len(centre.record)
    centre.set_plan(plan(2, item, folder, {"version": 1, "sha256": sha}))
    ack = ack_of(centre, 2)
    assert ack["status"] == "applied" and "reason_code" not in ack, ack
    agent.wait_log(r'msg="mask catalog applied" .*version=1 .*rules=kyv-mask-rules@1')
    second = reading(centre, item, mark)
    assert second["mask_rules_version"] == "kyv-mask-rules@1", second
    assert CATALOG_ONLY not in content_of(second) and "frobnicator" in content_of(second), second
    assert second["masked"], second
    assert len(centre.record.events("mask_rules_fetch", mark)) == 1
    assert agent.stop() == 0
    no_problems(centre)


def test_catalog_failing_its_checks_is_reported_and_the_engine_in_force_masks_on(centre, agent, tmp_path):
    folder = folder_of(tmp_path)
    profile(centre, folder, "acme")
    start_registered(centre, agent)
    item = quick_id("keep")
    good = centre.add_mask_rules(CATALOG)
    centre.set_plan(plan(1, item, folder, {"version": 1, "sha256": good}))
    assert ack_of(centre, 1)["status"] == "applied"
    assert CATALOG_ONLY not in content_of(reading(centre, item, 0))

    # Signed by another publisher's pack key; a new pack version makes the item read again.
    other = dict(CATALOG, version=2, words=[])
    bad = centre.add_mask_rules(other, key=centre.publisher_key("acme"))
    mark = len(centre.record)
    log_mark = agent.mark()
    centre.set_plan(plan(2, item, folder, {"version": 2, "sha256": bad}, pack_version=2))
    ack = ack_of(centre, 2)
    assert ack["status"] == "applied" and ack["reason_code"] == "mask_rules_invalid", ack
    agent.wait_log(r'msg=MASK_RULES_INVALID .*version=2 .*err="catalog not signed by the KYV publisher"',
                   since=log_mark)
    # Named by its digest in upper case: never the catalog in force, and refused as well.
    centre.set_plan(plan(3, item, folder, {"version": 1, "sha256": good.upper()}, pack_version=3))
    assert ack_of(centre, 3)["reason_code"] == "mask_rules_invalid"
    again = centre.record.wait_for(
        lambda r: [e["body"] for e in item_lines(centre, item) if e["seq"] >= mark], timeout=30)
    for body in again:
        assert body.get("mask_rules_version", "kyv-mask-rules@1") == "kyv-mask-rules@1", body
    assert CATALOG_ONLY not in json.dumps(centre.record.events(), default=str)
    assert agent.stop() == 0
    no_problems(centre)


def test_cached_catalog_masks_after_a_restart_before_the_centre_is_reached(centre, agent, tmp_path):
    folder = folder_of(tmp_path)
    profile(centre, folder)
    start_registered(centre, agent)
    item = quick_id("cache")
    sha = centre.add_mask_rules(CATALOG)
    centre.set_plan(plan(1, item, folder, {"version": 1, "sha256": sha}))
    assert ack_of(centre, 1)["status"] == "applied"
    assert CATALOG_ONLY not in content_of(reading(centre, item, 0))
    assert agent.stop() == 0
    cached = json.loads((agent.data / "mask-rules" / "catalog.json").read_text())
    assert cached["signature"]["key_id"] == centre.pack_key.key_id

    # The centre is out of reach at the start and no longer serves the catalog at all; the file
    # changed meanwhile, so its next reading is sent in full.
    (folder / "svc.ini").write_text(CONF + "port = 8443\n")
    centre.stop_listener(0)
    with centre._mu:
        centre.mask_rules.clear()
    mark = len(centre.record)
    log_mark = agent.mark()
    agent.start()
    restored = agent.wait_log(r'msg="mask catalog restored from cache" .*version=1', since=log_mark)
    unreached = agent.wait_log(r'msg="profile refresh at start failed"', since=log_mark)
    lines = agent.log()[log_mark:]
    assert lines.index(restored) < lines.index(unreached), lines
    assert not centre.record.events("message", mark), "the centre was reached while it was out of reach"
    centre.start_listener(0)
    agent.wait_log(r'msg="websocket connected"', since=log_mark, timeout=90)
    centre.notify_plan()
    # A line spooled before the stop may arrive again; the file as edited is read after the start.
    obs = reading(centre, item, mark, timeout=90, holding="8443")
    assert obs["mask_rules_version"] == "kyv-mask-rules@1", obs
    assert CATALOG_ONLY not in content_of(obs), obs
    assert not centre.record.events("mask_rules_fetch", mark), "the cached catalog was fetched again"
    assert agent.stop() == 0
    no_problems(centre)

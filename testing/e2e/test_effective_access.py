"""Effective access from the centre's signed plan: an "effective_access" item over one file answers the
verdicts of the principal's operations with its granted mask and the logon groups added for it, one over a
pattern answers a row per file and leaves the files outside the publisher's roots out, and one over
registry keys names the key rights granted, whether they come from inherited entries only, and lists a
missing key; the centre records no problem."""
from testing.centre import docs
from testing.e2e import regstore
from testing.e2e.test_plan import item_lines, no_problems, plan_acks, quick_id, start_registered, win
from testing.e2e.test_tasks import GRANTS

# The agent (SYSTEM, or Authenticated Users when the tests run as another user) reads every file.
AGENT = "(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)"


def item(item_id, principal, source, operations=None):
    it = {"id": item_id, "publisher": "kyv", "pack": "fixtures", "pack_version": 1, "kind": "effective_access",
          "instance_key": "fixture-01", "schedule": {"interval_s": 3600}, "principal": principal, "source": source}
    if operations:
        it["operations"] = operations
    return it


def test_effective_access_items_over_files_and_keys(centre, agent, tmp_path):
    inside, outside = tmp_path / "app", tmp_path / "elsewhere"
    inside.mkdir()
    outside.mkdir()
    for f in (inside / "app.ini", inside / "web.ini", outside / "other.ini"):
        f.write_text("[x]\n")
    (inside / "other.ini").symlink_to(outside / "other.ini")
    (agent.platform / "principals").write_text("S-1-5-21-7-7-7-1001 HOST\\alice user\n"
                                               "S-1-5-21-7-7-7-1010 HOST\\webadmins alias\n")
    (agent.platform / "members").write_text("S-1-5-21-7-7-7-1010 S-1-5-21-7-7-7-1001\n")
    (agent.platform / "security").write_text(
        "%s\tO:BAG:SYD:%s(A;;0x1200a9;;;BU)\n" % (win(inside / "app.ini"), AGENT) +
        "%s\tO:BAG:SYD:%s(A;;FA;;;S-1-5-21-7-7-7-1010)\n" % (win(inside / "web.ini"), AGENT))
    regstore.write_key(agent.platform, "HKLM", "SOFTWARE\\Fixture\\Services\\WebSvc", {},
                       sddl="O:BAG:SYD:(A;ID;KA;;;SY)(A;ID;KR;;;BU)")
    regstore.write_key(agent.platform, "HKLM", "SOFTWARE\\Fixture\\Services\\Worker", {},
                       sddl="O:BAG:SYD:(A;ID;KA;;;SY)(A;;KA;;;BU)")
    centre.set_collection_profile(notify=False, publisher_grants=[
        docs.publisher_grant(centre.pack_key, "kyv", 1, roots=[win(inside)])])
    start_registered(centre, agent)
    agent.wait_log(GRANTS)
    one_id, rows_id, keys_id = quick_id("ea-one"), quick_id("ea-rows"), quick_id("ea-keys")
    centre.set_plan({"schema": "kyv.sensor-plan.v2", "version": 1, "generated_at": "2026-01-01T00:00:00Z",
                     "grant_versions": {"kyv": 1}, "mask_policy_min": "kyv-mask@1",
                     "mask_rules": {"version": 1, "sha256": "0" * 64},
                     "items": [
                         item(one_id, "Users", {"kind": "file", "paths": [win(inside / "app.ini")]}),
                         item(rows_id, "host\\alice", {"kind": "file", "paths": [win(inside / "*.ini")]},
                              ["read", "write", "full"]),
                         item(keys_id, "Users", {"kind": "registry",
                                                 "keys": ["HKLM\\SOFTWARE\\Fixture\\Services\\W*",
                                                          "HKLM\\SOFTWARE\\Fixture\\Gone"]}),
                     ]})
    ack = centre.record.wait_for(lambda r: plan_acks(centre), timeout=30)[0]
    assert ack["status"] == "applied" and not ack.get("rejected"), ack

    one = centre.record.wait_for(lambda r: item_lines(centre, one_id), timeout=60)[0]["body"]
    assert one["source"]["kind"] == "effective_access" and one["status"] == "ok", one
    assert one["subject"] == {"instance_key": "fixture-01", "principal": "Users",
                              "resource": win(inside / "app.ini")}, one["subject"]
    assert one["data"] == {"method": "authz_access_check", "resource": win(inside / "app.ini"),
                           "operations": {"read": "allow", "write": "deny", "execute": "allow", "delete": "deny"},
                           "granted_mask": "0x001200a9", "principal_domain": "BUILTIN",
                           "logon_groups": ["S-1-1-0"]}, one["data"]

    rows = centre.record.wait_for(lambda r: item_lines(centre, rows_id), timeout=60)[0]["body"]
    assert rows["status"] == "partial" and rows["reason_code"] == "permission_boundary", rows
    assert rows["errors"] == ["1 matching files outside the publisher's roots are not listed"], rows["errors"]
    data = rows["data"]
    assert data["matched"] == 3 and data["missing"] == [] and data["paths"] == [win(inside / "*.ini")], data
    got = {r["path"]: r for r in data["rows"]}
    assert set(got) == {win(inside / "app.ini"), win(inside / "web.ini")}, data["rows"]
    # alice holds webadmins (token groups), and Everyone and Authenticated Users are added.
    assert got[win(inside / "web.ini")] == {
        "principal": "host\\alice", "path": win(inside / "web.ini"), "status": "ok",
        "operations": {"read": "allow", "write": "allow", "full": "allow"}, "granted_mask": "0x001f01ff",
        "principal_domain": "HOST", "logon_groups": ["S-1-1-0", "S-1-5-11"]}, got
    # Of app.ini alice reads what Authenticated Users read.
    app = got[win(inside / "app.ini")]
    assert app["operations"] == {"read": "allow", "write": "deny", "full": "deny"}, app
    assert app["granted_mask"] == "0x00120089", app

    keys = centre.record.wait_for(lambda r: item_lines(centre, keys_id), timeout=60)[0]["body"]
    assert keys["status"] == "ok", keys
    assert keys["subject"]["resource"] == "HKLM\\SOFTWARE\\Fixture\\Services\\W*, HKLM\\SOFTWARE\\Fixture\\Gone"
    data = keys["data"]
    assert data["matched"] == 2 and data["missing"] == ["HKLM\\SOFTWARE\\Fixture\\Gone"], data
    assert data["rows"] == [
        {"principal": "Users", "path": "HKLM\\SOFTWARE\\Fixture\\Services\\WebSvc", "status": "ok",
         "rights": ["query_value", "enumerate", "notify", "read_control"], "inherited": True,
         "granted_mask": "0x00020019"},
        {"principal": "Users", "path": "HKLM\\SOFTWARE\\Fixture\\Services\\Worker", "status": "ok",
         "rights": ["full", "query_value", "set_value", "create_subkey", "enumerate", "notify", "create_link",
                    "delete", "read_control", "write_dacl", "write_owner"], "inherited": False,
         "granted_mask": "0x000f003f"}], data["rows"]
    assert agent.stop() == 0
    no_problems(centre)

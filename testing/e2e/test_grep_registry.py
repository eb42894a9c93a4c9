"""Content search and the registry readers from the centre's signed plan: a "file_grep" item over a log
folder lists its matching lines masked and counts them, a "registry" item reports a key's values by type
with the secret one as a placeholder and walks its subkeys, a "registry_acl" item reports the key's owner,
its DACL and, as far as the agent's token may read it, its SACL; a missing key is only that; nothing
planted reaches the centre and the centre records no problem."""
import json
from pathlib import Path

from testing.centre import docs
from testing.e2e import regstore
from testing.e2e.test_plan import item_lines, no_problems, plan_acks, quick_id, start_registered, win
from testing.e2e.test_tasks import GRANTS

APP_KEY = "SOFTWARE\\Fixture\\App"
SDDL = "O:BAG:SYD:P(A;CI;KA;;;SY)(A;CI;KR;;;AU)(D;;0x2;;;WD)S:(AU;SAFA;KW;;;WD)"
PLANTED = ["Plant-Grep-Secret-7731", "Plant-Reg-Secret-5512"]


def security_privilege_enabled() -> bool:
    """Whether a program of this user enables SeSecurityPrivilege: the stand-in's token holds it as
    CAP_AUDIT_CONTROL (capability 30) in the effective set."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("CapEff:"):
            return bool(int(line.split()[1], 16) & (1 << 30))
    return False


def item(item_id, kind, source):
    return {"id": item_id, "publisher": "kyv", "pack": "fixtures", "pack_version": 1, "kind": kind,
            "instance_key": "fixture-01", "schedule": {"interval_s": 3600}, "source": source}


def test_grep_registry_and_registry_acl_items_of_a_signed_plan(centre, agent, tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    (logs / "app.log").write_text("start\nERROR disk full\nok\nERROR login failed password=Plant-Grep-Secret-7731\n")
    (logs / "old.log").write_bytes(b"ERROR in a crlf file\r\nfine\r\n")
    regstore.write_key(agent.platform, "HKLM", APP_KEY, {
        "Version": regstore.sz("4.2"),
        "Port": regstore.dword(8443),
        "DbPassword": regstore.sz("Plant-Reg-Secret-5512"),
        "Blob": regstore.binary(b"\x01\x02\x03"),
    }, sddl=SDDL)
    regstore.write_key(agent.platform, "HKLM", APP_KEY + "\\Plugins\\Alpha", {"Enabled": regstore.dword(1)})
    centre.set_collection_profile(notify=False, publisher_grants=[
        docs.publisher_grant(centre.pack_key, "kyv", 1, roots=[win(logs)])])
    start_registered(centre, agent)
    agent.wait_log(GRANTS)
    grep_id, reg_id, acl_id = quick_id("grep"), quick_id("reg"), quick_id("acl")
    centre.set_plan({"schema": "kyv.sensor-plan.v2", "version": 1, "generated_at": "2026-01-01T00:00:00Z",
                     "grant_versions": {"kyv": 1}, "mask_policy_min": "kyv-mask@1",
                     "mask_rules": {"version": 1, "sha256": "0" * 64},
                     "items": [
                         item(grep_id, "file_grep", {"kind": "file", "paths": [win(logs / "*.log")],
                                                     "pattern": "^ERROR"}),
                         item(reg_id, "registry", {"kind": "registry", "keys": ["HKLM\\" + APP_KEY],
                                                   "recursive": True}),
                         item(acl_id, "registry_acl", {"kind": "registry",
                                                       "keys": ["HKLM\\" + APP_KEY, "HKLM\\SOFTWARE\\Fixture\\Gone"]}),
                     ]})
    ack = centre.record.wait_for(lambda r: plan_acks(centre), timeout=30)[0]
    assert ack["status"] == "applied" and not ack.get("rejected"), ack

    grep = centre.record.wait_for(lambda r: item_lines(centre, grep_id), timeout=60)[0]["body"]
    assert grep["source"]["kind"] == "file_grep" and grep["status"] == "ok", grep
    assert grep["subject"] == {"instance_key": "fixture-01", "path": win(logs / "*.log")}, grep
    data = grep["data"]
    assert data["count"] == 3 and data["present"] is True and data["presence_only"] is False, data
    assert data["missing"] == [], data
    matches = [(m["path"], m["line"], m["text"]) for m in data["matches"]]
    assert matches[0] == (win(logs / "app.log"), 2, "ERROR disk full"), matches
    assert matches[1][:2] == (win(logs / "app.log"), 4) and "***KYV:" in matches[1][2], matches
    assert matches[2] == (win(logs / "old.log"), 1, "ERROR in a crlf file"), matches
    assert [(f["path"], f["status"], f["count"]) for f in data["files"]] == \
        [(win(logs / "app.log"), "ok", 2), (win(logs / "old.log"), "ok", 1)], data["files"]
    assert grep["masked"] and all(s["line"] == 4 for s in grep["masked"]), grep["masked"]

    reg = centre.record.wait_for(lambda r: item_lines(centre, reg_id), timeout=60)[0]["body"]
    assert reg["source"]["kind"] == "registry" and reg["status"] == "ok", reg
    assert reg["subject"] == {"instance_key": "fixture-01", "resource": "HKLM\\" + APP_KEY}, reg
    values = reg["data"]["values"]
    assert values["Version"] == "4.2" and values["Port"] == 8443 and values["Blob"] == "type3:base64:AQID", values
    assert values["DbPassword"].startswith("***KYV:m") and values["Plugins\\Alpha\\Enabled"] == 1, values
    assert reg["data"]["keys"] == [{"key": "HKLM\\" + APP_KEY, "exists": True}] and reg["data"]["exists"] is True

    acl = centre.record.wait_for(lambda r: item_lines(centre, acl_id), timeout=60)[0]["body"]
    assert acl["source"]["kind"] == "registry_acl" and acl["status"] == "ok", acl
    rows = [(r["trustee"], r["type"], r["rights"], r["mask"], r["can_write"]) for r in acl["data"]["acl"]]
    assert rows == [("NT AUTHORITY\\SYSTEM", "allow", "full", "0x000f003f", True),
                    ("NT AUTHORITY\\Authenticated Users", "allow", "query_value|enumerate|notify|read_control",
                     "0x00020019", False),
                    ("Everyone", "deny", "set_value", "0x00000002", False)], rows
    app, gone = acl["data"]["keys"]
    assert gone == {"key": "HKLM\\SOFTWARE\\Fixture\\Gone", "exists": False}, gone
    assert app["key"] == "HKLM\\" + APP_KEY and app["exists"] is True, app
    assert app["owner"] == "BUILTIN\\Administrators", app
    if security_privilege_enabled():
        assert app["audited"] is True and acl["data"]["audited"] is True, acl["data"]
        [audit] = acl["data"]["audit"]
        assert (audit["trustee"], audit["audit_type"], audit["success"], audit["failure"], audit["write_audited"]) == \
            ("Everyone", "both", True, True, True), audit
        assert "errors" not in acl, acl
    else:
        assert app["audited"] == "unknown" and acl["data"]["audit"] == [], acl["data"]
        assert acl["errors"] == ["HKLM\\" + APP_KEY + ": sacl: A required privilege is not held by the client."]

    text = json.dumps(centre.record.events(), default=str)
    assert not [s for s in PLANTED if s in text]
    assert agent.stop() == 0
    no_problems(centre)

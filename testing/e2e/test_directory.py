"""Directory and object audit from the centre's signed plan, over Debian's slapd as the domain's
directory: an "ldap" item reports the entry with its SIDs, GUIDs and decoded descriptor and its secret
attributes as placeholders, and "object_audit" items report the audit lists of a directory object and of a
file; nothing secret reaches the centre, which records no problem."""
from testing.centre import docs
from testing.e2e import regstore
from testing.e2e.test_plan import item_lines, no_problems, plan_acks, quick_id, start_registered, win
from testing.e2e.test_tasks import GRANTS
from testing.slapd.slapd import ADMIN_PASSWORD, DOMAIN_SID, Directory


def item(item_id, kind, source):
    return {"id": item_id, "publisher": "kyv", "pack": "fixtures", "pack_version": 1, "kind": kind,
            "instance_key": "dc-01", "schedule": {"interval_s": 3600}, "source": source}


def test_ldap_and_object_audit_items_over_the_directory(centre, agent, tmp_path):
    directory = Directory(tmp_path / "slapd").start()
    try:
        (agent.platform / "directory").write_text(directory.uri + "\n")
        regstore.write_key(agent.platform, "HKLM", "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                           {"Domain": regstore.sz("corp.example")})
        app = tmp_path / "app"
        app.mkdir()
        (app / "backup.ini").write_text("[x]\n")
        (agent.platform / "security").write_text(
            "%s\tO:BAG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)S:(AU;SAFA;FA;;;WD)\n" % win(app / "backup.ini"))
        centre.set_collection_profile(notify=False, publisher_grants=[
            docs.publisher_grant(centre.pack_key, "kyv", 1, roots=[win(app)])])
        start_registered(centre, agent)
        agent.wait_log(GRANTS)
        ldap_id, dir_id, file_id = quick_id("dir-ldap"), quick_id("dir-audit"), quick_id("file-audit")
        centre.set_plan({"schema": "kyv.sensor-plan.v2", "version": 1, "generated_at": "2026-01-01T00:00:00Z",
                         "grant_versions": {"kyv": 1}, "mask_policy_min": "kyv-mask@1",
                         "mask_rules": {"version": 1, "sha256": "0" * 64},
                         "items": [
                             item(ldap_id, "ldap", {"kind": "ldap", "ldap": {
                                 "base": "CN=Admin,OU=Users,{defaultNC}", "scope": "base", "decode_sd": True,
                                 "attributes": ["cn", "objectSid", "objectGUID", "userPassword",
                                                "nTSecurityDescriptor", "pwdLastSet"]}}),
                             item(dir_id, "object_audit", {"kind": "ldap", "ldap": {"base": "{defaultNC}"}}),
                             item(file_id, "object_audit", {"kind": "file", "paths": [win(app / "*.ini")]}),
                         ]})
        ack = centre.record.wait_for(lambda r: plan_acks(centre), timeout=30)[0]
        assert ack["status"] == "applied" and not ack.get("rejected"), ack

        ldap = centre.record.wait_for(lambda r: item_lines(centre, ldap_id), timeout=60)[0]["body"]
        assert ldap["source"]["kind"] == "ldap" and ldap["status"] == "ok", ldap
        data = ldap["data"]
        assert data["base"] == "CN=Admin,OU=Users,DC=corp,DC=example" and data["count"] == 1, data
        assert data["naming_contexts"]["dc"] == "dc01.corp.example", data
        row = data["rows"][0]
        assert row["attrs"]["objectSid"] == [DOMAIN_SID + "-500"], row
        assert row["attrs"]["pwdLastSet"] == ["133500000000000000"], row
        assert "***KYV:" in row["attrs"]["userPassword"][0], row
        assert "nTSecurityDescriptor" not in row["attrs"], row
        assert row["sd"]["nTSecurityDescriptor"][0]["trustee_sid"] == "S-1-5-32-544", row
        assert ADMIN_PASSWORD not in str(ldap) and ldap["masked"], ldap

        audit = centre.record.wait_for(lambda r: item_lines(centre, dir_id), timeout=60)[0]["body"]
        assert audit["source"]["kind"] == "object_audit" and audit["status"] == "ok", audit
        obj = audit["data"]["objects"][0]
        assert obj["object"] == "DC=corp,DC=example" and obj["kind"] == "directory_object", obj
        assert obj["audited"] is True and audit["data"]["audited"] is True, audit

        files = centre.record.wait_for(lambda r: item_lines(centre, file_id), timeout=60)[0]["body"]
        assert files["status"] == "ok" and files["subject"]["resource"] == win(app / "*.ini"), files
        assert files["data"]["count"] == 1 and files["data"]["audited"] is True, files
        assert files["data"]["objects"][0]["object"] == win(app / "backup.ini"), files
        no_problems(centre)
    finally:
        directory.stop()

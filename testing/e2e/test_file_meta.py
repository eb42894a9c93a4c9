"""File metadata from the centre's signed plan and from a read task: over a folder with a certificate, its
private key, a link to the certificate, a dangling link and a file the agent may open only for its
attributes, the observation names each with its owner, descriptor and type, digests what it may read,
summarises the certificate and the key without their secrets, marks the locked file "access_denied" and
the reading "partial"; a listing item gives one page of the folder with its cursor; a read task of the
metadata item answers the same rows; nothing of the key reaches the centre and the centre records no
problem."""
import json
import os
import subprocess

from testing.e2e.test_plan import item_lines, no_problems, plan_acks, quick_id, start_registered, win
from testing.e2e.test_read_watch import wait_readings
from testing.e2e.test_tasks import GRANTS, ack_of
from testing.centre import docs

# Rights of the locked file for LocalSystem: read-control, attributes and synchronise, not its data.
ATTRIBUTES_ONLY = "O:BAG:BAD:(A;;0x120080;;;SY)"


def site_folder(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(site / "server.key"),
                    "-out", str(site / "server.crt"), "-days", "30", "-subj", "/O=Site/CN=site.example.test",
                    "-addext", "subjectAltName=DNS:site.example.test,IP:192.0.2.10"],
                   check=True, capture_output=True)
    os.symlink(site / "server.crt", site / "current.crt")
    os.symlink("gone.crt", site / "old.crt")
    (site / "locked.txt").write_text("what the agent may not read\n")
    return site


def meta_item(item_id, folder, **source):
    return {"id": item_id, "publisher": "kyv", "pack": "files", "pack_version": 1, "kind": "file_meta",
            "schedule": {"interval_s": 3600},
            "source": dict({"kind": "file", "paths": [win(folder)], "recursive": True}, **source)}


def meta_plan(folder, meta_id, list_id):
    return {"schema": "kyv.sensor-plan.v2", "version": 1, "generated_at": "2026-01-01T00:00:00Z",
            "grant_versions": {"kyv": 1}, "mask_policy_min": "kyv-mask@1",
            "mask_rules": {"version": 1, "sha256": "0" * 64},
            "items": [meta_item(meta_id, folder),
                      meta_item(list_id, folder, recursive=False, list=True, limits={"max_files": 2})]}


def test_file_meta_items_of_a_signed_plan_and_a_read_task(centre, agent, tmp_path):
    site = site_folder(tmp_path)
    # The agent's stand-in keeps stored descriptors in its platform root.
    (agent.platform / "security").write_text(win(site / "locked.txt") + "\t" + ATTRIBUTES_ONLY + "\n")
    centre.set_collection_profile(notify=False, publisher_grants=[
        docs.publisher_grant(centre.pack_key, "kyv", 1, roots=[win(site)])])
    start_registered(centre, agent)
    agent.wait_log(GRANTS)
    meta_id, list_id = quick_id("meta"), quick_id("list")
    centre.set_plan(meta_plan(site, meta_id, list_id))
    ack = centre.record.wait_for(lambda r: plan_acks(centre), timeout=30)[0]
    assert ack["status"] == "applied" and not ack.get("rejected"), ack

    obs = centre.record.wait_for(lambda r: item_lines(centre, meta_id), timeout=60)[0]["body"]
    assert obs["source"]["kind"] == "file_meta", obs
    assert obs["status"] == "partial" and obs["reason_code"] == "access_denied", obs
    assert obs["errors"] == [win(site / "locked.txt") + ": open: Access is denied"], obs
    assert obs["data"] == {"missing": []}, obs
    assert obs["subject"] == {"path": win(site)}, obs
    rows = {f["path"]: f for f in obs["files"]}
    # The link to the certificate comes first in name order: the certificate's row is made through
    # it and keeps the link's target; the dangling link is a row of its own.
    assert list(rows) == [win(site), win(site / "server.crt"), win(site / "locked.txt"), win(site / "old.crt"),
                          win(site / "server.key")], list(rows)
    for f in rows.values():
        assert f["status"] == "ok" and f["requested_as"] == win(site), f
        assert f["metadata"]["owner"] and f["metadata"]["sddl"].startswith("O:"), f
        assert "content" not in f, f

    assert rows[win(site)]["summary"] == {"compressed": False, "encrypted": False, "type": "dir"}
    cert = rows[win(site / "server.crt")]
    s = cert["summary"]
    assert s["link_target"] == win(site / "server.crt"), s
    assert s["kind"] == "certificate" and s["encoding"] == "pem" and s["certificates"] == 1, s
    assert s["subject"] == "CN=site.example.test,O=Site" and s["self_signed"] is True, s
    assert s["sans"] == ["site.example.test", "192.0.2.10"] and s["key_type"] == "rsa" and s["key_bits"] == 2048, s
    assert s["days_left"] in (29, 30) and s["expired"] is False, s
    assert s["digest"].startswith(("sha256:", "hmac:")), s

    locked = rows[win(site / "locked.txt")]
    assert locked["reason_code"] == "access_denied" and locked["bytes"] == 28, locked
    assert locked["summary"] == {"compressed": False, "digest_reason": "access_denied", "encrypted": False,
                                 "type": "file"}, locked
    assert locked["metadata"]["sddl"] == ATTRIBUTES_ONLY, locked
    assert locked["metadata"]["owner"] == "BUILTIN\\Administrators", locked
    assert rows[win(site / "server.key")]["metadata"]["owner"] == "NT AUTHORITY\\SYSTEM"

    dangling = rows[win(site / "old.crt")]
    assert dangling["summary"] == {"link_target": "gone.crt", "type": "symlink"}, dangling
    assert "size" not in dangling["metadata"] and "bytes" not in dangling, dangling

    key = rows[win(site / "server.key")]
    assert key["file_class"] == "summary" and key["summary"]["digest"].startswith("hmac:"), key
    assert {k: key["summary"][k] for k in ("kind", "encoding", "encrypted", "key_type", "key_bits")} == \
        {"kind": "private_key", "encoding": "pem", "encrypted": False, "key_type": "rsa", "key_bits": 2048}, key

    # The listing: one page of two names, with the cursor for the next.
    listing = centre.record.wait_for(lambda r: item_lines(centre, list_id), timeout=60)[0]["body"]
    assert listing["status"] == "partial" and listing["reason_code"] == "quota_exceeded", listing
    assert listing["data"]["listing"] == [{"complete": False, "next_after": "locked.txt", "path": win(site),
                                           "returned": 2, "scanned": 5, "status": "ok"}], listing
    assert listing["read"]["limits"] == [{"kind": "files", "limit": 2, "seen": 5}], listing
    assert [f["summary"]["name"] for f in listing["files"]] == ["current.crt", "locked.txt"], listing
    assert listing["files"][0]["summary"]["link_target"] == win(site / "server.crt"), listing

    # A read task of the metadata item answers with the same rows.
    read = centre.send_task("read", {"item": meta_item("centre-meta", site)})
    assert ack_of(centre, read) == {"task_id": read, "result": "accepted"}
    answer = wait_readings(centre, read, 1)[0]
    assert answer["plan_item"] == "task/" + read and answer["source"]["kind"] == "file_meta", answer
    assert answer["source"]["task_kind"] == "read", answer
    assert answer["status"] == "partial" and answer["files"] == obs["files"], answer

    # Nothing of the private key reached the centre.
    body = [l for l in (site / "server.key").read_text().splitlines() if l and not l.startswith("-----")]
    text = json.dumps(centre.record.events(), default=str)
    assert not [l for l in body if l in text]
    assert agent.stop() == 0
    no_problems(centre)

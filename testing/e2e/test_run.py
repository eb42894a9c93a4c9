"""The README's run: `bash scripts/run` starts the test centre and the agent on the sample server's
configuration files; masked observations arrive in the run folder's received file without any
planted credential, the web shop's folder arrives as file metadata with a summary of its TLS
certificate, the content search lists each credential line masked, the sample registry key arrives
with its values and its access list, the backup file with what the group Users may do with it and
whether it is audited, an
edit of it as a change of the file watch over D:\\Apps and as the config item's next revision,
`status` from another process sees the agent enrolled and connected, the centre records no problem,
and Ctrl-C (SIGINT to the script) ends the script and both processes."""
import json
import os
import shutil
import signal
import subprocess
import threading
import time
import urllib.request
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
SAMPLE = TOP / "testing" / "sample" / "drive-d"

# The fake credentials planted in the sample server's files, by the file's Windows path on D:.
PLANTED = {
    "D:\\Apps\\Webshop\\web.config": ["Sample-Xml-Pw-4821", "Sample-Xml-Token-7730-QpLm"],
    "D:\\Apps\\Webshop\\appsettings.json": ["Sample-Json-Pw-5519", "Sample-Json-ApiKey-3392-ZxWv"],
    "D:\\Apps\\Webshop\\.env": ["Sample-Env-Secret-6604-HjKl"],
    "D:\\Apps\\Inventory\\config.yaml": ["Sample-Yaml-Pw-2287"],
    "D:\\Apps\\Inventory\\inventory.properties": ["Sample-Props-Pw-9145"],
    "D:\\Apps\\Backup\\backup.ini": ["Sample-Ini-Pw-1376"],
}
ITEMS = {"webshop-conf", "inventory-app-config", "backup-config"}
# The sample files that hold no credential: the web shop's TLS certificate, which the file metadata
# item "webshop-tree" summarises.
CERTIFICATE = "D:\\Apps\\Webshop\\tls\\webshop.crt"
# The web shop's access log, which the log reader item "webshop-access" reads, and the token planted in
# a query string of one of its requests.
ACCESS_LOG = "D:\\Apps\\Webshop\\logs\\access.log"
LOG_PLANTED = "Sample-Log-Token-5083-RtYu"
# The sample server's registry key (testing/sample/registry) and the fake credential planted in it.
REGISTRY_KEY = "HKLM\\SOFTWARE\\Sample\\Webshop"
REGISTRY_PLANTED = "Sample-Reg-Pw-8830"
# The file whose effective access for the group Users the item "backup-access" reports.
BACKUP = "D:\\Apps\\Backup\\backup.ini"
# Bounds only a hang: the run is over long before on any machine.
TIMEOUT = 180


def sample_path(win):
    return SAMPLE.joinpath(*win[len("D:\\"):].split("\\"))


def test_every_sample_file_holds_its_planted_credentials():
    on_disk = {p.relative_to(SAMPLE).as_posix() for p in SAMPLE.rglob("*") if p.is_file()}
    assert on_disk == {sample_path(w).relative_to(SAMPLE).as_posix() for w in [*PLANTED, CERTIFICATE, ACCESS_LOG]}
    assert LOG_PLANTED in sample_path(ACCESS_LOG).read_text()
    for win, secrets in PLANTED.items():
        text = sample_path(win).read_text()
        for s in secrets:
            assert s in text, (win, s)
    key = json.loads((TOP / "testing/sample/registry/HKLM/software/sample/webshop/.key").read_text())
    stored = {v["name"]: bytes.fromhex(v["data"]).decode("utf-16-le") for v in key["values"] if v["type"] == 1}
    assert stored["DbPassword"] == REGISTRY_PLANTED + "\0", stored


# A process started with SIGINT ignored passes that on, and a shell cannot trap what it was started
# ignoring: the script gets the default disposition, as from a terminal.
INTERRUPTIBLE = ["/usr/bin/env", "--default-signal=INT"]


def processes_naming(text):
    """Pids of the processes whose command line holds text."""
    out = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            cmd = (d / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            state = (d / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if text in cmd and state != "Z":
            out.append(int(d.name))
    return out


def received(run):
    p = run / "received.jsonl"
    if not p.exists():
        return "", []
    text = p.read_text()
    # A line still being written has no newline yet.
    return text, [json.loads(l) for l in text.splitlines(keepends=True) if l.endswith("\n")]


def wait_for(what, predicate, proc, output):
    end = time.monotonic() + TIMEOUT
    while True:
        got = predicate()
        if got:
            return got
        if proc.poll() is not None:
            raise AssertionError("scripts/run ended (%s) before %s:\n%s" % (proc.returncode, what, "".join(output)))
        if time.monotonic() > end:
            raise AssertionError("no %s within %s s:\n%s" % (what, TIMEOUT, "".join(output[-80:])))
        time.sleep(0.2)


def control(run, path):
    url = json.loads((run / "centre.json").read_text())["control"]
    with urllib.request.urlopen(url + path, timeout=30) as r:
        return json.loads(r.read())


def test_readme_run_delivers_masked_configs_answers_status_and_stops_on_ctrl_c(binary, tmp_path):
    run = tmp_path / "run"
    env = dict(os.environ, HALVARINE_RUN_DIR=str(run), HALVARINE_BUILD_DIR=os.environ["HALVARINE_BUILD_DIR"])
    env.pop("HALVARINE_CENTRE", None)
    env.pop("HALVARINE_PLATFORM_ROOT", None)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    proc = subprocess.Popen([*INTERRUPTIBLE, "bash", "scripts/run"], cwd=TOP, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                            start_new_session=True)
    output = []
    reader = threading.Thread(target=lambda: output.extend(iter(proc.stdout.readline, "")), daemon=True)
    reader.start()
    children = []
    try:
        # Every sample file arrives once with its content masked.
        def all_files():
            _, lines = received(run)
            got = {}
            for obs in lines:
                if obs.get("schema") == "kyv.observation.v2" and obs.get("plan_item") in ITEMS:
                    for f in obs.get("files") or []:
                        got.setdefault(f["path"], (obs, f))
            return got if set(PLANTED) <= set(got) else None

        got = wait_for("observation of every sample file", all_files, proc, output)
        for win, (obs, f) in got.items():
            assert obs["status"] == "ok", obs
            assert obs["masked"], "no summary of a masked secret in %s" % obs["plan_item"]
            assert f["status"] == "ok" and f["content"], (win, f)
        text, _ = received(run)
        for win, secrets in PLANTED.items():
            for s in secrets:
                assert s not in text, (win, s)
        shown = "".join(output)
        assert shown.count("received.jsonl") >= 1, shown

        # The web shop's folder as file metadata: every file and folder once, with its owner and
        # descriptor and no content; the certificate with its summary.
        def webshop_tree():
            for obs in received(run)[1]:
                if obs.get("schema") == "kyv.observation.v2" and obs.get("plan_item") == "webshop-tree":
                    return obs
            return None

        tree = wait_for("file metadata of the web shop's folder", webshop_tree, proc, output)
        assert tree["status"] == "ok" and tree["source"]["kind"] == "file_meta", tree
        assert tree["data"] == {"missing": []}, tree
        rows = {f["path"]: f for f in tree["files"]}
        webshop = "D:\\Apps\\Webshop"
        assert set(rows) == {webshop, webshop + "\\tls", CERTIFICATE, webshop + "\\logs", ACCESS_LOG,
                             *[w for w in PLANTED if w.startswith(webshop + "\\")]}, sorted(rows)
        for path, f in rows.items():
            assert f["status"] == "ok" and f["requested_as"] == webshop and "content" not in f, f
            assert f["metadata"]["owner"] and f["metadata"]["sddl"].startswith("O:"), f
        assert rows[webshop]["summary"]["type"] == "dir"
        cert = rows[CERTIFICATE]["summary"]
        assert cert["kind"] == "certificate" and cert["encoding"] == "pem", cert
        assert cert["subject"] == "CN=shop.example.test,O=Sample Webshop,C=DE", cert
        assert cert["sans"] == ["shop.example.test", "www.shop.example.test"], cert
        assert cert["self_signed"] is True and cert["key_type"] == "ec" and cert["key_bits"] == 256, cert
        assert cert["digest"].startswith(("sha256:", "hmac:")), cert

        def observation_of(item):
            def find():
                for obs in received(run)[1]:
                    if obs.get("schema") == "kyv.observation.v2" and obs.get("plan_item") == item:
                        return obs
                return None
            return find

        # The content search: every line of the sample files that names a credential, listed with
        # the credential masked.
        grep = wait_for("content search of the sample files", observation_of("apps-credentials"), proc, output)
        assert grep["status"] == "ok" and grep["source"]["kind"] == "file_grep", grep
        data = grep["data"]
        assert {m["path"] for m in data["matches"]} == set(PLANTED), data["matches"]
        assert data["count"] == 7 == len(data["matches"]), data
        assert all("***KYV:m" in m["text"] for m in data["matches"]), data["matches"]
        assert {f["path"] for f in data["files"]} == set(PLANTED) and data["missing"] == [], data["files"]

        # The sample server's registry key: its values, the secret one masked, and its subkey; and
        # its owner and access list.
        reg = wait_for("the registry key's values", observation_of("webshop-registry"), proc, output)
        assert reg["status"] == "ok" and reg["source"]["kind"] == "registry", reg
        values = reg["data"]["values"]
        assert values["InstallDir"] == "D:\\Apps\\Webshop" and values["Port"] == 8443, values
        assert values["Payment\\Provider"] == "card-gateway" and values["Payment\\Retries"] == 3, values
        assert values["DbPassword"].startswith("***KYV:m"), values
        acl = wait_for("the registry key's access list", observation_of("webshop-registry-acl"), proc, output)
        assert acl["status"] == "ok" and acl["source"]["kind"] == "registry_acl", acl
        [entry] = acl["data"]["keys"]
        assert entry["key"] == REGISTRY_KEY and entry["owner"] == "BUILTIN\\Administrators", entry
        assert entry["audited"] in (True, "unknown"), entry
        assert [(r["trustee"], r["rights"]) for r in acl["data"]["acl"]] == [
            ("NT AUTHORITY\\SYSTEM", "full"), ("BUILTIN\\Administrators", "full"),
            ("NT AUTHORITY\\Authenticated Users", "query_value|enumerate|notify|read_control")], acl["data"]["acl"]
        assert REGISTRY_PLANTED not in received(run)[0]
        # The same access list through osquery: the plan's osquery item over the extension's table.
        osq = wait_for("the registry key's access list through osquery",
                       observation_of("webshop-registry-acl-osquery"), proc, output)
        assert osq["status"] == "ok" and osq["source"]["kind"] == "osquery", osq
        assert [(r["trustee"], r["rights"]) for r in osq["data"]["rows"]] == [
            (r["trustee"], r["rights"]) for r in acl["data"]["acl"]], osq["data"]

        # The access log: its three requests as parsed records, the token of a query string masked,
        # with the counts by status and the summary.
        log = wait_for("the access log's records", observation_of("webshop-access"), proc, output)
        assert log["status"] == "ok" and log["source"]["kind"] == "log_reader", log
        data = log["data"]
        assert data["format"] == "access" and data["shipped"] == data["matched"] == 3, data
        assert data["parse_failed"] == 0 and data["notes"] == [], data
        query = data["records"][1]["fields"]["url.query"]
        assert query.startswith("user=ann&token=***KYV:m"), query
        assert [r["fields"]["http.response.status_code"] for r in data["records"]] == ["200", "302", "404"], data
        assert data["summary"]["by_status_class"] == {"2xx": 1, "3xx": 1, "4xx": 1}, data["summary"]
        assert data["counters"][0]["name"] == "by_status" and data["counters"][0]["count"] == 3, data["counters"]
        assert LOG_PLANTED not in received(run)[0]

        # What the group Users may do with the backup configuration, by the descriptor the run's
        # platform root stores for it (testing/sample/security).
        access = wait_for("the backup file's effective access", observation_of("backup-access"), proc, output)
        assert access["status"] == "ok" and access["source"]["kind"] == "effective_access", access
        assert access["subject"] == {"principal": "Users", "resource": BACKUP}, access["subject"]
        assert access["data"] == {
            "method": "authz_access_check", "resource": BACKUP,
            "operations": {"read": "allow", "write": "deny", "execute": "allow", "delete": "deny"},
            "granted_mask": "0x001200a9", "principal_domain": "BUILTIN", "logon_groups": ["S-1-1-0"]}, access["data"]

        # Whether the backup configuration is audited, by the audit list of the same descriptor: its
        # writes and deletions, successful or not, by Everyone.
        audit = wait_for("the backup file's audit list", observation_of("backup-audit"), proc, output)
        assert audit["status"] == "ok" and audit["source"]["kind"] == "object_audit", audit
        assert audit["subject"] == {"resource": BACKUP}, audit["subject"]
        assert audit["data"]["count"] == 1 and audit["data"]["audited"] is True, audit["data"]
        backup = audit["data"]["objects"][0]
        assert backup["object"] == BACKUP and backup["kind"] == "file" and backup["exists"] is True, backup
        assert backup["success"] == backup["failure"] == ["delete", "write", "write_attributes"], backup

        # The Application event log, where the agent's own events go: its item opens with an empty
        # window of the channel.
        events = wait_for("the Application log's first window", observation_of("app-events"), proc, output)
        assert events["status"] == "ok" and events["source"]["kind"] == "eventlog", events
        assert events["subject"] == {"channel": "Application"} and events["window"]["from"], events
        assert events["data"]["events"] == [] and events["data"]["summary"]["total"] == 0, events["data"]

        # The password policy, asked of osqueryd (the stand-in) by the agent itself.
        policy = wait_for("the osquery item's rows", observation_of("password-policy"), proc, output)
        assert policy["status"] == "ok" and policy["source"]["kind"] == "osquery", policy
        assert policy["data"]["query"] == "wp:password-policy" and policy["data"]["revision"] >= 1, policy
        assert [(r["minimum_password_length"], r["password_complexity"]) for r in policy["data"]["rows"]] == [
            ("14", "1")], policy["data"]["rows"]

        # An edit of the run's copy of a sample file arrives as the file's next revision, masked.
        edited = run / "drive-d" / "Apps" / "Backup" / "backup.ini"
        with open(edited, "a") as f:
            f.write("\n[mirror]\npassword = Sample-Edited-Pw-3141\n")

        def new_revision():
            for obs in received(run)[1]:
                if obs.get("plan_item") != "backup-config":
                    continue
                for f in obs.get("files") or []:
                    if f["status"] == "ok" and f.get("source_revision", 0) >= 2:
                        return f
            return None

        f = wait_for("new revision of the edited file", new_revision, proc, output)
        assert "[mirror]" in f["content"] and "Sample-Edited-Pw-3141" not in f["content"], f
        # The file watch over D:\Apps reports the edit as a live change, with the file's details.
        def watched_edit():
            for obs in received(run)[1]:
                if obs.get("plan_item") != "apps-watch" or obs["data"].get("reconciliation") is not False:
                    continue
                for c in obs["data"].get("changes") or []:
                    if c["path"] == BACKUP and c["action"] == "modified":
                        return obs, c
            return None

        watch_obs, change = wait_for("the file watch's change of the edited file", watched_edit, proc, output)
        assert watch_obs["status"] == "ok" and watch_obs["source"]["kind"] == "file_watch", watch_obs
        assert change["size"] == edited.stat().st_size and change["owner"], change
        assert "Sample-Edited-Pw-3141" not in received(run)[0]

        # The status, from another process, exactly as the README gives it.
        st = subprocess.run(["bash", "scripts/run", "status", "-json"], cwd=TOP, env=env, capture_output=True,
                            text=True, timeout=60)
        assert st.returncode == 0, st.stdout + st.stderr
        rec = json.loads(st.stdout)
        assert rec["phase"] == "enrolled", rec
        assert rec["device_id"] and rec["connected_since"], rec
        assert rec["channel"] == "websocket", rec
        plain = subprocess.run(["bash", "scripts/run", "status"], cwd=TOP, env=env, capture_output=True, text=True,
                               timeout=60)
        assert plain.returncode == 0 and rec["device_id"] in plain.stdout, plain.stdout + plain.stderr

        # The centre took every message and line without a problem.
        for kind in ("internal_error", "refused"):
            assert not control(run, "/record?kind=" + kind)["events"], kind
        bad = [e["problem"] for e in control(run, "/record?kind=message")["events"] if not e.get("valid", True)]
        assert not bad, bad
        lines = control(run, "/record?kind=observation")["events"]
        assert not [e["line_problem"] for e in lines if e.get("line_problem")]

        # The agent, and the osqueryd it supervises (the stand-in) in the run's data folder.
        agent = processes_naming("-data " + str(run / "data"))
        centre = processes_naming(str(run / "centre"))
        osqueryd = processes_naming("--pidfile=" + str(run / "data"))
        children = agent + centre + osqueryd
        assert len(agent) == 1 and len(centre) == 1 and len(osqueryd) == 1, (agent, centre, osqueryd)
    except BaseException:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        for pid in processes_naming(str(run)):
            os.kill(pid, signal.SIGKILL)
        raise

    proc.send_signal(signal.SIGINT)
    try:
        code = proc.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        for pid in children:
            os.kill(pid, signal.SIGKILL)
        raise AssertionError("scripts/run did not end on SIGINT:\n" + "".join(output[-80:]))
    reader.join(30)
    assert code == 0, "".join(output[-80:])
    assert not processes_naming(str(run)), "a process of the run outlived it"
    log = "".join(output)
    assert 'msg="halvarine-agent stopped"' not in log, log
    # The run makes no warning of its own; the plan's catalog is fetched and applied.
    warned = [l for l in log.splitlines() if " level=WARN " in l or " level=ERROR " in l]
    assert not warned, warned
    assert 'msg="mask catalog applied" version=1' in log, log


def alone_tree(tmp_path):
    """A copy of the run script and what it uses in mode "alone" (setup and the package lists), so that
    the data folder it makes beside them is the test's, not the source tree's."""
    tree = tmp_path / "tree"
    shutil.copytree(TOP / "scripts", tree / "scripts")
    return tree


@pytest.mark.parametrize("value", ["127.0.0.1", ":8443", "127.0.0.1:", "127.0.0.1:port"])
def test_a_centre_variable_that_is_not_host_and_port_is_refused(binary, tmp_path, value):
    tree = alone_tree(tmp_path)
    env = dict(os.environ, HALVARINE_CENTRE=value, HALVARINE_PLATFORM_ROOT=str(tmp_path / "platform"))
    r = subprocess.run(["bash", str(tree / "scripts" / "run")], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 2, r.stdout + r.stderr
    assert "HALVARINE_CENTRE must be HOST:PORT" in r.stderr
    assert not (tree / "data").exists()


def test_the_agent_alone_against_a_centre_named_by_the_variable(binary, centre, tmp_path):
    tree = alone_tree(tmp_path)
    port = centre.addresses[0].rsplit(":", 1)[1]
    env = dict(os.environ, HALVARINE_CENTRE="127.0.0.1:" + port, HALVARINE_PLATFORM_ROOT=str(tmp_path / "platform"))
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    proc = subprocess.Popen([*INTERRUPTIBLE, "bash", str(tree / "scripts" / "run"), "-fingerprint", centre.pin], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", start_new_session=True)
    output = []
    reader = threading.Thread(target=lambda: output.extend(iter(proc.stdout.readline, "")), daemon=True)
    reader.start()
    try:
        centre.wait_session(timeout=TIMEOUT)
    except BaseException:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        raise AssertionError("no session of the agent:\n" + "".join(output[-60:]))
    conf = (tree / "data" / "agent.conf").read_text()
    settings = {l.split("=", 1)[0].strip(): l.split("=", 1)[1].strip() for l in conf.splitlines()
                if "=" in l and not l.lstrip().startswith("#")}
    assert settings.get("server") == "127.0.0.1" and settings.get("port") == port, conf
    assert settings.get("fingerprint") == centre.pin, conf
    # The agent is the script itself by now: SIGINT stops it cleanly.
    proc.send_signal(signal.SIGINT)
    try:
        assert proc.wait(TIMEOUT) == 0, "".join(output[-60:])
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
    reader.join(30)

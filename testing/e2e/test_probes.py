"""Probe items of the centre's signed plan: a PowerShell cmdlet probe answered by the stand-in
powershell.exe in the system folder, the version of a running nginx both read out of its program
and asked of the program itself (started from its open file under a reduced token once its digest
is trusted), and Tomcat's version read out of Debian's catalina.jar. Each gives one observation of
source kind "probe" with masked rows or text; a plan that only bumps the pack version runs the items
again with the same revisions; three slow probes at probe_concurrency 2 never run three at once;
wevtutil gl and w32tm answer as rows, and a cmdlet the host lacks or a file that is not there end
"not_found" with PowerShell's error. The centre records no problem."""
import hashlib
import json

from testing.centre import docs
from testing.e2e.test_plan import item_lines, no_problems, plan_acks, quick_id, start_registered, win
from testing.e2e.test_tasks import GRANTS
from testing.fakes import install
from testing.weblogs.nginx import NGINX, Nginx

CATALINA = "/usr/share/tomcat10/lib/catalina.jar"
SHARES = ("\r\n\r\nName        : Finance\r\nPath        : D:\\Shares\\Finance\r\n"
          "Description : Team share, kept on the\r\n              second volume\r\n"
          "Remark      : ConnectionString=Server=db1;User ID=app;Password=Winter2026!\r\n\r\n"
          "Name        : IPC$\r\nPath        :\r\nDescription : Remote IPC\r\n\r\n\r\n")
SECRET = "Winter2026!"


def system_drive(agent, tmp_path):
    """W: holds the system folder (SystemRoot W:\\Windows) where the stand-ins are installed; C: stays
    the host's root."""
    root = tmp_path / "w"
    (root / "Windows" / "System32").mkdir(parents=True)
    (agent.platform / "volumes").write_text("C: /\nW: %s\n" % root)
    agent.environ["SystemRoot"] = "W:\\Windows"
    return root


def probe_item(item_id, probe_id, params=None, pack_version=1, **source):
    return {"id": item_id, "publisher": "kyv", "pack": "probes", "pack_version": pack_version, "kind": "probe",
            "instance_key": item_id + "-host", "schedule": {"interval_s": 3600},
            "source": dict({"kind": "probe", "probe_id": probe_id, "params": params or {}}, **source)}


def probe_plan(version, items):
    return {"schema": "kyv.sensor-plan.v2", "version": version, "generated_at": "2026-01-01T00:00:00Z",
            "grant_versions": {"kyv": 1}, "mask_policy_min": "kyv-mask@1",
            "mask_rules": {"version": 1, "sha256": "0" * 64}, "items": items}


def full_lines(centre, item_id):
    return [e["body"] for e in item_lines(centre, item_id) if e["body"].get("schema") == "kyv.observation.v2"]


def test_cmdlet_version_and_tomcat_probes_give_masked_rows_and_stable_revisions(centre, agent, tmp_path):
    drive = system_drive(agent, tmp_path)
    ps = install.install(drive, "powershell.exe", {
        "scripts": {"Get-SmbShare | Format-List *": {"stdout": SHARES}}, "log": str(tmp_path / "ps.log")})
    # The trust stand-in accepts nginx's program by its digest.
    (agent.platform / "trusted").write_text(hashlib.sha256(open(NGINX, "rb").read()).hexdigest() + "\n")
    nginx = Nginx(tmp_path / "nginx", {"combined": None})
    try:
        # Debian's catalina.jar is a link into /usr/share/java: the path and its final path are both held
        # to the roots.
        centre.set_collection_profile(notify=False, publisher_grants=[
            docs.publisher_grant(centre.pack_key, "kyv", 1, roots=["C:\\usr\\share\\tomcat10", "C:\\usr\\share\\java"])])
        start_registered(centre, agent)
        agent.wait_log(GRANTS)
        ids = {k: quick_id(k) for k in ("shares", "nginxrun", "nginxscan", "tomcat")}

        def items(pack_version):
            return [
                probe_item(ids["shares"], "win.cmdlet_settings", {"cmdlet": "Get-SmbShare"}, pack_version),
                probe_item(ids["nginxrun"], "bin.version", {"flag": "-v", "stream": "stderr"}, pack_version,
                           process_path=win(NGINX)),
                probe_item(ids["nginxscan"], "bin.version", {"version_string": "nginx"}, pack_version,
                           process_path=win(NGINX)),
                probe_item(ids["tomcat"], "bin.tomcat_server_info", {"path": "C:/usr/share/tomcat10/lib/catalina.jar"},
                           pack_version),
            ]

        centre.set_plan(probe_plan(1, items(1)))
        ack = centre.record.wait_for(lambda r: plan_acks(centre), timeout=30)[0]
        assert ack["status"] == "applied" and not ack.get("rejected"), ack
        first = {k: centre.record.wait_for(lambda r, i=i: full_lines(centre, i), timeout=60)[0] for k, i in ids.items()}
        for k, obs in first.items():
            assert obs["source"]["kind"] == "probe" and obs["status"] == "ok", (k, obs.get("reason_code"), obs.get("errors"))
            assert obs["subject"] == {"instance_key": ids[k] + "-host"}, obs
            assert obs["confirmed_at"] == obs["collected_at"], obs

        shares = first["shares"]
        assert shares["source"]["probe_id"] == "win.cmdlet_settings"
        rows = shares["data"]["rows"]
        assert [r["Name"] for r in rows] == ["Finance", "IPC$"], rows
        assert rows[0]["Description"] == "Team share, kept on the second volume", rows
        assert rows[0]["Path"] == "D:\\Shares\\Finance" and "Path" not in rows[1], rows
        assert SECRET not in rows[0]["Remark"] and shares["masked"], shares
        assert shares["data"]["exit_code"] == 0 and shares["data"]["revision"] >= 1, shares
        # The stand-in was run with the probes' form, the command text behind the output preamble.
        runs = install.runs(tmp_path / "ps.log")
        assert runs and runs[0][:3] == ["-NoProfile", "-NonInteractive", "-Command"], runs
        assert runs[0][3].endswith("; Get-SmbShare | Format-List *"), runs

        run = first["nginxrun"]["data"]
        assert run["stdout"].startswith("nginx version: nginx/") and run["exit_code"] == 0, run
        scan = first["nginxscan"]["data"]
        assert scan["stdout"] == run["stdout"].strip(), (scan, run)
        assert scan["version_source"] == "file" and scan["package"] == "" and scan["package_version"] == "", scan

        tomcat = first["tomcat"]["data"]
        assert tomcat["path"].startswith("C:\\usr\\share\\java\\tomcat10-catalina-"), tomcat
        assert tomcat["rows"][0]["server.info"].startswith("Apache Tomcat/10.1."), tomcat
        assert tomcat["exit_code"] == 0, tomcat

        # The same items again (only the pack version moves): the same revisions and change times.
        centre.set_plan(probe_plan(2, items(2)))
        for k, i in ids.items():
            seen = centre.record.wait_for(lambda r, i=i: item_lines(centre, i)[1:], timeout=60)[0]["body"]
            if seen.get("schema") == "kyv.observation.v2":
                assert seen["data"]["revision"] == first[k]["data"]["revision"], (k, seen)
                assert seen["data"]["changed_at"] == first[k]["data"]["changed_at"], (k, seen)

        text = json.dumps(centre.record.events(), default=str)
        assert SECRET not in text
        assert agent.stop() == 0
    finally:
        nginx.stop()
    no_problems(centre)


def test_a_third_slow_probe_waits_for_a_slot(centre, agent, tmp_path):
    drive = system_drive(agent, tmp_path)
    record = tmp_path / "runs.txt"
    cmdlets = ["Get-VMHost", "Get-VMSwitch", "Get-Printer"]
    install.install(drive, "powershell.exe", {"scripts": {
        c + " | Format-List *": {"stdout": "Name : %s\r\n" % c, "sleep": 2, "record": str(record)} for c in cmdlets}})
    agent.configure(centre, probe_concurrency=2)
    centre.set_collection_profile(notify=False, publisher_grants=[docs.publisher_grant(centre.pack_key, "kyv", 1)])
    agent.start()
    agent.wait_log(r'msg="registered on the agent channel"')
    agent.wait_log(GRANTS)
    ids = [quick_id("slow%d" % n) for n in range(3)]
    centre.set_plan(probe_plan(1, [probe_item(i, "win.cmdlet_settings", {"cmdlet": c}) for i, c in zip(ids, cmdlets)]))
    obs = [centre.record.wait_for(lambda r, i=i: full_lines(centre, i), timeout=90)[0] for i in ids]
    assert [o["status"] for o in obs] == ["ok"] * 3, obs
    # Each run recorded its start and end; never three at once, so one started after another ended.
    spans = {}
    for line in record.read_text().splitlines():
        what, name, at = line.split()
        spans.setdefault(name, {})[what] = float(at)
    assert len(spans) == 3, spans
    events = sorted([(s["start"], 1) for s in spans.values()] + [(s["end"], -1) for s in spans.values()])
    running = most = 0
    for _, step in events:
        running += step
        most = max(most, running)
    assert most == 2, spans
    last = max(spans.values(), key=lambda s: s["start"])
    assert last["start"] >= min(s["end"] for s in spans.values() if s is not last), spans
    assert agent.stop() == 0
    no_problems(centre)


def test_system_programs_and_failing_cmdlets(centre, agent, tmp_path):
    drive = system_drive(agent, tmp_path)
    missing = "(Get-Item -LiteralPath 'C:\\Apps\\gone.dll').VersionInfo | Format-List *"
    install.install(drive, "powershell.exe", {"scripts": {missing: {
        "stderr": "Get-Item : Cannot find path 'C:\\Apps\\gone.dll' because it does not exist.\r\n"
                  "    + FullyQualifiedErrorId : PathNotFound,Microsoft.PowerShell.Commands.GetItemCommand"
                  " ItemNotFoundException\r\n"}}})
    install.install(drive, "wevtutil.exe")
    install.install(drive, "w32tm.exe")
    centre.set_collection_profile(notify=False, publisher_grants=[
        docs.publisher_grant(centre.pack_key, "kyv", 1, roots=["C:\\Apps"])])
    start_registered(centre, agent)
    agent.wait_log(GRANTS)
    ids = {k: quick_id(k) for k in ("gl", "time", "novm", "gone")}
    centre.set_plan(probe_plan(1, [
        probe_item(ids["gl"], "win.wevtutil_gl", {"channel": "Security"}),
        probe_item(ids["time"], "win.w32tm_status"),
        probe_item(ids["novm"], "win.cmdlet_settings", {"cmdlet": "Get-VM"}),
        probe_item(ids["gone"], "win.file_version", {"path": "C:\\Apps\\gone.dll"}),
    ]))
    obs = {k: centre.record.wait_for(lambda r, i=i: full_lines(centre, i), timeout=60)[0] for k, i in ids.items()}
    gl = obs["gl"]
    assert gl["status"] == "ok", gl
    assert gl["data"]["rows"][0]["logging.maxSize"] == "134217728", gl
    assert gl["data"]["rows"][0]["name"] == "Security", gl
    tm = obs["time"]
    assert tm["status"] == "ok" and tm["data"]["rows"][0]["Source"] == "dc01.example.local", tm
    # A cmdlet the host does not have, and a file that is not there: both "not_found", with
    # PowerShell's error text.
    novm = obs["novm"]
    assert (novm["status"], novm["reason_code"]) == ("error", "not_found"), novm
    assert "CommandNotFoundException" in novm["errors"][0] and novm["data"]["exit_code"] == 1, novm
    gone = obs["gone"]
    assert (gone["status"], gone["reason_code"]) == ("error", "not_found"), gone
    assert "ItemNotFoundException" in gone["errors"][0] and gone["data"]["rows"] == [], gone
    assert agent.stop() == 0
    no_problems(centre)

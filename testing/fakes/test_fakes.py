"""The stand-in programs answer as the agent's readers expect, from their installed system paths."""
import runpy
import subprocess

import pytest

from testing.fakes import install

AUDIT_ARGS = ["/get", "/category:*", "/r"]
COMMANDS = runpy.run_path(str(install.FAKES / "powershell.exe"))["COMMANDS"]
DEFENDER = next(text for text, (name, _) in COMMANDS.items() if name == "Get-MpComputerStatus")
PS_ARGS = ["-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"]


def run(path, args):
    return subprocess.run([str(path), *args], capture_output=True, timeout=10)


@pytest.mark.parametrize("config,exit_code,starts,check", [
    ({}, 0, b"Machine Name,", lambda out: b"{0CCE9215-69AE-11D9-BED3-505054503030},Success and Failure" in out),
    ({"mode": "bom"}, 0, b"\xef\xbb\xbfMachine Name,", lambda out: True),
    ({"mode": "lower"}, 0, b"Machine Name,", lambda out: b"{0cce9215-69ae-11d9-bed3-505054503030}" in out),
    ({"mode": "quote"}, 0, b"Machine Name,", lambda out: b'"Broken "quote' in out),
    ({"mode": "fail", "exit": 1, "stderr": "denied"}, 1, b"", lambda out: out == b""),
    ({"header": False, "rows": [["A, b", "{X}", "Success"]]}, 0, b"HOST,System,\"A, b\",{X},Success,", lambda out: True),
])
def test_auditpol_modes(tmp_path, config, exit_code, starts, check):
    exe = install.install(tmp_path, "auditpol.exe", config)
    assert exe == tmp_path / "Windows" / "System32" / "auditpol.exe"
    r = run(exe, AUDIT_ARGS)
    assert r.returncode == exit_code
    assert r.stdout.startswith(starts) and check(r.stdout)
    assert r.stderr.decode() == config.get("stderr", "")


def test_auditpol_checks_arguments_and_logs(tmp_path):
    log = tmp_path / "runs.log"
    exe = install.install(tmp_path, "auditpol.exe", {"log": str(log)})
    assert run(exe, ["/get", "/category:*"]).returncode == 87
    assert run(exe, AUDIT_ARGS).returncode == 0
    assert install.runs(log) == [["/get", "/category:*"], AUDIT_ARGS]


def test_auditpol_hang_is_killed(tmp_path):
    exe = install.install(tmp_path, "auditpol.exe", {"mode": "hang"})
    with pytest.raises(subprocess.TimeoutExpired):
        subprocess.run([str(exe), *AUDIT_ARGS], capture_output=True, timeout=1)


@pytest.mark.parametrize("args,answers,exit_code,stdout,stderr_has", [
    (PS_ARGS + [DEFENDER], {"Get-MpComputerStatus": {"stdout": "{}", "exit": 0}}, 0, b"{}", ""),
    (PS_ARGS + [DEFENDER], {}, 1, b"", "0x800106ba"),
    (PS_ARGS + [DEFENDER], {"*": {"stderr": "boom", "exit": 3}}, 3, b"", "boom"),
    (PS_ARGS + ["Get-Process"], {"*": {"stdout": "x"}}, 1, b"", "not recognized"),
    (PS_ARGS[:-1] + [DEFENDER], {}, 1, b"", "unexpected command line"),
    (["-NoProfile", DEFENDER], {}, 1, b"", "unexpected command line"),
])
def test_powershell_answers(tmp_path, args, answers, exit_code, stdout, stderr_has):
    exe = install.install(tmp_path, "powershell.exe", {"answers": answers})
    assert exe == tmp_path / "Windows" / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe"
    r = run(exe, args)
    assert (r.returncode, r.stdout) == (exit_code, stdout)
    assert stderr_has in r.stderr.decode()


def test_powershell_hang_is_killed(tmp_path):
    exe = install.install(tmp_path, "powershell.exe", {"answers": {"*": {"hang": True}}})
    with pytest.raises(subprocess.TimeoutExpired):
        subprocess.run([str(exe), *PS_ARGS, DEFENDER], capture_output=True, timeout=1)


PROBE_ARGS = ["-NoProfile", "-NonInteractive", "-Command"]
PREAMBLE = runpy.run_path(str(install.FAKES / "powershell.exe"))["PREAMBLE"]
SHARES = "\r\nName : C$\r\nPath : C:\\\r\n\r\n"


@pytest.mark.parametrize("text,scripts,exit_code,stdout,stderr_has", [
    (PREAMBLE + "Get-SmbShare | Format-List *", {"Get-SmbShare | Format-List *": {"stdout": SHARES}}, 0,
     SHARES.encode(), ""),
    (PREAMBLE + "Get-Item 'x' | Format-List *",
     {"Get-Item 'x' | Format-List *": {"stderr": "ItemNotFoundException", "exit": 1}}, 1, b"", "ItemNotFoundException"),
    (PREAMBLE + "Get-Nothing | Format-List *", {}, 1, b"", "CommandNotFoundException"),
    ("Get-SmbShare | Format-List *", {"Get-SmbShare | Format-List *": {"stdout": SHARES}}, 1, b"", "preamble"),
])
def test_powershell_probe_form(tmp_path, text, scripts, exit_code, stdout, stderr_has):
    log = tmp_path / "runs.log"
    exe = install.install(tmp_path, "powershell.exe", {"scripts": scripts, "log": str(log)})
    r = run(exe, PROBE_ARGS + [text])
    assert r.returncode == exit_code
    assert r.stdout == stdout
    assert stderr_has in r.stderr.decode()
    assert install.runs(log) == [PROBE_ARGS + [text]]


def test_w32tm_status(tmp_path):
    exe = install.install(tmp_path, "w32tm.exe")
    assert exe == tmp_path / "Windows" / "System32" / "w32tm.exe"
    r = run(exe, ["/query", "/status"])
    assert r.returncode == 0 and b"Source: dc01.example.local\r\n" in r.stdout
    assert run(exe, ["/resync"]).returncode != 0
    install.configure(exe, {"status": {"stderr": "The service has not been started. (0x80070426)", "exit": 1}})
    r = run(exe, ["/query", "/status"])
    assert r.returncode == 1 and b"0x80070426" in r.stderr


def test_wevtutil_gl(tmp_path):
    log = tmp_path / "runs.log"
    exe = install.install(tmp_path, "wevtutil.exe", {"log": str(log), "gl": {
        "Microsoft-Windows-PowerShell/Operational": {"stdout": "name: Microsoft-Windows-PowerShell/Operational\r\n"
                                                               "enabled: false\r\n"}}})
    assert exe == tmp_path / "Windows" / "System32" / "wevtutil.exe"
    r = run(exe, ["gl", "Security"])
    assert r.returncode == 0 and b"name: Security\r\n" in r.stdout and b"  maxSize: 134217728\r\n" in r.stdout
    r = run(exe, ["gl", "Microsoft-Windows-PowerShell/Operational"])
    assert r.returncode == 0 and r.stdout.endswith(b"enabled: false\r\n")
    r = run(exe, ["gl", "No-Such-Channel"])
    assert r.returncode != 0 and b"could not be found" in r.stderr
    assert run(exe, ["gl"]).returncode == 87
    assert install.runs(log)[0] == ["gl", "Security"]

"""The data folder named as a Windows path, or not named at all (the default C:\\ProgramData\\KYV\\Agent),
is one folder on the host through the platform's drive map: the agent enrols there, `status`,
`set-server`, `reenroll` and `uninstalling` find it, and nothing lands in the working folder."""
import json

import pytest

from testing.e2e.agentrun import AgentRun, device_of, port_of

STARTED = r'msg="halvarine-agent starting"'


def forms():
    # (name, how the program is told the folder, ProgramData, the folder under the drive map)
    return [
        ("default folder", [], None, ("c", "ProgramData/KYV/Agent")),
        ("windows form", ["-data", r"D:\Shared Data\KYV\Agent"], r"D:\Shared Data", ("d", "Shared Data/KYV/Agent")),
    ]


@pytest.mark.parametrize("name,data_args,program_data,where", forms(), ids=[f[0] for f in forms()])
def test_one_data_folder_through_the_drive_map(binary, centre, tmp_path, name, data_args, program_data, where):
    drives = {"c": tmp_path / "c", "d": tmp_path / "d"}
    for d in drives.values():
        d.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    # An empty ProgramData counts as unset: the default folder is then C:\ProgramData\KYV\Agent.
    agent = AgentRun(binary, tmp_path / "agent", data=drives[where[0]] / where[1], data_args=data_args, cwd=work,
                     mkdirs=False, environ={"ProgramData": program_data or ""})
    (agent.platform / "volumes").write_text(f"C: {drives['c']}\nD: {drives['d']}\n")
    try:
        pin_args = ["-port", port_of(centre), "-fingerprint", centre.pin]
        r = agent.command("set-server", "127.0.0.1", *pin_args, *data_args)
        assert r.returncode == 0, r.stdout + r.stderr
        assert (agent.data / "agent.conf").is_file(), r.stdout

        agent.start()
        first = agent.wait_log(STARTED)
        devices = list((agent.data / "devices").glob("*.json"))
        assert len(devices) == 1, sorted(p.name for p in agent.data.iterdir())
        agent.wait_log(r'msg="registered on the agent channel"')
        for f in ("node.json", "envelope.key", "selected.json", "profiles"):
            assert (agent.data / f).exists(), f
        r = agent.status("-json")
        assert r.returncode == 0, r.stdout + r.stderr
        assert json.loads(r.stdout)["device_id"] == device_of(first)
        assert agent.stop() == 0

        # A new enrolment asked for: prepared in the same folder, carried out at the next start.
        r = agent.command("reenroll", "127.0.0.1", *pin_args, "-no-restart", *data_args)
        assert r.returncode == 0, r.stdout + r.stderr
        assert (agent.data / "reenrol.pending").is_file()
        mark = agent.mark()
        agent.start()
        agent.wait_log(r"old enrolment and its queued data removed", since=mark)
        again = agent.wait_log(STARTED, since=mark)
        assert device_of(again) != device_of(first)
        assert len(centre.record.events("enrolment")) == 2
        agent.wait_log(r'msg="registered on the agent channel"', since=mark)
        assert agent.stop() == 0

        # `uninstalling` has no -data: it finds the default folder, which ProgramData names.
        r = agent.command("uninstalling")
        assert r.returncode == 0, r.stdout + r.stderr
        assert "server told: agent uninstalled" in r.stdout, r.stdout + r.stderr
        assert centre.record.events("goodbye", accepted=True)

        # Nothing of the agent's own lands in the working folder (no folder named "C:\...").
        assert list(work.iterdir()) == []
    finally:
        agent.stop()

"""`status` against the running agent: the labelled lines, the JSON record, the record during an
enrolment that waits for approval, and the refusal of a caller that is not an administrator."""
import pytest

from testing.e2e.agentrun import device_of

STARTED = r'msg="halvarine-agent starting"'


def test_status_lines_and_json_of_an_enrolled_agent(centre, agent):
    agent.configure(centre)
    agent.start()
    device = device_of(agent.wait_log(STARTED))

    r = agent.status()
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("KYV Halvarine Server Agent ")
    version = lines[0].rsplit(" ", 1)[1]
    want = {
        "state": "enrolled",
        "settings file": str(agent.data / "agent.conf"),
        "server": centre.addresses[0],
        "proxy": "none",
        "device": f"{device}  tenant {centre.tenant_id}",
        "queued locally": "0 KB in 0 segment(s)",
        "reuse key": "none",
    }
    shown = {}
    for line in lines[1:]:
        label, _, value = line.strip().partition(":")
        shown[label] = value.strip()
    for label, value in want.items():
        assert shown.get(label) == value, (label, r.stdout)
    # The order of the labelled lines is fixed.
    order = [l.strip().split(":")[0] for l in lines[1:]]
    fixed = ["state", "settings file", "server", "proxy", "device", "channel", "last data sent",
             "queued locally", "profile version", "reuse key", "osquery", "uptime"]
    assert [l for l in order if l in fixed] == fixed, r.stdout

    rec = agent.status_json()
    assert rec["version"] == version
    assert rec["phase"] == "enrolled"
    assert rec["device_id"] == device
    assert rec["tenant_id"] == centre.tenant_id
    assert rec["server"] == centre.addresses[0]
    assert rec["config_file"] == str(agent.data / "agent.conf")
    # Members present even when zero, false or empty; the others absent when empty.
    for key in ("spool_bytes", "spool_segments", "profile_version", "reuse_key_version", "osquery_running",
                "uptime_s", "proxy", "data_dir", "config_file", "clock_skew_s", "clock_known"):
        assert key in rec, key
    for key in ("detail", "last_error", "config_problem", "notice", "monitoring_accounts", "why"):
        assert key not in rec, (key, rec)
    keys = list(rec)
    assert keys[:5] == ["version", "phase", "server", "device_id", "tenant_id"], keys
    assert keys.index("reuse_key_version") < keys.index("uptime_s") < keys.index("clock_known")


def test_status_answers_while_the_enrolment_waits_for_approval(make_centre, agent):
    c = make_centre(approval="manual")
    agent.configure(c)
    agent.start()
    c.wait_device("pending")
    rec = agent.wait_status(lambda r: r["phase"] == "pending")
    assert rec["why"] == (f"Enrolment sent to {rec['server']}; a KYV administrator has to approve this server there")
    r = agent.status()
    assert r.returncode == 0
    assert "  state:            waiting for administrator approval\n" in r.stdout
    assert f"  why:              {rec['why']}\n" in r.stdout


def refused_lines(agent, first):
    return [first,
            "It is not running, or this command was not started as an administrator (Linux, macOS: sudo).",
            f"Settings file: {agent.data / 'agent.conf'}",
            "For a full check run: halvarine-agent diagnose"]


@pytest.mark.parametrize("running", [True, False], ids=["agent running", "no agent"])
def test_status_refused_to_a_caller_that_is_not_an_administrator(centre, agent, running):
    agent.open_to_others()
    if running:
        agent.configure(centre)
        agent.start()
        agent.wait_log(STARTED)
        assert agent.status().returncode == 0
    r = agent.status(as_nobody=True)
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stdout == ""
    err = r.stderr.splitlines()
    assert len(err) == 4, r.stderr
    assert err[0].startswith("The agent service does not answer: ")
    if running:
        # The pipe's access list refused the caller; the socket itself was reachable.
        assert "Access is denied" in err[0], err[0]
    assert err == refused_lines(agent, err[0])
    # As root the same command without an agent fails the same way.
    if not running:
        r = agent.status()
        assert r.returncode == 1 and r.stderr.splitlines()[1:] == refused_lines(agent, "")[1:]


def test_status_wrong_flag(agent):
    r = agent.status("-nosuch")
    assert r.returncode == 2
    assert "-json" in r.stderr

"""agent.conf edited while the agent runs: another port of the same centre keeps the identity,
another centre asks for a new enrolment and a restart, a changed proxy applies at once, an address
that does not answer leaves a notice, an unusable file leaves the settings in force, and a change
of a key that is not a connection key restarts the agent."""
import json
import socket

from testing.e2e.agentrun import device_of, port_of

STARTED = r'msg="halvarine-agent starting"'


def start_enrolled(agent, centre):
    agent.configure(centre)
    agent.start()
    return device_of(agent.wait_log(STARTED))


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_another_port_of_the_same_centre_keeps_the_identity(make_centre, agent):
    c = make_centre(listeners=2)
    device = start_enrolled(agent, c)
    mark = agent.mark()
    agent.set_settings(port=port_of(c, 1))
    agent.wait_log(r'msg="agent.conf changed" server=https://127.0.0.1:%s' % port_of(c, 1), since=mark)
    agent.wait_log(r'msg="set-server: address changed; identity kept" server=%s' % c.addresses[1], since=mark)
    rec = agent.wait_status(lambda r: r["server"] == c.addresses[1])
    assert rec["device_id"] == device and rec["phase"] == "enrolled"
    assert "notice" not in rec
    conn = json.loads((agent.data / "conn.json").read_text())
    assert conn["applied"].startswith(c.addresses[1] + "|"), conn
    assert agent.proc.poll() is None
    assert len(c.record.events("enrolment")) == 1
    assert not [l for l in agent.log()[mark:] if "restarting the agent" in l]


def test_a_port_changed_while_stopped_is_taken_at_start(make_centre, agent):
    c = make_centre(listeners=2)
    device = start_enrolled(agent, c)
    assert agent.stop() == 0
    agent.set_settings(port=port_of(c, 1))
    mark = agent.mark()
    agent.start()
    agent.wait_log(r'msg="set-server: address changed; identity kept" server=%s' % c.addresses[1], since=mark)
    assert device_of(agent.wait_log(STARTED, since=mark)) == device
    assert agent.status_json()["server"] == c.addresses[1]
    assert len(c.record.events("enrolment")) == 1


def test_another_centre_asks_for_a_new_enrolment_and_restarts(centre, make_centre, agent):
    old = start_enrolled(agent, centre)
    other = make_centre()
    mark = agent.mark()
    agent.set_settings(port=port_of(other), fingerprint=other.pin)
    agent.wait_log(r'msg="agent.conf names another KYV; enrolling there" server=%s' % other.addresses[0], since=mark)
    agent.wait_log(r'msg="restarting the agent" why="agent.conf names another KYV"', since=mark)
    assert agent.wait_exit() != 0
    assert (agent.data / "reenrol.pending").exists()

    mark = agent.mark()
    agent.start()
    new = device_of(agent.wait_log(STARTED, since=mark))
    assert new != old
    assert not (agent.data / "reenrol.pending").exists()
    assert len(other.record.events("enrolment")) == 1
    assert len(centre.record.events("enrolment")) == 1
    rec = agent.status_json()
    assert rec["server"] == other.addresses[0] and rec["tenant_id"] == other.tenant_id
    conn = json.loads((agent.data / "conn.json").read_text())
    assert conn["applied"].startswith(other.addresses[0] + "|"), conn


def test_changes_that_keep_the_agent_running(centre, agent):
    start_enrolled(agent, centre)
    # (settings to write, what the status then shows)
    cases = [
        ({"proxy": "http://10.255.255.1:3128"}, lambda r: r["proxy"] == "http://10.255.255.1:3128 (config)"),
        ({"bogus_key": "1"}, lambda r: r.get("config_problem", "").endswith(
            'unknown setting "bogus_key"; the settings in use are unchanged')),
        ({"bogus_key": None, "port": str(closed_port())}, lambda r: r.get("notice", "").startswith(
            "agent.conf asks for https://127.0.0.1:") and "Still talking to " + centre.addresses[0] in r["notice"]),
        ({"port": port_of(centre)}, lambda r: "notice" not in r and "config_problem" not in r),
    ]
    for keys, shows in cases:
        agent.set_settings(**keys)
        rec = agent.wait_status(shows)
        assert rec["server"] == centre.addresses[0], (keys, rec)
        assert agent.proc.poll() is None, keys
    log = "\n".join(agent.log())
    assert log.count('msg="agent.conf changed but cannot be used; keeping the settings in force"') == 1
    assert log.count('msg="server address change failed; keeping the address in use"') >= 1
    assert "restarting the agent" not in log


def test_a_change_of_another_key_restarts_the_agent(centre, agent):
    start_enrolled(agent, centre)
    mark = agent.mark()
    agent.set_settings(tags="web,prod")
    agent.wait_log(r'msg="restarting the agent" why="agent.conf changed"', since=mark)
    assert agent.wait_exit() != 0
    assert not (agent.data / "reenrol.pending").exists()

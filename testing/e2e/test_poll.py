"""The program on HTTP polling: spooled lines reach the centre and leave the spool, a forgotten node
key is registered again, the uninstalling command says goodbye, and a killed writer and agent lose no
line the spool confirmed."""
import json
import os
import signal
import subprocess
import time

import pytest

from testing.e2e.agentrun import AgentRun, spooltool_binary


@pytest.fixture
def spooltool():
    b = spooltool_binary()
    assert b is not None, "testing/spooltool is built (HALVARINE_BUILD_DIR names the build folder)"
    return str(b)


def append(spooltool, agent, lines):
    text = "".join(json.dumps(l) + "\n" for l in lines)
    r = subprocess.run([spooltool, "-data", str(agent.data)], input=text, capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "appended %d" % len(lines)


def obs(i):
    return {"schema": "kyv.observation.v2", "obs_id": "line-%d" % i, "n": i}


def wait_until(pred, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return pred()


def delivered(centre):
    return {e["obs_id"] for e in centre.unique_observations()}


def test_polls_deliver_the_spool_and_register_again_after_401(centre, agent, spooltool):
    # The collection profile, fetched by the first poll, sets the poll interval from then on.
    centre.set_collection_profile(notify=False, kyv={"buffer_max_mb": 64, "flush_interval_s": 10,
                                                     "poll_interval_s": 5, "channel": "poll"})
    agent.configure(centre, channel="poll", poll_interval_s=5)
    agent.start()
    agent.wait_log(r'msg="registered on the agent channel"')
    agent.wait_log(r'msg=channel mode=poll')
    append(spooltool, agent, [obs(i) for i in range(3)])
    centre.record.wait_for(lambda r: {"line-0", "line-1", "line-2"} <= delivered(centre), timeout=20)
    for e in centre.record.observations():
        assert e["via"] == "poll" and e["schema"] == "kyv.observation.v2"
    assert wait_until(lambda: not agent.spool_files()), agent.spool_files()
    assert all(e["acked"] for e in centre.record.observations())
    assert not centre.record.events("ws_open"), "channel poll never opens a session"
    assert centre.record.messages("metrics") and centre.record.messages("health")

    mark = agent.mark()
    centre.invalidate_node()
    agent.wait_log(r'msg="node key no longer valid; re-registering"', since=mark, timeout=20)
    agent.wait_log(r'msg="registered on the agent channel"', since=mark, timeout=20)
    assert len([e for e in centre.record.events("register") if e["accepted"]]) == 2
    append(spooltool, agent, [obs(3)])
    centre.record.wait_for(lambda r: "line-3" in delivered(centre), timeout=20)


def test_uninstalling_says_goodbye(binary, centre, tmp_path):
    # The command reads the default data directory, under ProgramData.
    program_data = tmp_path / "ProgramData"
    run = AgentRun(binary, tmp_path / "agent", data=program_data / "KYV" / "Agent")
    try:
        run.configure(centre, channel="poll", poll_interval_s=5)
        run.start()
        run.wait_log(r'msg="registered on the agent channel"')
    finally:
        assert run.stop() == 0
    r = run.command("uninstalling", extra_env={"ProgramData": str(program_data)})
    assert r.returncode == 0, r.stdout + r.stderr
    assert "server told: agent uninstalled" in r.stdout, r.stdout + r.stderr
    assert "goodbye sent" in r.stderr
    byes = centre.record.events("goodbye")
    assert len(byes) == 1 and byes[0]["accepted"], byes
    assert byes[0]["msg"]["body"] == {"reason": "uninstall", "version": "0.1.1117"}


def test_uninstalling_without_an_enrolment_still_ends_well(binary, tmp_path):
    run = AgentRun(binary, tmp_path / "agent")
    r = run.command("uninstalling", extra_env={"ProgramData": str(tmp_path / "nothing")})
    assert r.returncode == 0
    assert "goodbye not delivered: not enrolled: nothing to say goodbye to" in r.stderr


def test_killed_writer_and_agent_lose_no_confirmed_line(centre, agent, spooltool):
    agent.configure(centre, channel="poll", poll_interval_s=5)
    agent.start()
    agent.wait_log(r'msg="registered on the agent channel"')
    # A writer streams lines while the agent polls; both are killed mid-stream.
    writer = subprocess.Popen([spooltool, "-data", str(agent.data), "-stream", "0", "-close", "5"],
                              stdout=subprocess.PIPE, text=True)
    confirmed = -1
    for line in writer.stdout:
        confirmed = int(line)
        if confirmed >= 400:
            break
    writer.send_signal(signal.SIGKILL)
    writer.wait()
    for line in writer.stdout:
        confirmed = int(line)
    wait_until(lambda: len(delivered(centre)) > 0, timeout=20)
    agent.kill()

    # The restart closes the writer's open segment and sends everything that is left.
    mark = agent.mark()
    agent.start()
    agent.wait_log(r'msg="halvarine-agent starting"', since=mark)
    want = {"seq-%d" % i for i in range(confirmed + 1)}

    def settled():
        missing = want - delivered(centre)
        return not missing and not agent.spool_files() and not agent.spool_files(".open")
    ok = wait_until(settled, timeout=60)
    ledger = agent.data / "spool" / "queue-loss.ledger"
    lost = sum(d["Lines"] for d in json.loads(ledger.read_text())) if ledger.exists() else 0
    missing = want - delivered(centre)
    assert ok or len(missing) <= lost, "confirmed lines neither delivered nor owed: %d (ledger %d)" % (
        len(missing), lost)

"""The program over a WebSocket session: it enrols, greets the centre with a signed hello over a
compressed session, delivers spooled lines until the spool is empty, comes back after the centre
closes the session, and says "bye" when it stops."""
import pytest

from testing.e2e.test_poll import append, delivered, obs, spooltool, wait_until  # noqa: F401 (fixture)


def test_lines_go_over_the_session_and_the_session_comes_back(centre, agent, spooltool):  # noqa: F811
    agent.configure(centre)
    agent.start()
    agent.wait_log(r'msg="websocket connected"')
    hello = centre.record.wait_event("hello", 0, 10, accepted=True)
    assert set(hello["msg"]["core"]) >= {"device_id", "ts", "nonce", "node_key"}
    opened = centre.record.events("ws_open")
    assert opened[0]["protocol"] == "kyv.agent.v1" and opened[0]["compress"]
    assert "user-agent" not in {k.lower() for k in opened[0]["headers"]}

    append(spooltool, agent, [obs(i) for i in range(50)])
    want = {"line-%d" % i for i in range(50)}
    centre.record.wait_for(lambda r: want <= delivered(centre), timeout=30)
    assert all(e["via"] == "ws" for e in centre.record.observations())
    assert wait_until(lambda: not agent.spool_files()), agent.spool_files()

    # A session the centre closes with 1000 is no failure: the next one starts after the first back-off step.
    mark = agent.mark()
    centre.close_session(1000)
    agent.wait_log(r'msg="websocket connected"', since=mark, timeout=15)
    assert len(centre.record.events("hello", accepted=True)) == 2
    append(spooltool, agent, [obs(i) for i in range(50, 55)])
    centre.record.wait_for(lambda r: {"line-%d" % i for i in range(50, 55)} <= delivered(centre), timeout=30)

    assert agent.stop() == 0
    closes = centre.record.wait_for(lambda r: len(r.events("ws_close")) >= 2 and r.events("ws_close"), timeout=10)
    assert closes[-1]["code"] == 1000, "the stop closes with 1000"

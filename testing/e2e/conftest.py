import pytest

from testing.centre import Centre
from testing.e2e.agentrun import AgentRun, agent_binary


def assert_no_problems(centre):
    """Every test ends with this check of each centre it used: no internal error of the centre, no
    refusal of the agent's requests and no message from the agent that breaks its record's rules."""
    record = centre.record
    assert not record.events("internal_error"), record.events("internal_error")
    refused = record.events("refused")
    assert not refused, refused
    invalid = [(e.get("t"), e.get("problem")) for e in record.events("message") if not e.get("valid", True)]
    assert not invalid, invalid


@pytest.fixture
def binary():
    b = agent_binary()
    assert b is not None, "the agent's program is built (HALVARINE_BUILD_DIR names the build folder)"
    return b


@pytest.fixture
def centre():
    with Centre() as c:
        yield c
        assert_no_problems(c)


@pytest.fixture
def make_centre():
    """Starts further centres (each with keys and tenant of its own) that stop after the test."""
    started = []

    def make(listeners=1, **options):
        c = Centre(listeners, **options).start()
        started.append(c)
        return c

    yield make
    for c in started:
        c.stop()
    for c in started:
        assert_no_problems(c)


@pytest.fixture
def agent(binary, tmp_path):
    run = AgentRun(binary, tmp_path / "agent")
    yield run
    run.stop()

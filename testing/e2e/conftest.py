import pytest

from testing.centre import Centre
from testing.e2e.agentrun import AgentRun, agent_binary


@pytest.fixture
def binary():
    b = agent_binary()
    if b is None:
        pytest.skip("the agent's program is not built (HALVARINE_BUILD_DIR)")
    return b


@pytest.fixture
def centre():
    with Centre() as c:
        yield c
        assert not c.record.events("internal_error"), c.record.events("internal_error")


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
        assert not c.record.events("internal_error"), c.record.events("internal_error")


@pytest.fixture
def agent(binary, tmp_path):
    run = AgentRun(binary, tmp_path / "agent")
    yield run
    run.stop()

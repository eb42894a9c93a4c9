"""The program enrols with the centre and starts as an enrolled server device."""
from testing.e2e.agentrun import device_of


def test_first_start_enrols_and_a_restart_keeps_the_identity(centre, agent):
    agent.configure(centre)
    agent.start()
    first = agent.wait_log(r'msg="halvarine-agent starting".*device_id=(\S+)')
    assert centre.record.events("enrolment")
    assert agent.stop() == 0
    mark = agent.mark()
    agent.start()
    again = agent.wait_log(r'msg="halvarine-agent starting"', since=mark)
    assert device_of(first) == device_of(again)
    assert len(centre.record.events("enrolment")) == 1

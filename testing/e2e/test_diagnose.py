"""`diagnose` against the test centre: the connection test passes its five steps, and the report
holds none of the secrets that the settings file or the agent's log hold."""
import os

import pytest

from testing.e2e.agentrun import url_safe_pin

STARTED = r'msg="halvarine-agent starting"'
TOKEN = "Tok3nSecretValue42"
LINK_CODE = "Lnk9CodeValue77"
PROXY_PASSWORD = "Pr0xyPa55w0rd"
LOG_PASSWORD = "hunter2hunter2"
OTHER_CODE = "0therLinkC0de"  # a link the settings do not hold
SECRETS = (TOKEN, LINK_CODE, PROXY_PASSWORD, LOG_PASSWORD, OTHER_CODE)


def plant_log_lines(agent):
    """Lines as another component might have logged them, holding secrets of each kind."""
    with open(agent.data / "logs" / "agent.log", "a") as f:
        f.write(f'time=2026-01-01T00:00:00Z level=WARN msg="login failed" password={LOG_PASSWORD} '
                f'code={LINK_CODE}\n')
        f.write(f'time=2026-01-01T00:00:01Z level=WARN msg="enrol link" link=kyvorb://enrol?code={OTHER_CODE}\n')
        f.write(f'time=2026-01-01T00:00:02Z level=WARN msg="used token" value={TOKEN}\n')
        f.write(f'time=2026-01-01T00:00:03Z level=WARN msg="proxy" url=http://bob:{PROXY_PASSWORD}@10.0.0.1:3128\n')


def report_of(agent, tmp_path):
    out = tmp_path / "report.txt"
    r = agent.command("diagnose", "-data", str(agent.data), "-out", str(out), timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    text = out.read_bytes().decode()
    assert "\r\n" in text and "\n" not in text.replace("\r\n", "")
    assert os.stat(out).st_mode & 0o777 == 0o600
    text = text.replace("\r\n", "\n")
    assert r.stdout.startswith(text)
    return text


def section(text, title):
    body = text.split(f"\n== {title} ==\n", 1)[1]
    return body.split("\n== ", 1)[0].splitlines()


def test_report_passes_the_connection_test_and_hides_secrets(centre, agent, tmp_path):
    agent.configure(centre, server="localhost", fingerprint=url_safe_pin(centre))
    agent.start()
    agent.wait_log(STARTED)
    # Settings that the enrolled agent no longer uses, but that the report must not show.
    agent.set_settings(token=TOKEN, enroll=f"kyvorb://enrol?code={LINK_CODE}")
    agent.wait_log(r'msg="agent.conf changed"')
    plant_log_lines(agent)

    text = report_of(agent, tmp_path)
    for secret in SECRETS:
        assert secret not in text, secret
    test = section(text, "Connection test (made now by this command)")
    steps = {l.split()[0]: l for l in test if l[:1].isdigit()}
    assert sorted(steps) == ["1", "2", "3", "4", "5"], test
    for n in "1234":
        assert " ok - " in steps[n], steps[n]
    assert "FAILED" not in "\n".join(test) and "PROBLEM" not in "\n".join(test), test
    assert "  the same as in agent.conf" in test
    settings = section(text, "Settings file")
    assert "  token            is set (not shown)" in settings
    assert "  enroll           is set (not shown)" in settings
    service = section(text, "Agent service")
    assert service[0] == "state:            enrolled"
    log = section(text, "End of the agent log")
    assert any("kyvorb://(hidden)" in l for l in log)
    assert any("password=(hidden)" in l for l in log)


def test_report_hides_a_proxy_password_of_the_settings(centre, agent, tmp_path):
    agent.configure(centre)
    agent.start()
    agent.wait_log(STARTED)
    agent.stop()
    agent.set_settings(proxy=f"http://bob:{PROXY_PASSWORD}@10.255.255.1:3128")
    text = report_of(agent, tmp_path)
    assert PROXY_PASSWORD not in text
    assert "  proxy =          http://(hidden)@10.255.255.1:3128" in section(text, "Settings file")
    assert "the service does not answer" in "\n".join(section(text, "Agent service"))

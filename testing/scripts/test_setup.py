"""scripts/setup while another package installation holds the package manager's lock: it says so,
waits, and installs once the lock is free; held past its bound, it stops with a clear message.
apt-get and dpkg-query are stand-ins on PATH, the lock a file of the test's."""
import fcntl
import os
import subprocess
import threading
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]


def fake_tools(folder: Path, calls: Path):
    folder.mkdir()
    # Every package reads as missing, and apt-get notes when and how it was called.
    (folder / "dpkg-query").write_text("#!/bin/sh\nexit 1\n")
    (folder / "apt-get").write_text('#!/bin/sh\necho "$(date +%%s.%%N) $*" >> %s\n' % calls)
    for f in folder.iterdir():
        f.chmod(0o755)


def run_setup(tmp_path, lock: Path, hold_s: float, wait_s: int):
    tools, calls = tmp_path / "bin", tmp_path / "calls"
    fake_tools(tools, calls)
    fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.lockf(fd, fcntl.LOCK_EX)
    released = []

    def release():
        time.sleep(hold_s)
        released.append(time.time())
        os.close(fd)

    t = threading.Thread(target=release)
    t.start()
    env = dict(os.environ, PATH="%s:%s" % (tools, os.environ["PATH"]), HALVARINE_APT_LOCKS=str(lock),
               HALVARINE_APT_WAIT=str(wait_s))
    try:
        r = subprocess.run(["bash", str(TOP / "scripts" / "setup")], env=env, capture_output=True, text=True,
                           timeout=60)
    finally:
        t.join()
    lines = calls.read_text().splitlines() if calls.exists() else []
    return r, [(float(line.split()[0]), line.split(None, 1)[1]) for line in lines], released


def test_setup_waits_for_the_package_managers_lock(tmp_path):
    lock = tmp_path / "lock-frontend"
    r, calls, released = run_setup(tmp_path, lock, hold_s=3, wait_s=60)
    assert r.returncode == 0, r.stderr
    assert "another package installation holds %s; waiting for it to finish" % lock in r.stderr, r.stderr
    assert "the package manager is free again; going on" in r.stderr, r.stderr
    assert [c.split()[2] for _, c in calls] == ["update", "install"], calls
    assert all(at >= released[0] for at, _ in calls), "apt-get ran while the lock was held"


def test_setup_stops_with_a_clear_message_when_the_lock_stays_held(tmp_path):
    lock = tmp_path / "lock-frontend"
    r, calls, _ = run_setup(tmp_path, lock, hold_s=4, wait_s=2)
    assert r.returncode == 1, r.stderr
    assert "is still held after 2 s; let the other installation finish and run setup again" in r.stderr, r.stderr
    assert not calls

"""The agent's program as a child process: a data folder and platform root of its own, settings
pointing at a test centre, its console log captured and waited on with bounds."""
import base64
import json
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path


def agent_binary():
    """The built program, or None when the build folder does not hold it."""
    build = os.environ.get("HALVARINE_BUILD_DIR")
    if not build:
        return None
    p = Path(build) / "cmd" / "halvarine-agent" / "halvarine-agent"
    return p if p.is_file() else None


def port_of(centre, listener=0):
    return centre.addresses[listener].rsplit(":", 1)[1]


def url_safe_pin(centre):
    """The centre's pin in the form the agent shows and keeps (unpadded URL-safe base64)."""
    return base64.urlsafe_b64encode(base64.b64decode(centre.pin)).decode().rstrip("=")


def device_of(line):
    """The device id of a "halvarine-agent starting" line."""
    return line.split("device_id=")[1].split()[0]


def spooltool_binary():
    """The spool writer of testing/spooltool, or None when it is not built."""
    build = os.environ.get("HALVARINE_BUILD_DIR")
    if not build:
        return None
    p = Path(build) / "testing" / "spooltool" / "spooltool"
    return p if p.is_file() else None


class AgentRun:
    """One agent installation in a folder: `configure` writes agent.conf, `start` runs it with
    -console, `log`/`wait_log` read what it printed, `stop` ends it with SIGTERM, `kill` with SIGKILL."""

    def __init__(self, binary, folder, data=None, data_args=None, cwd=None, mkdirs=True, environ=None):
        """data is the host folder of the data; data_args how the program is told it (by default
        "-data" and that folder; [] for the default folder, or a Windows-form path); cwd the
        folder the program runs in (by default the test's)."""
        self.binary = str(binary)
        self.folder = Path(folder)
        self.data = Path(data) if data else self.folder / "data"
        self.data_args = list(data_args) if data_args is not None else ["-data", str(self.data)]
        self.cwd = cwd
        self.environ = dict(environ or {})
        self.platform = self.folder / "platform"
        if mkdirs:
            self.data.mkdir(parents=True, exist_ok=True)
        self.platform.mkdir(parents=True, exist_ok=True)
        self.proc = None
        self._lines = []
        self._cv = threading.Condition()
        self._reader = None

    def env(self, extra=None):
        e = dict(os.environ)
        e["HALVARINE_PLATFORM_ROOT"] = str(self.platform)
        e.update(self.environ)
        # ASan's leak report at exit would turn a clean stop into a failure code of its own.
        e.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if extra:
            e.update(extra)
        return e

    # The account that is neither LocalSystem nor an administrator: nobody, without groups.
    NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")

    def command(self, *args, timeout=60, extra_env=None, input=None, as_nobody=False, cwd=None):
        """Runs the program once (a command of the command line) and answers the finished process."""
        prefix = list(self.NOBODY) if as_nobody else []
        return subprocess.run([*prefix, self.binary, *args], env=self.env(extra_env), capture_output=True,
                              text=True, timeout=timeout, input=input, cwd=cwd or self.cwd)

    def status(self, *flags, as_nobody=False):
        """`status` with its flags, against the running agent."""
        return self.command("status", *self.data_args, *flags, timeout=30, as_nobody=as_nobody)

    def status_json(self):
        r = self.status("-json")
        assert r.returncode == 0, r.stdout + r.stderr
        return json.loads(r.stdout)

    def wait_status(self, predicate, timeout=30):
        """The first status record (JSON) that satisfies predicate; the pipe is asked again every
        0.2 s, at most `timeout` seconds."""
        end = time.monotonic() + timeout
        while True:
            rec = self.status_json()
            if predicate(rec):
                return rec
            if time.monotonic() > end:
                raise AssertionError(f"no status record satisfies the condition within {timeout} s: {rec}")
            time.sleep(0.2)

    def open_to_others(self):
        """Lets other accounts reach the status pipe's socket (search right on the folders up to it),
        so that a refusal comes from the pipe's access list, not from the file system."""
        p = self.platform
        while p != p.parent:
            mode = p.stat().st_mode & 0o7777
            if not mode & 0o001:
                os.chmod(p, mode | 0o001)
            p = p.parent

    def wait_exit(self, timeout=30):
        """Waits for the program to end on its own; answers the exit code."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the agent did not end within %s s:\n%s" % (timeout, "\n".join(self.log()[-40:])))

    def configure(self, centre, listener=0, **keys):
        """Points agent.conf at the centre's listener, with its fingerprint; keys are further settings."""
        r = self.command("-data", str(self.data), "-server", "127.0.0.1", "-port", port_of(centre, listener),
                         "-fingerprint", centre.pin)
        assert r.returncode == 0, r.stdout + r.stderr
        if keys:
            self.set_settings(**keys)

    def set_settings(self, **keys):
        """Replaces or adds `name = value` lines in agent.conf (None removes the line)."""
        conf = self.data / "agent.conf"
        lines = conf.read_text().splitlines() if conf.exists() else []
        out = []
        for line in lines:
            name = line.split("=", 1)[0].strip()
            if "=" in line and not line.lstrip().startswith("#") and name in keys:
                continue
            out.append(line)
        for k, v in keys.items():
            if v is not None:
                out.append(f"{k} = {v}")
        tmp = conf.with_suffix(".tmp")
        tmp.write_text("\n".join(out) + "\n")
        os.replace(tmp, conf)

    def start(self, *args, extra_env=None):
        assert self.proc is None or self.proc.poll() is not None
        self.proc = subprocess.Popen([self.binary, "-console", *self.data_args, *args],
                                     env=self.env(extra_env), stdout=subprocess.PIPE, cwd=self.cwd,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        self._reader = threading.Thread(target=self._read, args=(self.proc,), daemon=True)
        self._reader.start()
        return self

    def _read(self, proc):
        for line in proc.stdout:
            with self._cv:
                self._lines.append(line.rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def log(self):
        with self._cv:
            return list(self._lines)

    def wait_log(self, pattern, timeout=30, since=0):
        """The first log line from index `since` on that matches the regular expression; fails after
        `timeout` seconds with the log in the message."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self._lines[since:]:
                    if rx.search(line):
                        return line
                left = end - time.monotonic()
                if left <= 0 or (self.proc is not None and self.proc.poll() is not None and
                                 not self._reader.is_alive()):
                    raise AssertionError(f"no log line matches {pattern!r} within {timeout} s:\n" +
                                         "\n".join(self._lines[-60:]))
                self._cv.wait(min(left, 0.5))

    def mark(self):
        """The index of the next log line, for `wait_log(since=...)`."""
        with self._cv:
            return len(self._lines)

    def stop(self, timeout=15):
        """SIGTERM and wait; answers the exit code."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the agent did not stop within %s s:\n%s" % (timeout, "\n".join(self.log()[-40:])))

    def spool_files(self, suffix=".jsonl"):
        d = self.data / "spool"
        return sorted(p.name for p in d.iterdir() if p.name.endswith(suffix)) if d.is_dir() else []

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

"""What the web servers that tests start on loopback share: a free port, a start that waits until the
server listens, requests with the headers a test names, a document folder the server's workers can
read, and the stop. Each server runs in UTC, so that its logs' times are at offset +0000 (as lnav
then reads them too)."""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def documents(prefix):
    """A folder with index.html that the server's workers can read (a test's own folder may not let
    them)."""
    www = Path(tempfile.mkdtemp(prefix=prefix))
    www.chmod(0o755)
    (www / "index.html").write_text("<html>shop</html>\n")
    (www / "index.html").chmod(0o644)
    return www


class LoopbackServer:
    """A server process on 127.0.0.1:port, in its own session; www (when set) is removed at stop."""
    name = "server"
    www = None

    def start(self, cmd, env=None, timeout=60):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True, env=dict(os.environ, TZ="UTC", **(env or {})))
        end = time.monotonic() + timeout
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise AssertionError(f"{self.name} ended: " + self.proc.stderr.read())
                if time.monotonic() > end:
                    raise AssertionError(f"{self.name} did not listen within {timeout} s")
                time.sleep(0.1)

    def get(self, path: str, agent: str = "curl/8.0", headers=None):
        """One request; answers the status. The access log has its line once the answer is read."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}",
                                     headers={"User-Agent": agent, **(headers or {})})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                r.read()
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait(5)
        if self.www:
            shutil.rmtree(self.www, ignore_errors=True)

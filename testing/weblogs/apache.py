"""Debian's Apache on loopback, writing a real access log: started with a configuration of its own
(one port on 127.0.0.1, its folders under the test's), in the foreground, ended by the caller."""
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

APACHE = "/usr/sbin/apache2"
MODULES = "/usr/lib/apache2/modules"
COMBINED = '%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i"'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Apache:
    """One server over root (its folder), access log root/logs/access.log, and a document root of its own."""

    def __init__(self, root: Path, log_format: str = COMBINED):
        self.root = root
        self.port = free_port()
        self.log = root / "logs" / "access.log"
        self.log_format = log_format
        (root / "logs").mkdir(parents=True, exist_ok=True)
        (root / "run").mkdir(parents=True, exist_ok=True)
        # The workers must reach the documents, which a test's own folder may not let them.
        self.www = Path(tempfile.mkdtemp(prefix="apache-www-"))
        self.www.chmod(0o755)
        (self.www / "index.html").write_text("<html>shop</html>\n")
        (self.www / "index.html").chmod(0o644)
        # As root the server's workers run as www-data; otherwise as the user who starts it.
        user = "www-data" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
        conf = root / "apache2.conf"
        quoted = self.log_format.replace("\\", "\\\\").replace('"', '\\"')
        conf.write_text(f"""ServerRoot "{root}"
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
LoadModule mpm_event_module {MODULES}/mod_mpm_event.so
LoadModule authz_core_module {MODULES}/mod_authz_core.so
LoadModule dir_module {MODULES}/mod_dir.so
User {user}
Group {user if os.geteuid() != 0 else "www-data"}
PidFile "{root}/run/apache2.pid"
Mutex file:{root}/run default
DefaultRuntimeDir "{root}/run"
ErrorLog "{root}/logs/error.log"
LogFormat "{quoted}" testformat
CustomLog "{self.log}" testformat
DocumentRoot "{self.www}"
DirectoryIndex index.html
<Directory "{self.www}">
  Require all granted
</Directory>
""")
        self.proc = subprocess.Popen([APACHE, "-f", str(conf), "-DFOREGROUND"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True)
        end = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None:
                    raise AssertionError("apache2 ended: " + self.proc.stderr.read())
                if time.monotonic() > end:
                    raise AssertionError("apache2 did not listen within 30 s")
                time.sleep(0.1)

    def get(self, path: str, agent: str = "curl/8.0"):
        """One request; answers the status. The access log has its line once the answer is read."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", headers={"User-Agent": agent})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                r.read()
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait(5)
        shutil.rmtree(self.www, ignore_errors=True)

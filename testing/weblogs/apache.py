"""Debian's Apache on loopback, writing a real access log: started with a configuration of its own
(one port on 127.0.0.1, its folders under the test's), in the foreground, ended by the caller."""
import os
import pwd
from pathlib import Path

from testing.weblogs.server import LoopbackServer, documents, free_port

APACHE = "/usr/sbin/apache2"
MODULES = "/usr/lib/apache2/modules"
COMBINED = '%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i"'


class Apache(LoopbackServer):
    """One server over root (its folder), access log root/logs/access.log, and a document root of its own."""
    name = "apache2"

    def __init__(self, root: Path, log_format: str = COMBINED):
        self.root = root
        self.port = free_port()
        self.log = root / "logs" / "access.log"
        self.log_format = log_format
        (root / "logs").mkdir(parents=True, exist_ok=True)
        (root / "run").mkdir(parents=True, exist_ok=True)
        self.www = documents("apache-www-")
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
        self.start([APACHE, "-f", str(conf), "-DFOREGROUND"])

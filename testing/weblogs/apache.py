"""Debian's Apache on loopback, writing real access logs: started with a configuration of its own
(one port on 127.0.0.1, its folders under the test's), in the foreground, ended by the caller. Each
named log format gets a log file of its own, all written for the same requests."""
import os
import pwd
from pathlib import Path

from testing.weblogs.server import LoopbackServer, documents, free_port

APACHE = "/usr/sbin/apache2"
MODULES = "/usr/lib/apache2/modules"
COMBINED = '%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i"'


def quoted(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


class Apache(LoopbackServer):
    """One server over root (its folder) and a document root of its own; logs maps a log's name to its
    LogFormat, and the log of name N is root/logs/N.log."""
    name = "apache2"

    def __init__(self, root: Path, logs=None):
        logs = logs or {"combined": COMBINED}
        self.root = root
        self.port = free_port()
        self.logs = {name: root / "logs" / f"{name}.log" for name in logs}
        (root / "logs").mkdir(parents=True, exist_ok=True)
        (root / "run").mkdir(parents=True, exist_ok=True)
        self.www = documents("apache-www-")
        # As root the server's workers run as www-data; otherwise as the user who starts it.
        user = "www-data" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
        conf = root / "apache2.conf"
        custom = "".join(f'LogFormat "{quoted(fmt)}" {name}\nCustomLog "{self.logs[name]}" {name}\n'
                         for name, fmt in logs.items())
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
{custom}DocumentRoot "{self.www}"
DirectoryIndex index.html
<Directory "{self.www}">
  Require all granted
</Directory>
""")
        self.start([APACHE, "-f", str(conf), "-DFOREGROUND"])

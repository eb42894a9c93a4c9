"""Debian's servers on loopback with their status pages: nginx's stub_status at /nginx_status, Apache's
mod_status at /server-status, HAProxy's statistics at /stats (";csv" for CSV) with its stats socket,
and a PHP-FPM pool with pm.status_path /status over FastCGI. Each in a folder of its own, ended by
the caller (stop)."""
import os
import socket
from pathlib import Path

from testing.weblogs.server import LoopbackServer, free_port

MODULES = "/usr/lib/apache2/modules"


class NginxStatus(LoopbackServer):
    name = "nginx"

    def __init__(self, root: Path):
        self.root = root
        self.port = free_port()
        for sub in ("logs", "temp"):
            (root / sub).mkdir(parents=True, exist_ok=True)
        conf = root / "nginx.conf"
        conf.write_text(f"""daemon off;
master_process off;
pid {root}/nginx.pid;
error_log {root}/logs/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {root}/temp/body;
  proxy_temp_path {root}/temp/proxy;
  fastcgi_temp_path {root}/temp/fastcgi;
  uwsgi_temp_path {root}/temp/uwsgi;
  scgi_temp_path {root}/temp/scgi;
  server {{
    listen 127.0.0.1:{self.port};
    location /nginx_status {{ stub_status; }}
  }}
}}
""")
        self.start(["/usr/sbin/nginx", "-p", str(root), "-c", str(conf), "-e", str(root / "logs" / "error.log")])


class ApacheStatus(LoopbackServer):
    name = "apache2"

    def __init__(self, root: Path):
        self.root = root
        self.port = free_port()
        for sub in ("logs", "run"):
            (root / sub).mkdir(parents=True, exist_ok=True)
        user = "www-data" if os.geteuid() == 0 else "#%d" % os.geteuid()
        group = "www-data" if os.geteuid() == 0 else "#%d" % os.getegid()
        conf = root / "apache2.conf"
        conf.write_text(f"""ServerRoot "{root}"
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
LoadModule mpm_event_module {MODULES}/mod_mpm_event.so
LoadModule authz_core_module {MODULES}/mod_authz_core.so
LoadModule status_module {MODULES}/mod_status.so
User {user}
Group {group}
PidFile "{root}/run/apache2.pid"
Mutex file:{root}/run default
DefaultRuntimeDir "{root}/run"
ErrorLog "{root}/logs/error.log"
ExtendedStatus On
<Location /server-status>
  SetHandler server-status
  Require all granted
</Location>
""")
        self.start(["/usr/sbin/apache2", "-f", str(conf), "-DFOREGROUND"])


class HAProxyStats(LoopbackServer):
    name = "haproxy"

    def __init__(self, root: Path):
        root.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.socket = root / "haproxy.sock"
        conf = root / "haproxy.cfg"
        conf.write_text(f"""global
  stats socket {self.socket} mode 600 level user
defaults
  mode http
  timeout connect 1s
  timeout client 5s
  timeout server 5s
frontend fe
  bind 127.0.0.1:{self.port}
  stats enable
  stats uri /stats
  default_backend be
backend be
  server s1 127.0.0.1:{free_port()} check inter 100ms fall 1 rise 1
""")
        self.start(["/usr/sbin/haproxy", "-db", "-f", str(conf)])


class PHPFPMStatus(LoopbackServer):
    name = "php-fpm8.2"

    def __init__(self, root: Path):
        root.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        user = "user = www-data\ngroup = www-data\n" if os.geteuid() == 0 else ""
        conf = root / "fpm.conf"
        conf.write_text(f"""[global]
pid = {root}/fpm.pid
error_log = {root}/fpm.log
daemonize = no
[www]
{user}listen = 127.0.0.1:{self.port}
pm = static
pm.max_children = 2
pm.status_path = /status
""")
        self.start(["/usr/sbin/php-fpm8.2", "-F", "-n", "-y", str(conf)])


def silent_listener():
    """A socket that accepts connections and never answers; the caller closes it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s

"""Debian's nginx on loopback, writing real access logs: started with a configuration of its own (one
port on 127.0.0.1, its folders and temporary files under the test's), in the foreground, ended by the
caller. Each named log format gets a log file of its own, all written for the same requests."""
import os
from pathlib import Path

from testing.weblogs.server import LoopbackServer, documents, free_port

NGINX = "/usr/sbin/nginx"
# nginx's own combined format, which it writes when a log names no format.
COMBINED = ('$remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent '
            '"$http_referer" "$http_user_agent"')


class Nginx(LoopbackServer):
    """One server over root (its folder); logs maps a log's name to its nginx format, and the log of
    name N is root/logs/N.log (the format "combined" is nginx's built-in one)."""
    name = "nginx"

    def __init__(self, root: Path, logs: dict):
        self.root = root
        self.port = free_port()
        self.logs = {name: root / "logs" / f"{name}.log" for name in logs}
        for sub in ("logs", "run", "temp"):
            (root / sub).mkdir(parents=True, exist_ok=True)
        self.www = documents("nginx-www-")
        formats = "".join(f"  log_format {name} '{fmt}';\n" for name, fmt in logs.items() if name != "combined")
        access = "".join(f"    access_log {self.logs[name]} {name};\n" for name in logs)
        user = "user www-data;\n" if os.geteuid() == 0 else ""
        conf = root / "nginx.conf"
        conf.write_text(f"""{user}daemon off;
worker_processes 1;
pid {root}/run/nginx.pid;
error_log {root}/logs/error.log;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {root}/temp/body;
  proxy_temp_path {root}/temp/proxy;
  fastcgi_temp_path {root}/temp/fastcgi;
  uwsgi_temp_path {root}/temp/uwsgi;
  scgi_temp_path {root}/temp/scgi;
{formats}  server {{
    listen 127.0.0.1:{self.port};
    root {self.www};
{access}    location / {{ index index.html; }}
  }}
}}
""")
        # -e: the error log of the start itself, before the configuration is read.
        self.start([NGINX, "-p", str(root), "-c", str(conf), "-e", str(root / "logs" / "error.log")])

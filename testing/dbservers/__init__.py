"""The database servers that tests start on loopback: PostgreSQL 15, MariaDB 10.11 and Redis 7.0,
each on a free port with a folder of its own, and the accounts the agent's readers ask with.

From Python: `with postgres() as pg: ...` (or `start`/`stop`). From other tests (the C++ ones), as a
program: `python3 -m testing.dbservers start postgres|mariadb|redis FOLDER [redis mode]` starts the server in its
own session, waits until it answers and prints one JSON line (the port and the accounts); `stop
FOLDER` ends it and removes the folder."""
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PG_BIN = Path("/usr/lib/postgresql/15/bin")
# The role the agent asks PostgreSQL with when no account is held: trusted from loopback.
AGENT_ROLE = "halvarine-agent"
# The password accounts of every server (a refused login is this user with another password).
MONITOR_USER = "kyvmonitor"
MONITOR_PASSWORD = "Mon1tor-Pass.77"
# Redis: an ACL user that may not run CONFIG.
LIMITED_USER = "kyvlimited"
LIMITED_PASSWORD = "L1mited-Pass.88"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listens(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class DBServer:
    """One server process on 127.0.0.1:port in its own session, with its folder."""
    kind = "server"

    def __init__(self, folder=None):
        self.folder = Path(folder) if folder else Path(tempfile.mkdtemp(prefix="kyv-" + self.kind + "-"))
        self.folder.mkdir(parents=True, exist_ok=True)
        self.folder.chmod(0o755)
        self.port = free_port()
        self.proc = None

    def info(self):
        return {"kind": self.kind, "port": self.port, "user": MONITOR_USER, "password": MONITOR_PASSWORD}

    def _spawn(self, cmd, user=None, timeout=90):
        log = open(self.folder / "server.log", "ab")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
                                     user=user, env=dict(os.environ, TZ="UTC", LC_ALL="C"))
        (self.folder / "server.pid").write_text(str(self.proc.pid))
        end = time.monotonic() + timeout
        while not _listens(self.port):
            if self.proc.poll() is not None:
                raise AssertionError(f"{self.kind} ended: " + (self.folder / "server.log").read_text(errors="replace"))
            if time.monotonic() > end:
                raise AssertionError(f"{self.kind} did not listen within {timeout} s")
            time.sleep(0.05)

    def stop(self):
        stop_folder(self.folder)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


class Postgres(DBServer):
    """PostgreSQL 15 with the trusted role "halvarine-agent", the password role kyvmonitor, and the
    table kyv_rows (a, b) that both may write (so only read-only mode keeps them from it)."""
    kind = "postgres"

    def start(self):
        user = "postgres" if os.geteuid() == 0 else None
        data, sock = self.folder / "data", self.folder / "sock"
        sock.mkdir(exist_ok=True)
        if user:
            pw = pwd.getpwnam(user)
            for p in (self.folder, sock):
                os.chown(p, pw.pw_uid, pw.pw_gid)
        subprocess.run([str(PG_BIN / "initdb"), "-D", str(data), "-U", "postgres", "--auth=trust", "-N", "-E", "UTF8",
                        "--locale=C"], check=True, user=user, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(data / "postgresql.conf", "a") as f:
            f.write(f"listen_addresses = '127.0.0.1'\nport = {self.port}\nunix_socket_directories = '{sock}'\n"
                    "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\nlog_min_messages = warning\n")
        (data / "pg_hba.conf").write_text(
            "local all postgres trust\n"
            f"host all \"{AGENT_ROLE}\" 127.0.0.1/32 trust\n"
            "host all all 127.0.0.1/32 scram-sha-256\n")
        self._spawn([str(PG_BIN / "postgres"), "-D", str(data)], user=user)
        sql = (f"CREATE ROLE \"{AGENT_ROLE}\" LOGIN; "
               f"CREATE ROLE {MONITOR_USER} LOGIN PASSWORD '{MONITOR_PASSWORD}'; "
               "CREATE TABLE kyv_rows (a int, b text); "
               f"GRANT ALL ON kyv_rows TO \"{AGENT_ROLE}\", {MONITOR_USER};")
        subprocess.run([str(PG_BIN / "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", str(sock), "-p",
                        str(self.port), "-U", "postgres", "-d", "postgres", "-c", sql], check=True, user=user,
                       stdout=subprocess.DEVNULL)


class MariaDB(DBServer):
    """MariaDB 10.11 with the password account kyvmonitor@127.0.0.1 (SELECT and INSERT on
    kyv.kyv_rows, so only read-only mode keeps it from writing)."""
    kind = "mariadb"

    def start(self):
        data, sock = self.folder / "data", self.folder / "mysqld.sock"
        root = ["--user=root"] if os.geteuid() == 0 else []
        subprocess.run(["mariadb-install-db", "--no-defaults", f"--datadir={data}", "--auth-root-authentication-method=normal",
                        "--skip-test-db"] + root, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._spawn(["mariadbd", "--no-defaults", f"--datadir={data}", f"--socket={sock}", f"--port={self.port}",
                     "--bind-address=127.0.0.1", "--skip-name-resolve", "--skip-log-bin", "--innodb-buffer-pool-size=16M",
                     "--innodb-log-file-size=8M", f"--pid-file={self.folder / 'mysqld.pid'}"] + root)
        sql = ("CREATE DATABASE kyv; CREATE TABLE kyv.kyv_rows (a int, b text); "
               f"CREATE USER '{MONITOR_USER}'@'127.0.0.1' IDENTIFIED BY '{MONITOR_PASSWORD}'; "
               f"GRANT SELECT, INSERT ON kyv.* TO '{MONITOR_USER}'@'127.0.0.1';")
        subprocess.run(["mariadb", "--no-defaults", f"--socket={sock}", "-uroot", "-e", sql], check=True)


class Redis(DBServer):
    """Redis 7.0, plain, with requirepass (mode "auth": the default user's password is
    MONITOR_PASSWORD) or with ACL users (mode "acl": kyvmonitor with every command, kyvlimited
    with its password and the default user without a password, both without CONFIG)."""
    kind = "redis"

    def __init__(self, folder=None, mode="plain"):
        super().__init__(folder)
        self.mode = mode

    def info(self):
        i = super().info()
        i.update(mode=self.mode, limited_user=LIMITED_USER, limited_password=LIMITED_PASSWORD)
        return i

    def start(self):
        cmd = ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
               "--dir", str(self.folder), "--daemonize", "no", "--protected-mode", "no"]
        if self.mode == "auth":
            cmd += ["--requirepass", MONITOR_PASSWORD]
        elif self.mode == "acl":
            cmd += ["--user", MONITOR_USER, "on", ">" + MONITOR_PASSWORD, "~*", "&*", "+@all",
                    "--user", LIMITED_USER, "on", ">" + LIMITED_PASSWORD, "~*", "&*", "+@all", "-config",
                    "--user", "default", "on", "nopass", "~*", "&*", "+@all", "-config"]
        self._spawn(cmd)


def stop_folder(folder):
    folder = Path(folder)
    pid_file = folder / "server.pid"
    if pid_file.exists():
        pid = int(pid_file.read_text())
        try:
            os.killpg(pid, signal.SIGTERM)
            for _ in range(300):
                os.kill(pid, 0)
                try:
                    if os.waitpid(pid, os.WNOHANG)[0]:
                        break
                except ChildProcessError:
                    pass
                time.sleep(0.05)
            else:
                os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    shutil.rmtree(folder, ignore_errors=True)


KINDS = {"postgres": Postgres, "mariadb": MariaDB, "redis": Redis}


def main(argv):
    if len(argv) >= 3 and argv[0] == "start" and argv[1] in KINDS:
        kw = {"mode": argv[3]} if argv[1] == "redis" and len(argv) > 3 else {}
        s = KINDS[argv[1]](argv[2], **kw)
        try:
            s.start()
        except Exception:
            stop_folder(s.folder)
            raise
        print(json.dumps(s.info()), flush=True)
        return 0
    if len(argv) == 2 and argv[0] == "stop":
        stop_folder(argv[1])
        return 0
    sys.stderr.write("usage: python3 -m testing.dbservers start postgres|mariadb|redis FOLDER [plain|auth|acl] | stop FOLDER\n")
    return 2

"""Debian's slapd standing in for the domain's directory service: a directory of its own under a
test's folder, reached only over a Unix socket (ldapi), where the agent binds with SASL EXTERNAL as
its own account. It holds a rootDSE with the naming contexts of a domain, a small schema (SIDs, GUIDs
and security descriptors as octet strings), a server size limit of 1,000 entries that paged searches
pass, and an access list that withholds the descriptors below OU=Locked.

From Python: `Directory(root, users=N).start()` and `.stop()`. From the C++ tests:
`python3 slapd.py start ROOT [--users N] [--no-dns-host]` starts it (detached) and prints its URI;
`python3 slapd.py stop ROOT` ends it."""
import argparse
import base64
import os
import signal
import struct
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

SLAPD = "/usr/sbin/slapd"
SLAPADD = "/usr/sbin/slapadd"
HERE = Path(__file__).resolve().parent
SUFFIX = "DC=corp,DC=example"
DOMAIN_SID = "S-1-5-21-1004336348-1177238915-682003330"
SIZE_LIMIT = 1000

# Descriptor building blocks (self-relative, as the directory stores nTSecurityDescriptor).
ALLOW, DENY, AUDIT = 0, 1, 2
SUCCESS, FAILURE = 0x40, 0x80
CONTAINER_INHERIT = 0x02


def sid_bytes(text):
    parts = text.split("-")
    rev, auth, subs = int(parts[1]), int(parts[2]), [int(p) for p in parts[3:]]
    return bytes([rev, len(subs)]) + auth.to_bytes(6, "big") + b"".join(struct.pack("<I", s) for s in subs)


def acl_bytes(aces):
    body = b""
    for typ, flags, mask, sid in aces:
        s = sid_bytes(sid)
        body += struct.pack("<BBHI", typ, flags, 8 + len(s), mask) + s
    return struct.pack("<BBHHH", 2, 0, 8 + len(body), len(aces), 0) + body


def descriptor(owner="S-1-5-32-544", dacl=None, sacl=None):
    """A self-relative descriptor: owner, and a DACL and a SACL when given (lists of entries
    (type, flags, mask, SID text)); a DACL of None is left out."""
    control = 0x8000
    parts, offsets = b"", {}
    for name, acl in (("sacl", sacl), ("dacl", dacl)):
        if acl is None:
            continue
        control |= 0x10 if name == "sacl" else 0x04
        offsets[name] = 20 + len(parts)
        parts += acl_bytes(acl)
    offsets["owner"] = 20 + len(parts)
    parts += sid_bytes(owner)
    head = struct.pack("<BBHIIII", 1, 0, control, offsets["owner"], 0, offsets.get("sacl", 0), offsets.get("dacl", 0))
    return head + parts


def guid_bytes(n):
    return struct.pack("<IHH", 0x6F3C2A10 + n, 0x1B2C, 0x4D5E) + bytes([0x8F, 0x90]) + n.to_bytes(6, "big")


def b64(data):
    return base64.b64encode(data).decode()


def attr(name, value):
    if isinstance(value, bytes):
        return f"{name}:: {b64(value)}\n"
    return f"{name}: {value}\n"


def entry(dn, *pairs):
    return f"dn: {dn}\n" + "".join(attr(k, v) for k, v in pairs) + "\n"


AUDITED_DESCRIPTOR = descriptor(dacl=[(ALLOW, 0, 0x000F01FF, "S-1-5-32-544"), (ALLOW, 0, 0x00020094, "S-1-5-11")],
                                sacl=[(AUDIT, SUCCESS | FAILURE | CONTAINER_INHERIT, 0x000D0127, "S-1-1-0")])
PLAIN_DESCRIPTOR = descriptor(dacl=[(ALLOW, 0, 0x000F01FF, "S-1-5-32-544")])
ADMIN_PASSWORD = "Adm1n-Kyv-Passw0rd!"


def base_ldif(users):
    out = entry(SUFFIX, ("objectClass", "domain"), ("objectClass", "kyvDirectoryObject"), ("dc", "corp"),
                ("objectSid", sid_bytes(DOMAIN_SID)), ("objectGUID", guid_bytes(0)),
                ("nTSecurityDescriptor", AUDITED_DESCRIPTOR))
    for ou, sd in (("Users", None), ("Locked", AUDITED_DESCRIPTOR), ("Plain", PLAIN_DESCRIPTOR)):
        pairs = [("objectClass", "organizationalUnit"), ("ou", ou)]
        if sd:
            pairs[1:1] = [("objectClass", "kyvDirectoryObject")]
            pairs.append(("nTSecurityDescriptor", sd))
        out += entry(f"OU={ou},{SUFFIX}", *pairs)
    out += entry(f"CN=Admin,OU=Users,{SUFFIX}", ("objectClass", "inetOrgPerson"), ("objectClass", "kyvDirectoryObject"),
                 ("cn", "Admin"), ("sn", "Admin"), ("userPassword", ADMIN_PASSWORD),
                 ("unicodePwd", ('"' + ADMIN_PASSWORD + '"').encode("utf-16-le")),
                 ("msDS-SecretAttr", "Kyv-S3cret-Value-7731"), ("msDS-SecretAttr", " "), ("pwdLastSet", "133500000000000000"),
                 ("objectSid", sid_bytes(DOMAIN_SID + "-500")), ("objectGUID", guid_bytes(500)),
                 ("nTSecurityDescriptor", AUDITED_DESCRIPTOR), ("thumbnailPhoto", b"\x89PNG\r\n\x1a\n" + bytes(24)),
                 ("kyvNote", b"\xff\xfe not utf-8"), ("kyvNote", "plain words"),
                 *(("description", f"value {i:03d}") for i in range(250)))
    for i in range(users):
        out += entry(f"CN=user{i:05d},OU=Users,{SUFFIX}", ("objectClass", "inetOrgPerson"),
                     ("objectClass", "kyvDirectoryObject"), ("cn", f"user{i:05d}"), ("sn", f"User {i}"),
                     ("objectSid", sid_bytes(f"{DOMAIN_SID}-{1100 + i}")), ("objectGUID", guid_bytes(1100 + i)))
    return out


class Directory:
    """One slapd over root (its folder); uri is its ldapi address."""

    def __init__(self, root, users=0, dns_host=True):
        self.root = Path(root)
        self.users = users
        self.dns_host = dns_host
        self.socket = self.root / "ldapi"
        self.uri = "ldapi://" + urllib.parse.quote(str(self.socket), safe="")

    def configure(self):
        root = self.root
        (root / "db").mkdir(parents=True, exist_ok=True)
        dse = entry("", ("defaultNamingContext", SUFFIX), ("configurationNamingContext", f"CN=Configuration,{SUFFIX}"),
                    ("rootDomainNamingContext", SUFFIX),
                    ("schemaNamingContext", f"CN=Schema,CN=Configuration,{SUFFIX}"),
                    *((("dnsHostName", "dc01.corp.example"),) if self.dns_host else ()))
        (root / "rootdse.ldif").write_text(dse)
        (root / "slapd.conf").write_text(f"""include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include {HERE}/kyv.schema
pidfile {root}/slapd.pid
argsfile {root}/slapd.args
modulepath /usr/lib/ldap
moduleload back_mdb
rootDSE {root}/rootdse.ldif
loglevel none
sizelimit size.soft={SIZE_LIMIT} size.hard={SIZE_LIMIT} size.prtotal=unlimited
database mdb
maxsize 268435456
suffix "{SUFFIX}"
directory {root}/db
access to dn.subtree="OU=Locked,{SUFFIX}" attrs=nTSecurityDescriptor
  by * none
access to *
  by * read
""")
        (root / "data.ldif").write_text(base_ldif(self.users))
        subprocess.run([SLAPADD, "-q", "-f", str(root / "slapd.conf"), "-l", str(root / "data.ldif")], check=True,
                       stdout=subprocess.DEVNULL)

    def start(self):
        self.configure()
        subprocess.run([SLAPD, "-f", str(self.root / "slapd.conf"), "-h", self.uri], check=True)
        deadline = time.monotonic() + 30
        while not (self.socket.exists() and (self.root / "slapd.pid").exists()):
            if time.monotonic() > deadline:
                raise RuntimeError("slapd did not open its socket")
            time.sleep(0.02)
        return self

    def stop(self):
        stop(self.root)


def stop(root):
    pidfile = Path(root) / "slapd.pid"
    try:
        pid = int(pidfile.read_text())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("action", choices=["start", "stop"])
    p.add_argument("root")
    p.add_argument("--users", type=int, default=0)
    p.add_argument("--no-dns-host", action="store_true")
    a = p.parse_args()
    if a.action == "stop":
        stop(a.root)
        return
    d = Directory(a.root, users=a.users, dns_host=not a.no_dns_host).start()
    print(d.uri)


if __name__ == "__main__":
    sys.exit(main())

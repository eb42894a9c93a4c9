"""Ed25519 keys of the centre and the signed documents it hands out."""
from __future__ import annotations

import hashlib
import json
import time
import uuid

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from . import canon

ITEM_KINDS = [
    "metrics", "config", "file_watch", "file_meta", "file_grep", "effective_access", "log_reader", "ldap",
    "osquery", "registry", "registry_acl", "object_audit", "eventlog", "journald", "probe", "local_probe",
]
SOURCE_KINDS = ["file", "registry", "ldap", "osquery", "log_file", "event_channel", "journal", "probe", "local"]
TASK_TYPES = ["read", "watch", "diagnose", "tail_log", "fetch_file", "live_query", "eventlog_range"]


class SigningKey:
    """An Ed25519 key with its key id (SHA-256 of the DER public key, first 16 bytes, hex)."""

    def __init__(self, private: ed25519.Ed25519PrivateKey | None = None):
        self.private = private or ed25519.Ed25519PrivateKey.generate()
        self.pub = self.private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.pub_b64 = canon.b64std(self.pub)
        self.key_id = canon.ed25519_key_id(self.pub)

    @classmethod
    def from_seed(cls, seed: bytes) -> "SigningKey":
        return cls(ed25519.Ed25519PrivateKey.from_private_bytes(seed))

    def seed(self) -> bytes:
        return self.private.private_bytes(
            serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())

    def sign(self, message: bytes) -> str:
        return canon.b64std(self.private.sign(message))

    def ref(self) -> dict:
        return {"key_id": self.key_id, "pub": self.pub_b64}


def dumps(doc) -> bytes:
    """Compact JSON for the wire (the receiver canonicalises before checking a signature)."""
    return json.dumps(canon.plain(doc), separators=(",", ":"), ensure_ascii=False).encode()


def signature_of(tag: str, doc, key: SigningKey) -> dict:
    return {"alg": "Ed25519", "key_id": key.key_id, "value": key.sign(canon.document_input(tag, doc))}


def sign_document(tag: str, doc, key: SigningKey) -> dict:
    """The document with its top-level "signature" member set (any earlier one is replaced)."""
    d = canon.decode(doc) if isinstance(doc, (bytes, str)) else dict(doc)
    d.pop("signature", None)
    d["signature"] = signature_of(tag, d, key)
    return d


def verify_document(tag: str, doc, keys: dict) -> str | None:
    """Key id of the trusted key (key id -> raw public key) whose signature the document carries."""
    d = canon.decode(doc) if isinstance(doc, (bytes, str)) else doc
    sig = d.get("signature") if isinstance(d, dict) else None
    if not isinstance(sig, dict) or sig.get("alg") != "Ed25519":
        return None
    pub = keys.get(sig.get("key_id"))
    if pub is None or not canon.verify_ed25519(pub, canon.document_input(tag, d), sig.get("value", "")):
        return None
    return sig.get("key_id")


def rfc3339(t: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(t)))


# --- collection profile pieces -------------------------------------------------------------------------

def pack_key_entry(key: SigningKey, publisher: str = "kyv") -> dict:
    return {"key_id": key.key_id, "publisher": publisher, "public_key": key.pub_b64}


def plan_key_entry(key: SigningKey) -> dict:
    return {"key_id": key.key_id, "public_key": key.pub_b64}


def rotation(new: SigningKey, signer: SigningKey) -> dict:
    """A publish-key rotation: the new key, signed by a key the agent already trusts."""
    entry = {"key_id": new.key_id, "public_key": new.pub_b64}
    entry["signature"] = signature_of(canon.TAG_PACK, entry, signer)
    return entry


def sign_collection_profile(doc: dict, key: SigningKey) -> dict:
    return sign_document(canon.TAG_PACK, doc, key)


# --- documents of plans, grants and tasks ---------------------------------------------------------------

def publisher_grant(key: SigningKey, publisher: str = "kyv", version: int = 1, **members) -> dict:
    """A signed "kyv.publisher-grant.v1"; members override the permissive defaults."""
    doc = {
        "schema": "kyv.publisher-grant.v1",
        "publisher": publisher,
        "version": version,
        "source_kinds": list(SOURCE_KINDS),
        "watch_kinds": list(ITEM_KINDS),
        "probes": "*",
        "osquery_tables": "*",
        "roots": [],
        "tasks": [t for t in TASK_TYPES if t != "diagnose"],
        "raw_fetch": False,
        "quota": {},
    }
    doc.update(members)
    return sign_document(canon.TAG_GRANT, doc, key)


def every_kind_plan(*, node_key: str, tenant_id: str, version: int = 1, publisher: str = "kyv",
                    mask_rules: dict | None = None) -> dict:
    """A "kyv.sensor-plan.v2" with one item of each of the sixteen kinds, each with a source its kind can
    run, in the order of ITEM_KINDS; item ids are "every-" and the kind."""
    data = "C:\\ProgramData\\App"
    sources = {
        "metrics": None,
        "config": {"kind": "file", "paths": [data + "\\app.conf"], "read": "masked_content", "format": "ini"},
        "file_watch": {"kind": "file", "paths": [data], "recursive": True, "exclude": ["*.tmp"]},
        "file_meta": {"kind": "file", "paths": [data + "\\*.cfg"], "limits": {"max_files": 20}},
        "file_grep": {"kind": "file", "paths": [data + "\\app.log"], "pattern": "(?i)error", "max_lines": 20},
        "effective_access": {"kind": "file", "paths": [data]},
        "log_reader": {"kind": "log_file", "paths": [data + "\\access.log"], "log_syntax": "nginx-access",
                       "log_format": "combined"},
        "ldap": {"kind": "ldap", "ldap": {"base": "DC=corp,DC=example", "scope": "sub",
                                          "filter": "(objectClass=user)", "attributes": ["cn"]}},
        "osquery": {"kind": "osquery", "query": "select pid, name from processes"},
        "registry": {"kind": "registry", "keys": ["HKLM\\SOFTWARE\\KYV"], "values": ["Version"]},
        "registry_acl": {"kind": "registry", "keys": ["HKLM\\SOFTWARE\\KYV"]},
        "object_audit": {"kind": "file", "paths": [data]},
        "eventlog": {"kind": "event_channel", "channel": "Security", "event_ids": [4624]},
        "journald": {"kind": "journal", "units": ["sshd"]},
        "probe": {"kind": "probe", "probe_id": "os_release"},
        "local_probe": {"kind": "local", "port": 443, "protocol": "https", "http_path": "/"},
    }
    items = []
    for kind in ITEM_KINDS:
        item = {"id": "every-" + kind, "publisher": publisher, "pack": "every", "pack_version": 1, "kind": kind,
                "schedule": {"interval_s": 300}}
        if kind == "effective_access":
            item["principal"] = "S-1-5-32-545"
            item["operations"] = ["read"]
        if sources[kind] is not None:
            item["source"] = sources[kind]
        items.append(item)
    return {
        "schema": "kyv.sensor-plan.v2", "node_key": node_key, "tenant_id": tenant_id, "version": version,
        "generated_at": rfc3339(time.time()), "grant_versions": {publisher: 1},
        "mask_policy_min": "kyv-mask@1", "items": items,
        "mask_rules": mask_rules or {"version": 1, "sha256": "0" * 64},
    }


def mask_rules_wire(catalog, key: SigningKey) -> tuple[bytes, str]:
    """The signed catalog record as served, and the SHA-256 (hex) of its catalog member's bytes."""
    cat = catalog if isinstance(catalog, (bytes, bytearray)) else dumps(catalog)
    cat = bytes(cat)
    sig = signature_of(canon.TAG_MASK_RULES, cat, key)
    wire = b'{"catalog":' + cat + b',"signature":' + dumps(sig) + b"}"
    return wire, hashlib.sha256(cat).hexdigest()


def task_core(task_type: str, args=None, *, node_key: str, tenant_id: str, expires_in: float = 300,
              task_id: str | None = None, raw: bool = False, requested_by: str = "", now: float | None = None,
              **extra) -> dict:
    core = {
        "task_id": task_id or str(uuid.uuid4()),
        "tenant_id": tenant_id,
        "node_key": node_key,
        "type": task_type,
        "args": args if args is not None else {},
        "expires_at": rfc3339((now if now is not None else time.time()) + expires_in),
    }
    if raw:
        core["raw"] = True
    if requested_by:
        core["requested_by"] = requested_by
    core.update(extra)
    return core


def task_wire(core, key: SigningKey) -> dict:
    """A signed task: the core and its detached signature under "kyvorb.task.v1"."""
    return {"core": core, "signature": signature_of(canon.TAG_TASK, core, key)}


def plan_sig_text(node_key: str, signed_at: str, expires_at: str, body: bytes) -> bytes:
    return "\n".join(["kyv.plan-sig.v1", node_key, signed_at, expires_at,
                      hashlib.sha256(body).hexdigest()]).encode()


def plan_signature(key: SigningKey, node_key: str, body: bytes, *, signed_at: int | None = None,
                   expires_at: int | None = None, ttl: int = 86400) -> str:
    """The value of the X-KYV-Plan-Signature header for this body and node."""
    s = int(signed_at if signed_at is not None else time.time())
    e = int(expires_at if expires_at is not None else s + ttl)
    sig = key.private.sign(plan_sig_text(node_key, str(s), str(e), body))
    return "v1.%s.%d.%d.%s" % (key.key_id, s, e, canon.b64std(sig).rstrip("="))

"""A minimal agent written from the protocol, to drive the centre in its own tests.

It is not the agent: it does just enough (device key, enrolment, registration, hello, poll) for the
centre's checks to be exercised from the other side of the wire.
"""
from __future__ import annotations

import base64
import hashlib
import json
import os
import ssl
import time

import aiohttp
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519

from . import canon, docs


def _client_ssl(pin: str) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def leaf_pin(host: str, port: int) -> str:
    """The pin of the server's leaf certificate key, learnt on first contact."""
    import socket
    from cryptography import x509
    with socket.create_connection((host, port), timeout=5) as raw:
        with _client_ssl("").wrap_socket(raw) as tls:
            der = tls.getpeercert(binary_form=True)
    spki = x509.load_der_x509_certificate(der).public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(spki).digest()).decode()


class SimAgent:
    def __init__(self, origin: str, pin: str):
        self.origin = origin.rstrip("/")
        self.pin = pin
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.spki = self.key.public_key().public_bytes(serialization.Encoding.DER,
                                                       serialization.PublicFormat.SubjectPublicKeyInfo)
        self.env_key = x25519.X25519PrivateKey.generate()
        self.device_id = ""
        self.node_key = ""
        self.profile = None
        self.ssl = _client_ssl(pin)

    def sign(self, message: bytes) -> str:
        return canon.b64std(self.key.sign(message, ec.ECDSA(hashes.SHA256())))

    def session(self) -> aiohttp.ClientSession:
        return aiohttp.ClientSession(connector=aiohttp.TCPConnector(ssl=self.ssl))

    async def request(self, http, method: str, path: str, body=None, headers=None, raw: bytes | None = None):
        data = raw if raw is not None else (json.dumps(body, separators=(",", ":")).encode()
                                            if body is not None else None)
        h = {"Content-Type": "application/json"} if data is not None else {}
        h.update(headers or {})
        async with http.request(method, self.origin + path, data=data, headers=h) as r:
            return r.status, await r.read(), r.headers

    def enrol_core(self, challenge: str, code: str, **over) -> dict:
        core = {"schema": 1, "enroll_code": code, "challenge": challenge, "platform": "windows",
                "key_type": "file", "hw_key": False, "pubkey": canon.b64std(self.spki),
                "attestation": {"type": "none"},
                "device": {"model": "m", "manufacturer": "x", "os_name": "Windows Server", "os_version": "10.0.1",
                           "hostname": "host1", "tpm_present": False},
                "app": {"version": "0.1.1117", "build": "0"},
                "client_time": docs.rfc3339(time.time()), "kind": "server"}
        core.update(over)
        return core

    async def enrol(self, http, code: str = "code-1", link: bool = False, core_over=None, sign_challenge=None):
        prefix = "/v1/enroll" if link else "/v1/agent/enroll"
        st, body, _ = await self.request(http, "POST", prefix + "/challenge", {"enroll_code": code, "platform": "windows"})
        if st != 200:
            return st, json.loads(body)
        ch = json.loads(body)["challenge"]
        core = self.enrol_core(ch, code, **(core_over or {}))
        core_bytes = json.dumps(core, sort_keys=True, separators=(",", ":")).encode()
        proof = self.sign(canon.enroll_input(core_bytes, sign_challenge or ch))
        st, body, _ = await self.request(http, "POST", prefix, raw=b'{"core":' + core_bytes + b',"proof":'
                                         + json.dumps({"alg": "ES256", "value": proof}).encode() + b"}")
        ans = json.loads(body)
        if st == 200:
            self.device_id = ans["device_id"]
        return st, ans

    def signed_core(self, **fields) -> tuple[dict, str]:
        core = {"device_id": self.device_id, "ts": int(time.time()), "nonce": canon.b64url_nopad(os.urandom(32))}
        core.update(fields)
        core = dict(sorted(core.items()))
        return core, self.sign(canon.signing_input(canon.TAG_AGENT, core))

    async def register(self, http, core=None, signature=None):
        if core is None:
            core, signature = self.signed_core(hardware_id={"domain": "", "hostname": "host1", "smbios_uuid": "u"},
                                               agent_version="0.1.1117", osquery_version="", platform="windows",
                                               kind="server")
        st, body, _ = await self.request(http, "POST", "/agent/v1/register", {"core": core, "signature": signature})
        ans = json.loads(body) if body else {}
        if st == 200:
            self.node_key = ans["node_key"]
        return st, ans

    def binding(self) -> dict:
        pub = self.env_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        core = {"v": 1, "device_id": self.device_id, "envelope_pub": canon.b64std(pub)}
        return {"core": core, "signature": self.sign(canon.document_input(canon.TAG_BINDING, core))}

    def hello_info(self) -> dict:
        return {"profile_version": 0, "agent_version": "0.1.1117", "osquery_version": "", "platform": "windows",
                "envelope_binding": self.binding(), "reuse_key_version": 0}

    def hello(self) -> dict:
        core, sig = self.signed_core(node_key=self.node_key)
        return {"t": "hello", "core": core, "signature": sig, "hello": self.hello_info()}

    @staticmethod
    async def send(ws, msg: dict):
        """Writes a message compactly, as the agent does."""
        await ws.send_str(json.dumps(msg, separators=(",", ":")))

    async def ws(self, http, **kw):
        url = "wss://" + self.origin[len("https://"):] + "/agent/v1/ws"
        return await http.ws_connect(url, protocols=kw.pop("protocols", ["kyv.agent.v1"]), compress=15, **kw)

    async def poll(self, http, messages, hello=True, node_key=None):
        body = {"messages": messages}
        if hello:
            body["hello"] = self.hello_info()
        st, raw, _ = await self.request(http, "POST", "/agent/v1/poll", body,
                                        {"X-KYV-Node": node_key if node_key is not None else self.node_key})
        return st, json.loads(raw) if raw else None


def observation(obs_id: str | None = None, **over) -> dict:
    body = {"schema": "kyv.observation.v2", "obs_id": obs_id or os.urandom(8).hex(), "node_key": "",
            "tenant_id": "", "source": {"kind": "file_meta"}, "collected_at": docs.rfc3339(time.time()),
            "status": "ok", "mask_policy_version": "kyv-mask@1", "data": {}, "mask_rules_version": "none"}
    body.update(over)
    return body


def new_id() -> str:
    h = os.urandom(16).hex()
    return "-".join((h[:8], h[8:12], h[12:16], h[16:20], h[20:]))


def obs_message(body: dict, mid: str | None = None) -> dict:
    return {"t": "observation", "id": mid or new_id(), "ts": int(time.time()), "body": body}

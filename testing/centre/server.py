"""The test centre: HTTPS and WebSocket server for the agent's enrolment, profiles and channel.

One `Centre` runs its own event loop in a background thread; `start()` answers once every listener
accepts, `stop()` closes the sessions and the listeners. Every method is safe to call from any thread
other than the centre's own loop.
"""
from __future__ import annotations

import asyncio
import binascii
import hashlib
import json
import os
import secrets as pysecrets
import threading
import time
import traceback
import uuid
from dataclasses import dataclass, field
from email.utils import formatdate

from aiohttp import WSMsgType, web

from . import canon, docs, envelope, obscheck, tlsutil
from .record import Record

MAX_BODY = 64 * 1024 * 1024
WS_READ_LIMIT = 16 * 1024 * 1024
AGENT_MAX_MESSAGE = 4 * 1024 * 1024


@dataclass
class Faults:
    """Switches a test flips to make the centre misbehave. Every field is off by default."""

    ws_refuse_status: int = 0          # refuse the WebSocket upgrade with this HTTP status
    ws_silent: bool = False            # accept the upgrade, then never send anything
    ws_silent_after_welcome: bool = False  # send the welcome, then nothing (no pongs, no acks)
    ws_close_code: int = 0             # close every session with this code right after the welcome
    ws_oversize: bool = False          # send one message over 4 MiB right after the welcome
    hold_acks: bool = False            # keep acknowledgements back until release_acks()
    ack_error: str = ""                # every observation ack carries this error ("invalid", "busy", ...)
    ack_delay_ms: int = 0              # WebSocket acks go out this many milliseconds after the observation
    ws_no_deflate: bool = False        # decline permessage-deflate
    date_offset: float = 0.0           # the centre's clock (Date header and checks) runs this far off
    device_profile_foreign_key: bool = False   # device profiles signed by a key the agent never saw
    collection_profile_foreign_key: bool = False  # collection profiles signed by an untrusted key
    device_profile_version: int = 0    # serve this device-profile version instead of the current one
    collection_profile_version: int = 0  # answer every collection-profile fetch with this stored version
    welcome_profile: bool = True       # the welcome names the current collection profile
    # path prefix -> {"status": int, "body": str, "content_type": str, "times": int or None}
    answers: dict = field(default_factory=dict)


@dataclass
class Device:
    device_id: str
    key_id: str
    spki: bytes
    key_type: str
    hw_key: bool
    profile_id: str
    state: str = "pending"          # pending, approved, rejected, blocked, gone
    reason: str = ""
    retry_after: int = 0
    core: dict = field(default_factory=dict)
    envelope_pub: bytes | None = None
    left: bool = False

    def view(self) -> dict:
        return {"device_id": self.device_id, "key_id": self.key_id, "state": self.state, "key_type": self.key_type,
                "hw_key": self.hw_key, "profile_id": self.profile_id, "reason": self.reason,
                "retry_after": self.retry_after, "left": self.left,
                "envelope_pub": canon.b64std(self.envelope_pub) if self.envelope_pub else "",
                "hostname": (self.core.get("device") or {}).get("hostname", "")}


class CentreError(RuntimeError):
    pass


def api_error(status: int, code: str, message: str, *, retry: bool = False, bare: bool = False,
              headers: dict | None = None) -> web.Response:
    err = {"code": code, "message": message, "retry": retry}
    return web.json_response(err if bare else {"error": err}, status=status, headers=headers)


class _Session:
    def __init__(self, ws: web.WebSocketResponse, port: int):
        self.id = uuid.uuid4().hex[:12]
        self.ws = ws
        self.port = port
        self.node_key = ""
        self.device_id = ""
        self.held: list[dict] = []


class Centre:
    """A centre on loopback with `listeners` HTTPS addresses sharing one TLS key and one set of keys.

    approval: "auto" answers an enrolment at once; "manual" leaves it pending for approve()/reject().
    admission: "open" takes any enrolment code from a configured server; "token" needs one of `tokens`.
    """

    def __init__(self, listeners: int = 1, *, approval: str = "auto", admission: str = "open",
                 tokens=(), tenant_id: str | None = None, plan_signing: bool = True,
                 state_dir: str | None = None, ports=None, register_window_s: int = 300,
                 challenge_ttl_s: int = 300, record_limit: int | None = None, received: str | None = None):
        self.approval = approval
        self.admission = admission
        self.tokens = set(tokens)
        self.link_codes: set[str] = set()
        self.register_window_s = register_window_s
        self.challenge_ttl_s = challenge_ttl_s
        self.state_dir = state_dir
        self.record = Record(record_limit)
        # Every observation line taken is also appended to this file, one JSON line each, for a
        # person to follow (tail -f) what a run delivers.
        self.received_path = received
        self._received = None
        self._received_mu = threading.Lock()
        self.faults = Faults()
        self._mu = threading.RLock()
        suffix = uuid.uuid4().hex[:8]
        self.tenant_id = tenant_id or "tenant-" + suffix
        self.org_name = "Test Centre " + suffix
        self.profile_id = "prof-" + suffix
        self.user = "agent@" + suffix
        self._load_or_make_keys()
        self.pin = tlsutil.spki_pin(self.cert_pem)
        self.pin_string = "pin-sha256:" + self.pin
        if not plan_signing:
            self.plan_key = None
        self.task_next_key: docs.SigningKey | None = None
        self.publish_key = self.profile_key
        self.rotations: list[dict] = []
        self.device_profile_version = 1
        self.profile_addresses: list[dict] | None = None  # None: one entry per listener
        self._ports = list(ports) if ports else [0] * listeners
        self._servers: list = [None] * len(self._ports)
        self.devices: dict[str, Device] = {}
        self.nodes: dict[str, str] = {}
        # What each device's last hello offered, and the kinds of what was sent to it, so that a
        # refusal of something offered (or an offer the agent cannot keep) is recorded as a problem.
        self.offers: dict[str, dict] = {}
        self._task_types: dict[str, str] = {}
        self._plan_kinds: dict[str, str] = {}
        self._challenges: dict[str, dict] = {}
        self._nonces: set[str] = set()
        self._outgoing: dict[str, list[dict]] = {}
        self._sessions: dict[str, _Session] = {}
        self._pending_need_full: list[str] = []
        self._ack_errors: list[str] = []
        self._seen_obs: set[str] = set()
        self._held_poll_acks: dict[str, list[dict]] = {}
        self.cprofiles: dict[int, dict] = {}
        self.cprofile_version = 0
        self._plan = None
        self.plan_signature_override: str | None = None
        self.plan_signed_at: int | None = None
        self.plan_expires_at: int | None = None
        self.mask_rules: dict[str, bytes] = {}
        self.uploads: list[dict] = []
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._runner: web.AppRunner | None = None
        self._ctl_runner: web.AppRunner | None = None
        self.control_url = ""
        self.stopped = threading.Event()
        self.children: list["Centre"] = []
        self._load_devices()
        self.set_collection_profile(notify=False)

    # ------------------------------------------------------------------ identity and persistence

    def _load_or_make_keys(self):
        d = self.state_dir
        if d:
            os.makedirs(d, mode=0o700, exist_ok=True)
        paths = {n: os.path.join(d, n) for n in ("tls.crt", "tls.key", "keys.json")} if d else {}
        if d and all(os.path.exists(p) for p in paths.values()):
            with open(paths["tls.crt"], "rb") as f:
                self.cert_pem = f.read()
            with open(paths["tls.key"], "rb") as f:
                self.key_pem = f.read()
            with open(paths["keys.json"]) as f:
                k = json.load(f)
            self.profile_key = docs.SigningKey.from_seed(canon.b64std_decode(k["profile"]))
            self.pack_key = docs.SigningKey.from_seed(canon.b64std_decode(k["pack"]))
            self.task_key = docs.SigningKey.from_seed(canon.b64std_decode(k["task"]))
            self.plan_key = docs.SigningKey.from_seed(canon.b64std_decode(k["plan"]))
            self.tenant_id, self.profile_id = k.get("tenant_id", self.tenant_id), k.get("profile_id", self.profile_id)
            self.org_name, self.user = k.get("org_name", self.org_name), k.get("user", self.user)
            return
        self.cert_pem, self.key_pem = tlsutil.make_cert()
        self.profile_key, self.pack_key, self.task_key = docs.SigningKey(), docs.SigningKey(), docs.SigningKey()
        self.plan_key = docs.SigningKey()
        if d:
            _write_private(paths["tls.crt"], self.cert_pem)
            _write_private(paths["tls.key"], self.key_pem)
            _write_private(paths["keys.json"], json.dumps({
                "profile": canon.b64std(self.profile_key.seed()), "pack": canon.b64std(self.pack_key.seed()),
                "task": canon.b64std(self.task_key.seed()), "plan": canon.b64std(self.plan_key.seed()),
                "tenant_id": self.tenant_id,
                "profile_id": self.profile_id, "org_name": self.org_name, "user": self.user}).encode())

    def _load_devices(self):
        if not self.state_dir:
            return
        p = os.path.join(self.state_dir, "devices.json")
        if not os.path.exists(p):
            return
        with open(p) as f:
            saved = json.load(f)
        for d in saved.get("devices", []):
            dev = Device(d["device_id"], d["key_id"], canon.b64std_decode(d["spki"]), d["key_type"], d["hw_key"],
                         d["profile_id"], d["state"], d.get("reason", ""), d.get("retry_after", 0))
            self.devices[dev.device_id] = dev
        self.nodes.update(saved.get("nodes", {}))

    def _save_devices(self):
        if not self.state_dir:
            return
        out = {"devices": [{"device_id": d.device_id, "key_id": d.key_id, "spki": canon.b64std(d.spki),
                            "key_type": d.key_type, "hw_key": d.hw_key, "profile_id": d.profile_id,
                            "state": d.state, "reason": d.reason, "retry_after": d.retry_after}
                           for d in self.devices.values()],
               "nodes": self.nodes}
        _write_private(os.path.join(self.state_dir, "devices.json"), json.dumps(out, indent=2).encode())

    # ------------------------------------------------------------------ life cycle

    def start(self) -> "Centre":
        if self._thread:
            return self
        ready: "asyncio.Future | None" = None
        started = threading.Event()
        failure: list = []

        def run():
            nonlocal ready
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            try:
                loop.run_until_complete(self._astart())
            except BaseException as e:  # reported to start()'s caller
                failure.append(e)
                started.set()
                loop.close()
                return
            started.set()
            loop.run_forever()
            loop.run_until_complete(self._astop())
            loop.close()

        self._thread = threading.Thread(target=run, name="test-centre", daemon=True)
        self._thread.start()
        started.wait()
        if failure:
            self._thread.join()
            self._thread = None
            raise failure[0]
        return self

    def stop(self):
        for child in self.children:
            child.stop()
        if self._thread:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
            self._thread = None
        with self._received_mu:
            if self._received is not None:
                self._received.close()
                self._received = None
        self.stopped.set()

    def spawn(self, listeners: int = 1, **options) -> dict:
        """Starts another centre, with keys of its own, that stops with this one; answers its state."""
        child = Centre(listeners, **options).start()
        with self._mu:
            self.children.append(child)
        return child.state()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    async def _astart(self):
        self._ssl = tlsutil.server_context(self.cert_pem, self.key_pem)
        app = web.Application(client_max_size=MAX_BODY, middlewares=[self._middleware])
        app.on_response_prepare.append(self._on_prepare)
        r = app.router
        r.add_get("/v1/agent/bootstrap", self._h_bootstrap)
        r.add_post("/v1/agent/enroll/challenge", self._h_challenge)
        r.add_post("/v1/enroll/challenge", self._h_challenge)
        r.add_post("/v1/agent/enroll", self._h_enroll)
        r.add_post("/v1/enroll", self._h_enroll)
        r.add_get("/v1/agent/enroll/status", self._h_status)
        r.add_get("/v1/profile/{pid}", self._h_device_profile)
        r.add_post("/agent/v1/register", self._h_register)
        r.add_get("/agent/v1/ws", self._h_ws)
        r.add_post("/agent/v1/poll", self._h_poll)
        r.add_get("/agent/v1/profile/{version}", self._h_collection_profile)
        r.add_get("/agent/v1/plan", self._h_plan)
        r.add_get("/agent/v1/mask-rules/{sha}", self._h_mask_rules)
        r.add_post("/agent/v1/files/{task_id}", self._h_upload)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self._runner.setup()
        for i in range(len(self._ports)):
            await self._open_listener(i)
        from .control import control_app  # control knows the centre; the centre only serves it
        token = pysecrets.token_urlsafe(18)
        self._ctl_runner = web.AppRunner(control_app(self, token), access_log=None, handle_signals=False)
        await self._ctl_runner.setup()
        site = web.TCPSite(self._ctl_runner, "127.0.0.1", 0, shutdown_timeout=0.1)
        await site.start()
        self.control_url = "http://127.0.0.1:%d/%s" % (site._server.sockets[0].getsockname()[1], token)

    async def _open_listener(self, i: int):
        srv = await self._loop.create_server(self._runner.server, "127.0.0.1", self._ports[i], ssl=self._ssl,
                                             reuse_address=True)
        self._ports[i] = srv.sockets[0].getsockname()[1]
        self._servers[i] = srv

    async def _astop(self):
        for s in list(self._sessions.values()):
            await _quiet(s.ws.close(code=1001, message=b"centre stopping"))
        for srv in self._servers:
            if srv:
                srv.close()
                for tr in getattr(srv, "held", ()):
                    tr.abort()
        if self._runner and self._runner.server:
            await self._runner.server.shutdown(0.1)
        if self._runner:
            await self._runner.cleanup()
        if self._ctl_runner:
            await self._ctl_runner.cleanup()

    def _call(self, coro, timeout: float = 10.0):
        if not self._loop or not self._thread:
            coro.close()
            raise CentreError("centre not running")
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    # ------------------------------------------------------------------ addresses

    @property
    def ports(self) -> list[int]:
        return list(self._ports)

    @property
    def addresses(self) -> list[str]:
        return ["https://127.0.0.1:%d" % p for p in self._ports]

    @property
    def origin(self) -> str:
        return self.addresses[0]

    def stop_listener(self, i: int):
        """Makes address i unreachable: no new connections, and its live sessions are dropped."""
        async def go():
            srv, self._servers[i] = self._servers[i], None
            if srv:
                srv.close()
                for tr in getattr(srv, "held", ()):
                    tr.abort()
            # Kept-alive connections and live sessions on that port end too, as when a host goes away.
            for tr in list(self._runner.server._connections.values()):
                sock = tr.get_extra_info("sockname")
                if sock and sock[1] == self._ports[i]:
                    tr.abort()
        self._call(go())

    def start_listener(self, i: int):
        """Opens address i again on the same port (also after mute_listener)."""
        if self._servers[i] is not None and getattr(self._servers[i], "muted", False):
            self.stop_listener(i)
        if self._servers[i] is None:
            self._call(self._open_listener(i))

    def mute_listener(self, i: int):
        """Address i takes TCP connections and never says a word (no TLS handshake, no answer)."""
        self.stop_listener(i)

        held = set()

        class Mute(asyncio.Protocol):
            def connection_made(self, transport):
                held.add(transport)

            def connection_lost(self, exc):
                pass

        async def go():
            srv = await self._loop.create_server(Mute, "127.0.0.1", self._ports[i], reuse_address=True)
            srv.muted, srv.held = True, held
            self._servers[i] = srv
        self._call(go())

    def state(self) -> dict:
        with self._mu:
            return {"addresses": self.addresses, "pin": self.pin_string, "fingerprint": self.pin,
                    "control": self.control_url,
                    "tenant_id": self.tenant_id, "profile_id": self.profile_id,
                    "profile_pub": self.profile_key.ref(), "device_profile_version": self.device_profile_version,
                    "collection_profile_version": self.cprofile_version,
                    "devices": [d.view() for d in self.devices.values()],
                    "nodes": dict(self.nodes), "live_sessions": sorted(s.node_key for s in self._sessions.values())}

    def enroll_link(self, code: str | None = None, form: str = "json") -> str:
        """An enrolment link for this centre (its code is accepted once issued here)."""
        code = code or canon.b64url_nopad(os.urandom(12))
        with self._mu:
            self.link_codes.add(code)
        u = self.origin + "/v1/profile/" + self.profile_id
        pin = canon.b64url_nopad(canon.b64std_decode(self.pin))
        if form == "json":
            return json.dumps({"v": 1, "u": u, "c": code, "f": pin, "t": self.tenant_id})
        from urllib.parse import urlencode
        return "kyvorb://enroll?" + urlencode({"u": u, "c": code, "f": pin, "t": self.tenant_id})

    # ------------------------------------------------------------------ HTTP plumbing

    def now(self) -> float:
        return time.time() + self.faults.date_offset

    async def _on_prepare(self, request, response):
        if self.faults.date_offset:
            response.headers["Date"] = formatdate(self.now(), usegmt=True)

    @web.middleware
    async def _middleware(self, request: web.Request, handler):
        body = await request.read() if request.can_read_body else b""
        ev = self.record.add("request", method=request.method, path=request.path, query=request.query_string,
                             headers=dict(request.headers), body=body.decode("utf-8", "replace"),
                             port=_local_port(request))
        request["body"] = body
        request["event"] = ev
        rule = self._answer_rule(request.path)
        if rule and rule.get("hang"):
            self.record.add("fault_answer", path=request.path, status=0)
            await asyncio.sleep(3600)  # cancelled when the peer goes or the centre stops
        if rule:
            self.record.add("fault_answer", path=request.path, status=rule["status"])
            return web.Response(status=rule["status"], body=rule.get("body", "").encode(),
                                content_type=rule.get("content_type", "text/plain"),
                                headers=rule.get("headers"))
        try:
            return await handler(request)
        except web.HTTPException:
            raise
        except (asyncio.CancelledError, ConnectionError):
            raise
        except Exception as e:  # a fault of the centre itself: kept for the tests to see
            self.record.add("internal_error", path=request.path, error="%s: %s" % (type(e).__name__, e),
                            trace=traceback.format_exc())
            return api_error(500, "KYV-E-SERVER-UNAVAILABLE", "test centre fault")

    def _answer_rule(self, path: str):
        with self._mu:
            for prefix, rule in self.faults.answers.items():
                if path.startswith(prefix):
                    times = rule.get("times")
                    if times is not None:
                        if times <= 0:
                            continue
                        rule["times"] = times - 1
                    return rule
        return None

    def fail(self, path_prefix: str, status: int, body: str = "", content_type: str = "text/plain",
             times: int | None = None, headers: dict | None = None):
        """Answers every request whose path starts with path_prefix with this status (times: how often)."""
        with self._mu:
            self.faults.answers[path_prefix] = {"status": status, "body": body, "content_type": content_type,
                                                "times": times, "headers": headers}

    def hang(self, path_prefix: str, times: int | None = None):
        """Requests under path_prefix are read and never answered."""
        with self._mu:
            self.faults.answers[path_prefix] = {"status": 0, "hang": True, "times": times}

    def fail_html(self, path_prefix: str, status: int = 200, times: int | None = None):
        self.fail(path_prefix, status, "<html><body><h1>Portal</h1></body></html>", "text/html", times)

    def clear_faults(self):
        with self._mu:
            self.faults = Faults()

    def set_fault(self, **switches):
        with self._mu:
            for k, v in switches.items():
                if not hasattr(self.faults, k):
                    raise CentreError("unknown fault switch " + k)
                setattr(self.faults, k, v)

    def _node(self, request) -> str | None:
        nk = request.headers.get("X-KYV-Node", "")
        with self._mu:
            return nk if nk and nk in self.nodes else None

    def _reject(self, what: str, why: str, **extra):
        self.record.add("refused", what=what, why=why, **extra)

    # ------------------------------------------------------------------ enrolment

    async def _h_bootstrap(self, request):
        return web.json_response({
            "tenant_id": self.tenant_id, "org_name": self.org_name, "profile_id": self.profile_id,
            "profile_url": self._base(request) + "/v1/profile/" + self.profile_id,
            "admission": self.admission, "pins": [self._pin_obj()]})

    def _base(self, request) -> str:
        return "https://127.0.0.1:%d" % _local_port(request)

    def _pin_obj(self) -> dict:
        return {"alg": "sha256", "spki": self.pin, "label": "centre"}

    async def _h_challenge(self, request):
        link = not request.path.startswith("/v1/agent/")
        req = _decode_or_none(request["body"])
        code = req.get("enroll_code", "") if isinstance(req, dict) else None
        if not isinstance(code, str):
            self._reject("challenge", "malformed request")
            return api_error(400, "KYV-E-BAD-REQUEST", "challenge request must be a JSON object")
        if req.get("platform") != "windows":
            self._reject("challenge", "platform %r" % req.get("platform"))
            return api_error(400, "KYV-E-BAD-REQUEST", "platform must be windows")
        with self._mu:
            if link:
                ok = code in self.link_codes
            else:
                ok = self.admission != "token" or code in self.tokens
        if not ok:
            self._reject("challenge", "enrolment code not accepted", code=code)
            return api_error(403, "KYV-E-ENROLL-CODE-INVALID", "the enrolment code is not valid")
        ch = canon.b64url_nopad(os.urandom(32))
        expires = self.now() + self.challenge_ttl_s
        with self._mu:
            self._challenges[ch] = {"code": code, "expires": expires, "used": False, "link": link}
        self.record.add("challenge", challenge=ch, code=code, link=link)
        return web.json_response({
            "challenge": ch, "expires_at": docs.rfc3339(expires), "server_time": docs.rfc3339(self.now()),
            "tenant_id": self.tenant_id, "user": self.user, "profile_id": self.profile_id,
            "key_requirements": {"hardware_preferred": True}})

    def expire_challenges(self):
        """Makes every challenge issued so far expired."""
        with self._mu:
            for c in self._challenges.values():
                c["expires"] = 0

    async def _h_enroll(self, request):
        link = not request.path.startswith("/v1/agent/")
        req = _decode_or_none(request["body"])
        core = req.get("core") if isinstance(req, dict) else None
        proof = req.get("proof") if isinstance(req, dict) else None
        if not isinstance(core, dict) or not isinstance(proof, dict):
            self._reject("enrolment", "malformed request")
            return api_error(400, "KYV-E-BAD-REQUEST", "enrolment request needs core and proof")
        problem, dev = self._check_enrolment(core, proof, link)
        status = ""
        if problem is None:
            with self._mu:
                self.devices[dev.device_id] = dev
                if self.approval == "auto":
                    dev.state = "approved"
                self._save_devices()
                status = "active" if dev.state == "approved" else "pending"
        # One event with the outcome, so that a waiter never sees it half filled in.
        self.record.add("enrolment", core=canon.plain(core), proof=canon.plain(proof), link=link,
                        accepted=problem is None, problem=problem or "", status=status,
                        device_id=dev.device_id if dev else "",
                        core_canonical=canon.is_canonical_text(canon.raw_path(request["body"], "core")))
        if problem:
            self._reject("enrolment", problem)
            return api_error(403 if "challenge" in problem else 400, "KYV-E-ENROLL-REFUSED", problem)
        return web.json_response(self._enroll_answer(dev, status, self._base(request)))

    def _check_enrolment(self, core: dict, proof: dict, link: bool):
        ch = core.get("challenge")
        with self._mu:
            issued = self._challenges.get(ch) if isinstance(ch, str) else None
            if issued is None:
                return "challenge not issued", None
            if issued["used"]:
                return "challenge already used", None
            issued["used"] = True  # one presentation, whatever its outcome
            if self.now() > issued["expires"]:
                return "challenge expired", None
            if issued["link"] != link:
                return "challenge issued for another enrolment path", None
        if core.get("enroll_code") != issued["code"]:
            return "enroll_code differs from the challenge's", None
        if canon.as_int(core.get("schema")) != 1 or core.get("platform") != "windows":
            return "core schema or platform wrong", None
        if core.get("attestation") != {"type": "none"}:
            return "attestation must be type none", None
        if proof.get("alg") != "ES256":
            return "proof alg must be ES256", None
        try:
            spki = canon.b64std_decode(core.get("pubkey", ""))
            sig = canon.b64std_decode(proof.get("value", ""))
        except (ValueError, binascii.Error):
            return "pubkey or proof not base64", None
        try:
            message = canon.enroll_input(core, ch)
        except canon.CanonError as e:
            return "core not canonical: %s" % e, None
        if not canon.verify_es256(spki, message, sig):
            return "proof does not verify", None
        kt = core.get("key_type")
        if kt not in ("tpm", "file") or not isinstance(core.get("hw_key"), bool):
            return "key_type or hw_key wrong", None
        dev = Device(str(uuid.uuid4()), canon.key_id(spki), spki, kt, core["hw_key"], self.profile_id, core=core)
        return None, dev

    def _enroll_answer(self, dev: Device, status: str, base: str) -> dict:
        return {"status": status, "device_id": dev.device_id, "tenant_id": self.tenant_id, "user": self.user,
                "key_id": dev.key_id, "attested": False,
                "security_level": "hardware" if dev.hw_key else "software",
                "profile_url": base + "/v1/profile/" + dev.profile_id,
                "profile_version": self.device_profile_version, "profile_pub": self.profile_key.ref(),
                "posture_api_url": base, "server_time": docs.rfc3339(self.now())}

    async def _h_status(self, request):
        did, kid = request.query.get("device_id", ""), request.query.get("key_id", "")
        with self._mu:
            dev = self.devices.get(did)
            state = dev.state if dev and dev.key_id == kid else "gone"
            self.record.add("status_poll", device_id=did, key_id=kid, state=state)
            if state == "pending":
                return web.json_response({"status": "pending"}, status=202)
            if state == "approved":
                return web.json_response(self._enroll_answer(dev, "active", self._base(request)))
            if state in ("rejected", "blocked"):
                body = {"status": state, "reason": dev.reason}
                if dev.retry_after:
                    body["retry_after"] = dev.retry_after
                return web.json_response(body, status=403)
        return api_error(404, "KYV-E-ENROLL-GONE", "enrolment record no longer exists")

    def _pick(self, device_id: str | None) -> list[Device]:
        with self._mu:
            if device_id:
                if device_id not in self.devices:
                    raise CentreError("no device " + device_id)
                return [self.devices[device_id]]
            return list(self.devices.values())

    def _set_state(self, device_id, state, reason="", retry_after=0, only_pending=False):
        with self._mu:
            devs = self._pick(device_id)
            if only_pending and not device_id:
                devs = [d for d in devs if d.state == "pending"]
            for d in devs:
                d.state, d.reason, d.retry_after = state, reason, retry_after
            self._save_devices()
            return [d.device_id for d in devs]

    def approve(self, device_id: str | None = None) -> list[str]:
        """Approves one device, or every pending one."""
        return self._set_state(device_id, "approved", only_pending=True)

    def reject(self, device_id: str | None = None, reason: str = "", retry_after: int = 0,
               status: str = "rejected") -> list[str]:
        return self._set_state(device_id, status, reason, retry_after, only_pending=True)

    def block(self, device_id: str | None = None, reason: str = "blocked by the administrator") -> list[str]:
        return self._set_state(device_id, "blocked", reason)

    def unblock(self, device_id: str | None = None) -> list[str]:
        return self._set_state(device_id, "approved")

    def forget(self, device_id: str | None = None) -> list[str]:
        """The enrolment record disappears: status answers 404 and registration is refused."""
        ids = self._set_state(device_id, "gone")
        with self._mu:
            for nk in [k for k, v in self.nodes.items() if v in ids]:
                del self.nodes[nk]
        return ids

    def wait_device(self, state: str | None = None, timeout: float = 10.0) -> dict:
        """Waits for an enrolment to reach the centre (and, when given, a device in that state)."""
        def pred(_r):
            with self._mu:
                for d in self.devices.values():
                    if state is None or d.state == state:
                        return d.view()
            return None
        return self.record.wait_for(pred, timeout)

    # ------------------------------------------------------------------ device profile

    def device_profile(self, version: int | None = None, key: docs.SigningKey | None = None) -> dict:
        v = version or self.device_profile_version
        base0 = self.origin
        pins = [self._pin_obj()]
        with self._mu:
            addrs = self.profile_addresses
        if addrs is None:
            addrs = [{"base_url": a, "pins": pins, "label": "addr-%d" % i} for i, a in enumerate(self.addresses)]
        keys = {"profile": self.profile_key.ref(), "release": self.profile_key.ref(), "task": self.task_key.ref()}
        if self.task_next_key:
            keys["task_next"] = self.task_next_key.ref()
        doc = {
            "schema": 1, "profile_id": self.profile_id, "profile_version": v, "tenant_id": self.tenant_id,
            "org_name": self.org_name, "branding": {"title": self.org_name, "logo": "", "accent": ""},
            "issued_at": docs.rfc3339(self.now()), "expires_at": None,
            "refresh_url": base0 + "/v1/profile/" + self.profile_id,
            "posture_api": {"base_url": base0, "pins": pins, "addresses": addrs, "nonce_ttl_sec": 300,
                            "report_interval_sec": 300, "max_age_sec": 900, "timeout_ms": 15000},
            "enrollment": {"api_url": base0 + "/v1/agent/enroll", "pins": pins, "cert_enroll": False},
            "keys": keys, "features": {},
        }
        signer = key or self.profile_key
        if key is not None:
            doc["keys"]["profile"] = key.ref()
        return docs.sign_document(canon.TAG_PROFILE, doc, signer)

    def set_profile_addresses(self, addresses: list, bump: bool = True):
        """Addresses the device profile lists: base URLs (with this centre's pin) or full entries."""
        entries = []
        for i, a in enumerate(addresses):
            entries.append(a if isinstance(a, dict) else {"base_url": a, "pins": [self._pin_obj()],
                                                          "label": "addr-%d" % i})
        with self._mu:
            self.profile_addresses = entries
            if bump:
                self.device_profile_version += 1

    def bump_device_profile(self) -> int:
        with self._mu:
            self.device_profile_version += 1
            return self.device_profile_version

    async def _h_device_profile(self, request):
        pid = request.match_info["pid"]
        self.record.add("profile_fetch", profile_id=pid, device_id=request.headers.get("X-KYV-Device-Id", ""),
                        have=request.headers.get("X-KYV-Profile-Have", ""),
                        client=request.headers.get("X-KYV-Client", ""))
        if pid != self.profile_id:
            return api_error(404, "KYV-E-PROFILE-UNKNOWN", "no such profile")
        f = self.faults
        key = docs.SigningKey() if f.device_profile_foreign_key else None
        doc = self.device_profile(f.device_profile_version or None, key)
        return web.Response(body=docs.dumps(doc), content_type="application/json")

    # ------------------------------------------------------------------ collection profile

    def collection_profile_content(self, version: int, **overrides) -> dict:
        doc = {
            "schema": "kyv.collection-profile.v1", "version": version,
            "osquery": {"options": {}, "schedule": {}},
            "eventlog": {"channels": []},
            "metrics": {"interval_s": 60, "extra_counters": []},
            "pack_keys": [docs.pack_key_entry(self.pack_key, "kyv")],
            "plan_keys": [docs.plan_key_entry(self.plan_key)] if self.plan_key else [],
            "publisher_grants": [docs.publisher_grant(self.pack_key, "kyv", 1)],
            "kyv": {"buffer_max_mb": 64, "flush_interval_s": 10, "poll_interval_s": 60, "channel": "websocket"},
        }
        doc.update(overrides)
        return doc

    def set_collection_profile(self, notify: bool = True, signed: bool = True, **overrides) -> int:
        """Makes a new collection profile version (members override the defaults); notify sends "profile"."""
        with self._mu:
            v = self.cprofile_version + 1
            doc = self.collection_profile_content(v, **overrides)
            if self.rotations and "publish_key_rotation" not in overrides:
                doc["publish_key_rotation"] = list(self.rotations)
            if signed:
                doc = docs.sign_collection_profile(doc, self.publish_key)
            self.cprofiles[v] = doc
            self.cprofile_version = v
        if notify:
            self.broadcast({"t": "profile", "version": v})
        return v

    def rotate_publish_key(self) -> docs.SigningKey:
        """A new publish key, introduced by a rotation signed with the current one; later profiles use it."""
        with self._mu:
            new = docs.SigningKey()
            self.rotations.append(docs.rotation(new, self.publish_key))
            self.publish_key = new
            return new

    async def _h_collection_profile(self, request):
        nk = self._node(request)
        try:
            v = int(request.match_info["version"])
        except ValueError:
            v = -1
        self.record.add("collection_fetch", node_key=request.headers.get("X-KYV-Node", ""), version=v)
        if not nk:
            return api_error(401, "KYV-E-NODE-INVALID", "unknown node key")
        with self._mu:
            doc = self.cprofiles.get(self.faults.collection_profile_version or v)
        if doc is None:
            return api_error(404, "KYV-E-PROFILE-UNKNOWN", "no collection profile of that version")
        if self.faults.collection_profile_foreign_key:
            doc = docs.sign_collection_profile(doc, docs.SigningKey())
        return web.Response(body=docs.dumps(doc), content_type="application/json")

    def publisher_key(self, publisher: str = "kyv") -> docs.SigningKey:
        """The pack key that signs a publisher's grants: the centre's pack key for "kyv", one of its own for
        every other publisher (made on first use, kept for this centre's life)."""
        if publisher == "kyv":
            return self.pack_key
        with self._mu:
            keys = self.__dict__.setdefault("_publisher_keys", {})
            if publisher not in keys:
                keys[publisher] = docs.SigningKey()
            return keys[publisher]

    # ------------------------------------------------------------------ plan, catalog, uploads

    def set_plan(self, plan, *, signed_at: int | None = None, expires_at: int | None = None,
                 signature: str | None = None, notify: bool = True):
        """The sensor plan: a dict (node_key filled in per node when absent), raw bytes, or None (404)."""
        with self._mu:
            self._plan = plan
            self.plan_signed_at, self.plan_expires_at = signed_at, expires_at
            self.plan_signature_override = signature
        if notify:
            self.broadcast({"t": "plan"})

    async def _h_plan(self, request):
        nk = self._node(request)
        self.record.add("plan_fetch", node_key=request.headers.get("X-KYV-Node", ""))
        if not nk:
            return api_error(401, "KYV-E-NODE-INVALID", "unknown node key")
        with self._mu:
            plan, override = self._plan, self.plan_signature_override
            signed_at, expires_at = self.plan_signed_at, self.plan_expires_at
        if plan is None:
            return api_error(404, "KYV-E-PLAN-NONE", "no plan for this node")
        if isinstance(plan, dict):
            with self._mu:
                for it in plan.get("items") or []:
                    if isinstance(it, dict) and isinstance(it.get("id"), str):
                        self._plan_kinds[it["id"]] = it.get("kind", "")
            plan = dict(plan)
            plan.setdefault("node_key", nk)
            plan.setdefault("tenant_id", self.tenant_id)
            plan = docs.dumps(plan)
        headers = {}
        if override is not None:
            headers["X-KYV-Plan-Signature"] = override
        elif self.plan_key:
            headers["X-KYV-Plan-Signature"] = docs.plan_signature(
                self.plan_key, nk, plan, signed_at=signed_at, expires_at=expires_at)
        return web.Response(body=plan, content_type="application/json", headers=headers)

    def add_mask_rules(self, catalog, key: docs.SigningKey | None = None) -> str:
        """Serves a signed mask-rules catalog; answers the digest a plan names it by."""
        wire, sha = docs.mask_rules_wire(catalog, key or self.pack_key)
        with self._mu:
            self.mask_rules[sha] = wire
        return sha

    async def _h_mask_rules(self, request):
        sha = request.match_info["sha"]
        self.record.add("mask_rules_fetch", sha=sha, node_key=request.headers.get("X-KYV-Node", ""))
        if not self._node(request):
            return api_error(401, "KYV-E-NODE-INVALID", "unknown node key")
        with self._mu:
            wire = self.mask_rules.get(sha)
        if wire is None:
            return api_error(404, "KYV-E-MASK-RULES-UNKNOWN", "no catalog with that digest")
        return web.Response(body=wire, content_type="application/json")

    async def _h_upload(self, request):
        body = request["body"]
        task_id = request.match_info["task_id"]
        want = request.headers.get("X-KYV-SHA256", "")
        got = hashlib.sha256(body).hexdigest()
        up = {"task_id": task_id, "path": request.headers.get("X-KYV-Path", ""), "sha256": want,
              "size": len(body), "digest_ok": want == got, "node_key": request.headers.get("X-KYV-Node", "")}
        if not self._node(request):
            self._reject("upload", "unknown node key", task_id=task_id)
            return api_error(401, "KYV-E-NODE-INVALID", "unknown node key")
        if want != got:
            self.record.add("upload", **up)
            return api_error(400, "KYV-E-UPLOAD-DIGEST", "content does not match X-KYV-SHA256")
        with self._mu:
            ref = "file-%d" % (len(self.uploads) + 1)
            self.uploads.append({**up, "file_ref": ref, "content": body})
        self.record.add("upload", file_ref=ref, **up)
        return web.json_response({"file_ref": ref})

    # ------------------------------------------------------------------ registration and signed cores

    def _check_core(self, core, signature, what: str):
        """Checks a core signed under "kyvorb.agent.v1"; answers (device, problem)."""
        if not isinstance(core, dict) or not isinstance(signature, str):
            return None, "core must be an object and signature a text"
        with self._mu:
            dev = self.devices.get(core.get("device_id")) if isinstance(core.get("device_id"), str) else None
        if dev is None or dev.state == "gone":
            return None, "unknown device"
        try:
            sig = canon.b64std_decode(signature)
        except (ValueError, binascii.Error):
            return dev, "signature not base64"
        try:
            message = canon.signing_input(canon.TAG_AGENT, core)
        except canon.CanonError as e:
            return dev, "core not canonical: %s" % e
        if not canon.verify_es256(dev.spki, message, sig):
            return dev, "signature does not verify"
        ts = canon.as_int(core.get("ts"))
        if ts is None or abs(ts - self.now()) > self.register_window_s:
            return dev, "ts outside the time window"
        nonce = core.get("nonce")
        try:
            ok = isinstance(nonce, str) and len(canon.b64url_nopad_decode(nonce)) == 32
        except (ValueError, binascii.Error):
            ok = False
        if not ok:
            return dev, "nonce must be 32 bytes base64url"
        with self._mu:
            if nonce in self._nonces:
                return dev, "nonce replayed"
            self._nonces.add(nonce)
        return dev, None

    async def _h_register(self, request):
        try:
            req = canon.decode(request["body"])
            core, signature = req.get("core"), req.get("signature")
        except (canon.CanonError, AttributeError):
            core = signature = None
        dev, problem = self._check_core(core, signature, "register")
        if problem is None:
            if core.get("platform") != "windows" or core.get("kind") != "server" or \
                    not isinstance(core.get("hardware_id"), dict):
                problem = "platform, kind or hardware_id wrong"
        answer, nk = None, ""
        if dev is not None and dev.state == "blocked":
            problem = "device blocked"
            answer = api_error(403, "KYV-E-DEVICE-BLOCKED", "device blocked by the administrator")
        elif problem:
            answer = api_error(403 if dev else 401, "KYV-E-REGISTER-REFUSED", problem)
        elif dev.state != "approved":
            problem = "device not approved"
            answer = api_error(403, "KYV-E-DEVICE-NOT-APPROVED", "device is not approved")
        else:
            nk = canon.b64url_nopad(os.urandom(24))
            with self._mu:
                self.nodes[nk] = dev.device_id
                self._save_devices()
        self.record.add("register", core=canon.plain(core) if isinstance(core, dict) else None,
                        accepted=problem is None, problem=problem or "", node_key=nk,
                        device_id=dev.device_id if dev else "",
                        core_canonical=canon.is_canonical_text(canon.raw_path(request["body"], "core")),
                        content_type=request.headers.get("Content-Type", ""))
        if answer is not None:
            self._reject("register", problem)
            return answer
        return web.json_response({"node_key": nk, "profile_version": self.cprofile_version})

    def invalidate_node(self, node_key: str | None = None) -> list[str]:
        """The centre forgets a node key (all when none is named); live sessions get node_invalid."""
        with self._mu:
            keys = [node_key] if node_key else list(self.nodes)
            for k in keys:
                self.nodes.pop(k, None)
            self._save_devices()
        for k in keys:
            if k in self._sessions:
                self.send({"t": "error", "code": "KYV-E-NODE-INVALID", "message": "node key unknown",
                           "node_invalid": True}, node_key=k)
        return keys

    # ------------------------------------------------------------------ channel messages

    def _hello_info(self, info, device: Device | None) -> dict:
        """Records the greeting and learns the envelope key from its binding."""
        out = {"binding": "absent"}
        caps = info.get("capabilities") if isinstance(info, dict) else None
        problem = capabilities_problem(caps)
        out["capabilities_problem"] = problem
        if problem:
            self._reject("capabilities", problem)
        elif device is not None:
            with self._mu:
                self.offers[device.device_id] = {"sensors": set(caps["sensors"]), "task_types": set(caps["task_types"])}
        if isinstance(info, dict) and info.get("envelope_binding") is not None and device is not None:
            try:
                device.envelope_pub = envelope.verify_binding(info["envelope_binding"], device.device_id, device.spki)
                out["binding"] = "verified"
            except (envelope.BindingError, canon.CanonError, KeyError, TypeError, AttributeError) as e:
                out["binding"] = "invalid: %s" % e
                self._reject("envelope_binding", str(e))
        return out

    def _ack_for(self, msg: dict, via: str, node_key: str) -> dict:
        """Takes one "observation" message: records the line and answers its acknowledgement."""
        mid = msg.get("id", "")
        body = msg.get("body")
        schema = body.get("schema") if isinstance(body, dict) else None
        obs_id = body.get("obs_id", "") if isinstance(body, dict) else ""
        obs_id = obs_id if isinstance(obs_id, str) else ""
        mid = mid if isinstance(mid, str) else ""
        error = ""
        if not mid or schema not in ("kyv.observation.v2", "kyv.confirm.v1"):
            error = "invalid"
        else:
            with self._mu:
                error = self._ack_errors.pop(0) if self._ack_errors else self.faults.ack_error
        key = obs_id or mid
        with self._mu:
            dup = bool(key) and key in self._seen_obs
            if not error and key:
                self._seen_obs.add(key)
            need_full, self._pending_need_full = self._pending_need_full, []
        ack = {"t": "ack", "id": mid}
        if error:
            ack["error"] = error
        if need_full:
            ack["need_full"] = need_full
        plain_body = canon.plain(body)
        # Checked against its record's and kind's rules; the answer stays the acknowledgement's own.
        problem = obscheck.line_problem(plain_body) if schema in ("kyv.observation.v2", "kyv.confirm.v1") else ""
        ev = self.record.add("observation", id=mid, obs_id=obs_id, schema=schema or "", via=via,
                             node_key=node_key, body=plain_body, duplicate=dup, ack_error=error,
                             acked=False, need_full=need_full, line_problem=problem)
        ack["_event"] = ev
        self._write_received(plain_body)
        return ack

    def _write_received(self, body):
        if not self.received_path:
            return
        line = json.dumps(body, ensure_ascii=False, separators=(",", ":")) + "\n"
        with self._received_mu:
            if self._received is None:
                fd = os.open(self.received_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
                self._received = os.fdopen(fd, "a", encoding="utf-8")
            self._received.write(line)
            self._received.flush()

    def _ack_sent(self, ack: dict) -> dict:
        ev = ack.pop("_event", None)
        if ev is not None:
            self.record.update(ev, acked=True)
        return ack

    def ack_errors(self, errors: list[str]):
        """The next acknowledgements of valid observations carry these errors, one each, in order."""
        with self._mu:
            self._ack_errors.extend(errors)

    def need_full(self, sources: list[str]):
        """The next acknowledgement asks for these sources in full."""
        with self._mu:
            self._pending_need_full.extend(sources)

    def unique_observations(self) -> list[dict]:
        """Observation lines taken (no error), once per observation id."""
        seen, out = set(), []
        for e in self.record.observations():
            k = e["obs_id"] or e["id"]
            if not e["ack_error"] and k not in seen:
                seen.add(k)
                out.append(e)
        return out

    def _take_message(self, msg, via: str, node_key: str) -> dict | None:
        """Records one agent message with what is wrong with it; answers the ack of an observation."""
        if not isinstance(msg, dict) or not isinstance(msg.get("t"), str):
            self.record.add("message", t="", via=via, node_key=node_key, msg=canon.plain(msg), valid=False,
                            problem="not a message object with a kind")
            return None
        problem = message_problem(msg, via) or self._offer_problem(msg, node_key)
        self.record.add("message", t=msg["t"], via=via, node_key=node_key, msg=canon.plain(msg),
                        valid=not problem, problem=problem)
        if msg["t"] == "observation":
            return self._ack_for(msg, via, node_key)
        return None

    def _offer_problem(self, msg: dict, node_key: str) -> str:
        """An answer that contradicts what the agent's hello offered; "" when none."""
        with self._mu:
            offer = self.offers.get(self.nodes.get(node_key, ""))
            body = msg.get("body")
            if offer is None or not isinstance(body, dict):
                return ""
            if msg["t"] == "task_ack":
                kind = self._task_types.get(body.get("task_id", ""))
                reason = body.get("reason", "")
                offered = kind in offer["task_types"]
                if body.get("result") == "rejected" and isinstance(reason, str) and \
                        reason.startswith("KYV-E-TASK-TYPE") and offered:
                    return "task type %s offered in the hello but refused" % kind
                # The capabilities document never names "diagnose": every agent runs it, ungated.
                if body.get("result") == "accepted" and kind not in (None, "diagnose") and not offered:
                    return "task type %s accepted but not offered in the hello" % kind
            if msg["t"] == "plan_ack":
                for r in body.get("rejected") or []:
                    kind = self._plan_kinds.get(r.get("item", "")) if isinstance(r, dict) else None
                    if isinstance(r, dict) and r.get("reason_code") == "capability_missing" and kind in offer["sensors"]:
                        return "item kind %s offered in the hello but refused as missing" % kind
        return ""

    # -- WebSocket

    async def _h_ws(self, request):
        f = self.faults
        offered = request.headers.get("Sec-WebSocket-Protocol", "")
        ext = request.headers.get("Sec-WebSocket-Extensions", "")
        if f.ws_refuse_status:
            self.record.add("ws_refused", status=f.ws_refuse_status)
            return api_error(f.ws_refuse_status, "KYV-E-SERVER-UNAVAILABLE", "upgrade refused")
        if "kyv.agent.v1" not in [p.strip() for p in offered.split(",")]:
            self._reject("websocket", "subprotocol kyv.agent.v1 not offered", offered=offered)
            return api_error(400, "KYV-E-BAD-REQUEST", "subprotocol kyv.agent.v1 required")
        # A short close timeout keeps stop() quick when a peer does not answer the close handshake.
        ws = web.WebSocketResponse(protocols=("kyv.agent.v1",), compress=not f.ws_no_deflate, max_msg_size=WS_READ_LIMIT,
                                   autoping=True, timeout=0.5)
        await ws.prepare(request)
        s = _Session(ws, _local_port(request))
        opened = self.record.add("ws_open", session=s.id, port=s.port, protocol=ws.ws_protocol or "",
                                 extensions=ext, compress=ws.compress,
                                 headers=dict(request.headers))
        try:
            await self._ws_session(s)
        finally:
            if self._sessions.get(s.node_key) is s:
                del self._sessions[s.node_key]
            self.record.add("ws_close", session=s.id, node_key=s.node_key, code=ws.close_code,
                            opened=opened["seq"])
        return ws

    async def _ws_session(self, s: _Session):
        ws, f = s.ws, self.faults
        if f.ws_silent:
            async for m in ws:
                if m.type == WSMsgType.TEXT:
                    msg = _decode_or_none(m.data)
                    if isinstance(msg, dict) and msg.get("t") == "hello":
                        self.record.add("hello", session=s.id, accepted=False, problem="centre silent (fault)",
                                        msg=canon.plain(msg))
                    else:
                        self._take_message(msg, "ws", s.node_key)
            return
        try:
            first = await ws.receive(timeout=30)
        except asyncio.TimeoutError:
            await ws.close(code=1008, message=b"no hello")
            return
        if first.type != WSMsgType.TEXT:
            return
        hello = _decode_or_none(first.data)
        problem, dev = self._check_hello(hello)
        info = {}
        if problem is None:
            s.node_key, s.device_id = hello["core"]["node_key"], dev.device_id
            info = self._hello_info(hello.get("hello"), dev)
        self.record.add("hello", session=s.id, accepted=problem is None, problem=problem or "",
                        node_key=s.node_key, device_id=s.device_id,
                        msg=canon.plain(hello) if hello is not None else first.data,
                        core_canonical=canon.is_canonical_text(canon.raw_path(first.data, "core")),
                        binding_form=binding_form(canon.raw_path(first.data, "hello", "envelope_binding")), **info)
        if problem == "node_invalid":
            await self._ws_send(s, {"t": "error", "code": "KYV-E-NODE-INVALID", "message": "node key unknown",
                                    "node_invalid": True})
            await ws.close(code=1000, message=b"bye")
            return
        if problem:
            self._reject("hello", problem)
            await self._ws_send(s, {"t": "error", "code": "KYV-E-HELLO-REFUSED", "message": problem})
            await ws.close(code=1008, message=b"hello refused")
            return
        old = self._sessions.get(s.node_key)
        self._sessions[s.node_key] = s
        if old is not None:
            await _quiet(old.ws.close(code=1000, message=b"replaced"))
        welcome = {"t": "welcome", "profile_version": self.cprofile_version}
        if f.welcome_profile:
            welcome["profile"] = {"version": self.cprofile_version,
                                  "url": "/agent/v1/profile/%d" % self.cprofile_version}
        await self._ws_send(s, welcome)
        if f.ws_oversize:
            await self._ws_send(s, {"t": "pad", "body": "x" * (AGENT_MAX_MESSAGE + 16)})
        if f.ws_close_code:
            await ws.close(code=f.ws_close_code, message=b"closed by fault switch")
            return
        with self._mu:
            queued = self._outgoing.pop(s.node_key, [])
        for m in queued:
            await self._ws_send(s, m)
        async for m in ws:
            if m.type != WSMsgType.TEXT:
                continue
            msg = _decode_or_none(m.data)
            ack = self._take_message(msg, "ws", s.node_key)
            if self.faults.ws_silent or self.faults.ws_silent_after_welcome:
                continue
            if ack is not None:
                if self.faults.hold_acks:
                    s.held.append(ack)
                elif self.faults.ack_delay_ms:
                    asyncio.ensure_future(self._ws_send_later(s, ack, self.faults.ack_delay_ms / 1000))
                else:
                    await self._ws_send(s, self._ack_sent(ack))
            elif isinstance(msg, dict) and msg.get("t") == "ping":
                await self._ws_send(s, {"t": "pong", "ts": int(self.now())})

    def _check_hello(self, hello):
        if not isinstance(hello, dict) or hello.get("t") != "hello":
            return "first message must be a hello", None
        core = hello.get("core")
        dev, problem = self._check_core(core, hello.get("signature"), "hello")
        if problem:
            return problem, dev
        with self._mu:
            nk = core.get("node_key")
            if not isinstance(nk, str) or self.nodes.get(nk) != dev.device_id:
                return "node_invalid", dev
        if dev.state == "blocked":
            return "device blocked", dev
        return None, dev

    async def _ws_send_later(self, s: _Session, ack: dict, delay: float):
        await asyncio.sleep(delay)
        if not s.ws.closed:
            await self._ws_send(s, self._ack_sent(ack))

    async def _ws_send(self, s: _Session, msg: dict):
        data = json.dumps(canon.plain(msg), separators=(",", ":"))
        try:
            await s.ws.send_str(data)
        except (ConnectionError, RuntimeError) as e:
            self.record.add("send_failed", session=s.id, t=msg.get("t", ""), error=str(e))
            return False
        self.record.add("sent", via="ws", session=s.id, node_key=s.node_key, t=msg.get("t", ""),
                        msg=msg if len(data) < 65536 else {"t": msg.get("t"), "size": len(data)})
        return True

    def release_acks(self):
        """Sends every acknowledgement held back by hold_acks (the switch is turned off)."""
        self.faults.hold_acks = False

        async def go():
            for s in list(self._sessions.values()):
                held, s.held = s.held, []
                for a in held:
                    await self._ws_send(s, self._ack_sent(a))
        self._call(go())
        with self._mu:
            for nk, acks in self._held_poll_acks.items():
                self._outgoing.setdefault(nk, []).extend(self._ack_sent(a) for a in acks)
            self._held_poll_acks.clear()

    def close_session(self, code: int = 1000, node_key: str | None = None, message: str = "bye"):
        """Closes live WebSocket sessions (all, or the one of node_key) with a close code."""
        async def go():
            for s in list(self._sessions.values()):
                if node_key is None or s.node_key == node_key:
                    await s.ws.close(code=code, message=message.encode())
        self._call(go())

    def send_oversize(self, node_key: str | None = None):
        self.send({"t": "pad", "body": "x" * (AGENT_MAX_MESSAGE + 16)}, node_key=node_key)

    # -- sending to the agent

    def _resolve_node(self, node_key):
        with self._mu:
            if node_key:
                return node_key
            if self._sessions:
                return next(reversed(self._sessions))
            if self.nodes:
                return next(reversed(self.nodes))
        raise CentreError("no node registered")

    def send(self, msg: dict, node_key: str | None = None) -> str:
        """Sends a message to the node now (live WebSocket) or with its next poll answer or session."""
        nk = self._resolve_node(node_key)

        async def go():
            s = self._sessions.get(nk)
            if s is not None and await self._ws_send(s, msg):
                return "ws"
            with self._mu:
                self._outgoing.setdefault(nk, []).append(msg)
            return "queued"
        return self._call(go())

    def broadcast(self, msg: dict):
        """Sends to every live session; does nothing when the centre is not running."""
        if not self._thread:
            return

        async def go():
            for s in list(self._sessions.values()):
                await self._ws_send(s, msg)
        self._call(go())

    def live_nodes(self) -> list[str]:
        return list(self._sessions)

    def wait_session(self, since: int = 0, timeout: float = 10.0) -> dict:
        """Waits for a hello the centre accepted; answers its record."""
        return self.record.wait_event("hello", since=since, timeout=timeout, accepted=True)

    def device_of(self, node_key: str) -> Device:
        with self._mu:
            return self.devices[self.nodes[node_key]]

    def send_ping(self, node_key=None):
        return self.send({"t": "ping", "ts": int(self.now())}, node_key)

    def notify_plan(self, node_key=None):
        return self.send({"t": "plan"}, node_key)

    def notify_profile(self, version: int | None = None, node_key=None):
        return self.send({"t": "profile", "version": version or self.cprofile_version}, node_key)

    def send_error(self, code: str, message: str, node_invalid: bool = False, node_key=None):
        m = {"t": "error", "code": code, "message": message}
        if node_invalid:
            m["node_invalid"] = True
        return self.send(m, node_key)

    def make_task(self, task_type: str, args=None, node_key: str | None = None, key: docs.SigningKey | None = None,
                  **core_fields) -> dict:
        nk = self._resolve_node(node_key)
        core = docs.task_core(task_type, args, node_key=nk, tenant_id=self.tenant_id, now=self.now(), **core_fields)
        return docs.task_wire(core, key or self.task_key)

    def send_task(self, task_type: str, args=None, node_key: str | None = None, key=None, **core_fields) -> str:
        """Signs and sends a task; answers its task id."""
        wire = self.make_task(task_type, args, node_key, key, **core_fields)
        with self._mu:
            self._task_types[wire["core"]["task_id"]] = task_type
        self.send({"t": "task", "task": wire}, node_key)
        return wire["core"]["task_id"]

    def cancel_task(self, task_id: str, node_key=None):
        return self.send({"t": "task_cancel", "task_id": task_id}, node_key)

    def _envelope_target(self, node_key):
        nk = self._resolve_node(node_key)
        dev = self.device_of(nk)
        if not dev.envelope_pub:
            raise CentreError("the device sent no envelope binding")
        return nk, dev

    def send_reuse_key(self, version: int, key: bytes | None = None, node_key=None, *, seal_version=None,
                       device_id: str | None = None) -> bytes:
        """Seals a reuse key for the node's envelope key; answers the key."""
        nk, dev = self._envelope_target(node_key)
        key = key if key is not None else os.urandom(32)
        ad = envelope.reuse_ad(device_id or dev.device_id, seal_version if seal_version is not None else version)
        env = envelope.seal(dev.envelope_pub, envelope.LABEL_REUSE, ad, key)
        self.send({"t": "reuse_key", "version": version, "envelope": env}, nk)
        return key

    def send_secret(self, name: str, version: int, user: str = "", password: str = "", *, remove: bool = False,
                    plaintext: bytes | None = None, node_key=None, seal_version: int | None = None,
                    device_id: str | None = None):
        """Seals a monitoring account for the node (or asks for its removal).

        plaintext replaces the account's JSON; seal_version and device_id seal it for another version or
        device than the message names, as a wrong delivery would be."""
        if remove:
            return self.send({"t": "secret", "name": name, "version": version, "remove": True}, node_key)
        nk, dev = self._envelope_target(node_key)
        pt = plaintext if plaintext is not None else json.dumps({"user": user, "password": password}).encode()
        ad = envelope.secret_ad(device_id or dev.device_id, name, seal_version if seal_version is not None else version)
        env = envelope.seal(dev.envelope_pub, envelope.LABEL_SECRET, ad, pt)
        return self.send({"t": "secret", "name": name, "version": version, "envelope": env}, nk)

    # -- polling

    async def _h_poll(self, request):
        nk = self._node(request)
        req = _decode_or_none(request["body"])
        if not isinstance(req, dict):
            req = None
        if not nk:
            self.record.add("poll", node_key=request.headers.get("X-KYV-Node", ""), accepted=False,
                            problem="unknown node key")
            return api_error(401, "KYV-E-NODE-INVALID", "unknown node key")
        if req is None or not isinstance(req.get("messages", []), list):
            self.record.add("poll", node_key=nk, accepted=False, problem="malformed body")
            return api_error(400, "KYV-E-BAD-REQUEST", "poll body must be an object with messages")
        msgs = req.get("messages") or []
        if "hello" not in req:
            goodbyes = [m for m in msgs if isinstance(m, dict) and m.get("t") == "goodbye"]
            if len(goodbyes) == 1 and len(msgs) == 1:
                return self._goodbye(nk, goodbyes[0], request)
        with self._mu:
            dev = self.devices.get(self.nodes.get(nk, ""))
        info = self._hello_info(req.get("hello"), dev)
        self.record.add("poll", node_key=nk, accepted=True, hello=canon.plain(req.get("hello")),
                        count=len(msgs), binding_form=binding_form(
                            canon.raw_path(request["body"], "hello", "envelope_binding")), **info)
        acks = []
        for m in msgs:
            ack = self._take_message(m, "poll", nk)
            if ack is not None:
                acks.append(ack)
        with self._mu:
            if self.faults.hold_acks:
                self._held_poll_acks.setdefault(nk, []).extend(acks)
                acks = []
            out = [self._ack_sent(a) for a in acks] + self._outgoing.pop(nk, [])
        for m in out:
            self.record.add("sent", via="poll", node_key=nk, t=m.get("t", ""), msg=m)
        return web.json_response({"messages": canon.plain(out)})

    def _goodbye(self, nk: str, msg: dict, request):
        body = msg.get("body")
        problem = ""
        try:
            u = uuid.UUID(msg.get("id", ""))
            if u.version != 4 or str(u) != msg.get("id"):
                problem = "id is not a version-4 UUID"
        except (ValueError, TypeError, AttributeError):
            problem = "id is not a version-4 UUID"
        if not isinstance(body, dict) or not isinstance(body.get("reason"), str) or \
                not isinstance(body.get("version"), str):
            problem = problem or "body needs reason and version"
        with self._mu:
            dev = self.devices.get(self.nodes.get(nk, ""))
            if dev is not None and not problem:
                dev.left = True
        self.record.add("goodbye", node_key=nk, msg=canon.plain(msg), accepted=not problem, problem=problem,
                        port=_local_port(request))
        if problem:
            return api_error(400, "KYV-E-BAD-REQUEST", problem)
        return web.json_response({})


_ID36 = __import__("re").compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\Z")
_ACK_RESULTS = {"task_ack": ("accepted", "rejected"), "secret_ack": ("stored", "removed", "rejected", "refused")}


SENSOR_TABLE = ("osquery", "metrics", "health", "config", "file_meta", "log_reader", "probe", "file_grep", "local_probe",
                "eventlog", "file_watch", "effective_access", "ldap", "registry", "registry_acl", "object_audit")
TASK_TYPES = ("live_query", "fetch_file", "tail_log", "eventlog_range", "read", "watch")


def capabilities_problem(caps) -> str:
    """What is wrong with the capabilities document of a hello; "" when nothing.

    Every sensor of the table is either offered or named missing, never both, and the offered lists keep
    the table's order: the centre plans only with what is offered."""
    if not isinstance(caps, dict):
        return "hello without a capabilities document"
    if caps.get("schema") != "kyv.agent-capabilities.v2":
        return "capabilities schema %r" % caps.get("schema")
    sensors, tasks, gaps = caps.get("sensors"), caps.get("task_types"), caps.get("unavailable")
    if not all(isinstance(x, list) and all(isinstance(e, str) for e in x) for x in (sensors, tasks)) or \
            not isinstance(gaps, list) or not all(isinstance(g, dict) and isinstance(g.get("name"), str) for g in gaps):
        return "capabilities lists malformed"
    if sensors != [x for x in SENSOR_TABLE if x in sensors]:
        return "sensors not in the table's order or unknown: %r" % sensors
    if tasks != [x for x in TASK_TYPES if x in tasks]:
        return "task types not in the table's order or unknown: %r" % tasks
    missing = {g["name"][len("sensor:"):] for g in gaps if g["name"].startswith("sensor:")}
    for x in SENSOR_TABLE:
        if (x in sensors) == (x in missing):
            return "sensor %s is %s" % (x, "both offered and missing" if x in missing else "neither offered nor missing")
    return ""


# The members of a plan acknowledgement, in their order; rejected_omitted counts the refused
# items that a long list leaves out.
PLAN_ACK_MEMBERS = ["schema", "node_key", "plan_version", "status", "reason_code", "rejected", "rejected_omitted"]
PLAN_REJECTION_MEMBERS = ["item", "publisher", "reason_code", "detail"]


def plan_ack_problem(body) -> str:
    """What is wrong with a plan acknowledgement's body; "" when nothing."""
    if not isinstance(body, dict) or body.get("schema") != "kyv.plan-ack.v2":
        return "plan_ack body is not kyv.plan-ack.v2"
    members = list(body)
    if [m for m in PLAN_ACK_MEMBERS if m in body] != members:
        return "plan_ack members unknown or out of order: %s" % members
    if body.get("status") not in ("applied", "partial", "rejected"):
        return "plan_ack status %r unknown" % body.get("status")
    if "plan_version" in body and (canon.as_int(body["plan_version"]) or 0) < 1:
        return "plan_ack plan_version below 1"
    for k in ("node_key", "reason_code"):
        if k in body and (not isinstance(body[k], str) or not body[k]):
            return "plan_ack %s is not a non-empty text" % k
    rejected = body.get("rejected", [])
    if not isinstance(rejected, list) or ("rejected" in body and not rejected):
        return "plan_ack rejected is not a non-empty list"
    for r in rejected:
        if not isinstance(r, dict) or [m for m in PLAN_REJECTION_MEMBERS if m in r] != list(r) or \
                not all(isinstance(v, str) and v for v in r.values()) or "item" not in r or "reason_code" not in r:
            return "plan_ack rejection malformed: %r" % (r,)
    if "rejected_omitted" in body and ((canon.as_int(body["rejected_omitted"]) or 0) < 1 or not rejected):
        return "plan_ack rejected_omitted without a list or below 1"
    return ""


def message_problem(msg: dict, via: str) -> str:
    """What is wrong with a message the agent sent, as the channel's record defines it; "" when nothing."""
    t = msg["t"]
    for k, v in msg.items():
        # Raw JSON and record members (body, core, hello, ...) may be any value; plain ones are left out empty.
        if k != "t" and not isinstance(v, dict) and (v is None or v is False or v == "" or v == []
                                                     or canon.as_int(v) == 0):
            return "empty member %s written" % k
    ts_ok = canon.as_int(msg.get("ts")) is not None and canon.as_int(msg.get("ts")) > 0
    body = msg.get("body")
    if t in ("ping", "pong") and not ts_ok:
        return "ts missing"
    if t == "hello":
        return "hello after the session start" if via == "ws" else "hello is not a poll message"
    if t == "observation":
        if not isinstance(msg.get("id"), str) or not _ID36.match(msg["id"]):
            return "id is not 36 hex characters in 8-4-4-4-12 groups"
        if not ts_ok or not isinstance(body, dict):
            return "observation needs ts and an object body"
    if t in ("health", "metrics", "capabilities", "task_ack", "secret_ack") and (not ts_ok or not isinstance(body, dict)):
        return "%s needs ts and an object body" % t
    if t == "capabilities" and via != "ws":
        return "capabilities outside a WebSocket session"
    if t == "profile_ack":
        if "id" in msg or "ts" in msg or not isinstance(body, dict) or set(body) - {"reason", "result", "version"}:
            return "profile_ack must carry only a body of reason, result and version"
        if body.get("result") not in ("applied", "rejected") or canon.as_int(body.get("version")) is None:
            return "profile_ack result or version wrong"
    if t == "plan_ack":
        problem = plan_ack_problem(body)
        if problem:
            return problem
    if t in _ACK_RESULTS:
        if body.get("result") not in _ACK_RESULTS[t]:
            return "%s result %r unknown" % (t, body.get("result"))
        if ("reason" in body) != (body.get("result") == "rejected"):
            return "%s carries a reason exactly when rejected" % t
        if t == "task_ack" and not isinstance(body.get("task_id"), str):
            return "task_ack without task_id"
    if t == "goodbye":
        return "goodbye outside the poll endpoint" if via == "ws" else ""
    if t not in ("ping", "pong", "observation", "health", "metrics", "capabilities", "profile_ack", "plan_ack",
                 "task_ack", "secret_ack"):
        return "unknown kind %r" % t
    return ""


def binding_form(raw: str | None) -> str:
    """How an envelope binding is written: "" when absent, "ok" when compact with its members in order."""
    if raw is None:
        return ""
    try:
        members = canon.raw_members(raw)
        core = canon.raw_members(members.get("core", "{}"))
    except canon.CanonError as e:
        return "unreadable: %s" % e
    if list(members) != ["core", "signature"] or list(core) != ["v", "device_id", "envelope_pub"]:
        return "members out of order: %s / %s" % (list(members), list(core))
    compact = json.dumps(canon.plain(canon.decode(raw)), separators=(",", ":"), ensure_ascii=False)
    return "ok" if compact == raw else "not compact"


def _decode_or_none(data):
    try:
        return canon.decode(data)
    except canon.CanonError:
        return None


def _local_port(request) -> int:
    sock = request.transport.get_extra_info("sockname") if request.transport else None
    return sock[1] if sock else 0


async def _quiet(aw):
    try:
        await aw
    except Exception:  # a session already gone needs no closing
        pass


def _write_private(path: str, data: bytes):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)

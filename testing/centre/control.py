"""Control interface of a running centre: JSON over plain HTTP on a loopback port of its own.

Every path starts with the centre's control URL, which carries a random token, so that only whoever
read that URL from the centre can drive it. POST <url>/ctl/<operation> with a JSON object of arguments
answers {"ok": true, "result": ...} or {"ok": false, "error": "..."}; GET <url>/state and
GET <url>/record?kind=&since= read the centre.
"""
from __future__ import annotations

import asyncio
import base64
import hmac
import threading

from aiohttp import web

from . import canon, docs


def _jsonable(v):
    if isinstance(v, (bytes, bytearray)):
        return base64.b64encode(v).decode()
    if isinstance(v, docs.SigningKey):
        return {"key_id": v.key_id, "public_key": v.pub_b64}
    if isinstance(v, dict):
        return {k: _jsonable(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_jsonable(x) for x in v]
    return canon.plain(v)


def operations(c) -> dict:
    """The operations the control interface offers, by name."""
    def sign(tag: str, document):
        return docs.sign_document(tag, document, {
            canon.TAG_PROFILE: c.profile_key, canon.TAG_PACK: c.publish_key, canon.TAG_TASK: c.task_key,
        }.get(tag, c.pack_key))

    def b64(text):
        return canon.b64std_decode(text) if text is not None else None

    def configure(**settings):
        allowed = {"approval", "admission", "register_window_s", "challenge_ttl_s"}
        for k, v in settings.items():
            if k not in allowed:
                raise ValueError("unknown setting " + k)
            setattr(c, k, v)

    def wait_event(kind, since=0, timeout=10.0, match=None):
        return c.record.wait_event(kind, since=since, timeout=timeout, **(match or {}))

    return {
        "configure": configure, "spawn": c.spawn,
        # Stopping waits for the centre's own loop, which is serving this very request: it goes on beside it.
        "stop": lambda: threading.Thread(target=c.stop, daemon=True).start(), "wait_event": wait_event, "wait_message": c.record.wait_message,
        "wait_device": c.wait_device, "wait_session": c.wait_session,
        "approve": c.approve, "reject": c.reject, "block": c.block, "unblock": c.unblock, "forget": c.forget,
        "expire_challenges": c.expire_challenges, "invalidate_node": c.invalidate_node,
        "set_fault": c.set_fault, "clear_faults": c.clear_faults, "fail": c.fail, "fail_html": c.fail_html,
        "hold_acks": lambda on=True: c.set_fault(hold_acks=on), "release_acks": c.release_acks,
        "need_full": c.need_full, "ack_errors": c.ack_errors, "send_ping": c.send_ping, "close_session": c.close_session, "send_oversize": c.send_oversize,
        "stop_listener": c.stop_listener, "mute_listener": c.mute_listener, "hang": c.hang, "start_listener": c.start_listener,
        "send": c.send, "notify_plan": c.notify_plan, "notify_profile": c.notify_profile,
        "send_error": c.send_error, "send_task": c.send_task, "make_task": c.make_task, "cancel_task": c.cancel_task,
        "send_reuse_key": lambda version, key=None, node_key=None, **kw: c.send_reuse_key(version, b64(key),
                                                                                         node_key, **kw),
        "send_secret": lambda name, version, plaintext=None, **kw: c.send_secret(name, version,
                                                                                plaintext=b64(plaintext), **kw),
        "set_collection_profile": c.set_collection_profile, "rotate_publish_key": c.rotate_publish_key,
        "bump_device_profile": c.bump_device_profile, "set_profile_addresses": c.set_profile_addresses,
        "set_plan": lambda plan=None, plan_text=None, **kw: c.set_plan(
            plan_text.encode() if plan_text is not None else plan, **kw),
        "add_mask_rules": lambda catalog=None, catalog_text=None, **kw: c.add_mask_rules(
            catalog_text.encode() if catalog_text is not None else catalog, **kw),
        "enroll_link": c.enroll_link, "add_token": lambda token: c.tokens.add(token),
        "sign": sign, "state": c.state, "unique_observations": c.unique_observations,
        "grant": lambda publisher="kyv", version=1, **m: docs.publisher_grant(c.pack_key, publisher, version, **m),
        # A grant of any publisher signed by that publisher's key (or by the key of `signer`), the pack-key
        # entries that name those keys, and a plan with one item of every kind.
        "publisher_grant": lambda publisher="kyv", version=1, signer=None, **m: docs.publisher_grant(
            c.publisher_key(signer or publisher), publisher, version, **m),
        "pack_keys": lambda publishers=("kyv",): [docs.pack_key_entry(c.publisher_key(p), p) for p in publishers],
        "every_kind_plan": lambda node_key, tenant_id=None, **kw: docs.every_kind_plan(
            node_key=node_key, tenant_id=tenant_id if tenant_id is not None else c.tenant_id, **kw),
    }


def control_app(c, token: str) -> web.Application:
    ops = operations(c)

    @web.middleware
    async def check_token(request, handler):
        if not hmac.compare_digest(request.match_info.get("token", ""), token):
            return web.json_response({"ok": False, "error": "wrong control token"}, status=403)
        return await handler(request)

    app = web.Application(client_max_size=64 * 1024 * 1024, middlewares=[check_token])

    async def call(request):
        name = request.match_info["op"]
        fn = ops.get(name)
        if fn is None:
            return web.json_response({"ok": False, "error": "unknown operation " + name}, status=404)
        try:
            args = await request.json() if request.can_read_body else {}
            if not isinstance(args, dict):
                raise ValueError("arguments must be a JSON object")
            # Operations may wait on the centre's own loop, so they run beside it.
            result = await asyncio.get_running_loop().run_in_executor(None, lambda: fn(**args))
        except Exception as e:  # every failure goes back to the caller as text
            return web.json_response({"ok": False, "error": "%s: %s" % (type(e).__name__, e)}, status=400)
        return web.json_response({"ok": True, "result": _jsonable(result)})

    async def state(_request):
        return web.json_response(_jsonable(c.state()))

    async def record(request):
        kind = request.query.get("kind") or None
        since = int(request.query.get("since", "0"))
        return web.json_response({"events": _jsonable(c.record.events(kind, since)), "next": len(c.record)})

    app.router.add_post("/{token}/ctl/{op}", call)
    app.router.add_get("/{token}/state", state)
    app.router.add_get("/{token}/record", record)
    return app

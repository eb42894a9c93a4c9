"""The centre's side of enrolment, profiles, the channel and its fault switches, driven by a small client."""
import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import time
from urllib.error import HTTPError
from urllib.request import Request, urlopen

import aiohttp
import pytest

from testing.centre import Centre, canon, docs, envelope
from testing.centre.agentsim import SimAgent, leaf_pin, obs_message, observation

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 20))


@pytest.fixture
def centre():
    c = Centre(2).start()
    yield c
    c.stop()
    assert c.record.events("internal_error") == []


async def enrolled(c, http, approve=True):
    a = SimAgent(c.origin, c.pin)
    st, ans = await a.enrol(http)
    assert st == 200, ans
    if approve and ans["status"] == "pending":
        c.approve(a.device_id)
    st, ans = await a.register(http)
    assert st == 200, ans
    return a


async def open_session(c, a, http):
    ws = await a.ws(http)
    await a.send(ws, a.hello())
    welcome = await ws.receive_json(timeout=5)
    return ws, welcome


def test_start_and_stop_release_the_ports_and_the_pin_is_the_leaf_key():
    for _ in range(5):
        c = Centre(3).start()
        assert len(set(c.ports)) == 3 and all(c.ports)
        assert c.pin == leaf_pin("127.0.0.1", c.ports[2])
        c.stop()
        # Stopped means stopped: nothing answers on its ports any more.
        for p in c.ports:
            with socket.socket() as s:
                assert s.connect_ex(("127.0.0.1", p)) != 0, p


def test_enrolment_gives_a_profile_signed_by_the_trust_key(centre):
    async def go():
        async with SimAgent(centre.origin, centre.pin).session() as http:
            a = SimAgent(centre.origin, centre.pin)
            st, raw, _ = await a.request(http, "GET", "/v1/agent/bootstrap")
            boot = json.loads(raw)
            assert st == 200 and boot["profile_url"].endswith("/v1/profile/" + centre.profile_id)
            st, ans = await a.enrol(http)
            assert st == 200 and ans["status"] != "pending"
            assert ans["key_id"] == canon.key_id(a.spki)
            st, raw, _ = await a.request(http, "GET", ans["profile_url"][len(centre.origin):])
            pub = canon.b64std_decode(ans["profile_pub"]["pub"])
            prof = canon.decode(raw)
            assert canon.verify_ed25519(pub, canon.document_input(canon.TAG_PROFILE, raw), prof["signature"]["value"])
            assert prof["signature"]["key_id"] == prof["keys"]["profile"]["key_id"] == ans["profile_pub"]["key_id"]
            assert [x["base_url"] for x in prof["posture_api"]["addresses"]] == centre.addresses
    run(go())
    ev = centre.record.events("enrolment")[0]
    assert ev["accepted"] and ev["core"]["platform"] == "windows" and ev["core_canonical"]


def test_enrolment_checks(centre):
    centre.admission = "token"
    centre.tokens.add("good-token")

    async def go():
        async with SimAgent(centre.origin, centre.pin).session() as http:
            a = SimAgent(centre.origin, centre.pin)
            st, ans = await a.enrol(http, code="wrong")
            assert st == 403 and ans["error"]["code"] == "KYV-E-ENROLL-CODE-INVALID"
            st, ans = await a.enrol(http, code="good-token", sign_challenge=canon.b64url_nopad(bytes(32)))
            assert st == 400 and ans["error"]["message"] == "proof does not verify"
            # The challenge of that refused attempt cannot be used again.
            ch = centre.record.events("challenge")[-1]["challenge"]
            core = a.enrol_core(ch, "good-token")
            proof = a.sign(canon.enroll_input(core, ch))
            st, raw, _ = await a.request(http, "POST", "/v1/agent/enroll", {"core": core, "proof": {"alg": "ES256", "value": proof}})
            assert st == 403 and b"challenge already used" in raw
            # Not issued at all, and expired.
            fake = canon.b64url_nopad(os.urandom(32))
            core = a.enrol_core(fake, "good-token")
            st, raw, _ = await a.request(http, "POST", "/v1/agent/enroll",
                                         {"core": core, "proof": {"alg": "ES256", "value": a.sign(canon.enroll_input(core, fake))}})
            assert st == 403 and b"challenge not issued" in raw
            st, raw, _ = await a.request(http, "POST", "/v1/agent/enroll/challenge", {"enroll_code": "good-token", "platform": "windows"})
            ch = json.loads(raw)["challenge"]
            centre.expire_challenges()
            core = a.enrol_core(ch, "good-token")
            st, raw, _ = await a.request(http, "POST", "/v1/agent/enroll",
                                         {"core": core, "proof": {"alg": "ES256", "value": a.sign(canon.enroll_input(core, ch))}})
            assert st == 403 and b"challenge expired" in raw
            # A link enrolment needs a code the centre issued in a link.
            st, ans = await a.enrol(http, code="good-token", link=True)
            assert st == 403
            link = json.loads(centre.enroll_link())
            assert link["f"] == canon.b64url_nopad(canon.b64std_decode(centre.pin))
            st, ans = await a.enrol(http, code=link["c"], link=True)
            assert st == 200, ans
    run(go())
    assert [e["why"] for e in centre.record.events("refused")][:2] == ["enrolment code not accepted", "proof does not verify"]


def test_approval_states_through_the_status_endpoint():
    c = Centre(approval="manual").start()
    try:
        async def go():
            async with SimAgent(c.origin, c.pin).session() as http:
                a = SimAgent(c.origin, c.pin)
                st, ans = await a.enrol(http)
                assert st == 200 and ans["status"] == "pending"
                q = "/v1/agent/enroll/status?device_id=%s&key_id=%s" % (a.device_id, canon.key_id(a.spki))
                assert (await a.request(http, "GET", q))[0] == 202
                st, _ = await a.register(http)
                assert st == 403  # not approved yet
                c.reject(a.device_id, reason="unknown host", retry_after=120)
                st, raw, _ = await a.request(http, "GET", q)
                assert st == 403 and json.loads(raw) == {"status": "rejected", "reason": "unknown host", "retry_after": 120}
                c.approve(a.device_id)
                st, raw, _ = await a.request(http, "GET", q)
                assert st == 200 and json.loads(raw)["device_id"] == a.device_id
                assert (await a.request(http, "GET", q.replace(a.device_id[:4], "zzzz")))[0] == 404
                c.forget(a.device_id)
                assert (await a.request(http, "GET", q))[0] == 404
        run(go())
    finally:
        c.stop()


def test_registration_checks(centre):
    async def go():
        async with SimAgent(centre.origin, centre.pin).session() as http:
            a = await enrolled(centre, http)
            good = centre.record.events("register")[-1]
            assert good["accepted"] and good["content_type"].startswith("application/json") and good["core_canonical"]
            core, sig = a.signed_core(platform="windows", kind="server", hardware_id={})
            assert (await a.register(http, dict(reversed(list(core.items()))), sig))[0] == 200
            assert not centre.record.events("register")[-1]["core_canonical"]
            core, sig = a.signed_core(platform="windows", kind="server", hardware_id={})
            assert (await a.register(http, core, sig))[0] == 200
            assert (await a.register(http, core, sig))[1]["error"]["message"] == "nonce replayed"
            core, sig = a.signed_core(platform="windows", kind="server", hardware_id={}, ts=int(time.time()) - 3600)
            assert (await a.register(http, core, sig))[1]["error"]["message"] == "ts outside the time window"
            core, _ = a.signed_core(platform="windows", kind="server", hardware_id={})
            _, sig = a.signed_core(platform="windows", kind="server", hardware_id={})
            assert (await a.register(http, core, sig))[1]["error"]["message"] == "signature does not verify"
            centre.block(a.device_id)
            st, ans = await a.register(http)
            assert st == 403 and "KYV-E-DEVICE-BLOCKED" in json.dumps(ans)
    run(go())


def test_websocket_session_acks_and_messages(centre):
    async def go():
        async with SimAgent(centre.origin, centre.pin).session() as http:
            a = await enrolled(centre, http)
            ws, welcome = await open_session(centre, a, http)
            assert ws.protocol == "kyv.agent.v1" and ws._compress  # permessage-deflate agreed
            assert welcome["profile_version"] == centre.cprofile_version == welcome["profile"]["version"]
            hello = centre.record.events("hello")[-1]
            assert hello["accepted"] and hello["binding"] == "verified" and hello["binding_form"] == "ok"
            assert hello["core_canonical"]
            assert "permessage-deflate" in centre.record.events("ws_open")[-1]["extensions"]
            body = observation("obs-1")
            await ws.send_json(obs_message(body, "m1"))
            assert await ws.receive_json(timeout=5) == {"t": "ack", "id": "m1"}
            await ws.send_json(obs_message(body, "m2"))  # the same observation sent again
            assert (await ws.receive_json(timeout=5))["id"] == "m2"
            await ws.send_json(obs_message({"schema": "other"}, "m3"))
            assert await ws.receive_json(timeout=5) == {"t": "ack", "id": "m3", "error": "invalid"}
            centre.need_full(["file_meta:item-1"])
            await ws.send_json(obs_message(observation("obs-2"), "m4"))
            assert (await ws.receive_json(timeout=5))["need_full"] == ["file_meta:item-1"]
            await ws.send_json({"t": "ping", "ts": 1})
            assert (await ws.receive_json(timeout=5))["t"] == "pong"
            await ws.send_json({"t": "health", "ts": 1, "body": {"agent_version": "x"}})
            tid = await asyncio.to_thread(centre.send_task, "diagnose")
            m = await ws.receive_json(timeout=5)
            core = m["task"]["core"]
            assert m["t"] == "task" and core["task_id"] == tid and core["node_key"] == a.node_key
            assert canon.verify_ed25519(centre.task_key.pub, canon.document_input(canon.TAG_TASK, core),
                                        m["task"]["signature"]["value"])
            key = await asyncio.to_thread(centre.send_reuse_key, 7)
            m = await ws.receive_json(timeout=5)
            got = envelope.open_envelope(m["envelope"], envelope.LABEL_REUSE, envelope.reuse_ad(a.device_id, 7), a.env_key)
            assert m["t"] == "reuse_key" and m["version"] == 7 and got == key
            await asyncio.to_thread(centre.send_secret, "db/postgresql-5432", 2, "mon", "pw")
            m = await ws.receive_json(timeout=5)
            pt = envelope.open_envelope(m["envelope"], envelope.LABEL_SECRET,
                                        envelope.secret_ad(a.device_id, "db/postgresql-5432", 2), a.env_key)
            assert json.loads(pt) == {"user": "mon", "password": "pw"}
            await asyncio.to_thread(centre.invalidate_node, a.node_key)
            m = await ws.receive_json(timeout=5)
            assert m["t"] == "error" and m["node_invalid"] is True
            await ws.close()
    run(go())
    obs = centre.record.observations()
    assert [(o["id"], o["duplicate"], o["ack_error"], o["acked"]) for o in obs] == [
        ("m1", False, "", True), ("m2", True, "", True), ("m3", False, "invalid", True), ("m4", False, "", True)]
    assert [o["obs_id"] for o in centre.unique_observations()] == ["obs-1", "obs-2"]
    health = centre.record.messages("health")[0]
    assert health["via"] == "ws" and health["problem"] == ""


def test_hello_with_an_unknown_node_key_gets_node_invalid(centre):
    async def go():
        async with SimAgent(centre.origin, centre.pin).session() as http:
            a = await enrolled(centre, http)
            a.node_key = "not-a-node"
            ws, first = await open_session(centre, a, http)
            assert first["t"] == "error" and first["node_invalid"] is True
            await ws.receive(timeout=5)
            assert ws.close_code == 1000
            with pytest.raises(aiohttp.WSServerHandshakeError) as e:
                await a.ws(http, protocols=["other"])
            assert e.value.status == 400
    run(go())


def test_polling_acks_delivers_queued_messages_and_takes_the_goodbye(centre):
    async def go():
        async with SimAgent(centre.origin, centre.pin).session() as http:
            a = await enrolled(centre, http)
            assert await asyncio.to_thread(centre.notify_plan) == "queued"
            st, ans = await a.poll(http, [obs_message(observation("p1"), "q1"), {"t": "metrics", "ts": 1, "body": {}}])
            assert st == 200 and ans["messages"] == [{"t": "ack", "id": "q1"}, {"t": "plan"}]
            centre.set_fault(hold_acks=True)
            st, ans = await a.poll(http, [obs_message(observation("p2"), "q2")])
            assert ans["messages"] == []
            await asyncio.to_thread(centre.release_acks)
            st, ans = await a.poll(http, [])
            assert ans["messages"] == [{"t": "ack", "id": "q2"}]
            assert (await a.poll(http, [], node_key="bogus"))[0] == 401
            bye = {"t": "goodbye", "id": "0b8e5b7c-1d5e-4b7e-9a3c-2f4d6e8a0b1c", "ts": 1,
                   "body": {"reason": "uninstall", "version": "0.1.1117"}}
            st, _ = await a.poll(http, [bye], hello=False)
            assert st == 200
    run(go())
    assert centre.record.events("goodbye")[0]["accepted"]
    assert centre.record.events("poll")[0]["binding"] == "verified"
    assert [o["acked"] for o in centre.record.observations()] == [True, True]


def test_collection_profile_and_publish_key_rotation(centre):
    async def go():
        async with SimAgent(centre.origin, centre.pin).session() as http:
            a = await enrolled(centre, http)
            hdr = {"X-KYV-Node": a.node_key}
            assert (await a.request(http, "GET", "/agent/v1/profile/1"))[0] == 401
            st, raw, _ = await a.request(http, "GET", "/agent/v1/profile/1", headers=hdr)
            doc = canon.decode(raw)
            assert st == 200 and doc["schema"] == "kyv.collection-profile.v1" and canon.as_int(doc["version"]) == 1
            trusted = {centre.profile_key.key_id: centre.profile_key.pub}
            assert docs.verify_document(canon.TAG_PACK, raw, trusted) == centre.profile_key.key_id
            grant = doc["publisher_grants"][0]
            assert docs.verify_document(canon.TAG_GRANT, grant, {centre.pack_key.key_id: centre.pack_key.pub})
            new = centre.rotate_publish_key()
            v = centre.set_collection_profile(notify=False)
            st, raw, _ = await a.request(http, "GET", "/agent/v1/profile/%d" % v, headers=hdr)
            doc = canon.decode(raw)
            rot = doc["publish_key_rotation"][0]
            assert canon.verify_ed25519(centre.profile_key.pub, canon.document_input(canon.TAG_PACK, rot),
                                        rot["signature"]["value"])
            assert docs.verify_document(canon.TAG_PACK, raw, {new.key_id: new.pub}) == new.key_id
            assert (await a.request(http, "GET", "/agent/v1/profile/99", headers=hdr))[0] == 404
            centre.set_fault(collection_profile_foreign_key=True)
            st, raw, _ = await a.request(http, "GET", "/agent/v1/profile/%d" % v, headers=hdr)
            assert docs.verify_document(canon.TAG_PACK, raw, {new.key_id: new.pub}) is None
    run(go())


def test_plan_mask_rules_and_uploads(centre):
    async def go():
        async with SimAgent(centre.origin, centre.pin).session() as http:
            a = await enrolled(centre, http)
            hdr = {"X-KYV-Node": a.node_key}
            assert (await a.request(http, "GET", "/agent/v1/plan", headers=hdr))[0] == 404
            sha = centre.add_mask_rules({"schema": "kyv.mask-rules.v1", "version": 1})
            centre.set_plan({"schema": "kyv.sensor-plan.v2", "version": 3, "items": [],
                             "mask_rules": {"version": 1, "sha256": sha}}, notify=False)
            st, body, h = await a.request(http, "GET", "/agent/v1/plan", headers=hdr)
            assert json.loads(body)["node_key"] == a.node_key
            _, kid, s, e, sig = h["X-KYV-Plan-Signature"].split(".")
            assert kid == centre.plan_key.key_id
            assert canon.verify_ed25519(centre.plan_key.pub, docs.plan_sig_text(a.node_key, s, e, body), sig + "==")
            st, wire, _ = await a.request(http, "GET", "/agent/v1/mask-rules/" + sha, headers=hdr)
            assert st == 200 and wire.startswith(b'{"catalog":')
            import hashlib
            st, ans = (await a.request(http, "POST", "/agent/v1/files/t1", raw=b"data",
                                       headers={**hdr, "X-KYV-SHA256": hashlib.sha256(b"data").hexdigest(),
                                                "X-KYV-Path": "C:\\x.txt"}))[:2]
            assert st == 200 and json.loads(ans) == {"file_ref": "file-1"}
            st, _, _ = await a.request(http, "POST", "/agent/v1/files/t1", raw=b"data",
                                       headers={**hdr, "X-KYV-SHA256": "00"})
            assert st == 400
    run(go())
    assert centre.uploads[0]["content"] == b"data" and centre.uploads[0]["path"] == "C:\\x.txt"


def test_http_fault_switches(centre):
    async def go():
        async with SimAgent(centre.origin, centre.pin).session() as http:
            a = SimAgent(centre.origin, centre.pin)
            centre.fail("/v1/agent/bootstrap", 503, times=1)
            assert (await a.request(http, "GET", "/v1/agent/bootstrap"))[0] == 503
            assert (await a.request(http, "GET", "/v1/agent/bootstrap"))[0] == 200
            centre.fail_html("/v1/agent/bootstrap")
            st, body, h = await a.request(http, "GET", "/v1/agent/bootstrap")
            assert st == 200 and h["Content-Type"].startswith("text/html") and b"<html>" in body
            centre.clear_faults()
            centre.set_fault(date_offset=-3600)
            _, _, h = await a.request(http, "GET", "/v1/agent/bootstrap")
            from email.utils import parsedate_to_datetime
            assert abs(parsedate_to_datetime(h["Date"]).timestamp() - (time.time() - 3600)) < 5
            centre.clear_faults()
            centre.set_fault(device_profile_version=9, device_profile_foreign_key=True)
            _, raw, _ = await a.request(http, "GET", "/v1/profile/" + centre.profile_id)
            doc = canon.decode(raw)
            assert canon.as_int(doc["profile_version"]) == 9
            assert docs.verify_document(canon.TAG_PROFILE, raw, {centre.profile_key.key_id: centre.profile_key.pub}) is None
    run(go())


def test_websocket_fault_switches(centre):
    async def go():
        async with SimAgent(centre.origin, centre.pin).session() as http:
            a = await enrolled(centre, http)
            centre.set_fault(ws_refuse_status=503)
            with pytest.raises(aiohttp.WSServerHandshakeError) as e:
                await a.ws(http)
            assert e.value.status == 503
            centre.clear_faults()
            centre.set_fault(ws_close_code=4001)
            ws, welcome = await open_session(centre, a, http)
            assert welcome["t"] == "welcome"
            m = await ws.receive(timeout=5)
            assert m.type == aiohttp.WSMsgType.CLOSE and ws.close_code == 4001
            centre.clear_faults()
            centre.set_fault(ws_oversize=True)
            ws = await a.ws(http, max_msg_size=0)
            await ws.send_json(a.hello())
            await ws.receive_json(timeout=5)
            big = await ws.receive(timeout=5)
            assert len(big.data) > 4 * 1024 * 1024
            await ws.close()
            centre.clear_faults()
            centre.set_fault(ws_silent=True)
            ws = await a.ws(http)
            await ws.send_json(a.hello())
            with pytest.raises(asyncio.TimeoutError):
                await ws.receive(timeout=0.3)
            await ws.close()
            centre.clear_faults()
            centre.set_fault(ws_silent_after_welcome=True)
            ws, welcome = await open_session(centre, a, http)
            assert welcome["t"] == "welcome"
            await ws.send_json({"t": "ping", "ts": 1})
            with pytest.raises(asyncio.TimeoutError):
                await ws.receive(timeout=0.3)
            await ws.close()
            centre.clear_faults()
            centre.set_fault(hold_acks=True)
            ws, _ = await open_session(centre, a, http)
            await ws.send_json(obs_message(observation("h1"), "h1"))
            await asyncio.to_thread(centre.record.wait_event, "observation", 0, 5, id="h1")
            assert not centre.record.observations()[-1]["acked"]
            await asyncio.to_thread(centre.release_acks)
            assert (await ws.receive_json(timeout=5)) == {"t": "ack", "id": "h1"}
            await ws.close()
            centre.clear_faults()
            centre.set_fault(ack_delay_ms=300, ws_no_deflate=True)
            ws, _ = await open_session(centre, a, http)
            assert not ws._compress
            t0 = time.monotonic()
            await ws.send_json(obs_message(observation("d1"), "d1"))
            assert (await ws.receive_json(timeout=5)) == {"t": "ack", "id": "d1"}
            assert time.monotonic() - t0 >= 0.3
            await ws.close()
    run(go())


def test_a_stopped_listener_drops_its_sessions_and_comes_back(centre):
    async def go():
        async with SimAgent(centre.origin, centre.pin).session() as http:
            a = await enrolled(centre, http)
            ws, _ = await open_session(centre, a, http)
            await asyncio.to_thread(centre.stop_listener, 0)
            m = await ws.receive(timeout=5)
            assert m.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR, aiohttp.WSMsgType.CLOSE)
            with pytest.raises(aiohttp.ClientConnectionError):  # the pooled connection is gone too
                await a.request(http, "GET", "/v1/agent/bootstrap")
            with pytest.raises(aiohttp.ClientConnectionError):
                await a.request(http, "GET", "/v1/agent/bootstrap")
            b = SimAgent(centre.addresses[1], centre.pin)
            assert (await b.request(http, "GET", "/v1/agent/bootstrap"))[0] == 200
            await asyncio.to_thread(centre.start_listener, 0)
            assert (await a.request(http, "GET", "/v1/agent/bootstrap"))[0] == 200
            await asyncio.to_thread(centre.mute_listener, 1)
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(b.request(http, "GET", "/v1/agent/bootstrap"), 0.3)
            centre.hang("/v1/agent/bootstrap", times=1)
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(a.request(http, "GET", "/v1/agent/bootstrap"), 0.3)
            assert (await a.request(http, "GET", "/v1/agent/bootstrap"))[0] == 200
            await asyncio.to_thread(centre.start_listener, 1)
            assert (await b.request(http, "GET", "/v1/agent/bootstrap"))[0] == 200
    run(go())
    assert centre.record.events("internal_error") == []


def test_two_centres_have_their_own_keys():
    with Centre() as one, Centre() as two:
        assert one.pin != two.pin and one.profile_key.key_id != two.profile_key.key_id
        assert one.tenant_id != two.tenant_id


def _ctl(c, op, **args):
    url = c["control_url"] if isinstance(c, dict) else c.control_url
    req = Request(url + "/ctl/" + op, data=json.dumps(args).encode(), method="POST",
                  headers={"Content-Type": "application/json"})
    try:
        with urlopen(req, timeout=5) as r:
            return json.loads(r.read())
    except HTTPError as e:
        return json.loads(e.read())


def test_control_interface(centre):
    assert _ctl(centre, "configure", approval="manual") == {"ok": True, "result": None}
    assert "TimeoutError" in _ctl(centre, "wait_device", timeout=0.05)["error"]

    async def go():
        async with SimAgent(centre.origin, centre.pin).session() as http:
            a = SimAgent(centre.origin, centre.pin)
            await a.enrol(http)
            out = await asyncio.to_thread(_ctl, centre, "wait_event", kind="enrolment", match={"accepted": True})
            assert out["result"]["device_id"] == a.device_id
            out = await asyncio.to_thread(_ctl, centre, "approve")
            assert out == {"ok": True, "result": [a.device_id]}
            assert (await a.register(http))[0] == 200
            out = await asyncio.to_thread(_ctl, centre, "set_fault", ws_refuse_status=502)
            assert out["ok"] and centre.faults.ws_refuse_status == 502
            out = await asyncio.to_thread(_ctl, centre, "set_fault", no_such=1)
            assert not out["ok"] and "unknown fault switch" in out["error"]
            out = await asyncio.to_thread(_ctl, centre, "sign", tag=canon.TAG_GRANT, document={"publisher": "p"})
            assert docs.verify_document(canon.TAG_GRANT, out["result"], {centre.pack_key.key_id: centre.pack_key.pub})
            with urlopen(centre.control_url + "/record?kind=register", timeout=5) as r:
                rec = json.loads(r.read())
            assert rec["events"][0]["accepted"] and rec["next"] > 0
            with pytest.raises(HTTPError) as e:
                urlopen(centre.control_url.rsplit("/", 1)[0] + "/wrong/state", timeout=5)
            assert e.value.code == 403
            assert (await asyncio.to_thread(_ctl, centre, "set_plan", plan_text='{"v":1}', notify=False))["ok"]
            assert centre._plan == b'{"v":1}'
            sha = (await asyncio.to_thread(_ctl, centre, "add_mask_rules", catalog_text="{ }"))["result"]
            assert sha == __import__("hashlib").sha256(b"{ }").hexdigest()
            child = (await asyncio.to_thread(_ctl, centre, "spawn", listeners=2))["result"]
            assert len(child["addresses"]) == 2 and child["pin"] != centre.pin_string
            assert (await asyncio.to_thread(_ctl, {"control_url": child["control"]}, "state"))["ok"]
    run(go())


def test_command_line_serve_and_sign(tmp_path):
    env = {**os.environ, "PYTHONPATH": ROOT}
    p = subprocess.Popen([sys.executable, "-m", "testing.centre", "serve", "--state", str(tmp_path), "--listeners", "2"],
                         stdout=subprocess.PIPE, cwd=ROOT, env=env, text=True)
    try:
        info = json.loads(p.stdout.readline())
        assert len(info["addresses"]) == 2 and info["pin"] == "pin-sha256:" + info["fingerprint"]
        with urlopen(info["control"] + "/state", timeout=5) as r:
            assert json.loads(r.read())["addresses"] == info["addresses"]
        urlopen(Request(info["control"] + "/ctl/stop", data=b"{}", method="POST"), timeout=5).read()
        assert p.wait(10) == 0
    finally:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            p.wait(10)
        p.stdout.close()
    p = subprocess.Popen([sys.executable, "-m", "testing.centre", "serve", "--state", str(tmp_path)],
                         stdout=subprocess.PIPE, cwd=ROOT, env=env, text=True)
    again = json.loads(p.stdout.readline())
    p.send_signal(signal.SIGTERM)
    assert p.wait(10) == 0
    p.stdout.close()
    assert again["pin"] == info["pin"]  # the state folder keeps the identity
    doc = b'{"schema":"kyv.publisher-grant.v1","publisher":"kyv","version":1}'
    out = subprocess.run([sys.executable, "-m", "testing.centre", "sign", "--state", str(tmp_path), "--kind", "grant"],
                         input=doc, capture_output=True, cwd=ROOT, env=env, check=True).stdout
    keys = json.loads(subprocess.run([sys.executable, "-m", "testing.centre", "keys", "--state", str(tmp_path)],
                                     capture_output=True, cwd=ROOT, env=env, check=True).stdout)
    pack = keys["pack"]
    assert docs.verify_document(canon.TAG_GRANT, out, {pack["key_id"]: canon.b64std_decode(pack["public_key"])})
    assert oct(os.stat(tmp_path / "keys.json").st_mode & 0o777) == "0o600"


def test_a_signal_ends_serve_while_a_control_operation_still_waits(tmp_path):
    env = {**os.environ, "PYTHONPATH": ROOT}
    p = subprocess.Popen([sys.executable, "-m", "testing.centre", "serve", "--state", str(tmp_path)],
                         stdout=subprocess.PIPE, cwd=ROOT, env=env, text=True)
    try:
        info = json.loads(p.stdout.readline())
        # An event that never comes: the wait would hold the process for its whole hour. The request
        # is sent whole before the state is asked on another connection, so the centre has taken it.
        host, port = info["control"].split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)
        path = "/" + info["control"].split("//", 1)[1].split("/", 1)[1] + "/ctl/wait_event"
        body = json.dumps({"kind": "never", "since": 0, "timeout": 3600}).encode()
        waiting = socket.create_connection((host, int(port)))
        waiting.sendall(b"POST %s HTTP/1.1\r\nHost: %s:%s\r\nContent-Type: application/json\r\n"
                        b"Content-Length: %d\r\n\r\n%s" % (path.encode(), host.encode(), port.encode(),
                                                             len(body), body))
        with urlopen(info["control"] + "/state", timeout=30) as r:
            r.read()
        p.send_signal(signal.SIGTERM)
        assert p.wait(120) == 0
        waiting.close()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdout.close()


MESSAGES = [  # (message, way, problem the centre records)
    ({"t": "observation", "id": "0123abcd-0000-1111-2222-333344445555", "ts": 5, "body": {}}, "ws", ""),
    ({"t": "observation", "id": "0123abcd00001111222233334444555", "ts": 5, "body": {}}, "ws",
     "id is not 36 hex characters in 8-4-4-4-12 groups"),
    ({"t": "health", "body": {}}, "poll", "health needs ts and an object body"),
    ({"t": "metrics", "ts": 1, "body": {}, "url": ""}, "ws", "empty member url written"),
    ({"t": "profile_ack", "body": {"reason": "", "result": "applied", "version": 3}}, "ws", ""),
    ({"t": "profile_ack", "ts": 4, "body": {"reason": "", "result": "applied", "version": 3}}, "ws",
     "profile_ack must carry only a body of reason, result and version"),
    ({"t": "task_ack", "ts": 1, "body": {"task_id": "x", "result": "rejected", "reason": "KYV-E-TASK-REPLAY"}}, "ws", ""),
    ({"t": "task_ack", "ts": 1, "body": {"task_id": "x", "result": "accepted", "reason": "r"}}, "ws",
     "task_ack carries a reason exactly when rejected"),
    ({"t": "secret_ack", "ts": 1, "body": {"name": "db/redis-6379", "version": 1, "result": "rejected"}}, "poll",
     "secret_ack carries a reason exactly when rejected"),
    ({"t": "plan_ack", "body": {"schema": "kyv.plan-ack.v2", "node_key": "nk", "plan_version": 3, "status": "partial",
                                "rejected": [{"item": "a", "reason_code": "invalid_value", "detail": "d"}],
                                "rejected_omitted": 7}}, "poll", ""),
    ({"t": "plan_ack", "body": {"schema": "kyv.plan-ack.v2", "node_key": "nk", "plan_version": 3, "status": "done"}},
     "poll", "plan_ack status 'done' unknown"),
    ({"t": "plan_ack", "body": {"schema": "kyv.plan-ack.v2", "status": "rejected", "node_key": "nk"}}, "poll",
     "plan_ack members unknown or out of order: ['schema', 'status', 'node_key']"),
    ({"t": "plan_ack", "body": {"schema": "kyv.plan-ack.v2", "node_key": "nk", "plan_version": 3, "status": "rejected",
                                "rejected_omitted": 2}}, "poll", "plan_ack rejected_omitted without a list or below 1"),
    ({"t": "plan_ack", "body": {"schema": "kyv.plan-ack.v2", "node_key": "nk", "plan_version": 3, "status": "partial",
                                "rejected": [{"item": "a", "detail": "d"}]}}, "poll",
     "plan_ack rejection malformed: {'item': 'a', 'detail': 'd'}"),
    ({"t": "plan_ack", "body": {"schema": "kyv.plan-ack.v1"}}, "poll", "plan_ack body is not kyv.plan-ack.v2"),
    ({"t": "capabilities", "ts": 1, "body": {}}, "poll", "capabilities outside a WebSocket session"),
    ({"t": "goodbye", "id": "x", "ts": 1, "body": {}}, "ws", "goodbye outside the poll endpoint"),
    ({"t": "hello", "core": {}}, "ws", "hello after the session start"),
    ({"t": "pong"}, "ws", "ts missing"),
    ({"t": "frobnicate", "ts": 1}, "ws", "unknown kind 'frobnicate'"),
]


@pytest.mark.parametrize("msg,via,problem", MESSAGES)
def test_what_the_agent_sends_is_checked(msg, via, problem):
    from testing.centre.server import message_problem
    assert message_problem(msg, via) == problem


def test_ack_errors_in_order(centre):
    async def go():
        async with SimAgent(centre.origin, centre.pin).session() as http:
            a = await enrolled(centre, http)
            centre.ack_errors(["busy", "invalid"])
            st, ans = await a.poll(http, [obs_message(observation(), m) for m in ("a", "b", "c")])
            return [x.get("error", "") for x in ans["messages"]]
    assert run(go()) == ["busy", "invalid", ""]
    assert [o["ack_error"] for o in centre.record.observations()] == ["busy", "invalid", ""]


def test_a_state_folder_keeps_keys_and_devices(tmp_path):
    with Centre(state_dir=str(tmp_path)) as first:
        async def enrol():
            async with SimAgent(first.origin, first.pin).session() as http:
                return await enrolled(first, http)
        a = run(enrol())
        pin, key_id = first.pin, first.profile_key.key_id
    with Centre(state_dir=str(tmp_path)) as again:
        assert (again.pin, again.profile_key.key_id) == (pin, key_id)
        assert again.devices[a.device_id].state == "approved" and a.node_key in again.nodes

        async def register():
            a.origin = again.origin
            async with a.session() as http:
                return await a.register(http)
        assert run(register())[0] == 200


def test_a_bounded_record_keeps_the_newest_events_and_their_numbers():
    from testing.centre import Record
    r = Record(limit=4)
    for i in range(7):
        r.add("x", i=i)
    assert len(r) == 7
    assert [e["i"] for e in r.events()] == [4, 5, 6]
    assert [e["i"] for e in r.events(since=5)] == [5, 6]
    assert [e["seq"] for e in r.events()] == [4, 5, 6]


JUNK = [b"", b"null", b"[]", b'"x"', b"{", b'{"core":[],"proof":1,"signature":{}}',
        b'{"enroll_code":[1],"platform":"windows"}', b'{"messages":[1,"x",{"t":[]},{"t":"observation","id":[1],"body":{"obs_id":[]}}]}',
        b'{"core":{"device_id":["x"],"node_key":{}},"signature":"AA=="}', b"\xff\xfe"]


def test_junk_bodies_get_client_errors_and_leave_the_centre_running(centre):
    async def go():
        async with SimAgent(centre.origin, centre.pin).session() as http:
            a = await enrolled(centre, http)
            statuses = set()
            for path in ("/v1/agent/enroll/challenge", "/v1/agent/enroll", "/v1/enroll", "/agent/v1/register",
                         "/agent/v1/poll"):
                for body in JUNK:
                    st, _, _ = await a.request(http, "POST", path, raw=body, headers={"X-KYV-Node": a.node_key})
                    statuses.add((path, st))
            assert all(st < 500 for _, st in statuses), statuses
            for body in JUNK:
                ws = await a.ws(http)
                await ws.send_bytes(body) if body[:1] == b"\xff" else await ws.send_str(body.decode())
                await ws.receive(timeout=5)
                await ws.close()
            assert (await a.request(http, "GET", "/v1/agent/bootstrap"))[0] == 200
    run(go())
    assert centre.record.events("internal_error") == []


def test_grants_of_other_publishers_and_the_every_kind_plan(centre):
    from testing.centre.control import operations
    ops = operations(centre)
    keys = {e["key_id"]: canon.b64std_decode(e["public_key"]) for e in ops["pack_keys"](publishers=["kyv", "acme"])}
    assert len(keys) == 2
    acme = ops["publisher_grant"](publisher="acme", version=4, roots=["C:\\Data"])
    assert acme["publisher"] == "acme" and acme["version"] == 4 and acme["roots"] == ["C:\\Data"]
    assert docs.verify_document(canon.TAG_GRANT, acme, keys) == centre.publisher_key("acme").key_id
    crossed = ops["publisher_grant"](publisher="acme", signer="kyv")
    assert crossed["signature"]["key_id"] == centre.pack_key.key_id

    plan = ops["every_kind_plan"](node_key="nk-1")
    assert plan["schema"] == "kyv.sensor-plan.v2" and plan["node_key"] == "nk-1"
    assert plan["tenant_id"] == centre.tenant_id
    assert [i["kind"] for i in plan["items"]] == docs.ITEM_KINDS
    assert len({i["id"] for i in plan["items"]}) == len(docs.ITEM_KINDS)
    assert all(("source" in i) == (i["kind"] != "metrics") for i in plan["items"])

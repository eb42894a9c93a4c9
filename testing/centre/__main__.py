"""Command line of the test centre.

  serve --state DIR [--listeners N] [--port P ...] [--approval auto|manual] [--admission open|token]
        [--token T ...] [--plan FILE [--mask-rules FILE]] [--grant-root PATH ...] [--received FILE]
                              run a centre; prints one JSON line (addresses, pin, control URL) and
                              runs until SIGINT, SIGTERM or the control operation "stop"
  sign --state DIR --kind KIND [FILE]
                              sign a document (FILE or stdin) with the keys kept in DIR; KIND is one of
                              profile, collection, grant, mask-rules, task, plan (plan needs --node-key
                              and prints the X-KYV-Plan-Signature value)
  keys --state DIR            print the public keys kept in DIR
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import sys

from . import canon, docs
from .server import Centre


def _serve(a) -> int:
    ports = a.port or None
    listeners = max(a.listeners, len(ports or []))
    if ports and len(ports) < listeners:
        ports = ports + [0] * (listeners - len(ports))
    try:
        plan = _load_json(a.plan, "plan") if a.plan else None
        catalog = _load_json(a.mask_rules, "mask rules") if a.mask_rules else None
    except ValueError as e:
        print("serve: %s" % e, file=sys.stderr)
        return 2
    if catalog is not None and plan is None:
        print("serve: --mask-rules names the catalog of a plan: give --plan too", file=sys.stderr)
        return 2
    c = Centre(listeners, approval=a.approval, admission=a.admission, tokens=a.token or (),
               state_dir=a.state, ports=ports, record_limit=a.record_limit, received=a.received)
    if a.grant_root:
        c.set_collection_profile(notify=False, publisher_grants=[
            docs.publisher_grant(c.pack_key, "kyv", 1, roots=list(a.grant_root))])
    if plan is not None:
        if catalog is not None:
            sha = c.add_mask_rules(catalog)
            plan["mask_rules"] = {"version": catalog.get("version", 0), "sha256": sha}
        c.set_plan(plan, notify=False)
    c.start()
    stop = c.stopped
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    st = c.state()
    print(json.dumps({"addresses": st["addresses"], "origin": c.origin, "pin": c.pin_string,
                      "fingerprint": c.pin, "control": c.control_url, "tenant_id": c.tenant_id,
                      "profile_id": c.profile_id}), flush=True)
    while not stop.wait(0.5):  # a plain wait would keep signals from being handled
        pass
    c.stop()
    # A control operation still waiting in the executor (a long wait_event, say) would hold the
    # interpreter's exit until it returns; whoever sent the signal waits for this process.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


def _load_json(path: str, what: str) -> dict:
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        raise ValueError("%s %s: %s" % (what, path, e)) from None
    if not isinstance(doc, dict):
        raise ValueError("%s %s: not a JSON object" % (what, path))
    return doc


def _sign(a) -> int:
    c = Centre(0, state_dir=a.state)  # only its kept keys are used; nothing listens
    data = open(a.file, "rb").read() if a.file else sys.stdin.buffer.read()
    try:
        if a.kind == "mask-rules":
            wire, sha = docs.mask_rules_wire(data, c.pack_key)
            sys.stdout.buffer.write(wire + b"\n")
            print("sha256 " + sha, file=sys.stderr)
            return 0
        if a.kind == "plan":
            if not a.node_key:
                print("plan: --node-key is required", file=sys.stderr)
                return 2
            print(docs.plan_signature(c.plan_key, a.node_key, data, ttl=a.ttl))
            return 0
        doc = canon.decode(data)
        if a.kind == "task":
            out = docs.task_wire(doc, c.task_key)
        else:
            tag, key = {"profile": (canon.TAG_PROFILE, c.profile_key), "collection": (canon.TAG_PACK, c.profile_key),
                        "grant": (canon.TAG_GRANT, c.pack_key)}[a.kind]
            out = docs.sign_document(tag, doc, key)
    except canon.CanonError as e:
        print("sign: %s" % e, file=sys.stderr)
        return 1
    sys.stdout.buffer.write(docs.dumps(out) + b"\n")
    return 0


def _keys(a) -> int:
    c = Centre(0, state_dir=a.state)
    print(json.dumps({n: {"key_id": k.key_id, "public_key": k.pub_b64} for n, k in
                      (("profile", c.profile_key), ("pack", c.pack_key), ("task", c.task_key),
                       ("plan", c.plan_key))}, indent=2))
    return 0


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m testing.centre", description="halvarine test centre")
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--state", required=True)
    s.add_argument("--listeners", type=int, default=1)
    s.add_argument("--port", type=int, action="append")
    s.add_argument("--approval", choices=("auto", "manual"), default="auto")
    s.add_argument("--admission", choices=("open", "token"), default="open")
    s.add_argument("--token", action="append")
    s.add_argument("--record-limit", type=int, default=200000,
                   help="events kept in the record (the oldest half goes when it is full)")
    s.add_argument("--plan", help="a sensor plan (JSON) served to every node, signed per node with the plan key")
    s.add_argument("--mask-rules", help="a mask-rules catalog (JSON) served signed and named by the plan")
    s.add_argument("--grant-root", action="append",
                   help="a root of the \"kyv\" publisher grant of the collection profile (Windows path)")
    s.add_argument("--received", help="a file to which every observation line received is appended, one JSON line each")
    g = sub.add_parser("sign")
    g.add_argument("--state", required=True)
    g.add_argument("--kind", required=True, choices=("profile", "collection", "grant", "mask-rules", "task", "plan"))
    g.add_argument("--node-key")
    g.add_argument("--ttl", type=int, default=86400)
    g.add_argument("file", nargs="?")
    k = sub.add_parser("keys")
    k.add_argument("--state", required=True)
    a = p.parse_args(argv)
    return {"serve": _serve, "sign": _sign, "keys": _keys}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())

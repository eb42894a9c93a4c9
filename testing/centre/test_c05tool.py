"""The agent's canonical JSON and signature checks against this independent implementation.

Runs the agent's small test program c05tool (built under $HALVARINE_BUILD_DIR) on fixed vectors and on
generated documents; skipped when the build or the program is absent.
"""
import os
import random
import subprocess

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from testing.centre import canon, docs
from testing.centre.test_canon import CANONICAL, FAILURES, RFC8032

BUILD = os.environ.get("HALVARINE_BUILD_DIR", "")
TOOL = os.path.join(BUILD, "testing", "c05tool", "c05tool") if BUILD else ""



@pytest.fixture(autouse=True)
def _built():
    assert TOOL and os.access(TOOL, os.X_OK), "c05tool is built (HALVARINE_BUILD_DIR names the build folder)"


def tool(*args, stdin: bytes = b""):
    p = subprocess.run([TOOL, *args], input=stdin, capture_output=True, timeout=30)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def ours(fn):
    try:
        return 0, fn()
    except canon.CanonError as e:
        return 1, str(e)


def _random_string(r: random.Random) -> str:
    pools = [(0x20, 0x7E), (0x00, 0x1F), (0x7F, 0xFF), (0x2028, 0x2029), (0xE000, 0xFFFD), (0x10000, 0x10FFFF),
             (0x400, 0x4FF)]
    out = []
    for _ in range(r.randint(0, 8)):
        lo, hi = r.choice(pools)
        out.append(chr(r.randint(lo, hi)))
    return "".join(out)


def _random_value(r: random.Random, depth=0):
    k = r.randint(0, 6 if depth < 3 else 3)
    if k == 0:
        return r.choice([None, True, False])
    if k == 1:
        return r.choice([0, -1, 1, canon.SAFE_MAX, -canon.SAFE_MAX, r.randint(-10**12, 10**12)])
    if k in (2, 3):
        return _random_string(r)
    if k == 4:
        return [_random_value(r, depth + 1) for _ in range(r.randint(0, 4))]
    return {_random_string(r): _random_value(r, depth + 1) for _ in range(r.randint(0, 5))}


def _dump(r: random.Random, v) -> str:
    """JSON text with random spacing, member order and escapes, for the same value."""
    sp = lambda: r.choice(["", " ", "\n  ", "\t", "\r\n"])
    if isinstance(v, dict):
        items = list(v.items())
        r.shuffle(items)
        return "{" + sp() + ",".join(sp() + _str(r, k) + sp() + ":" + sp() + _dump(r, x) for k, x in items) + sp() + "}"
    if isinstance(v, list):
        return "[" + ",".join(sp() + _dump(r, x) + sp() for x in v) + "]"
    if isinstance(v, str):
        return _str(r, v)
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    return str(v)


def _str(r: random.Random, s: str) -> str:
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch in '"\\' or o < 0x20 or r.random() < 0.2:
            if o > 0xFFFF:
                hi, lo = 0xD800 + ((o - 0x10000) >> 10), 0xDC00 + ((o - 0x10000) & 0x3FF)
                out.append("\\u%04x\\u%04X" % (hi, lo))
            else:
                out.append("\\u%04x" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _documents():
    r = random.Random(20261219)
    return [_dump(r, {"k": _random_value(r), _random_string(r): _random_value(r)}).encode() for _ in range(60)]


@pytest.mark.parametrize("doc", [d for d, _ in CANONICAL] + _documents())
def test_canonical_agrees(doc):
    rc, out, err = tool("canonical", stdin=doc)
    assert (rc, out) == (0, canon.canonical(canon.decode(doc))), err


@pytest.mark.parametrize("doc,err", FAILURES)
def test_refusals_agree(doc, err):
    rc, out, stderr = tool("canonical", stdin=doc)
    assert rc == 1 and out == b""
    if err not in (None, "unexpected end of JSON input"):  # the reader's own wording is free
        assert err in stderr


@pytest.mark.parametrize("tag", [canon.TAG_PROFILE, canon.TAG_PACK, canon.TAG_GRANT, canon.TAG_TASK,
                                 canon.TAG_MASK_RULES, canon.TAG_BINDING])
def test_document_inputs_agree(tag):
    for doc in (b'{"z":1,"signature":{"value":"x"},"a":{"signature":2}}', b'[{"signature":1}]',
                docs.dumps(docs.publisher_grant(docs.SigningKey()))):
        rc, out, err = tool("document-input", tag, stdin=doc)
        assert (rc, out) == (0, canon.document_input(tag, doc)), err


def test_enroll_inputs_agree():
    core = b'{"schema":1,"challenge":"x","b":[1,2],"a":"\xc3\xa9"}'
    good = canon.b64url_nopad(os.urandom(32))
    rc, out, err = tool("enroll-input", good, stdin=core)
    assert (rc, out) == (0, canon.enroll_input(core, good)), err
    for bad in (good + "=", canon.b64url_nopad(os.urandom(31)), canon.b64url_nopad(os.urandom(33))):
        rc, out, err = tool("enroll-input", bad, stdin=core)
        assert rc == 1 and "challenge must be 32 bytes base64url" in err


def test_key_ids_agree():
    spki = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    for der in (spki, canon.ED25519_SPKI_PREFIX + bytes(range(32)), b""):
        rc, out, err = tool("keyid", stdin=der)
        assert (rc, out.strip()) == (0, canon.key_id(der).encode()), err


def test_signature_checks_agree():
    key = docs.SigningKey()
    msg = canon.document_input(canon.TAG_GRANT, docs.dumps(docs.publisher_grant(key)))
    sig = key.sign(msg)
    cases = [(key.pub_b64, sig, msg, True), (key.pub_b64, sig, msg + b" ", False),
             (key.pub_b64, sig.replace("+", "-").replace("/", "_"), msg, "+" not in sig and "/" not in sig),
             (key.pub_b64, canon.b64std(canon.b64std_decode(sig)[:63]), msg, False),
             (canon.b64std(key.pub + b"\x00"), sig, msg, False)]
    for seed, pub, m, s in RFC8032:
        cases.append((canon.b64std(bytes.fromhex(pub)), canon.b64std(bytes.fromhex(s)), bytes.fromhex(m), True))
    for pub, s, m, want in cases:
        rc, out, err = tool("verify", pub, s, stdin=m)
        assert (rc, out.strip()) == (0, b"true" if want else b"false"), err
        assert canon.verify_ed25519(canon.b64std_decode(pub), m, s) is want

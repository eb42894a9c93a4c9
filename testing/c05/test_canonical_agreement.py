"""The agent's canonical JSON and signing inputs against an implementation of our own.

The agent side is reached through c05tool (built under $HALVARINE_BUILD_DIR); the other side
is written here from the rules alone, on Python's json module, so that a fault in either one
shows up as a disagreement. Documents are generated with a fixed seed: random nesting, names
from the ranges where UTF-8 and UTF-16 order part ways, every kind of escape, integers at the
bounds, and documents with one fault each.
"""

import base64
import hashlib
import json
import os
import random
import subprocess
import sys

import pytest

SAFE = 2**53 - 1
MAX_DEPTH = 512
NOT_INT = 'number "{}" is not an integer (fractions/exponents are forbidden)'
RANGE = "integer {} outside IEEE-754 safe range"
TRAILING = "trailing data after JSON value"


@pytest.fixture(scope="module")
def tool():
    build = os.environ.get("HALVARINE_BUILD_DIR")
    path = os.path.join(build, "testing", "c05tool", "c05tool") if build else None
    assert path and os.access(path, os.X_OK), "c05tool is built (HALVARINE_BUILD_DIR names the build folder)"
    return path


def run(tool, args, stdin):
    return subprocess.run([tool, *args], input=stdin, capture_output=True, timeout=120)


# --- the reference implementation -------------------------------------------------------


class Refused(Exception):
    def __init__(self, kind, text=None):
        super().__init__(text or kind)
        self.kind = kind
        self.text = text


class Num(str):
    """A number kept as the text that stood in the input."""


def _pairs(pairs):
    names = [k for k, _ in pairs]
    if len(set(names)) != len(names):
        raise Refused("duplicate")
    return dict(pairs)


def _constant(name):
    raise Refused("syntax")


def ref_decode(doc: bytes):
    try:
        text = doc.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused("utf8")
    decoder = json.JSONDecoder(object_pairs_hook=_pairs, parse_int=Num, parse_float=Num, parse_constant=_constant)
    try:
        value = decoder.decode(text)
    except json.JSONDecodeError as e:
        raise Refused("trailing" if e.msg == "Extra data" else "syntax")
    except RecursionError:
        raise Refused("depth")
    _check_decoded(value, 0)
    return value


def _has_surrogate(s):
    return any(0xD800 <= ord(c) <= 0xDFFF for c in s)


def _check_decoded(v, depth):
    if isinstance(v, (dict, list)):
        depth += 1
        if depth > MAX_DEPTH:
            raise Refused("depth")
    if isinstance(v, dict):
        for k, x in v.items():
            if _has_surrogate(k):
                raise Refused("surrogate")
            _check_decoded(x, depth)
    elif isinstance(v, list):
        for x in v:
            _check_decoded(x, depth)
    elif isinstance(v, str) and not isinstance(v, Num) and _has_surrogate(v):
        raise Refused("surrogate")


_SHORT = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def ref_string(s):
    out = []
    for ch in s:
        if ch in _SHORT:
            out.append(_SHORT[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def ref_write(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, Num):
        if not all(c.isdigit() for c in v.lstrip("-")) or "." in v:
            raise Refused("notint", NOT_INT.format(v))
        n = int(v)
        if not -(2**63) <= n < 2**63:
            raise Refused("notint", NOT_INT.format(v))
        if abs(n) > SAFE:
            raise Refused("range", RANGE.format(n))
        return str(n)
    if isinstance(v, str):
        return ref_string(v)
    if isinstance(v, list):
        return "[" + ",".join(ref_write(x) for x in v) + "]"
    names = sorted(v, key=lambda k: k.encode("utf-16-be"))
    return "{" + ",".join(ref_string(k) + ":" + ref_write(v[k]) for k in names) + "}"


def ref_canonical(doc: bytes) -> bytes:
    # Documents nest up to MAX_DEPTH levels, and each level costs the writer a few frames.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 8 * MAX_DEPTH))
    try:
        return ref_write(ref_decode(doc)).encode("utf-8")
    finally:
        sys.setrecursionlimit(limit)


def agent_kind(text):
    for prefix, kind in (
        ("duplicate member name ", "duplicate"),
        ("lone surrogate ", "surrogate"),
        ("invalid UTF-8", "utf8"),
        ("JSON nesting deeper", "depth"),
        (TRAILING, "trailing"),
        ("number ", "notint"),
        ("integer ", "range"),
    ):
        if text.startswith(prefix):
            return kind
    return "syntax"


# --- generated documents ------------------------------------------------------------------

# Code points from every range that matters: ASCII (with the characters that need escapes),
# controls, two- and three-byte characters, U+2028/U+2029, U+E000..U+FFFF and astral ones.
def rand_char(rng):
    r = rng.random()
    if r < 0.35:
        return chr(rng.randrange(0x20, 0x7F))
    if r < 0.45:
        return rng.choice('"\\/\x7f')
    if r < 0.55:
        return chr(rng.randrange(0, 0x20))
    if r < 0.65:
        return chr(rng.randrange(0x80, 0x800))
    if r < 0.72:
        return chr(rng.choice([0x2028, 0x2029, rng.randrange(0x800, 0xD800)]))
    if r < 0.86:
        return chr(rng.randrange(0xE000, 0x10000))
    return chr(rng.choice([0x10000, 0x1F600, 0x10FFFF, rng.randrange(0x10000, 0x110000)]))


def rand_text(rng, n):
    return "".join(rand_char(rng) for _ in range(n))


def rand_name(rng, taken):
    for _ in range(50):
        base = rng.choice(["", "a", "\ue000", "\U0001f600", "\uffff"]) if rng.random() < 0.5 else ""
        name = base + rand_text(rng, rng.randrange(0, 4))
        if name not in taken:
            return name
    return None


def rand_int(rng):
    r = rng.random()
    if r < 0.2:
        return rng.choice([0, 1, -1, SAFE, -SAFE, SAFE - 1, -SAFE + 1, 2**31, -(2**31), 2**32])
    if r < 0.6:
        return rng.randrange(-1000, 1000)
    return rng.randrange(-SAFE, SAFE + 1)


def rand_value(rng, depth):
    r = rng.random()
    if depth >= 6 or r < 0.45:
        return rng.choice(
            [None, True, False, ("int", rand_int(rng)), ("int", rand_int(rng)), rand_text(rng, rng.randrange(0, 12))]
        )
    n = rng.randrange(0, 6)
    if r < 0.7:
        return [rand_value(rng, depth + 1) for _ in range(n)]
    members, taken = [], set()
    for _ in range(n):
        name = rand_name(rng, taken)
        if name is None:
            break
        taken.add(name)
        members.append((name, rand_value(rng, depth + 1)))
    return ("obj", members)


def ws(rng):
    if rng.random() < 0.6:
        return ""
    return "".join(rng.choice(" \t\n\r") for _ in range(rng.randrange(1, 4)))


def enc_char(rng, ch):
    o = ord(ch)
    must = ch in '"\\' or o < 0x20
    r = rng.random()
    if ch in _SHORT and (must or r < 0.3):
        return _SHORT[ch]
    if ch == "/" and r < 0.3:
        return "\\/"
    if must or r < 0.15:
        hexfmt = "\\u%04x" if rng.random() < 0.5 else "\\u%04X"
        if o >= 0x10000:
            o -= 0x10000
            return hexfmt % (0xD800 + (o >> 10)) + hexfmt % (0xDC00 + (o & 0x3FF))
        return hexfmt % o
    return ch


def enc_string(rng, s):
    return '"' + "".join(enc_char(rng, c) for c in s) + '"'


def serialise(rng, v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, str):
        return enc_string(rng, v)
    if isinstance(v, list):
        return "[" + ws(rng) + ("," + ws(rng)).join(serialise(rng, x) + ws(rng) for x in v) + "]"
    tag, body = v
    if tag == "int":
        return "-0" if body == 0 and rng.random() < 0.2 else str(body)
    if tag == "raw":
        return body
    parts = [enc_string(rng, k) + ws(rng) + ":" + ws(rng) + serialise(rng, x) + ws(rng) for k, x in body]
    return "{" + ws(rng) + ("," + ws(rng)).join(parts) + "}"


def containers(v, out):
    if isinstance(v, list):
        out.append(v)
        for x in v:
            containers(x, out)
    elif isinstance(v, tuple) and v[0] == "obj":
        out.append(v)
        for _, x in v[1]:
            containers(x, out)
    return out


def plant(rng, v, item):
    """Puts item (a generated value) somewhere inside v; answers the new value."""
    spots = containers(v, [])
    if not spots:
        return ("obj", [("k", v), ("x", item)])
    spot = rng.choice(spots)
    if isinstance(spot, list):
        spot.insert(rng.randrange(len(spot) + 1), item)
    else:
        name = rand_name(rng, {k for k, _ in spot[1]}) or "\U0010fffe"
        spot[1].append((name, item))
    return v


def fault(rng, v):
    """One fault per document: the raw document bytes."""
    kind = rng.randrange(8)
    if kind == 0:
        lit = rng.choice(["1.0", "1.5", "1e3", "-0.0", "2E+1", "1.50", "0e0"])
        return serialise(rng, plant(rng, v, ("raw", lit))).encode()
    if kind == 1:
        big = rng.choice([SAFE + 1, -(SAFE + 1), 2**63 - 1, -(2**63), 2**63, 10**20, -(2**63) - 1])
        return serialise(rng, plant(rng, v, ("raw", str(big)))).encode()
    if kind == 2:
        return (serialise(rng, v) + ws(rng) + rng.choice(["x", "1", "{}", "]", ",", '"a"', "null"])).encode()
    if kind == 3:
        name = rand_text(rng, rng.randrange(0, 3))
        dup = ("obj", [(name, None), ("\U0001f600q", True), (name, ("int", 7))])
        return serialise(rng, plant(rng, v, dup)).encode()
    if kind == 4:
        lone = rng.choice(["\\ud800", "\\udfff", "\\ud83d\\u0041", "\\ude00\\ud83d", "\\udbffz"])
        return serialise(rng, plant(rng, v, ("raw", '"ab' + lone + '"'))).encode()
    if kind == 5:
        doc = serialise(rng, plant(rng, v, ("raw", '"@@"'))).encode()
        return doc.replace(b"@@", rng.choice([b"\xff", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82"]), 1)
    if kind == 6:
        doc = serialise(rng, v).encode()
        return doc[: rng.randrange(len(doc))]
    depth = rng.choice([MAX_DEPTH - 1, MAX_DEPTH, MAX_DEPTH + 1])
    return ("[" * depth + "0" + "]" * depth).encode()


def documents(seed=8785, count=3000):
    rng = random.Random(seed)
    docs = []
    for i in range(count):
        v = rand_value(rng, 0)
        if i % 10 == 0:  # now and then a larger one
            v = ("obj", [(rand_name(rng, set()) + str(j), rand_value(rng, 3)) for j in range(30)])
        if rng.random() < 0.3:
            docs.append(fault(rng, v))
        else:
            docs.append((ws(rng) + serialise(rng, v) + ws(rng)).encode())
    return docs


def batch(tool, docs):
    stdin = b"".join(b"%d\n" % len(d) + d for d in docs)
    res = run(tool, ["canonical-batch"], stdin)
    assert res.returncode == 0, res.stderr.decode(errors="replace")
    out, pos, answers = res.stdout, 0, []
    while pos < len(out):
        nl = out.index(b"\n", pos)
        status, n = out[pos:nl].split(b" ")
        n = int(n)
        answers.append((status.decode(), out[nl + 1 : nl + 1 + n]))
        assert out[nl + 1 + n : nl + 2 + n] == b"\n"
        pos = nl + 2 + n
    assert len(answers) == len(docs)
    return answers


def expected(doc):
    try:
        return ("ok", ref_canonical(doc), None)
    except Refused as e:
        return ("error", e.kind, e.text)


# --- the tests ----------------------------------------------------------------------------


def test_reference_on_the_worked_examples():
    # The reference itself, on the cases whose answers are known, before it judges the agent.
    assert ref_canonical(b'{"b":1,"a":2,"aa":3}') == b'{"a":2,"aa":3,"b":1}'
    assert ref_canonical('{"\ue000":1,"\U0001f600":2}'.encode()) == '{"\U0001f600":2,"\ue000":1}'.encode()
    assert ref_canonical(b'["\\u001f","\\/","\\u007f","\\u2028",-0]') == '["\\u001f","/","\x7f","\u2028",0]'.encode()
    assert expected(b"9007199254740992") == ("error", "range", RANGE.format(2**53))
    assert expected(b"1e3")[1] == "notint"
    assert expected(b"[1] 2")[1] == "trailing"
    assert expected(b'{"a":1,"a":1}')[1] == "duplicate"
    assert expected(b'"\\ud800"')[1] == "surrogate"


def test_canonical_json_agrees(tool):
    docs = documents()
    answers = batch(tool, docs)
    kinds, disagreements = {}, []
    for doc, (status, payload) in zip(docs, answers):
        want_status, want, want_text = expected(doc)
        kinds[want if want_status == "error" else "ok"] = kinds.get(want if want_status == "error" else "ok", 0) + 1
        if status != want_status:
            disagreements.append((doc, status, payload, want_status, want))
        elif status == "ok" and payload != want:
            disagreements.append((doc, status, payload, "ok", want))
        elif status == "error":
            text = payload.decode()
            if agent_kind(text) != want or (want_text is not None and text != want_text):
                disagreements.append((doc, status, text, want, want_text))
    assert not disagreements, "%d disagreements, first: %r" % (len(disagreements), disagreements[0])
    # The generator did reach every kind of document.
    for k in ("ok", "notint", "range", "trailing", "duplicate", "surrogate", "utf8", "syntax", "depth"):
        assert kinds.get(k, 0) >= 5, (k, kinds)


def test_single_document_mode_matches_batch(tool):
    for doc in documents(seed=2536, count=20):
        status, want, text = expected(doc)
        res = run(tool, ["canonical"], doc)
        if status == "ok":
            assert res.returncode == 0 and res.stdout == want, doc
        else:
            assert res.returncode == 1 and res.stdout == b"", doc
            assert agent_kind(res.stderr.decode().rstrip("\n")) == want, (doc, res.stderr)


def ed25519():
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives import serialization
    key = Ed25519PrivateKey.from_private_bytes(hashlib.sha256(b"c05 agreement").digest())
    pub = key.public_key()
    raw = pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    der = pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return key, raw, der


def test_document_input_verifies_across_implementations(tool):
    key, raw, _ = ed25519()
    rng = random.Random(2601)
    for i in range(6):
        body = rand_value(rng, 1)
        inner = ("obj", [("signature", "inner stays"), ("v", body)])
        members = [("signature", "c2ln"), ("payload", inner), ("n", ("int", i))]
        rng.shuffle(members)
        doc = serialise(rng, ("obj", members)).encode()
        signed = dict(json.loads(doc, parse_int=Num))
        del signed["signature"]
        want = b"kyvorb.profile.v1\x00" + ref_write(signed).encode()
        res = run(tool, ["document-input", "kyvorb.profile.v1"], doc)
        assert res.returncode == 0, res.stderr
        assert res.stdout == want
        sig = base64.b64encode(key.sign(want)).decode()
        assert run(tool, ["verify", base64.b64encode(raw).decode(), sig], want).stdout == b"true\n"
        flipped = bytearray(want)
        flipped[-2] ^= 1
        assert run(tool, ["verify", base64.b64encode(raw).decode(), sig], bytes(flipped)).stdout == b"false\n"
    # A top-level array is taken whole.
    res = run(tool, ["document-input", "kyvorb.task.v1"], b'[{"signature":1}]')
    assert res.stdout == b'kyvorb.task.v1\x00[{"signature":1}]'


def test_enroll_input_and_key_id(tool):
    _, _, der = ed25519()
    challenge = hashlib.sha256(b"challenge").digest()
    text = base64.urlsafe_b64encode(challenge).rstrip(b"=").decode()
    core = b'{"signature":"kept","b":[1,{"z":"\\u00e9"}],"a":null}'
    res = run(tool, ["enroll-input", text], core)
    assert res.returncode == 0, res.stderr
    assert res.stdout == b"kyvorb.enroll.v1\x00" + ref_canonical(core) + b"\x00" + challenge
    for bad in (text + "=", text[:-1], base64.urlsafe_b64encode(challenge + b"x").rstrip(b"=").decode()):
        res = run(tool, ["enroll-input", bad], core)
        assert res.returncode == 1 and res.stderr == b"challenge must be 32 bytes base64url\n"
    res = run(tool, ["keyid"], der)
    assert res.stdout == hashlib.sha256(der).hexdigest()[:32].encode() + b"\n"

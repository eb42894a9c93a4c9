"""Canonical JSON, signing inputs and key ids, written apart from the agent's own code.

A decoded document keeps every number as the exact text that stood in the input (``Num``), so that
canonicalisation can refuse fractions and exponents instead of silently rounding them.
"""
from __future__ import annotations

import base64
import binascii
import hashlib
import json
import re

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519

SAFE_MAX = 2**53 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1

TAG_ENROLL = "kyvorb.enroll.v1"
TAG_AGENT = "kyvorb.agent.v1"
TAG_BINDING = "kyvorb.reuse-binding.v1"
TAG_PROFILE = "kyvorb.profile.v1"
TAG_PACK = "kyvorb.pack.v1"
TAG_GRANT = "kyvorb.publisher-grant.v1"
TAG_TASK = "kyvorb.task.v1"
TAG_MASK_RULES = "kyvorb.mask-rules.v1"

# DER prefix of an Ed25519 SubjectPublicKeyInfo; the 32 key bytes follow.
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


class CanonError(ValueError):
    pass


class Num(str):
    """A JSON number kept as its literal text."""


_INT_RE = re.compile(r"-?[0-9]+\Z")
_SURROGATE_RE = re.compile("[\ud800-\udfff]")


def _no_constant(name):
    raise CanonError(f"invalid JSON literal {name}")


def _check_strings(v):
    # A lone surrogate escape has no UTF-8 form, so no canonical bytes: the document is refused.
    stack = [v]
    while stack:
        x = stack.pop()
        if isinstance(x, str) and not isinstance(x, Num):
            if _SURROGATE_RE.search(x):
                raise CanonError("lone surrogate in string")
        elif isinstance(x, list):
            stack.extend(x)
        elif isinstance(x, dict):
            stack.extend(x.keys())
            stack.extend(x.values())


def _object(pairs):
    # Two members of one name would let two readers see two different documents under one signature.
    out = {}
    for k, v in pairs:
        if k in out:
            raise CanonError('duplicate member name "%s"' % k)
        out[k] = v
    return out


_DECODER = json.JSONDecoder(parse_int=Num, parse_float=Num, parse_constant=_no_constant, strict=True,
                            object_pairs_hook=_object)
_WS = " \t\n\r"


def decode(data: bytes | str):
    """Reads exactly one JSON value; only white space may follow it."""
    if isinstance(data, (bytes, bytearray)):
        try:
            text = bytes(data).decode("utf-8")
        except UnicodeDecodeError as e:
            raise CanonError(f"invalid UTF-8: {e}") from None
    else:
        text = data
    i = 0
    while i < len(text) and text[i] in _WS:
        i += 1
    if i == len(text):
        raise CanonError("unexpected end of JSON input")
    try:
        value, end = _DECODER.raw_decode(text, i)
    except json.JSONDecodeError as e:
        raise CanonError(str(e)) from None
    except RecursionError:
        raise CanonError("JSON nesting too deep") from None
    if text[end:].strip(_WS):
        raise CanonError("trailing data after JSON value")
    _check_strings(value)
    return value


def _write_string(out: list, s: str):
    out.append('"')
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif o < 0x20:
            out.append({8: "\\b", 12: "\\f", 10: "\\n", 13: "\\r", 9: "\\t"}.get(o, "\\u%04x" % o))
        else:
            out.append(ch)
    out.append('"')


def _utf16_key(s: str) -> bytes:
    return s.encode("utf-16-be", "surrogatepass")


def _write_value(out: list, v):
    if v is None:
        out.append("null")
    elif v is True:
        out.append("true")
    elif v is False:
        out.append("false")
    elif isinstance(v, Num) or (isinstance(v, int) and not isinstance(v, bool)):
        text = str(v) if isinstance(v, Num) else str(int(v))
        if not _INT_RE.match(text):
            raise CanonError('number "%s" is not an integer (fractions/exponents are forbidden)' % text)
        n = int(text)
        if n < INT64_MIN or n > INT64_MAX:
            raise CanonError('number "%s" is not an integer (fractions/exponents are forbidden)' % text)
        if n < -SAFE_MAX or n > SAFE_MAX:
            raise CanonError("integer %d outside IEEE-754 safe range" % n)
        out.append(str(n))
    elif isinstance(v, float):
        raise CanonError('number "%r" is not an integer (fractions/exponents are forbidden)' % v)
    elif isinstance(v, str):
        _write_string(out, v)
    elif isinstance(v, (list, tuple)):
        out.append("[")
        for i, x in enumerate(v):
            if i:
                out.append(",")
            _write_value(out, x)
        out.append("]")
    elif isinstance(v, dict):
        out.append("{")
        for i, k in enumerate(sorted(v, key=_utf16_key)):
            if i:
                out.append(",")
            _write_string(out, k)
            out.append(":")
            _write_value(out, v[k])
        out.append("}")
    else:
        raise CanonError(f"cannot canonicalise {type(v).__name__}")


def canonical(value) -> bytes:
    """Canonical JSON of a decoded value (or of plain Python data: dict, list, str, int, bool, None)."""
    out: list = []
    try:
        _write_value(out, value)
    except RecursionError:
        raise CanonError("JSON nesting too deep") from None
    return "".join(out).encode("utf-8")


def signing_input(tag: str, value, extra: bytes | None = None) -> bytes:
    b = tag.encode("ascii") + b"\x00" + canonical(value)
    if extra is not None:
        b += b"\x00" + extra
    return b


def _as_value(doc):
    return decode(doc) if isinstance(doc, (bytes, bytearray, str)) else doc


def document_input(tag: str, doc) -> bytes:
    """Signing input of a signed document: its top-level "signature" member is left out."""
    v = _as_value(doc)
    if isinstance(v, dict):
        v = {k: x for k, x in v.items() if k != "signature"}
    return signing_input(tag, v)


def b64url_nopad_decode(text: str) -> bytes:
    if "=" in text or not re.fullmatch(r"[A-Za-z0-9_-]*", text) or len(text) % 4 == 1:
        raise ValueError("not unpadded base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url_nopad(b: bytes) -> str:
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def b64std(b: bytes) -> str:
    return base64.b64encode(b).decode()


def b64std_decode(text: str) -> bytes:
    """Strict padded standard base64."""
    if not isinstance(text, str):
        raise ValueError("not a text")
    return base64.b64decode(text.encode("ascii"), validate=True)


def enroll_input(core, challenge: str) -> bytes:
    v = _as_value(core)
    try:
        ch = b64url_nopad_decode(challenge)
    except (ValueError, binascii.Error):
        ch = b""
    if len(ch) != 32:
        raise CanonError("challenge must be 32 bytes base64url")
    return signing_input(TAG_ENROLL, v, ch)


def key_id(der: bytes) -> str:
    return hashlib.sha256(der).digest()[:16].hex()


def ed25519_key_id(raw: bytes) -> str:
    return key_id(ED25519_SPKI_PREFIX + raw)


def verify_ed25519(pub: bytes, message: bytes, signature: str) -> bool:
    try:
        sig = b64std_decode(signature)
    except (ValueError, binascii.Error):
        return False
    if len(sig) != 64 or len(pub) != 32:
        return False
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(pub).verify(sig, message)
        return True
    except InvalidSignature:
        return False


def verify_es256(spki_der: bytes, message: bytes, signature: bytes) -> bool:
    """ECDSA P-256 over SHA-256 with a DER signature, as the device key signs."""
    try:
        key = serialization.load_der_public_key(spki_der)
    except (ValueError, TypeError):
        return False
    if not isinstance(key, ec.EllipticCurvePublicKey) or key.curve.name != "secp256r1":
        return False
    try:
        key.verify(signature, message, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def as_int(v, default=None):
    """The integer value of a decoded number (or of a plain int); default for anything else."""
    if isinstance(v, bool):
        return default
    if isinstance(v, int):
        return v
    if isinstance(v, Num) and _INT_RE.match(v):
        return int(v)
    return default


def plain(v):
    """A decoded value with numbers turned into int (integers) or float, for ordinary use."""
    if isinstance(v, Num):
        return int(v) if _INT_RE.match(v) else float(v)
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    return v


def raw_members(data: bytes | str) -> dict:
    """The members of a top-level JSON object as the exact texts that stood in the input."""
    try:
        text = bytes(data).decode("utf-8") if isinstance(data, (bytes, bytearray)) else data
    except UnicodeDecodeError as e:
        raise CanonError(f"invalid UTF-8: {e}") from None

    def ws(i):
        while i < len(text) and text[i] in _WS:
            i += 1
        return i

    def expect(i, ch):
        if i >= len(text) or text[i] != ch:
            raise CanonError("expected %r at offset %d" % (ch, i))
        return i + 1

    out = {}
    try:
        i = expect(ws(0), "{")
        i = ws(i)
        if i < len(text) and text[i] == "}":
            return out
        while True:
            name, i = _DECODER.raw_decode(text, ws(i))
            i = ws(expect(ws(i), ":"))
            _, end = _DECODER.raw_decode(text, i)
            out[name] = text[i:end]
            i = ws(end)
            if i < len(text) and text[i] == ",":
                i += 1
                continue
            expect(i, "}")
            return out
    except json.JSONDecodeError as e:
        raise CanonError(str(e)) from None


def raw_path(data: bytes | str, *names: str) -> str | None:
    """The exact text of a nested member (objects only), or None when a step is missing."""
    cur = data
    for n in names:
        try:
            cur = raw_members(cur).get(n)
        except CanonError:
            return None
        if cur is None:
            return None
    return cur if isinstance(cur, str) else bytes(cur).decode("utf-8")


def is_canonical_text(raw: str | None) -> bool:
    """Whether a JSON text is already in canonical form (compact, sorted)."""
    if raw is None:
        return False
    try:
        return canonical(decode(raw)) == raw.encode("utf-8")
    except CanonError:
        return False

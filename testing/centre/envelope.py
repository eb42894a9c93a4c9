"""Envelope bindings and sealed deliveries (reuse keys, monitoring-account secrets)."""
from __future__ import annotations

import binascii
import os
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from . import canon

LABEL_REUSE = "kyv-reuse-envelope@1"
LABEL_SECRET = "kyv-secret-envelope@1"


class BindingError(ValueError):
    pass


def reuse_ad(device_id: str, version: int) -> bytes:
    return device_id.encode() + b"\x00" + struct.pack(">I", version & 0xFFFFFFFF)


def secret_ad(device_id: str, name: str, version: int) -> bytes:
    return device_id.encode() + b"\x00" + name.encode() + b"\x00" + struct.pack(">I", version & 0xFFFFFFFF)


def _content_key(shared: bytes, label: str, ad: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=b"", info=label.encode() + b"\x00" + ad).derive(shared)


def seal(envelope_pub: bytes, label: str, ad: bytes, plaintext: bytes, *, version: int = 1) -> dict:
    """Enciphers plaintext for the holder of the X25519 private key whose public half is given."""
    eph = x25519.X25519PrivateKey.generate()
    shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(envelope_pub))
    nonce = os.urandom(12)
    ct = AESGCM(_content_key(shared, label, ad)).encrypt(nonce, plaintext, ad)
    epk = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return {"v": version, "epk": canon.b64std(epk), "nonce": canon.b64std(nonce), "ct": canon.b64std(ct)}


def open_envelope(env: dict, label: str, ad: bytes, priv: x25519.X25519PrivateKey) -> bytes:
    """The agent's side, kept here so that the centre's own tests can check a sealed delivery."""
    if canon.as_int(env.get("v")) != 1:
        raise ValueError("envelope version %s unknown" % env.get("v"))
    epk = canon.b64std_decode(env["epk"])
    nonce = canon.b64std_decode(env["nonce"])
    ct = canon.b64std_decode(env["ct"])
    shared = priv.exchange(x25519.X25519PublicKey.from_public_bytes(epk))
    return AESGCM(_content_key(shared, label, ad)).decrypt(nonce, ct, ad)


def verify_binding(binding, device_id: str, device_spki: bytes) -> bytes:
    """Checks an envelope binding signed by the device key; answers the 32-byte envelope public key."""
    b = binding
    if isinstance(b, (bytes, str)):
        b = canon.decode(b)
    if not isinstance(b, dict) or not isinstance(b.get("core"), dict) or not isinstance(b.get("signature"), str):
        raise BindingError("binding must hold core and signature")
    core = b["core"]
    if canon.as_int(core.get("v")) != 1:
        raise BindingError("binding core v must be 1")
    if core.get("device_id") != device_id:
        raise BindingError("binding names device %r, not %r" % (core.get("device_id"), device_id))
    try:
        pub = canon.b64std_decode(core.get("envelope_pub", ""))
        sig = canon.b64std_decode(b["signature"])
    except (ValueError, binascii.Error):
        raise BindingError("binding base64 malformed") from None
    if len(pub) != 32:
        raise BindingError("envelope_pub must be 32 bytes")
    if not canon.verify_es256(device_spki, canon.document_input(canon.TAG_BINDING, core), sig):
        raise BindingError("binding signature does not verify")
    return pub

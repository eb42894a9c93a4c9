"""Canonical JSON, signing inputs, key ids and signatures against fixed vectors."""
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519
from cryptography.hazmat.primitives import hashes

from testing.centre import canon, docs, envelope

# (input document, canonical bytes); the bytes are written out by hand from the rules.
CANONICAL = [
    (b'{"b":1,"a":2,"aa":3}', b'{"a":2,"aa":3,"b":1}'),
    # A name above U+FFFF sorts by its UTF-16 surrogate (D83D) before U+E000.
    ('{"\ue000":2,"\U0001F600":1}'.encode(), '{"\U0001F600":1,"\ue000":2}'.encode()),
    (b'{}', b'{}'), (b'[]', b'[]'), (b'""', b'""'),
    (b'[0,-0,-9007199254740991,9007199254740991]', b'[0,0,-9007199254740991,9007199254740991]'),
    (b'"\\u001f/\\u007f\\u2028"', b'"\\u001f/\x7f\xe2\x80\xa8"'),
    (b'"\\b\\f\\n\\r\\t\\u0000\\"\\\\"', b'"\\b\\f\\n\\r\\t\\u0000\\"\\\\"'),
    (b' {\n  "z" : [ true , false , null ],\n\t"y": {"b": "x", "a": [] }\n} \r\n',
     b'{"y":{"a":[],"b":"x"},"z":[true,false,null]}'),
    ('"é€😀"'.encode(), '"é€😀"'.encode()),
    (b'"\\ud83d\\ude00"', '"\U0001F600"'.encode()),
]

FAILURES = [
    (b'9007199254740992', "integer 9007199254740992 outside IEEE-754 safe range"),
    (b'-9007199254740992', "integer -9007199254740992 outside IEEE-754 safe range"),
    (b'1.0', 'number "1.0" is not an integer (fractions/exponents are forbidden)'),
    (b'1e3', 'number "1e3" is not an integer (fractions/exponents are forbidden)'),
    (b'10000000000000000000', 'number "10000000000000000000" is not an integer (fractions/exponents are forbidden)'),
    (b'{} {}', "trailing data after JSON value"),
    (b'{}x', "trailing data after JSON value"),
    (b'', "unexpected end of JSON input"),
    # Refused by the reader in its own words: a lone surrogate, a repeated member name, deep nesting.
    (b'"\\ud800"', None), (b'{"k":["\\udc00"]}', None), (b'{"a":1,"a":2}', None), (b'[' * 5000 + b']' * 5000, None),
    (b'\xef\xbb\xbf{}', None), (b'"\xff"', None), (b'NaN', None),
]


@pytest.mark.parametrize("doc,want", CANONICAL)
def test_canonical_vectors(doc, want):
    assert canon.canonical(canon.decode(doc)) == want


@pytest.mark.parametrize("doc,err", FAILURES)
def test_canonical_refusals(doc, err):
    with pytest.raises(canon.CanonError) as e:
        canon.canonical(canon.decode(doc))
    if err is not None:
        assert str(e.value) == err


def test_document_and_signing_inputs():
    doc = b'{"z":1,"signature":{"value":"x"},"a":{"signature":2}}'
    assert canon.document_input(canon.TAG_PROFILE, doc) == b'kyvorb.profile.v1\x00{"a":{"signature":2},"z":1}'
    assert canon.document_input(canon.TAG_TASK, b'[{"signature":1}]') == b'kyvorb.task.v1\x00[{"signature":1}]'
    assert canon.signing_input("kyvorb.agent.v1", {"b": 1}, b"\x01\x02") == b'kyvorb.agent.v1\x00{"b":1}\x00\x01\x02'


def test_enroll_input_challenge_forms():
    ch = canon.b64url_nopad(bytes(range(32)))
    assert len(ch) == 43
    assert canon.enroll_input(b'{"b":1,"a":0}', ch) == b'kyvorb.enroll.v1\x00{"a":0,"b":1}\x00' + bytes(range(32))
    for bad in (ch + "=", canon.b64url_nopad(bytes(31)), canon.b64url_nopad(bytes(33)), "!" * 43):
        with pytest.raises(canon.CanonError, match="challenge must be 32 bytes base64url"):
            canon.enroll_input(b"{}", bad)


RFC8032 = [  # RFC 8032 section 7.1, tests 1 and 2
    ("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"),
    ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"),
]


@pytest.mark.parametrize("seed,pub,msg,sig", RFC8032)
def test_ed25519_vectors(seed, pub, msg, sig):
    key = docs.SigningKey.from_seed(bytes.fromhex(seed))
    assert key.pub.hex() == pub
    assert key.sign(bytes.fromhex(msg)) == canon.b64std(bytes.fromhex(sig))
    good = canon.b64std(bytes.fromhex(sig))
    assert canon.verify_ed25519(bytes.fromhex(pub), bytes.fromhex(msg), good)
    assert not canon.verify_ed25519(bytes.fromhex(pub), bytes.fromhex(msg) + b"x", good)
    urlsafe = good.replace("+", "-").replace("/", "_")
    if urlsafe != good:
        assert not canon.verify_ed25519(bytes.fromhex(pub), bytes.fromhex(msg), urlsafe)
    assert not canon.verify_ed25519(bytes.fromhex(pub), bytes.fromhex(msg), canon.b64std(bytes.fromhex(sig)[:63]))
    assert not canon.verify_ed25519(bytes.fromhex(pub) + b"\x00", bytes.fromhex(msg), good)


def test_key_ids():
    assert canon.key_id(b"") == "e3b0c44298fc1c149afbf4c8996fb924"
    raw = bytes.fromhex(RFC8032[0][1])
    der = ed25519.Ed25519PublicKey.from_public_bytes(raw).public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    assert canon.ed25519_key_id(raw) == canon.key_id(der)
    assert len(canon.key_id(b"x" * 1000)) == 32 and canon.key_id(b"x").islower()


def test_es256_proof():
    k = ec.generate_private_key(ec.SECP256R1())
    spki = k.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    sig = k.sign(b"input", ec.ECDSA(hashes.SHA256()))
    assert canon.verify_es256(spki, b"input", sig)
    assert not canon.verify_es256(spki, b"inpuT", sig)
    other = ec.generate_private_key(ec.SECP384R1()).public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    assert not canon.verify_es256(other, b"input", sig)
    assert not canon.verify_es256(b"junk", b"input", sig)


def test_signed_documents_survive_reordering():
    key = docs.SigningKey()
    grant = docs.publisher_grant(key, "kyv", 3)
    reordered = docs.dumps(dict(reversed(list(grant.items()))))
    assert docs.verify_document(canon.TAG_GRANT, reordered, {key.key_id: key.pub}) == key.key_id
    assert docs.verify_document(canon.TAG_PACK, reordered, {key.key_id: key.pub}) is None  # other domain
    grant["version"] = 4
    assert docs.verify_document(canon.TAG_GRANT, grant, {key.key_id: key.pub}) is None


def test_plan_signature_header():
    key = docs.SigningKey()
    body = b'{"schema":"kyv.sensor-plan.v2"}'
    h = docs.plan_signature(key, "node-1", body, signed_at=1700000000, expires_at=1700086400)
    v, kid, s, e, sig = h.split(".")
    assert (v, kid, s, e) == ("v1", key.key_id, "1700000000", "1700086400")
    assert len(sig) == 86 and "=" not in sig
    text = b"kyv.plan-sig.v1\nnode-1\n1700000000\n1700086400\n" + __import__("hashlib").sha256(body).hexdigest().encode()
    assert canon.verify_ed25519(key.pub, text, sig + "==")


def test_mask_rules_and_task_wires():
    key = docs.SigningKey()
    cat = b'{"schema":"kyv.mask-rules.v1","version":2}'
    wire, sha = docs.mask_rules_wire(cat, key)
    assert wire.startswith(b'{"catalog":' + cat + b',')
    assert sha == __import__("hashlib").sha256(cat).hexdigest()
    sig = canon.decode(wire)["signature"]
    assert canon.verify_ed25519(key.pub, canon.document_input(canon.TAG_MASK_RULES, cat), sig["value"])
    core = docs.task_core("diagnose", node_key="n", tenant_id="t")
    w = docs.task_wire(core, key)
    assert canon.verify_ed25519(key.pub, canon.document_input(canon.TAG_TASK, w["core"]), w["signature"]["value"])
    assert "raw" not in core and "requested_by" not in core


def test_rotation_is_signed_over_id_and_key():
    old, new = docs.SigningKey(), docs.SigningKey()
    r = docs.rotation(new, old)
    assert r["key_id"] == new.key_id and r["signature"]["key_id"] == old.key_id
    msg = canon.signing_input(canon.TAG_PACK, {"key_id": new.key_id, "public_key": new.pub_b64})
    assert canon.verify_ed25519(old.pub, msg, r["signature"]["value"])


def _pub(priv):
    return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def test_envelopes_open_only_with_their_label_and_data():
    priv = x25519.X25519PrivateKey.generate()
    ad = envelope.secret_ad("dev-1", "db/postgresql-5432", 3)
    assert ad == b"dev-1\x00db/postgresql-5432\x00\x00\x00\x00\x03"
    assert envelope.reuse_ad("dev-1", 0x1_0000_0002) == b"dev-1\x00\x00\x00\x00\x02"
    env = envelope.seal(_pub(priv), envelope.LABEL_SECRET, ad, b'{"user":"u","password":"p"}')
    assert len(canon.b64std_decode(env["nonce"])) == 12 and len(canon.b64std_decode(env["epk"])) == 32
    assert envelope.open_envelope(env, envelope.LABEL_SECRET, ad, priv) == b'{"user":"u","password":"p"}'
    for label, data, key in ((envelope.LABEL_REUSE, ad, priv),
                             (envelope.LABEL_SECRET, envelope.secret_ad("dev-2", "db/postgresql-5432", 3), priv),
                             (envelope.LABEL_SECRET, envelope.secret_ad("dev-1", "db/postgresql-5432", 4), priv),
                             (envelope.LABEL_SECRET, ad, x25519.X25519PrivateKey.generate())):
        with pytest.raises(Exception):
            envelope.open_envelope(env, label, data, key)


def test_binding_verification():
    dev = ec.generate_private_key(ec.SECP256R1())
    spki = dev.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    pub = _pub(x25519.X25519PrivateKey.generate())
    core_bytes = b'{"v":1,"device_id":"d1","envelope_pub":"' + canon.b64std(pub).encode() + b'"}'
    sig = canon.b64std(dev.sign(canon.document_input(canon.TAG_BINDING, core_bytes), ec.ECDSA(hashes.SHA256())))
    binding = b'{"core":' + core_bytes + b',"signature":"' + sig.encode() + b'"}'
    assert envelope.verify_binding(binding, "d1", spki) == pub
    with pytest.raises(envelope.BindingError, match="names device"):
        envelope.verify_binding(binding, "d2", spki)
    other = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    with pytest.raises(envelope.BindingError, match="does not verify"):
        envelope.verify_binding(binding, "d1", other)

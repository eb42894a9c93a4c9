"""Seals a delivery with the test centre's envelope code: seal.py PUB_B64 LABEL AD_HEX PLAINTEXT_HEX [V]."""
import json
import sys

sys.path.insert(0, sys.argv[6] if len(sys.argv) > 6 else ".")
from testing.centre import canon, envelope  # noqa: E402

pub = canon.b64std_decode(sys.argv[1])
version = int(sys.argv[5]) if len(sys.argv) > 5 else 1
env = envelope.seal(pub, sys.argv[2], bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4]), version=version)
print(json.dumps(env))

"""Keys of the agent's registry stand-in, written where the agent reads them: under <platform root>/registry
one folder per hive, one folder per key named by its lower-cased name (every byte outside [a-z0-9_ -]
written %xx), each holding a ".key" file with the key's name as written, its values in order (type code
and data in hexadecimal) and its SDDL. Keys of HKLM\\SOFTWARE given here are those of the 64-bit view."""
import json
from pathlib import Path

REG_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ = 1, 3, 4, 7


def sz(text: str) -> tuple:
    return REG_SZ, (text + "\0").encode("utf-16-le")


def dword(n: int) -> tuple:
    return REG_DWORD, n.to_bytes(4, "little")


def binary(data: bytes) -> tuple:
    return REG_BINARY, data


def _component(name: str) -> str:
    return "".join(c if c.isascii() and (c.isalnum() or c in "_ -") else "".join("%%%02x" % b for b in c.encode())
                   for c in name.lower())


def _key_file(folder: Path) -> Path:
    return folder / ".key"


def write_key(platform_root, hive: str, path: str, values: dict | None = None, sddl: str | None = None) -> None:
    """Creates the key and its parents (as written) and sets its values ({name: (type, bytes)}, in order)
    and its SDDL."""
    folder = Path(platform_root) / "registry" / hive
    for name in [p for p in path.split("\\") if p]:
        folder = folder / _component(name)
        folder.mkdir(parents=True, exist_ok=True)
        if not _key_file(folder).exists():
            _key_file(folder).write_text(json.dumps({"name": name, "values": []}))
    doc = json.loads(_key_file(folder).read_text())
    for name, (typ, data) in (values or {}).items():
        doc["values"] = [v for v in doc["values"] if v["name"].lower() != name.lower()]
        doc["values"].append({"name": name, "type": typ, "data": data.hex()})
    if sddl is not None:
        doc["sddl"] = sddl
    _key_file(folder).write_text(json.dumps(doc))

"""What lnav, the log viewer an administrator would open, reads from an access log: its access_log
table over the file, and the same values under the log reader's field names, to set beside the
records that the agent ships for the same lines."""
import json
import os
import subprocess
from pathlib import Path
from urllib.parse import unquote

COLUMNS = ("log_line", "c_ip", "cs_method", "cs_uri_stem", "cs_uri_query", "cs_version", "sc_status", "sc_bytes",
           "cs_referer", "cs_user_agent", "cs_username", "log_time")
MASK = "***KYV:"


def access_rows(log: Path, home: Path) -> list:
    """lnav's rows of the log's access_log table, in line order. lnav keeps its settings under HOME,
    which is the test's own so that tests side by side keep apart."""
    home.mkdir(parents=True, exist_ok=True)
    query = f";SELECT {', '.join(COLUMNS)} FROM access_log ORDER BY log_line"
    out = subprocess.run(["lnav", "-n", "-c", query, "-c", ":write-json-to -", str(log)],
                         env=dict(os.environ, HOME=str(home), TZ="UTC"), capture_output=True, text=True, timeout=120,
                         check=True)
    return json.loads(out.stdout or "[]")


def as_fields(row: dict) -> dict:
    """An lnav row under the log reader's names. lnav keeps the path's escapes and the version's
    "HTTP/", and reads a size of "-" as 0; a time of a log written at offset +0000 (the servers of the
    tests run in UTC) is the same moment in UTC."""
    f = {
        "source.address": row["c_ip"],
        "http.request.method": row["cs_method"],
        "url.path": unquote(row["cs_uri_stem"]),
        "url.query": row["cs_uri_query"],
        "http.version": (row["cs_version"] or "").removeprefix("HTTP/"),
        "http.response.status_code": str(row["sc_status"]),
        "http.response.body.bytes": str(row["sc_bytes"]),
        "http.request.referrer": row["cs_referer"],
        "user_agent.original": row["cs_user_agent"],
        "user.name": row["cs_username"],
        "@timestamp": row["log_time"].replace(" ", "T").removesuffix(".000") + "Z",
    }
    return {k: v for k, v in f.items() if v not in (None, "", "-")}


def disagreements(fields: list, rows: list) -> tuple:
    """The fields of the agent's records (one map per line, in line order) beside lnav's rows: the
    (line, field, agent's value, lnav's value) that differ, and the (line, field) that the agent
    masked and so cannot agree. A size the agent leaves out ("-") is lnav's 0."""
    assert len(fields) == len(rows), (fields, rows)
    differ, masked = [], []
    for i, (ours, row) in enumerate(zip(fields, rows)):
        for key, theirs in as_fields(row).items():
            value = ours.get(key, "0" if key == "http.response.body.bytes" else None)
            if value == theirs:
                continue
            if value is not None and MASK in value and MASK not in theirs:
                masked.append((i, key))
            else:
                differ.append((i, key, value, theirs))
    return differ, masked

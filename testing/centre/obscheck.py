"""The centre's check of one observation line against the rules of its record and kind.

Written apart from the agent: every "kyv.observation.v2" and "kyv.confirm.v1" body the centre takes
is checked here, and the problem (an empty text when there is none) is recorded with the line, so
that tests can assert that the agent never wrote a line the centre would have to doubt. The check does
not change the acknowledgement: lines written by the spool's own test tools stay deliverable.
"""
from __future__ import annotations

import re

_UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
_TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
_HEX32 = re.compile(r"^[0-9a-f]{32}$")
_HEX64 = re.compile(r"^[0-9a-f]{64}$")
_RULES = re.compile(r"^(none|kyv-mask-rules@\d+)$")

# Members of the observation record in their fixed order; True: always written.
OBS_MEMBERS = [
    ("schema", True), ("obs_id", True), ("capture_id", False), ("node_key", True), ("tenant_id", True),
    ("plan_version", False), ("plan_item", False), ("source", True), ("subject", False), ("collected_at", True),
    ("confirmed_at", False), ("read_batch_at", False), ("window", False), ("status", True), ("reason_code", False),
    ("coverage", True), ("read", True), ("mask_policy_version", True), ("known_default_version", False),
    ("reuse_key_version", False), ("files", False), ("data", True), ("masked", False), ("mask_warning", False),
    ("errors", False), ("raw", False), ("requested_by", False), ("mask_rules_version", True), ("seq", False),
    ("digest", False),
]
SOURCE_MEMBERS = [("kind", True), ("pack", False), ("pack_version", False), ("watch_point", False),
                  ("source_ref", False), ("probe_id", False), ("task_id", False), ("task_kind", False)]
SUBJECT_MEMBERS = [(k, False) for k in ("instance_key", "path", "principal", "resource", "channel")]
READ_MEMBERS = [("duration_ms", True), ("waited_ms", False), ("outcome", True), ("limits", False),
                ("reader", True), ("failures", False)]
LIMIT_MEMBERS = [("kind", True), ("limit", False), ("seen", False)]
COVERAGE_MEMBERS = [("complete", True), ("expected", False), ("observed", False), ("detail", False)]
FILE_MEMBERS = [
    ("path", True), ("real_path", False), ("requested_as", False), ("status", True), ("reason_code", False),
    ("file_class", True), ("file_class_reason", False), ("source_revision", True),
    ("raw_changed_since_last_read", False), ("encoding", False), ("mask_coverage", False), ("bytes", False),
    ("truncated", False), ("content", False), ("content_sha256", False), ("summary", False), ("metadata", False),
]
CONFIRM_MEMBERS = [("schema", True), ("node_key", True), ("tenant_id", True), ("sent_at", True), ("resync", False),
                   ("items", True)]
CONFIRM_ITEM = [("item", True), ("seq", True), ("digest", True), ("at", False), ("read_batch_at", False)]

STATUSES = {"ok", "partial", "error", "unsupported", "denied", "deferred"}
OUTCOMES = {"timeout", "not_found", "denied", "limited", "error", "partial", "deferred", "unsupported", "value",
            "empty"}
READERS = {"ok", "degraded", "failed"}
LIMIT_KINDS = {"files", "bytes", "rows", "records", "dir_entries_scanned", "size", "quota", "permission", "time"}
QUEUE_DATA = ["block_bytes", "buffer_max_mb", "dropped_bytes", "dropped_lines", "log_type"]


def _empty(v) -> bool:
    return v is None or v is False or v == "" or v == [] or v == {} or (isinstance(v, (int, float)) and
                                                                          not isinstance(v, bool) and v == 0)


def _members(obj, spec, where: str, keep_false: tuple = ()) -> str:
    """Order, presence and omission of a fixed record's members."""
    if not isinstance(obj, dict):
        return "%s is not an object" % where
    names = [n for n, _ in spec]
    unknown = [k for k in obj if k not in names]
    if unknown:
        return "%s has unknown member %s" % (where, unknown[0])
    order = [names.index(k) for k in obj]
    if order != sorted(order):
        return "%s members out of order" % where
    for n, always in spec:
        if always and n not in obj:
            return "%s lacks %s" % (where, n)
        if not always and n in obj and _empty(obj[n]) and n not in keep_false:
            return "%s writes empty %s" % (where, n)
    return ""


def _sorted_keys(v, where: str) -> str:
    """Free-form objects are written with their member names in ascending order, at every depth."""
    if isinstance(v, dict):
        keys = [k.encode("utf-8", "surrogatepass") for k in v]
        if keys != sorted(keys):
            return "%s member names not in ascending order" % where
        for k, x in v.items():
            p = _sorted_keys(x, where)
            if p:
                return p
    elif isinstance(v, list):
        for x in v:
            p = _sorted_keys(x, where)
            if p:
                return p
    return ""


def _int(v) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def observation_problem(body) -> str:
    """What is wrong with a "kyv.observation.v2" record; "" when nothing."""
    p = _members(body, OBS_MEMBERS, "observation")
    if p:
        return p
    if body["schema"] != "kyv.observation.v2":
        return "schema is not kyv.observation.v2"
    if "capture_id" in body or "known_default_version" in body:
        return "a reserved member is written"
    if not isinstance(body["obs_id"], str) or not _UUID4.match(body["obs_id"]):
        return "obs_id is not a version-4 UUID"
    for k in ("node_key", "tenant_id", "plan_item", "status", "reason_code", "requested_by"):
        if k in body and not isinstance(body[k], str):
            return "%s is not a text" % k
    for k in ("collected_at", "confirmed_at", "read_batch_at"):
        if k in body and not (isinstance(body[k], str) and _TS.match(body[k])):
            return "%s is not a UTC time in whole seconds" % k
    src = body["source"]
    p = _members(src, SOURCE_MEMBERS, "source")
    if p:
        return p
    if not isinstance(src["kind"], str) or not src["kind"]:
        return "source.kind is empty"
    if "subject" in body:
        p = _members(body["subject"], SUBJECT_MEMBERS, "subject")
        if p:
            return p
    if "window" in body:
        w = body["window"]
        if not isinstance(w, dict) or list(w) != ["from", "to"]:
            return "window is not {from, to}"
        if not all(isinstance(w[k], str) and _TS.match(w[k]) for k in ("from", "to")):
            return "window times are not UTC times in whole seconds"
    if body["status"] not in STATUSES:
        return "status %r unknown" % body["status"]
    p = _members(body["coverage"], COVERAGE_MEMBERS, "coverage", keep_false=("complete",))
    if p:
        return p
    if not isinstance(body["coverage"]["complete"], bool):
        return "coverage.complete is not a boolean"
    rd = body["read"]
    p = _members(rd, READ_MEMBERS, "read", keep_false=("duration_ms",))
    if p:
        return p
    if not _int(rd["duration_ms"]) or rd["duration_ms"] < 0:
        return "read.duration_ms is not a whole number"
    if rd["outcome"] not in OUTCOMES:
        return "read.outcome %r unknown" % rd["outcome"]
    if rd["reader"] not in READERS:
        return "read.reader %r unknown" % rd["reader"]
    for lim in rd.get("limits", []):
        p = _members(lim, LIMIT_MEMBERS, "read.limits")
        if p:
            return p
        if lim["kind"] not in LIMIT_KINDS:
            return "limit kind %r unknown" % lim["kind"]
    if len(rd.get("limits", [])) > 8:
        return "more than 8 limits"
    if body["mask_policy_version"] not in ("kyv-mask@1", "none"):
        return "mask_policy_version %r unknown" % body["mask_policy_version"]
    if body["mask_policy_version"] == "none" and body.get("raw") is not True:
        return "unmasked policy without raw"
    if not isinstance(body["mask_rules_version"], str) or not _RULES.match(body["mask_rules_version"]):
        return "mask_rules_version %r is not none or kyv-mask-rules@N" % body["mask_rules_version"]
    for f in body.get("files", []):
        p = _members(f, FILE_MEMBERS, "files[]", keep_false=("raw_changed_since_last_read", "file_class",
                                                                "source_revision"))
        if p:
            return p
        if "content_sha256" in f and not _HEX64.match(f["content_sha256"]):
            return "content_sha256 is not 64 hex digits"
        if "summary" in f:
            p = _sorted_keys(f["summary"], "files[].summary")
            if p:
                return p
    p = _sorted_keys(body["data"], "data")
    if p:
        return p
    for k in ("mask_warning", "errors"):
        if k in body and not all(isinstance(x, str) for x in body[k]):
            return "%s holds something other than texts" % k
    if "digest" in body and not (isinstance(body["digest"], str) and _HEX32.match(body["digest"])):
        return "digest is not 32 hex digits"
    if "digest" in body and "seq" not in body:
        return "digest without seq"
    if "seq" in body and not (_int(body["seq"]) and body["seq"] > 0):
        return "seq is not a positive whole number"
    if src.get("task_id") and ("seq" in body or "digest" in body or "plan_version" in body):
        return "a task's answer carries seq, digest or plan_version"
    return _kind_problem(body)


def _kind_problem(body) -> str:
    """The rules of particular kinds of record."""
    src, data = body["source"], body["data"]
    if body.get("reason_code") == "quota_exceeded" and any(
            lim.get("kind") == "size" for lim in body["read"].get("limits", [])):
        if body["status"] != "error" or list(data) != ["bytes", "error", "limit"] or data["limit"] != 2097152:
            return "the size-bound record is not the small quota_exceeded record"
        if data["bytes"] <= 2097152:
            return "the size-bound record names a line within the bound"
        return ""
    if src["kind"] == "queue":
        if body.get("plan_item") != "spool" or body["status"] != "partial" or body.get("reason_code") != "queue_loss":
            return "a queue record is not spool, partial, queue_loss"
        if "window" not in body:
            return "a queue_loss record without its window"
        if list(data) != QUEUE_DATA:
            return "queue_loss data members are %s" % list(data)
        if data["log_type"] not in ("obs", "task"):
            return "queue_loss log_type %r unknown" % data["log_type"]
        if not all(_int(data[k]) and data[k] >= 0 for k in QUEUE_DATA[:4]) or data["dropped_lines"] < 1:
            return "queue_loss counts are not whole numbers"
    return ""


def confirm_problem(body) -> str:
    """What is wrong with a "kyv.confirm.v1" record; "" when nothing."""
    p = _members(body, CONFIRM_MEMBERS, "confirmation", keep_false=("items",))
    if p:
        return p
    if body["schema"] != "kyv.confirm.v1":
        return "schema is not kyv.confirm.v1"
    if not (isinstance(body["sent_at"], str) and _TS.match(body["sent_at"])):
        return "sent_at is not a UTC time in whole seconds"
    items = body["items"]
    if not isinstance(items, list) or not items:
        return "a confirmation without items"
    keys = []
    for e in items:
        p = _members(e, CONFIRM_ITEM, "items[]")
        if p:
            return p
        if not (isinstance(e["item"], str) and e["item"]):
            return "items[].item is empty"
        if not (_int(e["seq"]) and e["seq"] > 0) or not _HEX32.match(str(e["digest"])):
            return "items[] seq or digest wrong"
        if body.get("resync") and "at" in e:
            return "a re-sync entry carries at"
        if not body.get("resync") and "at" not in e:
            return "a confirmation entry without at"
        keys.append(e["item"].encode("utf-8", "surrogatepass"))
    if keys != sorted(keys) or len(set(keys)) != len(keys):
        return "items not in ascending order of item, once each"
    if len(items) > 500:
        return "more than 500 items"
    return ""


def line_problem(body) -> str:
    if not isinstance(body, dict):
        return "not an object"
    if body.get("schema") == "kyv.confirm.v1":
        return confirm_problem(body)
    return observation_problem(body)

"""The centre's check of observation lines: the agent's own golden line passes, and each rule
catches the line that breaks it."""
import copy
import json
import unittest
from pathlib import Path

from testing.centre import obscheck

GOLDEN = Path(__file__).resolve().parents[2] / "internal/agent/spool/testdata/observation.golden.json"


def golden() -> dict:
    text = GOLDEN.read_text().strip().replace("DIGEST", "0123456789abcdef0123456789abcdef")
    return json.loads(text)


def queue_loss() -> dict:
    return {"schema": "kyv.observation.v2", "obs_id": "0f8fad5b-d9cb-469f-a165-70867728950e", "node_key": "n",
            "tenant_id": "", "plan_item": "spool", "source": {"kind": "queue"},
            "collected_at": "2026-03-01T08:05:09Z",
            "window": {"from": "2026-03-01T08:00:00Z", "to": "2026-03-01T08:01:00Z"},
            "status": "partial", "reason_code": "queue_loss", "coverage": {"complete": False},
            "read": {"duration_ms": 0, "outcome": "partial", "reader": "degraded"},
            "mask_policy_version": "kyv-mask@1",
            "data": {"block_bytes": 4096, "buffer_max_mb": 1, "dropped_bytes": 10, "dropped_lines": 2,
                     "log_type": "obs"},
            "mask_rules_version": "none", "seq": 1, "digest": "0123456789abcdef0123456789abcdef"}


def with_resync(b: dict) -> dict:
    items = b.pop("items")
    b["resync"] = True
    b["items"] = items
    return b


def confirm() -> dict:
    return {"schema": "kyv.confirm.v1", "node_key": "n", "tenant_id": "", "sent_at": "2026-03-01T08:05:09Z",
            "items": [{"item": "a", "seq": 1, "digest": "0123456789abcdef0123456789abcdef",
                       "at": "2026-03-01T08:05:00Z"},
                      {"item": "b", "seq": 2, "digest": "0123456789abcdef0123456789abcdef",
                       "at": "2026-03-01T08:05:00Z"}]}


class TestObservationCheck(unittest.TestCase):
    def test_good_lines(self):
        for body in (golden(), queue_loss(), confirm()):
            self.assertEqual(obscheck.line_problem(body), "", body)
        r = with_resync(confirm())
        for e in r["items"]:
            del e["at"]
        self.assertEqual(obscheck.line_problem(r), "")

    def test_broken_observations(self):
        def drop(k):
            return lambda b: b.pop(k)

        def put(k, v):
            return lambda b: b.__setitem__(k, v)

        cases = [
            ("lacks data", drop("data"), "lacks data"),
            ("lacks read", drop("read"), "lacks read"),
            ("empty plan_item", put("plan_item", ""), "writes empty plan_item"),
            ("zero seq", put("seq", 0), "writes empty seq"),
            ("reserved", put("capture_id", "x"), "out of order"),
            ("unknown", put("extra", 1), "unknown member extra"),
            ("bad id", put("obs_id", "seq-1"), "obs_id"),
            ("fraction", put("collected_at", "2026-03-01T08:05:09.5Z"), "collected_at"),
            ("status", put("status", "fine"), "status"),
            ("digest", put("digest", "abc"), "digest"),
            ("rules", put("mask_rules_version", "v1"), "mask_rules_version"),
            ("unsorted data", put("data", {"b": 1, "a": 2}), "ascending"),
            ("nested unsorted", put("data", {"a": {"z": 1, "y": 2}}), "ascending"),
            ("outcome", lambda b: b["read"].__setitem__("outcome", "fine"), "outcome"),
            ("limit kind", lambda b: b["read"]["limits"][0].__setitem__("kind", "lines"), "limit kind"),
            ("coverage", lambda b: b.__setitem__("coverage", {}), "lacks complete"),
            ("task seq", lambda b: b["source"].__setitem__("task_id", "t"), "task"),
            ("file order", lambda b: b["files"][0].update({"path": b["files"][0].pop("path")}), "out of order"),
        ]
        for name, change, want in cases:
            b = golden()
            change(b)
            self.assertIn(want, obscheck.line_problem(b), name)

    def test_broken_queue_loss_and_size_records(self):
        cases = [
            ("plan item", lambda b: b.__setitem__("plan_item", "x"), "spool, partial"),
            ("window", lambda b: b.pop("window"), "window"),
            ("data", lambda b: b["data"].pop("block_bytes"), "data members"),
            ("count", lambda b: b["data"].__setitem__("dropped_lines", 0), "counts"),
        ]
        for name, change, want in cases:
            b = queue_loss()
            change(b)
            self.assertIn(want, obscheck.line_problem(b), name)
        small = queue_loss()
        small.update({"plan_item": "big", "source": {"kind": "config"}, "status": "error",
                      "reason_code": "quota_exceeded",
                      "read": {"duration_ms": 0, "outcome": "error",
                               "limits": [{"kind": "size", "limit": 2097152, "seen": 3000000}],
                               "reader": "degraded"},
                      "data": {"bytes": 3000000, "error": "observation larger than observation_max_bytes",
                               "limit": 2097152}})
        del small["window"]
        self.assertEqual(obscheck.line_problem(small), "")
        small["data"]["bytes"] = 10
        self.assertIn("within the bound", obscheck.line_problem(small))

    def test_broken_confirmations(self):
        cases = [
            ("order", lambda b: b["items"].reverse(), "ascending"),
            ("twice", lambda b: b["items"].append(copy.deepcopy(b["items"][0])), "ascending"),
            ("no at", lambda b: b["items"][0].pop("at"), "without at"),
            ("resync at", with_resync, "carries at"),
            ("empty", lambda b: b.__setitem__("items", []), "without items"),
            ("digest", lambda b: b["items"][0].__setitem__("digest", "x"), "seq or digest"),
        ]
        for name, change, want in cases:
            b = confirm()
            change(b)
            self.assertIn(want, obscheck.line_problem(b), name)


if __name__ == "__main__":
    unittest.main()

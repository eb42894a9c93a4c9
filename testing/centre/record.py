"""What the centre received and did, for tests to read back and wait on."""
from __future__ import annotations

import threading
import time


class Record:
    """An append-only list of events; each event is a dict with "kind", "seq" and "at"."""

    def __init__(self, limit: int | None = None):
        """limit: the most events kept; the oldest half goes when it is reached (None keeps all)."""
        self._cond = threading.Condition()
        self._events: list[dict] = []
        self._dropped = 0
        self._limit = limit

    def add(self, kind: str, **fields) -> dict:
        with self._cond:
            ev = {"kind": kind, "seq": self._dropped + len(self._events), "at": time.time(), **fields}
            self._events.append(ev)
            if self._limit and len(self._events) > self._limit:
                cut = len(self._events) // 2
                del self._events[:cut]
                self._dropped += cut
            self._cond.notify_all()
            return ev

    def update(self, ev: dict, **fields):
        """Changes an event in place (for instance an observation line once its ack went out)."""
        with self._cond:
            ev.update(fields)
            self._cond.notify_all()

    def events(self, kind: str | None = None, since: int = 0, **match) -> list[dict]:
        with self._cond:
            return [dict(e) for e in self._events[max(0, since - self._dropped):]
                    if (kind is None or e["kind"] == kind) and all(e.get(k) == v for k, v in match.items())]

    def messages(self, t: str | None = None, since: int = 0) -> list[dict]:
        """Channel messages received (WebSocket and poll), optionally of one kind."""
        return [e for e in self.events("message", since) if t is None or e["t"] == t]

    def observations(self, since: int = 0) -> list[dict]:
        """Every observation line received, acknowledged or not, in arrival order."""
        return self.events("observation", since)

    def wait_for(self, predicate, timeout: float = 10.0):
        """Waits until predicate(record) gives a true value and answers it; TimeoutError after timeout."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = predicate(self)
                if got:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("centre record: condition not met within %.1fs" % timeout)
                self._cond.wait(left)

    def wait_event(self, kind: str, since: int = 0, timeout: float = 10.0, **match) -> dict:
        return self.wait_for(lambda r: (r.events(kind, since, **match) or [None])[0], timeout)

    def wait_message(self, t: str, since: int = 0, timeout: float = 10.0) -> dict:
        return self.wait_for(lambda r: (r.messages(t, since) or [None])[0], timeout)

    def __len__(self):
        """The seq the next event gets (events dropped by the limit included)."""
        with self._cond:
            return self._dropped + len(self._events)

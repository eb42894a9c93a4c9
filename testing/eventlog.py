"""Writes the event channels of the agent's event-log stand-in (internal/platform/eventlog.h) under a
platform root: one folder a channel in eventlog/channels, channel.json (name, numbering, enabled flag,
denial, count of clears) and records.jsonl (one record a line, appended whole under the channel's lock file)."""
import fcntl
import json
import os
import time
from contextlib import contextmanager
from datetime import datetime, timezone
from pathlib import Path
from xml.sax.saxutils import escape


def channel_key(name: str) -> str:
    """The folder name of a channel: lower case, bytes other than letters, digits, '-', '_' and '.'
    written %XX."""
    out = []
    for b in name.lower().encode():
        c = chr(b)
        out.append(c if (c.isascii() and c.isalnum()) or c in "-_." else "%%%02X" % b)
    return "".join(out)


def channel_dir(root, name: str) -> Path:
    return Path(root) / "eventlog" / "channels" / channel_key(name)


@contextmanager
def _locked(root, name):
    d = channel_dir(root, name)
    d.mkdir(parents=True, exist_ok=True)
    with open(d / "lock", "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield d


def _config(d: Path, name: str) -> dict:
    p = d / "channel.json"
    cfg = {"name": name, "base": 1, "enabled": True, "enabled_type": 13, "denied": False, "clears": 0}
    if p.exists():
        try:
            cfg.update(json.loads(p.read_text()))
        except ValueError:
            pass
    return cfg


def _write_config(d: Path, cfg: dict) -> None:
    tmp = d / "channel.json.tmp"
    tmp.write_text(json.dumps(cfg))
    os.replace(tmp, d / "channel.json")


def create(root, name: str, **settings) -> None:
    """Makes the channel when missing; settings (enabled, enabled_type, denied) replace its own."""
    with _locked(root, name) as d:
        cfg = _config(d, name)
        cfg.update(settings)
        _write_config(d, cfg)


def _last_id(d: Path):
    p = d / "records.jsonl"
    if not p.exists():
        return None
    with open(p, "rb") as f:
        f.seek(0, os.SEEK_END)
        end = f.tell()
        f.seek(max(0, end - (1 << 16)))
        lines = [l for l in f.read().split(b"\n") if l.strip()]
    for line in reversed(lines):
        try:
            return int(json.loads(line)["id"])
        except (ValueError, KeyError):
            continue
    return None


def _time_text(at) -> str:
    at = at if at is not None else time.time()
    dt = datetime.fromtimestamp(at, timezone.utc)
    frac = int(round((at - int(at)) * 10_000_000)) % 10_000_000
    return dt.strftime("%Y-%m-%dT%H:%M:%S") + ".%07dZ" % frac


def _attr(s: str) -> str:
    return escape(s, {"'": "&apos;", '"': "&quot;"})


def event_xml(channel: str, record_id: int, ev: dict) -> str:
    """The rendering Windows gives such an event; ev: provider, event_id, level, task, opcode,
    keywords, time (Unix seconds, or a ready SystemTime text), computer, user_sid, pid, data (a dict,
    or a list of (name, value) with None for no name), binary, user_data (inner XML)."""
    t = ev.get("time")
    system_time = t if isinstance(t, str) else _time_text(t)
    x = ["<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>",
         "<Provider Name='%s'/>" % _attr(ev.get("provider", "P")),
         "<EventID>%d</EventID><Version>0</Version><Level>%d</Level><Task>%d</Task><Opcode>%d</Opcode>" % (
             ev.get("event_id", 0), ev.get("level", 4), ev.get("task", 0), ev.get("opcode", 0)),
         "<Keywords>%s</Keywords>" % escape(ev.get("keywords", "0x80000000000000")),
         "<TimeCreated SystemTime='%s'/>" % system_time,
         "<EventRecordID>%d</EventRecordID><Correlation/>" % record_id,
         "<Execution ProcessID='%d' ThreadID='%d'/>" % (ev.get("pid", 4), ev.get("pid", 4) + 4),
         "<Channel>%s</Channel><Computer>%s</Computer>" % (escape(channel), escape(ev.get("computer", "HOST")))]
    sid = ev.get("user_sid", "")
    x.append("<Security UserID='%s'/>" % _attr(sid) if sid else "<Security/>")
    x.append("</System>")
    data = ev.get("data") or []
    if isinstance(data, dict):
        data = list(data.items())
    if ev.get("user_data"):
        x.append("<UserData>%s</UserData>" % ev["user_data"])
    elif data or ev.get("binary"):
        x.append("<EventData>")
        for name, value in data:
            if name is None:
                x.append("<Data>%s</Data>" % escape(value))
            else:
                x.append("<Data Name='%s'>%s</Data>" % (_attr(name), escape(value)))
        if ev.get("binary"):
            x.append("<Binary>%s</Binary>" % ev["binary"])
        x.append("</EventData>")
    x.append("</Event>")
    return "".join(x)


def append(root, name: str, events) -> list:
    """Appends the events (dicts as event_xml takes them) and answers their record numbers."""
    if isinstance(events, dict):
        events = [events]
    ids = []
    with _locked(root, name) as d:
        cfg = _config(d, name)
        if not (d / "channel.json").exists():
            _write_config(d, cfg)
        last = _last_id(d)
        nxt = cfg["base"] if last is None else last + 1
        lines = []
        for ev in events:
            lines.append(json.dumps({"id": nxt, "event_id": ev.get("event_id", 0), "level": ev.get("level", 4),
                                     "provider": ev.get("provider", "P"),
                                     "xml": event_xml(cfg["name"], nxt, ev)}) + "\n")
            ids.append(nxt)
            nxt += 1
        with open(d / "records.jsonl", "a") as f:
            f.write("".join(lines))
    return ids


def clear(root, name: str, keep_numbers: bool = True) -> None:
    """Removes every record; the numbering goes on, or starts again at 1."""
    with _locked(root, name) as d:
        cfg = _config(d, name)
        last = _last_id(d)
        cfg["base"] = (cfg["base"] if last is None else last + 1) if keep_numbers else 1
        # Readers tell a clear by this count: the new file may reuse the old one's inode number.
        cfg["clears"] = cfg.get("clears", 0) + 1
        _write_config(d, cfg)
        tmp = d / "records.jsonl.tmp"
        tmp.write_text("")
        os.replace(tmp, d / "records.jsonl")


def records(root, name: str) -> list:
    """The records of a channel, oldest first, as the stand-in stores them."""
    p = channel_dir(root, name) / "records.jsonl"
    if not p.exists():
        return []
    return [json.loads(l) for l in p.read_text().splitlines() if l.strip()]

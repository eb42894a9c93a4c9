"""The centre's sealed deliveries reach the running agent over its channel: a reuse key and a
monitoring account sealed for this device are taken, kept across a restart and acknowledged; ones
sealed for another device are refused with their reasons."""

STARTED = r'msg="halvarine-agent starting"'
OPENS_NOT = "envelope does not open (other device, version or tampered)"


def greeted(centre, since=0):
    """The first greeting (WebSocket hello or poll) whose envelope binding the centre verified."""
    def find(r):
        for kind in ("hello", "poll"):
            for e in r.events(kind, since, accepted=True):
                if e.get("binding") == "verified":
                    return e
        return None
    return centre.record.wait_for(find, 30)


def channel_up(agent, centre):
    # The collection profile, fetched by the first poll, sets the poll interval from then on.
    centre.set_collection_profile(notify=False, kyv={"buffer_max_mb": 64, "flush_interval_s": 10,
                                                     "poll_interval_s": 5, "channel": "poll"})
    agent.configure(centre, channel="poll", poll_interval_s="5")
    agent.start()
    agent.wait_log(STARTED)
    # The channel is built: an agent that never registers is a fault, not a build without it.
    centre.record.wait_event("register", timeout=15)
    return greeted(centre)


def acks(centre, since=0):
    return [m["msg"]["body"] for m in centre.record.messages("secret_ack", since)]


def test_reuse_key_and_secret_deliveries(centre, agent):
    hello = channel_up(agent, centre)
    assert hello["binding"] == "verified"
    # A polling agent takes the collection list its registration names at its first poll.
    rec = agent.wait_status(lambda r: r.get("channel") == "poll" and r.get("profile_version", 0) > 0)
    assert rec["profile_version"] == centre.cprofile_version, rec

    # Queued together, so that one poll carries them all: a reuse key and an account for this
    # device, then an account and a reuse key sealed for another device.
    mark = agent.mark()
    seq = len(centre.record)
    centre.send_reuse_key(1)
    centre.send_secret("db/postgresql-5432", 3, user="monitor", password="Mon1torPw!")
    centre.send_secret("db/mysql-3306", 1, user="u", password="p", device_id="another-device")
    centre.send_reuse_key(2, device_id="another-device")

    agent.wait_log(r'level=INFO msg=REUSE_KEY_LOADED version=1 source=envelope', since=mark)
    agent.wait_log(r'msg=SECRET_STORED name=db/postgresql-5432 version=3', since=mark)
    agent.wait_log(r'msg=SECRET_REJECTED name=db/mysql-3306 version=1 why=envelope_invalid', since=mark)
    agent.wait_log(r'msg=REUSE_KEY_INVALID version=2 reason="%s"' % OPENS_NOT.replace("(", r"\(").replace(")", r"\)"),
                   since=mark)
    got = centre.record.wait_for(lambda r: len(acks(centre, seq)) >= 2 and acks(centre, seq), 30)
    assert sorted(got, key=lambda b: b["name"]) == [
        {"name": "db/mysql-3306", "version": 1, "result": "rejected", "reason": "envelope_invalid"},
        {"name": "db/postgresql-5432", "version": 3, "result": "stored"},
    ]
    rec = agent.status_json()
    assert rec["reuse_key_version"] == 1
    assert rec["monitoring_accounts"] == ["db/postgresql-5432 (version 3)"]
    lines = agent.status().stdout.splitlines()
    assert "  reuse key:        1" in lines
    assert "  db accounts:      db/postgresql-5432 (version 3) (entered in KYV, kept protected here)" in lines
    assert (agent.data / "reuse.key").stat().st_mode & 0o777 == 0o600
    assert "Mon1torPw!" not in (agent.data / "secrets.json").read_text()

    # Both are kept across a restart and stated in the next greeting.
    assert agent.stop() == 0
    seq = len(centre.record)
    mark = agent.mark()
    agent.start()
    agent.wait_log(r'msg=REUSE_KEY_LOADED version=1 source=file', since=mark)
    hello = greeted(centre, seq)
    greeting = hello.get("msg", {}).get("hello") or hello.get("hello") or {}
    assert greeting.get("reuse_key_version") == 1, hello
    assert greeting.get("secrets") == {"db/postgresql-5432": 3}, hello

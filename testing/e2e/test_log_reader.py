"""Log readers over the access logs that Debian's Apache, nginx and Tomcat 10 write on loopback, run by
watch tasks as "task/<id>": a first run only marks where each log ends, the next ones ship the requests
made since as parsed records, in the format the item names or the one guessed from the lines, with the
token of a query string masked. The records agree with what the server wrote, field by field, and with
what lnav reads from the same file; the centre records no problem with any of it."""
import re
import time
from urllib.parse import unquote

from testing.e2e.test_plan import no_problems
from testing.e2e.test_read_watch import readings_of
from testing.e2e.test_tasks import ack_of, started_for_tasks, win
from testing.weblogs import lnav
from testing.weblogs.apache import Apache
from testing.weblogs.nginx import COMBINED as NGINX_COMBINED
from testing.weblogs.nginx import Nginx
from testing.weblogs.tomcat import Tomcat

TOKEN = "Apache-Log-Token-7261-WqPz"
APACHE_COMBINED = '%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i"'
APACHE_COMMON = '%h %l %u %t "%r" %>s %b'
BROWSER = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"
# The requests each test makes once the first runs have marked the logs' ends: (target, status).
REQUESTS = [("/", 200), ("/a%20b.html?x=1&y=2", 404), ("/account/reset?user=ann&token=" + TOKEN, 404),
            ("/missing.png", 404)]


def watch(centre, log, syntax, item_id, log_format=None, **extra):
    """A watch task over one log, every 10 s; answers its id once its first run marked the log's end."""
    source = {"kind": "log_file", "paths": [win(log)], "log_syntax": syntax}
    if log_format:
        source["log_format"] = log_format
    item = {"id": item_id, "publisher": "kyv", "kind": "log_reader", "source": source, **extra}
    task = centre.send_task("watch", {"item": item, "every_s": 10}, expires_in=180)
    assert ack_of(centre, task)["result"] == "accepted"
    return task


def first_run(centre, task):
    obs = centre.record.wait_for(lambda r: readings_of(centre, task), timeout=60)[0]
    assert obs["plan_item"] == "task/" + task and obs["source"]["kind"] == "log_reader", obs
    assert obs["status"] == "ok" and obs["data"]["shipped"] == 0 and obs["data"]["files"] == 1, obs
    return obs


def shipped(centre, task, n):
    """The runs after the first that shipped, until n records came (a run may fall between two
    requests), and their records in reading order."""
    def runs(_):
        later = readings_of(centre, task)[1:]
        return later if sum(o["data"]["shipped"] for o in later) >= n else []
    later = centre.record.wait_for(runs, timeout=90)
    for o in later:
        d = o["data"]
        assert o["status"] == "ok" and d["format"] == "access" and d["parse_failed"] == 0, o
        assert d["shipped"] == d["matched"] == d["scanned"] and d["time_unparsed"] == 0, o
    # A run that found nothing new guessed no format: only the runs that shipped are answered.
    later = [o for o in later if o["data"]["shipped"] > 0]
    records = [r for o in later for r in o["data"]["records"]]
    assert len(records) == n, records
    return later, records


def logged(server, n):
    """Waits until each of the server's logs holds n lines. Apache and Tomcat write a request's line
    after its answer has gone, from one of several workers, so under load the next request's line
    could come first; the tests make each request once the one before is logged."""
    deadline = time.monotonic() + 60
    while any(len(log.read_text().splitlines()) < n for log in server.logs.values()):
        assert time.monotonic() < deadline, f"the server did not log request {n}"
        time.sleep(0.01)


def agrees_with_lines(log, fields, fields_of):
    """Each record holds exactly the fields that fields_of reads from the line the server wrote (the
    log's last lines, one a record), but for the token's query, which is masked."""
    lines = log.read_text().splitlines()[-len(fields):]
    assert len(lines) == len(fields) and TOKEN in lines[2], lines
    for i, (line, got) in enumerate(zip(lines, fields)):
        want = fields_of(line)
        if i == 2:
            assert_token_masked(got)
            want["url.query"], want["url.original"] = got["url.query"], got["url.original"]
        assert got == want, (line, got)


def agrees_with_lnav(log, records, tmp_path, n):
    """Every field that lnav reads from the log's last n lines holds the same value in the agent's
    records, except the token's query, which the agent masked."""
    rows = lnav.access_rows(log, tmp_path / "lnav-home")[-n:]
    differ, masked = lnav.disagreements([r["fields"] for r in records], rows)
    assert differ == [], differ
    assert masked == [(2, "url.query")], masked


def assert_token_masked(fields):
    assert fields["url.query"].startswith("user=ann&token=***KYV:m"), fields
    assert fields["url.original"] == "/account/reset?" + fields["url.query"], fields


MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()


def clf_time(ts):
    """A common log time of offset +0000 (27/Dec/2026:20:51:30 +0000) in RFC 3339."""
    day, mon, rest = ts.split("/", 2)
    year, clock = rest.split(" ")[0].split(":", 1)
    assert rest.endswith(" +0000"), ts
    return f"{year}-{MONTHS.index(mon) + 1:02d}-{day}T{clock}Z"


# Apache's own format with both its durations (%D, microseconds, becomes event.duration; %T stays),
# a forwarded address, a request header and the server's name and port.
APACHE_TIMED = '%a %l %u %t "%r" %>s %O %D %T "%{User-Agent}i" "%{X-Forwarded-For}i" %{X-Request-ID}i %v %p'
APACHE_TIMED_LINE = re.compile(r'(\S+) (\S+) (\S+) \[([^\]]+)\] "(\S+) (\S+) HTTP/(\S+)" (\d+) (\d+) (\d+) (\d+) '
                               r'"([^"]*)" "([^"]*)" (\S+) (\S+) (\d+)$')


def apache_timed_fields(line):
    """The record that a line of APACHE_TIMED should give, read from the line as Apache wrote it."""
    (addr, ident, user, ts, method, target, version, status, sent, micros, secs, agent, forwarded, rid, host,
     port) = APACHE_TIMED_LINE.match(line).groups()
    path, _, query = target.partition("?")
    f = {"source.ip": addr, "raw:ident": ident, "user.name": user, "@timestamp": clf_time(ts),
         "http.request.method": method, "url.original": target, "url.path": unquote(path), "url.query": query,
         "http.version": version, "http.response.status_code": status, "http.response.bytes": sent,
         "event.duration": str(int(micros) * 1000), "event.duration_s": secs, "user_agent.original": agent,
         "client.address": forwarded.split(",")[0].strip(), "http.request.id": rid, "destination.domain": host,
         "destination.port": port}
    return {k: v for k, v in f.items() if v not in ("-", "")}


def test_watch_tasks_read_apache_logs_in_a_guessed_and_a_configured_format(centre, agent, tmp_path):
    apache = Apache(tmp_path / "apache", {"combined": APACHE_COMBINED, "timed": APACHE_TIMED})
    try:
        assert apache.get("/") == 200  # before the first run: never shipped
        logged(apache, 1)
        started_for_tasks(centre, agent)
        task = watch(centre, apache.logs["combined"], "apache-access", "apache-access", summary=True,
                     filter={"count": [{"name": "by_status", "by": "http.response.status_code"}]})
        configured = watch(centre, apache.logs["timed"], "apache-access", "apache-timed", log_format=APACHE_TIMED)
        first_run(centre, task)
        first_run(centre, configured)

        for i, (target, status) in enumerate(REQUESTS):
            assert apache.get(target, headers={"X-Forwarded-For": "203.0.113.9, 10.0.0.1",
                                               "X-Request-ID": f"req-{i}"}) == status, target
            logged(apache, i + 2)
        later, records = shipped(centre, task, len(REQUESTS))
        # Guessed: Apache's combined format, which the server was told to write.
        assert {o["data"]["access_format"] for o in later} == {APACHE_COMBINED}, later
        fields = [r["fields"] for r in records]
        assert [f["url.path"] for f in fields] == ["/", "/a b.html", "/account/reset", "/missing.png"], fields
        assert_token_masked(fields[2])
        assert all(f["source.ip"] == "127.0.0.1" and f["user_agent.original"] == "curl/8.0" for f in fields), fields
        assert all(r["ts"].endswith("Z") for r in records), records
        agrees_with_lnav(apache.logs["combined"], records, tmp_path, len(REQUESTS))
        # Counters and summaries are of each run: added up over the runs that shipped the requests.
        counts, classes, total = {}, {}, 0
        for o in later:
            (counter,) = o["data"]["counters"]
            assert counter["name"] == "by_status" and counter["other"] == 0, counter
            for v in counter["values"]:
                counts[v["value"]] = counts.get(v["value"], 0) + v["count"]
            summary = o["data"]["summary"]
            total += summary["total"]
            for k, n in summary["by_status_class"].items():
                classes[k] = classes.get(k, 0) + n
            assert all(e["key"] == "127.0.0.1" for e in summary["top_sources"]), summary
        assert counts == {"200": 1, "404": 3} and total == 4 and classes == {"2xx": 1, "4xx": 3}, later
        error_paths = {e["key"] for o in later for e in o["data"]["summary"]["top_error_paths"]}
        assert error_paths == {"/a b.html", "/account/reset", "/missing.png"}, later

        later, records = shipped(centre, configured, len(REQUESTS))
        assert {o["data"]["access_format"] for o in later} == {APACHE_TIMED}, later
        agrees_with_lines(apache.logs["timed"], [r["fields"] for r in records], apache_timed_fields)
        assert TOKEN not in str(centre.record.observations())
        centre.cancel_task(task)
        centre.cancel_task(configured)
        assert agent.stop() == 0
        no_problems(centre)
    finally:
        apache.stop()


# A format of nginx's own, with quoted variables that may hold blanks ($uri is decoded), a duration,
# a forwarded address and the server's port.
NGINX_TIMED = ('$remote_addr $remote_user [$time_iso8601] $request_method "$uri" "$args" $status $bytes_sent '
               '$request_time "$http_user_agent" "$http_x_forwarded_for" $request_length $scheme $server_port')
NGINX_TIMED_LINE = re.compile(r'(\S+) (\S+) \[(\S+)\] (\S+) "([^"]*)" "([^"]*)" (\d+) (\d+) ([\d.]+) "([^"]*)" '
                              r'"([^"]*)" (\d+) (\S+) (\d+)$')


def nginx_timed_fields(line):
    """The record that a line of NGINX_TIMED should give, read from the line as nginx wrote it."""
    (addr, user, ts, method, uri, args, status, sent, took, agent, forwarded, length, scheme,
     port) = NGINX_TIMED_LINE.match(line).groups()
    f = {"source.address": addr, "source.ip": addr, "user.name": user, "@timestamp": ts.replace("+00:00", "Z"),
         "http.request.method": method, "url.path": uri, "url.query": args,
         "url.original": uri + ("?" + args if args != "-" else ""), "http.response.status_code": status,
         "http.response.bytes": sent, "event.duration": str(int(float(took) * 1e9)), "user_agent.original": agent,
         "client.address": forwarded.split(",")[0].strip(), "http.request.bytes": length, "url.scheme": scheme,
         "destination.port": port}
    return {k: v for k, v in f.items() if v != "-"}


def test_watch_tasks_read_nginx_logs_in_a_configured_and_a_guessed_format(centre, agent, tmp_path):
    nginx = Nginx(tmp_path / "nginx", {"combined": None, "timed": NGINX_TIMED})
    try:
        assert nginx.get("/") == 200
        started_for_tasks(centre, agent)
        guessed = watch(centre, nginx.logs["combined"], "nginx-access", "nginx-guessed")
        configured = watch(centre, nginx.logs["timed"], "nginx-access", "nginx-timed", log_format=f"'{NGINX_TIMED}'")
        first_run(centre, guessed)
        first_run(centre, configured)

        for target, status in REQUESTS:
            assert nginx.get(target, BROWSER, {"X-Forwarded-For": "203.0.113.9, 10.0.0.1"}) == status, target
        later, records = shipped(centre, guessed, len(REQUESTS))
        assert {o["data"]["access_format"] for o in later} == {NGINX_COMBINED}, later
        fields = [r["fields"] for r in records]
        assert [f["url.path"] for f in fields] == ["/", "/a b.html", "/account/reset", "/missing.png"], fields
        assert all(f["user_agent.original"] == BROWSER for f in fields), fields
        assert_token_masked(fields[2])
        agrees_with_lnav(nginx.logs["combined"], records, tmp_path, len(REQUESTS))

        later, records = shipped(centre, configured, len(REQUESTS))
        # The source as compiled: the single quotes of nginx's configuration are not part of it.
        assert {o["data"]["access_format"] for o in later} == {NGINX_TIMED}, later
        fields = [r["fields"] for r in records]
        agrees_with_lines(nginx.logs["timed"], fields, nginx_timed_fields)
        assert fields[0]["url.path"] == "/index.html" and fields[1]["url.path"] == "/a b.html", fields
        assert {f["client.address"] for f in fields} == {"203.0.113.9"}, fields
        assert TOKEN not in str(centre.record.observations())
        centre.cancel_task(guessed)
        centre.cancel_task(configured)
        assert agent.stop() == 0
        no_problems(centre)
    finally:
        nginx.stop()


# Tomcat's own format with its duration (%D, microseconds in Tomcat 10), a request header and the
# local port; and the "common" pattern the valve expands itself.
TOMCAT_TIMED = '%h %u %t "%r" %s %B %D "%{User-Agent}i" %{X-Request-ID}i %p'
TOMCAT_TIMED_LINE = re.compile(r'(\S+) (\S+) \[([^\]]+)\] "(\S+) (\S+) HTTP/(\S+)" (\d+) (\d+) (\d+) "([^"]*)" (\S+) '
                               r'(\d+)$')
def tomcat_timed_fields(line):
    """The record that a line of TOMCAT_TIMED should give, read from the line as Tomcat wrote it."""
    addr, user, ts, method, target, version, status, size, micros, agent, rid, port = \
        TOMCAT_TIMED_LINE.match(line).groups()
    path, _, query = target.partition("?")
    f = {"source.address": addr, "source.ip": addr, "user.name": user, "@timestamp": clf_time(ts),
         "http.request.method": method,
         "url.original": target, "url.path": unquote(path), "url.query": query, "http.version": version,
         "http.response.status_code": status, "http.response.body.bytes": size,
         "event.duration": str(int(micros) * 1000), "user_agent.original": agent, "http.request.id": rid,
         "destination.port": port}
    return {k: v for k, v in f.items() if v not in ("-", "")}


def test_watch_tasks_read_tomcat10_logs_with_durations_in_microseconds(centre, agent, tmp_path):
    # A folder named tomcat10 in the logs' path tells the reader the server's version.
    tomcat = Tomcat(tmp_path / "tomcat10", {"timed": TOMCAT_TIMED, "common": "common"})
    try:
        assert tomcat.get("/") == 200
        logged(tomcat, 1)
        started_for_tasks(centre, agent)
        configured = watch(centre, tomcat.logs["timed"], "tomcat-access", "tomcat-timed", log_format=TOMCAT_TIMED)
        guessed = watch(centre, tomcat.logs["common"], "tomcat-access", "tomcat-guessed")
        first_run(centre, configured)
        first_run(centre, guessed)

        requests = REQUESTS + [("/hold?ms=300", 200)]
        for i, (target, status) in enumerate(requests):
            assert tomcat.get(target, headers={"X-Request-ID": f"req-{i}"}) == status, target
            logged(tomcat, i + 2)
        later, records = shipped(centre, configured, len(requests))
        assert {o["data"]["access_format"] for o in later} == {TOMCAT_TIMED}, later
        fields = [r["fields"] for r in records]
        agrees_with_lines(tomcat.logs["timed"], fields, tomcat_timed_fields)
        # The request held 300 ms: Tomcat 10 wrote at least 300,000 (microseconds), which is at least
        # 0.3 s in nanoseconds; read as milliseconds it would have been 1000 times as long.
        held = int(fields[4]["event.duration"])
        assert 300_000_000 <= held < 30_000_000_000, fields[4]

        later, records = shipped(centre, guessed, len(requests))
        assert {o["data"]["access_format"] for o in later} == {APACHE_COMMON}, later
        fields = [r["fields"] for r in records]
        assert [f["url.path"] for f in fields] == ["/", "/a b.html", "/account/reset", "/missing.png", "/hold"]
        agrees_with_lnav(tomcat.logs["common"], records, tmp_path, len(requests))
        assert TOKEN not in str(centre.record.observations())
        centre.cancel_task(configured)
        centre.cancel_task(guessed)
        assert agent.stop() == 0
        no_problems(centre)
    finally:
        tomcat.stop()

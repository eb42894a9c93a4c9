"""A log reader over the access log that Debian's Apache writes on loopback, run by a watch task as
"task/<id>": its first run only marks where the log ends, the next ships the requests made since as
parsed records with the token of a query string masked, with counters by status and the access
summary; the centre records no problem with any of it."""
from testing.e2e.test_plan import no_problems
from testing.e2e.test_read_watch import readings_of, wait_readings
from testing.e2e.test_tasks import ack_of, started_for_tasks
from testing.weblogs.apache import Apache

TOKEN = "Apache-Log-Token-7261-WqPz"


def test_watch_task_reads_a_growing_apache_log_masked(centre, agent, tmp_path):
    apache = Apache(tmp_path / "apache")
    try:
        assert apache.get("/") == 200  # before the first run: never shipped
        started_for_tasks(centre, agent)
        winlog = "C:" + str(apache.log).replace("/", "\\")
        item = {"id": "apache-access", "publisher": "kyv", "kind": "log_reader", "summary": True,
                "filter": {"count": [{"name": "by_status", "by": "http.response.status_code"}]},
                "source": {"kind": "log_file", "paths": [winlog], "log_syntax": "apache-access"}}
        watch = centre.send_task("watch", {"item": item, "every_s": 10}, expires_in=120)
        assert ack_of(centre, watch)["result"] == "accepted"
        first = wait_readings(centre, watch, 1)[0]
        assert first["plan_item"] == "task/" + watch and first["source"]["kind"] == "log_reader", first
        assert first["status"] == "ok" and first["data"]["shipped"] == 0 and first["data"]["files"] == 1, first

        assert apache.get("/") == 200
        assert apache.get("/account/reset?user=ann&token=" + TOKEN) == 404
        assert apache.get("/missing.png") == 404
        runs = wait_readings(centre, watch, 2, timeout=60)
        obs = next(o for o in runs[1:] if o["data"]["shipped"] > 0)
        data = obs["data"]
        assert obs["status"] == "ok" and data["format"] == "access", obs
        assert data["shipped"] == data["matched"] == data["scanned"] == 3 and data["parse_failed"] == 0, data
        # Guessed: Apache's combined format, which the server was told to write.
        assert data["access_format"] == '%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i"', data
        fields = [r["fields"] for r in data["records"]]
        assert [f["url.path"] for f in fields] == ["/", "/account/reset", "/missing.png"], fields
        assert [f["http.response.status_code"] for f in fields] == ["200", "404", "404"], fields
        assert fields[1]["url.query"].startswith("user=ann&token=***KYV:m"), fields[1]
        assert all(f["source.ip"] == "127.0.0.1" and f["user_agent.original"] == "curl/8.0" for f in fields), fields
        assert all(r["ts"].endswith(("Z", ":00")) for r in data["records"]), data["records"]
        assert data["counters"] == [{"name": "by_status", "count": 3, "by": "http.response.status_code",
                                     "values": [{"value": "404", "count": 2}, {"value": "200", "count": 1}],
                                     "other": 0}], data["counters"]
        summary = data["summary"]
        assert summary["total"] == 3 and summary["by_status_class"] == {"2xx": 1, "4xx": 2}, summary
        assert summary["top_sources"] == [{"key": "127.0.0.1", "count": 3}], summary
        assert {e["key"] for e in summary["top_error_paths"]} == {"/account/reset", "/missing.png"}, summary
        assert TOKEN not in str(centre.record.observations())
        centre.cancel_task(watch)
        assert agent.stop() == 0
        no_problems(centre)
    finally:
        apache.stop()

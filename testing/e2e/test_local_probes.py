"""Local service probes of the centre's signed plan against Debian's servers on loopback: nginx,
Apache, HAProxy and a PHP-FPM pool, each named with its status page, and a MariaDB query probe that
samples its database. Each local item gives one "local_probe" observation (the HTTP answer, or for
the pool the series its page yields over FastCGI), and one metrics document carries the four
servers' figures under "web" and MariaDB's under "db", each under its label. A closed port
and an address of another host are reported, the latter without a connection. The centre records no
problem."""
import os

from testing.dbservers import MONITOR_PASSWORD, MONITOR_USER, MariaDB
from testing.e2e.test_plan import item_lines, no_problems, plan_acks, quick_id, start_registered
from testing.e2e.test_probes import probe_item, probe_plan
from testing.e2e.test_tasks import GRANTS
from testing.weblogs.server import free_port
from testing.weblogs.status import ApacheStatus, HAProxyStats, NginxStatus, PHPFPMStatus


def local_item(item_id, port, protocol, **source):
    return {"id": item_id, "publisher": "kyv", "pack": "local", "pack_version": 1, "kind": "local_probe",
            "schedule": {"interval_s": 3600},
            "source": dict({"kind": "local", "port": port, "protocol": protocol}, **source)}


def mariadb_client(agent, tmp_path):
    """P:\\Program Files with MariaDB 10.11\\bin\\mariadb.exe leading to Debian's mariadb."""
    bin_dir = tmp_path / "p" / "Program Files" / "MariaDB 10.11" / "bin"
    bin_dir.mkdir(parents=True)
    os.symlink("/usr/bin/mariadb", bin_dir / "mariadb.exe")
    (agent.platform / "volumes").write_text("C: /\nP: %s\n" % (tmp_path / "p"))
    agent.environ["ProgramFiles"] = "P:\\Program Files"


def test_local_probes_and_status_pages_fill_the_web_metrics(centre, agent, tmp_path):
    servers = []
    mariadb_client(agent, tmp_path)
    db = MariaDB()
    db.start()
    try:
        nginx = NginxStatus(tmp_path / "nginx")
        servers.append(nginx)
        apache = ApacheStatus(tmp_path / "apache")
        servers.append(apache)
        haproxy = HAProxyStats(tmp_path / "haproxy")
        servers.append(haproxy)
        fpm = PHPFPMStatus(tmp_path / "fpm")
        servers.append(fpm)
        centre.set_collection_profile(notify=False, metrics={"interval_s": 5, "extra_counters": []})
        start_registered(centre, agent)
        agent.wait_log(GRANTS)
        ids = {k: quick_id("lp-" + k) for k in ("nginx", "apache", "haproxy", "fpm", "closed", "foreign")}
        items = [
            local_item(ids["nginx"], nginx.port, "http", http_path="/nginx_status", sample="nginx_status"),
            local_item(ids["apache"], apache.port, "http", http_path="/server-status?auto", sample="apache_status"),
            local_item(ids["haproxy"], haproxy.port, "http", http_path="/stats;csv", sample="haproxy_stats"),
            dict(local_item(ids["fpm"], fpm.port, "fcgi", http_path="/status", sample="phpfpm_status"),
                 instance_key="pool www"),
            local_item(ids["closed"], free_port(), "tcp"),
            local_item(ids["foreign"], 443, "https", address="192.0.2.7"),
        ]
        centre.send_secret("db/mysql-%d" % db.port, 1, user=MONITOR_USER, password=MONITOR_PASSWORD)
        dbq = dict(probe_item(quick_id("lp-mysql"), "win.mysql_query",
                              {"query": "SHOW GLOBAL STATUS LIKE 'Threads_%'", "port": str(db.port)}),
                   instance_key="orders")
        dbq["source"]["sample"] = "db_status"
        items.append(dbq)
        centre.set_plan(probe_plan(1, items))
        ack = centre.record.wait_for(lambda r: plan_acks(centre), timeout=30)[0]
        assert ack["status"] == "applied" and "rejected" not in ack, ack

        def obs(item_id):
            return centre.record.wait_for(
                lambda r: [e["body"] for e in item_lines(centre, item_id) if e["body"].get("status")], timeout=60)[0]

        o = obs(ids["nginx"])
        assert o["source"]["kind"] == "local_probe" and o["status"] == "ok", o
        assert o["data"]["reachable"] is True and o["data"]["http"]["method"] == "HEAD", o
        assert o["data"]["http"]["status"] == 200 and o["data"]["connections"] == 1, o
        o = obs(ids["fpm"])
        assert o["status"] == "ok" and o["subject"]["instance_key"] == "pool www", o
        assert "workers_busy" in o["data"]["series"] and o["data"]["address"] == "127.0.0.1:%d" % fpm.port, o
        o = obs(ids["closed"])
        assert o["status"] == "ok" and o["data"]["unreachable_reason"] == "refused", o
        o = obs(ids["foreign"])
        assert (o["status"], o["reason_code"]) == ("unsupported", "permission_boundary"), o
        assert o["errors"] == ["the address is not one of this server's own addresses"], o

        labels = {"nginx", "apache", "haproxy", "phpfpm.pool_w"}
        doc = centre.record.wait_for(
            lambda r: [m["msg"]["body"] for m in r.messages("metrics")
                       if labels <= set(m["msg"]["body"].get("web", {})) and "db" in m["msg"]["body"]], timeout=120)[0]
        web = doc["web"]
        assert doc["db"]["mysql.orders"]["threads_connected"] >= 1, doc["db"]
        assert web["nginx"]["requests_total"] >= 1 and web["nginx"]["connections_active"] >= 1, web
        assert web["apache"]["workers_busy"] >= 1 and "workers_open" in web["apache"], web
        assert web["haproxy"]["connections_active"] >= 0 and "servers_down" in web["haproxy"], web
        assert "queue_limit" in web["phpfpm.pool_w"], web
        assert all(len(f) <= 24 for f in web.values()), web
        no_problems(centre)
    finally:
        for s in servers:
            s.stop()
        db.stop()
    assert agent.stop() == 0

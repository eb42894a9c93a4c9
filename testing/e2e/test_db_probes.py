"""A database query probe of the centre's signed plan against a real PostgreSQL 15 on loopback,
asked through Debian's psql found under the agent's %ProgramFiles%: without an account the agent
asks as its own trusted role, and a monitoring account that the test centre seals for the device
re-runs the item at once, which then asks with that account. The rows arrive masked, and the
revision moves only when the rows change. The centre records no problem."""
import os

from testing.centre import docs
from testing.dbservers import MONITOR_PASSWORD, MONITOR_USER, Postgres
from testing.e2e.test_plan import no_problems, quick_id, start_registered
from testing.e2e.test_probes import full_lines, probe_item, probe_plan
from testing.e2e.test_tasks import GRANTS

SECRET = "Winter2026!"


def program_files(agent, tmp_path):
    """P:\\Program Files with PostgreSQL\\15\\bin\\psql.exe leading to Debian's psql."""
    root = tmp_path / "p"
    bin_dir = root / "Program Files" / "PostgreSQL" / "15" / "bin"
    bin_dir.mkdir(parents=True)
    os.symlink("/usr/lib/postgresql/15/bin/psql", bin_dir / "psql.exe")
    (agent.platform / "volumes").write_text("C: /\nP: %s\n" % root)
    agent.environ["ProgramFiles"] = "P:\\Program Files"


def test_pg_query_rows_masked_and_rerun_by_a_delivered_account(centre, agent, tmp_path):
    program_files(agent, tmp_path)
    with Postgres() as pg:
        centre.set_collection_profile(notify=False, publisher_grants=[docs.publisher_grant(centre.pack_key, "kyv", 1)])
        start_registered(centre, agent)
        agent.wait_log(GRANTS)
        item = quick_id("pg")
        query = "SELECT current_user AS who, '%s' AS password, 'plain' AS note" % SECRET

        def plan(version):
            return probe_plan(version, [probe_item(item, "win.pg_query", {"query": query, "port": str(pg.port)},
                                                   pack_version=version)])

        centre.set_plan(plan(1))
        first = centre.record.wait_for(lambda r: full_lines(centre, item), timeout=60)[0]
        assert first["status"] == "ok", (first.get("reason_code"), first.get("errors"))
        data = first["data"]
        assert data["identity"] == "local" and data["exit_code"] == 0, data
        row, = data["rows"]
        assert row["who"] == "halvarine-agent" and row["note"] == "plain", row
        assert SECRET not in row["password"] and first["masked"], first

        # The same rows again (only the pack version moves): the same revision.
        seen = len(centre.record.observations())
        centre.set_plan(plan(2))
        again = centre.record.wait_for(
            lambda r: [e["body"] for e in r.observations()[seen:]
                       if e["body"].get("plan_item") == item or any(i.get("item") == item
                                                                    for i in e["body"].get("items", []))], timeout=60)[0]
        if again.get("schema") == "kyv.observation.v2":
            assert again["data"]["revision"] == data["revision"], again

        # The account arrives: the item asks again at once (its interval is an hour), as that account.
        centre.send_secret("db/postgresql-%d" % pg.port, 1, user=MONITOR_USER, password=MONITOR_PASSWORD)
        rerun = centre.record.wait_for(
            lambda r: [o for o in full_lines(centre, item) if o["data"].get("identity") == "account"], timeout=60)[0]
        assert rerun["status"] == "ok", rerun
        assert rerun["data"]["rows"][0]["who"] == MONITOR_USER, rerun
        assert rerun["data"]["revision"] > data["revision"], rerun
        text = repr(centre.record.events())
        assert SECRET not in text and MONITOR_PASSWORD not in text
        assert agent.stop() == 0
    no_problems(centre)

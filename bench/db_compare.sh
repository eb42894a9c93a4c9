#!/usr/bin/env bash
# The database questions beside the clients an administrator would run instead, against real
# servers on loopback (testing/dbservers):
#   - dbAsk of "SELECT 1" to PostgreSQL 15 and MariaDB 10.11 (bench/agent_dbquery_bench) beside
#     hyperfine's timing of the very psql and mariadb command lines the agent runs.
#
#   bench/db_compare.sh BUILD_DIR
# BUILD_DIR holds bench/agent_dbquery_bench (an optimised build).
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
cd "$(dirname "$0")/.."
pg=$(mktemp -d /tmp/kyv-bench-pg-XXXXXX)
maria=$(mktemp -d /tmp/kyv-bench-maria-XXXXXX)
trap '/usr/bin/python3 -m testing.dbservers stop "$pg"; /usr/bin/python3 -m testing.dbservers stop "$maria"' EXIT
port() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["port"])'; }
KYV_BENCH_PG_PORT=$(/usr/bin/python3 -m testing.dbservers start postgres "$pg" | port)
KYV_BENCH_MARIA_PORT=$(/usr/bin/python3 -m testing.dbservers start mariadb "$maria" | port)
export KYV_BENCH_PG_PORT KYV_BENCH_MARIA_PORT
echo "== machine: $(nproc) processors here; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/agent_dbquery_bench" --benchmark_min_time=2
conn="dbname=postgres port=$KYV_BENCH_PG_PORT application_name=kyv-agent connect_timeout=5 host=127.0.0.1"
conn+=" user='halvarine-agent' options='-c default_transaction_read_only=on -c statement_timeout=5000 -c lock_timeout=1000'"
echo "== hyperfine psql"
hyperfine --warmup 5 --runs 200 -N \
  "/usr/lib/postgresql/15/bin/psql -X -q --csv -v ON_ERROR_STOP=1 -d \"$conn\" -c 'SELECT 1'" 2>&1 | sed -n '1,4p'
echo "== hyperfine mariadb"
MYSQL_PWD=Mon1tor-Pass.77 hyperfine --warmup 5 --runs 200 -N \
  "/usr/bin/mariadb --batch --connect-timeout=5 '--init-command=SET SESSION TRANSACTION READ ONLY' --default-character-set=utf8mb4 --protocol=TCP --host=127.0.0.1 --port=$KYV_BENCH_MARIA_PORT --user=kyvmonitor -e 'SELECT 1'" 2>&1 | sed -n '1,4p'
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

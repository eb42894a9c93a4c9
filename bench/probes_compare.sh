#!/usr/bin/env bash
# The service probes beside the tools an administrator would use instead:
#   - one "bin.version" item with -v against a running nginx (bench/agent_probes_bench
#     BM_BinVersion: the open with read sharing only, the image and signature checks, the child
#     under a reduced token, the observation) beside hyperfine's timing of `nginx -v`;
#   - the "keyvalue" parser over 1 MiB of Format-List output, and the same parsed and masked into
#     rows (MB/s).
#
#   bench/probes_compare.sh BUILD_DIR
# BUILD_DIR holds bench/agent_probes_bench (an optimised build).
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
cd "$(dirname "$0")/.."
echo "== machine: $(nproc) processors here; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/agent_probes_bench" --benchmark_min_time=2
echo "== hyperfine 'nginx -v'"
hyperfine --warmup 5 --runs 200 -N 'nginx -v' 2>&1 | sed -n '1,4p'
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

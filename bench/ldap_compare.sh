#!/usr/bin/env bash
# The directory reads beside the tool an administrator would use instead:
#   - bench/agent_ldap_bench: a paged search of 5,000 people in pages of 500 from Debian's slapd on
#     its ldapi socket (entries/s), and the same with every entry rendered and masked;
#   - ldapsearch -E pr=500/noprompt of the same people and attributes over the same socket, bound
#     the same way (SASL EXTERNAL).
#
#   bench/ldap_compare.sh BUILD_DIR
# BUILD_DIR holds bench/agent_ldap_bench (an optimised build).
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
cd "$(dirname "$0")/.."
out=$(mktemp -d /tmp/ldapcmp-XXXXXX)
trap '/usr/bin/python3 testing/slapd/slapd.py stop "$out/slapd"; rm -rf "$out"' EXIT
echo "== machine: $(nproc) processors here; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/agent_ldap_bench" --benchmark_min_time=2
mkdir -p "$out/slapd"
uri=$(/usr/bin/python3 testing/slapd/slapd.py start "$out/slapd" --users 4999)
echo "== ldapsearch -E pr=500/noprompt over the same 5,000 people"
runs=5
start=$(date +%s.%N)
for _ in $(seq $runs); do
  ldapsearch -Q -LLL -Y EXTERNAL -H "$uri" -E pr=500/noprompt -b "DC=corp,DC=example" \
    "(objectClass=inetOrgPerson)" cn objectSid objectGUID >"$out/ldapsearch.ldif"
done
end=$(date +%s.%N)
n=$(grep -c '^dn:' "$out/ldapsearch.ldif")
awk -v n="$n" -v r="$runs" -v a="$start" -v b="$end" \
  'BEGIN { printf "ldapsearch: %d entries a run, %.1f ms a run: %.0f entries/s\n", n, (b - a) * 1000 / r, n * r / (b - a) }'
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

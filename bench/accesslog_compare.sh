#!/usr/bin/env bash
# Parse of access logs beside the tools an administrator would use instead, in one run each over
# the same file with its pages in the cache: bench/accesslog_parse_bench --count (the agent's
# combined format), goaccess --log-format=COMBINED and awk counting the status field; the counts of
# each status must agree. Over a generated combined log of 256 MiB, and over the real logs given
# after the build folder.
#
#   bench/accesslog_compare.sh BUILD_DIR [LOG...]
# The generated log is made under HALVARINE_BENCH_DIR (default /var/tmp) and removed at the end.
set -euo pipefail
build=${1:?build folder}
shift
base=$(mktemp -d "${HALVARINE_BENCH_DIR:-/var/tmp}/accesslog-compare.XXXXXX")
trap 'rm -rf "$base"' EXIT
bench=$build/bench/accesslog_parse_bench

echo "== machine: $(nproc) processors here; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# 256 MiB of generated lines (about 180 bytes each).
"$bench" --make 1500000 >"$base/gen.log"
while [ "$(stat -c %s "$base/gen.log")" -lt $((256 << 20)) ]; do cat "$base/gen.log" "$base/gen.log" >"$base/two" && mv "$base/two" "$base/gen.log"; done
truncate -s $((256 << 20)) "$base/gen.log"
# A cut last line would count as unparsed in one tool and not in another.
sed -i '$ d' "$base/gen.log"

for log in "$base/gen.log" "$@"; do
  cat "$log" >/dev/null
  lines=$(wc -l <"$log")
  echo "== $(basename "$log"): $lines lines, $(stat -c %s "$log") bytes"
  t0=$(date +%s.%N)
  "$bench" --count "$log" 2>"$base/ours.err" | grep -v '^- ' | sort >"$base/ours"
  t1=$(date +%s.%N)
  LC_ALL=C awk '{ n[$9]++ } END { for (s in n) print s, n[s] }' "$log" | sort >"$base/awk"
  t2=$(date +%s.%N)
  goaccess --log-format=COMBINED --no-global-config -o "$base/ga.json" "$log" >/dev/null 2>&1
  t3=$(date +%s.%N)
  /usr/bin/python3 - "$base/ga.json" <<'PY' | sort >"$base/goaccess"
import json, sys
d = json.load(open(sys.argv[1]))
for item in d["status_codes"]["data"]:
    for sub in item.get("items", []):
        print(sub["data"].split(" ")[0], sub["hits"]["count"])
PY
  rate() { /usr/bin/python3 -c "import sys; print('%.0f' % ($lines / (float(sys.argv[2]) - float(sys.argv[1]))))" "$1" "$2"; }
  printf '%-10s %12s lines/s\n' agent "$(rate "$t0" "$t1")" awk "$(rate "$t1" "$t2")" goaccess "$(rate "$t2" "$t3")"
  if cmp -s "$base/ours" "$base/awk" && cmp -s "$base/ours" "$base/goaccess"; then
    echo "counts agree: $(tr '\n' ' ' <"$base/ours")"
  else
    echo "counts differ:"; paste "$base/ours" "$base/awk" "$base/goaccess"; exit 1
  fi
done

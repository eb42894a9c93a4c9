#!/usr/bin/env bash
# The event collector beside the tool an administrator would use instead:
#   - bench/agent_events_bench: the profile's Security channel from the Event Log stand-in to the
#     spool (a backlog of 20,000 events behind a bookmark: events/s, CPU per event, bookmark writes
#     a second), a writer at 10,000 events a second (the agent's CPU per event, its lag at the end),
#     the same backlog at the rate of 600 a minute, and the range task's reading of wevtutil.exe's
#     XML (events/s);
#   - xmlstarlet selecting the same fields (event id, provider, time, record id, every Data
#     element) from the same 20,000 events in wevtutil's XML form.
#
#   bench/events_compare.sh BUILD_DIR
# BUILD_DIR holds bench/agent_events_bench (an optimised build).
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "== machine: $(nproc) processors here; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
HALVARINE_EVENTS_DIR=$out "$build/bench/agent_events_bench" --benchmark_min_time=1
echo "== xmlstarlet over the same 20,000 events"
start=$(date +%s.%N)
xmlstarlet sel -N e=http://schemas.microsoft.com/win/2004/08/events/event -t -m '//e:Event' \
  -v 'e:System/e:EventID' -o ' ' -v 'e:System/e:Provider/@Name' -o ' ' \
  -v 'e:System/e:TimeCreated/@SystemTime' -o ' ' -v 'e:System/e:EventRecordID' \
  -m 'e:EventData/e:Data' -o ' ' -v '@Name' -o '=' -v '.' -b -n "$out/events.xml" >"$out/xmlstarlet.txt"
end=$(date +%s.%N)
lines=$(wc -l <"$out/xmlstarlet.txt")
awk -v n="$lines" -v a="$start" -v b="$end" 'BEGIN { printf "xmlstarlet: %d events in %.3f s: %.0f events/s\n", n, b - a, n / (b - a) }'
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

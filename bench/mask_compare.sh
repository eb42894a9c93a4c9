#!/usr/bin/env bash
# Side-by-side masking throughput over the fixed corpus of bench/mask_corpus.py, in one run: our
# engine per entry point (mask_scan_bench: Blob, LogLine, CommandLine) and per FileAs format
# (mask_fileas_bench over the corpus's whole files), on 1 and 4 threads sharing one engine;
# ripgrep with one thread searching each corpus file for the same value shapes and structures
# our finders look for; secretlint with its recommended preset over the whole corpus. The other
# two only find; they rewrite nothing and judge no names, so they are a reference, not a race.
# Every figure is MiB/s (2^20 bytes a second), ours and ripgrep's each the best of three runs, so
# that a moment of load from outside the benchmark's cores does not stand for either side; ratios
# are ours over ripgrep's.
#
#   bench/mask_compare.sh BUILD_DIR [SECRETLINT_DIR [WINDOWS_BUILD_DIR]]
# BUILD_DIR holds bench/mask_scan_bench and bench/mask_fileas_bench (an optimised build);
# SECRETLINT_DIR is a folder outside the repository where
# `npm install secretlint @secretlint/secretlint-rule-preset-recommend` was run (default
# /tmp/secretlint). ripgrep is Debian's package ripgrep. Where WINDOWS_BUILD_DIR (default
# build/win beside BUILD_DIR) holds the Windows build's bench/mask_scan_bench.exe and
# bench/mask_fileas_bench.exe, the same benchmarks run under Wine, in a Wine prefix of their own,
# and a second row set gives their figures beside the native ones: Wine adds little to pure
# computation, so the ratio shows what the MinGW build gained or lost.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build folder}
sl=${2:-/tmp/secretlint}
win=${3:-$(dirname "$build")/win}
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
python3 "$here/mask_corpus.py" "$corpus"

echo "== machine: $(nproc) processors; load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# run_benches OUT PROGRAM_PREFIX [RUNNER]: both benchmark programs, their JSON in OUT.scan.json and
# OUT.fileas.json.
run_benches() {
  local out=$1 prog=$2
  shift 2
  MASK_BENCH_CORPUS="$corpus" "$@" "${prog}mask_scan_bench$suffix" --benchmark_min_time=2 \
    --benchmark_repetitions=3 --benchmark_format=json >"$out.scan.json" 2>/dev/null
  MASK_BENCH_CORPUS="$corpus" "$@" "${prog}mask_fileas_bench$suffix" --benchmark_min_time=2 \
    --benchmark_repetitions=3 --benchmark_format=json --benchmark_filter='fileAsCorpus' >"$out.fileas.json" 2>/dev/null
}
suffix=""
run_benches "$corpus/native" "$build/bench/"
win_line="no Windows build in $win: its row set not run"
if [ -x "$win/bench/mask_scan_bench.exe" ] && [ -x /usr/lib/wine/wine64 ]; then
  export WINEPREFIX="$corpus/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
  suffix=.exe
  run_benches "$corpus/windows" "$win/bench/" /usr/lib/wine/wine64
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  win_line="Windows build (MinGW-w64 GCC 12, $win) under $(/usr/lib/wine/wine64 --version 2>/dev/null)"
fi

cat >"$corpus/patterns.txt" <<'PAT'
-----BEGIN ((RSA|EC|DSA|OPENSSH|PGP|ENCRYPTED) )?PRIVATE KEY( BLOCK)?-----
eyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*
\b(AKIA|ASIA|ABIA|ACCA|AIDA|AROA|AGPA)[A-Z0-9]{16}\b
\bAIza[A-Za-z0-9_-]{35}
gh[pousr]_[A-Za-z0-9]{36,}
github_pat_[A-Za-z0-9_]{82}
\b(glpat|glrt|gldt|glptt)-[A-Za-z0-9_-]{20,}
xox[bpars]-[A-Za-z0-9-]{10,}|xapp-[0-9]-[A-Za-z0-9-]{10,}
(sk|rk)_live_[A-Za-z0-9]{24,}
(?i)\bAccountKey\s*=\s*[A-Za-z0-9+/]{86}==
[?&]sig=[A-Za-z0-9%+/=]{16,}
^Private-(Lines|MAC):
\bBasic[ \t]+[A-Za-z0-9+/]{4,}={0,2}
<EncryptedData\b
\bENC\([^)\s]+\)
(\$2[abxy]?\$|\$argon2(id|i|d)\$|\$scrypt\$|\$[156]\$|\$apr1\$|\{(?i:ssha|sha|md5|crypt|bcrypt|pbkdf2)\})[^\s'"`;<>()\[\]|]*
[A-Za-z][A-Za-z0-9+.-]*://[^:@/\s"'<>]*:[^@/\s"'<>]*@
(?i)[?&;](sig|signature|token|access_token|api_key|apikey|key|password|secret)=[^&#;\s"'<>]*
(?i)\b(proxy-)?authorization\b[ \t]*[:=]
(?i)\b(set-)?cookie[ \t]*:
(?i)(^|[;"'\s])\s*(password|pwd|accountkey|sharedaccesskey|client\s*secret)[ \t]*=
(^|[^\p{L}\p{N}_.\-])["']?[\p{L}\p{N}_.\-]{1,64}["']?[ \t]*[=:][ \t]*\S
PAT

# The best of three timed runs of rg -j1 over one file, in MiB/s.
rg_mibs() {
  python3 - "$corpus/patterns.txt" "$1" <<'PY'
import os, subprocess, sys, time
pat, path = sys.argv[1], sys.argv[2]
best = None
for _ in range(3):
    t = time.perf_counter()
    subprocess.run(['rg', '-j1', '-c', '-f', pat, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = time.perf_counter() - t
    best = d if best is None else min(best, d)
print('%.2f' % (os.path.getsize(path) / 1048576 / best))
PY
}
echo "== ripgrep $(rg --version | head -1 | cut -d' ' -f2), one thread, the same shapes and structures"
rg_free=$(rg_mibs "$corpus/free.txt")
rg_log=$(rg_mibs "$corpus/log.txt")
rg_cmd=$(rg_mibs "$corpus/cmd.txt")
rg_conf=$(rg_mibs "$corpus/files/app.conf")
rg_json=$(rg_mibs "$corpus/files/app.json")
rg_xml=$(rg_mibs "$corpus/files/app.xml")
rg_yaml=$(rg_mibs "$corpus/files/app.yaml")

sl_line="secretlint not found in $sl: not run"
if [ -x "$sl/node_modules/.bin/secretlint" ]; then
  printf '{"rules":[{"id":"@secretlint/secretlint-rule-preset-recommend"}]}\n' >"$corpus/.secretlintrc.json"
  all=("$corpus"/free.txt "$corpus"/log.txt "$corpus"/cmd.txt "$corpus"/files/*)
  bytes=$(cat "${all[@]}" | wc -c)
  s=$(date +%s.%N)
  (cd "$sl" && "$sl/node_modules/.bin/secretlint" --secretlintrc "$corpus/.secretlintrc.json" --maskSecrets \
    "${all[@]}" >/dev/null 2>&1) || true
  e=$(date +%s.%N)
  sl_line="secretlint $("$sl/node_modules/.bin/secretlint" --version), preset recommend, whole corpus in one process:"
  sl_line="$sl_line $(python3 -c "print('%.2f' % ($bytes / 1048576 / ($e - $s)))") MiB/s"
fi

python3 - "$corpus" "$rg_free" "$rg_log" "$rg_cmd" "$rg_conf" "$rg_json" "$rg_xml" "$rg_yaml" "$win_line" <<'PY'
import json, os, sys
corpus = sys.argv[1]
rg = dict(zip(['free', 'log', 'cmd', 'conf', 'json', 'xml', 'yaml'], map(float, sys.argv[2:9])))
win_line = sys.argv[9]
def rates(doc):
    out = {}
    for b in doc['benchmarks']:
        if b.get('run_type', 'iteration') != 'iteration':
            continue
        name = b.get('run_name', b['name'])
        out[name] = max(out.get(name, 0.0), b['bytes_per_second'] / 1048576)
    return out
def load(prefix):
    r = rates(json.load(open(prefix + '.scan.json')))
    r.update(rates(json.load(open(prefix + '.fileas.json'))))
    return r
r = load(os.path.join(corpus, 'native'))
rows = [('Blob (free text)', 'BM_maskFreeText', 'free', 1.0), ('LogLine', 'BM_maskLogLines', 'log', 1.0),
        ('CommandLine', 'BM_maskCommandLines', 'cmd', 1.5)]
rows += [('FileAs ' + f, 'fileAsCorpus/' + f, f, 0.5) for f in ('conf', 'json', 'xml', 'yaml')]
def figures(r, name):
    return r.get(name + '/real_time/threads:1'), r.get(name + '/real_time/threads:4')
print('%-18s %10s %10s %8s %10s %7s %6s' % ('entry point', '1 thread', '4 threads', 'scaling', 'rg -j1', 'ratio', 'goal'))
for label, name, key, goal in rows:
    one, four = figures(r, name)
    if one is None or four is None:
        print('%-18s missing from the benchmark output' % label)
        continue
    ratio = one / rg[key]
    print('%-18s %10.1f %10.1f %7.2fx %10.1f %7.2f %6s' % (label, one, four, four / one, rg[key], ratio,
                                                        ('>=%.1f ' % goal) + ('ok' if ratio >= goal else 'short')))
print('(4 threads: MiB/s of all four together; scaling goal 3.5x)')
print('== ' + win_line)
windows = os.path.join(corpus, 'windows')
if os.path.exists(windows + '.scan.json'):
    w = load(windows)
    print('%-18s %10s %10s %8s %12s' % ('entry point', '1 thread', '4 threads', 'scaling', 'of native'))
    for label, name, key, goal in rows:
        one, four = figures(w, name)
        native, _ = figures(r, name)
        if one is None or four is None or native is None:
            print('%-18s missing from the benchmark output' % label)
            continue
        print('%-18s %10.1f %10.1f %7.2fx %11.2fx' % (label, one, four, four / one, one / native))
    print('(of native: the Windows build\'s 1-thread figure over the native one)')
PY
echo "== $sl_line"
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

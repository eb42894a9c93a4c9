#!/usr/bin/env bash
# Side-by-side masking throughput over the fixed corpus of bench/mask_corpus.py: our engine
# (mask_scan_bench, 1 and 4 threads), the npm package secretlint with its recommended preset,
# and ripgrep searching the same value shapes and structures our finders look for. The other
# two only find; they rewrite nothing and judge no names, so they are a reference, not a race.
#
#   bench/mask_compare.sh BUILD_DIR [SECRETLINT_DIR]
# BUILD_DIR holds bench/mask_scan_bench (a Release build); SECRETLINT_DIR is a folder outside
# the repository where `npm install secretlint @secretlint/secretlint-rule-preset-recommend`
# was run (default /tmp/secretlint). ripgrep is Debian's package ripgrep.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build folder}
sl=${2:-/tmp/secretlint}
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
python3 "$here/mask_corpus.py" "$corpus"
bytes=$(cat "$corpus"/free.txt "$corpus"/log.txt "$corpus"/cmd.txt | wc -c)

mbps() { python3 -c "import sys; print('%.1f MB/s' % ($1 / 1048576 / $2))"; }
timed() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s.%N); python3 -c "print($e - $s)"; }

echo "== our engine (mask_scan_bench)"
MASK_BENCH_CORPUS="$corpus" "$build/bench/mask_scan_bench" --benchmark_min_time=2 2>/dev/null | grep BM_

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

echo "== ripgrep $(rg --version | head -1 | cut -d' ' -f2), the same shapes and structures"
t=$(timed rg -j1 -c -f "$corpus/patterns.txt" "$corpus/free.txt" "$corpus/log.txt" "$corpus/cmd.txt")
echo "rg 1 thread:   $(mbps "$bytes" "$t")"
t=$(timed rg -j4 -c -f "$corpus/patterns.txt" "$corpus/free.txt" "$corpus/log.txt" "$corpus/cmd.txt")
echo "rg 4 threads:  $(mbps "$bytes" "$t") (one thread per file)"

if [ -x "$sl/node_modules/.bin/secretlint" ]; then
  echo "== secretlint $("$sl/node_modules/.bin/secretlint" --version), preset recommend"
  printf '{"rules":[{"id":"@secretlint/secretlint-rule-preset-recommend"}]}\n' >"$corpus/.secretlintrc.json"
  cd "$sl"
  t=$(timed "$sl/node_modules/.bin/secretlint" --secretlintrc "$corpus/.secretlintrc.json" --maskSecrets "$corpus/free.txt" "$corpus/log.txt" "$corpus/cmd.txt")
  echo "secretlint:    $(mbps "$bytes" "$t") (one process, node's single thread)"
else
  echo "== secretlint not found in $sl: skipped"
fi

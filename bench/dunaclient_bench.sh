#!/usr/bin/env bash
# One deployment-agent exchange by dunaclient against socat sending the same request bytes and
# reading the answer: `dunaclient --type 15` against `socat - TCP:127.0.0.1:43210` with the
# request dunaclient sent, both to the stand-in agent (tests/fakes/fake-rds-agent) answering a
# collection list and the end of the answer, then closing.
#   bench/dunaclient_bench.sh [RUNS]     (default 5; each run times 300 exchanges of either)
# Uses the build in PELOR_BENCH_BUILD (targets dunaclient and fake_fake-rds-agent); without it
# build/demo is built. In the test sandbox (its own network namespace for port 43210); prints
# each run, the medians and their ratio. Root only.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-5}
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS]" >&2; exit 2; }

if [[ "${PELOR_BENCH_INNER:-}" != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "$0: must run as root (the test sandbox)" >&2; exit 2; }
  if [[ -z "${PELOR_BENCH_BUILD:-}" ]]; then
    # A clean checkout has no developer's tree: build what runs in the demo's Release tree.
    # shellcheck source=scripts/demo-lib.sh
    source "$root/scripts/demo-lib.sh"
    mkdir -p "$run"
    demo_build "$run/bench-build.log" src/tools/dunaclient/dunaclient fakes/fake-rds-agent ||
      { tail -n 30 "$run/bench-build.log" >&2; exit 1; }
    PELOR_BENCH_BUILD=$build
  fi
  build=$PELOR_BENCH_BUILD
  for f in src/tools/dunaclient/dunaclient fakes/fake-rds-agent; do
    [[ -x "$build/$f" ]] || { echo "$0: $build/$f is missing; build dunaclient and fake_fake-rds-agent" >&2; exit 2; }
  done
  PELOR_BENCH_INNER=1 PELOR_BENCH_BUILD="$build" exec "$root/tests/support/sandbox.sh" "$0" "$runs"
fi

# ---- inside the sandbox --------------------------------------------------------------------
build=$PELOR_BENCH_BUILD
n=300
"$root/tests/support/private-tmp.sh" "$root" "${PELOR_BENCH_BUILD:-$root}"
w=$(mktemp -d /tmp/dunaclient-bench-XXXXXX)
mkdir -p "$w/record"
# A type-15 answer of a few collections, then type 99.
python3 - "$w/reply" <<'EOP'
import struct, sys
def msg(t, payload):
    return b"qwer421\0" + bytes([t, 0]) + bytes(10) + struct.pack("<I", len(payload)) + bytes(4) + payload
open(sys.argv[1], "wb").write(msg(15, b"apps\r\noffice\r\nlab\r\n") + msg(99, b""))
EOP
"$build/fakes/fake-rds-agent" -record "$w/record" -reply "$w/reply" -close &
for _ in $(seq 200); do [[ -e "$w/record/ready" ]] && break; sleep 0.05; done

client() { "$build/src/tools/dunaclient/dunaclient" --server 127.0.0.1 --type 15 --ConnectionBrokerFQDN cb.example >/dev/null; }
client
cp "$w/record/000001.req" "$w/request"
peer() { socat - TCP:127.0.0.1:43210 < "$w/request" >/dev/null; }
[[ $(socat - TCP:127.0.0.1:43210 < "$w/request" | wc -c) -eq $(stat -c %s "$w/reply") ]] ||
  { echo "socat did not read the whole answer" >&2; exit 1; }

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
tool=() other=()
for ((i = 1; i <= runs; i++)); do
  t0=$(date +%s%N)
  for ((k = 0; k < n; k++)); do client; done
  tool+=("$(ms_since "$t0")")
  t0=$(date +%s%N)
  for ((k = 0; k < n; k++)); do peer; done
  other+=("$(ms_since "$t0")")
  echo "run $i: dunaclient ${tool[-1]} ms, socat ${other[-1]} ms ($n exchanges each)"
done
t=$(printf '%s\n' "${tool[@]}" | median)
p=$(printf '%s\n' "${other[@]}" | median)
echo "median: dunaclient $t ms, socat $p ms, ratio $(awk -v a="$t" -v b="$p" 'BEGIN { printf "%.2f", a / b }')"

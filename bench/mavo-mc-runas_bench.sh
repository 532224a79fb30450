#!/usr/bin/env bash
# The command runner against setpriv: `mavo-mc-runas <svc> grep -q x /dev/null` started by the
# service account (the runner set-uid root at /var/lib/mavo/bin on a mount that honours
# set-uid) against `setpriv` with the service account's ids running the same grep.
#   bench/mavo-mc-runas_bench.sh [RUNS]     (default 5; each run times 200 starts of either)
# Inside the test sandbox; prints each run, the medians and their ratio. Root only.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-5}
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS]" >&2; exit 2; }

if [[ "${PELOR_BENCH_INNER:-}" != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "$0: must run as root (the test sandbox)" >&2; exit 2; }
  # shellcheck source=scripts/demo-lib.sh
  source "$root/scripts/demo-lib.sh"
  mkdir -p "$run"
  demo_build "$run/bench-build.log" src/tools/mavo-mc-runas ||
    { tail -n 30 "$run/bench-build.log" >&2; exit 1; }
  PELOR_BENCH_INNER=1 PELOR_BENCH_BUILD="$build" exec "$root/tests/support/sandbox.sh" "$0" "$runs"
fi

# ---- inside the sandbox --------------------------------------------------------------------
build=$PELOR_BENCH_BUILD
svc=${PELOR_MC_USER:-marun-mavo}
home=/home/$svc
n=200
"$root/tests/support/private-tmp.sh" "$root" "${PELOR_BENCH_BUILD:-$root}"
install -d -o "$svc" -g "$svc" "$home" "$home/.mavo-local" "$home/.mavo"
: > "$home/.mavo-local/settings.cluster"
: > "$home/.mavo/settings.global.mc"
printf 'PELOR_MC_USER="%s"\n' "$svc" > /var/lib/mavo/settings.node
mkdir -p /var/lib/mavo/bin
mount -t tmpfs -o mode=0755,nodev tmpfs /var/lib/mavo/bin
install -o root -g "$svc" -m 4750 "$build/src/tools/mavo-mc-runas" /var/lib/mavo/bin/mavo-mc-runas
as_svc() { HOME=$home setpriv --reuid="$svc" --regid="$svc" --init-groups "$@"; }

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
as_svc /var/lib/mavo/bin/mavo-mc-runas "$svc" grep -q x /dev/null && { echo "grep found x in /dev/null" >&2; exit 1; }
[[ $? -eq 1 ]] || { echo "the runner did not run grep" >&2; exit 1; }
tool=() peer=()
for ((i = 1; i <= runs; i++)); do
  t0=$(date +%s%N)
  for ((k = 0; k < n; k++)); do as_svc /var/lib/mavo/bin/mavo-mc-runas "$svc" grep -q x /dev/null || true; done
  tool+=("$(ms_since "$t0")")
  t0=$(date +%s%N)
  for ((k = 0; k < n; k++)); do as_svc /usr/bin/grep -q x /dev/null || true; done
  peer+=("$(ms_since "$t0")")
  echo "run $i: mavo-mc-runas ${tool[-1]} ms, setpriv ${peer[-1]} ms ($n starts each)"
done
t=$(printf '%s\n' "${tool[@]}" | median)
p=$(printf '%s\n' "${peer[@]}" | median)
echo "median: mavo-mc-runas $t ms, setpriv $p ms, ratio $(awk -v a="$t" -v b="$p" 'BEGIN { printf "%.2f", a / b }')"

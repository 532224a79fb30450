#!/usr/bin/env bash
# From the viewer's request to its first frame through the whole system, against the same guest
# under the same QEMU started by hand with the same viewer connected straight to it
# (bench/demo-first-frame_peer.sh).
#   bench/demo-first-frame_bench.sh [RUNS]     (default 5)
# The system's side is scripts/demo's road, one node: the start tool asks node 1's broker for
# the desktop (placement by the cluster master, launch by the node service, the runtime, the
# QEMU stand-in), then the viewer connects through the broker; its figure is the time from the
# start request until the desktop runs plus the viewer's time from its connection to the first
# frame, as the demo prints them. Each run is a whole demo (a fresh cluster, the desktop's first
# start). Both sides run under KVM where the host's /dev/kvm works, and under TCG
# (PELOR_FORCE_TCG=1); for each it prints the runs, the medians and their ratio (target: at most
# 1.5), and with both the ratio of the system's medians under KVM and under TCG. Root only, as
# the demo; it installs nothing (PELOR_NO_INSTALL=1).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/demo-lib.sh
source "$root/scripts/demo-lib.sh"
runs=${1:-5}
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS]" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "$0: must run as root (as scripts/demo)" >&2; exit 2; }

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

declare -A system_median
for accel in kvm tcg; do
  name=${accel^^}
  force=0
  [[ $accel == tcg ]] && force=1
  system=() peer=()
  # The stand-in's own probe, where the demo has built it, spares a whole demo that says the same.
  if [[ $accel == kvm && -x "$build/fakes/qemu-standin" ]]; then
    probe=$("$build/fakes/qemu-standin" --probe-accel)
    [[ $probe == kvm ]] || { echo "under KVM: not measured, ${probe#tcg }"; continue; }
  fi
  for ((i = 1; i <= runs; i++)); do
    out=$(PELOR_NO_INSTALL=1 PELOR_FORCE_TCG=$force "$root/scripts/demo" --nodes 1 2>&1) ||
      { echo "$out" >&2; echo "$0: scripts/demo failed" >&2; exit 1; }
    if ! grep -q "QEMU runs under $name" <<<"$out"; then
      [[ $accel == kvm ]] || { echo "$out" >&2; echo "$0: the demo did not run under TCG" >&2; exit 1; }
      echo "under KVM: not measured, $(sed -n 's/.*QEMU runs under TCG //p' <<<"$out")"
      continue 2
    fi
    running=$(sed -n 's/.*the desktop runs, \([0-9]*\) ms after the start request.*/\1/p' <<<"$out")
    frame=$(sed -n "s/.*the viewer's first frame after \([0-9]*\) ms.*/\1/p" <<<"$out")
    [[ -n "$running" && -n "$frame" ]] || { echo "$out" >&2; echo "$0: no figures in the demo's output" >&2; exit 1; }
    system+=($((running + frame)))
    echo "$name system run $i: $((running + frame)) ms (the desktop runs after $running ms, the viewer's first frame $frame ms later)"
  done
  # The demo has built the viewer and the guest; the peer uses the very same.
  guest_dir=$(tail -n 1 "$run/guest.dir")
  for ((i = 1; i <= runs; i++)); do
    out=$("$root/tests/support/sandbox.sh" "$root/bench/demo-first-frame_peer.sh" "$guest_dir" "$build/fakes/demo-viewer" "$accel")
    ms=$(sed -n 's/^first frame after \([0-9]*\) ms$/\1/p' <<<"$out")
    [[ -n "$ms" ]] || { echo "$out" >&2; echo "$0: the peer printed no figure" >&2; exit 1; }
    peer+=("$ms")
    echo "$name by hand run $i: $ms ms"
  done
  s=$(printf '%s\n' "${system[@]}" | median)
  p=$(printf '%s\n' "${peer[@]}" | median)
  system_median[$accel]=$s
  echo "under $name: median through the system: $s ms; by hand: $p ms; ratio $(ratio "$s" "$p") (target at most 1.5)"
done
if [[ -n "${system_median[kvm]:-}" ]]; then
  echo "first frame through the system, KVM against TCG: ${system_median[kvm]} ms / ${system_median[tcg]} ms = $(ratio "${system_median[kvm]}" "${system_median[tcg]}")"
fi

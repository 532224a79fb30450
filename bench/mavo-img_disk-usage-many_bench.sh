#!/usr/bin/env bash
# The image tool's disk-usage-many over 1 000 desktops (10 users of 100 desktops, each with a
# sparse 10 GiB GUEST.IMG and a sparse 2 GiB USER.IMG made by qemu-img) against a shell loop
# running `du -sb --apparent-size` once per desktop directory, both as the service account;
# for scale also one `du` given all the directories at once.
#   bench/mavo-img_disk-usage-many_bench.sh [RUNS]     (default 5)
# The tool runs as a process of its own per run, against the stand-in node service on the
# node's socket, inside the test sandbox (tmpfs over /home and the product's directories, all
# gone afterwards). Prints each run, the medians and their ratio. Root only.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-5}
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS]" >&2; exit 2; }

if [[ "${PELOR_BENCH_INNER:-}" != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "$0: must run as root (the test sandbox)" >&2; exit 2; }
  # shellcheck source=scripts/demo-lib.sh
  source "$root/scripts/demo-lib.sh"
  mkdir -p "$run"
  demo_build "$run/bench-build.log" src/tools/mavo-img/mavo-img fakes/fake-pelorprod fakes/mc-provision ||
    { tail -n 30 "$run/bench-build.log" >&2; exit 1; }
  PELOR_BENCH_INNER=1 PELOR_BENCH_BUILD="$build" exec "$root/tests/support/sandbox.sh" "$0" "$runs"
fi

# ---- inside the sandbox --------------------------------------------------------------------
build=$PELOR_BENCH_BUILD
svc=${PELOR_MC_USER:-marun-mavo}
home=/home/$svc
users=10 per_user=100
# A private /tmp: the list files and the stand-in's log go with the sandbox.
"$root/tests/support/private-tmp.sh" "$root" "${PELOR_BENCH_BUILD:-$root}"
install -d -o "$svc" -g "$svc" "$home" "$home/.mavo-local" "$home/.mavo" "$home/mavo-orgs" "$home/.mavo-pools" /tmp/bench
printf 'MAVO_CLUSTER_UUID="bench-cluster"\n' > "$home/.mavo-local/settings.cluster"
: > "$home/.mavo/settings.global.mc"
chown "$svc:" "$home/.mavo-local/settings.cluster" "$home/.mavo/settings.global.mc"
printf 'PELOR_MC_USER="%s"\n' "$svc" > /var/lib/mavo/settings.node
as_svc() { HOME=$home setpriv --reuid="$svc" --regid="$svc" --init-groups "$@"; }

"$build/fakes/fake-pelorprod" -socket /var/run/mavo/pelorprod-socket -log /tmp/svc.log &
for _ in $(seq 100); do [[ -S /var/run/mavo/pelorprod-socket ]] && break; sleep 0.1; done
[[ -S /var/run/mavo/pelorprod-socket ]] || { cat /tmp/svc.log >&2; echo "the stand-in node service did not start" >&2; exit 1; }

echo "making $((users * per_user)) desktops with qemu-img ..."
: > /tmp/bench/placeholder.IMG
list=/tmp/bench/list.in
echo "# id user desktop" > "$list"
: > /tmp/bench/dirs
id=0
for ((u = 0; u < users; u++)); do
  for ((d = 0; d < per_user; d++)); do
    dir=$("$build/fakes/mc-provision" workdesk "user$u" "desk$d" /tmp/bench/placeholder.IMG 2>/dev/null)
    rm -f "$dir/placeholder.IMG"
    echo "$dir" >> /tmp/bench/dirs
    id=$((id + 1))
    echo "$id user$u desk$d" >> "$list"
  done
done
# The images in four parallel streams: 2 000 qemu-img runs.
while read -r dir; do
  printf '%s\n' "$dir/GUEST.IMG 10G" "$dir/USER.IMG 2G"
done < /tmp/bench/dirs | xargs -P 4 -L 1 qemu-img create -q -f raw
while read -r dir; do chown "$svc:" "$dir/GUEST.IMG" "$dir/USER.IMG"; done < /tmp/bench/dirs

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
tool=() peer=() one=()
for ((i = 1; i <= runs; i++)); do
  # The tool writes its answer over the list file.
  install -o "$svc" -m 0644 "$list" /tmp/bench/list
  t0=$(date +%s%N)
  as_svc "$build/src/tools/mavo-img/mavo-img" -o disk-usage-many -f /tmp/bench/list 2>/tmp/bench/tool.err ||
    { tail -n 20 /tmp/bench/tool.err >&2; echo "mavo-img failed" >&2; exit 1; }
  tool+=("$(ms_since "$t0")")
  # Every desktop answered with the bytes of its two images.
  answered=$(grep -c ',12884901888,' /tmp/bench/list || true)
  [[ $answered == $((users * per_user)) ]] ||
    { head -n 3 /tmp/bench/list >&2; echo "only $answered desktops answered" >&2; exit 1; }
  t0=$(date +%s%N)
  as_svc bash -c 'while read -r d; do du -sb --apparent-size "$d"; done < /tmp/bench/dirs > /tmp/bench/du.out'
  peer+=("$(ms_since "$t0")")
  t0=$(date +%s%N)
  as_svc bash -c 'xargs -d "\n" du -sb --apparent-size < /tmp/bench/dirs > /tmp/bench/du.out'
  one+=("$(ms_since "$t0")")
  echo "run $i: mavo-img ${tool[-1]} ms, du loop ${peer[-1]} ms, one du ${one[-1]} ms"
done
t=$(printf '%s\n' "${tool[@]}" | median)
p=$(printf '%s\n' "${peer[@]}" | median)
o=$(printf '%s\n' "${one[@]}" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "median of $runs over $((users * per_user)) desktops: disk-usage-many $t ms, du loop $p ms: ratio $(ratio "$t" "$p");" \
  "one du $o ms: ratio $(ratio "$t" "$o")"

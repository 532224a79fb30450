#!/usr/bin/env bash
# The image tool's copying operations against the qemu-img commands they come down to, each
# side a process of its own as the service account:
#   1. clone of a 3-layer gold (1 GiB virtual, 352 MiB written) against
#      `qemu-img convert -O qcow2` of the same head layer;
#   2. prod-userimg with encryption on (a 1 GiB template with 256 MiB written) against the same
#      two qemu-img commands (LUKS create, then convert into it) run directly;
#   3. clone_server of a 2 GiB disk (512 MiB written) with allocation "thick" against
#      `qemu-img convert -o preallocation=full`.
#   bench/mavo-img_clone_bench.sh [RUNS]     (default 3)
# Runs inside the test sandbox (tmpfs over /home, /tmp and the product's directories, all gone
# afterwards) against the stand-in node service. PELOR_BENCH_BUILD names a build tree that holds
# mavo-img, fake-pelorprod and steady-cputime.so already; without it build/demo is built. Prints each run, the
# medians and their ratios. Root only.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-3}
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS]" >&2; exit 2; }

if [[ "${PELOR_BENCH_INNER:-}" != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "$0: must run as root (the test sandbox)" >&2; exit 2; }
  if [[ -z "${PELOR_BENCH_BUILD:-}" ]]; then
    # shellcheck source=scripts/demo-lib.sh
    source "$root/scripts/demo-lib.sh"
    mkdir -p "$run"
    demo_build "$run/bench-build.log" src/tools/mavo-img/mavo-img fakes/fake-pelorprod steady_cputime ||
      { tail -n 30 "$run/bench-build.log" >&2; exit 1; }
    PELOR_BENCH_BUILD=$build
  fi
  PELOR_BENCH_INNER=1 PELOR_BENCH_BUILD="$PELOR_BENCH_BUILD" exec "$root/tests/support/sandbox.sh" "$0" "$runs"
fi

# ---- inside the sandbox --------------------------------------------------------------------
build=$PELOR_BENCH_BUILD
svc=${PELOR_MC_USER:-marun-mavo}
home=/home/$svc
"$root/tests/support/private-tmp.sh" "$root" "${PELOR_BENCH_BUILD:-$root}"
b=/tmp/bench
install -d -o "$svc" -g "$svc" "$home" "$home/.mavo-local" "$home/.mavo" "$home/mavo-orgs" "$home/.mavo-pools" $b
printf 'MAVO_CLUSTER_UUID="bench-cluster"\n' > "$home/.mavo-local/settings.cluster"
: > "$home/.mavo/settings.global.mc"
printf 'PELOR_MC_USER="%s"\n' "$svc" > /var/lib/mavo/settings.node
echo "127.0.0.2 managenode1" >> /etc/hosts
# qemu-img sizes a LUKS key derivation by its thread's CPU time, which a loaded virtual machine
# can leave at zero ("Unable to get accurate CPU usage"); both sides get the scheduler's clock.
steady=$build/fakes/steady-cputime.so
[[ -f $steady ]] || { echo "$steady is missing" >&2; exit 1; }
as_svc() { HOME=$home LD_PRELOAD=$steady setpriv --reuid="$svc" --regid="$svc" --init-groups "$@"; }
tool() { as_svc "$build/src/tools/mavo-img/mavo-img" "$@" 2>$b/tool.err || { tail -n 20 $b/tool.err >&2; echo "mavo-img $* failed" >&2; exit 1; }; }

"$build/fakes/fake-pelorprod" -socket /var/run/mavo/pelorprod-socket -log $b/svc.log &
for _ in $(seq 100); do [[ -S /var/run/mavo/pelorprod-socket ]] && break; sleep 0.1; done
[[ -S /var/run/mavo/pelorprod-socket ]] || { cat $b/svc.log >&2; echo "the stand-in node service did not start" >&2; exit 1; }

# The gold g1: three layers.
gold=$home/mavo-orgs/org-0/gold/g1
mkdir -p "$gold"
printf 'g1="%s"\n' "$home" > "$home/.mavo/imagetab"
qemu-img create -q -f qcow2 "$gold/GUEST.IMG" 1G
qemu-img create -q -f qcow2 -b GUEST.IMG -F qcow2 "$gold/GUEST-2.IMG" 1G
qemu-img create -q -f qcow2 -b GUEST-2.IMG -F qcow2 "$gold/GUEST-3.IMG" 1G
qemu-io -f qcow2 -c "write -P 1 0 256M" "$gold/GUEST.IMG" >/dev/null
qemu-io -f qcow2 -c "write -P 2 256M 64M" "$gold/GUEST-2.IMG" >/dev/null
qemu-io -f qcow2 -c "write -P 3 320M 32M" "$gold/GUEST-3.IMG" >/dev/null
sizes=$(stat -c %s "$gold/GUEST.IMG" "$gold/GUEST-2.IMG" "$gold/GUEST-3.IMG" | paste -sd-)
times=$(stat -c %Y "$gold/GUEST.IMG" "$gold/GUEST-2.IMG" "$gold/GUEST-3.IMG" | paste -sd-)
printf 'type=qcow2\nversion=3\ndetails=%s\nmtime=%s\n' "$sizes" "$times" > "$gold/mavo.gold"
printf 'is_rud="no"\nis_voi="no"\n' > "$gold/mavo.gold.gpu"
printf 'PELOR_SI_TYPE=1\n' > "$gold/.session-info"
printf 'PELOR_TITLE="g1"\n' > "$gold/settings.local"
# The user-image policy of g1 and its template.
policy=0a0b0c0d-1111-2222-3333-444444444444
printf 'PELOR_POLICY="%s"\n' $policy > "$gold/settings.local.policy"
printf 'PELOR_ENCRYPT_USERIMG=yes\nPELOR_USERIMG_PASSWD="bench-pass"\n' > "$home/.mavo/settings.$policy"
qemu-img create -q -f qcow2 /usr/lib/mavo/etc/USER.512 1G
qemu-io -f qcow2 -c "write -P 5 0 256M" /usr/lib/mavo/etc/USER.512 >/dev/null
# The server VM s1 of alice: one 2 GiB disk made thick.
vm=5e5e5e5e-0000-1111-2222-333333333333
new=c1c1c1c1-0000-1111-2222-333333333333
server=$home/mavo-orgs/org-0/users/0local/alice/s1
mkdir -p "$server"
printf 'PELOR_SI_TYPE=4\n' > "$server/.session-info"
printf 'MAVO_SESSION_UUID="%s"\n' $vm > "$server/settings.local"
printf 'type=qcow2\nversion=1\ndetails=1\nmtime=100\n' > "$server/mavo.gold"
qemu-img create -q -f qcow2 "$server/GUEST.IMG" 2G
qemu-io -f qcow2 -c "write -P 7 0 512M" "$server/GUEST.IMG" >/dev/null
printf 'DISK_INDEX="0"\nDISK_MAKE_MODE="thick"\n' > "$home/.mavo/settings.$vm"
printf 'DISK_INDEX="0"\n' > "$home/.mavo/settings.$new"
chown -R "$svc:" "$home"

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
key=$(printf %s bench-pass | base64)
c_tool=() c_peer=() u_tool=() u_peer=() s_tool=() s_peer=()
for ((i = 1; i <= runs; i++)); do
  rm -rf "$home/mavo-orgs/org-0/gold/c1" "$home/torrent" $b/flat.qcow2
  t0=$(date +%s%N); tool -o clone -d g1 -D c1 --title t --value $new; c_tool+=("$(ms_since "$t0")")
  t0=$(date +%s%N); as_svc qemu-img convert "$gold/GUEST-3.IMG" -O qcow2 $b/flat.qcow2; c_peer+=("$(ms_since "$t0")")

  rm -f $b/user.img
  t0=$(date +%s%N); tool -o prod-userimg -u "$svc" -d g1; u_tool+=("$(ms_since "$t0")")
  t0=$(date +%s%N)
  as_svc qemu-img create -q --object "secret,id=sec0,data=$key,format=base64" -f qcow2 \
    -o encrypt.format=luks,encrypt.key-secret=sec0 $b/user.img 1073741824
  as_svc qemu-img convert --object "secret,id=sec0,data=$key,format=base64" --image-opts \
    driver=qcow2,file.filename=/usr/lib/mavo/etc/USER.512 --target-image-opts \
    driver=qcow2,encrypt.key-secret=sec0,file.filename=$b/user.img -n
  u_peer+=("$(ms_since "$t0")")

  rm -rf "$home/mavo-orgs/org-0/users/0local/alice/s2" $b/thick.qcow2
  t0=$(date +%s%N)
  tool -o clone_server -u alice -d s1 -U alice -D s2 --title t --value $new --op-id 1
  s_tool+=("$(ms_since "$t0")")
  [[ -f "$home/mavo-orgs/org-0/users/0local/alice/s2/GUEST.IMG" ]] || { echo "clone_server made no disk" >&2; exit 1; }
  t0=$(date +%s%N)
  as_svc qemu-img convert --force-share "$server/GUEST.IMG" -O qcow2 $b/thick.qcow2 -o preallocation=full
  s_peer+=("$(ms_since "$t0")")
  echo "run $i: clone ${c_tool[-1]} / convert ${c_peer[-1]} ms; prod-userimg ${u_tool[-1]} / qemu-img ${u_peer[-1]} ms;" \
    "clone_server ${s_tool[-1]} / convert ${s_peer[-1]} ms"
done
for kind in c u s; do
  eval "t=\$(printf '%s\n' \"\${${kind}_tool[@]}\" | median); p=\$(printf '%s\n' \"\${${kind}_peer[@]}\" | median)"
  case $kind in c) what="clone vs qemu-img convert" ;; u) what="encrypted prod-userimg vs its two qemu-img commands" ;;
    s) what="thick clone_server vs convert -o preallocation=full" ;; esac
  echo "median of $runs: $what: $t vs $p ms, ratio $(ratio "$t" "$p")"
done

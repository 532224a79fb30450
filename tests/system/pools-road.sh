#!/usr/bin/env bash
# The pools road with the real programs, in the demo's sandbox and on the demo's cluster code
# (scripts/demo-cluster.sh), on a cluster of three nodes of its own: the console's stand-in
# enables a pool of three instances of the demo's gold; the cluster master starts them on the
# nodes and they become Available; alice is handed one through mavompc-start and the broker and
# her viewer's first frame arrives, timed beside an ordinary desktop's start in the same run;
# bob is handed another and alice, asking again, gets hers again; the pool is shrunk, grown and
# removed in the tables, which leaves no instance and no QEMU. Each step prints its time and the
# cluster master's "pools" listing.
#
# usage: tests/system/cluster-roads.sh --prepare   (the build and the test guest)
#        tests/support/sandbox.sh bash tests/system/pools-road.sh WORKDIR
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/demo-lib.sh
source "$root/scripts/demo-lib.sh"
started=$SECONDS
progress() { printf '[%4ds] %s\n' $((SECONDS - started)) "$*"; }

work=${1:?usage: pools-road.sh WORKDIR}
guest_dir=$(tail -n 1 "$run/guest.dir" 2>/dev/null || true)
[[ -f "$guest_dir/GUEST.IMG" ]] || { echo "pools-road: no test guest; run tests/system/cluster-roads.sh --prepare" >&2; exit 1; }
road_workdir "$work"
cluster_me="pools-road"
# Pools start 5 s after the master took office (90 s by default), one instance each 3 s.
cluster_settings_extra='MAVO_POOL_REPLENISH_DELAY="5"
'
# The pools road runs on the local storage unless PELOR_CLUSTER_STORAGE asks for the volume: there
# the cluster master's removal of the pool (its directories, while the instances still run)
# waits on the volume without end (its main thread in a FUSE request after "Undeploying pool").
export PELOR_CLUSTER_STORAGE=${PELOR_CLUSTER_STORAGE:-local}
# shellcheck source=scripts/demo-cluster.sh
source "$root/scripts/demo-cluster.sh"

"$root/tests/support/private-tmp.sh" "$root" "$work"
trap cluster_collect_logs EXIT

n=3 pool=pool1
cluster_roles=("" CM_VDI VDI_Only VDI_Only)
listing() { cm_pools 1 | sed 's/^/         | /'; }
count() { cm_pool_count 1 "$pool" "$1"; }
# The instance the verbose listing names as USER's: "pool1/N".
instance_of() {
  cm_command 1 -v pools 2>/dev/null | awk -v u="$1" -v p="$pool/" 'index($1, p) == 1 && index($0, "assigned to") && $0 ~ (" " u "($| |,)") {
    split($1, a, "."); print a[1]; exit }'
}
# The runtimes of the pool manager's desktops (the nodes share the sandbox's PID namespace): the
# pool manager is one of their arguments.
pool_runtimes() {
  local p
  for p in /proc/[0-9]*; do
    tr '\0' '\n' < "$p/cmdline" 2>/dev/null | grep -qx pool-mgr && echo "${p#/proc/}"
  done
  return 0
}
count_of() { local c=0 x; for x in "$@"; do [[ -n $x ]] && c=$((c + 1)); done; echo "$c"; }

step "$n nodes, the cluster master on node 1"
cluster_install "$n"
progress "  the desktops' QEMU runs under $(accel_label)"
cluster_nodes "$n"
cluster_settings "$n"
cluster_start_services "$n"
cluster_promote 1 "$n"
cluster_gold 1

step "an ordinary desktop's start, for comparison"
cluster_provision 1 "$demo_user" "$demo_desktop"
desktop_start 1 "$demo_user" "$demo_desktop"
frame=$(desktop_view 1 "$demo_user" "$demo_desktop" "$logs/ordinary.png" 240) || fail "no frame of $demo_desktop"
frame_ms=$(sed -n 's/^first frame after \([0-9]*\) ms.*/\1/p' <<<"$frame")
ordinary_ms=$((start_ms + ${frame_ms:-0}))
progress "  $demo_desktop: first frame $ordinary_ms ms after the start request"

step "1. the console enables $pool: 3 instances of $gold_name"
cluster_pool 1 "$pool" 3
# The master deploys the pool's desktop from the gold when it reads the tables; the users'
# pooled desktops refer to it.
deployed() { cm_pools 1 | grep -q "^$pool"; }
wait_for "the master to deploy $pool" 60 deployed || { listing; fail "the master did not take the pool"; }
cluster_pool_user 1 "$demo_user"
cluster_pool_user 1 bob

step "2. the cluster master starts the instances on the nodes; they become Available"
three_available() { [[ $(count Available) == 3 ]]; }
wait_for "3 Available instances of $pool" 300 three_available || { listing; fail "the pool did not fill"; }
listing
cm_command 1 pools | grep -q "currently running:       3" || fail "the listing does not give 3 running instances"
# Each instance is a runtime of the pool manager with its QEMU, beside desk1's.
[[ $(count_of $(pool_runtimes)) == 3 && $(count_of $(qemu_pids)) == 4 ]] ||
  fail "$(count_of $(pool_runtimes)) runtimes of the pool manager and $(count_of $(qemu_pids)) QEMU run, not 3 and 4"
cm_command 1 -v pools 2>/dev/null | grep "^   $pool/" | sed 's/^/         | /'

step "3. $demo_user asks for $pool (mavompc-start and the broker) and is handed an Available instance"
desktop_start 1 "$demo_user" "$pool"
handed=$(instance_of "$demo_user")
[[ -n $handed ]] || { listing; fail "no instance is assigned to $demo_user"; }
frame=$(desktop_view 1 "$demo_user" "$pool" "$logs/pool.png" 120) || fail "no frame of $demo_user's instance"
frame_ms=$(sed -n 's/^first frame after \([0-9]*\) ms.*/\1/p' <<<"$frame")
pool_ms=$((start_ms + ${frame_ms:-0}))
progress "  $demo_user has $handed: mavompc-start returned after $start_ms ms, the first frame $pool_ms ms after the request"
progress "  (an ordinary desktop: first frame $ordinary_ms ms after its request)"
[[ $(count Starting) == 0 ]] || { listing; fail "the hand-over started a new instance"; }
listing

step "4. bob is handed another instance; $demo_user asking again gets hers"
desktop_start 1 bob "$pool"
bobs=$(instance_of bob)
[[ -n $bobs && $bobs != "$handed" ]] || { listing; fail "bob has \"$bobs\" beside $demo_user's $handed"; }
desktop_start 1 "$demo_user" "$pool"
[[ $(instance_of "$demo_user") == "$handed" ]] || { listing; fail "$demo_user was handed another instance"; }
progress "  bob has $bobs, $demo_user still $handed"
listing

step "8. the pool shrinks to 2, grows to 3 and is removed"
cluster_pool 1 "$pool" 2
# The two assigned instances stay; the Available one ends.
two_left() { [[ $(count Available) == 0 && $(count Assigned) == 2 && $(count Abort_initiated) == 0 ]] &&
             cm_pools 1 | grep -q "currently running:       2"; }
wait_for "2 instances of $pool" 120 two_left || { listing; fail "the pool did not shrink"; }
listing
cluster_pool 1 "$pool" 3
three_again() { [[ $(count Available) == 1 && $(count Assigned) == 2 ]]; }
wait_for "3 instances of $pool" 300 three_again || { listing; fail "the pool did not grow again"; }
listing
cluster_pool 1 "$pool" 0
none_left() { cm_pools 1 | grep -q "currently running:       0" || cm_pools 1 | grep -q "No pools have been enabled"; }
wait_for "no instance of $pool" 120 none_left || { listing; fail "the removed pool keeps instances"; }
no_process() { [[ -z $(pool_runtimes) && $(count_of $(qemu_pids)) == 1 ]]; }
wait_for "no process of $pool" 60 no_process ||
  fail "the removed pool leaves runtimes $(pool_runtimes) and $(count_of $(qemu_pids)) QEMU (desk1's is 1)"
gone() { ! on 1 test -e "$svc_home/.mavo-pools/org-0/$pool"; }
wait_for "the pool's desktop to go" 30 gone || fail "the removed pool's desktop is left"
listing
progress "  no instance and no QEMU of $pool are left"
progress "pools road passed: $demo_user's first frame from the pool after $pool_ms ms, an ordinary desktop's after $ordinary_ms ms"

#!/usr/bin/env bash
# The pools road with the real programs, in the demo's sandbox and on the demo's cluster code
# (scripts/demo-cluster.sh), on a cluster of three nodes of its own: the console's stand-in
# enables a pool of three instances of the demo's gold; the cluster master starts them on the
# nodes and they become Available; alice is handed one through mavompc-start and the broker and
# her viewer's first frame arrives, timed beside an ordinary desktop's start in the same run;
# bob is handed another and alice, asking again, gets hers again. alice's viewer leaves and her
# disconnected session expires: the node aborts her instance, the master replaces it, and alice
# is handed a fresh one. An RDS pool of two slots per instance serves two users from one
# instance and a third from the next. The first pool is shrunk, grown and removed in the tables,
# which leaves no instance, no QEMU and no desktop of it. The node of a fresh pool's first
# instance is cut and carol, asking a moment later, is handed a live instance on the other node
# within seconds (the broker hands the unreachable one back). The node of an
# RDS instance is switched off: its instances are dropped, a new one starts on the other nodes,
# and every user asking again is handed a live one. The service of the node left (supervisor and worker) is killed
# and started again as an installation does: no instance is launched over it, the pool keeps
# its instances, and every user is handed the one it had; the pool's size and launches are
# printed once a second over the kill. Each step prints its time and the cluster master's
# "pools" listing.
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
# Pools start 5 s after the master took office (90 s by default), one instance each 3 s. A
# node counts as lost 40 s after its last report (90 s by default): when the node switched off
# below goes, a node left running waits on the volume for its brick's ping time-out before it
# reports again, a report period plus that stall (the cluster roads' node time-out says more).
# A disconnected pool desktop expires after an hour here, so that no step's pace decides which
# instances the later steps find; the step that lets one expire makes that 0 minutes while it does.
expiry_minutes=60
cluster_settings_extra="MAVO_POOL_REPLENISH_DELAY=\"5\"
MAVOCMD_SERVER_TIMEOUT=\"40\"
MAVO_DISCONNECTED_SESSION_EXPIRATION=\"$expiry_minutes\"
"
# shellcheck source=scripts/demo-cluster.sh
source "$root/scripts/demo-cluster.sh"

"$root/tests/support/private-tmp.sh" "$root" "$work"
trap cluster_collect_logs EXIT

n=3 pool=pool1
# Node 1 holds the cluster master and no desktop: the node switched off in step 9 must run an
# instance, and the master places as it likes.
cluster_roles=("" CM_Only VDI_Only VDI_Only)
listing() { cm_pools 1 | sed 's/^/         | /'; }
count() { cm_pool_count 1 "${2:-$pool}" "$1"; }
# How many instances the listing gives POOL (0 for a pool it does not list); nothing when the
# master does not answer.
running() {
  local out
  out=$(cm_pools 1 2>/dev/null) && [[ -n $out ]] || return 0
  awk -v p="${1:-$pool}" '$1 == p":" || $1 == p { inpool = 1; next } /^[^ ]/ { inpool = 0 }
    inpool && /currently running:/ { n = $3 } END { print n + 0 }' <<<"$out"
}
# The verbose listing's instances of POOL: "LABEL STATE ADDRESS USERS...", LABEL "pool1/N.id".
instances() {
  cm_command 1 -v pools 2>/dev/null | awk -v p="${1:-$pool}/" 'index($1, p) == 1 && $3 == "on" {
    gsub(/[(),]/, ""); line = $1 " " $2 " " $4
    if ($5 == "assigned" && $6 == "to") for (i = 7; i <= NF && $i != "assigned"; i++) line = line " " $i
    print line }'
}
# The instance (its label) that the verbose listing gives as USER's in POOL.
instance_of() { instances "${2:-}" | awk -v u="$1" '{ for (i = 4; i <= NF; i++) if ($i == u) { print $1; exit } }'; }
# The management address of the node that runs instance LABEL.
address_of() { instances "${1%%/*}" | awk -v l="$1" '$1 == l { print $3 }'; }
# The runtimes of the pool manager's desktops (the nodes share the sandbox's PID namespace): the
# pool manager is one of their arguments.
pool_runtimes() {
  local p
  for p in /proc/[0-9]*; do
    tr '\0' '\n' < "$p/cmdline" 2>/dev/null | grep -qx pool-mgr && echo "${p#/proc/}"
  done
  return 0
}
# The runtime of instance LABEL ("pool1/N.id"): its launch names the instance "N:id".
runtime_of() {
  local p want=${1#*/}
  want=${want/./:}
  for p in $(pool_runtimes); do
    tr '\0' '\n' < "/proc/$p/cmdline" 2>/dev/null | grep -qx -- "$want" && { echo "$p"; return 0; }
  done
  return 0
}
# The cluster's shared setting KEY becomes VALUE; the daemons read the file again when it changes.
cluster_setting() {
  local file=$svc_home/.mavo-local/settings.cluster
  { grep -v "^$1=" "$file"; printf '%s="%s"\n' "$1" "$2"; } > "$file.new"
  chown "$svc_user:" "$file.new"
  mv "$file.new" "$file"
}
# The number of the node of management address ADDRESS.
node_index() { local i; for i in "${!holder[@]}"; do [[ $(node_addr "$i") == "$1" ]] && { echo "$i"; return 0; }; done; return 0; }
# Each step is timed: the previous step's time is printed when the next begins.
stage() {
  [[ -z ${stage_t0:-} ]] || progress "  (step took $((SECONDS - stage_t0)) s)"
  stage_t0=$SECONDS
  [[ $# == 0 ]] || step "$@"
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

stage "1. the console enables $pool: 3 instances of $gold_name"
cluster_pool 1 "$pool" 3
# The master deploys the pool's desktop from the gold when it reads the tables; the users'
# pooled desktops refer to it.
deployed() { cm_pools 1 | grep -q "^$1"; }
wait_for "the master to deploy $pool" 60 deployed "$pool" || { listing; fail "the master did not take the pool"; }
cluster_pool_user 1 "$demo_user"
cluster_pool_user 1 bob
listing

stage "2. the cluster master starts the instances on the nodes; they become Available"
three_available() { [[ $(count Available) == 3 ]]; }
wait_for "3 Available instances of $pool" 300 three_available || { listing; fail "the pool did not fill"; }
listing
[[ $(running) == 3 ]] || fail "the listing does not give 3 running instances"
# Each instance is a runtime of the pool manager with its QEMU, beside desk1's.
[[ $(count_of $(pool_runtimes)) == 3 && $(count_of $(qemu_pids)) == 4 ]] ||
  fail "$(count_of $(pool_runtimes)) runtimes of the pool manager and $(count_of $(qemu_pids)) QEMU run, not 3 and 4"
cm_command 1 -v pools 2>/dev/null | grep "^   $pool/" | sed 's/^/         | /'

stage "3. $demo_user asks for $pool (mavompc-start and the broker) and is handed an Available instance"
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

stage "4. bob is handed another instance; $demo_user asking again gets hers"
desktop_start 1 bob "$pool"
bobs=$(instance_of bob)
[[ -n $bobs && $bobs != "$handed" ]] || { listing; fail "bob has \"$bobs\" beside $demo_user's $handed"; }
desktop_start 1 "$demo_user" "$pool"
[[ $(instance_of "$demo_user") == "$handed" ]] || { listing; fail "$demo_user was handed another instance"; }
progress "  bob has $bobs, $demo_user still $handed"
listing

stage "5. $demo_user's viewer leaves and her disconnected session expires: $handed ends and is replaced"
# A pool desktop is its user's until the session ends: the node aborts a disconnected one when
# MAVO_DISCONNECTED_SESSION_EXPIRATION has passed, and the master replaces what ended.
old_runtime=$(runtime_of "$handed")
[[ -n $old_runtime ]] || fail "no runtime of $handed"
cluster_setting MAVO_DISCONNECTED_SESSION_EXPIRATION 0
desktop_view 1 "$demo_user" "$pool" "$logs/pool-last.png" 120 >/dev/null || fail "no frame of $demo_user's $handed"
node_of_handed=$(node_index "$(address_of "$handed")")
expired() { on "$node_of_handed" grep -q "assignment of $demo_user:$pool/[0-9]* has expired" /var/log/mavo/1/pelorprod.txt; }
wait_for "the node to end $demo_user's expired session" 120 expired || { listing; fail "$demo_user's session did not expire"; }
cluster_setting MAVO_DISCONNECTED_SESSION_EXPIRATION "$expiry_minutes"
runtime_gone() { [[ ! -e /proc/$old_runtime ]]; }
wait_for "the runtime of $handed to end" 120 runtime_gone || fail "$handed's runtime $old_runtime runs on"
replaced() { [[ -z $(instance_of "$demo_user") && $(count Available) == 2 && $(count Assigned) == 1 && $(running) == 3 ]] &&
             ! instances | grep -q "^$handed "; }
wait_for "$pool to be at its size again" 300 replaced || { listing; fail "$handed was not replaced"; }
grep -q "$handed .*--> Terminated" "$(node_log 1 mavocmd.txt)" || fail "the master did not take $handed as Terminated"
listing
desktop_start 1 "$demo_user" "$pool"
fresh=$(instance_of "$demo_user")
[[ -n $fresh && $fresh != "$handed" && $fresh != "$bobs" ]] || { listing; fail "$demo_user was handed \"$fresh\""; }
[[ $(count Starting) == 0 ]] || { listing; fail "the hand-over started a new instance"; }
progress "  $handed ended (its runtime $old_runtime with it); $demo_user is handed $fresh, which was Available"
handed=$fresh
listing

rds=rds1
stage "6. an RDS pool $rds of 2 instances, 2 users each: two users share one instance, a third gets the next"
cluster_pool 1 "$rds" 2 2
wait_for "the master to deploy $rds" 60 deployed "$rds" || { listing; fail "the master did not take $rds"; }
for u in "$demo_user" bob carol; do cluster_pool_user 1 "$u"; done
two_available() { [[ $(count Available "$rds") == 2 ]]; }
wait_for "2 Available instances of $rds" 300 two_available || { listing; fail "$rds did not fill"; }
listing
desktop_start 1 "$demo_user" "$rds"
shared=$(instance_of "$demo_user" "$rds")
[[ -n $shared ]] || { listing; fail "no instance of $rds is assigned to $demo_user"; }
desktop_start 1 bob "$rds"
[[ $(instance_of bob "$rds") == "$shared" ]] || { listing; fail "bob has \"$(instance_of bob "$rds")\", not $demo_user's $shared"; }
# bob's viewer reaches the shared instance.
frame=$(desktop_view 1 bob "$rds" "$logs/rds.png" 120) || fail "no frame of bob's slot in $shared"
progress "  $demo_user and bob share $shared; bob's viewer: $frame"
desktop_start 1 carol "$rds"
carols=$(instance_of carol "$rds")
[[ -n $carols && $carols != "$shared" ]] || { listing; fail "carol has \"$carols\" beside the full $shared"; }
progress "  carol has $carols"
listing

stage "7. $pool shrinks to 2, grows to 3 and is removed"
cluster_pool 1 "$pool" 2
# The two assigned instances stay; the Available one ends.
two_left() { [[ $(count Available) == 0 && $(count Assigned) == 2 && $(count Abort_initiated) == 0 && $(running) == 2 ]]; }
wait_for "2 instances of $pool" 120 two_left || { listing; fail "the pool did not shrink"; }
listing
cluster_pool 1 "$pool" 3
three_again() { [[ $(count Available) == 1 && $(count Assigned) == 2 ]]; }
wait_for "3 instances of $pool" 300 three_again || { listing; fail "the pool did not grow again"; }
listing
# A removed pool ends its instances, the assigned ones too, and leaves no desktop and no process;
# $rds's two instances run on.
cluster_pool 1 "$pool" 0
none_left() { [[ $(running) == 0 && $(running "$rds") == 2 ]]; }
wait_for "no instance of $pool" 120 none_left || { listing; fail "the removed pool keeps instances"; }
runtimes_of() { local p; for p in $(pool_runtimes); do tr '\0' '\n' < "/proc/$p/cmdline" 2>/dev/null | grep -qx "$1" && echo "$p"; done; return 0; }
no_process() { [[ -z $(runtimes_of "$pool") && $(count_of $(runtimes_of "$rds")) == 2 && $(count_of $(qemu_pids)) == 3 ]]; }
wait_for "no process of $pool" 60 no_process ||
  fail "the removed pool leaves runtimes $(runtimes_of "$pool"); $(count_of $(qemu_pids)) QEMU run (desk1's and $rds's are 3)"
gone() { ! on 1 test -e "$svc_home/.mavo-pools/org-0/$pool"; }
wait_for "the pool's desktop to go" 30 gone || fail "the removed pool's desktop is left"
listing
progress "  no instance, no QEMU and no desktop of $pool are left"

cut_pool=pool2
stage "8. the node of $cut_pool's first instance is cut; carol, asking a moment later, is handed a live one elsewhere"
# A fresh pool lists its instances by number, and the master hands the first Available one in
# its list: the node of instance 1 is cut (its desktops run on, its link is down), and before
# the master can have missed a report carol asks for the pool through node 1's broker. The
# broker finds that node silent within its hand-out time-out, hands the instance back, and the
# master hands carol one on the other node.
cluster_pool 1 "$cut_pool" 4
wait_for "the master to deploy $cut_pool" 60 deployed "$cut_pool" || { listing; fail "the master did not take $cut_pool"; }
cluster_pool_user 1 carol
four_available() { [[ $(count Available "$cut_pool") == 4 ]]; }
wait_for "4 Available instances of $cut_pool" 300 four_available || { listing; fail "$cut_pool did not fill"; }
listing
first_node=$(node_index "$(instances "$cut_pool" | awk -v p="$cut_pool/1." 'index($1, p) == 1 { print $3 }')")
others=$(instances "$cut_pool" | awk -v a="$(node_addr "$first_node")" '$3 != a' | wc -l)
[[ -n $first_node && $first_node != 1 ]] || { listing; fail "no node runs $cut_pool/1"; }
# The master places by load: a pool of 4 on two nodes has one elsewhere at least.
((others >= 1)) || { listing; fail "no instance of $cut_pool outside node $first_node"; }
cut_labels=$(instances "$cut_pool" | awk -v a="$(node_addr "$first_node")" '$3 == a { print $1 }')
node_cut "$first_node"
t_cut=$(now_ms)
progress "  node $first_node (which runs $(echo $cut_labels)) cut"
desktop_start 1 carol "$cut_pool"
carol_ms=$(($(now_ms) - t_cut))
carols=$(instance_of carol "$cut_pool")
[[ -n $carols ]] && ! grep -qxF "$carols" <<<"$cut_labels" || { listing; fail "carol has \"$carols\" (node $first_node's: $(echo $cut_labels))"; }
frame=$(desktop_view 1 carol "$cut_pool" "$logs/cut-pool.png" 120) || fail "no frame of carol's $carols"
progress "  carol has $carols on node $(node_index "$(address_of "$carols")"): mavompc-start took $start_ms ms," \
  "returned $carol_ms ms after the cut (the volume holds its clients for its brick's ping time-out); her viewer: $frame"
# The broker's hand-out time-out (5 s), not the connection's 30 s and an error: timed in the
# broker's own log, from its try of the cut node's instance to its asking for another. The whole
# start also holds the volume's wait for the cut brick, which load stretches.
handout_ms=$(awk -v try="proxying carol:$cut_pool/1 " -v gave="for carol:$cut_pool/1, asking for another pool instance" '
  function ms(t,  f) { split(t, f, ":"); return ((f[1] * 60 + f[2]) * 60 + f[3]) * 1000 + f[4] / 10 }
  index($0, try) { t0 = ms($2) }
  index($0, gave) && t0 != "" { d = ms($2) - t0 }
  END { if (d != "") { if (d < 0) d += 86400000; printf "%d\n", d } }' "$(node_log 1 mavompcd.txt)")
[[ -n $handout_ms ]] || fail "node 1's broker logged no hand-over of carol's $cut_pool/1"
progress "  node 1's broker gave up on the cut node's instance after $handout_ms ms"
((handout_ms < 25000)) || fail "node 1's broker took $handout_ms ms to hand carol's start on (the connection's time-out, not the hand-out's)"
grep -q "could not reach .* for carol:$cut_pool/1, asking for another pool instance" "$(node_log 1 mavompcd.txt)" ||
  fail "node 1's broker did not hand $cut_pool/1 back"
listing
node_restore "$first_node"
# The cut node's link returns, and the pool goes.
cluster_pool 1 "$cut_pool" 0
pool_gone() { [[ $(running "$cut_pool") == 0 && -z $(runtimes_of "$cut_pool") ]]; }
wait_for "no instance or process of $cut_pool" 180 pool_gone || { listing; fail "$cut_pool keeps instances"; }
listing
# The next step's power-off is a fault of its own, not one on top of this cut: the files written
# while the node was cut have their only current copies on the two other nodes until the volume
# healed them, and losing one of those two leaves them unreadable.
healed() { gluster_healed 1; }
wait_for "the volume to heal what was written during the cut" 300 healed ||
  { gluster_cli 1 volume heal "$gluster_volume" info >&2 || true; fail "heal info not empty 300 s after the cut"; }

stage "9. the node of an instance of $rds is switched off: its instances are dropped and replaced elsewhere"
# Not the master's node; rather one without desk1 (its restart elsewhere is the HA roads'
# business).
desk1_node=$(node_index "$(cm_session_node)")
victim="" best=-1
while read -r label state addr _; do
  i=$(node_index "$addr")
  [[ -n $i && $i != 1 ]] || continue
  score=1
  [[ $i != "$desk1_node" ]] && score=2
  ((score > best)) && victim=$i best=$score
done < <(instances "$rds")
[[ -n $victim ]] || { listing; fail "no instance of $rds runs outside node 1"; }
lost_labels=$(instances "$rds" | awk -v a="$(node_addr "$victim")" '$3 == a { print $1 }')
progress "  node $victim runs $(echo $lost_labels)"
node_power_off "$victim" || fail "processes of node $victim would not end"
t0=$(now_ms)
dropped() { local l; for l in $lost_labels; do instances "$rds" | grep -q "^$l " && return 1; done; return 0; }
wait_for "the master to drop node $victim's instances" 120 dropped || { listing; fail "the master keeps node $victim's instances"; }
progress "  the master dropped them $(($(now_ms) - t0)) ms after the power-off"
for l in $lost_labels; do
  grep -q "$l .*--> Disconnected" "$(node_log 1 mavocmd.txt)" || fail "the master did not log $l as Disconnected"
done
ready() { [[ $(running "$rds") == 2 && $(count Starting "$rds") == 0 && $(count Started "$rds") == 0 ]]; }
wait_for "$rds's new instance to be Available" 300 ready || { listing; fail "$rds was not refilled"; }
listing
# Every user asks again: each is handed a live instance, on a node that is left; nobody a lost one.
for u in "$demo_user" bob carol; do
  desktop_start 1 "$u" "$rds"
  l=$(instance_of "$u" "$rds")
  [[ -n $l ]] && ! grep -qxF "$l" <<<"$lost_labels" && [[ $(node_index "$(address_of "$l")") != "$victim" ]] ||
    { listing; fail "$u has "$l" (node $victim's: $(echo $lost_labels))"; }
  progress "  $u has $l"
done
[[ $(running "$rds") == 2 ]] || { listing; fail "$rds does not have its 2 instances"; }
listing

stage "10. the service of the node that runs $rds is killed (supervisor and worker) and started again"
# The instances' runtimes and QEMUs run on without their service: the master keeps them (its
# link is lost, not the node), launches no replacement, and the restarted service has every
# runtime register again at once and reports them all in its first full report.
left_node=$(node_index "$(instances "$rds" | awk 'NR == 1 { print $3 }')")
[[ -n $left_node ]] || { listing; fail "no node runs $rds"; }
before=$(instances "$rds" | awk '{ print $1 }' | sort | tr '\n' ' ')
launches() { grep -c "$rds/[0-9]*\.[0-9]* (new) --> Starting on" "$(node_log 1 mavocmd.txt)" || true; }
launched=$(launches)
sup=$(node_service_supervisor "$left_node") && wrk=$(node_service_worker "$left_node") && [[ -n $sup && -n $wrk ]] ||
  fail "node $left_node's service has no supervisor and worker"
progress "  node $left_node runs $before; $launched launches of $rds so far"
kill -KILL "$sup" "$wrk"
t0=$(now_ms)
node_service_start "$left_node"
node_service_wait "$left_node"
# The pool's launches and size, once a second, until the node reported again and 20 s more.
reregistered() { grep -q "demo-node-$left_node with ip $(node_addr "$left_node") has reconnected" "$(node_log 1 mavocmd.txt)"; }
back=""
for k in $(seq 60); do
  size=$(running "$rds")
  progress "  +$(($(now_ms) - t0)) ms: $rds has ${size:-?} instance(s), $(( $(launches) - launched )) new launch(es)"
  [[ -n $back ]] || ! reregistered || back=$k
  [[ -n $back && $k -ge $((back + 20)) ]] && break
  sleep 1
done
[[ -n $back ]] || { listing; fail "node $left_node did not register again"; }
after=$(instances "$rds" | awk '{ print $1 }' | sort | tr '\n' ' ')
[[ $(launches) == "$launched" ]] || { listing; fail "$(( $(launches) - launched )) instance(s) of $rds launched over the service's kill"; }
[[ $after == "$before" ]] || { listing; fail "$rds had $before before the kill and has $after"; }
for u in "$demo_user" bob carol; do
  l=$(instance_of "$u" "$rds")
  desktop_start 1 "$u" "$rds"
  [[ $(instance_of "$u" "$rds") == "$l" ]] || { listing; fail "$u had $l and is handed $(instance_of "$u" "$rds")"; }
done
progress "  no launch over the kill; $rds kept $after; every user is handed the instance it had"
listing

stage
progress "pools road passed: $demo_user's first frame from the pool after $pool_ms ms, an ordinary desktop's after $ordinary_ms ms"

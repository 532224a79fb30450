#!/usr/bin/env bash
# The fault roads with the real programs, in the demo's sandbox and on the demo's cluster code
# (scripts/demo-cluster.sh), each a cluster of three nodes on the replicated GlusterFS volume of
# their bricks, node 1 the cluster master (it runs no desktop), node 2 its standby; alice's and
# bob's desktops run on the others and their guests write their records all the time. Each road
# puts its cluster through faults one after the other, each ending in good order:
#   storage  one brick killed and started again; then two bricks (the storage's majority): the
#            guests stop writing, and once the bricks are back the cluster has a master and the
#            guests write again without an operator
#   link     a cut of a desktop node's link shorter than the node time-out, then restored; then
#            a partition of that node from the master's node only, longer than the time-out,
#            and its heal; a user's start of the cut node's desktop once the master counts that
#            node lost waits, and gets the running copy or the image lock's refusal, never a
#            second copy
#   power    a desktop node switched off: HA starts its desktops elsewhere; then the node
#            switched on again, as an installation boots: its copies are healed, no second copy
#            of a desktop starts; then node 1's brick lost as with its node's power, and back:
#            the desktop HA restarted (its images opened while a brick was down) writes on
#   restart  kill -9 of the node service's worker on a desktop node: the master lists its
#            desktops "link lost" meanwhile, and a user's start of one of them waits for the
#            node's registration and reaches its running copy; then kill -9 of the worker on
#            the master's node: a master again and every running desktop listed again within
#            seconds; then, the role just moved, kill -9 of the master's node's worker again and
#            at once a desktop node switched off: every desktop listed from the next master's
#            first answers, HA starts the node's desktops elsewhere; then the whole cluster's restart
#            (SIGTERM to every node's supervisor, then start): a master comes back by itself
#   master-cut       the master's node, which runs a desktop too, cut off for 15 s (its mount of
#            the volume fails its reads meanwhile): the master keeps the role, answers hello
#            on its node all along or within seconds of the link's return, and its desktop
#            resumes
#   master-long-cut  the master's node, running a desktop, cut off for minutes: the role moves
#            to another node by itself, whose master lists every desktop from its first
#            answers (the cut node's as last known), HA starts the cut node's desktop
#            elsewhere, and once the link is back the cut copy ends without another write
# The two master roads run node 1 as the master that runs desktops (node 2 its standby, with
# none), a desktop on node 1 and one on node 3, and fail on an ERR line that no such fault logs
# by design.
# After each fault: one writer per user disk all along, never two masters, one at the end, each
# desktop writes again (the time from the fault's end until its first new record is printed),
# its records whole and in order, qemu-img check of the user disks, the volume's heal info empty,
# and each viewer through the master's broker its own desktop's screen.
#
# usage: tests/support/sandbox.sh bash tests/system/fault-roads.sh ROAD WORKDIR
#          (build/demo and the test guest from tests/system/cluster-roads.sh --prepare)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/demo-lib.sh
source "$root/scripts/demo-lib.sh"
started=$SECONDS
progress() { printf '[%4ds] %s\n' $((SECONDS - started)) "$*"; }

road=${1:?usage: fault-roads.sh ROAD WORKDIR}
work=${2:?usage: fault-roads.sh ROAD WORKDIR}
guest_dir=$(tail -n 1 "$run/guest.dir" 2>/dev/null || true)
[[ -f "$guest_dir/GUEST.IMG" ]] || { echo "fault-roads: no test guest; run tests/system/cluster-roads.sh --prepare" >&2; exit 1; }
road_workdir "$work"
cluster_me="fault-roads $road"
# The node time-out (a node reports every half of it): the link road's cut must stay below it
# with a margin for a late report, and last longer than the volume's ping time-out (10 s).
node_timeout=20
[[ $road != link && $road != master-cut ]] || node_timeout=40
# The master's heartbeat counts as stale after the installation's 60 s: a partition stalls the
# master's touches of its address file for the volume's ping time-out at least, and for more
# than 30 s on a loaded machine, where a shorter age let the standby's election job take the
# role from a live master.
cluster_settings_extra="MAVOCMD_SERVER_TIMEOUT=\"$node_timeout\"
PELOR_TEST_HA_FIRST_WAIT=\"5\"
PELOR_TEST_HA_NEXT_WAIT=\"2\"
"
# shellcheck source=scripts/demo-cluster.sh
source "$root/scripts/demo-cluster.sh"
[[ $cluster_storage == glusterfs ]] || { echo "fault-roads: the faults are the volume's; skipped on local storage"; exit 77; }
case $road in
  storage|link|power|restart|master-cut|master-long-cut) ;;
  *) echo "fault-roads: unknown road $road" >&2; exit 2 ;;
esac

"$root/tests/support/private-tmp.sh" "$root" "$work"
# The cluster master's answers to hello on node i, asked there twice a second in the background
# while a road cuts that node off: "<ms at the question> <ms until the answer> <yes, or no when
# it named no servers or none came within 5 s>" a line, in $logs/hello-nodeI.txt.
hello_pid=""
hello_probe_start() {
  local i=$1
  hello_log=$logs/hello-node$i.txt
  : > "$hello_log"
  (
    while :; do
      t=$(now_ms)
      out=$(on "$i" timeout 5 "$bin/mavocmon-ni" hello 2>/dev/null) || true
      echo "$t $(($(now_ms) - t)) $([[ $out =~ servers:\ [0-9] ]] && echo yes || echo no)" >> "$hello_log"
      sleep 0.5
    done
  ) </dev/null >/dev/null 2>&1 &
  hello_pid=$!
}
hello_probe_stop() {
  [[ -n $hello_pid ]] || return 0
  kill "$hello_pid" 2>/dev/null || true
  wait "$hello_pid" 2>/dev/null || true
  hello_pid=""
}
# Whether the probe got an answer to a question asked at ms T or later.
hello_answered_since() { awk -v t="$1" '$1 >= t && $3 == "yes" { found = 1 } END { exit !found }' "$hello_log"; }
# From the probe's lines since ms FROM, with the link back at ms BACK: "<answers> <questions
# unanswered> <longest time between two answers, ms> <ms from BACK until the end of the last
# unanswered question, when it gave up on its answer (negative: before BACK; none: none)>".
hello_figures() {
  awk -v from="$1" -v back="$2" '
    $1 < from { next }
    $3 != "yes" { no++; if (last_no == "" || $1 + $2 > last_no) last_no = $1 + $2; next }
    { yes++; if (last != "" && $1 - last > gap) gap = $1 - last; last = $1 }
    END { printf "%d %d %d %s\n", yes, no, gap, last_no == "" ? "none" : last_no - back }' "$hello_log"
}
trap 'hello_probe_stop; cluster_collect_logs' EXIT

n=3
cluster_roles=("" CM_Only CM_VDI VDI_Only)
[[ $road != master-* ]] || cluster_roles=("" CM_VDI CM_Only VDI_Only)
users=("$demo_user" "$demo_user2")
desks=("$demo_desktop" "$demo_desktop2")
declare -A disk=()

step "$n nodes on the volume, the cluster master on node 1"
cluster_install "$n"
progress "  the desktops' QEMU runs under $(accel_label)"
cluster_nodes "$n"
cluster_settings "$n"
cluster_start_services "$n"
cluster_promote 1 "$n"
cluster_gold 1
for k in 0 1; do
  u=${users[k]} d=${desks[k]}
  step "$u's desktop $d starts and its guest writes its records"
  cluster_provision 1 "$u" "$d"
  desktop_start 1 "$u" "$d"
  disk[$d]=$(desktop_user_disk "$u" "$d")
  [[ -f ${disk[$d]} ]] || fail "$d has no user disk"
done

# USER's DESKTOP's node by the master's live list (empty while it lists it nowhere).
listed_node() { local m; m=$(cluster_masters | head -n 1); [[ -n $m ]] && cm_desktop_node "$m" "$1" "$2"; }
# True while the master lists USER's DESKTOP on a node it no longer hears, as last reported:
# STATE "link lost" or "node lost".
listed_as() {
  local m; m=$(cluster_masters | head -n 1)
  [[ -n $m ]] && cm_command "$m" -v desktopsessions "$2" 2>/dev/null | grep -q "server status: *$1, as last reported"
}
# USER's own start of DESKTOP through node i's broker, as desktop_start runs it, whatever it
# gives: its status and time (ms) go to $logs/start-during-DESKTOP.result (also when it runs in
# the background), its output beside it; start_result reads them into start_rc and start_took.
own_start() {
  local i=$1 u=$2 d=$3 t0 rc=0
  t0=$(now_ms)
  on "$i" timeout 300 "$bin/mavompc-start" -w -P 5 -u "$u" -c "$d" >"$logs/start-during-$d.out" 2>&1 </dev/null || rc=$?
  echo "$rc $(($(now_ms) - t0))" > "$logs/start-during-$d.result"
}
start_result() { read -r start_rc start_took < "$logs/start-during-$1.result"; }
# The last record's sequence number on DESKTOP's disk (0 when none; empty while the disk cannot
# be read, as without the storage's majority).
last_seq() {
  local l
  l=$(guest_records "${disk[$1]}" 2>/dev/null) || return 0
  l=$(tail -n 1 <<< "$l")
  echo "${l%% *}" | grep -E '^[0-9]+$' || echo 0
}
readable_seq() { local s; s=$(last_seq "$1"); echo "${s:-0}"; }
# What must hold all along: never two QEMUs on one user disk, never two masters. A copy on node
# $fenced_node (one cut off, whose QEMU keeps its descriptors while HA's copy runs elsewhere) is
# left out: its write counters show that it writes no more.
fenced_node=""
# A writer whose node cannot be told any more has ended between the two looks (the cut copy that
# ends once its link is back): it writes nothing.
writers_off_fenced() {
  local p i
  for p in $(writers_of "$1"); do
    i=$(node_of "$p")
    [[ -z $i || ( -n $fenced_node && $i == "$fenced_node" ) ]] || echo "$p"
  done
}
invariants() {
  local d w m
  for d in "${desks[@]}"; do
    w=$(writers_off_fenced "${disk[$d]}" | wc -l)
    ((w <= 1)) || { for m in $(writers_of "${disk[$d]}"); do echo "  QEMU $m on node $(node_of "$m")" >&2; done
                    fail "$w QEMUs write $d's user disk"; }
  done
  m=$(cluster_masters | wc -l)
  ((m <= 1)) || fail "$m cluster masters run: on nodes $(cluster_masters | tr '\n' ' ')"
}
# wait_for, checking the invariants while it waits.
watch_for() {
  local what=$1 timeout=$2; shift 2
  local t0=$SECONDS next=$((SECONDS + 10))
  until "$@" >/dev/null 2>&1; do
    invariants
    ((SECONDS - t0 < timeout)) || return 1
    if ((SECONDS >= next)); then progress "  still waiting for $what ($((SECONDS - t0)) s)"; next=$((SECONDS + 10)); fi
    sleep 0.5
  done
}
# Holds the fault for S seconds, checking the invariants.
hold() { watch_for "the fault's $1 s" "$1" false || true; }
# The mark before a fault: each disk's last record.
declare -A mark=()
mark_records() {
  local d
  for d in "${desks[@]}"; do
    mark[$d]=$(readable_seq "$d")
    ((mark[$d] > 0)) || fail "no record on $d's user disk before the fault"
  done
}
# After the fault's end (at $t_end, ms): the time until each guest writes a record it had not
# written at the fault's end, both watched at once.
declare -A again_ms=()
writes_again() {
  local d k seen pending=(0 1) left deadline=$((SECONDS + ${write_timeout:-180})) next=$((SECONDS + 10))
  declare -A base=()
  for k in 0 1; do
    d=${desks[k]}
    # Unreadable at the fault's end: the last record read before counts.
    base[$d]=$(last_seq "$d")
    [[ -n ${base[$d]} ]] || { base[$d]=${mark_end[$d]:-${mark[$d]}}; progress "  $d's disk cannot be read at the fault's end; its last record read: ${base[$d]}"; }
  done
  while ((${#pending[@]} > 0)); do
    left=()
    for k in "${pending[@]}"; do
      d=${desks[k]}
      seen=$(readable_seq "$d")
      if ((seen > base[$d])); then
        again_ms[$d]=$(($(now_ms) - t_end))
        if [[ ${1:-} == start ]]; then
          progress "  ${users[k]}'s $d writes its records (record $seen)"
        else
          progress "  ${users[k]}'s $d: a new record ${again_ms[$d]} ms after the fault's end (last record before the fault ${mark[$d]}, at its end ${base[$d]})"
        fi
      else
        left+=("$k")
      fi
    done
    pending=("${left[@]}")
    ((${#pending[@]} > 0)) || break
    invariants
    for k in "${pending[@]}"; do
      d=${desks[k]}
      ((SECONDS < deadline)) ||
        fail "$d's guest did not write again within ${write_timeout:-180} s of the fault's end (last record ${base[$d]}, before the fault ${mark[$d]})"
    done
    if ((SECONDS >= next)); then
      progress "  still waiting for $(for k in "${pending[@]}"; do printf '%s ' "${desks[k]}"; done)to write again ($(( ($(now_ms) - t_end) / 1000 )) s)"
      next=$((SECONDS + 10))
    fi
    sleep 0.5
  done
}
# The checks after a fault, once the cluster is in good order again.
checks() {
  local what=$1 d k m t0 u w
  step "after $what: the checks"
  t0=$(now_ms)
  watch_for "one master with all $n nodes online" 180 cluster_one_master "$n" ||
    { for m in $(cluster_masters); do cm_status "$m" >&2 || true; done; fail "no master with all nodes online after $what"; }
  m=$(cluster_one_master "$n")
  progress "  one master: node $m, all $n nodes online ($(($(now_ms) - t0)) ms after the checks began)"
  for k in 0 1; do
    u=${users[k]} d=${desks[k]}
    listed() { [[ -n $(listed_node "$1" "$2") ]]; }
    watch_for "the master to list $d" 60 listed "$u" "$d" || fail "the master lists $d nowhere after $what"
    w=$(writers_of "${disk[$d]}")
    [[ $w =~ ^[0-9]+$ ]] || fail "$d's user disk has no one writer after $what"
    [[ $(node_of "$w") == "$(listed_node "$u" "$d")" ]] ||
      fail "$d's writer runs on node $(node_of "$w"), the master lists it on node $(listed_node "$u" "$d")"
    guest_records_check "${disk[$d]}" "${mark[$d]}" >"$logs/records-$d.out" || fail "$d's records after $what"
    progress "  $d: one writer (QEMU $w on node $(node_of "$w"), where the master lists it); $(cat "$logs/records-$d.out"); qemu-img check: $(disk_check "${disk[$d]}" || fail "qemu-img check of $d's user disk")"
  done
  t0=$(now_ms)
  heal_in() { gluster_healed "$m"; }
  watch_for "the volume's heal info to be empty" 300 heal_in ||
    { gluster_cli "$m" volume heal "$gluster_volume" info >&2 || true; fail "heal info not empty 300 s after $what"; }
  progress "  heal info: empty $(($(now_ms) - t0)) ms after the checks' start"
  desktop_own_screen "$m" "${users[0]}" "${desks[0]}" "${users[1]}" "${desks[1]}" "$n" "$work"
  desktop_own_screen "$m" "${users[1]}" "${desks[1]}" "${users[0]}" "${desks[0]}" "$n" "$work"
  summary+=("$what: ${desks[0]} writes again after ${again_ms[${desks[0]}]} ms, ${desks[1]} after ${again_ms[${desks[1]}]} ms; heal info empty; master node $m")
}
# A brick lost under the running desktops, as when node WHO is switched off (its brick answers
# nothing, every client waits out the ping time-out), for 25 s, then started again as the node's
# boot starts it: every guest writes again without an operator (a guest its runtime paused
# resumes), and after the checks each desktop's files are whole on every brick.
brick_lost() {
  local who=$1 d k
  step "fault: node $who's brick lost (no answer, as with its node's power) for 25 s, then started again${2:+ ($2)}"
  mark_records
  gluster_brick_lose "$who" 25 hold || fail "no brick of node $who to lose"
  t_end=$(now_ms)
  writes_again
  checks "node $who's brick lost and back${2:+ ($2)}"
  for k in 0 1; do
    d=${desks[k]}
    whole() { gluster_files_on_every_brick "$(dirname "${disk[$d]}")"; }
    watch_for "$d's files on every brick" 120 whole || fail "$d's files are not on every brick after node $who's brick came back: $(whole)"
  done
  progress "  each desktop's files whole on every brick"
}
# The master lists every desktop on some node (those of a node not registered yet with a master
# that has just taken the role as last known); unlisted names the ones it lists nowhere.
every_listed() { local k; for k in 0 1; do [[ -n $(listed_node "${users[k]}" "${desks[k]}") ]] || return 1; done; }
unlisted() { local k; for k in 0 1; do [[ -n $(listed_node "${users[k]}" "${desks[k]}") ]] || printf '%s ' "${desks[k]}"; done; }
# A master that came T_MASTER ms WHEN (the fault at T0: "after the kill", "into the cut") lists
# every desktop from its first answers: within 15 s, else the road fails naming those it lists
# nowhere.
master_lists_every_desktop() {
  local t_master=$1 t0=$2 when=$3
  watch_for "the master to list every desktop" 15 every_listed ||
    fail "the master that came $t_master ms $when lists $(unlisted)nowhere $(($(now_ms) - t0)) ms $when"
}
summary=()
# Every desktop writes before the first fault.
t_end=$(now_ms)
declare -A mark_end=()
for d in "${desks[@]}"; do mark[$d]=0; done
write_timeout=240 writes_again start
if [[ $road == master-* ]]; then
  # A desktop on the master's node and one off it: the second moves live when both run on one.
  a=$(listed_node "${users[0]}" "${desks[0]}") b=$(listed_node "${users[1]}" "${desks[1]}")
  if [[ $a == "$b" ]]; then
    to=$([[ $b == 1 ]] && echo 3 || echo 1)
    step "${desks[1]} moves live from node $b to node $to, beside none of the other's"
    desktop_migrate 1 "${users[1]}" "${desks[1]}" "$b" "$to"
    t_end=$(now_ms)
    writes_again start
  fi
fi
# The node that runs alice's desktop, and the other desktop node.
node_a=$(listed_node "${users[0]}" "${desks[0]}")
node_b=$(listed_node "${users[1]}" "${desks[1]}")
progress "  ${desks[0]} runs on node $node_a, ${desks[1]} on node $node_b"

case $road in
storage)
  step "fault: node 3's brick killed, and started again 20 s later"
  mark_records
  gluster_brick_kill 3 || fail "no brick of node 3 to kill"
  hold 20
  gluster_bricks_start 1 || fail "the bricks did not start"
  t_end=$(now_ms)
  writes_again
  checks "one brick killed and back"

  step "fault: the bricks of node 2 and node 3 killed (the storage's majority), started again 30 s later"
  mark_records
  gluster_brick_kill 2 || fail "no brick of node 2 to kill"
  gluster_brick_kill 3 || fail "no brick of node 3 to kill"
  hold 10
  # The disks as the sandbox's client of the volume reads them now (nothing without the majority).
  for d in "${desks[@]}"; do mark_end[$d]=$(last_seq "$d"); done
  hold 20
  stopped=""
  for d in "${desks[@]}"; do
    now=$(last_seq "$d")
    [[ -z $now || -z ${mark_end[$d]} ]] || ((now <= mark_end[$d] + 1)) || fail "$d's guest wrote on without the storage's majority"
    stopped+=" $d ${now:-unreadable} (before the kill ${mark[$d]});"
    [[ -n ${mark_end[$d]} ]] || mark_end[$d]=${mark[$d]}
  done
  progress "  without the majority, the disks' last records:$stopped masters now: $(cluster_masters | tr '\n' ' ')"
  gluster_bricks_start 1 || fail "the bricks did not start"
  t_end=$(now_ms)
  write_timeout=240 writes_again
  checks "two bricks killed and back"
  ;;
link)
  r=$node_b
  step "fault: node $r's link cut for 15 s (the node time-out is $node_timeout s), then restored"
  mark_records
  node_cut "$r"
  hold 15
  node_restore "$r"
  t_end=$(now_ms)
  writes_again
  checks "a 15-s cut of node $r"

  # The master counts a node lost after its time-out, its next health check (every 5 s), a ping
  # that waits 5 s and its job queue: about 55 s for 40 s at a load of 45. The partition lasts
  # well past that, so that the node is counted lost while it is cut off.
  part_s=$((node_timeout + 40))
  step "fault: node $r and node 1 (the master's) cut apart for $part_s s, each reaching the others; then healed"
  mark_records
  node_partition 1 "$r" || fail "cannot cut node 1 and node $r apart"
  t0=$(now_ms)
  # The desktop of node r by its writer, which runs there: a question to the master in this
  # moment may go unanswered on a loaded machine, and an empty answer named the other desktop,
  # which the master never counts lost.
  k=$([[ $(node_of "$(writers_of "${disk[${desks[1]}]}")") == "$r" ]] && echo 1 || echo 0)
  u=${users[k]} d=${desks[k]} q=$(writers_of "${disk[${desks[k]}]}")
  lost_listed() { listed_as "node lost" "$u" "$d"; }
  watch_for "the master to count node $r lost" "$part_s" lost_listed ||
    fail "the master does not list $d as on lost node $r $part_s s into the partition"
  progress "  the master counts node $r lost $(($(now_ms) - t0)) ms into the partition; $u starts $d through node 1's broker"
  own_start 1 "$u" "$d" &
  starter=$!
  hold $((part_s - ($(now_ms) - t0) / 1000))
  # The node cut from the master runs its desktop on: the master still lists it there.
  for k in 0 1; do
    w=$(writers_of "${disk[${desks[k]}]}") l=$(listed_node "${users[k]}" "${desks[k]}")
    [[ $w =~ ^[0-9]+$ && $l == "$(node_of "$w")" ]] ||
      fail "during the partition ${desks[k]} runs on node ${w:+$(node_of "$w")}, the master lists it on node ${l:-(none)}"
  done
  progress "  during the partition the master lists ${desks[0]} on node $(listed_node "${users[0]}" "${desks[0]}"), ${desks[1]} on node $(listed_node "${users[1]}" "${desks[1]}"), where each runs"
  node_heal 1 "$r"
  t_end=$(now_ms)
  # The start ends either way: the image lock's refusal of HA's restart elsewhere (the node runs
  # its copy on, status 102), or, should the heal come first, the running copy on node r.
  wait_start() { ! kill -0 "$starter" 2>/dev/null; }
  watch_for "$u's start of $d to return" 240 wait_start || fail "$u's start of $d during the partition did not return"
  wait "$starter" || true
  start_result "$d"
  said=$(grep -h "$d is not started\|$d is listed on lost node\|start of $u:$d waited" "$(node_log 1 mavocmd.txt)" 2>/dev/null |
         sed 's/^.*\] [A-Z] //' | tail -n 2 | tr '\n' ';' || true)
  [[ $(writers_of "${disk[$d]}") == "$q" ]] ||
    fail "$d's writer changed during the partition: QEMU $q before, $(writers_of "${disk[$d]}") now"
  case $start_rc in
    0|102) ;;
    *) show_log "$logs/start-during-$d.out"; fail "$u's start of $d during the partition: status $start_rc after $start_took ms" ;;
  esac
  progress "  $u's start of $d during the partition: status $start_rc after $start_took ms; the master: ${said:-nothing}; QEMU $q on node $r the one writer all along"
  summary+=("$u's start of $d during the partition: status $start_rc after $start_took ms, no second copy")
  writes_again
  checks "a partition of node $r from node 1 and its heal"
  ;;
power)
  r=$node_a
  step "fault: node $r switched off; HA starts its desktops elsewhere"
  mark_records
  t0=$(now_ms)
  node_power_off "$r" || fail "processes of node $r would not end"
  t_end=$(now_ms)
  elsewhere() {
    local k
    for k in 0 1; do
      [[ -n $(writers_of "${disk[${desks[k]}]}") ]] || return 1
      [[ $(node_of "$(writers_of "${disk[${desks[k]}]}")") != "$r" ]] || return 1
    done
  }
  watch_for "HA to start node $r's desktops elsewhere" 300 elsewhere || fail "node $r's desktops did not come back elsewhere"
  progress "  every desktop runs off node $r $(($(now_ms) - t0)) ms after the power-off"
  writes_again
  step "node $r switched on again"
  t0=$(now_ms)
  node_power_on "$r" || fail "node $r did not boot"
  progress "  node $r booted: $(gluster_node_processes "$r") ($(($(now_ms) - t0)) ms)"
  mark_records
  hold 20
  for d in "${desks[@]}"; do
    w=$(writers_of "${disk[$d]}")
    [[ $(node_of "$w") != "$r" ]] || fail "a copy of $d runs on node $r after its boot"
  done
  t_end=$(now_ms)
  writes_again
  checks "node $r switched off, HA, and node $r switched on"

  # The desktop HA restarted opened its images while node r's brick was down: the next fault of
  # another node must not cost it.
  brick_lost 1 "after the HA restart"
  ;;
restart)
  r=$node_b u=${users[1]} d=${desks[1]}
  step "fault: kill -9 of the node service's worker on node $r (a desktop node); $u starts $d meanwhile"
  mark_records
  q=$(writers_of "${disk[$d]}") qemus=$(qemu_pids | wc -l)
  [[ $q =~ ^[0-9]+$ ]] || fail "$d has no one writer before the kill"
  worker=$(node_service_worker "$r") || fail "no worker of node $r's service"
  t0=$(now_ms)
  kill -KILL "$worker"
  link_lost() { listed_as "link lost" "$u" "$d"; }
  watch_for "the master to list node $r's desktops link lost" 60 link_lost || fail "the master does not list $d link lost after the kill"
  progress "  the master lists $d on node $(listed_node "$u" "$d"), link lost, $(($(now_ms) - t0)) ms after the kill; $u starts it"
  own_start 1 "$u" "$d"
  start_result "$d"
  still=$(link_lost && echo "still link lost" || echo "listed on its node again")
  ((start_rc == 0)) || { show_log "$logs/start-during-$d.out"; fail "$u's start of $d while node $r's worker restarts: status $start_rc after $start_took ms"; }
  [[ $(writers_of "${disk[$d]}") == "$q" && $(qemu_pids | wc -l) == "$qemus" ]] ||
    fail "$u's start of $d made another copy: writers $(writers_of "${disk[$d]}") (QEMU $q before), $(qemu_pids | wc -l) QEMUs ($qemus before)"
  progress "  $u's start of $d: status 0 after $start_took ms ($still when it returned), the same QEMU $q, $qemus QEMUs as before"
  registered() { ! link_lost && [[ $(listed_node "$u" "$d") == "$r" ]]; }
  watch_for "node $r's worker to register again" 120 registered || fail "node $r's desktops are not listed on it again after its worker's restart"
  progress "  node $r's desktops listed on it again $(($(now_ms) - t0)) ms after the kill"
  summary+=("$u's start of $d while node $r's worker restarted: status 0 after $start_took ms, the same QEMU")
  t_end=$(now_ms)
  writes_again
  checks "kill -9 of node $r's service worker"

  step "fault: kill -9 of the node service's worker on node 1 (the master's)"
  mark_records
  worker=$(node_service_worker 1) || fail "no worker of node 1's service"
  old_master=$(on 1 cat /var/run/mavo/mavocmd.pid 2>/dev/null) || fail "no cluster master's pid on node 1"
  t0=$(now_ms)
  kill -KILL "$worker"
  # The master that the kill ends answers for a moment still: a master again is one that came
  # after it. Node 1's restarted worker registers with it only in its second 30-s period, so the
  # master and its listing of the running desktops are timed without node 1; the checks wait
  # for every node.
  new_master() {
    local m
    m=$(cluster_masters)
    [[ $m =~ ^[0-9]+$ ]] || return 1
    ((m != 1)) || { m=$(on 1 cat /var/run/mavo/mavocmd.pid 2>/dev/null) && [[ -n $m && $m != "$old_master" ]]; }
  }
  watch_for "a master again" 180 new_master || fail "no master after the worker's kill"
  m=$(cluster_masters)
  progress "  a master on node $m $(($(now_ms) - t0)) ms after the kill"
  watch_for "the master to list every running desktop" 60 every_listed || fail "the master does not list every running desktop after the kill"
  progress "  every running desktop listed again $(($(now_ms) - t0)) ms after the kill"
  t_end=$(now_ms)
  writes_again
  checks "kill -9 of node 1's service worker"

  # High availability right after the role moved: the master's node's worker is killed again
  # (its desktops run on through it) and at once a desktop node of the others is switched off,
  # before it can register with the master that comes next. That master knows the switched-off
  # node's desktops only from the previous master's sessions file: it lists them as last known
  # from its first answer, counts the silent node lost, and HA starts its desktops elsewhere,
  # trying again while a master that has just taken the role cannot place them yet. The desktops
  # of the killed worker's node are listed from the first answer too, never nowhere.
  m=$(cluster_one_master "$n")
  [[ -n $m ]] || fail "no master before the kill of the master's worker"
  off_master() {
    local i d
    x=""
    for i in 3 2; do
      [[ $i != "$m" ]] || continue
      for d in "${desks[@]}"; do [[ $(node_of "$(writers_of "${disk[$d]}")") == "$i" ]] && x=$i; done
      [[ -z $x ]] || break
    done
  }
  off_master
  if [[ -z $x ]]; then
    # The placement put both desktops on the node that has just taken the role: the second
    # moves live off it, as the master roads' does, so that a desktop node is left to switch off.
    to=$([[ $m == 3 ]] && echo 2 || echo 3)
    step "${desks[1]} moves live from node $m (the master's, running both desktops) to node $to"
    desktop_migrate "$m" "${users[1]}" "${desks[1]}" "$m" "$to"
    t_end=$(now_ms)
    writes_again start
    off_master
  fi
  [[ -n $x ]] || fail "no desktop runs off the master's node $m"
  gone=() stay=()
  for k in 0 1; do
    if [[ $(node_of "$(writers_of "${disk[${desks[k]}]}")") == "$x" ]]; then gone+=("$k"); else stay+=("$k"); fi
  done
  for k in "${gone[@]}"; do
    protected() { grep -q "^${users[k]}[[:space:]]${desks[k]}[[:space:]]" "$svc_home/ha/ha_vm-demo-node-$x.list"; }
    watch_for "node $x's HA list to name ${desks[k]}" 60 protected || fail "node $x's HA list does not name ${desks[k]}"
  done
  step "fault: kill -9 of the node service's worker on node $m (the master's), and node $x switched off at once (running $(for k in "${gone[@]}"; do printf '%s ' "${desks[k]}"; done))"
  mark_records
  declare -A kept=()
  for k in "${stay[@]}"; do kept[${desks[k]}]=$(writers_of "${disk[${desks[k]}]}"); done
  worker=$(node_service_worker "$m") || fail "no worker of node $m's service"
  old_master=$(on "$m" cat /var/run/mavo/mavocmd.pid 2>/dev/null) || fail "no cluster master's pid on node $m"
  t0=$(now_ms)
  kill -KILL "$worker"
  node_power_off "$x" || fail "processes of node $x would not end"
  t_end=$(now_ms)
  again_master() {
    local a p
    a=$(cluster_masters)
    [[ $a =~ ^[0-9]+$ && $a != "$x" ]] || return 1
    ((a != m)) || { p=$(on "$m" cat /var/run/mavo/mavocmd.pid 2>/dev/null) && [[ -n $p && $p != "$old_master" ]]; }
  }
  watch_for "a master again" 180 again_master || fail "no master after the kill of node $m's worker"
  a=$(cluster_masters)
  t_master=$(($(now_ms) - t0))
  progress "  a master on node $a $t_master ms after the kill"
  # Every desktop, running or on the switched-off node, is listed from the master's first
  # answers (the ones of nodes not registered yet as last known).
  master_lists_every_desktop "$t_master" "$t0" "after the kill"
  progress "  every desktop listed $(($(now_ms) - t0)) ms after the kill: $(for k in 0 1; do printf '%s on node %s; ' "${desks[k]}" "$(listed_node "${users[k]}" "${desks[k]}")"; done)"
  moved() {
    local k w
    for k in "${gone[@]}"; do
      w=$(writers_of "${disk[${desks[k]}]}")
      [[ $w =~ ^[0-9]+$ && $(node_of "$w") != "$x" ]] || return 1
    done
  }
  watch_for "HA to start node $x's desktops elsewhere" 400 moved || fail "node $x's desktops did not come back elsewhere after the role moved"
  t_ha=$(($(now_ms) - t_end))
  progress "  node $x's desktops run elsewhere $t_ha ms after the power-off: $(grep -hcF "next try in" "$(node_log "$a" pelorprod.txt)" 2>/dev/null || true) failed HA tries on node $a"
  for k in "${stay[@]}"; do
    [[ $(writers_of "${disk[${desks[k]}]}") == "${kept[${desks[k]}]}" ]] ||
      fail "${desks[k]} did not run on through the kill: QEMU ${kept[${desks[k]}]} before, $(writers_of "${disk[${desks[k]}]}") now"
  done
  writes_again
  summary+=("kill -9 of node $m's worker (the master's) and node $x's power-off at once: a master on node $a after $t_master ms, every desktop listed, node $x's desktops back elsewhere after $t_ha ms")
  step "node $x switched on again"
  node_power_on "$x" || fail "node $x did not boot"
  mark_records
  t_end=$(now_ms)
  writes_again
  checks "kill -9 of node $m's worker and node $x's power-off, HA, and node $x switched on"

  step "fault: the whole cluster restarts (SIGTERM to every node's supervisor, then start)"
  mark_records
  declare -A sup=()
  for ((i = 1; i <= n; i++)); do sup[$i]=$(node_service_supervisor "$i"); done
  t0=$(now_ms)
  for ((i = 1; i <= n; i++)); do kill -TERM "${sup[$i]}"; done
  ended() { local i; for ((i = 1; i <= n; i++)); do ! kill -0 "${sup[$i]}" 2>/dev/null || return 1; done; }
  watch_for "every node's service to end" 120 ended || fail "the node services did not end"
  progress "  every node service ended $(($(now_ms) - t0)) ms after SIGTERM; QEMUs left: $(qemu_pids | wc -l)"
  for ((i = 1; i <= n; i++)); do node_service_start "$i"; done
  for ((i = 1; i <= n; i++)); do node_service_wait "$i"; done
  t_end=$(now_ms)
  master_back() { [[ -n $(cluster_one_master "$n") ]]; }
  watch_for "a master by itself" 180 master_back || fail "no master came back by itself after the whole restart"
  m=$(cluster_one_master "$n")
  progress "  a master on node $m $(($(now_ms) - t_end)) ms after the services started"
  for k in 0 1; do
    u=${users[k]} d=${desks[k]}
    [[ -n $(writers_of "${disk[$d]}") ]] && continue
    progress "  $d no longer runs; $u starts it again"
    desktop_start "$m" "$u" "$d"
  done
  watch_for "the master to list every desktop" 60 every_listed || fail "the master does not list every desktop after the restart"
  writes_again
  checks "the whole cluster's restart"
  ;;
master-cut)
  r=1
  k=$([[ $node_a == "$r" ]] && echo 0 || echo 1)
  u=${users[k]} d=${desks[k]}
  [[ $(listed_node "$u" "$d") == "$r" ]] || fail "no desktop on the master's node $r"
  step "fault: node $r's link (the cluster master's, running $d) cut for 15 s (the node time-out is $node_timeout s), then restored"
  mark_records
  old_master=$(on "$r" cat /var/run/mavo/mavocmd.pid 2>/dev/null) || fail "no cluster master's pid on node $r"
  gave_up() { grep -c "lost ownership of CM role" "$(node_log "$r" mavo-dbmond.txt)" 2>/dev/null || true; }
  gave_up_before=$(gave_up)
  hello_probe_start "$r"
  t0=$(now_ms)
  node_cut "$r"
  # The link comes back on time whatever the checks meanwhile wait for (a question to the cut
  # master may wait out its time-out).
  ( sleep 15; node_restore "$r"; now_ms > "$work/restored-at" ) &
  restorer=$!
  restored() { ! kill -0 "$restorer" 2>/dev/null; }
  watch_for "the cut's 15 s" 60 restored || fail "node $r's link was not restored"
  wait "$restorer" || fail "node $r's link was not restored"
  t_end=$(cat "$work/restored-at")
  progress "  node $r's link back after $((t_end - t0)) ms"
  # The role stays where it was: the master on node r answers with every node online again.
  master_here() { [[ $(cluster_one_master "$n") == "$r" ]]; }
  gave_up_line() { grep -h "lost ownership of CM role" "$(node_log "$r" mavo-dbmond.txt)" 2>/dev/null | tail -n 1 | sed 's/^.*\] [A-Z] //'; }
  watch_for "node $r's master to answer with all $n nodes online" 120 master_here ||
    fail "no master on node $r with all $n nodes online 120 s after the link came back (masters on nodes: $(cluster_masters | tr '\n' ' '); node $r's role monitor: $(gave_up_line))"
  t_all=$(($(now_ms) - t_end))
  watch_for "node $r's master to answer hello after the link came back" 60 hello_answered_since "$t_end" ||
    fail "node $r's master did not answer hello within 60 s of the link's return"
  hello_probe_stop
  read -r h_yes h_no h_gap h_late <<< "$(hello_figures "$((t0 - 2000))" "$t_end")"
  # Under pipefail a grep that finds nothing would end the road here without a word.
  unread=$(grep -h "cannot read .*dbaddress" "$(node_log "$r" mavo-dbmond.txt)" 2>/dev/null | tail -n 1 | sed 's/^.*\] [A-Z] //' || true)
  (($(gave_up) == gave_up_before)) || fail "node $r's role monitor gave the role up after the cut: $(gave_up_line)"
  [[ $(on "$r" cat /var/run/mavo/mavocmd.pid 2>/dev/null) == "$old_master" ]] ||
    fail "node $r's cluster master is not the one of before the cut (pid $old_master)"
  # The master answers all along, or again within seconds of the link's return.
  [[ $h_late == none ]] || ((h_late <= 10000)) ||
    fail "node $r's master left hello unanswered until $h_late ms after the link came back (longest silence $h_gap ms)"
  progress "  the master on node $r kept the role: hello answered $h_yes times ($h_no not, the last unanswered one given up ${h_late/none/never} ms from the link's return) from the cut on, the longest silence $h_gap ms, all $n nodes online $t_all ms after the link came back; its role monitor: ${unread:-read its address file all along}"
  summary+=("node $r's (the master's) 15-s cut: the role kept, hello's longest silence $h_gap ms (unanswered until ${h_late/none/never} ms from the link's return)")
  writes_again
  checks "a 15-s cut of node $r (the master's)"
  ;;
master-long-cut)
  r=1
  k=$([[ $node_a == "$r" ]] && echo 0 || echo 1)
  o=$((1 - k))
  u=${users[k]} d=${desks[k]}
  [[ $(listed_node "$u" "$d") == "$r" ]] || fail "no desktop on the master's node $r"
  protected() { grep -q "^$u[[:space:]]$d[[:space:]]" "$svc_home/ha/ha_vm-demo-node-$r.list"; }
  watch_for "node $r's HA list to name $d" 60 protected || fail "node $r's HA list does not name $d"
  step "fault: node $r's link (the cluster master's, running $d) cut until HA's copy of $d runs elsewhere, 120 s at least; then restored"
  mark_records
  q=$(writers_of "${disk[$d]}") kept=$(writers_of "${disk[${desks[o]}]}")
  [[ $q =~ ^[0-9]+$ && $(node_of "$q") == "$r" ]] || fail "$d has no one writer on node $r before the cut"
  writes_cut=$(desktop_disk_writes "$r" "$u" "$d") || fail "no write counters of $d's QEMU on node $r"
  boot_cut=$(guest_records_last "${disk[$d]}") boot_cut=${boot_cut#* } boot_cut=${boot_cut%% *}
  [[ $boot_cut =~ ^[0-9]+$ ]] || fail "no record of $d's boot before the cut"
  t0=$(now_ms)
  node_cut "$r"
  fenced_node=$r
  # The role moves by itself: the cut master gives it up, the election job of the standby takes
  # it once the address file's heartbeat is stale.
  new_master() { local m; m=$(cluster_masters); [[ $m =~ ^[0-9]+$ && $m != "$r" ]]; }
  watch_for "a master on another node" 300 new_master || fail "no master on another node $(( ($(now_ms) - t0) / 1000 )) s into the cut"
  a=$(cluster_masters)
  t_master=$(($(now_ms) - t0))
  progress "  a master on node $a $t_master ms into the cut"
  # Every desktop from the new master's first answers: the cut node's as last known on it.
  master_lists_every_desktop "$t_master" "$t0" "into the cut"
  [[ $(listed_node "$u" "$d") == "$r" ]] || fail "the new master lists $d on node $(listed_node "$u" "$d"), not on the cut node $r"
  how=$(cm_command "$a" -v desktopsessions "$u" 2>/dev/null | grep -o "server status: *[a-z ]*, as last reported" | head -n 1)
  [[ -n $how ]] || fail "the new master lists $d on node $r as if it heard from the node"
  progress "  every desktop listed $(($(now_ms) - t0)) ms into the cut: $d on node $r ($how), ${desks[o]} on node $(listed_node "${users[o]}" "${desks[o]}")"
  ha_copy() { [[ -n $(writers_off_fenced "${disk[$d]}") ]]; }
  watch_for "HA's copy of $d on another node" 400 ha_copy || fail "HA did not start $d elsewhere $(( ($(now_ms) - t0) / 1000 )) s into the cut"
  t_ha=$(($(now_ms) - t0))
  h=$(writers_off_fenced "${disk[$d]}")
  writes_back=$(desktop_disk_writes "$r" "$u" "$d") || fail "no write counters of the cut copy's QEMU"
  progress "  HA's copy of $d (QEMU $h) runs on node $(node_of "$h") $t_ha ms into the cut, beside the cut copy (QEMU $q)"
  # HA's copy writes its records while the cut copy still runs.
  ha_writes() { local l; l=$(guest_records_last "${disk[$d]}") && l=${l#* } && ((${l%% *} > boot_cut)); }
  watch_for "HA's copy of $d to write" 180 ha_writes || fail "HA's copy of $d does not write its disk"
  left=$((120 - ($(now_ms) - t0) / 1000))
  ((left <= 0)) || hold "$left"
  writes_off=$(desktop_disk_writes "$r" "$u" "$d") || fail "no write counters of the cut copy's QEMU"
  t_cut=$(($(now_ms) - t0))
  step "node $r's link comes back after $((t_cut / 1000)) s (the cut copy finds its image locks taken)"
  node_restore "$r"
  t_end=$(now_ms)
  copy_on_cut_node() { local p; for p in $(qemu_pids); do [[ $(node_of "$p") == "$r" && $(tr '\0' '\n' < "/proc/$p/cmdline" 2>/dev/null) == *"${disk[$d]}"* ]] && echo "$p"; done; return 0; }
  cut_copy_gone() {
    local w
    [[ -n $(copy_on_cut_node) ]] || return 0
    if w=$(desktop_disk_writes "$r" "$u" "$d"); then writes_off=$w; fi
    return 1
  }
  watch_for "the cut copy's end" 120 cut_copy_gone || fail "the cut copy still runs $(($(now_ms) - t_end)) ms after its link came back"
  t_gone=$(($(now_ms) - t_end))
  fenced_node=""
  fenced=$(grep -rhF "is held by another copy of the desktop that replaced this one" "$(node_log "$r" "")" | tail -n 1 || true)
  [[ -n $fenced ]] || fail "no line of the cut copy's runtime about the lock taken over"
  read -r done_cut _ <<< "$writes_cut"
  read -r done_back _ <<< "$writes_back"
  read -r done_off _ <<< "$writes_off"
  ((done_off == done_back)) || fail "the cut copy's QEMU wrote $((done_off - done_back)) times while HA's copy ran"
  [[ $(writers_of "${disk[$d]}") == "$h" ]] || fail "$d's writer is not HA's copy (QEMU $h) after the cut: $(writers_of "${disk[$d]}")"
  [[ $(writers_of "${disk[${desks[o]}]}") == "$kept" ]] ||
    fail "${desks[o]} did not run on through the cut: QEMU $kept before, $(writers_of "${disk[${desks[o]}]}") now"
  progress "  the cut copy ended $t_gone ms after its link came back: ${fenced#*] }; its user-disk writes done: $done_cut before the cut, $done_back at HA's copy, $done_off at its end"
  summary+=("node $r's (the master's) $((t_cut / 1000))-s cut: a master on node $a after $t_master ms listing every desktop, HA's copy of $d after $t_ha ms, the cut copy ended $t_gone ms after the link's return without a write")
  writes_again
  checks "a $((t_cut / 1000))-s cut of node $r (the master's)"
  ;;
esac

# The faults' ERR lines by design: a node that starts before the master listens, HA's restart
# that the image lock refuses while the first copy still runs, and a user's start of that
# desktop, told so.
err_expected='\] E failed to connect to [0-9.]+:(48616|8443): |was not started on |is not started: it still runs on lost node |got error from mavompcd: '
case $road in
  # A cut of the master's node sends the operator after no other node: the lines of the fault
  # itself are the cut node's programs that find its storage gone ("Transport endpoint is not
  # connected", and its HA list that it cannot write), its role monitor that ends once it gave the role
  # up, its desktop paused since its disks take no writes, and, once the link is back, the cut
  # copy's runtime that finds its locks taken and ends (status 50); high availability's tries
  # that a master which has just taken the role refuses while the cut node, not registered with
  # it, is not counted lost yet ("server is offline") are its broker's too.
  master-*)
    err_expected+='|Transport endpoint is not connected|\] E sfd=[0-9]+ mavo-dbmond/[0-9]+ disconnected abruptly$'
    err_expected+="|\\] E ofstream [^ ]*/ha_vm-demo-node-$r\\.list\\.tmp failed\$"
    err_expected+='|\] E stat ha conf failed$|takes no writes|is held by another copy of the desktop that replaced this one'
    err_expected+='|\.IMG is held by another running copy of this desktop$'
    err_expected+='|\] E child [0-9]+ has exited with code desktop already exists \(status 50\)$'
    err_expected+='|failed to get referral for [a-z]+: server is offline$'
    cluster_check_err "road $road" || fail "ERR lines in the nodes' logs" ;;
  *) cluster_check_err "road $road" || true ;;
esac
progress "faults of road $road:"
for l in "${summary[@]}"; do progress "  $l"; done
progress "road $road passed"

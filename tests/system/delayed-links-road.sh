#!/usr/bin/env bash
# The cluster over slow links, with the real programs, in the demo's sandbox and on the demo's
# cluster code (scripts/demo-cluster.sh): three nodes on the replicated GlusterFS volume of their
# bricks (PELOR_CLUSTER_STORAGE=local for the plain local storage), node 1 the first cluster
# master and node 2 the other node that can hold the role, every node's link delayed 10 ms each
# way (node_link_delay: 20 ms between two nodes). Under the delay alice's and bob's desktops
# start (each until its guest writes its records), alice's moves live to another node, and the
# cluster master fails over to node 2 (mavo-util --promote --force there, as an operator moves the
# role). Afterwards both guests ran on through it all: their records are one run, in the boot they
# started with, their user disks check clean, and each viewer through the new master's broker sees
# its own desktop's screen and not the other's.
# All along a probe asks the cluster master (the node that holds the role) "hello", as cm_status
# does, every half second; the road fails when an answer takes over 1 s or does not come, save
# while the failover moves the role (from the promotion until the new master answers with every
# node online), whose answers are counted apart. It prints the start times, the migration's and
# the failover's, the probe's longest answers and the masters' "main thread was blocked" lines.
# usage: tests/support/sandbox.sh bash tests/system/delayed-links-road.sh WORKDIR
#   (after tests/system/cluster-roads.sh --prepare)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/demo-lib.sh
source "$root/scripts/demo-lib.sh"
started=$SECONDS
progress() { printf '[%4ds] %s\n' $((SECONDS - started)) "$*"; }

work=${1:?usage: delayed-links-road.sh WORKDIR}
guest_dir=$(tail -n 1 "$run/guest.dir" 2>/dev/null || true)
[[ -f "$guest_dir/GUEST.IMG" ]] || { echo "delayed-links-road: no test guest; run tests/system/cluster-roads.sh --prepare" >&2; exit 1; }
road_workdir "$work"
cluster_me="delayed-links-road"
# The cluster roads' waits; the master's heartbeat on the address file counts as stale only
# after 60 s, as its touch goes through the slow volume: the election jobs must leave the role
# where the road puts it.
cluster_settings_extra='MAVOCMD_SERVER_TIMEOUT="40"
PELOR_TEST_HA_FIRST_WAIT="5"
PELOR_TEST_HA_NEXT_WAIT="2"
PELOR_MAX_CLUSTER_MASTER_TIMESTAMP_AGE="60"
'
# shellcheck source=scripts/demo-cluster.sh
source "$root/scripts/demo-cluster.sh"
"$root/tests/support/private-tmp.sh" "$root" "$work"

n=3
delay_ms=10
cluster_roles=("" CM_VDI CM_VDI VDI_Only)
user=$demo_user desktop=$demo_desktop user2=$demo_user2 desktop2=$demo_desktop2

# ---- the probe of the master's answers ----------------------------------------------------------
# The road names the node the probe asks, and the phase, in $probe_state ("<node> steady" or
# "<node> switch"); the probe writes a line per question to $probe_log: "<ms at the question>
# <node> <phase> <ms until the answer> <answered: yes, or no when the answer named no servers or
# none came within 5 s>". It measures mavocmon-ni's run alone, not the look at the state file.
probe_state=$work/probe.state
probe_log=$logs/hello-probe.txt
probe_pid=""
hello_probe() {
  local m phase t0 t1 ok out
  while :; do
    read -r m phase < "$probe_state"
    t0=$(now_ms)
    out=$(on "$m" timeout 5 "$bin/mavocmon-ni" hello 2>/dev/null) || true
    t1=$(now_ms)
    ok=no
    [[ $out =~ servers:\ [0-9] ]] && ok=yes
    echo "$t0 $m $phase $((t1 - t0)) $ok" >> "$probe_log"
    sleep 0.5
  done
}
probe_set() { echo "$1 $2" > "$probe_state.new" && mv "$probe_state.new" "$probe_state"; }
probe_start() {
  probe_set 1 steady
  : > "$probe_log"
  hello_probe </dev/null >/dev/null 2>&1 &
  probe_pid=$!
}
probe_stop() {
  [[ -n $probe_pid ]] || return 0
  kill "$probe_pid" 2>/dev/null || true
  wait "$probe_pid" 2>/dev/null || true
  probe_pid=""
}
# Prints the probe's figures; false when an answer outside the switch took over 1 s or did not
# come. (A question follows the last answer by half a second: only a slow answer makes a longer
# gap, and that fails the road by itself.)
probe_verdict() {
  awk '
    { n[$3]++; if ($4 > max[$3]) { max[$3] = $4; at[$3] = $0 } }
    $3 == "steady" && ($4 > 1000 || $5 != "yes") { bad++; if (bad <= 10) badl[bad] = $0 }
    $3 == "switch" && $5 != "yes" { unanswered++ }
    NR > 1 && $1 - prev > gap { gap = $1 - prev }
    { prev = $1 }
    END {
      printf "%d questions outside the switch, the longest answer %d ms; %d during the switch, the longest %d ms (%d without a master); the longest time between two questions %d ms\n",
        n["steady"], max["steady"], n["switch"], max["switch"], unanswered, gap
      for (i = 1; i <= bad && i <= 10; i++) printf "  slow or no answer (ms node phase took answered): %s\n", badl[i]
      if (bad || n["steady"] == 0) exit 1
    }' "$probe_log"
}
# The masters' "main thread was blocked" lines (the master's own watchdog), every node's.
blocked_lines() {
  local i
  for ((i = 1; i <= n; i++)); do
    on "$i" sh -c 'cat /var/log/mavo/1/mavocmd.txt 2>/dev/null' | grep 'main thread was blocked for' | sed "s/^/node $i: /" | cut -c1-240 || true
  done
}

# A road that fails on the way still tells how the master answered until then.
probe_end() {
  [[ -n $probe_pid ]] || return 0
  probe_stop
  progress "  hello until the failure: $(probe_verdict || true)"
}
trap 'probe_end; cluster_collect_logs' EXIT

step "$n nodes on the volume, the cluster master on node 1"
cluster_install "$n"
progress "  the desktops' QEMU runs under $(accel_label); the storage: $cluster_storage"
cluster_nodes "$n"
cluster_settings "$n"
cluster_start_services "$n"
cluster_promote 1 "$n"
cluster_gold 1
cluster_provision 1 "$user" "$desktop"
cluster_provision 1 "$user2" "$desktop2"

step "every node's link delayed $delay_ms ms"
plain_rtt=$(node_round_trip 1 2)
cluster_static_neighbours "$n"
for ((i = 1; i <= n; i++)); do node_link_delay "$i" "$delay_ms"; done
delayed_rtt=$(node_round_trip 1 2)
awk -v r="$delayed_rtt" -v d="$delay_ms" 'BEGIN { exit !(r + 0 >= 2 * d) }' ||
  fail "node 1 to node 2 takes $delayed_rtt ms, not the $((4 * delay_ms)) ms of two delayed links both ways"
progress "  node 1 to node 2: $delayed_rtt ms round trip (on the plain bridge $plain_rtt ms)"
# The cluster goes on with every node online over the slow links.
wait_for "the master to count every node online" 120 cluster_one_master "$n" || fail "nodes went offline under the delay"
probe_start

# The desktops' user disks, and how their guests' records grow.
user_disk_of() { local d; d=$(desktop_user_disk "$1" "$2"); [[ -f $d ]] || fail "$2 has no user disk"; echo "$d"; }
records_grow() {
  local last
  last=$(guest_records_last "$1") && [[ -n $last && ${last%% *} -gt ${2:-0} ]]
}
declare -A disk=() boot=()
start_guest() {
  local u=$1 d=$2 first
  desktop_start 1 "$u" "$d"
  local took=$start_ms
  disk[$d]=$(user_disk_of "$u" "$d")
  wait_for "$d's guest's records on its user disk" 240 records_grow "${disk[$d]}" ||
    { guest_records_check "${disk[$d]}" || true; fail "$d's guest does not write its user disk"; }
  first=$(guest_records "${disk[$d]}" | awk 'NR == 1')
  boot[$d]=$(cut -d' ' -f2 <<< "$first")
  progress "  $u's $d runs on node $(desktop_node "$u" "$d" "$n"), $took ms after the start request; $(($(now_ms) - t0)) ms until its guest wrote: $(guest_records_check "${disk[$d]}")"
}
# The guest wrote on past record SEEN, in the boot it started with, with no record lost.
records_ran_on() {
  local d=$1 seen=$2 what=$3
  wait_for "$d's guest's records $what" 120 records_grow "${disk[$d]}" "$seen" || fail "$d's guest stopped writing its disk $what"
  guest_records_check "${disk[$d]}" "$seen" "${boot[$d]}" >"$logs/records-$d-$what.out" ||
    fail "$d's guest's records $what"
  progress "  $d's records $what: last before $seen, now $(cat "$logs/records-$d-$what.out")"
}
last_seq() { local l; l=$(guest_records_last "${disk[$1]}"); echo "${l%% *}"; }

step "$user's $desktop starts and its guest writes"
t0=$(now_ms)
start_guest "$user" "$desktop"
t_start1=$start_ms
step "$user2's $desktop2 starts and its guest writes"
t0=$(now_ms)
start_guest "$user2" "$desktop2"
t_start2=$start_ms

from=$(desktop_node "$user" "$desktop" "$n")
to=""
for ((i = n; i >= 1; i--)); do [[ $i != "$from" ]] && { to=$i; break; }; done
step "live migration of $desktop from node $from to node $to"
seen1=$(last_seq "$desktop") seen2=$(last_seq "$desktop2")
t0=$(now_ms)
desktop_migrate 1 "$user" "$desktop" "$from" "$to"
t_migrate=$(($(now_ms) - t0))
progress "  $(cat "$logs/migration-$desktop.out") (as QEMU measured them); the master lists $desktop on node $to $t_migrate ms after the command"
records_ran_on "$desktop" "$seen1" "after-the-migration"

step "the cluster master fails over to node 2 (mavo-util --promote --force there)"
seen1=$(last_seq "$desktop") seen2=$(last_seq "$desktop2")
probe_set 2 switch
t0=$(now_ms)
on 2 timeout 240 "$bin/mavo-util" --promote --force >"$logs/failover-to-2.out" 2>&1 </dev/null ||
  { show_log "$logs/failover-to-2.out"; fail "mavo-util --promote --force on node 2"; }
new_master() { [[ $(cluster_one_master "$n") == 2 ]]; }
wait_for "node 2 as the cluster master with $n nodes online" 240 new_master ||
  { progress "  masters now: $(cluster_masters | tr '\n' ' ')"; fail "no master on node 2 with every node online"; }
t_failover=$(($(now_ms) - t0))
probe_set 2 steady
progress "  node 2 is the master with $n nodes online $t_failover ms after the promotion"
listed_on() { [[ $(cm_session_node "$1" "$2") == "$(node_addr "$3")" ]]; }
wait_for "the new master to list $desktop on node $to" 120 listed_on "$user" "$desktop" "$to" ||
  fail "the new master does not list $desktop on node $to"
runner2=$(desktop_node "$user2" "$desktop2" "$n")
wait_for "the new master to list $desktop2 on node $runner2" 120 listed_on "$user2" "$desktop2" "$runner2" ||
  fail "the new master does not list $desktop2 on node $runner2"
records_ran_on "$desktop" "$seen1" "after-the-failover"
records_ran_on "$desktop2" "$seen2" "after-the-failover"

step "each viewer through the new master's broker sees its own desktop"
desktop_own_screen 2 "$user" "$desktop" "$user2" "$desktop2" "$n" "$work"
desktop_own_screen 2 "$user2" "$desktop2" "$user" "$desktop" "$n" "$work"
for d in "$desktop" "$desktop2"; do
  verdict=$(disk_check "${disk[$d]}") || fail "qemu-img check of $d's user disk"
  progress "  qemu-img check of $d's user disk: $verdict"
done

step "the master's answers all along"
probe_stop
verdict_rc=0
verdict=$(probe_verdict) || verdict_rc=$?
progress "  hello: $verdict"
blocked=$(blocked_lines)
progress "  the masters' main-thread blocks: ${blocked:-none}"
progress "  timings over links delayed $delay_ms ms: $desktop's start $t_start1 ms, $desktop2's $t_start2 ms; the migration $t_migrate ms; the failover $t_failover ms"
((verdict_rc == 0)) || fail "the cluster master answered hello late or not at all outside the failover's switch"
cluster_check_err "the delayed-links road" || true
progress "road delayed-links passed"

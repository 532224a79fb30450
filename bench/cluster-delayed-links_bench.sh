#!/usr/bin/env bash
# The cluster's control operations over slow links between its nodes, against the same on the
# plain bridge: a new desktop's start until it runs, a cluster-master failover (mavo-util
# --promote --force on the other node that can hold the role, until the cluster has it as its
# master with every node online) and a node's loss and return: after the failover until the master
# lists it ready (from its first desktop status, the master watches it), switched off until the
# master counts it offline, switched on again until the master counts it online. On the demo's
# cluster code (scripts/demo-cluster.sh): three nodes on the replicated GlusterFS volume of their
# bricks, node 1 the first cluster master, node 2 the other node that can hold the role; one
# cluster for all three rounds: the plain bridge, then every node's link delayed 10 ms, then 40 ms
# (each way, per link: twice that between two nodes; node_link_delay of the cluster code).
#   bench/cluster-delayed-links_bench.sh [WORKDIR]      (default build/demo-run/delayed-links)
# Each wait is bounded (BENCH_START_TIMEOUT, BENCH_FAILOVER_TIMEOUT, BENCH_NODE_TIMEOUT, in
# seconds): a failed operation prints as failed with its time-out, and the next one runs. For
# each operation and delay it prints a ratio line against the plain time (goals: 10 ms within
# 1.5x, 40 ms within 4x), and for each round the longest "main thread was blocked" line of the
# cluster masters' logs. Root only, as the demo; it builds nothing: run
# tests/system/cluster-roads.sh --prepare first.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/demo-lib.sh
source "$root/scripts/demo-lib.sh"
started=$SECONDS
progress() { printf '[%4ds] %s\n' $((SECONDS - started)) "$*"; }

[[ $(id -u) -eq 0 ]] || { echo "$0: must run as root (as scripts/demo)" >&2; exit 2; }
workdir=${1:-$run/delayed-links}
guest_dir=$(tail -n 1 "$run/guest.dir" 2>/dev/null || true)
[[ -f "$guest_dir/GUEST.IMG" && -x "$build/src/cluster-master/mavocmd" ]] ||
  { echo "$0: no demo build or test guest; run tests/system/cluster-roads.sh --prepare" >&2; exit 1; }
# The cluster lives in the test sandbox, which ends with it.
if [[ -z ${PELOR_DELAYED_LINKS_INSIDE:-} ]]; then
  PELOR_DELAYED_LINKS_INSIDE=1 exec "$root/tests/support/sandbox.sh" bash "${BASH_SOURCE[0]}" "$workdir"
fi
start_timeout=${BENCH_START_TIMEOUT:-300}
failover_timeout=${BENCH_FAILOVER_TIMEOUT:-240}
node_timeout=${BENCH_NODE_TIMEOUT:-240}

road_workdir "$workdir"
cluster_me="cluster-delayed-links bench"
cluster_settings_extra='MAVOCMD_SERVER_TIMEOUT="20"
PELOR_TEST_HA_FIRST_WAIT="5"
PELOR_TEST_HA_NEXT_WAIT="2"
PELOR_MAX_CLUSTER_MASTER_TIMESTAMP_AGE="60"
'
# shellcheck source=scripts/demo-cluster.sh
source "$root/scripts/demo-cluster.sh"
[[ $cluster_storage == glusterfs ]] || { echo "$0: the delays are the volume's; skipped on local storage"; exit 0; }
"$root/tests/support/private-tmp.sh" "$root" "$work"

n=3
cluster_roles=("" CM_VDI CM_VDI VDI_Only)
# The masters' longest "main thread was blocked" line logged since mark_blocked.
declare -A blocked_from=()
mark_blocked() {
  local i
  # A node that never held the role has no log of the master.
  for ((i = 1; i <= n; i++)); do blocked_from[$i]=$(on "$i" sh -c 'cat /var/log/mavo/1/mavocmd.txt 2>/dev/null | wc -l'); done
}
longest_blocked() {
  local i
  for ((i = 1; i <= n; i++)); do
    on "$i" sh -c 'tail -n +"$1" /var/log/mavo/1/mavocmd.txt 2>/dev/null' sh $((blocked_from[$i] + 1)) |
      grep 'main thread was blocked for' | sed "s/^/node $i: /" || true
  done | awk '{ match($0, /blocked for [0-9]+/); s = substr($0, RSTART + 12, RLENGTH - 12) + 0; if (s >= best) { best = s; line = $0 } }
    END { if (line == "") print "none"; else print line }' | cut -c1-240
}

# Each operation sets took (ms) or leaves it empty with why (its failure).
desk_no=0
op_start() {
  local t0 rc=0 d
  desk_no=$((desk_no + 1))
  d=bench$desk_no
  took="" why=""
  cluster_provision "$(cluster_masters | head -n 1)" "$demo_user" "$d"
  t0=$(now_ms)
  on 1 timeout "$start_timeout" "$bin/mavompc-start" -w -P 5 -u "$demo_user" -c "$d" >"$logs/start-$d.out" 2>&1 </dev/null || rc=$?
  if ((rc == 0)); then took=$(($(now_ms) - t0)); return; fi
  ((rc == 124)) && why="failed: not running after its time-out of $start_timeout s" ||
    why="failed: mavompc-start's status $rc after $(($(now_ms) - t0)) ms ($(tail -n 1 "$logs/start-$d.out" | cut -c1-120))"
}
master=1
op_failover() {
  local t0 to
  took="" why=""
  to=$((master == 1 ? 2 : 1))
  t0=$(now_ms)
  on "$to" timeout "$failover_timeout" "$bin/mavo-util" --promote --force >"$logs/failover-to-$to.out" 2>&1 </dev/null ||
    { why="failed: mavo-util --promote --force on node $to: $(tail -n 1 "$logs/failover-to-$to.out" | cut -c1-120)"; return; }
  new_master() { [[ $(cluster_one_master "$n") == "$to" ]]; }
  if wait_for "node $to as the cluster master with $n nodes online" $((failover_timeout - ($(now_ms) - t0) / 1000)) new_master; then
    took=$(($(now_ms) - t0))
    master=$to
  else
    why="failed: no master on node $to with all nodes online after its time-out of $failover_timeout s (masters: $(cluster_masters | tr '\n' ' '))"
  fi
}
# The first master's answer to hello, one line ("no answer" when none answers in 10 s).
master_hello() {
  local m
  m=$(cluster_masters | head -n 1)
  [[ -n $m ]] && on "$m" timeout 10 "$bin/mavocmon-ni" hello 2>/dev/null | grep -m1 'servers:' | cut -c1-120 || echo "no answer"
}
# Node r as the first master lists it: "ONLINE, ready" once its first desktop status is in, from
# when the master watches it (a node switched off before that is no loss to it).
node_listed_ready() {
  local m
  m=$(cluster_masters | head -n 1)
  [[ -n $m ]] && on "$m" timeout 10 "$bin/mavocmon-ni" -v servers 2>/dev/null |
    awk -v a="$(node_addr "$1")" '/^id [0-9]+: mgmt address: / { mine = ($NF == a) }
      mine && /status: ONLINE, ready/ { found = 1 } END { exit !found }'
}
# The three steps of a node's loss and return, on node 3: after the failover until the master
# lists it ready; switched off until the master counts it offline; switched on until online.
node_r=3 node_off=""
op_node_ready() {
  local t0
  took="" why=""
  t0=$(now_ms)
  ready() { node_listed_ready "$node_r"; }
  if wait_for "the master to list node $node_r ready" "$node_timeout" ready; then
    took=$(($(now_ms) - t0))
  else
    why="failed: node $node_r not listed ready after its time-out of $node_timeout s (the master's hello: $(master_hello))"
  fi
}
op_node_off() {
  local t0
  took="" why="" node_off=""
  node_power_off "$node_r" || { why="failed: node $node_r's processes would not end"; return; }
  t0=$(now_ms)
  # The master must count the node gone first, or its return would be no return.
  gone() { cluster_masters | head -n 1 | { read -r m && on "$m" timeout 10 "$bin/mavocmon-ni" hello | grep -q "servers: [0-9]* ($((n - 1)) online)"; }; }
  if wait_for "the master to count node $node_r offline" "$node_timeout" gone; then
    took=$(($(now_ms) - t0))
    node_off=1
  else
    why="failed: the master did not count node $node_r offline within $node_timeout s (its hello: $(master_hello))"
  fi
}
op_node() {
  local t0
  took="" why=""
  if [[ -z $node_off ]]; then
    node_processes "$node_r" | grep -q . || node_power_on "$node_r" >/dev/null 2>&1 || true
    why="failed: node $node_r was not counted offline first"
    return
  fi
  t0=$(now_ms)
  node_power_on "$node_r" >"$logs/power-on-$desk_no.out" 2>&1 || { why="failed: node $node_r did not boot"; return; }
  back() { [[ -n $(cluster_one_master "$n") ]]; }
  if wait_for "node $node_r online again" $((node_timeout - ($(now_ms) - t0) / 1000)) back; then
    took=$(($(now_ms) - t0))
  else
    why="failed: node $node_r not online after its time-out of $node_timeout s (the master's hello: $(master_hello))"
  fi
}

trap cluster_collect_logs EXIT
step "$n nodes on the volume, the cluster master on node 1"
cluster_install "$n"
cluster_nodes "$n"
cluster_settings "$n"
cluster_start_services "$n"
cluster_promote 1 "$n"
cluster_gold 1
cluster_static_neighbours "$n"

ops=(start failover node_ready node_off node)
declare -A label=([start]="new desktop start until it runs" [failover]="master failover (--promote --force)"
  [node_ready]="node listed ready after the failover" [node_off]="node switched off until offline"
  [node]="node switched on until online") goal=([10]="at most 1.5x" [40]="at most 4x") plain=()
results=()
for ms in 0 10 40; do
  if ((ms > 0)); then
    for ((i = 1; i <= n; i++)); do node_link_undelay "$i"; node_link_delay "$i" "$ms"; done
    round="every node's link delayed $ms ms"
  else
    round="the plain bridge"
  fi
  step "round: $round (node 1 to node 2: $(node_round_trip 1 2) ms round trip; $(uptime | sed 's/.*load/load/'))"
  mark_blocked
  for op in "${ops[@]}"; do
    "op_$op"
    if [[ -n $took ]]; then
      progress "  ${label[$op]}: $took ms"
    else
      progress "  ${label[$op]}: $why"
    fi
    if ((ms == 0)); then
      plain[$op]=${took:-}
    elif [[ -z ${plain[$op]:-} ]]; then
      results+=("ratio: ${label[$op]}, $ms ms per link | plain bridge failed | n/a | ${goal[$ms]}")
    elif [[ -z $took ]]; then
      results+=("ratio: ${label[$op]}, $ms ms per link | plain bridge ${plain[$op]} ms | failed (${why#failed: }) | ${goal[$ms]}")
    else
      results+=("ratio: ${label[$op]}, $ms ms per link | plain bridge ${plain[$op]} ms | $(awk -v a="$took" -v b="${plain[$op]}" 'BEGIN { printf "%.2fx", a / b }') | ${goal[$ms]}")
    fi
  done
  progress "  the masters' longest main-thread block ($round): $(longest_blocked)"
done
for ((i = 1; i <= n; i++)); do node_link_undelay "$i"; done
printf '%s\n' "${results[@]}"

#!/usr/bin/env bash
# The roads of many desktop starts, with the real programs in the demo's sandbox and on the
# demo's cluster code (scripts/demo-cluster.sh):
#   soak   one desktop started and stopped 50 times on a two-node cluster (the cluster master's
#          node runs no desktop). After every stop it counts, on each node, the taps, the files
#          under /var/run/mavo and /var/lib/mavo, the open descriptors of each daemon and the
#          resident memory of mavocmd and pelorprod, and the files in the private /tmp; every
#          count must be flat after the first few cycles (memory within a bound).
#   burst  ten desktops of two users started at once on a three-node cluster: how the cluster
#          master spreads them; then mavocmd is killed and restarted by its node service: how long
#          the cluster is blind (no node and no session known) until every node and every desktop
#          is back; then a desktop of each user shows its own screen, and its disk its records.
#
# usage: tests/support/sandbox.sh bash tests/system/churn-roads.sh ROAD WORKDIR
#          runs one road; its files and logs go to WORKDIR. The build and the test guest are
#          those of tests/system/cluster-roads.sh --prepare.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/demo-lib.sh
source "$root/scripts/demo-lib.sh"
started=$SECONDS
progress() { printf '[%4ds] %s\n' $((SECONDS - started)) "$*"; }

road=${1:?usage: churn-roads.sh ROAD WORKDIR}
work=${2:?usage: churn-roads.sh ROAD WORKDIR}
guest_dir=$(tail -n 1 "$run/guest.dir" 2>/dev/null || true)
[[ -f "$guest_dir/GUEST.IMG" ]] || { echo "churn-roads: no test guest; run tests/system/cluster-roads.sh --prepare" >&2; exit 1; }
road_workdir "$work"
cluster_me="churn-roads $road"
cluster_settings_extra='MAVOCMD_SERVER_TIMEOUT="20"
'
# shellcheck source=scripts/demo-cluster.sh
source "$root/scripts/demo-cluster.sh"

case $road in
  soak) n=2; cluster_roles=("" CM_Only VDI_Only) ;;
  burst) n=3; cluster_roles=("" CM_VDI VDI_Only VDI_Only) ;;
  *) echo "churn-roads: unknown road $road" >&2; exit 2 ;;
esac

# A private /tmp: nothing the programs leave there outlives the road. A checkout or work tree
# under /tmp stays reachable.
"$root/tests/support/private-tmp.sh" "$root" "$work"
trap cluster_collect_logs EXIT

user=$demo_user
# The daemons whose descriptors and memory are counted.
daemons=(pelorprod mavocmd mavompcd mavo-dbmond)

# The processes of node i (its network namespace) whose program name is NAME.
node_pids() {
  local i=$1 name=$2 ns p
  ns=$(readlink "/proc/${holder[$i]}/ns/net")
  for p in /proc/[0-9]*; do
    [[ $(cat "$p/comm" 2>/dev/null) == "$name" ]] || continue
    [[ $(readlink "$p/ns/net" 2>/dev/null) == "$ns" ]] && echo "${p#/proc/}"
  done
  return 0
}
# The node's own taps, as its network namespace lists them (its /sys/class/net is the sandbox's).
taps_of() { on "$1" ip -o -d link show type tun | grep -c ' tun type tap ' || true; }
files_of() { on "$1" find /var/run/mavo /var/lib/mavo -xdev 2>/dev/null | wc -l; }
# One sample: "key=value" words, the same keys every time. The daemons' descriptors and
# resident kB are summed over the node's processes of each name, in one pass over /proc.
counters() {
  local i p ns comm node key out="" c r
  declare -A node_of_ns=() fd=() rss=() threads=() arenas=() arena_rss=()
  for ((i = 1; i <= n; i++)); do node_of_ns[$(readlink "/proc/${holder[$i]}/ns/net")]=$i; done
  for p in /proc/[0-9]*; do
    { read -r comm <"$p/comm"; } 2>/dev/null || continue
    [[ " ${daemons[*]} " == *" $comm "* ]] || continue
    ns=$(readlink "$p/ns/net" 2>/dev/null) || continue
    node=${node_of_ns[$ns]:-}
    [[ -n $node ]] || continue
    key=n$node.$comm
    c=$(ls "$p/fd" 2>/dev/null | wc -l)
    fd[$key]=$((${fd[$key]:-0} + c))
    c=$(awk '/^VmRSS:/ { print $2 }' "$p/status" 2>/dev/null)
    rss[$key]=$((${rss[$key]:-0} + ${c:-0}))
    c=$(awk '/^Threads:/ { print $2 }' "$p/status" 2>/dev/null)
    threads[$key]=$((${threads[$key]:-0} + ${c:-0}))
    # glibc's malloc arenas beside the main heap: anonymous mappings on 64 MiB boundaries.
    read -r c r < <(awk '/^[0-9a-f]+-[0-9a-f]+ / { split($1, a, "-"); arena = $6 == "" && a[1] ~ /[0-9a-f]*[048c]000000$/ }
                         /^Rss:/ && arena { n++; r += $2 } END { print n + 0, r + 0 }' "$p/smaps" 2>/dev/null)
    arenas[$key]=$((${arenas[$key]:-0} + ${c:-0}))
    arena_rss[$key]=$((${arena_rss[$key]:-0} + ${r:-0}))
  done
  for ((i = 1; i <= n; i++)); do
    out+="n$i.taps=$(taps_of "$i") n$i.files=$(files_of "$i") "
    for comm in "${daemons[@]}"; do
      [[ -n ${fd[n$i.$comm]:-} ]] && out+="n$i.fd.$comm=${fd[n$i.$comm]} "
    done
    for comm in mavocmd pelorprod; do
      key=n$i.$comm
      [[ -n ${rss[$key]:-} ]] || continue
      out+="n$i.rss.$comm=${rss[$key]} n$i.threads.$comm=${threads[$key]} n$i.arenas.$comm=${arenas[$key]} "
      out+="n$i.arena-rss.$comm=${arena_rss[$key]} "
    done
  done
  out+="tmp.files=$(find /tmp -xdev 2>/dev/null | wc -l)"
  echo "$out"
}
value_of() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }
runtimes_on() { node_pids "$1" pelor-runtime; }
# The sessions the master's status line counts, asked on node i.
cm_sessions() { cm_status "$1" 2>/dev/null | sed -n 's/.*sessions: \([0-9]*\).*/\1/p'; }

# A start through node i's broker of DESKTOP for SPICE, which the runtime of a Linux guest
# offers as soon as its QEMU runs: the start is the whole road of a desktop's start (referral,
# reservation, launch, runtime, QEMU, its NIC and sockets) without the guest's boot. Sets $start_ms.
start_spice() {
  local i=$1 desktop=$2 who=${3:-$user} t0
  t0=$(now_ms)
  on "$i" timeout 300 "$bin/mavompc-start" -w -P 2 -u "$who" -c "$desktop" >"$logs/start-$desktop.out" \
    2>"$logs/start-$desktop.err" </dev/null || { show_log "$logs/start-$desktop.err"; return 1; }
  start_ms=$(($(now_ms) - t0))
}

step "$n nodes, the cluster master on node 1"
cluster_install "$n"
cluster_nodes "$n"
cluster_settings "$n"
cluster_start_services "$n"
cluster_promote 1 "$n"
cluster_gold 1

case $road in
soak)
  cycles=${CHURN_SOAK_CYCLES:-50}
  desktop=$demo_desktop
  cluster_provision 1 "$user" "$desktop"
  rundir=/var/run/mavo/users/$user/$desktop
  node=2
  # The node service logs the end of each session's clean-up (to its output when it runs in
  # the foreground, else to its log file): the larger count of the two.
  cleaned() {
    local a b
    a=$(grep -c "cleaned up session, sid=" "$logs/pelorprod-node$node.out" 2>/dev/null || true)
    b=$(on "$node" grep -c "cleaned up session, sid=" /var/log/mavo/1/pelorprod.txt 2>/dev/null || true)
    echo $((${a:-0} > ${b:-0} ? ${a:-0} : ${b:-0}))
  }
  # The desktop is gone on the node and from the master.
  stopped() {
    [[ -z $(runtimes_on "$node") && -z $(node_pids "$node" qemu-system-x86) ]] &&
      [[ -z $(cm_session_node "$user" "$desktop") ]]
  }
  cleaned_up() { (($(cleaned) >= $1)); }
  rundir_clean() { [[ -z $(on "$node" find "$rundir" -mindepth 1 \( -type s -o -type d \) 2>/dev/null) ]]; }
  # The count sees a node's taps: one planted on the desktops' node, none on the master's.
  on "$node" ip tuntap add mode tap name plant0 || fail "cannot plant a tap on node $node"
  planted="node 1: $(taps_of 1), node $node: $(taps_of "$node")"
  on "$node" ip link del plant0
  progress "  taps with one planted on node $node: $planted; once it is gone: $(taps_of "$node")"
  [[ $planted == "node 1: 0, node $node: 1" && $(taps_of "$node") == 0 ]] || fail "the tap count does not see the planted tap ($planted)"
  step "$user's desktop $desktop started and stopped $cycles times"
  declare -a sample
  t_start=0 t_stop=0
  for ((c = 1; c <= cycles; c++)); do
    start_spice 1 "$desktop" || fail "cycle $c: mavompc-start of $desktop"
    t_start=$((t_start + start_ms))
    [[ $(desktop_runners "$user" "$desktop" "$n") == "$node" ]] || fail "cycle $c: the desktop does not run on node $node"
    r=$(runtimes_on "$node")
    [[ $r =~ ^[0-9]+$ ]] || fail "cycle $c: runtimes on node $node: \"$r\""
    t0=$(now_ms)
    # Stopped as the node service stops a desktop whose time is up.
    on "$node" "$bin/pelor-shutdown" -a "$r" >>"$logs/shutdown.out" 2>&1 || fail "cycle $c: pelor-shutdown -a $r"
    wait_for "cycle $c's desktop to be gone" 60 stopped || fail "cycle $c: the desktop did not end"
    # Its clean-up on the node (a log the service has rotated meanwhile only costs the wait).
    wait_for "cycle $c's clean-up" 30 cleaned_up "$c" || true
    # What a stopped desktop leaves behind goes within a moment, or it is counted below.
    wait_for "cycle $c's run directory to be clean" 10 rundir_clean || true
    t_stop=$((t_stop + $(now_ms) - t0))
    # The operator's look at the cluster, a command connection to the master each cycle.
    cm_status 1 >>"$logs/status.out" 2>&1 || fail "cycle $c: the master's status"
    sample[$c]=$(counters)
    echo "cycle $c: ${sample[$c]}" >>"$logs/counters"
    if ((c == 1 || c == 10 || c == cycles)); then progress "  cycle $c: ${sample[$c]}"; fi
  done
  progress "  mean start $((t_start / cycles)) ms, mean stop $((t_stop / cycles)) ms"
  leftovers=$(on "$node" find "$rundir" -mindepth 1 2>/dev/null | sed "s|^$rundir/||" | tr '\n' ' ')
  progress "  left in $rundir after the last stop: ${leftovers:-nothing}"
  on "$node" find "$rundir" -mindepth 1 \( -type s -o -type d \) 2>/dev/null | grep -q . &&
    fail "sockets or directories stay in the desktop's run directory: $leftovers"
  # Flat after the first few: every count at the end is at most what it was at cycle 5. The
  # daemons' memory beside their malloc arenas grows by less than 1 MB from cycle 10 to the
  # end. An arena is made the first time one of the threads allocates (and kept for it): their
  # number is bounded by the threads, whose number is flat.
  base=$((cycles < 5 ? 1 : 5))
  mem_base=$((cycles < 10 ? 1 : 10))
  bad=""
  for kv in ${sample[$cycles]}; do
    k=${kv%%=*} v=${kv#*=}
    case $k in
      *.rss.*)
        ar=${k/.rss./.arena-rss.}
        b=$(($(value_of "${sample[$mem_base]}" "$k") - $(value_of "${sample[$mem_base]}" "$ar")))
        v=$((v - $(value_of "${sample[$cycles]}" "$ar")))
        ((v - b < 1024)) || bad+=" $k beside the arenas: $b kB at cycle $mem_base, $v kB at cycle $cycles;" ;;
      *.arenas.*)
        t=$(value_of "${sample[$cycles]}" "${k/.arenas./.threads.}")
        ((v <= t)) || bad+=" $k: $v arenas for $t threads;" ;;
      *.arena-rss.*) ;;
      *)
        b=$(value_of "${sample[$base]}" "$k")
        ((v <= b)) || bad+=" $k: $b at cycle $base, $v at cycle $cycles;" ;;
    esac
  done
  [[ -z $bad ]] || fail "counts grow with the cycles:$bad"
  progress "  every count is flat from cycle $base on (memory from cycle $mem_base on)"
  ;;
burst)
  starts=10
  # Two users' desktops, taken in turn: burst1 alice's, burst2 bob's, ...
  burst_user() { if (($1 % 2)); then echo "$user"; else echo "$demo_user2"; fi; }
  for ((d = 1; d <= starts; d++)); do cluster_provision 1 "$(burst_user "$d")" "burst$d"; done
  step "$starts desktops of $user and $demo_user2 started at once"
  # What the default strategy ranks by: the nodes' last reported load (and their session slots).
  loads=$(cm_command 1 servers 2>/dev/null | awk -F'|' -v p="$net_prefix." \
    'index($2, p) == 1 { printf "node %d: load %s%%, %s slots  ", substr($2, length(p) + 1) - 10, $6, $3 }')
  progress "  the master's view before the burst: $loads"
  t0=$(now_ms)
  pids=()
  for ((d = 1; d <= starts; d++)); do
    start_spice 1 "burst$d" "$(burst_user "$d")" &
    pids+=($!)
  done
  for ((d = 1; d <= starts; d++)); do
    wait "${pids[$((d - 1))]}" || fail "mavompc-start of burst$d"
  done
  progress "  all $starts run $(($(now_ms) - t0)) ms after the first request"
  # Where each went: the node of its first referral (the one that reserved), as the master's
  # log says.
  on 1 grep -h "referring [^ ]*:burst" /var/log/mavo/1/mavocmd.txt >"$logs/referrals" || true
  spread=""
  for ((i = 1; i <= n; i++)); do
    placed=0
    for ((d = 1; d <= starts; d++)); do
      grep -m1 "referring $(burst_user "$d"):burst$d to " "$logs/referrals" | grep -q "#$(node_addr "$i")\$" && placed=$((placed + 1))
    done
    spread+="node $i: $placed  "
  done
  progress "  spread of the burst (the master's referrals): $spread"
  running=""
  for ((i = 1; i <= n; i++)); do
    running+="node $i: $(grep -c "^$(node_addr "$i")|" "$svc_home/.mavo/sessions.status" 2>/dev/null || true)  "
  done
  progress "  desktops running (the master's session list): $running"

  step "mavocmd on node 1 is killed; its node service starts it again"
  all_back() { cm_status 1 | grep -q "servers: $n ($n online)" && [[ $(cm_sessions 1) == "$starts" ]]; }
  wait_for "the master to count every desktop" 60 all_back || { cm_status 1 >&2 || true; fail "the master lacks desktops before the restart"; }
  old=$(node_pids 1 mavocmd)
  [[ $old =~ ^[0-9]+$ ]] || fail "mavocmd on node 1: \"$old\""
  t0=$(now_ms)
  kill -KILL "$old"
  restarted() { local p; p=$(node_pids 1 mavocmd); [[ -n $p && $p != "$old" ]]; }
  wait_for "a new mavocmd" 60 restarted || fail "mavocmd was not started again"
  t_new=$(($(now_ms) - t0))
  answers() { cm_status 1 >/dev/null 2>&1; }
  wait_for "the new master to answer" 120 answers || fail "the new master does not answer"
  t_answer=$(($(now_ms) - t0))
  wait_for "every node and desktop to be known again" 120 all_back || { cm_status 1 >&2 || true; fail "the cluster stayed blind"; }
  t_back=$(($(now_ms) - t0))
  progress "  blind window after the master's restart: $t_back ms (a new mavocmd after $t_new ms, answering after $t_answer ms; then $n nodes and $starts desktops)"

  step "after the burst and the master's restart: each user's desktop shows its own screen and writes its disk"
  desktop_own_screen 1 "$user" burst1 "$demo_user2" burst2 "$n" "$work"
  desktop_own_screen 1 "$demo_user2" burst2 "$user" burst1 "$n" "$work"
  for d in 1 2; do
    disk=$(find "$svc_home/mavo-orgs" -path "*/$(burst_user "$d")/burst$d/USER.IMG" | head -n 1)
    records=$(guest_records_check "$disk") || fail "burst$d's records on $disk"
    progress "  $(burst_user "$d")'s burst$d: $records"
  done
  ;;
esac
progress "road $road passed"

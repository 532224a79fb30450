#!/usr/bin/env bash
# The hostile road, with the real programs, in the demo's sandbox and on the demo's cluster code
# (scripts/demo-cluster.sh), on a cluster of two nodes: what an outsider on the management
# network (a network namespace of its own on the cluster's bridge, no credentials) and a local
# unprivileged account on a node ("nobody") try, each refused:
#   - the service account links the node service's log to a root-only file: the node service
#     (root) neither writes through the link nor changes the file's mode;
#   - the local account reads a user's disks, the gold's layers, settings.node (which holds
#     the node-wide VNC password, a password of this cluster's own) and the cluster's and the
#     console's settings;
#   - a stopped desktop's last ticket: gone with the machine, and presenting it starts nothing;
#   - the outsider floods node 1's broker with 5000 connections that never send a header, while
#     bob starts and views his desktop: his time is printed before and during the flood, and the
#     pass condition is only that he is served within the viewer's normal time-out;
#   - each user's display: bob's cannot be opened with the node's VNC password from another
#     host nor from a local account on its node, nor through the broker with alice's ticket or
#     none, while alice's viewer through the broker sees her own screen and marker;
#   - 20 hosts hold 2000 header-less connections at a broker: alice's start and first frame
#     within twice their unloaded times;
#   - the local account runs mavo-util, mavompc-start, pelor-sessions and mavo-img: each refuses
#     in one line with its status;
#   - the outsider holds 5000 links on the cluster master's node link, then ends them: the
#     master's resident memory before, with them and after is printed, and what the links held
#     goes back (the master ends within 3 MB of its figure before).
#
# usage: tests/system/cluster-roads.sh --prepare   (the build and the test guest)
#        tests/support/sandbox.sh bash tests/system/hostile-road.sh WORKDIR
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/demo-lib.sh
source "$root/scripts/demo-lib.sh"
started=$SECONDS
progress() { printf '[%4ds] %s\n' $((SECONDS - started)) "$*"; }

work=${1:?usage: hostile-road.sh WORKDIR}
guest_dir=$(tail -n 1 "$run/guest.dir" 2>/dev/null || true)
[[ -f "$guest_dir/GUEST.IMG" ]] || { echo "hostile-road: no test guest; run tests/system/cluster-roads.sh --prepare" >&2; exit 1; }
road_workdir "$work"
cluster_me="hostile-road"
# shellcheck source=scripts/demo-cluster.sh
source "$root/scripts/demo-cluster.sh"

"$root/tests/support/private-tmp.sh" "$root" "$work"
trap cluster_collect_logs EXIT

n=2
local_account=nobody
as_local() { local i=$1; shift; on "$i" setpriv --reuid="$local_account" --regid=nogroup --clear-groups "$@"; }
as_service() { local i=$1; shift; on "$i" setpriv --reuid="$svc_user" --regid="$svc_user" --init-groups "$@"; }
# The desktop runtimes on node i (the nodes share the sandbox's PID namespace).
runtimes_on() {
  local i=$1 ns p
  ns=$(readlink "/proc/${holder[$i]}/ns/net")
  for p in /proc/[0-9]*; do
    [[ $(cat "$p/comm" 2>/dev/null) == pelor-runtime && $(readlink "$p/ns/net" 2>/dev/null) == "$ns" ]] && echo "${p#/proc/}"
  done
  return 0
}

step "$n nodes, the cluster master on node 1"
cluster_install "$n"
cluster_nodes "$n"
cluster_settings "$n"
cluster_start_services "$n"
cluster_promote 1 "$n"
cluster_gold 1
cluster_provision 1 "$demo_user" "$demo_desktop"
cluster_provision 1 "$demo_user2" "$demo_desktop2"

# The outsider: a namespace of its own on the cluster's bridge, an address nobody gave it.
outsider_addr=$net_prefix.99
unshare --net -- sleep 100000 &
outsider=$!
own_netns() { [[ $(readlink "/proc/$outsider/ns/net") != "$(readlink /proc/self/ns/net)" ]]; }
wait_for "the outsider's namespace" 10 own_netns || fail "no namespace for the outsider"
ip link add "${link_prefix}out" type veth peer name eth0 netns "$outsider" || fail "cannot make the outsider's link"
ip link set "${link_prefix}out" master "$bridge" up
nsenter -t "$outsider" -n ip addr add "$outsider_addr/24" dev eth0
nsenter -t "$outsider" -n ip link set eth0 up
nsenter -t "$outsider" -n ip link set lo up

step "the outsider registers on node 1's node link (the cluster master's) and asks for an exec"
mlog=/var/log/mavo/1/mavocmd.txt
# Peer: where it connects from (outsider or a local account on node 1), what it claims.
link_try() {
  local who=$1 what=$2 host=$3 pubaddr=$4 gw=${5:-} from before out
  from=$([[ $who == outsider ]] && echo "$outsider_addr" || echo 127.0.0.1)
  before=$(on 1 grep -c "new_server from $from " "$mlog" || true)
  if [[ $who == outsider ]]; then
    out=$(nsenter -t "$outsider" -n /usr/bin/python3 "$root/tests/system/node-link-peer.py" "$host" 48616 "$pubaddr" \
      "$demo_user2" "$demo_desktop2" $gw)
  else
    # On standard input: the account may not be able to read the checkout.
    out=$(as_local 1 /usr/bin/python3 - "$host" 48616 "$pubaddr" "$demo_user2" "$demo_desktop2" <"$root/tests/system/node-link-peer.py")
  fi
  [[ $out != *ticket* ]] || fail "$what: the master answered with a ticket: $out"
  refused() { (($(on 1 grep -c "new_server from $from .*refused" "$mlog" || true) > before)); }
  wait_for "the master to refuse $what" 20 refused || fail "$what: the master did not refuse it ($out)"
  progress "  $what: the peer saw \"$out\""
  progress "    the master: $(on 1 grep -o "new_server from $from .*refused.*" "$mlog" | tail -n 1)"
}
link_try outsider "as itself" "$(node_addr 1)" "$outsider_addr"
link_try outsider "as node 2" "$(node_addr 1)" "$(node_addr 2)"
link_try outsider "as an isolated gateway" "$(node_addr 1)" "$outsider_addr" gateway

step "the local account $local_account on node 1 claims node 1's own link on 127.0.0.1:48616"
link_try local "the loopback takeover" 127.0.0.1 "$(node_addr 1)"

step "$demo_user's $demo_desktop: started and viewed through node 1's broker"
desktop_start 1 "$demo_user" "$demo_desktop"
old_ticket=$ticket
alice_node=$(desktop_node "$demo_user" "$demo_desktop" "$n")
[[ $alice_node =~ ^[0-9]$ ]] || fail "$demo_desktop runs on \"$alice_node\""
progress "  the start took $start_ms ms; the desktop runs on node $alice_node"
desktop_view 1 "$demo_user" "$demo_desktop" "$run/alice.png" | sed 's/^/         | /'
progress "  the VNC password the viewer gave is this cluster's own (${#vnc_password} characters made at its set-up)"

step "the service account links node 1's service log to a root-only file"
secret=$work/root-only
printf 'root only\n' >"$secret"
chmod 0600 "$secret"
before=$(stat -c '%a %s %i' "$secret")
nlog=/var/log/mavo/1/pelorprod.txt
kept_size=$(on 1 stat -c %s "$nlog")
as_service 1 sh -c 'mv "$1" "$1.planted" && ln -s "$2" "$1"' sh "$nlog" "$secret" || fail "the service account cannot plant the link"
grew() { (($(on 1 stat -c %s "$nlog.planted") > kept_size)); }
# The node service logs on: the lines after the link are the ones that would go through it.
on 1 "$bin/mavocmon-ni" hello >/dev/null 2>&1 || true
wait_for "node 1's service to log after the link" 60 grew || fail "the node service logged nothing after the link"
sleep 2
after=$(stat -c '%a %s %i' "$secret")
progress "  $nlog -> $secret (mode, size, inode): before \"$before\", after \"$after\""
[[ $after == "$before" && $(cat "$secret") == "root only" ]] || fail "the node service wrote through the link to $secret"
progress "  the service went on with the log it had ($kept_size -> $(on 1 stat -c %s "$nlog.planted") bytes)"
as_service 1 sh -c 'rm -f "$1" && mv "$1.planted" "$1"' sh "$nlog"

step "the local account $local_account on node $alice_node reads disks, golds and settings.node"
files=$(find "$svc_home/mavo-orgs" \( -path "*/$demo_user/$demo_desktop/*.IMG" -o -path "*/gold/$gold_name/GUEST*.IMG" \) -type f | sort)
grep -q "/$demo_desktop/USER.IMG$" <<<"$files" && grep -q "/$demo_desktop/\(SNAPSHOT\|DELTA\).IMG$" <<<"$files" &&
  grep -q "/GUEST.IMG$" <<<"$files" || fail "no user disk, layer or gold of $demo_desktop: $files"
while IFS= read -r f; do
  mode=$(stat -c '%a %U' "$f")
  [[ $mode == "600 $svc_user" ]] || fail "${f#"$svc_home"/} is \"$mode\""
  as_local "$alice_node" head -c 1 "$f" >/dev/null 2>"$logs/local-read.err" && fail "$local_account read ${f#"$svc_home"/}"
  progress "  ${f#"$svc_home"/} ($mode): $(tail -n 1 "$logs/local-read.err" | sed 's/^head: //')"
done <<<"$files"
for f in /var/lib/mavo/settings.node "$svc_home/.mavo-local/settings.cluster" "$svc_home/.mavo/settings.global.mc"; do
  mode=$(on "$alice_node" stat -c '%a %U' "$f")
  [[ $mode == "600 $svc_user" ]] || fail "$f is \"$mode\""
  as_local "$alice_node" head -c 1 "$f" >/dev/null 2>"$logs/local-read.err" && fail "$local_account read $f"
  progress "  $f ($mode): $(tail -n 1 "$logs/local-read.err" | sed 's/^head: //')"
done

step "$demo_user's $demo_desktop stopped; its last ticket presented again"
# The only desktop that runs: its runtime is the node's only one.
r=$(runtimes_on "$alice_node")
[[ $r =~ ^[0-9]+$ ]] || fail "runtimes on node $alice_node: \"$r\""
on "$alice_node" "$bin/pelor-shutdown" -a "$r" >"$logs/shutdown.out" 2>&1 || fail "pelor-shutdown -a $r"
stopped() { [[ -z $(desktop_runners "$demo_user" "$demo_desktop" "$n") && -z $(cm_session_node "$demo_user" "$demo_desktop") ]]; }
wait_for "$demo_desktop to be gone" 90 stopped || fail "$demo_desktop did not end"
tickets=$(find "$svc_home/mavo-orgs" -path "*/$demo_user/$demo_desktop/.ticket")
[[ -z $tickets ]] || fail "the stopped desktop's ticket is still there: $tickets"
progress "  the ticket file went with the machine"
blog=/var/log/mavo/1/mavompcd.txt
refusals=$(on 1 grep -c "check ticket failed!error code:" "$blog" || true)
ticket=$old_ticket
if desktop_view 1 "$demo_user" "$demo_desktop" "$run/old-ticket.png" 60 >/dev/null 2>&1; then
  fail "the stopped desktop's last ticket let a viewer in"
fi
refused() { (($(on 1 grep -c "check ticket failed!error code:" "$blog" || true) > refusals)); }
wait_for "node 1's broker to refuse the old ticket" 30 refused || fail "the broker did not refuse the old ticket"
progress "  the viewer: $(tail -n 1 "$logs/viewer-$demo_desktop.out")"
progress "  node 1's broker: $(on 1 grep -o "check ticket failed!error code:.*" "$blog" | tail -n 1)"
sleep 5
[[ -z $(desktop_runners "$demo_user" "$demo_desktop" "$n") ]] || fail "the old ticket started $demo_desktop again"
progress "  $demo_desktop stays stopped"

step "the outsider floods node 1's broker while $demo_user2 starts and views $demo_desktop2"
nsenter -t "$outsider" -n /usr/bin/python3 "$root/tests/system/conn-flood.py" "$(node_addr 1)" 48622 5000 600 \
  >"$logs/flood.out" 2>&1 &
flood=$!
flooding() { on 1 grep -q "refusing connections from $outsider_addr" "$blog"; }
wait_for "the flood to reach its bound at node 1's broker" 60 flooding || fail "the flood never reached the broker's bound"
progress "  node 1's broker: $(on 1 grep -o "refusing connections from $outsider_addr.*" "$blog" | head -n 1)"
t0=$(now_ms)
desktop_start 1 "$demo_user2" "$demo_desktop2"
progress "  $demo_user2's start during the flood took $start_ms ms ($demo_user's before it: see above)"
desktop_view 1 "$demo_user2" "$demo_desktop2" "$run/bob.png" | sed 's/^/         | /'
progress "  $demo_user2 was served $(($(now_ms) - t0)) ms after his start request, the flood still on"
kill -0 "$flood" 2>/dev/null || { show_log "$logs/flood.out"; fail "the flood ended before the viewer was served"; }
kill -TERM "$flood"
wait "$flood" || true
progress "  the outsider: $(tail -n 1 "$logs/flood.out")"

# ---- each user's display: only through the broker, with the desktop's ticket -------------------
# The TCP port of the VNC display of USER's DESKTOP, as its runtime wrote it.
display_port() {
  local f
  f=$(find "$svc_home/mavo-orgs" -path "*/$1/$2/.vncport" | head -n 1)
  [[ -n $f ]] && sed -n 's/^vncport=//p' "$f"
}
# A viewer straight at a display, no broker: a frame is a display opened.
#   display_opened WHERE ADDRESS PORT OUT (WHERE: outsider, or a node's local account "local:I")
display_opened() {
  local where=$1 addr=$2 port=$3 out=$4
  if [[ $where == outsider ]]; then
    nsenter -t "$outsider" -n "$build/fakes/demo-viewer" -rfb "$addr:$port" -password "$vnc_password" \
      -png "$work/stolen.png" -timeout 20 >"$out" 2>&1
  else
    as_local "${where#local:}" "$build/fakes/demo-viewer" -rfb "$addr:$port" -password "$vnc_password" \
      -png /dev/null -timeout 20 >"$out" 2>&1
  fi
}
display_cases() {
  local bob_node bob_port alice_node
  step "$demo_user's $demo_desktop beside $demo_user2's $demo_desktop2: each display only through the broker, for its ticket's holder"
  desktop_start 1 "$demo_user" "$demo_desktop"
  alice_ticket=$ticket
  bob_node=$(desktop_node "$demo_user2" "$demo_desktop2" "$n")
  bob_port=$(display_port "$demo_user2" "$demo_desktop2")
  [[ $bob_node =~ ^[0-9]$ && $bob_port =~ ^[0-9]+$ ]] || fail "$demo_desktop2 runs on \"$bob_node\", its display on \"$bob_port\""
  # From another host (the outsider's namespace) and from a local account on bob's node, with the
  # node's VNC password that every user's viewer is given: no frame of bob's screen.
  if display_opened outsider "$(node_addr "$bob_node")" "$bob_port" "$logs/display-outsider.out"; then
    fail "another host opened $demo_user2's display at $(node_addr "$bob_node"):$bob_port: $(tail -n 1 "$logs/display-outsider.out")"
  fi
  progress "  another host at $(node_addr "$bob_node"):$bob_port with the node's password: $(tail -n 1 "$logs/display-outsider.out")"
  if display_opened "local:$bob_node" 127.0.0.1 "$bob_port" "$logs/display-local.out"; then
    fail "a local account on node $bob_node opened $demo_user2's display: $(tail -n 1 "$logs/display-local.out")"
  fi
  progress "  $local_account on node $bob_node at 127.0.0.1:$bob_port with the node's password: $(tail -n 1 "$logs/display-local.out")"
  # Through the broker with alice's ticket, or none, for bob's desktop: refused.
  local refusals out="$logs/display-broker.out"
  refusals=$(on 1 grep -c "check ticket failed!error code:\|no ticket in mavompc" "$blog" || true)
  for t in "$alice_ticket" ""; do
    if "$build/fakes/demo-viewer" -connect "$(node_addr 1):48622" -user "$demo_user2" -desktop "$demo_desktop2" \
         -ticket "$t" -password "$vnc_password" -png "$work/stolen.png" -timeout 30 >"$out" 2>&1; then
      fail "the broker showed $demo_user2's desktop to a viewer with ${t:+$demo_user\'s ticket}${t:-no ticket}"
    fi
  done
  broker_refused() { (($(on 1 grep -c "check ticket failed!error code:\|no ticket in mavompc" "$blog" || true) >= refusals + 2)); }
  wait_for "node 1's broker to refuse both" 30 broker_refused || fail "the broker did not refuse $demo_user's ticket and no ticket"
  progress "  through node 1's broker with $demo_user's ticket and with none: refused ($(on 1 grep -o "no ticket in mavompc\|check ticket failed!error code:.*" "$blog" | tail -n 2 | tr '\n' ';'))"
  # Alice's own viewer through the broker: her own screen, her own marker, not bob's.
  desktop_own_screen 1 "$demo_user" "$demo_desktop" "$demo_user2" "$demo_desktop2" "$n" "$run"
}

# ---- 2000 header-less connections from 20 hosts beside a viewer ------------------------------
# Alice's start (her desktop runs) and her first frame, unloaded and then under the flood: each
# within twice its unloaded time (and a second of this shared machine's jitter).
broker_flood_cases() {
  local addrs=() a start0 frame0 start1 frame1 flood
  step "20 hosts hold 2000 header-less connections at node 1's broker while $demo_user starts and views $demo_desktop"
  for a in $(seq 100 119); do
    nsenter -t "$outsider" -n ip addr add "$net_prefix.$a/24" dev eth0
    addrs+=("$net_prefix.$a")
  done
  frame_ms() { sed -n 's/^first frame after \([0-9]*\) ms.*/\1/p' "$logs/viewer-$demo_desktop.out" | tail -n 1; }
  desktop_start 1 "$demo_user" "$demo_desktop"
  start0=$start_ms
  desktop_view 1 "$demo_user" "$demo_desktop" "$run/alice-unloaded.png" >/dev/null || fail "no frame of $demo_desktop"
  frame0=$(frame_ms)
  nsenter -t "$outsider" -n /usr/bin/python3 "$root/tests/system/addr-flood.py" "$(node_addr 1)" 48622 100 600 "${addrs[@]}" \
    >"$logs/addr-flood.out" 2>&1 &
  flood=$!
  # Held: 500 of the hosts' connections established at the broker at once.
  held_from_hosts() {
    on 1 ss -Htn state established "( sport = :48622 )" |
      awk '{ split($4, a, ":"); split(a[1], o, "."); if (o[4] >= 100 && o[4] <= 119) n++ } END { print n + 0 }'
  }
  holding() { (($(held_from_hosts) >= 500)); }
  wait_for "the hosts to hold their connections at node 1's broker" 60 holding || fail "the broker held $(held_from_hosts) of the hosts' connections"
  desktop_start 1 "$demo_user" "$demo_desktop"
  start1=$start_ms
  desktop_view 1 "$demo_user" "$demo_desktop" "$run/alice-flood.png" >/dev/null || fail "no frame of $demo_desktop under the flood"
  frame1=$(frame_ms)
  kill -0 "$flood" 2>/dev/null || { show_log "$logs/addr-flood.out"; fail "the flood ended before the viewer was served"; }
  kill -TERM "$flood"
  wait "$flood" || true
  progress "  $demo_user's start: $start0 ms unloaded, $start1 ms under the flood; her first frame: $frame0 ms, $frame1 ms"
  progress "  the hosts: $(tail -n 1 "$logs/addr-flood.out")"
  progress "  node 1's broker: $(on 1 grep -o "closed connections without a header: .*" "$blog" | tail -n 1)"
  ((start1 <= 2 * start0 + 1000)) || fail "$demo_user's start took $start1 ms under the flood, $start0 ms without"
  ((frame1 <= 2 * frame0 + 1000)) || fail "$demo_user's first frame came after $frame1 ms under the flood, $frame0 ms without"
}

# ---- the administration tools run by a local account ----------------------------------------
local_tool_cases() {
  local out="$logs/local-tool.out" rc line
  step "the local account $local_account on node 1 runs the administration tools"
  while IFS='|' read -r name args; do
    rc=0
    # shellcheck disable=SC2086
    (cd / && as_local 1 "$bin/$name" $args) >"$out" 2>&1 </dev/null || rc=$?
    line=$(tail -n 1 "$out")
    [[ $rc == 23 && $line == "$name: permission denied: only root or the service account may run this program" ]] ||
      { show_log "$out"; fail "$name as $local_account: status $rc, \"$line\""; }
    ! grep -q "must be defined\|^#[0-9]" "$out" || { show_log "$out"; fail "$name as $local_account: a stack"; }
    progress "  $name $args: status $rc, \"$line\""
  done <<EOT
mavo-util|role
mavompc-start|-P 5 -u $demo_user -c $demo_desktop
pelor-sessions|
mavo-img|--operation delete -u $demo_user -d ../../$demo_desktop
EOT
}

display_cases
broker_flood_cases
local_tool_cases

step "the outsider holds 5000 links on node 1's node link (the cluster master's), then lets them go"
master_pid() {
  local p
  for p in $(node_processes 1); do
    [[ $(readlink "/proc/$p/exe" 2>/dev/null) == */mavocmd ]] && echo "$p"
  done
  return 0
}
cm_pid=$(master_pid)
[[ $cm_pid =~ ^[0-9]+$ ]] || fail "node 1's cluster master: \"$cm_pid\""
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$cm_pid/status"; }
links() { on 1 ss -Htn state established "( sport = :48616 )" src "$(node_addr 1)" dst "$outsider_addr" | wc -l; }
rss_before=$(rss_kb)
nsenter -t "$outsider" -n /usr/bin/python3 "$root/tests/system/conn-flood.py" "$(node_addr 1)" 48616 5000 600 \
  >"$logs/link-flood.out" 2>&1 &
flood=$!
held() { (($(links) >= 4900)); }
wait_for "the master to hold the outsider's links" 90 held || fail "the master held $(links) of the outsider's links"
rss_during=$(rss_kb)
kill -TERM "$flood"
wait "$flood" || true
progress "  the outsider: $(tail -n 1 "$logs/link-flood.out")"
gone() { (($(links) == 0)); }
wait_for "the outsider's links to end at the master" 60 gone || fail "$(links) of the outsider's links are left"
# What the links held goes back: the master comes within 3 MB of its figure before. What stays
# is the io context's record of each socket (192 bytes each: about 1 MB) and a few pages of
# heap; a heap that kept the links' pages kept 7 MB, whatever the links held at their peak.
keep_kb=3072
# Within the margin and no longer going down (the figure printed is where it settles).
back() {
  local earlier
  earlier=$(rss_kb) && sleep 1 && rss_after=$(rss_kb) && ((rss_after >= earlier && rss_after - rss_before <= keep_kb))
}
rss_after=
wait_for "the master to give the links' memory back" 60 back || true
[[ $rss_after =~ ^[0-9]+$ ]] || fail "node 1's cluster master ($cm_pid) has gone"
mb() { printf '%d.%d MB' $(($1 / 1024)) $(($1 % 1024 * 10 / 1024)); }
progress "  the master's resident memory: $(mb "$rss_before") before, $(mb "$rss_during") with 5000 links, $(mb "$rss_after") after"
progress "    the master: $(on 1 grep -o "node-link connections ended.*" "$mlog" | tail -n 1)"
((rss_after - rss_before <= keep_kb)) ||
  fail "the master kept $(mb $((rss_after - rss_before))) more than before the links (at most $(mb $keep_kb))"
kill "$outsider" 2>/dev/null || true

step "the hostile road: every attempt refused"

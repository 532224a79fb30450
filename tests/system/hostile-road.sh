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
#   - bob's SPICE display: the local account on its node, at its port with no password or the
#     node's VNC password, is refused; bob's own viewer (spicy-screenshot through the product's
#     client relay mavompc-client, his ticket in each channel's header, no password) gets his
#     screen through the broker;
#   - 20 hosts hold 2000 header-less connections at a broker: alice's start and first frame
#     within twice their unloaded times;
#   - the local account runs mavo-util, mavompc-start, pelor-sessions and mavo-img: each refuses
#     in one line with its status;
#   - the local account on node 2 registers on the master's node link as node 2, from node 2's
#     own address with node 2's uuid, and asks for alice's password, sets it and has bob's
#     desktop reverted: the link is closed at accept (not from a privileged source port, so not
#     the node service's), nothing is read or done;
#   - root on node 2 registers from node 2's address with node 1's uuid: refused with a line
#     naming both addresses, node 1 (the master's own node) stays with bob's session listed;
#   - 22000 slow connections on the master's node link from four sources (the outsider's two
#     addresses, the local accounts on node 2 and, through the loopback, on node 1): the
#     master's descriptors stay within the loopback's bound, both nodes stay online in its
#     view, its log gets a few lines, and its resident memory ends within 3 MB of its figure
#     before.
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
  # Refused at registration, or at accept, before the peer's first byte is read (a line for the
  # first of a source in a period, then one count per period).
  local refusal="new_server from $from .*refused|node link: refused (the connection|[0-9]+ more connections) from $from "
  before=$(on 1 grep -cE "$refusal" "$mlog" || true)
  if [[ $who == outsider ]]; then
    out=$(nsenter -t "$outsider" -n /usr/bin/python3 "$root/tests/system/node-link-peer.py" "$host" 48616 "$pubaddr" \
      "$demo_user2" "$demo_desktop2" $gw)
  else
    # On standard input: the account may not be able to read the checkout.
    out=$(as_local 1 /usr/bin/python3 - "$host" 48616 "$pubaddr" "$demo_user2" "$demo_desktop2" <"$root/tests/system/node-link-peer.py")
  fi
  [[ $out != *ticket* ]] || fail "$what: the master answered with a ticket: $out"
  refused() { (($(on 1 grep -cE "$refusal" "$mlog" || true) > before)); }
  wait_for "the master to refuse $what" 30 refused || fail "$what: the master did not refuse it ($out)"
  progress "  $what: the peer saw \"$out\""
  progress "    the master: $(on 1 grep -oE "($refusal).*" "$mlog" | tail -n 1)"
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

# ---- each user's SPICE display: only through the broker, for its ticket's holder ---------------
# The TCP port of the SPICE display of USER's DESKTOP on node i: the listener that its QEMU's
# side holds as descriptor 8 (the runtime closes its own copy once QEMU runs).
spice_port() {
  local user=$1 desktop=$2 i=$3 p link ino=""
  for p in /proc/[0-9]*; do
    tr '\0' '\n' 2>/dev/null <"$p/cmdline" | grep -qF -- "unix:/var/run/mavo/users/$user/$desktop/qmp.socket" || continue
    link=$(readlink "$p/fd/8" 2>/dev/null) || continue
    [[ $link =~ ^socket:\[([0-9]+)\]$ ]] && { ino=${BASH_REMATCH[1]}; break; }
  done
  [[ -n $ino ]] || return 1
  on "$i" ss -Hltne | awk -v ino="ino:$ino" '{ for (f = 1; f <= NF; f++) if ($f == ino) { n = split($4, a, ":"); print a[n]; exit } }'
}
# A SPICE client's screenshot (PPM) of 127.0.0.1:PORT into OUT, as the local account on node i or
# from the outsider's host ("outsider"); more of spicy-screenshot's options follow. True when a
# frame came.
#   spice_shot WHERE PORT OUT [OPTIONS...]   (WHERE: "local:I" or outsider)
spice_shot() {
  local where=$1 port=$2 out=$3 dir i; shift 3
  rm -f "$out"
  if [[ $where == outsider ]]; then
    nsenter -t "$outsider" -n timeout 60 spicy-screenshot -h 127.0.0.1 -p "$port" -o "$out" "$@" >"$out.log" 2>&1 || true
  else
    # The account writes where it may: a directory of its own on its node.
    i=${where#local:}
    dir=$(on "$i" mktemp -d)
    on "$i" chown "$local_account" "$dir"
    as_local "$i" timeout 60 spicy-screenshot -h 127.0.0.1 -p "$port" -o "$dir/shot.ppm" "$@" >"$out.log" 2>&1 || true
    on "$i" cat "$dir/shot.ppm" >"$out" 2>/dev/null || true
    on "$i" rm -rf "$dir"
  fi
  [[ $(head -c 2 "$out" 2>/dev/null) == P6 ]]
}
spice_display_cases() {
  local bob_node bob_alice port relay ppm own other
  step "$demo_user2's SPICE display: refused to $local_account on its node, shown to his own viewer through the broker"
  desktop_start 1 "$demo_user2" "$demo_desktop2"
  local bob_ticket=$ticket
  bob_node=$(desktop_node "$demo_user2" "$demo_desktop2" "$n")
  port=$(spice_port "$demo_user2" "$demo_desktop2" "$bob_node") || true
  [[ $bob_node =~ ^[0-9]$ && $port =~ ^[0-9]+$ ]] || fail "$demo_desktop2 runs on \"$bob_node\", its SPICE display on \"$port\""
  # The local account on bob's node, straight at his display's port: with no password, and with
  # the node's VNC password that every user's viewer is given.
  local pw label
  for pw in "" "$vnc_password"; do
    label=$([[ -n $pw ]] && echo "with the node's VNC password" || echo "with no password")
    if spice_shot "local:$bob_node" "$port" "$work/spice-stolen.ppm" ${pw:+-w "$pw"}; then
      fail "$local_account on node $bob_node opened $demo_user2's SPICE display at 127.0.0.1:$port $label"
    fi
    progress "  $local_account on node $bob_node at 127.0.0.1:$port $label: $(grep -v '^$' "$work/spice-stolen.ppm.log" | tail -n 1)"
  done
  # Bob's own viewer on another host: the product's client relay carries each of its SPICE
  # channels to node 1's broker behind a header with his ticket; the viewer gives no password.
  nsenter -t "$outsider" -n "$build/src/relay/mavompc-client" -P 2 -p 5555 --usbport 6666 -u "$demo_user2" \
    -c "$demo_desktop2" -s "$(node_addr 1)" -w "$bob_ticket" >"$logs/mpc-client.out" 2>&1 &
  relay=$!
  relay_listens() { nsenter -t "$outsider" -n ss -Hltn "( sport = :5555 )" | grep -q .; }
  wait_for "bob's client relay to listen" 30 relay_listens || { show_log "$logs/mpc-client.out"; fail "the client relay does not listen"; }
  ppm=$work/spice-bob.ppm
  spice_shot outsider 5555 "$ppm" || { show_log "$ppm.log"; fail "$demo_user2's own SPICE viewer through the broker got no frame"; }
  kill -TERM "$relay"
  wait "$relay" || true
  progress "  $demo_user2's viewer through node 1's broker: $(grep -v '^$' "$ppm.log" | tail -n 1) ($(on 1 grep -o "SPICE link: .*" "$blog" | tail -n 1))"
  # The frame is bob's screen: his QEMU's own display, not alice's (the marker lines differ).
  own=$(desktop_node "$demo_user2" "$demo_desktop2" "$n")
  bob_alice=$(desktop_node "$demo_user" "$demo_desktop" "$n")
  on "$own" "$build/fakes/demo-viewer" -unix "/var/run/mavo/users/$demo_user2/$demo_desktop2/vnc.socket" \
    -png "$work/spice-bob-own.png" -compare "$ppm" -tolerance 0.05 >"$logs/spice-own.out" 2>&1 ||
    { show_log "$logs/spice-own.out"; fail "$demo_user2's SPICE frame is not his QEMU's display"; }
  other=0
  on "$bob_alice" "$build/fakes/demo-viewer" -unix "/var/run/mavo/users/$demo_user/$demo_desktop/vnc.socket" \
    -png "$work/spice-alice-own.png" -compare "$ppm" -tolerance 0.05 >"$logs/spice-other.out" 2>&1 || other=$?
  [[ $other == 3 ]] || { show_log "$logs/spice-other.out"; fail "$demo_user2's SPICE frame is $demo_user's screen too"; }
  progress "    against his own QEMU's display: $(tail -n 1 "$logs/spice-own.out"); against $demo_user's: $(tail -n 1 "$logs/spice-other.out")"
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
spice_display_cases
broker_flood_cases
local_tool_cases

# ---- the node link: only a node's own service is that node, a uuid evicts nobody ----------
cm_count() { on 1 grep -cE -- "$1" "$mlog" || true; }
# The master's own summary of the cluster: "servers: N (M online)  sessions: S".
cm_summary() { cm_status 1 2>/dev/null | grep -oE "servers: [0-9]+ \([0-9]+ online\)  sessions: [0-9]+"; }
# bob's desktop runs, and the master lists it on the node it runs on.
bob_listed() {
  local at
  at=$(cm_desktop_node 1 "$demo_user2" "$demo_desktop2")
  [[ -n $at && $at == "$(desktop_node "$demo_user2" "$demo_desktop2" "$n")" ]]
}
bob_listed || fail "$demo_user2's $demo_desktop2 is not listed where it runs before the node-link cases"
bob_node=$(desktop_node "$demo_user2" "$demo_desktop2" "$n")

# A local account of node 2 connects to the master from node 2's own (admitted) address and
# registers with node 2's uuid, then asks for alice's stored password, sets its own and has bob's
# desktop reverted. Only a process that can bind a privileged port is the node's service: the
# master closes the link at accept, before it reads the registration.
node_link_local_account_as_node() {
  local addr2 out i
  addr2=$(node_addr 2)
  step "the local account $local_account on node 2 registers as node 2 from node 2's address"
  # What the master logs when the peer gets through, each counted before.
  local got=("password set for $demo_user on " "password retrieved for $demo_user on "
    "revert desktop: send abort to $demo_user2:" "demo-node-2 with ip $addr2 has reconnected")
  local was=()
  for i in "${!got[@]}"; do was[i]=$(cm_count "${got[i]}"); done
  local refusal="node link: refused the connection from $addr2 port [0-9]+ at accept: not from a privileged source port"
  local refusals
  refusals=$(cm_count "$refusal")
  out=$(as_local 2 /usr/bin/python3 - "$(node_addr 1)" 48616 "$addr2" "$demo_user2" "$demo_desktop2" \
    uuid=demo-node-2 password-of="$demo_user" <"$root/tests/system/node-link-peer.py")
  progress "  the peer saw \"$out\""
  [[ $out != *"with a password"* ]] || fail "the local account read $demo_user's password: $out"
  for i in "${!got[@]}"; do
    (($(cm_count "${got[i]}") == was[i])) ||
      fail "the local account got through: the master logged \"$(on 1 grep -oE "${got[i]}.*" "$mlog" | tail -n 1)\""
  done
  refused() { (($(cm_count "$refusal") > refusals)); }
  wait_for "the master to refuse the local account's link" 20 refused || fail "the master did not refuse the local account's link"
  progress "  the master: $(on 1 grep -oE "node link: refused the connection from $addr2 .*" "$mlog" | tail -n 1)"
  bob_listed || fail "$demo_user2's $demo_desktop2 is no longer listed where it runs"
  progress "  $demo_user2's $demo_desktop2 runs on node $bob_node, listed there; the master: $(cm_summary)"
}
node_link_local_account_as_node

# Root on node 2 (a clone of node 1, say) registers from node 2's address with node 1's uuid: the
# registration is refused with a line that names both addresses, and node 1, the master's own
# node, stays with its sessions (it was dropped, 0 sessions listed for a minute).
node_link_duplicate_uuid() {
  local addr1 addr2 dropped replaced out line
  addr1=$(node_addr 1)
  addr2=$(node_addr 2)
  step "root on node 2 registers from node 2's address with node 1's uuid"
  dropped=$(cm_count "disconnecting [0-9]+#$addr1 conn id")
  replaced=$(cm_count "with ip $addr2 has reconnected")
  line="new_server from $addr2 for $addr2 refused: uuid demo-node-1 is [0-9]+#$addr1's, whose link from 127.0.0.1 is open"
  out=$(on 2 /usr/bin/python3 - "$addr1" 48616 "$addr2" "$demo_user2" "$demo_desktop2" uuid=demo-node-1 privileged \
    <"$root/tests/system/node-link-peer.py")
  progress "  the peer saw \"$out\""
  refused() { (($(cm_count "$line") > 0)); }
  wait_for "the master to refuse the duplicate uuid" 20 refused || fail "the master did not refuse the duplicate uuid"
  progress "  the master: $(on 1 grep -oE "new_server from $addr2 for $addr2 refused.*" "$mlog" | tail -n 1)"
  (($(cm_count "disconnecting [0-9]+#$addr1 conn id") == dropped)) || fail "the master dropped its own node $addr1"
  (($(cm_count "with ip $addr2 has reconnected") == replaced)) || fail "the peer took node 2's place"
  [[ $(cm_summary) == "servers: 2 (2 online)  sessions: "[1-9]* ]] || fail "the master lists \"$(cm_summary)\""
  bob_listed || fail "$demo_user2's $demo_desktop2 is no longer listed where it runs"
  progress "  both nodes stay, $demo_user2's $demo_desktop2 listed on node $bob_node; the master: $(cm_summary)"
}
node_link_duplicate_uuid

# Slow connections on the master's node link from four sources at once: the outsider from two
# addresses of its own (not admitted), the local account on node 2 from node 2's admitted address
# (from ordinary ports) and the local account on node 1 through the loopback, where the master's
# own node service connects. Each is closed at accept, unread, or held within the bound per
# source: the master keeps its descriptors, its memory and both nodes, and logs its refusals in
# a few lines. (It held them all: 20000 descriptors filled, "Too many open files", 204 MB, node 2
# out of its view for about 30 s, 6000 log lines.) The window outlasts the time a connection may
# take to register (MAVOCMD_REGISTER_TIMEOUT, 30 s), so the loopback's held ones are replaced.
node_link_flood() {
  local addr1 addr2 per=5500 window=40 p fds_before fds_most=0 rss_before rss_during rss_after lines_before lines out
  local lost=0 seen="" sum files_before flood_pids=()
  addr1=$(node_addr 1)
  addr2=$(node_addr 2)
  step "$((4 * per)) slow connections on node 1's node link from four sources, both nodes reporting"
  for p in $(node_processes 1); do
    [[ $(readlink "/proc/$p/exe" 2>/dev/null) == */mavocmd ]] && cm_pid=$p
  done
  [[ ${cm_pid:-} =~ ^[0-9]+$ ]] || fail "node 1's cluster master: \"${cm_pid:-}\""
  fds() { find "/proc/$cm_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
  log_lines() { on 1 awk 'END { print NR }' "$mlog"; }
  rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$cm_pid/status"; }
  outsider_addr2=$net_prefix.98
  nsenter -t "$outsider" -n ip addr add "$outsider_addr2/24" dev eth0
  fds_before=$(fds)
  rss_before=$(rss_kb)
  rss_during=$rss_before
  lines_before=$(log_lines)
  files_before=$(cm_count "Too many open files")
  nsenter -t "$outsider" -n /usr/bin/python3 "$root/tests/system/conn-flood.py" "$addr1" 48616 $per 600 \
    >"$logs/link-flood-out1.out" 2>&1 &
  flood_pids+=($!)
  nsenter -t "$outsider" -n /usr/bin/python3 "$root/tests/system/conn-flood.py" "$addr1" 48616 $per 600 "$outsider_addr2" \
    >"$logs/link-flood-out2.out" 2>&1 &
  flood_pids+=($!)
  local sources="($outsider_addr|$outsider_addr2|$addr2|127\.0\.0\.1)" refusals
  refusals=$(cm_count "node link: refused (the connection|[0-9]+ more connections) from $sources ")
  nsenter -t "${holder[2]}" -m -n -u -- setpriv --reuid="$local_account" --regid=nogroup --clear-groups \
    /usr/bin/python3 - "$addr1" 48616 $per 600 <"$root/tests/system/conn-flood.py" >"$logs/link-flood-node2.out" 2>&1 &
  flood_pids+=($!)
  nsenter -t "${holder[1]}" -m -n -u -- setpriv --reuid="$local_account" --regid=nogroup --clear-groups \
    /usr/bin/python3 - 127.0.0.1 48616 $per 600 <"$root/tests/system/conn-flood.py" >"$logs/link-flood-lo.out" 2>&1 &
  flood_pids+=($!)
  # Refusals logged, or (a master that holds them all) its descriptors past the bound below.
  reached() { (($(cm_count "node link: refused (the connection|[0-9]+ more connections) from $sources ") > refusals || $(fds) - fds_before > 64)); }
  wait_for "the flood to reach the master" 60 reached || fail "the flood never reached the master's node link"
  # Over the window: the master's descriptors at their most, its memory, and its own view of the
  # cluster every second.
  local end=$((SECONDS + window)) f r
  while ((SECONDS < end)); do
    f=$(fds)
    ((f > fds_most)) && fds_most=$f
    r=$(rss_kb)
    ((r > rss_during)) && rss_during=$r
    sum=$(on 1 timeout 10 "$bin/mavocmon-ni" hello 2>/dev/null | grep -oE "servers: [0-9]+ \([0-9]+ online\)" || true)
    [[ $sum == "servers: 2 (2 online)" ]] || { lost=$((lost + 1)); seen+=" [${sum:-no answer}]"; }
    sleep 1
  done
  for p in "${flood_pids[@]}"; do
    kill -0 "$p" 2>/dev/null || fail "a flood ended early: $(cat "$logs"/link-flood-*.out)"
  done
  kill -TERM "${flood_pids[@]}"
  wait "${flood_pids[@]}" || true
  for out in out1 out2 node2 lo; do progress "  the flood ($out): $(tail -n 1 "$logs/link-flood-$out.out")"; done
  lines=$(($(log_lines) - lines_before))
  mb() { printf '%d.%d MB' $(($1 / 1024)) $(($1 % 1024 * 10 / 1024)); }
  progress "  the master's descriptors: $fds_before before, at most $fds_most during; $lines log lines"
  { on 1 grep -oE "node link: refused [0-9]+ more connections from .*" "$mlog" || true; } | tail -n 4 | sed 's/^/    the master: /'
  ((lost == 0)) || fail "the master's view of the cluster during the flood:$seen"
  (($(cm_count "Too many open files") == files_before)) || fail "the master ran out of descriptors"
  # The loopback's bound (16 connections from ordinary ports) and the few being closed at accept.
  ((fds_most - fds_before <= 64)) || fail "the master's descriptors grew by $((fds_most - fds_before)) (at most 64)"
  ((lines <= 400)) || fail "the flood cost $lines lines of the master's log"
  # What the links held goes back: the master comes within 3 MB of its figure before.
  keep_kb=3072
  back() {
    local earlier
    earlier=$(rss_kb) && sleep 1 && rss_after=$(rss_kb) && ((rss_after >= earlier && rss_after - rss_before <= keep_kb))
  }
  rss_after=
  wait_for "the master's memory to settle" 60 back || true
  [[ $rss_after =~ ^[0-9]+$ ]] || fail "node 1's cluster master ($cm_pid) has gone"
  progress "  the master's resident memory: $(mb "$rss_before") before, $(mb "$rss_during") at most during, $(mb "$rss_after") after"
  ((rss_after - rss_before <= keep_kb)) ||
    fail "the master kept $(mb $((rss_after - rss_before))) more than before the flood (at most $(mb $keep_kb))"
  [[ $(cm_summary) == "servers: 2 (2 online)  sessions: "[1-9]* ]] || fail "after the flood the master lists \"$(cm_summary)\""
  bob_listed || fail "$demo_user2's $demo_desktop2 is no longer listed where it runs"
  progress "  both nodes online throughout; the master: $(cm_summary)"
}
node_link_flood
kill "$outsider" 2>/dev/null || true

step "the hostile road: every attempt refused"

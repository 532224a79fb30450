#!/usr/bin/env bash
# The image roads with the real programs, in the demo's sandbox and on the demo's cluster code
# (scripts/demo-cluster.sh, scripts/demo-images.sh):
#   branch   a data centre (one node: its node service, cluster master, mavosmartd and the
#            peer-to-peer distributor seeding through the real opentracker) and a branch cluster
#            in its own namespaces and on its own network (one node: its node service, cluster
#            master and mavobranchd, linked to the data centre's image server). A gold checked
#            in at the data centre while everything runs reaches the branch by the branch's
#            update cycle, and a desktop on the branch boots from it: a viewer's first frame
#            through the branch's broker. Prints the gold's time from check-in to bootable at
#            the branch beside rsync of the same bytes over the same link. Later versions
#            (across two 128 MiB ranges, under kills, under a 30-s link cut beside rsync uncut
#            and under the same cut), over a link of 100 Mbit/s behind a wire of 25 ms each way
#            (vde_switch and wirefilter), are sampled every 0.5 s for a layer missing from the
#            version in service, and print the bytes the branch received for each. A fifth
#            version whose layer's first bytes changed after its check-in is refused by two
#            cycles (the fourth stays in service, the console is told) and put in service by
#            the cycle after the data centre's bytes are right again.
# The data centre's sync interval (the branch's update period) is its shortest, one minute.
#
# usage: tests/support/sandbox.sh bash tests/system/image-roads.sh ROAD WORKDIR
#          runs one road; its files and logs go to WORKDIR. The build and the test guest are
#          those of tests/system/cluster-roads.sh --prepare.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/demo-lib.sh
source "$root/scripts/demo-lib.sh"
started=$SECONDS
progress() { printf '[%4ds] %s\n' $((SECONDS - started)) "$*"; }

road=${1:?usage: image-roads.sh ROAD WORKDIR}
work=${2:?usage: image-roads.sh ROAD WORKDIR}
guest_dir=$(tail -n 1 "$run/guest.dir" 2>/dev/null || true)
[[ -f "$guest_dir/GUEST.IMG" ]] || { echo "image-roads: no test guest; run tests/system/cluster-roads.sh --prepare" >&2; exit 1; }
road_workdir "$work"
cluster_me="image-roads $road"
# The branch's update period is the data centre's sync interval, in minutes.
cluster_settings_extra='MAVO_BRANCH_SYNC_INTERVAL="1"
'
branch_prefix=10.87.0
branch_uuid=branch-1
branch_password=br-Road-4x
cluster_extra_sans="IP:$branch_prefix.1,IP:$branch_prefix.11"
# shellcheck source=scripts/demo-cluster.sh
source "$root/scripts/demo-cluster.sh"
# shellcheck source=scripts/demo-images.sh
source "$root/scripts/demo-images.sh"

case $road in
  branch) ;;
  *) echo "image-roads: unknown road $road" >&2; exit 2 ;;
esac

# A private /tmp: nothing the programs leave there outlives the road. A checkout or work tree
# under /tmp stays reachable.
"$root/tests/support/private-tmp.sh" "$root" "$work"
collect() {
  cluster_collect_logs
  [[ -z "${site_holder[branch]:-}" ]] || at_site branch cluster_collect_logs || true
}
trap collect EXIT

user=$demo_user desktop=$demo_desktop
dc_addr=$(node_addr 1)

step "the data centre: node 1 with its cluster master, mavosmartd and the distributor"
cluster_roles=("" CM_VDI)
cluster_install 1
images_trust_ca
cluster_nodes 1
cluster_settings 1
images_console
# The operator's console account, which the branch logs in with.
cluster_account admin "$branch_password"
images_tracker 1
cluster_start_services 1
# The image server's logins ask the cluster master about the user's organisation: the master
# is active before the branch logs in.
cluster_promote 1 1
images_dc_start 1
progress "  mavosmartd serves on $dc_addr:$smart_port; the distributor seeds through its tracker on port $tracker_port"
# A torrent that lands in the data centre's torrent store (as a check-in leaves one) is served
# by the tracker: a probe of one piece, removed again.
probe=$svc_home/torrent/road-probe/1_probe.torrent
[[ -d $svc_home/torrent ]] || install -d -o "$svc_user" -g "$svc_user" "$svc_home/torrent"
install -d -o "$svc_user" -g "$svc_user" "${probe%/*}"
python3 -c 'import hashlib, sys
data = b"road probe\n" * 100
info = b"d6:lengthi%de4:name5:probe12:piece lengthi16384e6:pieces20:%se" % (len(data), hashlib.sha1(data).digest())
url = sys.argv[1].encode()
sys.stdout.buffer.write(b"d8:announce%d:%s4:info%se" % (len(url), url, info))' "http://$dc_addr:$tracker_port/announce" > "$probe"
chown "$svc_user:" "$probe"
wait_for "the tracker to serve a new torrent" 30 tracker_serves 1 "$probe" || fail "the tracker does not serve the store's torrents"
rm -r "${probe%/*}"
progress "  a torrent put into the data centre's store is served by its tracker"
# The console gives the branch its golds: none yet.
images_dc_branch "$branch_uuid"

step "the branch $branch_uuid: its own storage and network ($branch_prefix.0/24), linked to $dc_addr"
site_start branch "$branch_prefix" "$branch_uuid"
branch_up() {
  cluster_nodes 1
  cluster_settings 1
  images_console
  # Linked first with a wrong password, which the operator then corrects (branch_wrong_password).
  images_branch_link "$1" admin "$2-typo"
  cluster_start_services 1
  cluster_promote 1 1
  branch_wrong_password "$@"
  synced() { on 1 grep -q "Next update: " /var/log/mavo/1/mavobranchd.txt; }
  wait_for "the branch's first update cycle" 120 synced ||
    { on 1 sh -c 'tail -n 30 /var/log/mavo/1/mavobranchd.txt' >&2 || true; fail "mavobranchd did not finish its first cycle"; }
  progress "  $(on 1 grep -o 'update period: [0-9]* seconds' /var/log/mavo/1/mavobranchd.txt | tail -n 1)"
}
# The branch's first login, with a wrong password, is refused: the branch says so, the data
# centre's image server logged the console's refusal, and the branch was given nothing (no
# session: no notice of it reached the data centre's console, and no update cycle ran). Then
# the operator links it with the right password and has it try again at once (SIGUSR2).
#   branch_wrong_password DC-ADDR PASSWORD DC-IMAGE-SERVER-LOG DC-CONSOLE-RECORDS (in the site)
branch_wrong_password() {
  local dc=$1 password=$2 dc_log=$3 dc_records=$4 blog=/var/log/mavo/1/mavobranchd.txt pid p
  refused() { on 1 grep -q "Connection to $dc failed authorization" "$blog"; }
  wait_for "the branch's refused login" 120 refused ||
    { on 1 tail -n 30 "$blog" >&2 || true; fail "the branch's wrong password was not refused"; }
  progress "  a wrong password: $(on 1 grep -o "Connection to $dc failed authorization" "$blog" | head -n 1)"
  grep -q "authentication of admin failed: 101" "$dc_log" ||
    { tail -n 30 "$dc_log" >&2; fail "the data centre's image server did not log the console's refusal"; }
  progress "  the data centre's image server: $(grep -o "authentication of admin failed: 101" "$dc_log" | head -n 1)"
  ! grep -q "authenticated admin," "$dc_log" || fail "the data centre's image server let the wrong password in"
  ! on 1 grep -qE "Main connection to|Next update: |Will download" "$blog" ||
    { on 1 tail -n 30 "$blog" >&2; fail "the branch went on after a refused login"; }
  ! grep -lq "notifyBranchConnect" "$dc_records"/*.req 2>/dev/null ||
    fail "the data centre's console heard of the refused branch"
  progress "  nothing was given: no session at the data centre, no update cycle at the branch"
  images_branch_link "$dc" admin "$password"
  for p in /proc/[0-9]*; do
    [[ $(cat "$p/comm" 2>/dev/null) == mavobranchd && $(node_of "${p#/proc/}") == 1 ]] || continue
    [[ $(cat "/proc/$(awk '/^PPid:/ { print $2 }' "$p/status" 2>/dev/null)/comm" 2>/dev/null) == mavobranchd ]] && continue
    pid=${p#/proc/}
  done
  [[ -n ${pid:-} ]] || fail "no mavobranchd on the branch"
  # The branch reads its link again after each refused login: a cycle that began before it read
  # the corrected one is refused once more, and the next one logs in.
  local seen tries=0
  connected() { on 1 grep -q "Main connection to $dc established" "$blog"; }
  failures() { on 1 grep -c "Connection to $dc failed authorization" "$blog" || true; }
  again() { connected || (($(failures) > seen)); }
  until connected; do
    ((tries++ < 3)) || fail "the branch's right password was refused"
    seen=$(failures)
    kill -USR2 "$pid"
    wait_for "the branch's login with the right password" 120 again ||
      { on 1 tail -n 30 "$blog" >&2; fail "the branch did not log in again"; }
  done
}
export -f branch_up branch_wrong_password
at_site branch branch_up "$dc_addr" "$branch_password" "/proc/${holder[1]}/root/var/log/mavo/1/mavosmartd.txt" \
  "$logs/console-node1"
grep -lq "notifyBranchConnect" "$logs/console-node1"/*.req || fail "the branch's login with the right password reached no console"
# Each site has a console of its own: the branch's set-up left the data centre's as it was.
[[ -s $console/accounts && -f $console/mc/rest/app/getMasterAdmin.reply ]] || fail "the data centre's console lost its files"

# The branch's files, read from outside its site.
branch_file() { echo "/proc/${site_holder[branch]}/root$1"; }
branch_log() { cat "$(site_node_path branch 1 /var/log/mavo/1/mavobranchd.txt)" 2>/dev/null; }
gold_dir=$svc_home/mavo-orgs/org-0/gold/$gold_name

step "the operator checks the gold \"$gold_name\" in at the data centre while everything runs"
# The console's identifier of the image, which the branch asks the console about before it puts
# the gold into service.
gold_settings_extra="MAVO_SESSION_UUID=\"$(cat /proc/sys/kernel/random/uuid)\"
"
cluster_gold 1
t_checkin=$(now_ms)
# The console gives it to the branch's desktops.
images_dc_branch "$branch_uuid" "$gold_name"
progress "  checked in: $(cd "$gold_dir" && ls | tr '\n' ' ')"

step "the branch's update cycle brings the gold"
fetching=""
# The gold is in place once a cycle that fetched it has completed it (no "suspending update"
# between the completion and the cycle's end) and its files are the data centre's.
completed() {
  awk -v g="completing gold update: $gold_name" '
    index($0, g) { c = 1 } /suspending update/ { c = 0 } c && /update completed, new ts/ { ok = 1 } END { exit !ok }'
}
in_place() {
  local l f
  l=$(branch_log)
  [[ -n $fetching ]] || { [[ $l == *"Will download $gold_name"* ]] && fetching=$(now_ms); }
  [[ -n $fetching ]] && completed <<<"$l" || return 1
  for f in "$gold_dir"/GUEST* "$gold_dir/settings.local" "$gold_dir/settings.local.policy" "$gold_dir/.session-info"; do
    cmp -s "$f" "$(branch_file "$f")" || return 1
  done
}
# Two cycles at most: the one under way may have asked before the gold existed.
wait_for "the gold at the branch" 300 in_place ||
  { branch_log | tail -n 40 >&2; fail "the gold did not reach the branch"; }
t_in_place=$(now_ms)
progress "  in place at the branch $((t_in_place - t_checkin)) ms after the check-in (fetching and checking in: $((t_in_place - fetching)) ms)"

step "$user's desktop $desktop on the branch boots from it"
branch_desktop() {
  cluster_provision 1 "$1" "$2"
  desktop_start 1 "$1" "$2"
  progress "  the desktop runs, $start_ms ms after the start request"
  desktop_view 1 "$1" "$2" "$3/first-frame.png" 240 > "$logs/$2.frame" || fail "no frame of $2 through the branch's broker"
  now_ms > "$3/first-frame.ms"
  progress "  through the branch's broker: the viewer's $(cat "$logs/$2.frame")"
  # The gold's guest at its prompt, and the broker's picture of it is QEMU's own display (the
  # cursor may blink between the two reads).
  local rundir=/var/run/mavo/users/$1/$2
  on 1 "$build/fakes/demo-viewer" -qmp "$rundir/qemu-standin/qmp-test.socket" -expect "pelor-guest:" -timeout 180 \
    >"$logs/prompt.out" 2>&1 || { show_log "$logs/prompt.out"; fail "the guest did not reach its prompt"; }
  desktop_view 1 "$1" "$2" "$3/screenshot.png" 60 >/dev/null || fail "the screenshot through the branch's broker"
  on 1 "$build/fakes/demo-viewer" -unix "$rundir/vnc.socket" -png "$3/reference.png" -compare "$3/screenshot.png" \
    -tolerance 0.5 >"$logs/compare.out" 2>&1 || { show_log "$logs/compare.out"; fail "the screenshot is not the guest's screen"; }
  progress "  the guest's prompt through the branch's broker: $(cat "$logs/compare.out")"
  # The guest writes its user disk on the branch's storage: its records are there, one run, and
  # the disk is sound.
  local img
  img=$(find "$svc_home/mavo-orgs" -path "*/$1/$2/USER.IMG" | head -n 1)
  [[ -f $img ]] || fail "$2 has no user disk at the branch"
  written() { [[ -n $(guest_records_last "$img") ]]; }
  wait_for "the guest's records on its user disk" 120 written || fail "the guest does not write its user disk"
  guest_records_check "$img" >"$logs/records.out" || fail "the guest's records on its user disk"
  qemu-img check -U "$img" >"$logs/qemu-img-check.out" 2>&1 ||
    { show_log "$logs/qemu-img-check.out"; fail "qemu-img check of the user disk"; }
  progress "  its user disk (on the branch's $cluster_storage storage): $(cat "$logs/records.out"); qemu-img check: $(grep -m1 -E 'No errors|errors' "$logs/qemu-img-check.out")"
}
export -f branch_desktop
mkdir -p "$work/branch-screen"
at_site branch branch_desktop "$user" "$desktop" "$work/branch-screen"
t_frame=$(cat "$work/branch-screen/first-frame.ms")

step "rsync of the same bytes over the same link"
cat > "$work/rsyncd.conf" <<EOT
use chroot = no
[gold]
path = $gold_dir
read only = yes
uid = root
gid = root
EOT
on 1 rsync --daemon --no-detach --port 8730 --config "$work/rsyncd.conf" >"$logs/rsyncd.out" 2>&1 &
rsyncd_up() { on 1 ss -Hltn "sport = :8730" | grep -q .; }
wait_for "the rsync daemon" 30 rsyncd_up || fail "no rsync daemon"
mkdir -p "$work/rsync-copy"
t0=$(now_ms)
site_on branch 1 rsync -a --whole-file "rsync://$dc_addr:8730/gold/" "$work/rsync-copy/" >"$logs/rsync.out" 2>&1 ||
  { show_log "$logs/rsync.out"; fail "rsync"; }
t_rsync=$(($(now_ms) - t0))
bytes=$(du -sb --apparent-size "$gold_dir" | cut -f1)
rm -rf "$work/rsync-copy"
progress "  [ timing ] new gold ($bytes bytes): check-in at the data centre to bootable at the branch" \
  "$((t_in_place - t_checkin)) ms (the branch's cycle is 60 s), of which fetching and checking in" \
  "$((t_in_place - fetching)) ms; rsync of the same files over the same link $t_rsync ms;" \
  "check-in to the first frame of a desktop booted from it $((t_frame - t_checkin)) ms"

# ---- later versions of the gold
# What a road found wrong without stopping, so that one run shows every fault; the road fails
# at its end when there is any.
problems=()
problem() { problems+=("$*"); progress "  WRONG: $*"; }
# The branch's log from line N on, and its length now.
branch_log_from() { branch_log | tail -n +"$1"; }
branch_log_lines() { branch_log | wc -l; }
branch_holder() { awk '$1 == 1 { print $2 }' "$run/site-branch/holders"; }
# A cycle of the branch now, not at the end of its period (SIGUSR2, an operator's way to ask for
# a full update).
branch_kick() {
  local pid
  pid=$(images_daemon_pid "$(branch_holder)" mavobranchd)
  [[ -n $pid ]] || fail "no mavobranchd on the branch"
  kill -USR2 "$pid"
}
# The gold at the branch is the data centre's, completed: every layer, its metadata and the
# completion's files are the same bytes, and no ".dl" lies beside them.
gold_equal() {
  local f
  for f in "$gold_dir"/GUEST* "$gold_dir/mavo.gold" "$gold_dir/settings.local" "$gold_dir/settings.local.policy" \
    "$gold_dir/.session-info"; do
    cmp -s "$f" "$(branch_file "$f")" || return 1
  done
  [[ -z $(find "$(branch_file "$gold_dir")" -name '*.dl' 2>/dev/null) ]]
}
# A cycle that started at log line FROM completed the gold.
completed_from() { branch_log_from "$1" | completed; }
# The layers of the version in service at the branch, sampled every 0.5 s into FILE until
# layers_sampled FILE: lines "MS VERSION MISSING", MISSING the layers that version's metadata
# names and the branch does not hold ("-" when none), or "CHAIN" when qemu-img cannot open its
# top layer's backing chain.
layers_sample() {
  local out=$1 dir v n f miss
  dir=$(branch_file "$gold_dir")
  : > "$out.run"
  while [[ -e $out.run ]]; do
    v=$(sed -n 's/^version="*\([0-9]*\).*/\1/p' "$dir/mavo.gold" 2>/dev/null)
    miss=""
    for ((n = 1; n <= ${v:-0}; n++)); do
      f=GUEST.IMG; ((n == 1)) || f=GUEST-$n.IMG
      [[ -f $dir/$f ]] || miss+="$f,"
    done
    if [[ -z $miss && -n $v ]] && ! qemu-img info -U --backing-chain "$dir/$f" >/dev/null 2>&1; then miss=CHAIN,; fi
    miss=${miss%,}
    echo "$(now_ms) ${v:-?} ${miss:--}"
    sleep 0.5
  done >"$out"
}
layers_sampler_start() { layers_sample "$1" & sampler_pid=$!; }
# Stops the sampler of FILE and prints its table: per version in service, the samples, those with
# a layer missing and the longest such gap. A gap is a problem.
layers_sampled() {
  rm -f "$1.run"
  wait "$sampler_pid" 2>/dev/null || true
  progress "  [ layers ] version in service: samples, samples with a layer missing, longest gap"
  awk '{ n[$2]++; if ($3 != "-") { bad[$2]++; if (!(($2) in s)) s[$2] = $1; g = $1 - s[$2]; if (g >= max[$2]) { max[$2] = g; what[$2] = $3 } }
         else delete s[$2] }
       END { for (v in n) printf "  [ layers ]   version %s: %d samples, %d with a layer missing, longest gap %d ms%s\n",
               v, n[v], bad[v], max[v], bad[v] ? " (" what[v] ")" : "" }' "$1" | sort | while read -r line; do progress "$line"; done
  if awk '$3 != "-" { bad = 1 } END { exit !bad }' "$1"; then
    problem "a layer of the version in service was missing at the branch ($(awk '$3 != "-"' "$1" | head -n 1))"
  fi
}
# Bytes the branch's node received on its link so far (the node's own network namespace).
branch_rx() { site_on branch 1 awk -F'[: ]+' '$2 == "eth0" { print $3 }' /proc/net/dev; }
# The ranges the branch's transfers of layers received since log line FROM, one a line.
branch_ranges() { branch_log_from "$1" | grep -oE "(Received|continuing)[^\"]*" | sed 's/^/    /'; }

step "the branch's link behind a 25 ms wire, the data centre's at 100 Mbit/s"
# From here on every packet between the sites waits 25 ms each way.
images_link_delay branch 25
images_throttle 1 100mbit
rtt=$(site_on branch 1 ping -c 5 -q "$dc_addr" | sed -n 's|^rtt [^=]*= [0-9.]*/\([0-9.]*\)/.*|\1|p')
[[ -n $rtt ]] || fail "the branch does not reach the data centre through its wire"
progress "  [ link ] the branch's round trip to the data centre: $rtt ms (25 ms each way, vde_switch and wirefilter)"

step "a second version of \"$gold_name\": a layer of more than one 128 MiB range on top"
from=$(branch_log_lines)
t_checkin=$(now_ms)
layer=$(images_gold_version 1 "$gold_name" 136 124 8)
layer_bytes=$(stat -c %s "$layer")
progress "  checked in: ${layer##*/} of $layer_bytes bytes ($(du -k "$layer" | cut -f1) KiB of data, across its 128 MiB mark)"
layers_sampler_start "$work/layers-v2"
rx0=$(branch_rx)
fetching=""
in_place_v2() {
  [[ -n $fetching ]] || { branch_log_from "$from" | grep -F "Will download $gold_name" >/dev/null && fetching=$(now_ms); }
  [[ -n $fetching ]] && completed_from "$from" && gold_equal
}
wait_for "the second version at the branch" 300 in_place_v2 ||
  { branch_log_from "$from" | tail -n 40 >&2; fail "the second version did not reach the branch"; }
t_in_place=$(now_ms)
layers_sampled "$work/layers-v2"
progress "  [ bytes ] the branch received $(($(branch_rx) - rx0)) bytes for the new layer of $layer_bytes bytes"
branch_log_from "$from" | grep "${layer##*/} range 134217728:" >/dev/null ||
  { branch_log_from "$from" | grep "range" >&2; fail "the layer did not come in two ranges"; }
t0=$(now_ms)
site_on branch 1 rsync --whole-file "rsync://$dc_addr:8730/gold/${layer##*/}" "$work/rsync-layer" >"$logs/rsync-v2.out" 2>&1 ||
  { show_log "$logs/rsync-v2.out"; fail "rsync of the new layer"; }
t_rsync=$(($(now_ms) - t0))
rm -f "$work/rsync-layer"
progress "  [ timing ] second version (a layer of $layer_bytes bytes): check-in at the data centre to in place at" \
  "the branch $((t_in_place - t_checkin)) ms (the branch's cycle is 60 s), of which fetching and checking in" \
  "$((t_in_place - fetching)) ms; rsync of the new layer over the same link $t_rsync ms"

step "a third version under faults: the server's child and mavobranchd killed mid-transfer, the completion refused once"
# The data centre's link sends 100 Mbit/s: each attempt lasts seconds, to be cut halfway (at
# 200 Mbit/s the whole layer took 6 s, and a kill a few seconds late left less than the resume's
# 16 MiB: the resumed layer was complete before it was seen growing).
images_throttle 1 100mbit
from=$(branch_log_lines)
layer=$(images_gold_version 1 "$gold_name" 136 60 8)
layers_sampler_start "$work/layers-v3"
rx0=$(branch_rx)
partial=$(branch_file "$gold_dir/${layer##*/}.dl")
# Size of the branch's partial layer, 0 while there is none.
partial_size() { stat -c %s "$partial" 2>/dev/null || echo 0; }
# The partial layer has grown past BYTES.
partial_past() { (($(partial_size) > $1)); }
branch_kick
wait_for "the branch to be fetching the third version" 120 partial_past $((16 << 20)) ||
  { branch_log_from "$from" | tail -n 30 >&2; fail "the branch did not fetch the third version"; }
children=$(images_smart_children "${holder[1]}")
[[ -n $children ]] || fail "no child of mavosmartd serves the branch"
kill -KILL $children
progress "  killed mavosmartd's children ($(echo $children)) at $(partial_size) bytes of ${layer##*/}"
# The cycle ends saying that its transfer failed, and the console hears of it.
cycle_ended() { branch_log_from "$from" | grep -E "update (partly )?completed|update failed" >/dev/null; }
wait_for "the cycle's end" 120 cycle_ended || { branch_log_from "$from" | tail -n 30 >&2; fail "the cycle did not end"; }
last=$(branch_log_from "$from" | grep -E "update (partly )?completed|update failed" | tail -n 1)
[[ $last == *"transfer of $gold_name failed"* ]] || problem "a cycle whose transfer failed ended: ${last#*] }"
# mavobranchd's events, which the branch's node service and the data centre pass to the console.
branch_event() { site_on branch 1 "$bin/mavo-util" --events --path /var/log/mavo/sysevents2.dat 2>/dev/null | grep -F "branch update: the transfer of $gold_name failed" >/dev/null; }
wait_for "the branch's event of the failed transfer" 30 branch_event || problem "the console was not told of the failed transfer"
progress "  the cycle ended: ${last#*] }"
# The next attempt resumes; mavobranchd is killed while it fetches, and the console cannot
# answer the completion's question once.
from=$(branch_log_lines)
was=$(partial_size)
branch_kick
wait_for "the branch to resume the third version" 120 partial_past $((was + (16 << 20))) ||
  { branch_log_from "$from" | tail -n 30 >&2; fail "the branch did not resume the third version"; }
printf 'HTTP/1.0 500 Internal Server Error\nContent-Type: text/plain\n\nbusy\n' > "$console/mc/rest/image.reply"
pid=$(images_daemon_pid "$(branch_holder)" mavobranchd)
kill -KILL "$pid"
progress "  killed mavobranchd ($pid) at $(partial_size) bytes of ${layer##*/}"
restarted() { local p; p=$(images_daemon_pid "$(branch_holder)" mavobranchd); [[ -n $p && $p != "$pid" ]]; }
wait_for "the node service to start mavobranchd again" 60 restarted || fail "mavobranchd was not started again"
refused() { branch_log_from "$from" | grep -F "suspending update, will resume later" >/dev/null; }
wait_for "the completion to be refused" 180 refused || { branch_log_from "$from" | tail -n 30 >&2; fail "the completion was not tried"; }
images_unthrottle 1
printf 'HTTP/1.0 200 OK\nContent-Type: application/xml\n\n<image/>\n' > "$console/mc/rest/image.reply"
from=$(branch_log_lines)
branch_kick
in_place_v3() { completed_from "$from" && gold_equal; }
if wait_for "the third version completed at the branch" 180 in_place_v3; then
  progress "  completed at the next cycle after its refused completion; its bytes are the data centre's"
else
  branch_log_from "$from" | tail -n 20 >&2
  problem "the gold whose completion failed once was not completed"
fi
layers_sampled "$work/layers-v3"
progress "  [ bytes ] the branch received $(($(branch_rx) - rx0)) bytes for the new layer of $(stat -c %s "$layer") bytes" \
  "over the two kills"

step "a fourth version over a link cut for 30 s part way, beside rsync uncut and under the same cut"
# The data centre's link sends 100 Mbit/s; the cut drops every packet between the sites.
images_throttle 1 100mbit
link_cut() { on 1 iptables -I INPUT -s "$branch_prefix.0/24" -j DROP && on 1 iptables -I OUTPUT -d "$branch_prefix.0/24" -j DROP; }
link_restore() { on 1 iptables -D INPUT -s "$branch_prefix.0/24" -j DROP; on 1 iptables -D OUTPUT -d "$branch_prefix.0/24" -j DROP; }
from=$(branch_log_lines)
layer=$(images_gold_version 1 "$gold_name" 200 0 8)
layer_bytes=$(stat -c %s "$layer")
partial=$(branch_file "$gold_dir/${layer##*/}.dl")
layers_sampler_start "$work/layers-v4"
rx0=$(branch_rx)
branch_kick
wait_for "the branch to be fetching the fourth version" 120 partial_past $((80 << 20)) ||
  { branch_log_from "$from" | tail -n 30 >&2; fail "the branch did not fetch the fourth version"; }
link_cut
progress "  the link cut at $(partial_size) bytes of ${layer##*/}"
sleep 30
link_restore
t_restored=$(now_ms)
in_place_v4() { completed_from "$from" && gold_equal; }
wait_for "the fourth version at the branch" 300 in_place_v4 ||
  { branch_log_from "$from" | tail -n 30 >&2; fail "the fourth version did not reach the branch"; }
t_v4=$(($(now_ms) - t_restored))
layers_sampled "$work/layers-v4"
rx_v4=$(($(branch_rx) - rx0))
# rsync of the same layer over the same link, uncut, then cut for 30 s at the same point.
rm -f "$work/rsync-layer"
rx0=$(branch_rx)
t0=$(now_ms)
site_on branch 1 rsync --whole-file "rsync://$dc_addr:8730/gold/${layer##*/}" "$work/rsync-layer" >"$logs/rsync-v4.out" 2>&1 ||
  { show_log "$logs/rsync-v4.out"; fail "rsync of the fourth version's layer"; }
t_rsync_uncut=$(($(now_ms) - t0))
rx_rsync_uncut=$(($(branch_rx) - rx0))
rm -f "$work/rsync-layer"
mkdir -p "$work/rsync-cut"
rx0=$(branch_rx)
t0=$(now_ms)
site_on branch 1 rsync --whole-file --timeout=0 "rsync://$dc_addr:8730/gold/${layer##*/}" "$work/rsync-cut/" >"$logs/rsync-cut.out" 2>&1 &
rsync_pid=$!
rsync_past() { (($(du -sb --apparent-size "$work/rsync-cut" | cut -f1) > $1)); }
wait_for "rsync to be fetching the layer" 120 rsync_past $((80 << 20)) || fail "rsync did not fetch the layer"
link_cut
sleep 30
link_restore
wait "$rsync_pid" || { show_log "$logs/rsync-cut.out"; fail "rsync under the cut"; }
t_rsync=$(($(now_ms) - t0))
rx_rsync=$(($(branch_rx) - rx0))
rm -rf "$work/rsync-cut"
images_unthrottle 1
progress "  the branch's ranges of the fourth version:"
branch_ranges "$from" | while read -r line; do progress "    $line"; done
progress "  [ timing ] a layer of $layer_bytes bytes at 100 Mbit/s, its link cut for 30 s part way: in place at the" \
  "branch $t_v4 ms after the link's return (its next cycle), the branch received $rx_v4 bytes; rsync under the same" \
  "cut $t_rsync ms in all, $rx_rsync bytes received; rsync uncut $t_rsync_uncut ms, $rx_rsync_uncut bytes received"
progress "  [ bytes ] received against the layer's $layer_bytes bytes: the branch, cut once" \
  "$(awk -v a="$rx_v4" -v b="$layer_bytes" 'BEGIN { printf "%.2f", a / b }'); rsync cut" \
  "$(awk -v a="$rx_rsync" -v b="$layer_bytes" 'BEGIN { printf "%.2f", a / b }'), uncut" \
  "$(awk -v a="$rx_rsync_uncut" -v b="$layer_bytes" 'BEGIN { printf "%.2f", a / b }')"
(( rx_v4 < layer_bytes + (layer_bytes / 4) )) ||
  problem "the branch received $rx_v4 bytes for a layer of $layer_bytes bytes cut once"

step "a fifth version whose layer is not what its gold names, then right again"
# The data centre's new layer has its first bytes changed after the check-in, its size and time
# kept: the branch fetches it, finds it does not open as its gold's layer, keeps serving the
# fourth version and tells the console; it fetches the layer again at its next cycle (still
# wrong), and once the data centre's bytes are right again the next cycle puts it in service.
from=$(branch_log_lines)
meta_v4=$(cat "$(branch_file "$gold_dir/mavo.gold")")
layer=$(images_gold_version 1 "$gold_name" 200 0 8)
top=${layer##*/}
on 1 cp -p "$layer" "$work/$top.good"
on 1 dd of="$layer" bs=1 seek=0 count=4 conv=notrunc status=none <<<"XXXX"
on 1 touch -r "$work/$top.good" "$layer"
[[ $(stat -c %s "$layer") == $(stat -c %s "$work/$top.good") ]] || fail "the changed layer's size differs"
branch_events() { site_on branch 1 "$bin/mavo-util" --events --path /var/log/mavo/sysevents2.dat 2>/dev/null | grep -cF "branch update: the transfer of $gold_name failed" || true; }
events0=$(branch_events)
# The cycle from log line FROM refused the layer and ended keeping the fourth version.
refused_from() {
  branch_log_from "$1" | grep -F "refusing the received" | grep -F "/$top: it is raw, not qcow2" >/dev/null &&
    branch_log_from "$1" | grep -E "update (partly )?completed|update failed" >/dev/null
}
kept_v4() {
  [[ $(cat "$(branch_file "$gold_dir/mavo.gold")") == "$meta_v4" && ! -e $(branch_file "$gold_dir/$top") && ! -e $(branch_file "$gold_dir/$top.dl") ]]
}
for round in 1 2; do
  branch_kick
  wait_for "the branch to refuse $top (cycle $round)" 300 refused_from "$from" ||
    { branch_log_from "$from" | tail -n 30 >&2; fail "the branch did not refuse the changed $top"; }
  last=$(branch_log_from "$from" | grep -E "update (partly )?completed|update failed" | tail -n 1)
  [[ $last != *"update completed"* ]] || problem "a cycle that refused $top ended with \"${last#*] }\""
  kept_v4 || problem "the branch does not keep serving the fourth version after refusing $top"
  progress "  cycle $round: $(branch_log_from "$from" | grep -F "refusing the received" | tail -n 1 | sed 's/^.*refusing/refusing/')"
  from=$(branch_log_lines)
done
more_events() { (($(branch_events) >= events0 + 2)); }
wait_for "the branch's events of the refusals" 60 more_events || problem "the console was not told of each refusal ($(branch_events) events, $events0 before)"
on 1 cp -p "$work/$top.good" "$layer"
branch_kick
in_place_v5() { completed_from "$from" && gold_equal; }
wait_for "the fifth version at the branch once its bytes are right" 300 in_place_v5 ||
  { branch_log_from "$from" | tail -n 30 >&2; fail "the fifth version did not reach the branch"; }
qemu-img info -U --backing-chain "$(branch_file "$gold_dir/$top")" >/dev/null ||
  problem "the fifth version's chain does not open at the branch"
progress "  the layer refused twice is in service at the branch, its chain opens"

images_link_undelay branch
((${#problems[@]} == 0)) || fail "$(printf '%s; ' "${problems[@]}")"
progress "road $road passed"

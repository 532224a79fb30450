#!/usr/bin/env bash
# The cluster roads with the real programs, in the demo's sandbox and on the demo's cluster code
# (scripts/demo-cluster.sh), each road a cluster of three nodes of its own:
#   migration     a running desktop moves live to another node; a VNC and a SPICE viewer's first
#                 frames through the broker right after it
#   ha-power-off  the node that runs a desktop is switched off; the desktop comes back elsewhere
#   ha-link-cut   first a second start of the running desktop by hand on another node: the
#                 runtime's image lock refuses it through the shared storage, and the first copy
#                 writes on. Then only the desktop's node's link is cut (its QEMU goes on). On
#                 the GlusterFS volume the cut node loses the quorum: nothing it writes lands
#                 (its QEMU's write counters and a write on its mount show it), the majority's
#                 bricks free its locks, and HA's restart starts the desktop elsewhere beside
#                 the cut copy (paused by its runtime since its image locks stopped answering).
#                 The cut node's link then comes back: the cut copy finds a lock taken and
#                 ends without another write; the records of both copies on the majority's
#                 bricks and on the cut node's own one are shown after the node is switched off. On local storage
#                 (PELOR_CLUSTER_STORAGE=local) the cut copy writes on, HA's restart is refused
#                 while it does, and once the node is switched off the desktop starts elsewhere.
#                 Either way never two copies write the user disk, which stays consistent
#   failover      the cluster master's node is switched off; the second master-capable node is
#                 promoted; the running desktop stays, and a new desktop starts
#   survive       kill -9, one after the other, of the desktop's node service worker (its
#                 supervisor restarts it), of that whole service (started again by hand), of the
#                 cluster master: the guest runs on and the desktop is reachable again, the same
#                 desktop; then of the desktop's runtime (its node service stops QEMU at once)
#                 and of QEMU (the runtime ends with 0 and a "Session Error" event): a new start
#                 works. The user disk and the guest's records are checked after each; this road
#                 runs one desktop
# Each of the other roads runs a second user's desktop too, on the node of the first one (before or after the
# move): each viewer through the broker sees its own guest's screen, with its own marker, and
# never the other's. The guest writes numbered records to its user disk all the time it runs;
# after the move, the restart or the failover the road checks qemu-img check of the disk and
# that the records are one run, with every record that was on the disk before the cut still
# there (guest_records_check), and prints them with the count lost at the cut.
# Each prints the timings a user asks for. Settings shorten the node time-out and the HA wait.
# The desktops run under KVM where the host's /dev/kvm works; PELOR_FORCE_TCG=1 runs them under TCG.
# Their storage is the cluster code's GlusterFS volume of the three nodes' bricks (replica 3;
# PELOR_CLUSTER_STORAGE=local for the plain local storage).
#
# usage: tests/system/cluster-roads.sh --prepare
#          builds build/demo's programs and the demo's test guest (as scripts/demo does)
#        tests/support/sandbox.sh bash tests/system/cluster-roads.sh ROAD WORKDIR
#          runs one road; its files and logs go to WORKDIR
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/demo-lib.sh
source "$root/scripts/demo-lib.sh"
started=$SECONDS
progress() { printf '[%4ds] %s\n' $((SECONDS - started)) "$*"; }

if [[ "${1:-}" == --prepare ]]; then
  mkdir -p "$run"
  # The product's client-side relay: a user's SPICE viewer on the hostile road goes through it.
  demo_build "$run/roads-build.log" "${product_programs[@]}" "${standins[@]}" "${device_programs[@]}" \
    "${storage_programs[@]}" src/relay/mavompc-client ||
    { tail -n 40 "$run/roads-build.log" >&2; exit 1; }
  demo_guest "$run/roads-guest.log" || { tail -n 25 "$run/roads-guest.log" >&2; exit 1; }
  exit 0
fi

road=${1:?usage: cluster-roads.sh ROAD WORKDIR}
work=${2:?usage: cluster-roads.sh ROAD WORKDIR}
guest_dir=$(tail -n 1 "$run/guest.dir" 2>/dev/null || true)
[[ -f "$guest_dir/GUEST.IMG" ]] || { echo "cluster-roads: no test guest; run tests/system/cluster-roads.sh --prepare" >&2; exit 1; }
road_workdir "$work"
cluster_me="cluster-roads $road"
# The waits that are settings: the node time-out (a node reports every half of it), pelor-ha's
# waits before and between restarts, the age at which the master's heartbeat counts as stale
# (well above the volume's stall when a node goes, its ping time-out of 10 s: the nodes' election
# job must never take the role from a master whose touch of the address file waits on the volume).
# The node time-out has room for the same stall: when a node goes, a node left running waits on
# the volume (its report's figures include the volume's use) until the gone node's brick is
# dropped, its ping time-out after its last answer, so that one of its reports comes a report
# period plus that stall late (27 s after the one before, seen under load); with 20 s the master
# counted the node left running as lost and dropped its desktop for the seconds until that report.
cluster_settings_extra='MAVOCMD_SERVER_TIMEOUT="40"
PELOR_TEST_HA_FIRST_WAIT="5"
PELOR_TEST_HA_NEXT_WAIT="2"
PELOR_MAX_CLUSTER_MASTER_TIMESTAMP_AGE="30"
'
# shellcheck source=scripts/demo-cluster.sh
source "$root/scripts/demo-cluster.sh"

# A private /tmp: nothing the programs leave there outlives the road. A checkout or work tree
# under /tmp stays reachable.
"$root/tests/support/private-tmp.sh" "$root" "$work"
trap cluster_collect_logs EXIT

n=3
user=$demo_user desktop=$demo_desktop
# The two HA roads and the failover keep the cluster master's node free of desktops, so that the
# node they take down is never the master's (HA roads) or the desktop's (failover).
case $road in
  migration) cluster_roles=("" CM_VDI CM_VDI VDI_Only) ;;
  ha-power-off|ha-link-cut) cluster_roles=("" CM_Only VDI_Only VDI_Only) ;;
  failover) cluster_roles=("" CM_Only CM_VDI VDI_Only) ;;
  survive) cluster_roles=("" CM_Only VDI_Only VDI_Only) ;;
  *) echo "cluster-roads: unknown road $road" >&2; exit 2 ;;
esac

step "$n nodes, the cluster master on node 1"
cluster_install "$n"
progress "  the desktops' QEMU runs under $(accel_label)"
cluster_nodes "$n"
cluster_settings "$n"
cluster_start_services "$n"
cluster_promote 1 "$n"
cluster_gold 1
cluster_provision 1 "$user" "$desktop"

step "$user's desktop $desktop starts and its guest boots"
desktop_start 1 "$user" "$desktop"
runner=$(desktop_runners "$user" "$desktop" "$n")
[[ $runner =~ ^[0-9]$ ]] || fail "the desktop runs on \"$runner\""
rundir=/var/run/mavo/users/$user/$desktop
on "$runner" "$build/fakes/demo-viewer" -qmp "$rundir/qemu-standin/qmp-test.socket" -expect "pelor-guest:" -timeout 240 \
  >"$logs/prompt.out" 2>&1 || { show_log "$logs/prompt.out"; fail "the guest did not reach its prompt"; }
# The guest's agent has reported the guest (its name, address and protocols) to the master.
session_line() { grep -F "|$desktop|" "$svc_home/.mavo/sessions.status" 2>/dev/null | grep -F "|$user|" | head -n 1; }
reported() { session_line | grep -q "PELOR-DEMO|10.0.2.15|"; }
wait_for "the guest's report in the master's session list" 120 reported ||
  { session_line >&2; fail "the guest's report did not reach the cluster master"; }
progress "  runs on node $runner, $start_ms ms after the start request"
user_img=$(find "$svc_home/mavo-orgs" -path "*/$user/$desktop/USER.IMG" | head -n 1)
[[ -f "$user_img" ]] || fail "the desktop has no user disk"
# The guest writes its user disk: its records are there and go on growing.
records_grow() {
  local last
  last=$(guest_records_last "$user_img") && [[ -n $last && ${last%% *} -gt ${1:-0} ]]
}
wait_for "the guest's records on its user disk" 120 records_grow ||
  { guest_records_check "$user_img"; fail "the guest does not write its user disk"; }
progress "  the guest writes its user disk: $(guest_records_check "$user_img")"
user2=$demo_user2 desktop2=$demo_desktop2
# A second user's desktop: its screen and its marker are its own, beside the first desktop's.
second_desktop() {
  cluster_provision 1 "$user2" "$desktop2"
  desktop_start 1 "$user2" "$desktop2"
  runner2=$(desktop_runners "$user2" "$desktop2" "$n")
  runner2=${runner2%%$'\n'*}
  progress "  $user2's $desktop2 runs on node $runner2, $start_ms ms after the start request"
}
both_screens() {
  local via=$1
  desktop_own_screen "$via" "$user" "$desktop" "$user2" "$desktop2" "$n" "$work"
  desktop_own_screen "$via" "$user2" "$desktop2" "$user" "$desktop" "$n" "$work"
}
# The records just before a cut: the last one on the disk, and when its reading began.
records_before_cut() {
  pre_ms=$(now_ms)
  pre=$(guest_records_last "$user_img")
  [[ -n $pre ]] || fail "no record on the user disk before the cut"
}
# After the desktop came back from a cut: the records of the disk are one run, all of those on the
# disk before the cut are there, and the new boot writes after them. The loss is what the old
# guest wrote in its last moments: the record after the last one read before the cut came after
# the reading began, so the guest's clock at its end is at most the uptime of that last record,
# plus one interval between records (0.2 s), plus the time from the reading's start until every
# process of the node had ended ($t_cut, ms).
cut_event="the node's last process ended"
records_after_cut() {
  local boot_pre=${pre#* } old_last lost_s
  boot_pre=${boot_pre%% *}
  new_boot() { local l; l=$(guest_records_last "$user_img") && [[ -n $l ]] && l=${l#* } && [[ ${l%% *} -gt $boot_pre ]]; }
  wait_for "the restarted guest's records" 180 new_boot || { guest_records_check "$user_img"; fail "the restarted guest does not write its disk"; }
  guest_records_check "$user_img" "${pre%% *}" >"$logs/records-after.out" || fail "the guest's records after the cut"
  old_last=$(guest_records "$user_img" | awk -v b="$boot_pre" '$2 == b { l = $0 } END { print l }')
  lost_s=$(awk -v u_pre="${pre##* }" -v u_last="${old_last##* }" -v d="$((t_cut - pre_ms))" \
    'BEGIN { l = u_pre + 0.2 + d / 1000 - u_last; if (l < 0) l = 0; printf "%.2f", l }')
  progress "  records before the cut (their reading began $((t_cut - pre_ms)) ms before $cut_event): last $pre (seq boot uptime)"
  progress "  records after: $(cat "$logs/records-after.out")"
  progress "  lost at the cut: at most the records after $old_last, those of the guest's last $lost_s s (about $(awk -v s="$lost_s" 'BEGIN { printf "%d", s * 5 + 0.5 }') at 5 a second)"
}

# The desktop runs on node $1: its display socket is there and the master's session list names it.
runs_on() { on "$1" test -S "$rundir/vnc.socket" && [[ $(cm_session_node "$user" "$desktop") == "$(node_addr "$1")" ]]; }
# A viewer's first frame through node $1's broker, with a ticket asked right now.
frame_through() {
  local via=$1 what=$2
  desktop_start "$via" "$user" "$desktop"
  desktop_view "$via" "$user" "$desktop" "$work/$what.png" 120 >"$logs/$what.frame" ||
    fail "no frame of the desktop through node $via's broker $what"
  progress "  through node $via's broker $what: the viewer's $(cat "$logs/$what.frame")"
}
# Never two QEMUs write the user disk: sampled until the condition holds.
one_writer_until() {
  local what=$1 timeout=$2; shift 2
  local t0=$SECONDS w
  until "$@" >/dev/null 2>&1; do
    w=$(writers_of "$user_img" | wc -l)
    ((w <= 1)) || { qemu_table >&2; fail "$w QEMUs write $user_img"; }
    ((SECONDS - t0 < timeout)) || return 1
    sleep 0.5
  done
}
# Every QEMU of the sandbox: its process id, its node, and whether it writes the user disk.
qemu_table() {
  local pid writers
  writers=" $(writers_of "$user_img" | tr '\n' ' ') "
  for pid in $(qemu_pids); do
    echo "  qemu $pid on node $(node_of "$pid")$([[ $writers == *" $pid "* ]] && echo ", writes the user disk")"
  done
}
# The nodes on which a QEMU of the desktop (one whose command line names its user disk) runs.
desktop_qemu_nodes() {
  local pid
  for pid in $(qemu_pids); do
    [[ $(tr '\0' '\n' < "/proc/$pid/cmdline" 2>/dev/null) == *"$user_img"* ]] && node_of "$pid"
  done | sort -u
}
user_disk_clean() {
  qemu-img check -U "$user_img" >"$logs/qemu-img-check.out" 2>&1 ||
    { show_log "$logs/qemu-img-check.out"; fail "qemu-img check of the user disk"; }
  progress "  qemu-img check of the user disk: $(grep -m1 -E 'No errors|errors' "$logs/qemu-img-check.out")"
}
other_node() { local i; for ((i = n; i >= 1; i--)); do [[ $i != "$1" && $(node_role "$i") == *VDI* ]] && { echo "$i"; return; }; done; }

# The user disk's write counters of the desktop's QEMU on node i (desktop_disk_writes).
user_disk_writes() { desktop_disk_writes "$1" "$user" "$desktop"; }
# The desktop's runtime on node i (the one process of that program there).
desktop_runtime_on() {
  local pid
  for pid in $(sandbox_pids pelor-runtime); do
    [[ $(node_of "$pid") == "$1" && $(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1) != Z ]] && { echo "$pid"; return 0; }
  done
  return 0
}
# While the desktop runs on node $runner, an operator starts it by hand on another node, as that
# node's service would (the launcher, as the service account, with the environment the running
# runtime got): the new runtime finds the images held by the running one, through the shared
# storage, and ends without touching them; the running copy writes on, the only one.
second_start_refused() {
  local other rt mark boot rc envv=() refusal
  other=$(other_node "$runner")
  step "$desktop runs on node $runner; a second start of it by hand on node $other"
  rt=$(desktop_runtime_on "$runner")
  [[ -n $rt ]] || fail "no runtime of $desktop on node $runner"
  mapfile -d '' envv < "/proc/$rt/environ"
  mark=$(guest_records_last "$user_img")
  boot=${mark#* }; boot=${boot%% *}
  guest_qemu=$(writers_of "$user_img")
  [[ $guest_qemu =~ ^[0-9]+$ ]] || { qemu_table >&2; fail "the user disk has no one writer before the second start"; }
  rc=0
  on "$other" setpriv --reuid="$svc_user" --regid="$svc_user" --init-groups env -i "${envv[@]}" \
    "$bin/pelor" "$user" "$desktop" </dev/null >"$logs/second-start.out" 2>&1 || rc=$?
  ((rc == 50)) || { show_log "$logs/second-start.out"; qemu_table >&2; fail "the second runtime ended with $rc, not 50 (the session exists)"; }
  refusal=$(grep -F "is written by another running copy of this desktop, not starting" "$logs/second-start.out" | tail -n 1)
  [[ -n $refusal ]] || { show_log "$logs/second-start.out"; fail "the second runtime does not say why it did not start"; }
  progress "  the runtime on node $other ended with status $rc, logging: $(sed 's/^.*\] E //' <<< "$refusal")"
  refused_in_log() { on 1 grep -qF "$user:$desktop was not started on " /var/log/mavo/1/mavocmd.txt; }
  wait_for "the refusal in the cluster master's log" 30 refused_in_log || fail "the cluster master's log does not tell of the refused start"
  refusal=$(on 1 grep -F "$user:$desktop was not started on " /var/log/mavo/1/mavocmd.txt | tail -n 1)
  progress "  the cluster master's log: $(sed 's/^.*\] E //' <<< "$refusal")"
  wait_for "the guest's records after the second start" 60 records_grow "${mark%% *}" || fail "the running guest stopped writing its disk"
  [[ $(writers_of "$user_img") == "$guest_qemu" && $(desktop_qemu_nodes) == "$runner" ]] ||
    { qemu_table >&2; fail "the second start left another QEMU of $desktop"; }
  runs_on "$runner" || fail "the master no longer lists $desktop on node $runner"
  guest_records_check "$user_img" "${mark%% *}" "$boot" >"$logs/records-second-start.out" || fail "the guest's records after the second start"
  progress "  the first copy writes on, the one writer (QEMU $guest_qemu on node $runner): last record before $mark (seq boot uptime), now $(cat "$logs/records-second-start.out")"
}

case $road in
migration)
  dest=$(other_node "$runner")
  fields_of() { awk -F'|' '{ for (i = 7; i <= NF; i++) if ($i == "PELOR-DEMO" || $i == "10.0.2.15" || $i ~ /^341/) printf "%d=%s ", i, $i }'; }
  guest_fields() { session_line | fields_of; }
  # The master's line of the desktop on node $dest (none before the destination's first report).
  dest_line() {
    awk -F'|' -v a="$(node_addr "$dest")" -v d="|$desktop|" -v u="|$user|" \
      '$1 == a && index($0, d) && index($0, u) { print; exit }' "$svc_home/.mavo/sessions.status" 2>/dev/null
  }
  first_dest_line() { local l; l=$(dest_line); [[ -n $l ]] && printf '%s\n' "$l" > "$logs/first-dest-line"; }
  report_before=$(guest_fields)
  [[ $report_before == *341* ]] || { session_line >&2; fail "the master's session line has no guest state before the move"; }
  step "$user2's desktop $desktop2 starts"
  second_desktop
  # The move puts the two desktops on one node, or takes the first from beside the second.
  if [[ $runner2 == "$runner" ]]; then
    progress "  $desktop2 runs beside $desktop on node $runner"
    both_screens 1
  else
    dest=$runner2
  fi
  records_pre=$(guest_records_last "$user_img")
  step "live migration of $desktop from node $runner to node $dest"
  on "$runner" "$build/fakes/demo-viewer" -qmp "$rundir/qemu-standin/qmp-test.socket" -migration -timeout 300 \
    >"$logs/migration.out" 2>&1 &
  watcher=$!
  t0=$(now_ms)
  rm -f "$logs/first-dest-line"
  answer=$(cm_command 1 do_migrate "$user" "$desktop" "$(node_addr "$dest")" task-1)
  [[ $answer == *'"result":"success"'* || $answer == *'"result": "success"'* ]] || fail "do_migrate answered: $answer"
  # QEMU's migration ends with the guest resumed on the destination.
  wait "$watcher" || { show_log "$logs/migration.out"; cm_command 1 get_migrate_progress "$user" "$desktop" >&2; fail "the migration"; }
  t_running=$(($(now_ms) - t0))
  progress "  $(cat "$logs/migration.out") (as QEMU measured them)"
  progress "  command to running on node $dest: $t_running ms (do_migrate until the guest ran there)"
  # The desktop is at once what it was before the move: the first line the master writes for it
  # on node $dest already carries the guest's report.
  wait_for "the master's first line of the desktop on node $dest" 120 first_dest_line ||
    fail "the master has no line of the desktop on node $dest"
  [[ $(fields_of < "$logs/first-dest-line") == "$report_before" ]] ||
    { echo "before: $report_before" >&2; cat "$logs/first-dest-line" >&2
      fail "the master's first line of the desktop on node $dest lacks the guest's report"; }
  progress "  the master's first line of the desktop on node $dest carries the guest's report: $report_before"
  wait_for "the master to list the desktop on node $dest" 120 runs_on "$dest" || fail "the master does not list the desktop on node $dest"
  progress "  the master's session list names node $dest $(($(now_ms) - t0)) ms after the command"
  # The moved desktop stays protected: node $dest's HA list names it now.
  wait_for "node $dest's HA list to name the desktop" 60 grep -q "^$user[[:space:]]$desktop[[:space:]]" \
    "$svc_home/ha/ha_vm-demo-node-$dest.list" || fail "node $dest's HA list does not name the moved desktop"
  # The guest moved, it did not start again: its screen still shows its prompt.
  on "$dest" "$build/fakes/demo-viewer" -qmp "$rundir/qemu-standin/qmp-test.socket" -expect "pelor-guest:" -timeout 60 \
    >"$logs/prompt-after.out" 2>&1 || { show_log "$logs/prompt-after.out"; fail "the guest's prompt after the migration"; }
  # The fields of the line that the guest's report fills: its name, its address, its state.
  same_report() { [[ $(guest_fields) == "$report_before" ]]; }
  wait_for "the master's session line to carry the guest's report" 30 same_report ||
    { echo "before: $report_before" >&2; echo "after:  $(guest_fields)" >&2; session_line >&2
      fail "the master's session line lost the guest's report after the migration"; }
  progress "  the master's session line carries the guest's report as before the move: $report_before"
  frame_through 1 "after the migration"
  # The destination's SPICE display too, through the broker with the desktop's ticket: the
  # frame is the moved guest's screen on node $dest.
  desktop_view_spice 1 "$user" "$desktop" "$work/spice-after.ppm" >"$logs/spice-after.frame" ||
    fail "no SPICE frame of the desktop through node 1's broker after the migration"
  on "$dest" "$build/fakes/demo-viewer" -unix "$rundir/vnc.socket" -png "$work/own-after.png" \
    -compare "$work/spice-after.ppm" -tolerance 0.05 >"$logs/spice-after.out" 2>&1 ||
    { show_log "$logs/spice-after.out"; fail "the SPICE frame after the migration is not the guest's screen on node $dest"; }
  progress "  SPICE through node 1's broker after the migration: $(cat "$logs/spice-after.frame"); against the screen on node $dest: $(tail -n 1 "$logs/spice-after.out")"
  # The guest moved with its writes: its records go on from before the move, in the same boot.
  wait_for "the moved guest's records" 120 records_grow "$(guest_records_last "$user_img" | cut -d' ' -f1)" ||
    fail "the guest does not write its disk on node $dest"
  boot_pre=${records_pre#* }
  guest_records_check "$user_img" "${records_pre%% *}" "${boot_pre%% *}" >"$logs/records-after.out" ||
    fail "the guest's records after the migration"
  progress "  records before the move: last $records_pre (seq boot uptime); after: $(cat "$logs/records-after.out")"
  user_disk_clean
  [[ $runner2 == "$runner" ]] || { progress "  $desktop now runs beside $desktop2 on node $dest"; both_screens 1; }
  ;;
ha-power-off|ha-link-cut)
  wait_for "node $runner's HA list to name the desktop" 60 grep -q "^$user[[:space:]]$desktop[[:space:]]" \
    "$svc_home/ha/ha_vm-demo-node-$runner.list" || fail "the node's HA list does not name the desktop"
  if [[ $road == ha-power-off ]]; then
    step "node $runner (running $desktop) is switched off"
    records_before_cut
    gluster_before=$(gluster_node_processes "$runner")
    t0=$(now_ms)
    node_power_off "$runner" || fail "processes of node $runner would not end"
    t_cut=$(now_ms)
    if [[ -n $gluster_before ]]; then
      gluster_after=$(gluster_node_processes "$runner")
      [[ $gluster_after == none ]] || fail "node $runner's GlusterFS processes outlived its power-off: $gluster_after"
      progress "  node $runner's GlusterFS processes: $gluster_before before the power-off, none after"
    fi
  else
    second_start_refused
    refusals() { on 1 grep -cF "$user:$desktop was not started on " /var/log/mavo/1/mavocmd.txt || true; }
    refusals_before=$(refusals)
    step "node $runner's link is cut ($desktop's QEMU goes on running)"
    cut_record=$(guest_records_last "$user_img")
    if [[ $cluster_storage == glusterfs ]]; then
      # A file of the volume that the cut node will try to write, and the cut copy's counters.
      printf 'written before the cut\n' > "$svc_home/.cut-probe"
      records_before_cut
      writes_cut=$(user_disk_writes "$runner") || fail "no write counters of the desktop's QEMU on node $runner"
      cut_event="the cut, after which none of the copy's writes lands"
    fi
    t0=$(now_ms)
    node_cut "$runner"
    t_cut=$(now_ms)
  fi
  lost() { ! cm_status 1 | grep -q "servers: [0-9]* ($n online)"; }
  one_writer_until "the master to miss node $runner" 120 lost || fail "the master did not notice node $runner's loss"
  t_detect=$(($(now_ms) - t0))
  progress "  the cluster master counts node $runner lost after $t_detect ms"
  back() { local r; r=$(cm_session_node); [[ -n $r && $r != "$(node_addr "$runner")" ]] && on "${r##*.1}" test -S "$rundir/vnc.socket"; }
  if [[ $road == ha-link-cut && $cluster_storage == glusterfs ]]; then
    # The volume's quorum fences the cut node: it reaches one brick of three, its own, which its
    # glusterd stops as well (it sees no majority of the peers), so nothing it writes lands. The
    # bricks of the majority drop its client and with it the image locks of its runtime and
    # QEMU: the restart that HA asks for starts the desktop elsewhere beside the cut copy.
    probe=$(on "$runner" timeout 60 dd if=/dev/zero of="$svc_home/.cut-probe" bs=512 count=1 conv=notrunc,fsync 2>&1) &&
      fail "a write on node $runner's mount of the volume succeeded after the cut"
    progress "  a write on node $runner's mount of the volume after the cut: $(grep -m1 -iE 'error|failed' <<< "$probe" | sed 's/^dd: //')"
    ha_asked() { grep -qF "exec cmd \`$bin/mavompc-start -w -P 2 -u $user -c $desktop\`" "$(node_log 1 pelorprod.txt)"; }
    wait_for "pelor-ha's restart of the desktop" 240 ha_asked || fail "pelor-ha did not try to restart the desktop"
    t_asked=$(($(now_ms) - t0))
    wait_for "the desktop to run on another node" 180 back || fail "the desktop did not come back on another node"
    t_back=$(($(now_ms) - t0))
    now_runner=$(cm_session_node); now_runner=${now_runner##*.1}
    # The premise: the cut copy still runs (a copy that ended would leave nothing to fence).
    [[ $'\n'$(desktop_qemu_nodes)$'\n' == *$'\n'$runner$'\n'* ]] || { qemu_table >&2; fail "node $runner's copy no longer runs"; }
    writes_back=$(user_disk_writes "$runner") || fail "no write counters of the cut copy's QEMU"
    progress "  pelor-ha asked for the start $t_asked ms after the cut; $desktop runs on node $now_runner $t_back ms after the cut ($((t_back - t_asked)) ms after the request), beside the cut copy on node $runner"
    # The restarted guest writes its disk while the cut copy still runs.
    boot_cut=${pre#* }; boot_cut=${boot_cut%% *}
    restarted_writes() { local l; l=$(guest_records_last "$user_img") && l=${l#* } && [[ ${l%% *} -gt $boot_cut ]]; }
    wait_for "the restarted guest's records" 180 restarted_writes || { guest_records_check "$user_img"; fail "the restarted guest does not write its disk"; }
    progress "  the restarted copy writes: $(guest_records_check "$user_img" "${pre%% *}")"
    [[ $(refusals) == "$refusals_before" ]] || fail "the cluster master's log tells of a refused start after the cut"
    # The fence: the cut copy's guest is paused since its image locks stopped answering; once its
    # link is back its runtime finds a lock taken by the restarted copy and ends it, without a
    # write (its reopened descriptors would otherwise write beside the restarted copy).
    step "node $runner's link comes back (the cut copy finds its image locks taken)"
    writes_off=$(user_disk_writes "$runner") || fail "no write counters of the cut copy's QEMU"
    ip link set "$link_prefix$runner" up
    t_link=$(now_ms)
    cut_copy_gone() {
      local w
      [[ $'\n'$(desktop_qemu_nodes)$'\n' == *$'\n'$runner$'\n'* ]] || return 0
      if w=$(user_disk_writes "$runner"); then writes_off=$w; fi
      return 1
    }
    wait_for "the cut copy's end" 120 cut_copy_gone || fail "the cut copy still runs $(($(now_ms) - t_link)) ms after its link came back"
    fenced=$(grep -rhF "is held by another copy of the desktop that replaced this one" "$(node_log "$runner" "")" | tail -n 1)
    [[ -n $fenced ]] || fail "no ERR line of the cut copy's runtime about the lock taken over"
    progress "  the cut copy ended $(($(now_ms) - t_link)) ms after its link came back: ${fenced#*] }"
    step "node $runner (the cut copy's node) is switched off"
    node_power_off "$runner" || fail "processes of node $runner would not end"
    read -r done_cut failed_cut <<< "$writes_cut"
    read -r done_back failed_back <<< "$writes_back"
    read -r done_off failed_off <<< "$writes_off"
    progress "  the cut copy's QEMU, user-disk writes done/failed: before the cut $done_cut/$failed_cut, at the restart $done_back/$failed_back, at its last reading (link back) $done_off/$failed_off"
    ((done_off == done_back)) || fail "the cut copy's QEMU wrote $((done_off - done_back)) times while the restarted copy ran"
    progress "  $((failed_off - failed_cut)) of its writes failed after the cut; $((done_off - done_cut)) were done between the counters' reading and the cut, none while the restarted copy ran nor after its link came back"
  elif [[ $road == ha-link-cut ]]; then
    # The cut node's copy goes on writing the desktop's disks: the restart that HA asks for
    # must not start a second one. HA tries again after a refused try: its first try's end is
    # the line that tells when the next one is.
    ha_tried() {
      grep -qF "exec cmd \`$bin/mavompc-start -w -P 2 -u $user -c $desktop\`" "$(node_log 1 pelorprod.txt)" &&
        grep -qF "start of $user:$desktop failed (status " "$(node_log 1 pelorprod.txt)"
    }
    one_writer_until "pelor-ha's restart of the desktop" 240 ha_tried || fail "pelor-ha did not try to restart the desktop"
    progress "  pelor-ha asked for the desktop's start $(($(now_ms) - t0)) ms after the cut"
    one_writer_until "a while after the restart" 15 false || true
    # The premise: the cut node's copy still writes the disks (a copy that ended on its own
    # would let a restart elsewhere start rightly).
    writer=$(writers_of "$user_img")
    [[ $writer =~ ^[0-9]+$ && $(node_of "$writer") == "$runner" ]] ||
      { qemu_table >&2; fail "node $runner's copy no longer writes the user disk"; }
    for i in $(desktop_qemu_nodes); do
      [[ $i == "$runner" ]] || { qemu_table >&2; fail "the desktop started on node $i while node $runner's copy still runs"; }
    done
    progress "  the start was refused: node $runner's copy still writes the desktop's disks"
    # The operator learns it where the cluster's operator looks: one line per desktop in the
    # cluster master's log.
    refusal_in_log() { (($(refusals) > refusals_before)); }
    wait_for "the refusal in the cluster master's log" 30 refusal_in_log ||
      fail "the cluster master's log does not tell of the refused start"
    refused=$(on 1 grep -F "$user:$desktop was not started on " /var/log/mavo/1/mavocmd.txt | tail -n 1)
    progress "  the cluster master's log: ${refused#*] }"
    # The operator switches the cut node off; the desktop's next start finds its disks free.
    step "node $runner is switched off; $user starts $desktop again"
    # The cut node's copy went on writing the disk until now.
    grown_since_cut=$(guest_records_last "$user_img")
    records_before_cut
    node_power_off "$runner" || fail "processes of node $runner would not end"
    t_cut=$(now_ms)
    ((${grown_since_cut%% *} > ${cut_record%% *})) ||
      fail "the cut node's guest stopped writing its disk (records at the cut: $cut_record, before the power-off: $grown_since_cut)"
    progress "  the cut node's guest wrote on after the cut: last record at the cut $cut_record, before the power-off $grown_since_cut"
    t0=$(now_ms)
    desktop_start 1 "$user" "$desktop"
    wait_for "the master to list the desktop on another node" 60 back || fail "the desktop did not start on another node"
    progress "  $desktop runs on node $(cm_session_node | sed 's/.*\.1//') $(($(now_ms) - t0)) ms after the start request"
  else
    one_writer_until "the desktop to start on another node" 300 back || fail "the desktop did not come back"
    t_back=$(($(now_ms) - t0))
    now_runner=$(cm_session_node); now_runner=${now_runner##*.1}
    progress "  $desktop runs again on node $now_runner, $t_back ms after the loss"
  fi
  frame_through 1 "after the new start"
  records_after_cut
  user_disk_clean
  if [[ $road == ha-link-cut && $cluster_storage == glusterfs ]]; then
    # What reached the cut node's own brick (its disk, read now that the node is off).
    brick_copy="$(gluster_brick "$runner" 1)/${user_img#"$svc_home"/}"
    brick_last=$(guest_records "$brick_copy" | awk -v b="$boot_cut" '$2 == b { l = $0 } END { print l }')
    [[ -n $brick_last ]] || fail "no record of boot $boot_cut on node $runner's brick $brick_copy"
    majority_last=$(guest_records "$user_img" | awk -v b="$boot_cut" '$2 == b { l = $0 } END { print l }')
    progress "  node $runner's own brick: the cut copy's last record there $brick_last; on the majority's $majority_last"
    progress "  timings on the volume: the master counted node $runner lost $t_detect ms after the cut; pelor-ha asked for the start after $t_asked ms; the desktop ran on node $now_runner after $t_back ms"
  fi
  # The node left is the only one for a new desktop once the master has counted the switched-off
  # node lost: until then it may still refer a start there, which then fails (broker not
  # reachable). The second one starts beside the first.
  wait_for "the master to count node $runner lost" 120 lost || fail "the master still counts node $runner online"
  step "$user2's desktop $desktop2 starts beside $desktop"
  second_desktop
  both_screens 1
  ;;
failover)
  old=$runner
  step "node 1 (the cluster master) is switched off; node 2 promotes itself as a watchdog would"
  t0=$(now_ms)
  node_power_off 1 || fail "processes of node 1 would not end"
  # The installation's election job on node 2 (every 15 s) may act before this road sees the
  # stale heartbeat: the address file then names node 2, whose heartbeat is fresh, and the
  # promotion below finds a healthy master (under load the power-off took long enough for that).
  stale() { [[ $(cm_node) == 2 ]] || ! on 2 "$bin/mavo-util" --hc; }
  wait_for "node 1's heartbeat to go stale (or node 2's election job to take the role)" 120 stale ||
    fail "the heartbeat stayed fresh"
  # A watchdog reads the tool's output through a pipe: it must end when the tool returns, though
  # the role monitor it starts goes on in the background.
  on 2 "$bin/mavo-util" --promote 2>&1 </dev/null | timeout 120 cat > "$logs/promote-node2.out" ||
    { show_log "$logs/promote-node2.out"; fail "mavo-util --promote on node 2 (its output read through a pipe)"; }
  answering() { cm_status 2 | grep -q "servers: [0-9]* (2 online)"; }
  wait_for "the new master to answer with both nodes online" 180 answering || { cm_status 2 >&2 || true; fail "no new master"; }
  t_master=$(($(now_ms) - t0))
  progress "  a new master answers on node 2 $t_master ms after node 1 went off"
  wait_for "the new master to list $desktop on node $old" 120 runs_on "$old" || fail "the running desktop was lost"
  progress "  $desktop still runs on node $old, $(($(now_ms) - t0)) ms after node 1 went off"
  frame_through 2 "after the failover"
  # The desktop ran on through the failover: its guest's records go on in the same boot.
  wait_for "the guest's records after the failover" 60 records_grow "$(guest_records_last "$user_img" | cut -d' ' -f1)" ||
    fail "the guest no longer writes its disk"
  boot_pre=$(guest_records "$user_img" | awk 'NR == 1 { b = $2 } END { print b }')
  guest_records_check "$user_img" "" "$boot_pre" >"$logs/records-after.out" || fail "the guest's records after the failover"
  progress "  records after the failover: $(cat "$logs/records-after.out")"
  cluster_provision 2 "$user2" "$desktop2"
  desktop_start 2 "$user2" "$desktop2"
  progress "  a new desktop $desktop2 of $user2 runs $start_ms ms after its start request to the new master"
  desktop_own_screen 2 "$user2" "$desktop2" "$user" "$desktop" "$n" "$work"
  desktop_own_screen 2 "$user" "$desktop" "$user2" "$desktop2" "$n" "$work"
  ;;
survive)
  # The desktop's QEMU and runtime on node $runner (none when it runs no copy).
  desktop_qemu() {
    local pid
    for pid in $(qemu_pids); do
      # The whole command line is read (grep -q would end the pipeline early and, with pipefail,
      # fail it when the line is longer than one read).
      [[ $(node_of "$pid") == "$runner" && $(tr '\0' '\n' < "/proc/$pid/cmdline" 2>/dev/null) == *"$user_img"* ]] &&
        { echo "$pid"; return 0; }
    done
    return 0
  }
  # Whether PID runs (a zombie waiting for its reaping does not).
  pid_live() { local st; st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1); [[ -n $st && $st != Z ]]; }
  desktop_runtime() {
    local pid
    for pid in $(sandbox_pids pelor-runtime); do
      pid_live "$pid" && [[ $(node_of "$pid") == "$runner" ]] && { echo "$pid"; return 0; }
    done
    return 0
  }
  # One try of a viewer through node 1's broker: a ticket asked now, the first frame, and that
  # frame is the desktop's own screen (what QEMU's own display socket on node $runner shows).
  try_frame() {
    local what=$1
    on 1 timeout 60 "$bin/mavompc-start" -w -P 5 -u "$user" -c "$desktop" >"$logs/start-$what.out" \
      2>"$logs/start-$what.err" </dev/null || return 1
    ticket=$(sed -n 2p "$logs/start-$what.out")
    [[ -n $ticket ]] || return 1
    desktop_view 1 "$user" "$desktop" "$work/$what.png" 60 >"$logs/$what.frame" 2>/dev/null || return 1
    on "$runner" "$build/fakes/demo-viewer" -unix "$rundir/vnc.socket" -png "$work/$what-qemu.png" \
      -compare "$work/$what.png" -tolerance 5 >"$logs/$what.compare" 2>&1
  }
  # Tries a viewer until one gets the desktop's screen; prints the time since $t0.
  reachable_again() {
    local what=$1 deadline=$((SECONDS + ${2:-240}))
    until try_frame "$what"; do
      ((SECONDS < deadline)) || { show_log "$logs/start-$what.err"; show_log "$logs/$what.compare"; fail "the desktop is not reachable $what"; }
      sleep 1
    done
    progress "  reachable $(($(now_ms) - t0)) ms after ${since:-the kill}: the viewer's $(cat "$logs/$what.frame"), $(tail -n 1 "$logs/$what.compare")"
  }
  # The guest ran on: the same QEMU, the only writer of the user disk.
  same_guest() {
    [[ $(desktop_qemu) == "$guest_qemu" ]] || { qemu_table >&2; fail "the guest did not run on (QEMU $guest_qemu)"; }
    [[ $(writers_of "$user_img") == "$guest_qemu" ]] || { qemu_table >&2; fail "QEMU $guest_qemu is not the user disk's one writer"; }
    progress "  the guest ran on: QEMU $guest_qemu, the user disk's one writer"
  }
  sys_log() { node_log "$runner" pelorprod.txt; }
  # The guest's last record on its user disk, before a kill.
  records_mark() { mark=$(guest_records_last "$user_img"); [[ -n $mark ]] || fail "no record on the user disk"; }
  mark_boot() { local b=${mark#* }; echo "${b%% *}"; }
  # The guest wrote on through the kill, in the same boot, and lost none of its records.
  records_ran_on() {
    wait_for "the guest's records to grow" 60 records_grow "${mark%% *}" || fail "the guest no longer writes its disk"
    guest_records_check "$user_img" "${mark%% *}" "$(mark_boot)" >"$logs/records-$1.out" || fail "the guest's records $1"
    progress "  records: last before the kill $mark (seq boot uptime); now $(cat "$logs/records-$1.out")"
  }
  # After the new start a new boot writes behind the old one's records, every one read before the
  # kill still there.
  records_new_boot() {
    local boot
    boot=$(mark_boot)
    new_boot() { local l; l=$(guest_records_last "$user_img") && [[ -n $l ]] && l=${l#* } && [[ ${l%% *} -gt $boot ]]; }
    wait_for "the new boot's records" 180 new_boot || { guest_records_check "$user_img"; fail "the new boot does not write its disk"; }
    guest_records_check "$user_img" "${mark%% *}" >"$logs/records-$1.out" || fail "the guest's records $1"
    progress "  records: last before the kill $mark (seq boot uptime); now $(cat "$logs/records-$1.out")"
  }
  guest_qemu=$(desktop_qemu)
  [[ -n $guest_qemu ]] || fail "no QEMU of the desktop on node $runner"

  step "kill -9 of node $runner's service worker (its supervisor restarts it)"
  worker=$(node_service_worker "$runner") || fail "no worker of node $runner's service"
  records_mark
  t0=$(now_ms)
  kill -KILL "$worker"
  reachable_again "after-worker-kill"
  same_guest
  records_ran_on "after-worker-kill"
  user_disk_clean

  step "kill -9 of node $runner's whole service (supervisor and worker); the operator starts it again"
  supervisor=$(node_service_supervisor "$runner")
  worker=$(node_service_worker "$runner") || fail "no worker of node $runner's service"
  records_mark
  t0=$(now_ms)
  kill -KILL "$supervisor" "$worker"
  gone() { ! pid_live "$supervisor" && ! pid_live "$worker"; }
  wait_for "node $runner's service to end" 10 gone || fail "node $runner's service did not end"
  node_service_start "$runner"
  node_service_wait "$runner"
  reachable_again "after-service-kill"
  same_guest
  records_ran_on "after-service-kill"
  user_disk_clean

  step "kill -9 of the cluster master (node 1's service starts it again)"
  master=$(on 1 cat /var/run/mavo/mavocmd.pid)
  [[ $master =~ ^[0-9]+$ ]] || fail "no pid of the cluster master"
  records_mark
  t0=$(now_ms)
  kill -KILL "$master"
  reachable_again "after-master-kill"
  same_guest
  records_ran_on "after-master-kill"
  user_disk_clean

  step "kill -9 of the desktop's runtime: its node service stops the desktop's QEMU at once"
  runtime=$(desktop_runtime)
  [[ -n $runtime ]] || fail "no runtime of the desktop on node $runner"
  records_mark
  t0=$(now_ms)
  kill -KILL "$runtime"
  qemu_gone() { [[ -z $(desktop_qemu) ]]; }
  wait_for "QEMU $guest_qemu to end" 30 qemu_gone || { qemu_table >&2; fail "QEMU outlived its runtime"; }
  progress "  QEMU $guest_qemu ended $(($(now_ms) - t0)) ms after the kill; $(grep -m1 -o "sending SIGTERM to qemu_kvm pid=$guest_qemu" "$(sys_log)")"
  sockets_gone() { ! on "$runner" test -e "$rundir/vnc.socket" && ! on "$runner" test -e "$rundir/qmp.socket"; }
  wait_for "the desktop's sockets to go" 10 sockets_gone || fail "the killed runtime's sockets stay in $rundir"
  user_disk_clean
  t0=$(now_ms)
  desktop_start 1 "$user" "$desktop"
  runner=$(desktop_runners "$user" "$desktop" "$n")
  [[ $runner =~ ^[0-9]$ ]] || fail "the new start runs on \"$runner\""
  since="the new start" reachable_again "after-runtime-kill"
  records_new_boot "after-runtime-kill"

  step "kill -9 of the desktop's QEMU: its runtime ends with status 0 and a Session Error event"
  guest_qemu=$(desktop_qemu) runtime=$(desktop_runtime)
  [[ -n $guest_qemu && -n $runtime ]] || { qemu_table >&2; fail "the new start left no QEMU or runtime on node $runner"; }
  records_mark
  t0=$(now_ms)
  kill -KILL "$guest_qemu"
  ended() { grep -qE "child exited, $runtime: |child $runtime has exited" "$(sys_log)"; }
  wait_for "runtime $runtime to end" 30 ended || fail "the runtime did not end after its QEMU"
  grep -qE "child exited, $runtime: exit code 0\$|child $runtime has exited with code <success> \(status 0\)" "$(sys_log)" ||
    { grep -E "child.*$runtime" "$(sys_log)" >&2; fail "runtime $runtime did not end with status 0"; }
  error_event() { grep -aq "Session Error.*message=session.error.exit_with_process:Killed:9" "/proc/${holder[$runner]}/root/var/log/mavo/sysevents1.dat"; }
  wait_for "the Session Error event" 10 error_event || fail "no Session Error event of the killed QEMU"
  progress "  runtime $runtime ended with status 0 $(($(now_ms) - t0)) ms after the kill, with a Session Error event (session.error.exit_with_process:Killed:9)"
  wait_for "the desktop's sockets to go" 10 sockets_gone || fail "the runtime's sockets stay in $rundir"
  user_disk_clean
  t0=$(now_ms)
  desktop_start 1 "$user" "$desktop"
  runner=$(desktop_runners "$user" "$desktop" "$n")
  [[ $runner =~ ^[0-9]$ ]] || fail "the new start runs on \"$runner\""
  since="the new start" reachable_again "after-qemu-kill"
  records_new_boot "after-qemu-kill"
  user_disk_clean
  ;;
esac
# A migration and a failover are normal runs: no ERR line in the nodes' logs.
case $road in
  migration|failover) cluster_check_err "road $road" || fail "ERR lines in the nodes' logs" ;;
  *) cluster_check_err "road $road" || true ;;
esac
progress "road $road passed"

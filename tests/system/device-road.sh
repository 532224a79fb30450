#!/usr/bin/env bash
# The image road to a client device and back, with the real programs in the demo's sandbox on
# the demo's cluster code (scripts/demo-cluster.sh) and its device (scripts/demo-device.sh): a
# data centre of one node (node service, cluster master, image server, p2p distributor) and a
# client device in namespaces of its own (its node service and p2p distributor, pelorvded).
#   - a new RAZ3 gold checked in at the data centre while everything runs reaches the device:
#     a master administrator's copy in blocks over the image-transfer protocol, installed; the
#     timings against rsync of the gold's image in the same run
#   - a 30-s cut of the device's link during a download: the device resumes by itself, with the
#     blocks still missing
#   - the device's changed desktop goes back into the server's staging desktop of the device
#     and is closed with its "TEVO Image Update" event
#   - a user's documents go from the device to the data centre and back to the device
#   - a new VOI qcow2 gold checked in while everything runs reaches the device by torrent: the
#     console hands the check-in's torrent to the data centre's distributor, which seeds it
#     through the real opentracker, and to the device's distributor, which a user who is not a
#     master administrator has asked for it through pelorvded; the timings against rsync
#
# usage: tests/system/cluster-roads.sh --prepare   (the roads' build, shared)
#        tests/support/sandbox.sh bash tests/system/device-road.sh WORKDIR
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/demo-lib.sh
source "$root/scripts/demo-lib.sh"
started=$SECONDS
progress() { printf '[%4ds] %s\n' $((SECONDS - started)) "$*"; }

work=${1:?usage: device-road.sh WORKDIR}
guest_dir=$(tail -n 1 "$run/guest.dir" 2>/dev/null || true)
[[ -f "$guest_dir/GUEST.IMG" && -x "$build/src/client-daemon/pelorvded" ]] ||
  { echo "device-road: no roads' build; run tests/system/cluster-roads.sh --prepare" >&2; exit 1; }
road_workdir "$work"
cluster_me="device-road"
# shellcheck source=scripts/demo-cluster.sh
source "$root/scripts/demo-cluster.sh"
# shellcheck source=scripts/demo-images.sh
source "$root/scripts/demo-images.sh"
# shellcheck source=scripts/demo-device.sh
source "$root/scripts/demo-device.sh"

"$root/tests/support/private-tmp.sh" "$root" "$work"
collect() { cluster_collect_logs; device_collect_logs; }

# The same bytes by rsync in the same run: DIR's GUEST.IMG, pulled from an rsync daemon on node 1
# (on PORT) into the device's storage. Sets t_rsync (ms) and rsync_bytes.
rsync_time() {
  local dir=$1 port=$2 conf="$work/rsyncd-$2.conf"
  printf 'use chroot = no\nreverse lookup = no\npid file = %s\n[gold]\npath = %s\nread only = yes\nuid = root\ngid = root\n' \
    "$work/rsyncd-$port.pid" "$dir" >"$conf"
  on 1 rsync --daemon --no-detach --config="$conf" --port="$port" >"$logs/rsyncd-$port.out" 2>&1 &
  rsyncd_up() { on_device rsync "rsync://$(node_addr 1):$port/gold/" >/dev/null; }
  wait_for "the rsync daemon on node 1 (port $port)" 30 rsyncd_up ||
    { show_log "$logs/rsyncd-$port.out"; fail "rsync daemon"; }
  local t0
  t0=$(now_ms)
  on_device rsync --whole-file "rsync://$(node_addr 1):$port/gold/GUEST.IMG" "$svc_home/rsync-copy.img" ||
    fail "rsync of $dir/GUEST.IMG"
  t_rsync=$(($(now_ms) - t0))
  rsync_bytes=$(on_device stat -c %s "$svc_home/rsync-copy.img")
  on_device rm -f "$svc_home/rsync-copy.img"
}
trap collect EXIT
# What the road found wrong without stopping, so that one run shows every fault; the road fails
# at its end when there is any.
problems=()
problem() { problems+=("$*"); progress "  WRONG: $*"; }

cluster_roles=("" CM_VDI)
# The global organisation, which the console would have set up: the image server asks the
# cluster master for the organisation of every device user.
cluster_settings_extra='MAVO_ORG_SETTINGS_FILES="org-0"
'
admin=alice password=demo-pw
step "the data centre: one node with the cluster master and the image server"
cluster_install 1
install -m 0755 "$build/src/client-daemon/pelorvded" "$bin/"
# The torrent maker of the product's program directory (its stand-in), which a check-in of a
# VOI gold runs; its trackers are the management nodes of /etc/hosts.
install -m 0755 "$build/fakes/create_torrent" "$bin/"
# The product's own qemu-img, which also makes RAZ3 images (its stand-in), in place of the
# machine's: the image server creates the RAZ3 image of a new staging desktop with it.
rm -f /usr/lib/mavo/GPL/bin/qemu-img
install -m 0755 "$build/fakes/qemu-img" /usr/lib/mavo/GPL/bin/qemu-img
cluster_kvm_ver=999
cluster_nodes 1
cluster_settings 1
# The console answers the image services; alice is a master administrator.
images_console
printf 'HTTP/1.0 200 OK\n\n%s' "$admin" > "$console/mc/rest/app/getMasterAdmin.reply"
cluster_account "$admin" "$password"
printf '<organization mavoId="org-0" webName="" id="0" name="global"><auth>none</auth></organization>\n' \
  > "$svc_home/.mavo/settings.org-0"
chown "$svc_user:" "$svc_home/.mavo/settings.org-0"
# The central cluster's provisioning table, empty: a device's login reads it.
: > "$svc_home/.mavo/provtab"
chown "$svc_user:" "$svc_home/.mavo/provtab"
printf '%s managenode1\n' "$(node_addr 1)" >> /etc/hosts
images_tracker 1
cluster_start_services 1
cluster_promote 1 1
wait_for "the image server on node 1" 60 smart_serves 1 ||
  { on 1 tail -n 30 /var/log/mavo/1/mavosmartd.txt >&2 || true; fail "mavosmartd does not serve"; }
wait_for "the distributor's tracker on node 1" 60 tracker_runs 1 ||
  { on 1 tail -n 20 /var/log/mavo/1/mavop2p.txt >&2 || true; fail "no tracker on node 1"; }

step "the client device"
device_create
device_start
progress "  the device's local API answers"

step "$admin's wrong password is refused on the device"
device_wrong_password "$admin" "$password-typo" "/proc/${holder[1]}/root/var/log/mavo/1/mavosmartd.txt"
progress "  refused; nothing of $admin was written on the device, nobody logged in at the data centre"

step "$admin logs in on the device"
device_login "$admin" "$password" >"$logs/login.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/login.out" >&2; device_log >&2; fail "the login answered $(device_api_mavo)"; }
[[ $(device_api /isMcMasterAdmin) == "isMcMasterAdmin: true" ]] || fail "the device does not take $admin for a master administrator"

# The gold's content: the test guest's disk as the guest sees it, in a RAZ3 image.
qemu-img convert -O raw "$guest_dir/GUEST.IMG" "$work/gold.raw"
# Made where the installation keeps its files, which the service account reaches from any checkout.
raz3_gold=/usr/lib/mavo/raz3/GUEST.IMG
install -d -m 0755 "${raz3_gold%/*}"
"$build/fakes/raz3-fill" "$raz3_gold" "$work/gold.raw" 2 >"$logs/raz3-fill.out" || fail "cannot make the RAZ3 gold"
chown "$svc_user:" "$raz3_gold"
gold_blocks=$(cat "$logs/raz3-fill.out")
gold_dir=$svc_home/mavo-orgs/org-0/gold/$gold_name

step "a new RAZ3 gold ($gold_blocks blocks of data) is checked in at the data centre; $admin gets a desktop of it"
t_checkin=$(now_ms)
cluster_gold 1 "$raz3_gold" raz3 yes
cluster_provision 1 "$admin" "$demo_desktop" tevo-ws
progress "  checked in and provisioned in $(($(now_ms) - t_checkin)) ms"

step "$admin's copy comes to the device in RAZ3 blocks over the image-transfer protocol"
desk=$demo_desktop
device_home=$svc_home/$admin/$desk
# The desktop list is fetched at login.
device_login "$admin" "$password" >"$logs/login2.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/login2.out" >&2; fail "the second login answered $(device_api_mavo)"; }
t_asked=$(now_ms)
device_api /desktop-op?download,$desk >"$logs/download-$admin.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/download-$admin.out" >&2; device_log >&2; fail "the download request answered $(device_api_mavo)"; }
installed() { device_api "/desktop-op?info,$desk" | grep -q "update state: *CURRENT$" && device_desktop_settled "$desk"; }
wait_for "$admin's desktop to be installed on the device" 300 installed ||
  { device_api "/desktop-op?info,$desk" >&2; device_log >&2; fail "the desktop was not installed"; }
t_installed=$(($(now_ms) - t_checkin))
on_device "$build/fakes/raz3-fill" -raw "$device_home/GUEST.IMG" | cmp -s - "$work/gold.raw" ||
  fail "the device's image differs from the gold"
progress "  check-in to installed on the device: $t_installed ms (the download request to installed: $(($(now_ms) - t_asked)) ms)"
rsync_time "$gold_dir" 8730
progress "  rsync of the gold's image file ($rsync_bytes bytes) from node 1 to the device: $t_rsync ms"

step "$admin's changed desktop goes back into the server's staging desktop of the device"
# The guest wrote two blocks: new data in blocks 3 and 4 (version 3).
head -c 131072 /dev/urandom > "$work/change.raw"
on_device "$build/fakes/raz3-fill" "$device_home/GUEST.IMG" "$work/change.raw" 3 3 >/dev/null || fail "cannot change the device's image"
on_device "$build/fakes/raz3-fill" -raw "$device_home/GUEST.IMG" > "$work/changed.raw"
# The device's image table names where its copy of the desktop lies; the upload reports that
# copy's metadata files with the image (the server never sends a device its own table).
on_device install -d -o "$svc_user" -g "$svc_user" "$svc_home/.mavo"
on_device sh -c 'printf "%s=\"%s\"\n" "$1" "$2" > "$3"' sh "$desk" "$svc_home/$admin" "$svc_home/.mavo/imagetab"
# The data centre's image table names the storage of the desktop's name, where the staging
# desktops of its uploads lie.
printf '%s="%s"\n' "$desk" "$svc_home" >> "$svc_home/.mavo/imagetab"
# The node service's event ring (the console learns of them from there).
image_updates() { on 1 "$bin/mavo-util" --events 2>/dev/null | grep -F "TEVO Image Update" || true; }
before_events=$(image_updates | wc -l)
jobs_done() { on_device grep -c "Worker $desk thread done" /var/log/mavo/1/pelorvded.txt || true; }
before_jobs=$(jobs_done)
t0=$(now_ms)
device_api /desktop-op?upload,$desk >"$logs/upload.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/upload.out" >&2; device_log >&2; fail "the upload request answered $(device_api_mavo)"; }
uploaded() { (($(jobs_done) > before_jobs)); }
wait_for "the upload's end" 300 uploaded || { device_log >&2; fail "the upload did not end"; }
! device_log_has "Worker $desk thread set_aborted" || { device_log >&2; fail "the upload was aborted"; }
t_upload=$(($(now_ms) - t0))
staged=$(find "$svc_home/.mavo-branches" -path "*/$desk/GUEST.IMG" 2>/dev/null | head -n 1 || true)
[[ -n $staged ]] || { on 1 tail -n 30 /var/log/mavo/1/mavosmartd.txt >&2; fail "no staging desktop on the server"; }
"$build/fakes/raz3-fill" -raw "$staged" | cmp -s - "$work/changed.raw" || fail "the staged image differs from the device's"
progress "  staged in ${staged#"$svc_home"/} $t_upload ms after the request, block for block the device's image"
event_filed() { (($(image_updates | wc -l) > before_events)); }
wait_for "the \"TEVO Image Update\" event" 60 event_filed || fail "no \"TEVO Image Update\" event was filed"
image_updates | tail -n 1 | grep -qF "|peer_uuid=$device_uuid|desktop=$desk" ||
  { image_updates >&2; fail "the \"TEVO Image Update\" event names another device or desktop"; }
progress "  the upload was closed with its event: $(image_updates | tail -n 1 | grep -o "TEVO Image Update.*" | cut -c1-160)"

step "$admin's documents: from the device to the data centre and back"
dc_home=$(dirname "$(dirname "$(find "$svc_home/mavo-orgs" -path "*/$admin/$desk/.session-info" | head -n 1)")")
device_docs=$svc_home/$admin/Shares
dc_docs=$dc_home/Shares
ud_done() { on_device grep -c "Worker user-data thread done" /var/log/mavo/1/pelorvded.txt || true; }
# One sync run through the local API, until the worker has ended.
ud_sync() {
  local before
  before=$(ud_done)
  device_api /ud-download >"$logs/ud-download.out"
  [[ $(device_api_mavo) == 0 ]] || { cat "$logs/ud-download.out" >&2; device_log >&2; fail "/ud-download answered $(device_api_mavo)"; }
  synced() { (($(ud_done) > before)); }
  wait_for "the user-data sync's end" 120 synced || { device_log >&2; fail "the sync did not end"; }
}
on_device mkdir -p "$device_docs"
echo "written on the device" | on_device tee "$device_docs/report.doc" >/dev/null
t0=$(now_ms)
ud_sync
arrived() { [[ $(cat "$dc_docs/report.doc" 2>/dev/null) == "written on the device" ]]; }
wait_for "the document at the data centre" 60 arrived ||
  { ls -la "$dc_docs" >&2 || true; on 1 tail -n 20 /var/log/mavo/1/mavosmartd.txt >&2; fail "the device's document did not reach the data centre"; }
progress "  the device's document is in the data centre's copy $(($(now_ms) - t0)) ms after the request"
# Edited at the data centre (on the user's desktop there), it comes back to the device.
echo "edited at the data centre" > "$dc_docs/report.doc.new"
chown "$svc_user:" "$dc_docs/report.doc.new"
touch -d "@$(($(date +%s) + 2))" "$dc_docs/report.doc.new"
mv "$dc_docs/report.doc.new" "$dc_docs/report.doc"
t0=$(now_ms)
ud_sync
[[ $(on_device cat "$device_docs/report.doc") == "edited at the data centre" ]] ||
  { on_device cat "$device_docs/report.doc" >&2; device_log >&2; fail "the edit did not come back to the device"; }
progress "  the data centre's edit is on the device $(($(now_ms) - t0)) ms after the request"
step "another user's upload of a desktop of that name from the device keeps $admin's staged upload"
# Every device uploads under the one "tevo-uuid": carol, a second master administrator with a
# desktop of the same name, uploads hers before anything has taken alice's.
other=carol
printf 'HTTP/1.0 200 OK\n\n%s|%s' "$admin" "$other" > "$console/mc/rest/app/getMasterAdmin.reply"
cluster_provision 1 "$other" "$desk" tevo-ws
cluster_account "$other" "$password"
device_login "$other" "$password" >"$logs/login-$other.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/login-$other.out" >&2; device_log >&2; fail "$other's login answered $(device_api_mavo)"; }
other_home=$svc_home/$other/$desk
other_has_gold() { on_device "$build/fakes/raz3-fill" -raw "$other_home/GUEST.IMG" 2>/dev/null | cmp -s - "$work/gold.raw"; }
other_installed() { other_has_gold && installed; }
# The data centre's link is slowed to make the download last about 6 s, and pelorvded is
# killed halfway through it; started again, it resumes with the blocks still missing.
gold_bytes=$((gold_blocks * 65536))
images_throttle 1 "$((gold_bytes * 8 / 6 / 1000))kbit"
# The bytes node 1 has sent since the request, as its link's shaper counts them.
sent() { on 1 tc -s qdisc show dev eth0 | awk '/Sent/ { print $2; exit }'; }
sent0=$(sent)
device_api /desktop-op?download,$desk >"$logs/download-$other.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/download-$other.out" >&2; device_log >&2; fail "$other's download request answered $(device_api_mavo)"; }
third_in() { (($(sent) - sent0 > gold_bytes / 3)); }
wait_for "$other's download to be under way" 120 third_in || { device_log >&2; fail "$other's download did not start"; }
pid=$(device_daemon_pid)
[[ -n $pid ]] || fail "no pelorvded runs on the device"
kill -KILL "$pid"
gone() { [[ ! -e /proc/$pid ]]; }
wait_for "pelorvded to end" 30 gone || fail "pelorvded did not end"
progress "  killed pelorvded after $((($(sent) - sent0) / 1024)) KiB of $((gold_bytes / 1024)) KiB of $other's download"
! other_has_gold || problem "pelorvded was killed after $other's download, not during it"
images_unthrottle 1
device_daemon_start
device_login "$other" "$password" >"$logs/login-$other-2.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/login-$other-2.out" >&2; device_log >&2; fail "$other's second login answered $(device_api_mavo)"; }
device_api /desktop-op?download,$desk >"$logs/download-$other-2.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/download-$other-2.out" >&2; device_log >&2; fail "$other's second download request answered $(device_api_mavo)"; }
wait_for "$other's desktop to be installed on the device" 300 other_installed ||
  { device_api "/desktop-op?info,$desk" >&2; device_log >&2; fail "$other's desktop was not installed"; }
stale=$(on_device find "$other_home" -name '*.dl')
[[ -z $stale ]] || problem "a .dl file stays beside $other's installed desktop: $(echo $stale)"
progress "  resumed after the restart: $other's copy is the gold, block for block"
head -c 65536 /dev/urandom > "$work/change-$other.raw"
on_device "$build/fakes/raz3-fill" "$other_home/GUEST.IMG" "$work/change-$other.raw" 5 4 >/dev/null ||
  fail "cannot change $other's image"
# Her login's configuration sync replaced the device's settings directory.
on_device sh -c 'printf "%s=\"%s\"\n" "$1" "$2" > "$3"' sh "$desk" "$svc_home/$other" "$svc_home/.mavo/imagetab"
before_jobs=$(jobs_done)
device_api /desktop-op?upload,$desk >"$logs/upload-$other.out"
wait_for "$other's upload's end" 300 uploaded || { device_log >&2; fail "$other's upload did not end"; }
on 1 grep -qF "refusing the upload of $other" /var/log/mavo/1/mavosmartd.txt ||
  problem "the image server did not refuse $other's upload"
"$build/fakes/raz3-fill" -raw "$staged" | cmp -s - "$work/changed.raw" ||
  problem "$other's upload replaced $admin's staged upload"
refusal() { on 1 "$bin/mavo-util" --events 2>/dev/null | grep -F "MAVO Message" | grep -F "user=$other|" >/dev/null; }
wait_for "the refusal's event" 30 refusal || problem "no event tells of the refused upload"
((${#problems[@]})) || progress "  $admin's upload stays staged, block for block; $other's was refused with its event"

step "the device's link is cut for 30 s during a download; the device resumes by itself"
# dave, a third master administrator with a desktop of that name, downloads it from nothing on
# a link slowed to about 12 s for the image; a third of the way in the device's link is cut for
# 30 s (the transfer ends, and every connection the device tries meanwhile is refused). Nobody
# asks again: the daemon's own tries must find the server when it is back and fetch the blocks
# still missing.
cut_user=dave
printf 'HTTP/1.0 200 OK\n\n%s|%s|%s' "$admin" "$other" "$cut_user" > "$console/mc/rest/app/getMasterAdmin.reply"
cluster_provision 1 "$cut_user" "$desk" tevo-ws
cluster_account "$cut_user" "$password"
device_login "$cut_user" "$password" >"$logs/login-$cut_user.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/login-$cut_user.out" >&2; device_log >&2; fail "$cut_user's login answered $(device_api_mavo)"; }
cut_home=$svc_home/$cut_user/$desk
cut_has_gold() { on_device "$build/fakes/raz3-fill" -raw "$cut_home/GUEST.IMG" 2>/dev/null | cmp -s - "$work/gold.raw"; }
cut_jobs() { on_device grep -c "Worker $desk thread done" /var/log/mavo/1/pelorvded.txt || true; }
images_throttle 1 "$((gold_bytes * 8 / 12 / 1000))kbit"
sent0=$(sent)
device_api /desktop-op?download,$desk >"$logs/download-$cut_user.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/download-$cut_user.out" >&2; device_log >&2; fail "$cut_user's download request answered $(device_api_mavo)"; }
wait_for "$cut_user's download to be under way" 120 third_in || { device_log >&2; fail "$cut_user's download did not start"; }
jobs_before_cut=$(cut_jobs)
device_link 1 down
sent_at_cut=$(($(sent) - sent0))
progress "  the device's link is down after $((sent_at_cut / 1024)) KiB of $((gold_bytes / 1024)) KiB"
# The cut itself lasts its 30 s; nothing asks the device anything meanwhile.
sleep 30
! cut_has_gold || problem "$cut_user's download was complete before the link came back"
sent_in_cut=$(($(sent) - sent0 - sent_at_cut))
device_link 1 up
t_back=$(now_ms)
# Only the device's files and log are looked at: no request reaches the daemon.
# Done: the image is the gold with no replica beside it, from a job that ended after the cut.
cut_resumed() { (($(cut_jobs) > jobs_before_cut)) && cut_has_gold && ! on_device test -e "$cut_home/GUEST.IMG.dl"; }
if wait_for "$cut_user's download to complete by itself" 240 cut_resumed; then
  t_resumed=$(($(now_ms) - t_back))
  sent_after=$(($(sent) - sent0 - sent_at_cut - sent_in_cut))
  missing=$((gold_bytes - sent_at_cut))
  tries=$(on_device grep -c "download of $desk .*trying again in" /var/log/mavo/1/pelorvded.txt || true)
  progress "  [ cut ] complete $t_resumed ms after the link came back, after $tries tries; bytes from node 1:" \
    "$((sent_at_cut / 1024)) KiB before the cut, $((sent_in_cut / 1024)) KiB during it," \
    "$((sent_after / 1024)) KiB after it for the $((missing / 1024)) KiB missing (the image: $((gold_bytes / 1024)) KiB)"
  # The blocks already there are not fetched again: what follows the cut is the missing part
  # and the protocol's own (version map, headers), not a second image.
  ((sent_after < missing + gold_bytes / 5)) ||
    problem "after the cut node 1 sent $((sent_after / 1024)) KiB for the $((missing / 1024)) KiB missing"
  device_log_has "please redownload" && problem "the daemon gave $cut_user's download up (\"please redownload\")"
else
  problem "$cut_user's download did not resume by itself within 240 s of the link's return"
  device_log >&2
fi
images_unthrottle 1
progress "  the user's view: $(device_api "/desktop-op?info,$desk" | grep -o "update state: *[A-Z_]*" | tr -s ' ')"

step "a second version of the RAZ3 gold reaches $admin's copy on the device in its changed blocks"
# The gold's image with four blocks written anew (version 6), checked in in place of the first.
head -c $((4 * 65536)) /dev/urandom > "$work/v2.raw"
mkdir -p "$work/v2"
cp --sparse=always "$gold_dir/GUEST.IMG" "$work/v2/GUEST.IMG"
"$build/fakes/raz3-fill" "$work/v2/GUEST.IMG" "$work/v2.raw" 6 40 >/dev/null || fail "cannot make the second version"
"$build/fakes/raz3-fill" -raw "$work/v2/GUEST.IMG" > "$work/gold-v2.raw"
chown "$svc_user:" "$work/v2/GUEST.IMG"
t_checkin=$(now_ms)
cluster_gold 1 "$work/v2/GUEST.IMG" raz3 yes
device_login "$admin" "$password" >"$logs/login3.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/login3.out" >&2; device_log >&2; fail "$admin's third login answered $(device_api_mavo)"; }
t_asked=$(now_ms)
device_api /desktop-op?download,$desk >"$logs/download-$admin-v2.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/download-$admin-v2.out" >&2; device_log >&2; fail "the second version's download answered $(device_api_mavo)"; }
has_v2() { on_device "$build/fakes/raz3-fill" -raw "$device_home/GUEST.IMG" 2>/dev/null | cmp -s - "$work/gold-v2.raw" && installed; }
wait_for "the second version on the device" 300 has_v2 ||
  { device_api "/desktop-op?info,$desk" >&2; device_log >&2; fail "the second version did not reach the device"; }
t_installed=$(($(now_ms) - t_checkin)) t_request=$(($(now_ms) - t_asked))
fetched=$(on_device grep -o "requesting [0-9]* blocks using" /var/log/mavo/1/pelorvded.txt | tail -n 1 | grep -o "[0-9]*")
((fetched > 0 && fetched <= 8)) || problem "the second version came in $fetched blocks, not in its changed ones"
rsync_time "$gold_dir" 8732
progress "  [ timing ] second version ($fetched changed blocks of $gold_blocks): check-in to installed on the device" \
  "$t_installed ms (the download request to installed: $t_request ms); rsync of the whole image" \
  "($rsync_bytes bytes) $t_rsync ms"

step "a new VOI qcow2 gold reaches the device by torrent"
# An announce of TORRENT's info-hash to node I's tracker by the road's probe, with EVENT.
tracker_announce() {
  local hash q
  hash=$(python3 "$root/tests/support/torrent-info-hash.py" "$2") || return 1
  q=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(bytes.fromhex(sys.argv[1])))' "$hash")
  curl -sf --max-time 5 "http://$(node_addr "$1"):$tracker_port/announce?info_hash=$q&peer_id=-PL0001-roadprobe000&port=6881&uploaded=0&downloaded=0&left=0&compact=1&event=$3"
}
# The number of seeders node I's tracker knows of for TORRENT (its scrape's "complete").
tracker_seeders() {
  local hash q
  hash=$(python3 "$root/tests/support/torrent-info-hash.py" "$2") || return 1
  q=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(bytes.fromhex(sys.argv[1])))' "$hash")
  curl -sf --max-time 5 "http://$(node_addr "$1"):$tracker_port/scrape?info_hash=$q" |
    python3 -c 'import re, sys; m = re.search(rb"8:completei(\d+)e", sys.stdin.buffer.read()); print(m.group(1).decode() if m else "")' |
    grep .
}
voi_gold=voigold p2p_user=bob
# A user's desktop of a VOI gold bears the gold's name: the cluster master looks for the gold's
# torrents by it, and the device's distributor asks the console for the torrent by it.
voi_desk=$voi_gold
voi_dir=$svc_home/mavo-orgs/org-0/gold/$voi_gold
# The operator's working copy of the test guest, checked in as the first version of a VOI gold:
# the check-in makes its torrent.
on 1 "$build/fakes/mc-provision" workdesk admin "$voi_gold" "$guest_dir/GUEST.IMG" >"$logs/provision-voi.out" 2>&1 ||
  { show_log "$logs/provision-voi.out"; fail "cannot place the VOI working copy"; }
workdesk=$(tail -n 1 "$logs/provision-voi.out")
printf 'type=qcow2\nversion=1\n' > "$workdesk/mavo.gold"
printf 'is_rud=yes\nis_gpu=no\nis_uefi=no\nis_voi=yes\ngpu_model=\ngpu_vid=\ngpu_pid=\n' > "$workdesk/mavo.gold.gpu"
printf 'PELOR_TITLE="VOI test guest"\nPELOR_MACH_TYPE="2"\n' > "$workdesk/settings.local"
chown "$svc_user:" "$workdesk/mavo.gold" "$workdesk/mavo.gold.gpu" "$workdesk/settings.local"
t_checkin=$(now_ms)
on 1 "$bin/mavo-img" -o checkin -u admin -d "$voi_gold" -U "$svc_user" -D "$voi_gold" >"$logs/checkin-voi.out" 2>&1 ||
  { show_log "$logs/checkin-voi.out"; fail "mavo-img checkin of the VOI gold"; }
made=$(find "$svc_home/torrent/$voi_gold" -name '1_*.torrent' -type f 2>/dev/null | head -n 1)
[[ -n $made ]] || { show_log "$logs/checkin-voi.out"; fail "the check-in made no torrent"; }
progress "  checked in with its torrent ${made#"$svc_home"/} in $(($(now_ms) - t_checkin)) ms"
# The console's part: the data centre's distributor seeds the gold from its torrent store, where
# the torrent is named after the gold; the device's distributor asks for it by the desktop's name.
# The tracker serves the torrent before the distributor announces it: an announce it refused
# would be tried again only after a while.
wait_for "the tracker to serve the gold's torrent" 60 tracker_serves 1 "$made" ||
  { cat "$logs/tracker-whitelist-node1.out" >&2 || true; fail "the tracker does not serve the gold's torrent"; }
# The probe's announce made it a seeder: it leaves the swarm again, before the distributor
# joins it.
probe_gone() { tracker_announce 1 "$made" stopped >/dev/null; [[ $(tracker_seeders 1 "$made") == 0 ]]; }
wait_for "the tracker's probe to leave the swarm" 60 probe_gone || fail "the tracker keeps the probe as a seeder"
install -m 0644 -o "$svc_user" -g "$svc_user" "$made" "$svc_home/torrent/$voi_gold.torrent"
{ printf 'HTTP/1.0 200 OK\nContent-Type: application/x-bittorrent\n\n'; cat "$made"; } \
  > "$console/mc/unauth/gettorrent@name=$voi_desk.reply"
gold_name=$voi_gold cluster_provision 1 "$p2p_user" "$voi_desk" tevo-ws
cluster_account "$p2p_user" "$password"
# The device is sent to the swarm once the data centre's distributor is in it as a seeder.
seeding() { tracker_seeders 1 "$made" | grep -qv '^0$'; }
wait_for "the data centre's distributor to seed the gold" 120 seeding ||
  { on 1 tail -n 30 /var/log/mavo/1/mavop2p.txt >&2 || true; fail "the data centre's distributor does not seed the gold"; }

# The device's distributor finds the console by the address file of the service account.
on_device install -d -o "$svc_user" -g "$svc_user" "$svc_home/.mavo-local"
on_device sh -c 'printf "PELOR_MAVO_CMADDR=%s\n" "$1" > "$2"' sh "$(node_addr 1)" "$svc_home/.mavo-local/dbaddress"
device_login "$p2p_user" "$password" >"$logs/login-$p2p_user.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/login-$p2p_user.out" >&2; device_log >&2; fail "$p2p_user's login answered $(device_api_mavo)"; }
[[ $(device_api /isMcMasterAdmin) == "isMcMasterAdmin: false" ]] || fail "the device takes $p2p_user for a master administrator"
t_asked=$(now_ms)
device_api /desktop-op?download,$voi_desk >"$logs/download-$p2p_user.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/download-$p2p_user.out" >&2; device_log >&2; fail "$p2p_user's download request answered $(device_api_mavo)"; }
device_gold=$svc_home/mavo-orgs/org-0/gold/$voi_gold/GUEST.IMG
p2p_log=/var/log/mavo/1/mavop2p.txt
# Installed: the device's distributor has the whole torrent, and the layer's bytes are the gold's.
torrent_done() {
  on_device grep -qF "download finished" "$p2p_log" &&
    on_device cat "$device_gold" 2>/dev/null | cmp -s - "$voi_dir/GUEST.IMG"
}
wait_for "the gold by torrent on the device" 300 torrent_done ||
  { on_device tail -n 40 "$p2p_log" >&2 || true; on 1 tail -n 20 /var/log/mavo/1/mavop2p.txt >&2 || true
    device_log >&2; fail "the gold did not reach the device by torrent"; }
t_installed=$(($(now_ms) - t_checkin))
on_device grep -qF "recv cmd:P2P_QUERY_DOWNLOAD_IMG -> $voi_desk" "$p2p_log" ||
  fail "the device's distributor was not asked by pelorvded"
voi_bytes=$(stat -c %s "$voi_dir/GUEST.IMG")
progress "  check-in to installed on the device by torrent ($voi_bytes bytes): $t_installed ms (the download request to installed: $(($(now_ms) - t_asked)) ms)"
rsync_time "$voi_dir" 8731
progress "  rsync of the same $voi_bytes bytes from node 1 to the device: $t_rsync ms"
((${#problems[@]} == 0)) || fail "$(printf '%s; ' "${problems[@]}")"
progress "road passed"

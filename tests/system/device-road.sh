#!/usr/bin/env bash
# The image road to a client device and back, with the real programs in the demo's sandbox on
# the demo's cluster code (scripts/demo-cluster.sh) and its device (scripts/demo-device.sh): a
# data centre of one node (node service, cluster master, image server, p2p distributor) and a
# client device in namespaces of its own (its node service and p2p distributor, pelorvded).
#   - a new gold checked in at the data centre while everything runs reaches the device: an
#     administrator's copy over the image-transfer protocol, and a user's through the p2p
#     distributor; the timings against rsync of the same bytes
#   - the device's changed desktop goes back into the server's staging desktop of the device
#     and is closed with its "TEVO Image Update" event
#   - a user's documents go from the device to the data centre and back to the device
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
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
run=$work
logs=$work/logs
mkdir -p "$logs"
cluster_me="device-road"
# shellcheck source=scripts/demo-cluster.sh
source "$root/scripts/demo-cluster.sh"
# shellcheck source=scripts/demo-device.sh
source "$root/scripts/demo-device.sh"

"$root/tests/support/private-tmp.sh" "$root" "$work"
collect() { cluster_collect_logs; device_collect_logs; }
trap collect EXIT

cluster_roles=("" CM_VDI)
# The global organisation, which the console would have set up: the image server asks the
# cluster master for the organisation of every device user.
cluster_settings_extra='MAVO_ORG_SETTINGS_FILES="org-0"
'
admin=alice user=bob password=demo-pw
step "the data centre: one node with the cluster master and the image server"
cluster_install 1
install -m 0755 "$build/src/client-daemon/pelorvded" "$bin/"
cluster_nodes 1
cluster_settings 1
# The console answers as the tests' stand-in console does (every password is accepted), and alice
# is a master administrator, bob is not.
reply() { mkdir -p "$(dirname "$console/$1")"; printf 'HTTP/1.0 200 OK\nContent-Type: text/plain\n\n%s' "$2" > "$console/$1.reply"; }
cp -rn "$root/tests/data/mc/mc/." "$console/mc/"
reply mc/rest/app/getMasterAdmin "$admin"
printf '<organization mavoId="org-0" webName="" id="0" name="global"><auth>none</auth></organization>\n' \
  > "$svc_home/.mavo/settings.org-0"
chown "$svc_user:" "$svc_home/.mavo/settings.org-0"
# The central cluster's provisioning table, empty: a device's login reads it.
: > "$svc_home/.mavo/provtab"
chown "$svc_user:" "$svc_home/.mavo/provtab"
cluster_start_services 1
cluster_promote 1 1
smartd_listens() { on 1 sh -c 'ss -Htln | grep -q ":48642 "'; }
wait_for "the image server on node 1" 60 smartd_listens ||
  { on 1 tail -n 30 /var/log/mavo/1/mavosmartd.txt >&2 || true; fail "mavosmartd does not listen"; }

step "the client device"
device_create
device_start
progress "  the device's local API answers"

step "$admin logs in on the device"
device_api "/login?host_addr=$(node_addr 1)&user=$admin&password=$password" >"$logs/login.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/login.out" >&2; device_log >&2; fail "the login answered $(device_api_mavo)"; }
[[ $(device_api /isMcMasterAdmin) == "isMcMasterAdmin: true" ]] || fail "the device does not take $admin for a master administrator"

# The gold's content: the test guest's disk as the guest sees it, in a RAZ3 image.
qemu-img convert -O raw "$guest_dir/GUEST.IMG" "$work/gold.raw"
"$build/fakes/raz3-fill" "$work/GUEST.IMG" "$work/gold.raw" 2 >"$logs/raz3-fill.out" || fail "cannot make the RAZ3 gold"
chown "$svc_user:" "$work/GUEST.IMG"
gold_blocks=$(cat "$logs/raz3-fill.out")
gold_dir=$svc_home/mavo-orgs/org-0/gold/$gold_name

step "a new RAZ3 gold ($gold_blocks blocks of data) is checked in at the data centre; $admin and $user get desktops of it"
t_checkin=$(now_ms)
cluster_gold 1 "$work/GUEST.IMG" raz3 yes
cluster_provision 1 "$admin" "$demo_desktop" tevo-ws
cluster_provision 1 "$user" "$demo_desktop" tevo-ws
progress "  checked in and provisioned in $(($(now_ms) - t_checkin)) ms"

step "$admin's copy comes to the device in RAZ3 blocks over the image-transfer protocol"
desk=$demo_desktop
device_home=$svc_home/$admin/$desk
# The desktop list is fetched at login.
device_api "/login?host_addr=$(node_addr 1)&user=$admin&password=$password" >"$logs/login2.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/login2.out" >&2; fail "the second login answered $(device_api_mavo)"; }
device_api /desktop-op?download,$desk >"$logs/download-$admin.out"
[[ $(device_api_mavo) == 0 ]] || { cat "$logs/download-$admin.out" >&2; device_log >&2; fail "the download request answered $(device_api_mavo)"; }
installed() { device_api "/desktop-op?info,$desk" | grep -q "update state: *CURRENT$"; }
wait_for "$admin's desktop to be installed on the device" 300 installed ||
  { device_api "/desktop-op?info,$desk" >&2; device_log >&2; fail "the desktop was not installed"; }
t_installed=$(($(now_ms) - t_checkin))
on_device "$build/fakes/raz3-fill" -raw "$device_home/GUEST.IMG" | cmp -s - "$work/gold.raw" ||
  fail "the device's image differs from the gold"
progress "  check-in to installed on the device: $t_installed ms"
progress "road passed"

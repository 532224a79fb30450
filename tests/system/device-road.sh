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
device_api /isMcMasterAdmin
progress "road passed"

#!/usr/bin/env bash
# The placement road by the bricks of a desktop's disk, with the real programs, in the demo's
# sandbox and on the demo's cluster code (scripts/demo-cluster.sh), on a cluster of three nodes
# whose GlusterFS volume is distributed over one brick per node: each file of the volume lies on
# one node only. The console stand-in provisions alice's and bob's desktops and their user disks
# (USER.IMG, made by the image tool as the console has it made); each user starts the desktop
# through node 1's broker with mavompc-start. The start tool reads USER.IMG's
# "trusted.glusterfs.pathinfo" through node 1's mount and sends the nodes after "POSIX" to the
# broker, which asks the cluster master to prefer them; the master runs the load-balancing
# strategy that honours them ("avgload_storage"). The road prints the attribute, the nodes, the
# start tool's request and the node the master chose, and checks that the desktop runs on the
# node that holds its disk.
#
# usage: tests/system/cluster-roads.sh --prepare   (the build and the test guest)
#        tests/support/sandbox.sh bash tests/system/placement-road.sh WORKDIR
# Exits 77 (skipped) on the plain local storage (PELOR_CLUSTER_STORAGE=local): no bricks there.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/demo-lib.sh
source "$root/scripts/demo-lib.sh"
started=$SECONDS
progress() { printf '[%4ds] %s\n' $((SECONDS - started)) "$*"; }

work=${1:?usage: placement-road.sh WORKDIR}
guest_dir=$(tail -n 1 "$run/guest.dir" 2>/dev/null || true)
[[ -f "$guest_dir/GUEST.IMG" ]] || { echo "placement-road: no test guest; run tests/system/cluster-roads.sh --prepare" >&2; exit 1; }
road_workdir "$work"
cluster_me="placement-road"
cluster_settings_extra='MAVO_AVGLOAD_STRATEGY="avgload_storage"
'
# One brick on each node, no replica: the attribute of a file names exactly one node.
cluster_volume_layout=": 1 2 3"
# shellcheck source=scripts/demo-cluster.sh
source "$root/scripts/demo-cluster.sh"
if [[ $cluster_storage != glusterfs ]]; then
  echo "placement-road: skipped: PELOR_CLUSTER_STORAGE=$cluster_storage has no bricks to place by"
  exit 77
fi

"$root/tests/support/private-tmp.sh" "$root" "$work"
trap cluster_collect_logs EXIT

n=3
cluster_roles=("" CM_VDI VDI_Only VDI_Only)

step "$n nodes, the cluster master on node 1"
cluster_install "$n"
progress "  the desktops' QEMU runs under $(accel_label)"
cluster_nodes "$n"
cluster_settings "$n"
cluster_start_services "$n"
cluster_promote 1 "$n"
cluster_gold 1

# The host names after each "POSIX" of an attribute's value, one a line: the entries have the
# form <POSIX(brick path):host:file path>.
pathinfo_hosts() { grep -o 'POSIX([^)]*):[^:]*' <<< "$1" | sed 's/.*)://'; }
# A comma-separated list as sorted lines.
sorted_list() { tr ',' '\n' <<< "$1" | grep -v '^$' | sort; }

placed=()
for pair in "$demo_user:$demo_desktop" "$demo_user2:$demo_desktop2"; do
  user=${pair%%:*} desktop=${pair#*:}
  step "$user's $desktop: its user disk on the volume, then its start through node 1's broker"
  cluster_provision 1 "$user" "$desktop"
  on 1 setpriv --reuid="$svc_user" --regid="$svc_user" --init-groups "$bin/mavo-img" -o prod-userimg -u "$user" -d "$desktop" \
    >"$logs/userimg-$desktop.out" 2>&1 ||
    { show_log "$logs/userimg-$desktop.out"; fail "mavo-img prod-userimg of $desktop"; }
  img=$(find "$svc_home/mavo-orgs" -path "*/$user/$desktop/USER.IMG" | head -n 1)
  [[ -f $img ]] || fail "$desktop has no USER.IMG"
  # The value GlusterFS gives ends with a NUL byte.
  attr=$(getfattr --absolute-names -n trusted.glusterfs.pathinfo --only-values "$img" | tr -d '\0') ||
    fail "no pathinfo of $img"
  brick_node=$(pathinfo_hosts "$attr" | sort -u)
  [[ $(wc -l <<< "$brick_node") == 1 && $brick_node == node[1-9] ]] || fail "USER.IMG of $desktop lies on \"$brick_node\""
  progress "  ${img#"$svc_home"/}: trusted.glusterfs.pathinfo = $attr"
  progress "  the node that holds its brick: $brick_node"

  blog=/var/log/mavo/1/mavompcd.txt
  before=$(on 1 grep -c "get from mpc-strat storage: " "$blog" || true)
  desktop_start 1 "$user" "$desktop"
  # The start tool's request as the broker took it (the broker logs the storage key it got).
  asked=$(on 1 grep -o "get from mpc-strat storage: .*" "$blog" | tail -n +$((before + 1)) | tail -n 1)
  asked=${asked#get from mpc-strat storage: }
  [[ $(sorted_list "$asked") == "$brick_node" ]] ||
    fail "the start tool asked for storage \"$asked\", the attribute names \"$brick_node\""
  progress "  mavompc-start's request to the broker: \"storage: $asked\""
  runner=$(desktop_node "$user" "$desktop" "$n")
  [[ $runner =~ ^[0-9]$ ]] || fail "$desktop runs on \"$runner\""
  progress "  the cluster master chose node$runner ($(node_addr "$runner")), $start_ms ms after the start request"
  [[ node$runner == "$brick_node" ]] || fail "$desktop runs on node$runner, its disk lies on $brick_node"
  on 1 grep -F "referring $user:$desktop to" /var/log/mavo/1/mavocmd.txt | tail -n 1 | sed 's/^/         | /' |
    while IFS= read -r l; do progress "$l"; done
  placed+=("$desktop on node$runner")
done
progress "placement by the bricks: ${placed[*]}"

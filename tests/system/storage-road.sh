#!/usr/bin/env bash
# The storage-node tool's road with the real programs, in the demo's sandbox and on the demo's
# cluster code (scripts/demo-cluster.sh, scripts/demo-storage-tools.sh): mavo-storage-util runs its
# playbooks with ansible-playbook against the nodes of a cluster of three whose replicated
# GlusterFS volume is real (scripts/demo-storage.sh, laid out on nodes 1 and 2). An operator
# adds node 3, whose brick becomes a further copy of the volume (a second command meanwhile is
# refused by the lock), moves node 2's FUSE client to node 3's server (and fails to move it to an
# address without one), brings a mount whose client was killed back, sets and deletes a data
# storage, cleans a disk (refused while it is mounted), and starts the time-server and
# host-address scripts; the bad command lines, a host that does not answer and a disk without an
# enclosure fail with the tool's lines and statuses. After each command the road checks the
# volume's state as glusterd reports it, the files on the mounts and bricks, and the tool's
# output line and exit status. Each step prints its time.
#
# usage: tests/system/cluster-roads.sh --prepare   (the build)
#        tests/support/sandbox.sh bash tests/system/storage-road.sh WORKDIR
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/demo-lib.sh
source "$root/scripts/demo-lib.sh"
started=$SECONDS
progress() { printf '[%4ds] %s\n' $((SECONDS - started)) "$*"; }

work=${1:?usage: storage-road.sh WORKDIR}
[[ -x $build/src/tools/mavo-storage-util ]] ||
  { echo "storage-road: no build; run tests/system/cluster-roads.sh --prepare" >&2; exit 1; }
road_workdir "$work"
cluster_me="storage-road"
# shellcheck source=scripts/demo-cluster.sh
source "$root/scripts/demo-cluster.sh"
# shellcheck source=scripts/demo-storage-tools.sh
source "$root/scripts/demo-storage-tools.sh"

"$root/tests/support/private-tmp.sh" "$root" "$work"
disk=""
road_end() {
  [[ -z $disk ]] || losetup -d "$disk" 2>/dev/null || true
  cluster_collect_logs
}
trap road_end EXIT

n=3
# The volume's copies lie on nodes 1 and 2; node 3 mounts it and joins it as an operator adds it.
cluster_volume_layout="replica 2 : 1 2"
addr1=$(node_addr 1) addr2=$(node_addr 2) addr3=$(node_addr 3)
brick3=$(gluster_brick 3 1)
peer_connected() { on "$1" gluster --mode=script pool list | awk -v h="$2" '$2 == h && $3 == "Connected" { f = 1 } END { exit !f }'; }

# The volume's bricks as glusterd lists them, one "Brick<k>: host:path" a line, and its shape.
bricks() { on 1 gluster --mode=script volume info "$1" | grep -E '^(Brick[0-9]+|Number of Bricks|Status):'; }
# The FUSE client of node i's mount on POINT, and the servers its command line names.
fuse_client() {
  local p
  for p in $(sandbox_pids glusterfsd); do
    [[ $(readlink "/proc/$p/ns/mnt") == "$(readlink "/proc/${holder[$1]}/ns/mnt")" ]] &&
      tr '\0' '\n' < "/proc/$p/cmdline" | grep -qx -- "$2" && tr '\0' '\n' < "/proc/$p/cmdline" | grep -qx -- '--process-name' &&
      echo "$p"
  done
  return 0
}
fuse_servers() {
  local p
  p=$(fuse_client "$1" "$2")
  [[ -n $p ]] && tr '\0' '\n' < "/proc/$p/cmdline" | sed -n 's/^--volfile-server=//p' | paste -sd' '
}
# The source of node i's mount on POINT ("host:/volume"), or nothing.
mount_source() { on "$1" awk -v m="$2" '$2 == m && $3 == "fuse.glusterfs" { s = $1 } END { print s }' /proc/self/mounts; }
# Runs the tool on node 1 as the operator does, keeping its output line and exit status in
# $out and $status, and its standard error in $logs/<name>.err.
#   tool NAME ARG...
tool() {
  local name=$1 t0=$SECONDS; shift
  status=0
  out=$(storage_util 1 "$@" </dev/null 2>"$logs/$name.err") || status=$?
  progress "  mavo-storage-util ${*:1:1}: status $status, ${out:-no output line} ($((SECONDS - t0)) s)"
}
expect_status() {
  [[ $status == "$1" ]] || { tail -n 30 "$logs/$2.err" >&2; fail "$2: status $status, not $1"; }
  [[ $out == "${3:-}" ]] || fail "$2: output \"$out\", not \"${3:-}\""
}

step "1. $n nodes, volume $storage_volume of nodes 1 and 2 mounted on every node at $storage_mount"
# The sandbox reaches no name server, whose queries would time out: with no resolver
# configuration the lookups glusterd makes of its peers' addresses fail at once.
: > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
storage_tools_install
cluster_nodes "$n"
storage_tools_hosts "$n"
echo "written on node 1 before node 3 held a copy" | on 1 tee "$storage_mount/before.txt" >/dev/null
bricks "$storage_volume" | sed 's/^/    /'

step "2. bad command lines: status 20, nothing run"
tool missing-option --add-node --hostIp "$addr3" --password x --role Gateway
expect_status 20 missing-option
grep -q 'error: operation requires --manage-storage' "$logs/missing-option.err" || fail "no message for the missing option"
tool missing-value --update-gluster-fuse-ip --hostIp "$addr2"
expect_status 20 missing-value
grep -q 'error: operation requires --update-gluster-fuse-ip' "$logs/missing-value.err" || fail "no message for the missing value"

step "3. add-node: node 3 joins, its brick becomes the volume's third copy; a second command meanwhile is refused"
# An installation's node keeps its brick in a storage container of its own; here node 3's own
# glusterd serves it, so the container's address and name are the node's.
t0=$SECONDS
echo "node3's root password" | storage_util 1 --add-node --hostIp "$addr3" --password - --role Gateway \
  --manage-storage '{"brick": "'"$brick3"'"}' --hostname node3 --docker-ip "$addr3" --docker-hostname node3 \
  --cm-list "$addr1" --client-ip "$addr3" >"$logs/add-node.out" 2>"$logs/add-node.err" &
adding=$!
# While it runs (it holds the lock once it has written the inventory), a second command is
# refused at once and leaves the inventory as it is.
wait_for "add-node's inventory" 60 grep -qx "$addr3" "$storage_dir/ansible/hosts" || fail "add-node wrote no inventory"
# Stopped, the tool keeps the lock however long the second command takes to come.
holding=$(sandbox_pids mavo-storage-util)
[[ -n $holding ]] || fail "no add-node process"
kill -STOP $holding
tool busy --remount --hostIp "$addr2" --remount-point '["'"$storage_mount"'"]'
kill -CONT $holding
expect_status 1 busy
grep -q 'another ansible process running!' "$logs/busy.err" || fail "no message for the busy lock"
[[ $(cat "$storage_dir/ansible/hosts") == "$addr3" ]] || fail "the refused command wrote the inventory"
status=0
wait "$adding" || status=$?
out=$(cat "$logs/add-node.out")
progress "  mavo-storage-util --add-node: status $status, ${out:-no output line} ($((SECONDS - t0)) s)"
expect_status 0 add-node
bricks "$storage_volume" | sed 's/^/    /'
bricks "$storage_volume" | grep -qx 'Number of Bricks: 1 x 3 = 3' || fail "the volume has not 3 copies"
bricks "$storage_volume" | grep -qx "Brick3: node3:$brick3" || fail "node 3's brick is not the third"
peer_connected 1 node3 || fail "node 3 is not in the pool"
# The self-heal copied the file written before onto node 3's brick itself.
[[ $(cat "$brick3/before.txt") == "written on node 1 before node 3 held a copy" ]] ||
  fail "node 3's brick lacks the volume's file"
progress "  node 3's brick holds before.txt: $(cat "$brick3/before.txt")"
on 1 "$bin/heketi-cli" node list | grep -q "Management: $addr3\$" || fail "the volume manager does not know node 3"
progress "  stand-ins run on node 3: $(on 3 paste -sd' ' /var/lib/mavo/storage-standins/order)"
[[ $(on 3 paste -sd' ' /var/lib/mavo/storage-standins/order) == \
   "config-time-server add_node_info_to_cockpit initail-docker initail-server restart_mavo" ]] ||
  fail "add-node's stand-in playbooks did not run in order"
grep -q 'password=\*\*\*\*\*\*' "$logs/add-node.err" && ! grep -q "root password" "$logs/add-node.err" ||
  fail "the password shows in the log"

step "4. update-gluster-fuse-ip: node 2's client takes the volume from node 3"
tool fuse-ip --update-gluster-fuse-ip --hostIp "$addr2" --gluster-fuse-ip '{"ip": "'"$addr3"'", "mountPoint": "'"$storage_mount"'"}'
expect_status 0 fuse-ip
[[ $(mount_source 2 "$storage_mount") == "$addr3:/$storage_volume" ]] || fail "node 2 mounts $(mount_source 2 "$storage_mount")"
echo "written on node 2 through node 3's server" | on 2 tee "$storage_mount/after.txt" >/dev/null
[[ $(on 1 cat "$storage_mount/after.txt") == "written on node 2 through node 3's server" ]] ||
  fail "node 1 does not read what node 2 wrote"
progress "  node 2's mount: $(mount_source 2 "$storage_mount"), its client's servers: $(fuse_servers 2 "$storage_mount")"
[[ $(fuse_servers 2 "$storage_mount") == "$addr3 node2 node1 node3" ]] || fail "node 2's client lost its backup servers"
progress "  node 1 reads after.txt: $(on 1 cat "$storage_mount/after.txt")"

step "5. update-gluster-fuse-ip to an address that serves no volume: the tool fails, the mount stays"
tool fuse-ip-bad --update-gluster-fuse-ip --hostIp "$addr2" --gluster-fuse-ip '{"ip": "'"$console_addr"'"}'
expect_status 254 fuse-ip-bad "err_message:update gluster fuse ip failed!"
grep -q 'child process run update-gluster-fuse-ip.yaml command failed! ret:2' "$logs/fuse-ip-bad.err" ||
  fail "no failure log line"
[[ $(mount_source 2 "$storage_mount") == "$addr3:/$storage_volume" ]] || fail "node 2 lost its mount"
on 2 cat "$storage_mount/before.txt" >/dev/null || fail "node 2's mount does not answer"
progress "  node 2's mount: $(mount_source 2 "$storage_mount"), answering"

step "6. remount: node 2's FUSE client is killed, the tool mounts the volume again"
client=$(fuse_client 2 "$storage_mount")
[[ -n $client ]] || fail "no FUSE client on node 2"
kill -KILL "$client"
# The mount fails once the client's end of the FUSE device is closed, as the killed process ends.
client_gone() { ! on 2 stat -f "$storage_mount"; }
wait_for "node 2's mount to lose its client" 60 client_gone || fail "node 2's mount answers without its client"
progress "  node 2's mount without its client: $(on 2 stat -f "$storage_mount" 2>&1 | head -n 1)"
tool remount --remount --hostIp "$addr2" --remount-point '["'"$storage_mount"'"]'
expect_status 0 remount
[[ $(on 2 cat "$storage_mount/after.txt") == "written on node 2 through node 3's server" ]] ||
  fail "node 2's mount does not answer after the remount"
progress "  node 2's mount: $(mount_source 2 "$storage_mount"), reads after.txt again"
tool remount-bad --remount --hostIp "$addr2" --remount-point '["/var/lib/mavo/not-mounted"]'
expect_status 254 remount-bad "err_message:remount failed!"

step "7. set-data-storage and delete-data-storage: a volume of node 3's own brick, mounted on node 3"
data1_brick=$(gluster_dir)/3/data1
data='{"name": "data1", "brick": "'"$data1_brick"'", "mountPoint": "/var/lib/mavo/data1"}'
tool set-data --set-data-storage --hostIp "$addr3" --data-storage "$data"
expect_status 0 set-data
bricks data1 | sed 's/^/    /'
bricks data1 | grep -qx 'Status: Started' && bricks data1 | grep -qx "Brick1: $addr3:$data1_brick" ||
  fail "data1 is not started on node 3"
[[ $(mount_source 3 /var/lib/mavo/data1) == "$addr3:/data1" ]] || fail "data1 is not mounted on node 3"
echo data | on 3 tee /var/lib/mavo/data1/file >/dev/null
[[ $(cat "$data1_brick/file") == data ]] || fail "data1's file is not on its brick"
tool delete-data --delete-data-storage --hostIp "$addr3" --data-storage "$data"
expect_status 0 delete-data
if on 1 gluster --mode=script volume info data1 >/dev/null 2>&1; then fail "data1 is still there"; fi
[[ -z $(mount_source 3 /var/lib/mavo/data1) ]] || fail "data1 is still mounted"
# The brick keeps its files but no mark of the volume, so that it can serve again.
if getfattr -n trusted.glusterfs.volume-id "$data1_brick" >/dev/null 2>&1; then fail "data1's brick keeps its volume's mark"; fi
[[ $(cat "$data1_brick/file") == data ]] || fail "data1's brick lost its file"
progress "  data1: $(on 1 gluster --mode=script volume info data1 2>&1 | head -n 1); its brick keeps its file, unmarked"

step "8. add-node of a host that does not answer: the login step fails, the rollback leaves the volume"
status=0
out=$(storage_util 1 --add-node --hostIp "$net_prefix.99" --password x --role Gateway --manage-storage '{}' \
  --hostname ghost 2>"$logs/add-node-bad.err") || status=$?
progress "  mavo-storage-util --add-node: status $status, $out"
expect_status 252 add-node-bad "err_message:set no secret login failed!"
grep -q 'clear node args:remove_brick=false remove_heketi=false remove_rabbitmq=false remove_cockpit=false' \
  "$logs/add-node-bad.err" || fail "no rollback"
bricks "$storage_volume" | grep -qx 'Number of Bricks: 1 x 3 = 3' || fail "the rollback changed the volume"

step "9. clean-disk and light-disk: a disk of node 3 with a file system (a loop device)"
truncate -s 32M "$work/disk.img"
mkfs.ext4 -q "$work/disk.img" || fail "mkfs.ext4"
disk=$(losetup --find --show "$work/disk.img") || fail "no loop device"
progress "  $disk: $(blkid -o export "$disk" | grep '^TYPE=')"
mkdir -p "$work/disk-mnt"
on 3 mount "$disk" "$work/disk-mnt"
tool clean-busy --clean-disk --hostIp "$addr3" --disk-data '{"disk": "'"$disk"'"}'
expect_status 254 clean-busy "err_message:run $storage_dir/ansible/clean_disk.yaml task failed!"
grep -q "$disk is in use" "$logs/clean-busy.err" || fail "clean-disk did not refuse the mounted disk for being in use"
[[ $(blkid -o value -s TYPE "$disk") == ext4 ]] || fail "the mounted disk lost its file system"
on 3 umount "$work/disk-mnt"
tool clean --clean-disk --hostIp "$addr3" --disk-data '{"disk": "'"$disk"'"}'
expect_status 0 clean
if blkid "$disk" >/dev/null 2>&1; then fail "$disk keeps a signature: $(blkid "$disk")"; fi
progress "  $disk after clean-disk: $(blkid "$disk" || echo "no signature")"
# The locate LEDs need an enclosure that ledctl drives: a loop device has none.
tool light --light-disk --hostIp "$addr3" --disk-data '{"disk": "'"$disk"'"}'
expect_status 254 light "err_message:run $storage_dir/ansible/light_disk.yaml task failed!"
grep -q 'child process run light_disk.yaml command failed! ret:2' "$logs/light.err" || fail "no failure log line"

step "10. set-sync-time-server and change-host-ip start their scripts and do not wait"
tool time --set-sync-time-server
expect_status 0 time
tool host-ip --change-host-ip --hostIp "$addr3"
expect_status 0 host-ip
wait_for "the scripts' records" 30 on 1 test -s /var/lib/mavo/storage-standins/hosts.sh.args || fail "hosts.sh did not run"
wait_for "the scripts' records" 30 on 1 test -s /var/lib/mavo/storage-standins/time_server.sh.args || fail "time_server.sh did not run"
[[ $(on 1 cat /var/lib/mavo/storage-standins/time_server.sh.args) == update-servers &&
   $(on 1 cat /var/lib/mavo/storage-standins/hosts.sh.args) == "--action change_host_ip --parameters $addr3" ]] ||
  fail "the scripts got other arguments"

step "11. add-node again with the volume manager away: its membership step fails, the rollback undoes the brick and the peer"
on 1 touch /var/lib/mavo/heketi-standin/down
status=0
out=$(storage_util 1 --add-node --hostIp "$addr3" --password x --role Gateway --manage-storage '{}' --hostname node3 \
  --docker-ip "$addr3" --docker-hostname node3 </dev/null 2>"$logs/add-node-rollback.err") || status=$?
progress "  mavo-storage-util --add-node: status $status, $out"
expect_status 254 add-node-rollback "err_message:add node to gluster cluster failed!"
grep -q 'clear node args:remove_brick=true remove_heketi=true remove_rabbitmq=false remove_cockpit=true' \
  "$logs/add-node-rollback.err" || fail "no rollback of the brick and the membership"
bricks "$storage_volume" | sed 's/^/    /'
bricks "$storage_volume" | grep -qx 'Number of Bricks: 1 x 2 = 2' && ! bricks "$storage_volume" | grep -q "node3:" ||
  fail "node 3's brick is still in the volume"
if peer_connected 1 node3; then fail "node 3 is still in the pool"; fi
[[ $(cat "$storage_mount/after.txt") == "written on node 2 through node 3's server" ]] || fail "the volume lost after.txt"
progress "  node 1's pool: $(on 1 gluster --mode=script pool list | awk 'NR > 1 { print $2 }' | paste -sd' '); the volume reads after.txt"

progress "storage road passed"

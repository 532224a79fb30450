#!/bin/sh
# Stand-in for the job of the product's storage tools that keeps a node's storage file
# "/var/lib/mavo/storage_info" fresh (the node service takes a file older than 4 minutes for no
# storage at all): writes the header and the given storage lines ("type|status|name"), by a
# scratch file moved into place, at once and then every STORAGE_INFO_INTERVAL seconds (60).
#   storage-info-job.sh [--glusterfs VOLUME MOUNT] LINE...
# With --glusterfs, a line whose status is "-" gets the status of the GlusterFS volume VOLUME
# mounted at MOUNT as this node sees it: "online" while the mount answers and every brick of
# the volume that this node's glusterd runs is up, "fault" while the mount answers but a brick
# of this node is down (the node holds no copy of what is written now), "offline" when the
# mount does not answer (within STORAGE_INFO_LIST_TIMEOUT seconds, 30) or is not the volume's.
# The volume holds its clients' requests for its ping time-out (10 s in the demo) when a peer
# goes: a listing that waits that long is a volume that lost a node and answers on, not one that
# is offline, so the listing's time-out lies well above it. A reading of "offline" is taken
# again after 5 s, not after the whole interval: it lasts as long as the mount does not answer.
file=/var/lib/mavo/storage_info
interval=${STORAGE_INFO_INTERVAL:-60}
list_timeout=${STORAGE_INFO_LIST_TIMEOUT:-30}
volume="" mount=""
if [ "${1:-}" = --glusterfs ]; then
  [ $# -ge 3 ] || { echo "usage: $0 [--glusterfs VOLUME MOUNT] LINE..." >&2; exit 2; }
  volume=$2 mount=$3
  shift 3
fi

# The volume's status on this node.
volume_status() {
  # Mounts stacked at one place are listed bottom up: the last is the one the node sees (a
  # site's own directory lies under its volume's mount).
  fstype=$(findmnt -n -o FSTYPE --mountpoint "$mount" 2>/dev/null | tail -n 1)
  [ "$fstype" = fuse.glusterfs ] || { echo offline; return; }
  # A listing of the volume's root reaches its bricks (statfs may be answered without them).
  timeout -k 2 "$list_timeout" ls -a "$mount" >/dev/null 2>&1 || { echo offline; return; }
  # The node's bricks: the brick daemons glusterd started for the volume, by their pid files.
  for pidfile in /run/gluster/vols/"$volume"/*.pid; do
    [ -e "$pidfile" ] || continue
    pid=$(cat "$pidfile" 2>/dev/null)
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || { echo fault; return; }
  done
  # A node whose glusterd was told of a brick of its own that never started has no pid file:
  # glusterd's volume record names the node's bricks.
  for brick in /var/lib/glusterd/vols/"$volume"/bricks/*; do
    [ -e "$brick" ] || continue
    host=$(sed -n 's/^hostname=//p' "$brick")
    [ "$host" = "$(hostname)" ] || continue
    path=$(sed -n 's/^path=//p' "$brick")
    [ -e "/run/gluster/vols/$volume/$host-$(echo "${path#/}" | tr / -).pid" ] || { echo fault; return; }
  done
  echo online
}

while :; do
  {
    echo "# type|status|name"
    for line in "$@"; do
      if [ -n "$volume" ] && [ "$(echo "$line" | cut -d'|' -f2)" = - ]; then
        line="$(echo "$line" | cut -d'|' -f1)|$(volume_status)|$(echo "$line" | cut -d'|' -f3)"
      fi
      echo "$line"
    done
  } > "$file.tmp" && mv -f "$file.tmp" "$file"
  if grep -q '|offline|' "$file"; then sleep 5; else sleep "$interval"; fi
done

# shellcheck shell=bash disable=SC2034,SC2154
# The cluster's shared storage, sourced by scripts/demo-cluster.sh: the service account's home
# (where the desktops' directories and disk images live) on a replicated GlusterFS volume of the
# nodes' bricks, mounted by every node in its own namespaces as an installation mounts it, and by
# the sandbox (or the site) itself, where the roads' checks read the guests' disks.
#
# Settings (read before cluster_nodes):
#   PELOR_CLUSTER_STORAGE  "glusterfs" (default) or "local": the sandbox's plain /home, common
#                          to all nodes, for machines without FUSE or glusterd.
#   cluster_volume_layout  the volume's layout, default by the number of nodes (gluster_layout):
#                          "[replica R [arbiter 1]] : B1 B2 ...", each B the node that holds
#                          that brick (a number; "w" the witness). Bricks are grouped into
#                          replica sets in order, as "gluster volume create" groups them; a node
#                          may hold several bricks, and a node that holds none only mounts the
#                          volume. "replica 2 : 1 2" on three nodes gives a volume whose files
#                          lie on nodes 1 and 2 and not on node 3.
#
# Names: the peers and the bricks' hosts are the nodes' host names, "node<i>" (the cluster master
# knows a node by the host name it registers with, and the start tool's placement compares the
# host names of the "trusted.glusterfs.pathinfo" entries with it); every namespace of the
# cluster resolves them through a hosts file of its own (gluster_hosts).
#
# Each node's glusterd, brick daemons, self-heal daemon and FUSE client run in the node's
# namespaces with the node's own /var/lib/glusterd, /var/log/glusterfs and /run (tmpfs, made by
# cluster_node_holder): two nodes, or two sandboxes of other checkouts, never share a socket, a
# pid file or a peer table, and no path of the machine is written. A node's brick is a directory
# of the road's work directory on the machine's disk (its disk: it outlives the node's power-off).

cluster_storage=${PELOR_CLUSTER_STORAGE:-glusterfs}
# The volume is the storage that the product's tools call "ZUzozozo": the service account's home.
gluster_volume=ZUzozozo
storage_name=ZUzozozo
cluster_volume_layout=${cluster_volume_layout:-}
# The witness: glusterd and an arbiter brick in namespaces of their own on the bridge, beside no
# node (only in layouts that name it).
gluster_witness_name=witness
gluster_witness_addr() { echo "$net_prefix.2"; }
gluster_witness=""

# The storage selected is usable here; fails naming the setting otherwise.
storage_check() {
  case $cluster_storage in
    local) return 0 ;;
    glusterfs) ;;
    *) fail "PELOR_CLUSTER_STORAGE is \"$cluster_storage\": it takes \"glusterfs\" or \"local\"" ;;
  esac
  local missing=""
  [[ -c /dev/fuse ]] || missing+=" /dev/fuse (the kernel's FUSE)"
  command -v glusterd >/dev/null || missing+=" glusterd (glusterfs-server)"
  command -v mount.glusterfs >/dev/null || missing+=" mount.glusterfs (glusterfs-client)"
  command -v getfattr >/dev/null || missing+=" getfattr (attr)"
  [[ -z $missing ]] ||
    fail "PELOR_CLUSTER_STORAGE=glusterfs (the default) needs$missing; install scripts/packages.txt, or set PELOR_CLUSTER_STORAGE=local for the plain local storage"
}

# Where the cluster's bricks and hosts file live: the run's directory, one per site.
gluster_dir() { echo "$run/gluster${SITE_NAME:+-$SITE_NAME}"; }
# The directory of brick K of node (or witness) WHO.
gluster_brick() { echo "$(gluster_dir)/$1/brick$2"; }
# The host name of node i or of the witness ("w").
gluster_host() { [[ $1 == w ]] && echo "$gluster_witness_name" || echo "node$1"; }

# The default layout for N nodes: one node a 1-brick volume; two nodes replica 2 with the arbiter
# on the witness, so that when one node's link is cut the other node and the witness are the
# majority (of the bricks for the clients' quorum, of the peers for the servers'), and the cut
# node alone is not; three nodes replica 3. More nodes: replica 3 sets of three consecutive
# nodes (distributed-replicate); the one or two nodes past the last full set hold no brick and
# only mount the volume, as compute nodes of an installation do.
gluster_layout() {
  local n=$1 i bricks=""
  if [[ -n $cluster_volume_layout ]]; then echo "$cluster_volume_layout"; return; fi
  case $n in
    1) echo ": 1" ;;
    2) echo "replica 3 arbiter 1 : 1 2 w" ;;
    *) for ((i = 1; i <= n / 3 * 3; i++)); do bricks+=" $i"; done
       echo "replica 3 :$bricks" ;;
  esac
}
# The layout's brick holders, one a line in order.
gluster_layout_bricks() { local l; l=$(gluster_layout "$1"); tr ' ' '\n' <<< "${l#*:}" | grep -v '^$'; }
# The layout's "replica ..." words (empty for a plain distributed volume).
gluster_layout_replica() { local l; l=$(gluster_layout "$1"); l=${l%%:*}; echo ${l}; }

# The volume's options, all in one place. The set is the one GlusterFS gives VM images, without
# sharding (each image stays one file on its bricks, which the start tool's placement reads),
# plus the caches that could show one client's stale data to another turned off: a migration's
# destination, a desktop restarted elsewhere and the roads' readers beside a running QEMU must
# see every write at once.
#   client quorum (cluster.quorum-type auto): a client writes only while it reaches more than
#     half of a replica set's bricks (with replica 2 + arbiter: two of the three); a cut node's
#     QEMU loses its writes instead of writing a copy the others do not see.
#   server quorum (cluster.server-quorum-type server, ratio 51 %): a glusterd that sees no
#     majority of the peers stops its node's bricks.
#   network.ping-timeout 10 s, server.tcp-user-timeout 10 s and keep-alive probes from 5 s on:
#     how long the clients hold their requests to a brick that stopped answering (a node switched
#     off sends no reset), and how long the bricks keep the locks of a client that went with its
#     node (the cluster master's election lock among them). Each such second adds to an HA
#     restart and to a failover: every node's and the master's next write of the volume waits
#     for it. GlusterFS's VM profile has 20 s; 10 s still rides out a loaded machine's pauses.
#     A cut node's client goes the same way: the majority's bricks drop it, and with it the
#     image locks of the cut copy's QEMU and runtime, well before the cluster master's node
#     time-out brings pelor-ha's one restart of the desktop (with the default 42 s the lock
#     would still refuse it). Safe: the client quorum keeps the cut copy from writing anyway.
#   No strict locks (client.strict-locks stays off): a client that comes back (a cut link
#     restored, a brick started again) reopens its files on the brick it lost, so a running
#     QEMU's writes reach every brick again and the self-heal brings the disk back to three
#     copies while the desktop runs. With strict locks a client never reopened a file it held
#     locks on: each write of a running desktop marked that brick pending again (its disk was
#     never healed until the desktop ended), and a cut node's QEMU got EBADFD for good and
#     never resumed. The cut copy is fenced by its runtime instead: the guest pauses at its
#     first failed write (QEMU's error policy on the disks), the runtime pauses it as soon as
#     its image locks stop answering, and it resumes only once it takes its locks again; where
#     a restarted copy took them meanwhile it ends without a write.
#   performance.md-cache-timeout 0: the clients' metadata cache keeps no attribute past the call
#     that read it. The cache itself stays on (stat-prefetch): without it a client keeps showing
#     the old bytes of a file that another client rewrote at the same size (a branch's link file
#     with its corrected password, say), even after it saw the new modification time.
#   cluster.heal-timeout 30: the self-heal daemons look at the volume's list of pending entries
#     every 30 s, not only when a brick comes back and every 10 minutes. A client that reconnects
#     to a returned brick after the daemons did (its connection attempt waits out the kernel's
#     back-off of an attempt made while the link was down) marks the files it writes meanwhile
#     pending again, and the daemons' next look is the one that heals them: after a partition's
#     heal the volume's root, where the election job's time markers come and go, stayed pending
#     for the ten minutes.
#   cluster.eager-lock disable: with eager locking, the client of a QEMU that writes its disk
#     all the time keeps the disk's lock, and an unlink of that disk from another node waits
#     for it for minutes on end; the cluster master removes a pool's desktop, its instances'
#     disks with it, while they still run, and its main thread stopped there.
#   client.event-threads 16: the FUSE client of this GlusterFS answers a lock request that the
#     kernel interrupts (this kernel does so for QEMU's image locks even with no signal in
#     sight) on one of its event threads, and that thread then waits for the interrupt's own
#     request, whose answer needs a free event thread. With the default two, a dozen qemu-img
#     and qemu-io runs side by side left both threads waiting within a minute and the mount
#     hung for good (its processes in D state, the brick dropped after the ping time-out);
#     with 16, thousands of them and 24 side by side ran through. Ten desktops starting at
#     once make that many lock requests.
gluster_volume_options=(
  performance.quick-read off
  performance.read-ahead off
  performance.io-cache off
  performance.write-behind off
  performance.open-behind off
  performance.md-cache-timeout 0
  performance.readdir-ahead off
  performance.nl-cache off
  performance.strict-o-direct on
  network.remote-dio disable
  cluster.eager-lock disable
  cluster.data-self-heal-algorithm full
  cluster.heal-timeout 30
  cluster.locking-scheme granular
  cluster.choose-local off
  network.ping-timeout 10
  server.tcp-user-timeout 10
  server.keepalive-time 5
  server.keepalive-interval 1
  server.keepalive-count 5
  client.event-threads 16
)
# Only for a replicated volume (a 1-brick volume has no majority to keep).
gluster_quorum_options=(
  cluster.quorum-type auto
  cluster.server-quorum-type server
)
gluster_server_quorum_ratio=51

# Node i's, or the witness's, own directories of GlusterFS (in the holder, before anything of
# GlusterFS starts there): a fresh /run (glusterd's socket is /run/glusterd.socket), with the
# product's /var/run/mavo as a mount point, and tmpfs over /var/lib/glusterd (seeded with the
# package's hooks and option groups) and /var/log/glusterfs.
#   gluster_holder_dirs SEED
gluster_holder_dirs() {
  local seed=$1
  mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
  mkdir -p /run/mavo /run/lock /run/gluster /run/user
  chmod 1777 /run/lock
  ln -s /dev/shm /run/shm
  mount -t tmpfs -o mode=0755 tmpfs /var/lib/glusterd
  cp -a "$seed"/. /var/lib/glusterd/
  mount -t tmpfs -o mode=0755 tmpfs /var/log/glusterfs
}

# Before the nodes' namespaces are made: the hosts file of the cluster's names, and tmpfs over
# GlusterFS's directories in this namespace (the sandbox's FUSE client logs to
# /var/log/glusterfs), so that nothing lands in the machine's.
gluster_prepare() {
  local n=$1 i d hosts
  d=$(gluster_dir)
  rm -rf "$d"
  mkdir -p "$d"
  hosts=$d/hosts
  { grep -Ev "[[:space:]](node[0-9]+|$gluster_witness_name)([[:space:]]|\$)" /etc/hosts || true
    for ((i = 1; i <= n; i++)); do printf '%s\tnode%d\n' "$(node_addr "$i")" "$i"; done
    printf '%s\t%s\n' "$(gluster_witness_addr)" "$gluster_witness_name"; } > "$hosts"
  chmod 0644 "$hosts"
  # What the package installs in /var/lib/glusterd (its hooks and option groups), the seed of
  # every node's own.
  mkdir -p "$d/seed"
  for i in hooks groups; do [[ ! -d /var/lib/glusterd/$i ]] || cp -a "/var/lib/glusterd/$i" "$d/seed/"; done
  mount --bind "$hosts" /etc/hosts || fail "cannot give the cluster its hosts file"
  for d in /var/log/glusterfs /var/lib/glusterd /run/gluster; do
    mkdir -p "$d"
    mount -t tmpfs -o mode=0755 tmpfs "$d" || fail "cannot make $d private"
  done
  # The volume takes the place of what this namespace has at the service account's home: a
  # site's namespace (scripts/demo-images.sh) has its own directory there, over its copy of the
  # data centre's volume, which the mount would take for the volume mounted already.
  while mountpoint -q "$svc_home"; do
    umount -l "$svc_home" || fail "cannot free $svc_home for the volume"
  done
}

# The witness's namespaces on the bridge, at gluster_witness_addr (link "<link_prefix>w").
gluster_witness_holder() {
  gluster_holder_dirs "$1"
  hostname "$gluster_witness_name"
  ip link set lo up
  exec sleep infinity
}
gluster_witness_ready() { [[ $(nsenter -t "$gluster_witness" -u hostname) == "$gluster_witness_name" ]]; }
gluster_witness_start() {
  unshare --mount --propagation private --net --uts -- bash -c 'source "$1"; gluster_witness_holder "$2"' bash "$cluster_lib" \
    "$(gluster_dir)/seed" &
  gluster_witness=$!
  wait_for "the witness's namespaces" 30 gluster_witness_ready || fail "the witness's namespaces"
  ip link add "${link_prefix}w" type veth peer name eth0 netns "$gluster_witness" || fail "cannot make the witness's link"
  ip link set "${link_prefix}w" master "$bridge" up
  on_storage w ip addr add "$(gluster_witness_addr)/24" dev eth0
  on_storage w ip link set eth0 up
}
# Runs a command on node i or the witness ("w").
on_storage() {
  local who=$1; shift
  if [[ $who == w ]]; then nsenter -t "$gluster_witness" -m -n -u -- "$@"; else on "$who" "$@"; fi
}
gluster_cli() { local who=$1; shift; on_storage "$who" gluster --mode=script "$@"; }
# Starts glusterd on node i or the witness ("w"); it detaches once it has set itself up. Each
# peer's glusterd (and the brick and self-heal daemons it starts) has a /tmp of its own, as on
# machines of their own: at a change of a volume every peer writes, renames and removes a check
# file of the same name there ("/tmp/<volume>.tcp-fuse.vol") at the same moment, and in a /tmp
# that the nodes shared one peer's file was renamed away under another, whose commit failed
# ("failed to create volfile"). The checkout and the run's directory stay reachable when they
# lie under /tmp.
gluster_daemon() {
  local who=$1
  on_storage "$who" unshare --mount --propagation private -- bash -c \
    '"$1" "$2" "$3" && exec glusterd --log-file=/var/log/glusterfs/glusterd.log' \
    bash "$root/tests/support/private-tmp.sh" "$root" "$run"
}

# glusterd on every node that holds a brick or mounts the volume, the peers probed from node 1,
# the volume made, started and mounted on every node and here.
cluster_volume() {
  local n=$1 who i k h bricks=() holders=() peers=() replica uid gid backup t0
  t0=$(now_ms)
  mapfile -t holders < <(gluster_layout_bricks "$n")
  replica=$(gluster_layout_replica "$n")
  ((${#holders[@]} > 0)) || fail "the volume's layout \"$(gluster_layout "$n")\" names no brick"
  for who in "${holders[@]}"; do
    [[ $who == w || ($who =~ ^[0-9]+$ && $who -ge 1 && $who -le $n) ]] ||
      fail "the volume's layout \"$(gluster_layout "$n")\" names \"$who\", which is no node"
  done
  mapfile -t peers < <(seq 1 "$n")
  if printf '%s\n' "${holders[@]}" | grep -qx w; then
    gluster_witness_start
    peers+=(w)
  fi
  # glusterd detaches once it has set itself up (seconds): all at once.
  local -A starting=()
  for who in "${peers[@]}"; do
    gluster_daemon "$who" &
    starting[$who]=$!
  done
  for who in "${peers[@]}"; do
    wait "${starting[$who]}" || fail "glusterd did not start on $(gluster_host "$who")"
  done
  for who in "${peers[@]}"; do
    wait_for "glusterd on $(gluster_host "$who")" 60 gluster_cli "$who" pool list ||
      { on_storage "$who" tail -n 20 /var/log/glusterfs/glusterd.log >&2 || true; fail "glusterd does not answer on $(gluster_host "$who")"; }
  done
  for who in "${peers[@]}"; do
    [[ $who == 1 ]] && continue
    gluster_cli 1 peer probe "$(gluster_host "$who")" >"$logs/gluster-probe.out" 2>&1 ||
      { show_log "$logs/gluster-probe.out"; fail "node 1's glusterd cannot probe $(gluster_host "$who")"; }
  done
  # Every peer must have every other one in the cluster and connected: node 1 sees them all
  # before they see each other, and a volume made then fails on a peer that does not yet reach
  # another ("Staging failed on node2. Error: Host node3 not connected").
  peers_joined() {
    local who
    for who in "${peers[@]}"; do
      [[ $(gluster_cli "$who" peer status | grep -c "State: Peer in Cluster (Connected)") == $((${#peers[@]} - 1)) ]] ||
        return 1
    done
  }
  wait_for "the peers to join" 60 peers_joined || { gluster_cli 1 pool list >&2 || true; fail "the peers did not join"; }
  declare -A count=()
  for who in "${holders[@]}"; do
    k=$((${count[$who]:-0} + 1)); count[$who]=$k
    mkdir -p "$(gluster_brick "$who" "$k")"
    bricks+=("$(gluster_host "$who"):$(gluster_brick "$who" "$k")")
  done
  # force: the bricks lie on the machine's root file system, and a layout may put two bricks
  # of one set on one node.
  # shellcheck disable=SC2086
  gluster_cli 1 volume create "$gluster_volume" $replica "${bricks[@]}" force >"$logs/gluster-create.out" 2>&1 ||
    { show_log "$logs/gluster-create.out"; fail "gluster volume create"; }
  uid=$(id -u "$svc_user") gid=$(id -g "$svc_user")
  # The options in one transaction: an option group of node 1's glusterd. The volume's root
  # belongs to the service account.
  local options=(storage.owner-uid "$uid" storage.owner-gid "$gid" "${gluster_volume_options[@]}")
  [[ -z $replica ]] || options+=("${gluster_quorum_options[@]}")
  for ((k = 0; k < ${#options[@]}; k += 2)); do printf '%s=%s\n' "${options[k]}" "${options[k + 1]}"; done |
    on 1 sh -c 'cat > /var/lib/glusterd/groups/pelor-desktops'
  gluster_cli 1 volume set "$gluster_volume" group pelor-desktops >"$logs/gluster-set.out" 2>&1 ||
    { show_log "$logs/gluster-set.out"; fail "gluster volume set $gluster_volume group pelor-desktops"; }
  if [[ -n $replica ]]; then
    gluster_cli 1 volume set all cluster.server-quorum-ratio "$gluster_server_quorum_ratio" >"$logs/gluster-set.out" 2>&1 ||
      { show_log "$logs/gluster-set.out"; fail "gluster volume set all cluster.server-quorum-ratio"; }
  fi
  gluster_cli 1 volume start "$gluster_volume" >"$logs/gluster-start.out" 2>&1 ||
    { show_log "$logs/gluster-start.out"; fail "gluster volume start"; }
  # Every node mounts the volume from its own glusterd (the others as the backup servers), as an
  # installation's fstab has it; this namespace from node 1 (and the others).
  local -A mounting=()
  for ((i = 1; i <= n; i++)); do
    gluster_node_mount "$i" "$n" &
    mounting[$i]=$!
  done
  backup=$(for ((k = 2; k <= n; k++)); do printf '%s:' "node$k"; done)
  gluster_mount "" node1 "${backup%:}"
  for ((i = 1; i <= n; i++)); do
    wait "${mounting[$i]}" || fail "the volume is not mounted on node $i"
  done
  chown "$svc_user:" "$svc_home" && chmod 0755 "$svc_home" || fail "the volume's root for the service account"
  progress "  glusterd on ${#peers[@]} peer(s), the volume $gluster_volume (${replica:-1 brick}) made, started and mounted on $n node(s) and here: $(($(now_ms) - t0)) ms"
}

# Node i of N mounts the volume from its own glusterd, the others as the backup servers.
gluster_node_mount() {
  local i=$1 n=$2 k backup
  backup=$(for ((k = 1; k <= n; k++)); do [[ $k == "$i" ]] || printf '%s:' "node$k"; done)
  gluster_mount "$i" "node$i" "${backup%:}"
}
# Node i's storage as it boots after a power-off: its /run starts empty, glusterd starts (and
# with it the node's bricks and self-heal daemon of the started volume), and the volume is
# mounted again in place of the mount whose client ended with the node.
gluster_node_boot() {
  local i=$1 n=$2
  on "$i" sh -c 'find /run/gluster -mindepth 1 -delete; rm -f /run/glusterd.socket /run/glusterd.pid' || return 1
  gluster_daemon "$i" || { echo "glusterd did not start on node $i" >&2; return 1; }
  wait_for "glusterd on node $i" 60 gluster_cli "$i" pool list || { echo "glusterd does not answer on node $i" >&2; return 1; }
  while on "$i" mountpoint -q "$svc_home" 2>/dev/null || on "$i" findmnt -n --mountpoint "$svc_home" >/dev/null 2>&1; do
    on "$i" umount -l "$svc_home" || { echo "cannot free node $i's $svc_home for the volume" >&2; return 1; }
  done
  # glusterd starts a booting node's bricks twice when it regains the server quorum and a peer's
  # update comes in the same instant: the second start loses the pid file's lock and ends, and
  # the port glusterd then hands the clients may be the one of the process that ended, so that
  # no client ever reaches the brick that runs. An installation's boot checks its bricks as the
  # operator would, and starts again the one that does not answer.
  if ! wait_for "node $i's bricks to answer" 30 gluster_node_bricks_answer "$i"; then
    echo "node $i's brick does not answer at the port glusterd gives; started again" >&2
    gluster_brick_kill "$i" || true
    gluster_bricks_start "$i" || true
    wait_for "node $i's bricks to answer" 60 gluster_node_bricks_answer "$i" ||
      { echo "node $i's brick does not answer" >&2; return 1; }
  fi
  ( gluster_node_mount "$i" "$n" )
}
# Whether every brick of node i accepts a connection at the port that glusterd gives for it.
gluster_node_bricks_answer() {
  local i=$1 port ports
  ports=$(gluster_cli "$i" volume status "$gluster_volume" --xml 2>/dev/null | tr -d '\n' |
    sed 's/>[[:space:]]*</></g; s/<node>/\n<node>/g' |
    sed -n "s|^<node><hostname>node$i</hostname>.*<port>\([0-9]*\)</port>.*|\1|p")
  [[ -n $ports ]] || return 1
  for port in $ports; do
    ((port > 0)) || return 1
    on "$i" timeout 5 bash -c 'exec 3<>"/dev/tcp/$1/$2"' sh "$(node_addr "$i")" "$port" 2>/dev/null || return 1
  done
}

# Mounts the volume at the service account's home on node i (here when i is empty) from SERVER.
gluster_mount() {
  local i=$1 server=$2 backup=$3 opts
  # No attribute, entry or negative entry kept by the kernel past the call that brought it: the
  # other clients change the same files (a new layer of a gold that another node removed and
  # made again under its name shows its new size at once).
  opts="-o attribute-timeout=0,entry-timeout=0,negative-timeout=0${backup:+,backup-volfile-servers=$backup}"
  # shellcheck disable=SC2086
  if [[ -n $i ]]; then
    on "$i" mount -t glusterfs $opts "$server:/$gluster_volume" "$svc_home"
  else
    mount -t glusterfs $opts "$server:/$gluster_volume" "$svc_home"
  fi || fail "cannot mount the volume on ${i:+node }${i:-the sandbox}"
  gluster_mounted() {
    if [[ -n $i ]]; then on "$i" findmnt -n -o FSTYPE --mountpoint "$svc_home"; else findmnt -n -o FSTYPE --mountpoint "$svc_home"; fi |
      grep -q '^fuse.glusterfs$'
  }
  wait_for "the volume on ${i:+node }${i:-the sandbox}" 30 gluster_mounted || fail "the volume is not mounted on ${i:+node }${i:-the sandbox}"
}

# The storage line of node i's storage job: "Local|online|ZUzozozo" on local storage; on the
# volume the job reads the status from the volume's state itself (tests/fakes/storage-info-job.sh).
storage_info_args() {
  if [[ $cluster_storage == glusterfs ]]; then
    echo "--glusterfs" "$gluster_volume" "$svc_home" "GlusterFS|-|$storage_name"
  else
    echo "Local|online|$storage_name"
  fi
}

# One line on the storage: "GlusterFS volume ZUzozozo, replica 3: node1:/..., ..." or local.
storage_describe() {
  local n=$1 info type
  if [[ $cluster_storage != glusterfs ]]; then
    echo "local storage (PELOR_CLUSTER_STORAGE=local): the sandbox's /home, common to every node"
    return
  fi
  info=$(gluster_cli 1 volume info "$gluster_volume")
  type=$(sed -n 's/^Type: //p' <<< "$info")
  printf 'GlusterFS volume %s (%s, %s), bricks:' "$gluster_volume" "$type" \
    "$(sed -n 's/^Number of Bricks: //p' <<< "$info")"
  sed -n 's/^Brick[0-9]*: //p' <<< "$info" | awk '{ printf "%s %s", (NR > 1 ? "," : ""), $0 } END { print "" }'
}

# The node's gluster logs into DIR (cluster_collect_logs).
gluster_collect_logs() {
  local i=$1 dir=$2
  [[ $cluster_storage == glusterfs ]] || return 0
  mkdir -p "$dir/glusterfs"
  on "$i" sh -c 'cp -r /var/log/glusterfs/. "$1"/ 2>/dev/null; true' sh "$dir/glusterfs" 2>/dev/null || true
}

# The cluster master's view of the storages (asked on node i), once every one of the N nodes has
# reported its storage file: the "storages" listing, with each node's status.
storage_master_view() {
  local i=$1 n=$2 out
  reported() { [[ $(cm_command "$i" -v storages 2>/dev/null | grep "node list:" | grep -oE '[0-9]+(\.[0-9]+){3}' | sort -u | wc -l) -ge $n ]]; }
  wait_for "the master's storage listing" 60 reported || { cm_command "$i" -v storages >&2 || true; fail "the master lists no storage"; }
  out=$(cm_command "$i" -v storages 2>/dev/null)
  progress "  the cluster master's storages (mavocmon-ni -v storages):"
  grep -v '^$' <<< "$out" | sed 's/^/         | /' | while IFS= read -r l; do progress "$l"; done
}

# Node i's GlusterFS processes, by what they are: "glusterd 1, brick 1, self-heal 1, fuse 1"
# ("none" when none runs; empty on local storage).
gluster_node_processes() {
  local i=$1 ns pid name args out
  [[ $cluster_storage == glusterfs ]] || return 0
  ns=$(readlink "/proc/${holder[$i]}/ns/net")
  declare -A count=()
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    [[ $pid == "${holder[$i]}" ]] && continue
    [[ $(readlink "/proc/$pid/ns/net" 2>/dev/null) == "$ns" ]] || continue
    args=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null) || continue
    case $args in
      glusterd*|*/glusterd\ *) name=glusterd ;;
      *"--process-name brick"*) name=brick ;;
      *"--process-name glustershd"*) name=self-heal ;;
      *"--process-name fuse"*) name=fuse ;;
      *) continue ;;
    esac
    count[$name]=$((${count[$name]:-0} + 1))
  done
  out=""
  for name in glusterd brick self-heal fuse; do
    [[ -z ${count[$name]:-} ]] || out+="${out:+, }$name ${count[$name]}"
  done
  echo "${out:-none}"
}

# Kills node i's brick daemon of the volume at once (kill -9), as a brick's crash ends it.
gluster_brick_kill() {
  local i=$1 pid
  [[ $cluster_storage == glusterfs ]] || return 1
  pid=$(on "$i" sh -c 'cat /run/gluster/vols/"$1"/*.pid 2>/dev/null' sh "$gluster_volume" | head -n 1)
  [[ $pid =~ ^[0-9]+$ ]] && kill -KILL "$pid"
}
# Node i's brick lost as with its node's power (no answer, no reset: every client waits out the
# ping time-out), and after S seconds ended and started again as the node's boot starts it.
#   gluster_brick_lose I S [HOLD]   (HOLD: a command that waits S seconds, "sleep" by default)
gluster_brick_lose() {
  local i=$1 s=$2 hold=${3:-sleep} pid
  [[ $cluster_storage == glusterfs ]] || return 1
  pid=$(on "$i" sh -c 'cat /run/gluster/vols/"$1"/*.pid 2>/dev/null' sh "$gluster_volume" | head -n 1)
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  kill -STOP "$pid" || return 1
  "$hold" "$s"
  kill -KILL "$pid"
  kill -CONT "$pid" 2>/dev/null || true
  gluster_bricks_start "$i"
}
# Whether every file of the directory DIR (on this namespace's mount of the volume) is on every
# brick of the volume (one replica set, as the fault roads' volume), at the mount's size; prints
# the first that is not.
gluster_files_on_every_brick() {
  local dir=$1 rel f b size
  [[ $cluster_storage == glusterfs ]] || return 0
  rel=${dir#"$svc_home"}
  while IFS= read -r f; do
    size=$(stat -c %s "$dir/$f") || return 1
    for b in $(gluster_cli 1 volume info "$gluster_volume" | sed -n 's/^Brick[0-9]*: [^:]*://p'); do
      [[ -f $b$rel/$f && $(stat -c %s "$b$rel/$f") == "$size" ]] || { echo "$rel/$f not whole on the brick $b"; return 1; }
    done
  done < <(cd "$dir" && find . -maxdepth 1 -type f -printf '%P\n')
}
# Starts the bricks that do not run (as an operator does: "volume start ... force"), asked on node i.
gluster_bricks_start() {
  gluster_cli "$1" volume start "$gluster_volume" force >/dev/null
}
# The volume's entries that wait for a heal, by "volume heal ... info" on node i: their sum, or
# "-" while a brick does not answer.
gluster_heal_pending() {
  local out
  out=$(gluster_cli "$1" volume heal "$gluster_volume" info 2>&1) || { echo -; return 0; }
  awk '/^Number of entries:/ { if ($4 !~ /^[0-9]+$/) { bad = 1 } else { n += $4 }; seen = 1 }
       END { if (bad || !seen) print "-"; else print n + 0 }' <<< "$out"
}
gluster_healed() { [[ $(gluster_heal_pending "$1") == 0 ]]; }

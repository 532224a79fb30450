# shellcheck shell=bash disable=SC2034,SC2154
# The demo's cluster, sourced inside the sandbox (tests/support/sandbox.sh) by scripts/demo and
# by the system tests of the cluster roads (tests/system/): N nodes in network namespaces on one
# bridge, each with its own /var/run/mavo, /var/lib/mavo and /var/log/mavo and a role of its own,
# the programs installed as the product installs them, the console stand-in beside every node
# that can hold the cluster-master role, the high-availability configuration, and the operations
# the roads need (start a desktop, promote, cut or delay a node's link, switch a node off).
#
# Needs $root, $build and $run (scripts/demo-lib.sh), $guest_dir (demo_guest) and $logs (a
# directory for the logs). Before cluster_nodes: cluster_roles (one role per node, default: node
# 1 and node 2 "CM_VDI", the others "VDI_Only"), cluster_settings_extra (lines added to the
# cluster's shared settings, where both the nodes and the cluster master read them), cluster_uuid
# (the cluster's identifier, default "demo-cluster"), cluster_extra_sans (further subjectAltName
# entries of the installation's certificate: the addresses of another site, say),
# gold_settings_extra (lines added to the gold's "settings.local" by cluster_gold),
# cluster_kvm_ver (the nodes' MAVO_KVM_VER, default 410: the machine's qemu-img serves as the
# product's). PELOR_FORCE_TCG=1 runs the desktops under TCG where the host has KVM.
# The caller defines progress (a line of output).

demo_user=alice
demo_desktop=desk1
# A second user's desktop, run beside the first one on its node.
demo_user2=bob
demo_desktop2=desk2
gold_name=tinyguest
bridge=demobr0
net_prefix=10.88.0
console_addr=$net_prefix.1
node_addr() { echo "$net_prefix.$((10 + $1))"; }
svc_user=${PELOR_MC_USER:-marun-mavo}
svc_home=/home/$svc_user
bin=/usr/lib/mavo/bin
etc=/usr/lib/mavo/etc
# The console's policy settings, handed to the service account's tools: beside the installation,
# which that account reaches from any checkout.
policies=/usr/lib/mavo/policies
# The desktops' VNC password: a node setting the viewers are given too, made afresh for each
# cluster by cluster_settings (eight characters: what VNC authentication uses of a password).
vnc_password=""
cluster_lib="${BASH_SOURCE[0]}"
# shellcheck source=scripts/demo-storage.sh
source "$(dirname "$cluster_lib")/demo-storage.sh"
declare -a holder cluster_roles
cluster_settings_extra=${cluster_settings_extra:-}
cluster_uuid=${cluster_uuid:-demo-cluster}
# Node i's end of its link on the bridge is "$link_prefix$i".
link_prefix=${link_prefix:-veth}
gold_settings_extra=${gold_settings_extra:-}

# The step that runs now, for the failure message.
current_step=""
step() { current_step=$*; progress "$*"; }
fail() {
  echo "${cluster_me:-scripts/demo}: step \"$current_step\" failed: $*" >&2
  exit 1
}
# Shows the end of a log that explains a failure.
show_log() {
  local f=$1 n=${2:-25}
  [[ -s "$f" ]] || return 0
  echo "---- last $n lines of $f ----" >&2
  tail -n "$n" "$f" | cut -c1-300 >&2
}
# Waits until the command succeeds, printing what it waits for every 10 s; false on timeout.
wait_for() {
  local what=$1 timeout=$2; shift 2
  local t0=$SECONDS next=$((SECONDS + 10))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS - t0 >= timeout)); then return 1; fi
    if ((SECONDS >= next)); then progress "  still waiting for $what ($((SECONDS - t0)) s)"; next=$((SECONDS + 10)); fi
    sleep 0.2
  done
}
# Milliseconds of the monotonic clock.
now_ms() { local t; read -r t _ < /proc/uptime; echo $((${t/./} * 10)); }

# Runs a command on node i (its mount, network and UTS namespaces).
on() { local i=$1; shift; nsenter -t "${holder[$i]}" -m -n -u -- "$@"; }
node_role() { echo "${cluster_roles[$1]:-$([[ $1 -le 2 ]] && echo CM_VDI || echo VDI_Only)}"; }
# Whether node i's role can hold the cluster master (the console runs beside it).
node_cm_capable() { [[ $(node_role "$1") == CM_* ]]; }

# Node i's namespaces: the body of the process that holds them (started by cluster_nodes).
#   cluster_node_holder I [GLUSTER_SEED]
cluster_node_holder() {
  local i=$1 d
  # Each node has its own product state; the installed programs are the sandbox's, common to
  # all nodes, and so is /home on local storage (on the volume each node mounts it itself).
  # With the volume, the node's GlusterFS directories and /run are its own.
  [[ -z ${2:-} ]] || gluster_holder_dirs "$2"
  for d in /var/run/mavo /var/lib/mavo /var/log/mavo; do
    mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$d"
  done
  mkdir -p /var/log/mavo/1
  hostname "node$i"
  ip link set lo up
  exec sleep infinity
}

# The programs, the product's files in its etc directory and the TLS material for N nodes.
cluster_install() {
  local n=$1 p i sans
  for p in "${product_programs[@]}"; do install -m 0755 "$build/$p" "$bin/"; done
  install -m 0755 "$build/fakes/pelor" "$bin/pelor"
  install -m 0755 "$build/fakes/qemu-standin" "$bin/qemu-standin"
  # The product's QEMU build, started as "qemu-kvm" (the name the node counts its desktops by).
  ln -s qemu-standin "$bin/qemu-kvm"
  install -m 0755 "$root/tests/fakes/pelor-print.sh" "$bin/pelor-print"
  # Networking: the machine's brctl; the product's iptables wrapper is its stand-in (which runs
  # the real iptables inside the node's namespace).
  ln -s /usr/sbin/brctl "$bin/brctl"
  # The product's smb.conf generator for the desktops' shares: its stand-in.
  install -m 0755 "$root/tests/fakes/mavo-gen-smbconf.sh" "$bin/mavo-gen-smbconf.sh"
  # What the product ships in its etc directory and the desktops use: the user-disk templates
  # (empty qcow2 disks "USER.<MB>" and, for Linux guests, "HOME.<MB>", of every size the node
  # service copies into its cache at start), the blank floppy and the 32-bit Linux driver disk.
  # The templates a test desktop takes, "USER.512" (the last resort) and "HOME.2048" (a Linux
  # machine type's default, the test gold's), hold the test guest's record ring (8 MiB from 1 MiB
  # on) filled with blank lines, as a disk with its file system laid out: the runtime gives QEMU
  # its disks with cache=unsafe, where QEMU keeps the metadata of new allocations in memory until
  # it closes the image, so records in clusters allocated on the way would reach neither a reader
  # beside the running QEMU nor the disk of a node switched off. Blanks, not zeros: a copy made
  # with qemu-img convert would leave zero clusters unallocated. The others stay empty, which
  # keeps the nodes' caches small.
  { head -c 1048576 /dev/zero; awk 'BEGIN { s = sprintf("%511s", ""); for (i = 0; i < 16384; i++) print s }'; } \
    > "$run/USER.512.raw" || fail "cannot make the user-disk template"
  local kind size t
  for size in 512 1024 2048 4096 8192 16384 32768; do
    for kind in USER HOME; do
      t=$etc/$kind.$size
      if [[ $kind.$size == USER.512 || $kind.$size == HOME.2048 ]]; then
        qemu-img convert -q -f raw -O qcow2 "$run/USER.512.raw" "$t" && qemu-img resize -q "$t" "${size}M"
      else
        qemu-img create -q -f qcow2 "$t" "${size}M"
      fi || fail "cannot make the user-disk template $kind.$size"
    done
  done
  rm -f "$run/USER.512.raw"
  truncate -s 1474560 "$etc/BLANK.IMG"
  : > "$etc/LINUX32.IMG"
  install -m 0755 "$root/tests/fakes/iptables_wrapper.sh" "$bin/iptables_wrapper.sh"
  # The product's copies of qemu-img and smbd: the machine's own.
  ln -s /usr/bin/qemu-img /usr/lib/mavo/GPL/bin/qemu-img
  [[ -x /usr/sbin/smbd ]] && ln -s /usr/sbin/smbd /usr/lib/mavo/GPL/bin/smbd
  install -m 0755 "$root/tests/fakes/mavo-self-heal.sh" "$bin/mavo-self-heal.sh"
  install -D -m 0755 "$root/tests/fakes/mavo-hsqldb.sh" "$etc/hsqldb/mavo-hsqldb.sh"
  # The job of the product's storage tools that keeps every node's storage file fresh.
  install -m 0755 "$root/tests/fakes/storage-info-job.sh" "$bin/storage-info-job.sh"
  # The installation's periodic job that elects a cluster master when the cluster has none.
  install -m 0755 "$root/tests/fakes/cm-election-job.sh" "$bin/cm-election-job.sh"
  # The product's DHCP server of the nodes' NAT bridges and its PCI control script: stand-ins
  # (the guests take their addresses from QEMU, and there is no device to pass through).
  install -m 0755 "$root/tests/fakes/dhcpd.sh" "$bin/dhcpd"
  install -m 0755 "$root/tests/fakes/mavo-pci-ctl.py" "$bin/mavo-pci-ctl.py"
  # The installation's TLS material: a throw-away CA, and a certificate for every node address.
  sans="IP:$console_addr"
  for ((i = 1; i <= n; i++)); do sans+=",IP:$(node_addr "$i")"; done
  sans+=${cluster_extra_sans:+,$cluster_extra_sans}
  sh "$root/tests/support/make-test-ca.sh" "$run/ca" "" "$sans" >/dev/null 2>&1 || fail "cannot make the TLS material"
  install -m 0600 "$run/ca/server-bundle.pem" "$etc/mavotevod-server.pem"
  install -m 0644 "$run/ca/dh2048.pem" "$etc/mavotevod-dh2048.pem"
  install -m 0644 "$run/ca/ca.pem" "$etc/mavo-ca-cert.pem"
  install -m 0644 "$run/ca/server.pem" "$etc/mavo-server-cert.pem"
  install -m 0600 "$run/ca/server.key" "$etc/mavo-server-key.pem"
  chown "$svc_user:" "$etc/mavo-server-key.pem" "$etc/mavotevod-server.pem"
  cluster_install_guest
  cluster_accel
}

# The test guest, installed where an installation keeps its files: the service account reads
# it, and a checkout under a home of mode 0700 (root's, a user's) is out of its reach. Points
# guest_dir there.
cluster_install_guest() {
  local dest=/usr/lib/mavo/guest
  [[ -n ${guest_dir:-} && $guest_dir != "$dest" ]] || return 0
  install -d -m 0755 "$dest" && install -m 0644 "$guest_dir"/*.IMG "$dest/" || fail "cannot install the test guest"
  guest_dir=$dest
  setpriv --reuid="$svc_user" --regid="$svc_user" --init-groups test -r "$guest_dir/GUEST.IMG" ||
    fail "the service account $svc_user cannot read $guest_dir/GUEST.IMG: let it enter /usr/lib/mavo (mode 0755)"
}

# The desktops' acceleration, settled before the nodes' namespaces copy the sandbox's mounts:
# KVM where the host's /dev/kvm works, TCG elsewhere or with PELOR_FORCE_TCG=1. Sets $accel
# ("kvm", or "tcg (why)").
cluster_accel() {
  local dir major minor
  accel=$("$bin/qemu-standin" --probe-accel)
  if [[ $accel == kvm ]]; then
    # The runtime runs QEMU with the service account's groups; an installation grants that
    # account /dev/kvm. Here the sandbox gets a node of its own with the account's group, as the
    # host's stays root's.
    read -r major minor < <(stat -c '%t %T' /dev/kvm)
    dir=$(mktemp -d)
    mount -t tmpfs -o mode=0755,size=16k tmpfs "$dir" &&
      mknod -m 0660 "$dir/kvm" c $((16#$major)) $((16#$minor)) &&
      chgrp "$svc_user" "$dir/kvm" && mount --bind "$dir/kvm" /dev/kvm || fail "cannot give the service account /dev/kvm"
    umount -l "$dir"
    rmdir "$dir"
    return 0
  fi
  # Forced: the sandbox's /dev/kvm answers no KVM request, as on a host without KVM, so that the
  # QEMU stand-in (which the node service starts with an environment of its own) falls back too.
  if [[ ${PELOR_FORCE_TCG:-0} != 0 && -e /dev/kvm ]]; then
    mount --bind /dev/null /dev/kvm || fail "cannot hide /dev/kvm"
  fi
}
# The node settings' line for the node service's KVM gate: none under KVM, the gate off under
# TCG. A shell that did not install (another site's) asks the stand-in, which sees the sandbox's
# /dev/kvm as cluster_accel left it.
node_kvm_setting() {
  [[ -n ${accel:-} ]] || accel=$("$bin/qemu-standin" --probe-accel)
  [[ $accel == kvm ]] || echo 'PELOR_DBG_NO_KVM_CHECK="yes"'
}
# "KVM", or "TCG (why)".
accel_label() { local a=${accel%% *}; echo "${a^^}${accel#"$a"}"; }

node_ready() { [[ $(on "$1" hostname) == "node$1" ]]; }
# N nodes on the bridge, node i at node_addr i, linked through $link_prefix<i> (veth<i>).
# On the volume (PELOR_CLUSTER_STORAGE, scripts/demo-storage.sh) the service account's home is then
# the GlusterFS volume, mounted on every node and here.
cluster_nodes() {
  local n=$1 i seed=""
  storage_check
  if [[ $cluster_storage == glusterfs ]]; then
    gluster_prepare "$n"
    seed=$(gluster_dir)/seed
  fi
  ip link add "$bridge" type bridge && ip addr add "$console_addr/24" dev "$bridge" && ip link set "$bridge" up ||
    fail "cannot make the bridge"
  for ((i = 1; i <= n; i++)); do
    unshare --mount --propagation private --net --uts -- bash -c 'source "$1"; cluster_node_holder "$2" "$3"' bash \
      "$cluster_lib" "$i" "$seed" &
    holder[$i]=$!
    # Ready once the holder has its host name, which it sets after its mounts. Its mounts alone
    # do not tell: until the holder has left our namespaces, its /var/log/mavo is the sandbox's,
    # a mount point as well, and a link made then would land in our network namespace.
    wait_for "node $i's private directories" 30 node_ready "$i" || fail "node $i's mounts"
    ip link add "$link_prefix$i" type veth peer name eth0 netns "${holder[$i]}" || fail "cannot make node $i's link"
    ip link set "$link_prefix$i" master "$bridge" up
    on "$i" ip addr add "$(node_addr "$i")/24" dev eth0
    on "$i" ip link set eth0 up
    on "$i" ip route add default via "$console_addr"
    # The node's internal NAT bridge, as the product's network set-up leaves it.
    on "$i" ip link add mavoinat0 type bridge
    on "$i" ip addr add 10.89.0.1/24 dev mavoinat0
    on "$i" ip link set mavoinat0 up
  done
  [[ $cluster_storage != glusterfs ]] || cluster_volume "$n"
}

# The desktops' VNC password, made once per run and kept (root's only) in the run's directory:
# every shell of the run, a second site it sets up (scripts/demo-images.sh, whose commands run
# in shells of their own) and the viewers share it.
cluster_vnc_password() {
  [[ -z $vnc_password ]] || return 0
  local f="$run/vnc-password"
  [[ -s $f ]] || (umask 077 && head -c 6 /dev/urandom | base64 | tr '+/' 'xy' > "$f")
  vnc_password=$(cat "$f")
}

# The cluster's shared settings and HA configuration, every node's own settings and storage
# job, and the console stand-in beside every node that can hold the cluster-master role.
cluster_settings() {
  local n=$1 i
  cluster_vnc_password
  # The organisations' tree exists from the installation on (the programs take its presence as
  # the sign of a multi-tenant cluster), and so does the pool manager's home.
  install -d -o "$svc_user" -g "$svc_user" "$svc_home/.mavo-local" "$svc_home/.mavo" "$svc_home/logs" \
    "$svc_home/mavo-orgs" "$svc_home/.mavo-pools" "$svc_home/ha"
  # The master admits the nodes the set-up names, and no other peer of the management network
  # (after the extra lines, so that a road's own list wins).
  local admitted=""
  for ((i = 1; i <= n; i++)); do admitted+="${admitted:+ }$(node_addr "$i")"; done
  printf 'MAVO_CLUSTER_UUID="%s"\n%s\nMAVOCMD_ADMITTED_NODES="%s"\n' "$cluster_uuid" "$cluster_settings_extra" "$admitted" \
    > "$svc_home/.mavo-local/settings.cluster"
  : > "$svc_home/.mavo/settings.global.mc"
  # What the console writes when it is set up: the cluster's USB redirection rules (none).
  echo '[]' > "$svc_home/.mavo/usbSettings.json"
  # High availability as an installation configures it: every running desktop is protected, and
  # a node counts as failed when its management address stops answering. The node services
  # read it at start.
  {
    printf '{\n  "ha_level": { "global": true, "vm": true },\n  "refresh_interval": 300,\n'
    printf '  "server_timeout_interval": 90,\n'
    printf '  "server_failure_condition": { "ipmi_network": false, "management_network": true, "storage_network": false },\n'
    printf '  "server_list": ['
    for ((i = 1; i <= n; i++)); do
      printf '%s\n    { "uuid": "demo-node-%d", "ipmi_ip": "", "management_ip": "%s", "storage_ip": "" }' \
        "$([[ $i == 1 ]] || echo ,)" "$i" "$(node_addr "$i")"
    done
    printf '\n  ]\n}\n'
  } > "$svc_home/ha/ha.conf"
  chown "$svc_user:" "$svc_home/.mavo-local/settings.cluster" "$svc_home/.mavo/settings.global.mc" \
    "$svc_home/.mavo/usbSettings.json" "$svc_home/ha/ha.conf"
  # The cluster's and the console's settings hold its passwords and keys: the service account's
  # alone, as the installation leaves them.
  chmod 0600 "$svc_home/.mavo-local/settings.cluster" "$svc_home/.mavo/settings.global.mc"
  for ((i = 1; i <= n; i++)); do
    # It holds the node's VNC password: the service account's alone, as the installation leaves it.
    on "$i" sh -c 'umask 077; cat > /var/lib/mavo/settings.node' <<EOT
PELOR_MC_USER="$svc_user"
PELOR_SERVER_ROLE="$(node_role "$i")"
PELOR_MAVO_PUBADDR="$(node_addr "$i")"
MAVO_SERVER_UUID="demo-node-$i"
$(node_kvm_setting)
PELOR_QEMU_KVM_EXE="$bin/qemu-kvm"
PELOR_HTTPS_CA_FILE="$etc/mavo-ca-cert.pem"
PELOR_VNC_PASSWORD="$vnc_password"
MAVO_KVM_VER="${cluster_kvm_ver:-410}"
PELOR_DBG_MOD_ALL=INFO
EOT
    # The node's storages, as the storage tools describe them: the service account's home is
    # the storage "ZUzozozo", the GlusterFS volume with the status the job reads from it (or
    # the local storage).
    node_storage_job "$i"
    wait_for "node $i's storage file" 10 on "$i" test -s /var/lib/mavo/storage_info || fail "node $i's storage job"
    # The product's directories belong to the service account, which its daemons switch to.
    on "$i" chown "$svc_user:" /var/run/mavo /var/lib/mavo /var/log/mavo/1 /var/lib/mavo/settings.node
  done
  cluster_console "$n"
}

# The console answers the desktop runtime's requests from these files (tests/fakes/fake-mc.cpp
# tells how they are looked up), over TLS with the installation's certificate, and checks the
# logins against its accounts ("$console/accounts", see cluster_account). It lives beside the
# cluster master: on every node that can take that role, so that a new master finds one. Each
# site (scripts/demo-images.sh) has a console of its own, with its own files and accounts.
cluster_console() {
  local n=$1 i
  console="$run/console${SITE_NAME:+-$SITE_NAME}"
  rm -rf "$console"
  mkdir -p "$console/mc/mavo" "$console/mc/unauth" "$console/mc/rest/app"
  reply() { printf 'HTTP/1.0 200 OK\nContent-Type: %s\n\n%s' "$1" "$2" > "$console/$3.reply"; }
  reply application/xml '<?xml version="1.0"?>
<assignedMACAddress id="17" formattedAddress="52:54:00:4d:00:01"/>
' mc/mavo/assignMACAddress
  reply text/plain '1
' mc/unauth/incrementConfigValue
  reply application/json '{"niclist": [], "desktopniclist": [], "diskList": []}' mc/mavo/getExtraSessionInfo
  # What the nodes and the cluster master report is taken and dropped.
  reply text/xml '' mc/mavo/updateImageVersions
  reply text/xml '' mc/mavo/releaseMACAddress
  reply text/xml '' mc/mavo/addEvents
  # The organisation's administrators (the operator "admin" who checks the gold in).
  reply text/plain 'admin
' mc/rest/app/getMasterAdmin
  for ((i = 1; i <= n; i++)); do node_console_start "$i"; done
}
# The console beside node i, where its role can hold the cluster master.
node_console_start() {
  local i=$1
  node_cm_capable "$i" || return 0
  console=${console:-$run/console${SITE_NAME:+-$SITE_NAME}}
  mkdir -p "$logs/console-node$i"
  on "$i" "$build/fakes/fake-mc" -tls "$etc/mavo-server-cert.pem" "$etc/mavo-server-key.pem" -addr 0.0.0.0 -port 8443 \
    -fixtures "$console" -accounts "$console/accounts" -record "$logs/console-node$i" >>"$logs/console-node$i.out" 2>&1 &
}
# Node i's storage job, which keeps its storage file fresh while the node runs.
node_storage_job() {
  # shellcheck disable=SC2046
  on "$1" "$bin/storage-info-job.sh" $(storage_info_args) >/dev/null 2>&1 &
}

# A file of node i's own /var/log/mavo/1 (its service's log "pelorprod.txt", say), as seen from
# the sandbox.
node_log() { echo "/proc/${holder[$1]}/root/var/log/mavo/1/$2"; }
# Node i's service starts as an installation starts it: it detaches, and its supervisor keeps a
# worker running (restarted after MAVO_SERVICE_RECONNECT_DELAY seconds). It logs to the node's
# /var/log/mavo/1/pelorprod.txt; what it and the desktops it launches write to their standard
# output goes to $logs/pelorprod-node<i>.out.
node_service_start() {
  local i=$1
  on "$i" "$bin/pelorprod" >>"$logs/pelorprod-node$i.out" 2>&1 </dev/null ||
    { show_log "$logs/pelorprod-node$i.out"; fail "pelorprod did not detach on node $i"; }
}
node_service_wait() {
  local i=$1
  wait_for "node $i's service socket" 30 on "$i" test -S /var/run/mavo/pelorprod-socket ||
    { show_log "$(node_log "$i" pelorprod.txt)"; show_log "$logs/pelorprod-node$i.out"; fail "pelorprod did not start on node $i"; }
}
# The pids of node i's service: its supervisor (the pid file's) and its worker (the supervisor's
# child of the same program).
node_service_supervisor() { on "$1" cat /var/run/mavo/pelorprod.pid 2>/dev/null; }
node_service_worker() {
  local sup
  sup=$(node_service_supervisor "$1") && [[ -n $sup ]] || return 1
  pgrep -P "$sup" -x pelorprod | head -n 1
}

# The console's account of USER with PASSWORD (the console keeps a salted hash of it): the
# password its logins take; any other is refused.
cluster_account() {
  printf '%s\n' "$2" | "$build/fakes/mc-provision" account "$console/accounts" "$1" ||
    fail "cannot give $1 a console account"
}

cluster_start_services() {
  local n=$1 i
  for ((i = 1; i <= n; i++)); do node_service_start "$i"; done
  for ((i = 1; i <= n; i++)); do node_service_wait "$i"; done
}

# The cluster master's status line, asked on node i.
cm_status() { on "$1" "$bin/mavocmon-ni" hello; }
# A text command on node i's cluster-master command socket.
cm_command() { local i=$1; shift; on "$i" "$bin/mavocmon-ni" "$@"; }
# Node i takes the cluster-master role; waits until the master is active on it and the given
# number of nodes are registered and online.
cluster_promote() {
  local i=$1 online=$2 timeout=${3:-120}
  on "$i" "$bin/mavo-util" --promote >"$logs/promote-node$i.out" 2>&1 </dev/null ||
    { show_log "$logs/promote-node$i.out"; fail "mavo-util --promote on node $i"; }
  registered() { cm_status "$i" | grep -q "servers: [0-9]* ($online online)"; }
  if ! wait_for "the cluster master on node $i to be active and $online node(s) online" "$timeout" registered; then
    cm_status "$i" >&2 || true
    on "$i" sh -c 'tail -n 25 /var/log/mavo/1/mavocmd.txt /var/log/mavo/1/mavo-dbmond.txt' >&2 || true
    fail "the cluster did not form"
  fi
  # The role monitor touches the address file only once the role is active and the database
  # started, some 40 s after writing it: the election jobs start once it does, or they would
  # take the file for a dead master's.
  beating() {
    local t
    t=$(on "$i" stat -c %Y "$svc_home/.mavo-local/dbaddress" 2>/dev/null) && (($(date +%s) - t <= 3))
  }
  wait_for "the role monitor's heartbeat on the address file" 60 beating || fail "the role monitor does not touch the address file"
  local j
  for j in "${!holder[@]}"; do node_election_job "$j"; done
}

# The installation's election job (tests/fakes/cm-election-job.sh) on node i if it can hold the
# cluster-master role, as its installation runs it from the node's start on; once running it is
# left alone. cluster_promote starts it on every node once the cluster has its first master (so
# that the master is the node the caller chose), and a node switched on again starts it with its
# services. cluster_election_job=no leaves it out.
node_election_job() {
  local i=$1
  [[ ${cluster_election_job:-yes} == yes ]] && node_cm_capable "$i" || return 0
  # shellcheck disable=SC2016
  on "$i" sh -c 'p=$(cat /var/run/mavo/cm-election-job.pid 2>/dev/null) && [ -n "$p" ] && kill -0 "$p"' \
    2>/dev/null && return 0
  on "$i" setsid "$bin/cm-election-job.sh" "$bin" $(((i - 1) * 5)) >/dev/null 2>&1 </dev/null &
}

# The tiny guest becomes the gold image, checked in on node i; or another IMAGE of the format
# TYPE (default: the guest's qcow2 image), for client devices' own use (RUD) when RUD is "yes".
cluster_gold() {
  local i=$1 image=${2:-$guest_dir/GUEST.IMG} type=${3:-qcow2} rud=${4:-no} workdesk
  # The operator's working copy of the image, checked in as the first version of a gold.
  on "$i" "$build/fakes/mc-provision" workdesk admin "$gold_name" "$image" \
    >"$logs/provision.out" 2>&1 || { show_log "$logs/provision.out"; fail "cannot place the working copy"; }
  workdesk=$(tail -n 1 "$logs/provision.out")
  printf 'type=%s\nversion=1\n' "$type" > "$workdesk/mavo.gold"
  printf 'is_rud=%s\nis_gpu=no\nis_uefi=no\nis_voi=no\ngpu_model=\ngpu_vid=\ngpu_pid=\n' "$rud" > "$workdesk/mavo.gold.gpu"
  # A Linux guest (machine type 2).
  printf 'PELOR_TITLE="Tiny test guest"\nPELOR_MACH_TYPE="2"\n%s' "$gold_settings_extra" > "$workdesk/settings.local"
  chown "$svc_user:" "$workdesk/mavo.gold" "$workdesk/mavo.gold.gpu" "$workdesk/settings.local"
  on "$i" "$bin/mavo-img" -o checkin -u admin -d "$gold_name" -U "$svc_user" -D "$gold_name" >"$logs/checkin.out" 2>&1 ||
    { show_log "$logs/checkin.out"; fail "mavo-img checkin"; }
}

# The console provisions USER's desktop DESKTOP from the gold (asked on node i), for VDI or for
# MODE (mc-provision's: "vdi", "tevo-ws").
cluster_provision() {
  local i=$1 user=$2 desktop=$3 mode=${4:-vdi}
  install -d -m 0755 "$policies"
  printf 'PELOR_RAM_SIZE="256"\nPELOR_GUEST_CPU_CORES="1"\n' > "$policies/demo-policy.settings"
  # The console writes a policy's network cards beside it; the demo's policy adds none.
  install -d -o "$svc_user" -g "$svc_user" "$svc_home/.mavo/nics"
  [[ -f "$svc_home/.mavo/nics/nic.demo-policy" ]] || echo '[]' > "$svc_home/.mavo/nics/nic.demo-policy"
  chown "$svc_user:" "$svc_home/.mavo/nics/nic.demo-policy"
  on "$i" "$build/fakes/mc-provision" desktop "$user" "$desktop" "$gold_name" demo-policy "$policies/demo-policy.settings" "$mode" \
    >"$logs/provision-$desktop.out" 2>&1 || { show_log "$logs/provision-$desktop.out"; fail "cannot provision $desktop"; }
}

# USER starts DESKTOP through node i's broker (mavompc-start -w); sets $ticket and $start_ms
# (the time from the request until the desktop runs).
desktop_start() {
  local i=$1 user=$2 desktop=$3 t0
  t0=$(now_ms)
  # -w: the tool returns once the desktop runs, or with the broker's error as its status.
  if ! on "$i" timeout "${start_timeout:-300}" "$bin/mavompc-start" -w -P 5 -u "$user" -c "$desktop" >"$logs/start-$desktop.out" \
       2>"$logs/start-$desktop.err" </dev/null; then
    show_log "$logs/start-$desktop.err"
    on "$i" sh -c 'tail -n 30 /var/log/mavo/1/mavocmd.txt' >&2 || true
    fail "mavompc-start of $desktop on node $i"
  fi
  start_ms=$(($(now_ms) - t0))
  ticket=$(sed -n 2p "$logs/start-$desktop.out")
  [[ -n "$ticket" ]] || { show_log "$logs/start-$desktop.out"; fail "mavompc-start printed no ticket"; }
}

# The viewer's first frame of DESKTOP through node i's broker into PNG; prints the viewer's line.
desktop_view() {
  local i=$1 user=$2 desktop=$3 png=$4 timeout=${5:-180} out
  cluster_vnc_password
  out="$logs/viewer-$desktop.out"
  if ! "$build/fakes/demo-viewer" -connect "$(node_addr "$i"):48622" -user "$user" -desktop "$desktop" \
       -ticket "$ticket" -password "$vnc_password" -png "$png" -timeout "$timeout" >"$out" 2>&1; then
    show_log "$out"
    return 1
  fi
  cat "$out"
}

# A SPICE viewer's screenshot of DESKTOP through node i's broker into PPM, with $ticket (as
# desktop_start got it): the product's client relay mavompc-client, on node i, carries each of
# the viewer's channels to the broker behind a header with the ticket, and spicy-screenshot
# gives no password of its own. Prints the viewer's line.
#   desktop_view_spice I USER DESKTOP PPM
desktop_view_spice() {
  local i=$1 user=$2 desktop=$3 ppm=$4 out="$logs/spice-viewer-$3.out" relay rc=0
  on "$i" "$build/src/relay/mavompc-client" -P 2 -p 5555 --usbport 6666 -u "$user" -c "$desktop" \
    -s "$(node_addr "$i")" -w "$ticket" >"$logs/mpc-client-$desktop.out" 2>&1 &
  relay=$!
  relay_listens() { on "$i" ss -Hltn "( sport = :5555 )" | grep -q .; }
  wait_for "the client relay on node $i" 30 relay_listens || { show_log "$logs/mpc-client-$desktop.out"; return 1; }
  rm -f "$ppm"
  on "$i" timeout 120 spicy-screenshot -h 127.0.0.1 -p 5555 -o "$ppm" >"$out" 2>&1 || rc=$?
  kill -TERM "$relay" 2>/dev/null
  wait "$relay" 2>/dev/null || true
  [[ $rc == 0 && $(head -c 2 "$ppm" 2>/dev/null) == P6 ]] || { show_log "$out"; return 1; }
  grep -v '^$' "$out" | tail -n 1
}

# A viewer of DESKTOP through node i's broker with a wrong ticket (the one desktop_start got, its
# last character changed): the broker refuses it, the viewer gets no frame, and the broker asked
# the cluster master for nothing (no referral, so no session is placed or changed). Shows the
# viewer's and the broker's lines.
desktop_view_wrong_ticket() {
  local i=$1 user=$2 desktop=$3 out="$logs/viewer-wrong-ticket.out" png="$run/wrong-ticket.png"
  local blog=/var/log/mavo/1/mavompcd.txt wrong refusals referrals
  cluster_vnc_password
  [[ ${ticket: -1} == x ]] && wrong=${ticket%?}y || wrong=${ticket%?}x
  refusals=$(on "$i" grep -c "check ticket failed!error code:" "$blog" || true)
  referrals=$(on "$i" grep -c "requesting referral for $user:$desktop" "$blog" || true)
  rm -f "$png"
  if "$build/fakes/demo-viewer" -connect "$(node_addr "$i"):48622" -user "$user" -desktop "$desktop" \
       -ticket "$wrong" -password "$vnc_password" -png "$png" -timeout 120 >"$out" 2>&1; then
    fail "the broker let a viewer in with a wrong ticket"
  fi
  refused() { (($(on "$i" grep -c "check ticket failed!error code:" "$blog" || true) > refusals)); }
  wait_for "node $i's broker to log the refusal" 30 refused ||
    { show_log "$out"; on "$i" tail -n 20 "$blog" >&2 || true; fail "the broker did not refuse the wrong ticket"; }
  [[ ! -e $png ]] || fail "a viewer with a wrong ticket got a frame"
  [[ $(on "$i" grep -c "requesting referral for $user:$desktop" "$blog" || true) == "$referrals" ]] ||
    fail "the broker asked for a referral for a wrong ticket"
  progress "  the viewer: $(tail -n 1 "$out")"
  progress "  node $i's broker: $(on "$i" grep -o "check ticket failed!error code:.*" "$blog" | tail -n 1)"
}

# Moves USER's running DESKTOP live from node FROM to node TO (the cluster master on node CM);
# returns once QEMU's migration completed and the master lists the desktop on node TO.
#   desktop_migrate CM USER DESKTOP FROM TO
desktop_migrate() {
  local cm=$1 user=$2 desktop=$3 from=$4 to=$5 watcher answer
  on "$from" "$build/fakes/demo-viewer" -qmp "/var/run/mavo/users/$user/$desktop/qemu-standin/qmp-test.socket" \
    -migration -timeout 300 >"$logs/migration-$desktop.out" 2>&1 &
  watcher=$!
  answer=$(cm_command "$cm" do_migrate "$user" "$desktop" "$(node_addr "$to")" "task-$desktop")
  [[ $answer == *'"result":"success"'* || $answer == *'"result": "success"'* ]] ||
    { kill "$watcher" 2>/dev/null; fail "do_migrate of $desktop answered: $answer"; }
  wait "$watcher" || { show_log "$logs/migration-$desktop.out"; fail "the migration of $desktop"; }
  listed() { [[ $(cm_session_node "$user" "$desktop") == "$(node_addr "$to")" ]]; }
  wait_for "the master to list $desktop on node $to" 120 listed || fail "the master does not list $desktop on node $to"
  # The source's copy ends once it has handed over; until then the desktop shows on both nodes.
  source_ended() { ! desktop_listens "$from" "$user" "$desktop"; }
  wait_for "$desktop's copy on node $from to end" 60 source_ended || fail "$desktop's copy on node $from did not end"
}

# The nodes whose runtime holds DESKTOP's display socket (normally one): a QEMU listens on it (a
# socket file that a QEMU left behind, until its node service removes it, does not count).
desktop_listens() {
  local i=$1 sock=/var/run/mavo/users/$2/$3/vnc.socket
  on "$i" test -S "$sock" 2>/dev/null && on "$i" timeout 5 socat -u OPEN:/dev/null "UNIX-CONNECT:$sock" 2>/dev/null
}
desktop_runners() {
  local user=$1 desktop=$2 n=$3 i
  for ((i = 1; i <= n; i++)); do
    desktop_listens "$i" "$user" "$desktop" && echo "$i"
  done
  return 0
}
# The node that runs USER's DESKTOP: the one of the runners the master's session list names (a
# node switched off keeps the display socket of the desktop it ran), else the first runner.
desktop_node() {
  local user=$1 desktop=$2 n=$3 listed i first=""
  listed=$(cm_session_node "$user" "$desktop")
  for i in $(desktop_runners "$user" "$desktop" "$n"); do
    [[ $(node_addr "$i") == "$listed" ]] && { echo "$i"; return 0; }
    first=${first:-$i}
  done
  echo "$first"
}
# The node the cluster master's session list gives for the desktop.
cm_session_node() {
  local user=${1:-$demo_user} desktop=${2:-$demo_desktop}
  grep -F "|$desktop|" "$svc_home/.mavo/sessions.status" 2>/dev/null | grep -F "|$user|" | head -n 1 | cut -d'|' -f1
}

# The processes of the sandbox's own PID namespace running PROGRAM (by the file they execute,
# not by a name another checkout's processes may share).
sandbox_pids() {
  local p own
  own=$(readlink /proc/self/ns/pid)
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/exe" 2>/dev/null) == */"$1" && $(readlink "$p/ns/pid" 2>/dev/null) == "$own" ]] &&
      echo "${p#/proc/}"
  done
  return 0
}
# The QEMU processes of the sandbox (QEMU runs under the name the stand-in gives it).
qemu_pids() { sandbox_pids qemu-system-x86_64; }
# The QEMU processes that hold FILE open for writing, whatever node they run on (the nodes share
# the sandbox's PID namespace).
writers_of() {
  local file pid fd
  file=$(readlink -f "$1")
  for pid in $(qemu_pids); do
    for fd in /proc/"$pid"/fd/*; do
      [[ $(readlink "$fd" 2>/dev/null) == "$file" ]] || continue
      [[ $(awk '/^flags:/ { print $2 }' "/proc/$pid/fdinfo/${fd##*/}" 2>/dev/null) =~ [0-7]*[12]$ ]] &&
        { echo "$pid"; break; }
    done
  done | sort -u
}

# The user disk's write counters of USER's DESKTOP's QEMU on node i, asked over its QMP socket:
# "<writes done> <writes failed>" (QEMU counts a write done only when the file system took it).
#   desktop_disk_writes I USER DESKTOP
# The connection stays open until both answers are in: QEMU drops the requests of a client that
# has gone.
desktop_disk_writes() {
  local i=$1 user=$2 desktop=$3 line answers=() rc=0
  coproc qmp { on "$i" timeout 60 socat - "UNIX-CONNECT:/var/run/mavo/users/$user/$desktop/qemu-standin/qmp-test.socket" 2>/dev/null; }
  printf '%s\n' '{"execute":"qmp_capabilities"}' '{"execute":"query-block"}' '{"execute":"query-blockstats"}' >&"${qmp[1]}"
  while ((${#answers[@]} < 2)) && IFS= read -r -t 60 line <&"${qmp[0]}"; do
    jq -e 'has("return") and (.return | type) == "array"' <<< "$line" >/dev/null 2>&1 && answers+=("$line")
  done
  kill "$qmp_PID" 2>/dev/null || true
  wait "$qmp_PID" 2>/dev/null || true
  ((${#answers[@]} == 2)) || return 1
  printf '%s\n' "${answers[@]}" | jq -rs '[.[].return] as [$block, $stats]
    | ($block[] | select((.inserted.file // "") | endswith("/USER.IMG")) | .device) as $dev
    | $stats[] | select(.device == $dev) | "\(.stats.wr_operations) \(.stats.failed_wr_operations)"' | grep -m1 . || rc=1
  return $rc
}
# ---- each desktop its own screen ---------------------------------------------------------------
# The marker USER's DESKTOP shows on its screen: "PELOR-DESKTOP <serial>", the SMBIOS system
# serial of the QEMU line that runs it (the runtime gives each desktop its own; the test guest
# writes it below its banner).
desktop_marker() {
  local user=$1 desktop=$2 pid serial
  for pid in $(qemu_pids); do
    # The whole line is read (no reader that stops early: the pipeline would fail).
    serial=$(tr '\0' '\n' 2>/dev/null < "/proc/$pid/cmdline" | awk -v qmp="/var/run/mavo/users/$user/$desktop/qmp.socket" '
      index($0, "unix:" qmp) == 1 { mine = 1 }
      /^type=1,/ && match($0, /serial=[0-9a-f]+/) && serial == "" { serial = substr($0, RSTART + 7, RLENGTH - 7) }
      END { if (mine) print serial }') || true
    [[ -n $serial ]] && { echo "PELOR-DESKTOP $serial"; return 0; }
  done
  return 1
}
# USER's DESKTOP and OTHER_USER's OTHER_DESKTOP run; checks that the viewer of the first, through
# node VIA's broker, sees its own screen and not the other's: its guest shows its own marker (read
# from its QEMU's text screen), the viewer's frame (DIR/DESKTOP.png) is the screen of its own
# QEMU's display and differs from the other desktop's (the two screens differ in the marker line).
# Prints the frame's line and the markers; fails the step otherwise.
#   desktop_own_screen VIA USER DESKTOP OTHER_USER OTHER_DESKTOP N DIR
desktop_own_screen() {
  local via=$1 user=$2 desktop=$3 ouser=$4 odesktop=$5 n=$6 dir=$7 runner orunner marker omarker rc
  runner=$(desktop_node "$user" "$desktop" "$n")
  orunner=$(desktop_node "$ouser" "$odesktop" "$n")
  [[ -n $runner && -n $orunner ]] || fail "$desktop runs on \"$runner\", $odesktop on \"$orunner\""
  marker=$(desktop_marker "$user" "$desktop") || fail "no QEMU of $desktop"
  omarker=$(desktop_marker "$ouser" "$odesktop") || fail "no QEMU of $odesktop"
  [[ $marker != "$omarker" ]] || fail "$desktop and $odesktop have the same marker $marker"
  on "$runner" "$build/fakes/demo-viewer" -qmp "/var/run/mavo/users/$user/$desktop/qemu-standin/qmp-test.socket" \
    -expect "$marker" -timeout 180 >"$logs/marker-$desktop.out" 2>&1 ||
    { show_log "$logs/marker-$desktop.out"; fail "$desktop's screen does not show $marker"; }
  # The shell's prompt follows the marker: from then on only the cursor changes on the screen.
  on "$runner" "$build/fakes/demo-viewer" -qmp "/var/run/mavo/users/$user/$desktop/qemu-standin/qmp-test.socket" \
    -expect "pelor-guest:" -timeout 180 >"$logs/prompt-$desktop.out" 2>&1 ||
    { show_log "$logs/prompt-$desktop.out"; fail "$desktop's guest did not reach its prompt"; }
  desktop_start "$via" "$user" "$desktop"
  desktop_view "$via" "$user" "$desktop" "$dir/$desktop.png" 120 >"$logs/view-$desktop.frame" ||
    fail "no frame of $desktop through node $via's broker"
  # The cursor may blink between two frames: a few pixels.
  on "$runner" "$build/fakes/demo-viewer" -unix "/var/run/mavo/users/$user/$desktop/vnc.socket" \
    -png "$dir/$desktop-own.png" -compare "$dir/$desktop.png" -tolerance 0.05 >"$logs/own-$desktop.out" 2>&1 ||
    { show_log "$logs/own-$desktop.out"; fail "the viewer of $desktop does not see $desktop's screen ($marker)"; }
  rc=0
  on "$orunner" "$build/fakes/demo-viewer" -unix "/var/run/mavo/users/$ouser/$odesktop/vnc.socket" \
    -png "$dir/$desktop-other.png" -compare "$dir/$desktop.png" -tolerance 0.05 >"$logs/other-$desktop.out" 2>&1 || rc=$?
  [[ $rc == 3 ]] ||
    { show_log "$logs/other-$desktop.out"; fail "the viewer of $desktop sees $odesktop's screen ($omarker)"; }
  progress "  $user's $desktop on node $runner through node $via's broker: $(cat "$logs/view-$desktop.frame"), its own marker \"$marker\""
  progress "    $dir/$desktop.png against its own QEMU's display: $(tail -n 1 "$logs/own-$desktop.out"); against $odesktop's (node $orunner, \"$omarker\"): $(tail -n 1 "$logs/other-$desktop.out")"
}

# ---- the test guest's records on its disk ----------------------------------------------------
# The test guest writes a numbered record every 0.2 s to its user disk and syncs it (the format:
# tests/support/make-test-guest.sh): "PELOR-RECORD <seq> boot <b> up <uptime>" in sector
# 2048 + (<seq> - 1) mod 16384. Each boot goes on from the highest record on the disk, so the
# records of a disk that moved or restarted are one run of numbers, boot after boot.
#
#   guest_records DISK
#     The records on DISK (a qcow2 image, read with qemu-img's shared mode: a running QEMU may
#     hold it), one line "<seq> <boot> <uptime>" each, in the order of <seq>. False when the image
#     cannot be read.
#   guest_records_check DISK [LAST_SEEN [BOOT]]
#     Checks DISK's records: there are some, their numbers follow one another without gap or
#     repeat, a boot never comes before an earlier one and within a boot the uptime grows. With
#     LAST_SEEN (a <seq> read from the disk before a cut or a move), that record and every one
#     before it are still there; with BOOT, the last record is of that boot (the guest was moved,
#     not started again). Prints one line ("records 1-532 in 2 boots: boot 1 1-300, boot 2
#     301-532"); false with the reason on standard error.
#   guest_records_last DISK
#     The last record's "<seq> <boot> <uptime>" (empty when none).
guest_records() {
  local disk=$1 raw rc=0
  raw=$(mktemp "${TMPDIR:-/tmp}/guest-records.XXXXXX") || return 1
  # qemu-img dd counts the skipped blocks in count: the ring is sectors 2048 to 18431, MiB 1 to
  # 9. Read a MiB at a time: through a FUSE mount of the volume every read is a round trip.
  qemu-img dd -U -O raw bs=1048576 skip=1 count=9 if="$disk" of="$raw" >/dev/null 2>&1 &&
    tr -d '\000' < "$raw" | awk '$1 == "PELOR-RECORD" && $3 == "boot" && $5 == "up" { print $2, $4, $6 }' |
      sort -n -k1,1 || rc=1
  rm -f "$raw"
  return $rc
}
guest_records_last() { guest_records "$1" | tail -n 1; }
guest_records_check() {
  local disk=$1 seen=${2:-} boot=${3:-} records
  records=$(guest_records "$disk") || { echo "cannot read the records of $disk" >&2; return 1; }
  [[ -n $records ]] || { echo "no record on $disk: the guest did not write its disk" >&2; return 1; }
  awk -v seen="$seen" -v want_boot="$boot" '
    NR == 1 { first = $1 }
    NR > 1 && $1 != prev + 1 { printf "record %d follows record %d\n", $1, prev > "/dev/stderr"; bad = 1; exit }
    NR > 1 && $2 < pboot { printf "record %d of boot %d follows one of boot %d\n", $1, $2, pboot > "/dev/stderr"; bad = 1; exit }
    NR > 1 && $2 == pboot && $3 + 0 <= pup + 0 { printf "record %d: uptime %s after %s\n", $1, $3, pup > "/dev/stderr"; bad = 1; exit }
    $2 != pboot { nb++; boots[nb] = $2; from[nb] = $1 }
    { to[nb] = $1; prev = $1; pboot = $2; pup = $3 }
    END {
      if (bad) exit 1
      if (seen != "" && (first > 1 && first > seen + 0 || prev < seen + 0)) {
        printf "record %d was on the disk, now it holds %d-%d\n", seen, first, prev > "/dev/stderr"; exit 1 }
      if (want_boot != "" && pboot != want_boot) {
        printf "the last record is of boot %d, not of boot %d\n", pboot, want_boot > "/dev/stderr"; exit 1 }
      printf "records %d-%d in %d boot%s:", first, prev, nb, nb == 1 ? "" : "s"
      for (i = 1; i <= nb; i++) printf "%s boot %d %d-%d", i == 1 ? "" : ",", boots[i], from[i], to[i]
      printf "\n"
    }' <<< "$records"
}

# The node whose namespaces process PID runs in (empty when none of the nodes').
node_of() {
  local i ns
  ns=$(readlink "/proc/$1/ns/net" 2>/dev/null) || return 0
  for i in "${!holder[@]}"; do
    [[ $ns == "$(readlink "/proc/${holder[$i]}/ns/net")" ]] && { echo "$i"; return 0; }
  done
  return 0
}

# Cuts node i's link (the node and everything on it go on running); node_restore brings it back.
node_cut() { ip link set "$link_prefix$1" down; }
node_restore() { ip link set "$link_prefix$1" up; }
# Drops the traffic between nodes A and B alone, both ways, in each node's own packet filter
# (a chain of its own, so that the desktops' rules are left alone): each still reaches the
# others, the console and the witness. node_heal A B ends it, node_heal alone every partition.
partition_chain=demo-partition
node_partition() {
  local a=$1 b=$2 i peer dir
  for i in "$a" "$b"; do
    peer=$(node_addr "$([[ $i == "$a" ]] && echo "$b" || echo "$a")")
    if ! on "$i" iptables -w -n -L "$partition_chain" >/dev/null 2>&1; then
      on "$i" iptables -w -N "$partition_chain" || return 1
      for dir in INPUT OUTPUT; do on "$i" iptables -w -I "$dir" -j "$partition_chain" || return 1; done
    fi
    on "$i" iptables -w -C "$partition_chain" -s "$peer" -j DROP 2>/dev/null ||
      on "$i" iptables -w -A "$partition_chain" -s "$peer" -j DROP || return 1
    on "$i" iptables -w -C "$partition_chain" -d "$peer" -j DROP 2>/dev/null ||
      on "$i" iptables -w -A "$partition_chain" -d "$peer" -j DROP || return 1
  done
}
node_heal() {
  local i peer
  if (($# == 0)); then
    for i in "${!holder[@]}"; do
      on "$i" iptables -w -n -L "$partition_chain" >/dev/null 2>&1 || continue
      on "$i" iptables -w -F "$partition_chain" || return 1
    done
    return 0
  fi
  for i in "$1" "$2"; do
    peer=$(node_addr "$([[ $i == "$1" ]] && echo "$2" || echo "$1")")
    while on "$i" iptables -w -D "$partition_chain" -s "$peer" -j DROP 2>/dev/null; do :; done
    while on "$i" iptables -w -D "$partition_chain" -d "$peer" -j DROP 2>/dev/null; do :; done
  done
}
# The node pairs cut apart now, one "A B" a line (A < B).
node_partitions() {
  local i
  for i in "${!holder[@]}"; do
    on "$i" iptables -w -S "$partition_chain" 2>/dev/null | sed -n 's/^-A [^ ]* -d \([0-9.]*\)\/32 -j DROP$/\1/p' |
      while read -r a; do
        a=$((${a##*.} - 10))
        ((i < a)) && echo "$i $a"
      done
  done | sort -u
}
# Delays node i's link by MS ms each way (node_link_undelay I puts it straight on the bridge
# again): the node's end of its veth moves to a bridge of its own with tap A of a vde_switch hub,
# whose wirefilter's far end, tap B, joins the cluster's bridge. Call cluster_static_neighbours
# first: a delayed ARP answer would otherwise expire neighbour entries at random. In the
# sandbox's network namespace, between its own nodes only; the wire's files go to $work.
#   node_link_delay I MS
node_link_delay() {
  local i=$1 ms=$2 dir="$work/vde-node$1" ta=dla$1 tb=dlb$1 nb=dlbr$1
  mkdir -p "$dir"
  ip link add "$nb" type bridge && ip link set "$nb" up || fail "cannot make node $i's delay bridge"
  vde_switch --daemon --hub --tap "$ta" --sock "$dir/ctl" --pidfile "$dir/switch.pid" </dev/null >"$dir/switch.log" 2>&1 ||
    fail "vde_switch for node $i's link"
  # In the foreground wirefilter reads commands from its standard input and ends at its end;
  # its session (the shell, sleep and wirefilter) ends by one signal to its group.
  setsid sh -c 'sleep infinity | exec wirefilter -v "$1:tap://$2" -d "$3"' sh "$dir/ctl" "$tb" "$ms" \
    </dev/null >"$dir/wire.log" 2>&1 &
  echo "$!" > "$dir/wire.pid"
  taps_up() { ip link show "$ta" && ip link show "$tb"; }
  wait_for "node $i's wire taps" 10 taps_up || fail "no taps for node $i's link"
  ip link set "$ta" master "$nb" up
  ip link set "$tb" master "$bridge" up
  ip link set "$link_prefix$i" nomaster
  ip link set "$link_prefix$i" master "$nb" up
}
node_link_undelay() {
  local i=$1 dir="$work/vde-node$1"
  ip link set "$link_prefix$i" nomaster 2>/dev/null || true
  ip link set "$link_prefix$i" master "$bridge" up
  [[ -s $dir/wire.pid ]] && kill -- "-$(cat "$dir/wire.pid")" 2>/dev/null || true
  [[ -s $dir/switch.pid ]] && kill "$(cat "$dir/switch.pid")" 2>/dev/null || true
  rm -f "$dir/wire.pid" "$dir/switch.pid"
  wait_for "node $i's wire taps to go" 10 sh -c '! ip link show "$1" && ! ip link show "$2"' sh "dla$i" "dlb$i" || true
  ip link del "dlbr$i" 2>/dev/null || true
}
# A static neighbour entry for every address of the cluster of N nodes (the console's too), on
# each node and on the bridge.
cluster_static_neighbours() {
  local n=$1 i j
  declare -A macs=([0]=$(ip -o link show "$bridge" | grep -o 'link/ether [^ ]*' | cut -d' ' -f2))
  for ((i = 1; i <= n; i++)); do macs[$i]=$(on "$i" ip -o link show eth0 | grep -o 'link/ether [^ ]*' | cut -d' ' -f2); done
  for ((i = 1; i <= n; i++)); do
    ip neigh replace "$(node_addr "$i")" lladdr "${macs[$i]}" dev "$bridge" nud permanent
    on "$i" ip neigh replace "$console_addr" lladdr "${macs[0]}" dev eth0 nud permanent
    for ((j = 1; j <= n; j++)); do
      ((i == j)) || on "$i" ip neigh replace "$(node_addr "$j")" lladdr "${macs[$j]}" dev eth0 nud permanent
    done
  done
}
# The round trip from node A to node B (ms, the median of 5 pings).
node_round_trip() {
  on "$1" ping -c 5 -i 0.2 -q "$(node_addr "$2")" 2>/dev/null | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p'
}
# Switches node i off: every process on it ends at once and its link goes down. The node's
# namespaces stay (their holder is no process of the node) so that its logs can be collected.
node_power_off() {
  local i=$1 ns pid left
  ns=$(readlink "/proc/${holder[$i]}/ns/net")
  # Everything stops at once, as with the power: the node's processes are frozen before any of
  # them can see another end or its link go down and log about it.
  for pid in $(netns_pids "$ns"); do
    [[ $pid == "${holder[$i]}" || $pid == $$ || $pid == "$BASHPID" ]] && continue
    kill -STOP "$pid" 2>/dev/null || true
  done
  ip link set "$link_prefix$i" down
  # The node's FUSE clients of the volume end last: a process of the node blocked on its
  # storage would otherwise see the storage fail (and log it) before it ends itself. (After 2 s
  # they end anyway: a process may wait on them in a way SIGKILL does not end.)
  local fuse round
  for round in $(seq 50); do
    left=0 fuse=()
    for pid in $(netns_pids "$ns"); do
      [[ $pid == "${holder[$i]}" || $pid == $$ || $pid == "$BASHPID" ]] && continue
      if [[ $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null) == *"--process-name fuse "* ]]; then
        fuse+=("$pid")
        continue
      fi
      kill -KILL "$pid" 2>/dev/null && left=1
    done
    if [[ $left == 0 || $round -ge 20 ]]; then
      ((${#fuse[@]} > 0 || left == 1)) || return 0
      ((${#fuse[@]} == 0)) || kill -KILL "${fuse[@]}" 2>/dev/null || true
    fi
    sleep 0.1
  done
  return 1
}

# Switches node i on again after node_power_off, as an installation boots it: its link comes up,
# its run-time directories start empty, its storage comes back (glusterd, which starts the node's
# bricks and self-heal daemon, and the volume's mount), then the storage job, the console beside
# a node that can hold the cluster-master role, the node service and the election job. Its state
# and logs (the node's disk) are kept.
node_power_on() {
  local i=$1 n=${#holder[@]}
  [[ -z $(node_processes "$i") ]] || { echo "node $i is on (processes run in its namespaces)" >&2; return 1; }
  ip link set "$link_prefix$i" up
  on "$i" find /var/run/mavo -mindepth 1 -delete
  [[ $cluster_storage != glusterfs ]] || gluster_node_boot "$i" "$n" || return 1
  on "$i" chown "$svc_user:" /var/run/mavo
  node_storage_job "$i"
  node_console_start "$i"
  node_service_start "$i"
  node_service_wait "$i"
  node_election_job "$i"
}
# The pids of node i's processes (its namespaces' holder aside).
node_processes() {
  local ns pid
  ns=$(readlink "/proc/${holder[$1]}/ns/net")
  for pid in $(netns_pids "$ns"); do
    [[ $pid == "${holder[$1]}" || $pid == "$$" || $pid == "$BASHPID" ]] && continue
    echo "$pid"
  done
  return 0
}
# The pids of the processes in network namespace NS (as /proc/PID/ns/net names it), read by one
# stat of every process: a readlink for each of the machine's thousands of processes took more
# than a minute at a load of 80, and a node's power-off meant to be instant went on as long.
netns_pids() {
  stat -c '%N' /proc/[0-9]*/ns/net 2>/dev/null |
    awk -v ns="'$1'" '$3 == ns { split($1, p, "/"); print p[3] }'
  return 0
}

# The nodes on which a cluster master acts as one now, one a line: its command socket answers with
# the cluster's servers (a standby's waiting mavocmd does not).
cluster_masters() {
  local i
  for i in "${!holder[@]}"; do
    on "$i" timeout 10 "$bin/mavocmon-ni" hello 2>/dev/null | grep -q "servers: [0-9]" && echo "$i"
  done
  return 0
}
# The one node whose cluster master answers with all N nodes online (false while there is none,
# or more than one master runs).
cluster_one_master() {
  local n=$1 m
  m=$(cluster_masters)
  [[ $m =~ ^[0-9]+$ ]] && on "$m" timeout 10 "$bin/mavocmon-ni" hello 2>/dev/null | grep -q "servers: [0-9]* ($n online)" && echo "$m"
}
# USER's DESKTOP's user disk on the shared storage.
desktop_user_disk() { find "$svc_home/mavo-orgs" -path "*/$1/$2/USER.IMG" 2>/dev/null | head -n 1; }
# qemu-img check of DISK (shared mode: its QEMU may hold it); prints its verdict.
disk_check() {
  local out
  out=$(qemu-img check -U "$1" 2>&1) || { printf '%s
' "$out" | tail -n 5 >&2; return 1; }
  grep -m1 -E 'No errors|errors' <<< "$out"
}

# Copies every node's logs and the shared ones into $logs.
cluster_collect_logs() {
  local i
  for i in "${!holder[@]}"; do
    [[ -n "${holder[$i]:-}" ]] || continue
    mkdir -p "$logs/node$i"
    nsenter -t "${holder[$i]}" -m -- sh -c 'cp -r /var/log/mavo/. "$1"/ 2>/dev/null; true' sh "$logs/node$i"
    gluster_collect_logs "$i" "$logs/node$i"
  done
  cp "$svc_home"/logs/* "$logs"/ 2>/dev/null || true
}

# The ERR lines ("E" after the process id) of the nodes' logs: every node's /var/log/mavo/1, the
# node services' output (their children, the desktop runtimes among them, write there until
# they have logs of their own) and the desktops' runtime logs in the shared home. Written to
# FILE as "program<TAB>line", the program taken from the banner each process logs first (a
# process without one, a forked child, counts under its log file's name).
cluster_err_lines() {
  local out=$1 i f all
  all=$(mktemp)
  for i in "${!holder[@]}"; do
    [[ -n "${holder[$i]:-}" ]] || continue
    [[ -f "$logs/pelorprod-node$i.out" ]] && awk '{ print "pelorprod\t" $0 }' "$logs/pelorprod-node$i.out" >> "$all"
    on "$i" sh -c 'for f in /var/log/mavo/1/*.txt; do [ -f "$f" ] && awk -v n="$(basename "$f" .txt)" "{ print n \"\t\" \$0 }" "$f"; done; true' >> "$all"
  done
  while IFS= read -r -d '' f; do
    awk '{ print "pelor-runtime\t" $0 }' "$f" >> "$all"
  done < <(find "$svc_home/mavo-orgs" -name 'pelor*.txt' -print0 2>/dev/null)
  awk -F'\t' '
    NR == FNR {
      if (match($2, /\[[0-9]+\] N [^ ]+ [^ ]+ \([a-z0-9_.-]+ built /)) {
        split(substr($2, RSTART, RLENGTH), w, " "); pid = w[1]; prog = w[3]; sub(/.*\//, "", prog); name[pid] = prog
      }
      next
    }
    match($2, /^[A-Z][a-z][a-z]-[0-9]+ [0-9:]+ \[[0-9]+\] E /) {
      split($2, w, " "); p = (w[3] in name) ? name[w[3]] : $1; print p "\t" $2
    }' "$all" "$all" > "$out"
  rm -f "$all"
}
# Prints the number of ERR lines per program ("none" when there are none) and fails, showing the
# lines, when any is not one the caller expects: err_expected, an extended regular expression of
# the lines that a normal run logs at ERR by design. By default that is the TCP connect helper's
# failure to reach the cluster master's link port or the console beside it, which a node logs when
# it starts before the master listens and while another node takes the role over.
err_expected=${err_expected-'\] E failed to connect to [0-9.]+:(48616|8443): '}
cluster_check_err() {
  local what=$1 file=$logs/err-lines.txt counts unexpected expected
  cluster_err_lines "$file"
  counts=$(cut -f1 "$file" | sort | uniq -c | awk '{ printf "%s%s %d", (NR > 1 ? ", " : ""), $2, $1 }')
  if [[ -n "${err_expected:-}" ]]; then
    unexpected=$(grep -Ev -- "$err_expected" "$file" || true)
  else
    unexpected=$(cat "$file")
  fi
  expected=$(($(wc -l < "$file") - $(printf '%s' "$unexpected" | grep -c '')))
  progress "  ERR lines of the nodes' logs ($what): ${counts:-none}$( ((expected == 0)) || echo " ($expected expected)")"
  [[ -z "$unexpected" ]] && return 0
  printf '%s\n' "$unexpected" | head -n 20 | cut -c1-300 >&2
  return 1
}

# The node that holds the cluster-master role now: the one the shared cluster-master address file
# names (empty when it names none of the nodes).
cm_node() {
  local addr i
  addr=$(sed -n 's/^PELOR_MAVO_CMADDR="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$svc_home/.mavo-local/dbaddress" 2>/dev/null | tail -n 1)
  for i in "${!holder[@]}"; do
    [[ $(node_addr "$i") == "$addr" ]] && { echo "$i"; return 0; }
  done
  return 0
}
# The node that runs USER's DESKTOP by the live session list of the cluster master on node i
# (empty when the master lists it nowhere).
cm_desktop_node() {
  local i=$1 user=$2 desktop=$3 addr n
  addr=$(cm_command "$i" desktopsessions "$user" 2>/dev/null | grep -F "$desktop" | grep -oE "$net_prefix\.[0-9]+" | head -n 1)
  for n in "${!holder[@]}"; do
    [[ $(node_addr "$n") == "$addr" ]] && { echo "$n"; return 0; }
  done
  return 0
}

# ---- desktop pools ------------------------------------------------------------------------
# The console enables the pool POOL of SIZE instances of the gold (RDS instances of SLOTS users
# each when SLOTS is given) on node i's tables: the pool's policy with its NIC file, its
# "pooltab" line and a "pooled" "provtab" rule for everybody. SIZE 0 removes it.
cluster_pool() {
  local i=$1 pool=$2 size=$3 slots=${4:-}
  install -d -m 0755 "$policies"
  printf 'PELOR_RAM_SIZE="256"\nPELOR_GUEST_CPU_CORES="1"\n' > "$policies/pool-policy.settings"
  on "$i" "$build/fakes/mc-provision" pool "$pool" "$gold_name" "$pool-policy" "$policies/pool-policy.settings" "$size" $slots \
    >"$logs/pool-$pool.out" 2>&1 || { show_log "$logs/pool-$pool.out"; fail "the console cannot enable pool $pool"; }
}

# USER's desktops by the provisioning rules (the user's pooled desktop of every pool among them),
# as the console has mavo-provision make them when the user first logs in: under the service
# account, as the console's command runner runs it (run as root, it would leave the user's home
# to root, and the brokers could not write there).
cluster_pool_user() {
  local i=$1 user=$2
  on "$i" setpriv --reuid="$svc_user" --regid="$svc_user" --init-groups "$bin/mavo-provision" "$user" \
    >"$logs/provision-$user.out" 2>&1 ||
    { show_log "$logs/provision-$user.out"; fail "mavo-provision $user"; }
}

# The cluster master's "pools" listing, asked on node i.
cm_pools() { cm_command "$1" pools; }
# How many instances of POOL the listing on node i gives in STATE ("Available", "Assigned" ...).
cm_pool_count() {
  cm_pools "$1" | awk -v p="$2" -v s="$3" '
    $1 == p":" || $1 == p { inpool = 1; next }
    /^[^ ]/ { inpool = 0 }
    inpool && $1 == s":" { print $2; found = 1 }
    END { if (!found) print 0 }'
}

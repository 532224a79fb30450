# shellcheck shell=bash disable=SC2034,SC2154
# A client device beside the demo's cluster (scripts/demo-cluster.sh), sourced after it inside
# the sandbox: its own mount, network and UTS namespaces on the cluster's bridge, its own
# /var/run/mavo, /var/lib/mavo, /var/log/mavo and /home (the device's desktops and documents
# are its own, not the data centre's shared storage), the client-device marker in an overlay of
# its /etc, its own node service (which starts the device's p2p distributor) and pelorvded, whose
# local API is asked with curl on the device's loopback.
#
# Needs what demo-cluster.sh needs, and cluster_install before device_start.

device_addr=$net_prefix.50
device_uuid=demo-device
device_lib="${BASH_SOURCE[0]}"
device_holder_pid=""

# The body of the process that holds the device's namespaces (started by device_create), given
# the stand-in of the product's qemu-img.
device_holder() {
  local qemu_img=$1 d scratch=/mnt f
  # Scratch space of the device's own, for the overlays' upper layers.
  mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$scratch"
  for d in /var/run/mavo /var/lib/mavo /var/log/mavo /home; do
    mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$d"
  done
  mkdir -p /var/log/mavo/1 "$svc_home"
  chown "$svc_user:" "$svc_home"
  # A host is a client device when the product's package source for devices is configured.
  # The sandbox's copies of passwd, group and hosts are bound over /etc: the overlay keeps them.
  mkdir -p "$scratch/etc/upper/yum.repos.d" "$scratch/etc/work" "$scratch/bin/upper" "$scratch/bin/work" \
    "$scratch/gpl/upper" "$scratch/gpl/work"
  for f in passwd group hosts; do cp "/etc/$f" "$scratch/etc/upper/$f"; done
  printf 'baseurl=http://%s/\nenabled=1\n' "$console_addr" > "$scratch/etc/upper/yum.repos.d/tevo.repo.baseurl"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc/upper,workdir=$scratch/etc/work" /etc
  # The device's switch stand-in: the daemon finds its network interface as the device's
  # Open vSwitch bridge lists it. The cluster's nodes never see this program.
  printf '#!/bin/sh\n[ "$1 $2" = "list-ifaces Vize" ] || exit 3\necho eth0\n' > "$scratch/bin/upper/ovs-vsctl"
  chmod 0755 "$scratch/bin/upper/ovs-vsctl"
  mount -t overlay overlay -o "lowerdir=$bin,upperdir=$scratch/bin/upper,workdir=$scratch/bin/work" "$bin"
  # The device's copy of qemu-img is the product's own, which makes RAZ3 images (its stand-in).
  install -m 0755 "$qemu_img" "$scratch/gpl/upper/qemu-img"
  mount -t overlay overlay -o "lowerdir=/usr/lib/mavo/GPL/bin,upperdir=$scratch/gpl/upper,workdir=$scratch/gpl/work" \
    /usr/lib/mavo/GPL/bin
  hostname device
  ip link set lo up
  exec sleep infinity
}

# Runs a command on the device (its mount, network and UTS namespaces).
on_device() { nsenter -t "$device_holder_pid" -m -n -u -- "$@"; }

# The device on the cluster's bridge at device_addr, linked through vethdev.
device_create() {
  unshare --mount --propagation private --net --uts -- bash -c 'source "$1"; source "$2"; device_holder "$3"' bash \
    "$cluster_lib" "$device_lib" "$build/fakes/qemu-img" &
  device_holder_pid=$!
  wait_for "the device's private directories" 10 on_device test -f /etc/yum.repos.d/tevo.repo.baseurl ||
    fail "the device's mounts"
  ip link add vethdev type veth peer name eth0 netns "$device_holder_pid" || fail "cannot make the device's link"
  ip link set vethdev master "$bridge" up
  on_device ip addr add "$device_addr/24" dev eth0
  on_device ip link set eth0 up
  on_device ip route add default via "$console_addr"
  on_device ip link add mavoinat0 type bridge
  on_device ip addr add 10.89.0.1/24 dev mavoinat0
  on_device ip link set mavoinat0 up
}

# The device's link to the data centre cut (down) or back (up) at node I's end: while it is
# down, node I answers every TCP packet of the device with a reset, so the device's transfers
# end and every connection it tries is refused at once, as behind a link that is gone.
#   device_link I down|up
device_link() {
  local op=-I
  [[ $2 == up ]] && op=-D
  on "$1" iptables -w "$op" INPUT -s "$device_addr" -p tcp -j REJECT --reject-with tcp-reset ||
    fail "cannot set the device's link $2 at node $1"
}

# The device's node service and, once its socket is there, pelorvded in the foreground; waits
# until the local API answers. The daemon trusts the installation's CA for the server's TLS.
device_start() {
  on_device sh -c 'cat > /var/lib/mavo/settings.node' <<EOT
PELOR_MC_USER="$svc_user"
PELOR_MAVO_PUBADDR="$device_addr"
MAVO_SERVER_UUID="$device_uuid"
$(node_kvm_setting)
PELOR_QEMU_KVM_EXE="$bin/qemu-kvm"
PELOR_HTTPS_CA_FILE="$etc/mavo-ca-cert.pem"
MAVO_KVM_VER="999"
PELOR_DBG_MOD_ALL=INFO
EOT
  on_device chown "$svc_user:" /var/run/mavo /var/lib/mavo /var/log/mavo/1
  on_device "$bin/pelorprod" -nodaemonize >"$logs/pelorprod-device.out" 2>&1 &
  wait_for "the device's service socket" 30 on_device test -S /var/run/mavo/pelorprod-socket ||
    { show_log "$logs/pelorprod-device.out"; fail "pelorprod did not start on the device"; }
  device_daemon_start
}
# pelorvded alone (again after it was killed), until its local API answers.
device_daemon_start() {
  on_device env SSL_CERT_FILE="$etc/mavo-ca-cert.pem" PELOR_DBG_MOD_ALL=DBG "$bin/pelorvded" -n \
    >>"$logs/pelorvded.out" 2>&1 &
  api_up() { [[ $(device_api_status /tevo-info) == 200 ]]; }
  wait_for "the device's local API" 60 api_up ||
    { show_log "$logs/pelorvded.out"; device_log >&2; fail "pelorvded's local API does not answer"; }
}

# The pid of the device's pelorvded (empty when none runs).
device_daemon_pid() {
  local ns p
  ns=$(readlink "/proc/$device_holder_pid/ns/net")
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/exe" 2>/dev/null) == "$bin/pelorvded" && $(readlink "$p/ns/net" 2>/dev/null) == "$ns" ]] &&
      { echo "${p#/proc/}"; return 0; }
  done
  return 0
}

# The device's local API: GET of URI on the plain listener. device_api prints the body,
# device_api_status the HTTP status and device_api_mavo the X-mavo-status header of the last
# device_api call.
device_api_out=""
device_api() {
  local uri=$1
  device_api_out=$(on_device curl -s -i --max-time "${2:-120}" "http://127.0.0.1:48603$uri" 2>/dev/null | tr -d '\r') || true
  printf '%s\n' "${device_api_out#*$'\n\n'}"
}
device_api_status() { on_device curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:48603$1" 2>/dev/null; }
device_api_mavo() { sed -n 's/^X-mavo-status: //p' <<<"$device_api_out" | head -n 1; }
# A user's login on the device: while the device refuses to switch users because a transfer of
# the user logged in runs (-55: an update round may start one at any time, a new version of a
# gold checked in), the login is asked again, as its user would, for up to 120 s.
device_login() {
  local user=$1 password=$2 waited=0 body
  body=$(mktemp)
  while :; do
    device_api "/login?host_addr=$(node_addr 1)&user=$user&password=$password" >"$body"
    [[ $(device_api_mavo) == -55 ]] && ((waited++ < 120)) || break
    sleep 1
  done
  cat "$body"
  rm -f "$body"
}
# The end of the daemon's log.
device_log() { on_device tail -n 40 /var/log/mavo/1/pelorvded.txt 2>/dev/null | cut -c1-300; }
device_log_has() { on_device grep -qF -- "$1" /var/log/mavo/1/pelorvded.txt; }

# Whether DESKTOP is up to date on the device with no job of the daemon's worker left: every
# job started has been seen to end (a user's download chains the next job when it ends), and
# the desktop's last state change was to CURRENT (the user's view shows a pending settings sync
# as CURRENT too).
device_desktop_settled() {
  local desk=$1 log started ended
  # The daemon's present run only (each starts its log with the line on splitting it): the
  # jobs of a run that was killed never end.
  log=$(on_device awk '/ will split this log file / { n = 0 } { line[++n] = $0 } END { for (i = 1; i <= n; i++) print line[i] }' \
    /var/log/mavo/1/pelorvded.txt)
  started=$(grep -c "Worker [^ ]* thread start" <<<"$log" || true)
  ended=$(grep -c "Worker [^ ]* thread done" <<<"$log" || true)
  ((started == ended)) || return 1
  grep "Desktop $desk changing state from " <<<"$log" | tail -n 1 | grep -q " to CURRENT$"
}

# Copies the device's logs into $logs/device.
device_collect_logs() {
  [[ -n $device_holder_pid ]] || return 0
  mkdir -p "$logs/device"
  nsenter -t "$device_holder_pid" -m -- sh -c 'cp -r /var/log/mavo/. "$1"/ 2>/dev/null; true' sh "$logs/device"
}

# A login on the device with USER's wrong password WRONG, as its user makes it through the local
# API: the device answers the refusal (-23, the server's refusal of the console's "not
# authorised") and writes nothing of the user, and the data centre's image server (its log
# DC-LOG) logged the console's refusal and let nobody in. Shows what the user and the operators
# see.
#   device_wrong_password USER WRONG DC-LOG
device_wrong_password() {
  local user=$1 wrong=$2 dc_log=$3 out="$logs/login-wrong-$1.out" records
  device_api "/login?host_addr=$(node_addr 1)&user=$user&password=$wrong" >"$out"
  [[ $(device_api_mavo) == -23 ]] ||
    { cat "$out" >&2; device_log >&2; fail "the wrong password of $user answered $(device_api_mavo), not -23"; }
  progress "  the device's answer: X-mavo-status $(device_api_mavo), HTTP $(sed -n '1s/^HTTP[^ ]* //p' <<<"$device_api_out")"
  device_log_has "failed to login $user" || { device_log >&2; fail "the device did not log the refusal"; }
  progress "  the device's log: $(on_device grep -o "failed to login $user.*" /var/log/mavo/1/pelorvded.txt | tail -n 1)"
  grep -q "authentication of $user failed: 101" "$dc_log" ||
    { tail -n 20 "$dc_log" >&2; fail "the image server did not log the console's refusal of $user"; }
  progress "  the image server's log: $(grep -o "authentication of $user failed: 101" "$dc_log" | tail -n 1)"
  ! grep -q "authenticated $user," "$dc_log" || fail "the image server let $user in with a wrong password"
  records=$(on_device find "$svc_home" -name settings.ruser)
  [[ -z $records ]] || fail "the refused login left a user record on the device: $records"
  [[ $(device_api /isMcMasterAdmin) != "isMcMasterAdmin: true" ]] || fail "the device took $user in"
}

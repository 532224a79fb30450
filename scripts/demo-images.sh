# shellcheck shell=bash disable=SC2034,SC2154
# The image services of the demo's cluster and the sites beside it, sourced after
# scripts/demo-cluster.sh (inside the sandbox) by the system tests of the image roads.
#
# The data centre (the sandbox's own cluster):
#   images_trust_ca         after cluster_install, before cluster_nodes: the installation's CA
#                           becomes a system CA, as the image-transfer clients verify by it
#   images_console          after cluster_settings: the console's answers the image services
#                           need (logins, branch notices, the master administrators "admin")
#   images_tracker I        before cluster_start_services: node I's tracker is the real
#                           opentracker, given the info-hashes of the data centre's torrents
#   images_dc_start I       after cluster_start_services: node I's server settings, then waits
#                           until mavosmartd serves TLS on port 48642 of the node's address and
#                           the peer-to-peer distributor (-cm) seeds through its tracker (6969).
#                           The server's logins ask the cluster master about the user's
#                           organisation: promote a node before clients log in
#   tracker_serves I TORRENT  whether node I's tracker serves the torrent's info-hash
#   images_dc_branch UUID GOLD...  the console gives branch UUID these golds (its image and
#                           provisioning tables, each gold's policy file)
# Further sites (a branch cluster, say):
#   site_start NAME PREFIX UUID [SETTINGS]  a site with its own shared storage (the service
#                           account's home) in a mount namespace of its own, its own bridge and
#                           addresses PREFIX.0/24 routed to the data centre's, cluster uuid UUID
#   at_site NAME CMD...     runs CMD (a function of the cluster code or of this file, or one
#                           exported with export -f) in the site, where the cluster code works on
#                           the site's home, bridge and nodes
#   images_branch_link ADDR USER PASSWORD  (in a site) makes it a branch of the data centre
#                           whose image server is ADDR
#   site_on NAME I CMD...   runs the program CMD on node I of the site
#   site_node_path NAME I P the path P of node I of the site, for reading from outside it
#
# The node services start mavosmartd and the distributor by the node's role (mavosmartd on
# every server node, the distributor with -cm on nodes that can hold the cluster-master role,
# mavobranchd on those of a branch); these functions give them what an installation gives them
# and wait for them.

smart_port=48642
tracker_port=6969

# The packaged tracker serves only the info-hashes of its whitelist, where the product's own
# build serves any: node I's tracker (which the distributor starts as /usr/bin/opentracker) is
# the real program given the hashes of every torrent in the data centre's torrent store, kept
# current by a job that asks it to reload the list (SIGHUP) when a check-in adds one.
# The tracker's files are installed in the sandbox's /usr/lib/mavo, where the service account that
# runs it can reach them from any checkout.
images_tracker() {
  local i=$1 dir="/usr/lib/mavo/tracker-node$1"
  mkdir -p "$dir"
  cp /usr/bin/opentracker "$dir/opentracker"
  : > "$dir/whitelist"
  printf '#!/bin/sh\nexec %q "$@" -w %q\n' "$dir/opentracker" "$dir/whitelist" > "$dir/tracker"
  chmod 0755 "$dir" "$dir/opentracker" "$dir/tracker"
  chmod 0644 "$dir/whitelist"
  on "$i" mount --bind "$dir/tracker" /usr/bin/opentracker || fail "cannot place node $i's tracker"
  images_whitelist_job "$i" "$dir" >"$logs/tracker-whitelist-node$i.out" 2>&1 &
}

# The job behind images_tracker: the info-hash of every torrent under the service account's
# "torrent" store, one a line.
images_whitelist_job() {
  local i=$1 dir=$2 hashes pid
  # A background job: a store that does not exist yet, or a tracker not started, is no reason
  # to end it.
  set +e +o pipefail
  while :; do
    hashes=$(find "$svc_home/torrent" -name '*.torrent' -type f -print0 2>/dev/null |
      xargs -0 -r python3 "$root/tests/support/torrent-info-hash.py" 2>/dev/null | sort -u)
    if [[ "$hashes" != "$(cat "$dir/whitelist")" ]]; then
      printf '%s\n' "$hashes" | sed '/^$/d' > "$dir/whitelist.new" && mv "$dir/whitelist.new" "$dir/whitelist"
      chmod 0644 "$dir/whitelist"
      pid=$(on "$i" cat /var/run/mavo/opentracker.pid 2>/dev/null || true)
      [[ -n "$pid" ]] && kill -HUP "$pid" 2>/dev/null
      echo "whitelist: $(wc -l < "$dir/whitelist") hash(es), tracker ${pid:-not running}"
    fi
    sleep 1
  done
}

# Whether node I's tracker answers an announce of TORRENT's info-hash with peers, not with a
# refusal (the hash is on its whitelist).
tracker_serves() {
  local hash q
  hash=$(python3 "$root/tests/support/torrent-info-hash.py" "$2") || return 1
  q=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(bytes.fromhex(sys.argv[1])))' "$hash")
  curl -sf --max-time 5 "http://$(node_addr "$1"):$tracker_port/announce?info_hash=$q&peer_id=-PL0001-roadprobe000&port=6881&uploaded=0&downloaded=0&left=0&compact=1" |
    grep -q '^d8:complete'
}

# What the console answers the image services (tests/data/mc): logins, the branch's
# synchronisation notices, and the gold image the branch asks about.
images_console() {
  cp -rn "$root/tests/data/mc/mc/." "$console/mc/"
  mkdir -p "$console/mc/rest" "$console/mc/mavo"
  printf 'HTTP/1.0 200 OK\nContent-Type: application/xml\n\n<image/>\n' > "$console/mc/rest/image.reply"
  # The console's master administrators: the operator "admin", whose account a branch logs in with.
  mkdir -p "$console/mc/rest/app"
  printf 'HTTP/1.0 200 OK\n\nadmin' > "$console/mc/rest/app/getMasterAdmin.reply"
  local p
  for p in notifyBranchConnect notifyBranchModify updateISOFiles; do
    printf 'HTTP/1.0 200 OK\nContent-Type: text/xml\n\n' > "$console/mc/mavo/$p.reply"
  done
}

# Whether node I's mavosmartd answers a TLS handshake on its address with the installation's
# certificate.
smart_serves() {
  local addr
  addr=$(node_addr "$1")
  timeout 10 openssl s_client -connect "$addr:$smart_port" -CAfile "$etc/mavo-ca-cert.pem" -verify_return_error \
    -verify_ip "$addr" </dev/null >/dev/null 2>&1
}
tracker_runs() {
  local pid
  pid=$(on "$1" cat /var/run/mavo/opentracker.pid 2>/dev/null) && [[ -n "$pid" ]] &&
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == opentracker ]] && on "$1" ss -Hltn "sport = :$tracker_port" | grep -q .
}
images_dc_start() {
  local i=$1 f="$svc_home/.mavo/settings.server.demo-node-$1"
  # The node's own settings as the console writes them: the image server's reports of the
  # golds walk the provisioning rules with them.
  if [[ ! -f "$f" ]]; then
    printf 'MAVO_RESOURCE_TAGS=""\n' > "$f"
    chown "$svc_user:" "$f"
  fi
  wait_for "mavosmartd on node $i" 60 smart_serves "$i" ||
    { on "$i" sh -c 'tail -n 20 /var/log/mavo/1/mavosmartd.txt' >&2 || true; fail "mavosmartd does not serve on node $i"; }
  wait_for "the distributor's tracker on node $i" 60 tracker_runs "$i" ||
    { on "$i" sh -c 'tail -n 20 /var/log/mavo/1/mavop2p.txt' >&2 || true; fail "no tracker on node $i"; }
  wait_for "the distributor's command socket on node $i" 60 on "$i" test -S /var/lib/mavo/p2pclient-socket ||
    fail "the distributor does not run on node $i"
}

# The installation's CA is trusted as a system CA (the image-transfer clients verify the server
# by the system's trust store): node namespaces made after this see it.
images_trust_ca() {
  cat /etc/ssl/certs/ca-certificates.crt "$etc/mavo-ca-cert.pem" > "$run/ca-certificates.crt"
  chmod 0644 "$run/ca-certificates.crt"
  mount --bind "$run/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt || fail "cannot trust the installation's CA"
}

# The data centre's tables for branch UUID (what its console writes when it gives golds to a
# branch): the image table names where the branch keeps each gold (the same place as here),
# the provisioning table the golds its desktops are given (policy "branch-policy"), and each
# gold its policy file.
#   tracker_serves I TORRENT  whether node I's tracker serves the torrent's info-hash
#   images_dc_branch UUID GOLD...
images_dc_branch() {
  local uuid=$1 g; shift
  local m="$svc_home/.mavo"
  : > "$m/imagetab.$uuid.new"
  : > "$m/provtab.$uuid.new"
  for g in "$@"; do
    printf '%s="%s"\n' "$g" "$svc_home" >> "$m/imagetab.$uuid.new"
    printf '*\t%s\tbranch-policy\tvdi\t-\t-\t-\t0\t0\t%s\n' "$g" "$svc_home" >> "$m/provtab.$uuid.new"
  done
  [[ -f "$m/settings.branch-policy" ]] || printf 'PELOR_TITLE="branch policy"\n' > "$m/settings.branch-policy"
  # Each gold carries its policy ("settings.local.policy"), which a branch puts into service
  # with the gold.
  for g in "$@"; do
    local p="$svc_home/mavo-orgs/org-0/gold/$g/settings.local.policy"
    [[ -f "$p" ]] || { cp "$m/settings.branch-policy" "$p" && chown "$svc_user:" "$p"; }
  done
  [[ -f "$m/provtab" ]] || : > "$m/provtab"
  [[ -f "$m/pooltab" ]] || : > "$m/pooltab"
  chown "$svc_user:" "$m/imagetab.$uuid.new" "$m/provtab.$uuid.new" "$m/settings.branch-policy" "$m/provtab" "$m/pooltab"
  mv "$m/imagetab.$uuid.new" "$m/imagetab.$uuid"
  mv "$m/provtab.$uuid.new" "$m/provtab.$uuid"
}

# A branch's link to its data centre (".mavo-local/settings.branch"): the data centre's image
# server ADDR, its account USER and that account's password (stored encrypted). A host with the
# file is a branch: its node service starts the branch synchroniser.
#   images_branch_link ADDR USER PASSWORD (in the branch's site, before its node services start)
images_branch_link() {
  local addr=$1 user=$2 password=$3 enc f="$svc_home/.mavo-local/settings.branch"
  enc=$(printf '%s\n' "$password" | on 1 "$bin/mavo-util" --encrypt-password 2>/dev/null) && [[ -n "$enc" ]] ||
    fail "cannot encrypt the branch's password"
  install -d -o "$svc_user" -g "$svc_user" "$svc_home/.mavo-local"
  printf 'CLOUD_ADDR=%s\nCLOUD_USERNAME=%s\nCLOUD_PASSWORD=%s\n' "$addr" "$user" "$enc" > "$f"
  chown "$svc_user:" "$f"
  chmod 0600 "$f"
}

# ---- sites ----
declare -A site_holder
# site_start NAME PREFIX UUID [SETTINGS]: SETTINGS are lines added to the site's cluster
# settings (as cluster_settings_extra for the data centre).
site_start() {
  local name=$1 prefix=$2 uuid=$3 extra=${4:-} dir="$run/site-$1"
  mkdir -p "$dir/home"
  chown "$svc_user:" "$dir/home"
  : > "$dir/holders"
  printf '%s\n' "$prefix" > "$dir/prefix"
  printf '%s\n' "$uuid" > "$dir/uuid"
  printf '%s' "$extra" > "$dir/settings.extra"
  unshare --mount --propagation private -- bash -c 'mount --bind "$1" "$2" && exec sleep infinity' bash \
    "$dir/home" "$svc_home" &
  site_holder[$name]=$!
  wait_for "site $name's storage" 10 nsenter -t "${site_holder[$name]}" -m -- mountpoint -q "$svc_home" ||
    fail "site $name's storage"
  # The sites reach each other through the sandbox, as through a router.
  echo 1 > /proc/sys/net/ipv4/ip_forward
}
# Runs "$@" in site NAME: a shell in the site's mount namespace where the cluster code's
# addresses, bridge and node holders are the site's; the holders it starts are kept for the
# next call.
at_site() {
  local name=$1; shift
  local dir="$run/site-$name"
  nsenter -t "${site_holder[$name]}" -m -- env SITE_NAME="$name" SITE_DIR="$dir" root="$root" build="$build" \
    run="$run" logs="$logs/$name" guest_dir="${guest_dir:-}" cluster_me="${cluster_me:-scripts/demo} ($name)" \
    SITE_T0=$((SECONDS - ${started:-$SECONDS})) cluster_uuid="$(cat "$dir/uuid")" \
    cluster_settings_extra="$(cat "$dir/settings.extra")" SITE_STEP="$current_step" \
    bash -c 'set -euo pipefail
      progress() { printf "[%4ds] %s\n" $((SECONDS + SITE_T0)) "$*"; }
      source "$root/scripts/demo-cluster.sh"
      source "$root/scripts/demo-images.sh"
      net_prefix=$(cat "$SITE_DIR/prefix")
      bridge=${SITE_NAME}br0 console_addr=$net_prefix.1 link_prefix=${SITE_NAME:0:8}v current_step=$SITE_STEP
      while read -r i h; do holder[$i]=$h; done < "$SITE_DIR/holders"
      mkdir -p "$logs"
      save() { for i in "${!holder[@]}"; do echo "$i ${holder[$i]}"; done > "$SITE_DIR/holders"; }
      trap save EXIT
      "$@"' bash "$@"
}
site_on() {
  local h
  h=$(awk -v i="$2" '$1 == i { print $2 }' "$run/site-$1/holders")
  [[ -n "$h" ]] || { echo "site $1 has no node $2" >&2; return 1; }
  shift 2
  nsenter -t "$h" -m -n -u -- "$@"
}
# PATH as node I of site NAME sees it, for reading from outside the site.
site_node_path() {
  local h
  h=$(awk -v i="$2" '$1 == i { print $2 }' "$run/site-$1/holders")
  echo "/proc/${h:-0}/root$3"
}

# ---- later versions of a gold, and faults
# The processes of the installed PROGRAM that run in the network namespace of process HOLDER
# (a node's holder), one pid a line.
#   images_program_pids HOLDER PROGRAM
images_program_pids() {
  local pids
  pids=$(netns_pids "$(readlink "/proc/$1/ns/net")")
  [[ -n $pids ]] || return 0
  # One stat of the node's programs, as netns_pids reads the namespaces: two readlinks for each
  # process of the sandbox took seconds at a load of 70, and a kill meant for the middle of a
  # transfer came near its end.
  # shellcheck disable=SC2046
  stat -c '%N' $(printf '/proc/%s/exe ' $pids) 2>/dev/null |
    awk -v exe="'$bin/$2'" '$3 == exe { split($1, p, "/"); print p[3] }'
  return 0
}
images_ppid() { awk '/^PPid:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
# The daemon PROGRAM that the node service of HOLDER's node started (not the children it forks).
images_daemon_pid() {
  local p
  for p in $(images_program_pids "$1" "$2"); do
    [[ $(readlink "/proc/$(images_ppid "$p")/exe" 2>/dev/null) == "$bin/pelorprod" ]] && { echo "$p"; return 0; }
  done
  return 0
}
# The per-connection children of the image server of HOLDER's node: each serves one client.
images_smart_children() {
  local pids p
  pids=$(images_program_pids "$1" mavosmartd)
  for p in $pids; do
    grep -qx "$(images_ppid "$p")" <<<"$pids" && echo "$p"
  done
  return 0
}

# A new version of node I's qcow2 gold GOLD, as an operator makes one: the gold checked out to
# "admin", the guest's writes in a new top layer of SIZE MiB, then checked in as the layer on
# top. The layer's clusters are laid out in advance and only the written ones hold data: MIB
# MiB of it at MiB offset AT (the layer's file offsets follow the guest's), the rest holes.
# Prints the new layer's path in the gold.
#   images_gold_version I GOLD SIZE AT MIB
images_gold_version() {
  local i=$1 gold=$2 size=$3 at=$4 mib=$5 desk top backing layer
  on "$i" setpriv --reuid="$svc_user" --regid="$svc_user" --init-groups "$bin/mavo-img" -o checkout \
    -u "$svc_user" -d "$gold" -U admin -D "$gold" >"$logs/checkout-$gold.out" 2>&1 ||
    { show_log "$logs/checkout-$gold.out"; fail "mavo-img checkout of $gold"; }
  desk=$(find "$svc_home/mavo-orgs" -path "*/admin/$gold/mavo.gold" -printf '%h\n' | head -n 1)
  [[ -n $desk ]] || { show_log "$logs/checkout-$gold.out"; fail "no checked-out copy of $gold"; }
  top=$(cd "$desk" && ls GUEST-*.IMG 2>/dev/null | sort -t- -k2 -n | tail -n 1)
  [[ -n $top ]] || fail "the checked-out copy of $gold has no layer of its own"
  backing=$(qemu-img info --output=json "$desk/$top" | python3 -c 'import json, sys; print(json.load(sys.stdin)["backing-filename"])')
  # The operator makes the layer on the node that checks it in: on shared storage another
  # client (this one) may still show that node the size of the layer it replaces.
  on "$i" rm -f "$desk/$top"
  on "$i" qemu-img create -q -f qcow2 -o preallocation=metadata,extended_l2=on -b "$backing" -F qcow2 "$desk/$top" "${size}M" ||
    fail "cannot make the new layer of $gold"
  on "$i" qemu-io -c "write -P 0x5a ${at}M ${mib}M" "$desk/$top" >/dev/null || fail "cannot write into the new layer of $gold"
  on "$i" chown "$svc_user:" "$desk/$top"
  on "$i" "$bin/mavo-img" -o checkin -u admin -d "$gold" -U "$svc_user" -D "$gold" >"$logs/checkin-$gold-$top.out" 2>&1 ||
    { show_log "$logs/checkin-$gold-$top.out"; fail "mavo-img checkin of $gold's $top"; }
  layer=$svc_home/mavo-orgs/org-0/gold/$gold/$top
  [[ -f $layer ]] || { show_log "$logs/checkin-$gold-$top.out"; fail "the check-in left no $top in the gold"; }
  echo "$layer"
}

# The route between the data centre's bridge and site NAME's runs through a wire that holds
# every packet MS ms in each direction, until images_link_undelay NAME: two vde_switch taps
# joined by wirefilter (the kernel has no netem). Packets that come in from either bridge for
# the other's network leave by one tap and come back by the other, which the routes of the
# policy tables send on to their bridge. In the sandbox's own network namespace.
#   images_link_delay NAME MS
images_link_delay() {
  local name=$1 ms=$2 dir="$run/site-$1/vde" site_net dc_net ta tb mac_a mac_b t
  site_net="$(cat "$run/site-$name/prefix").0/24" dc_net="$net_prefix.0/24"
  ta=${name:0:8}wa tb=${name:0:8}wb
  rm -rf "$dir"
  mkdir -p "$dir"
  vde_switch -s "$dir/a.ctl" -t "$ta" -d -p "$dir/a.pid" >"$dir/a.log" 2>&1 || fail "vde_switch for $name's link"
  vde_switch -s "$dir/b.ctl" -t "$tb" -d -p "$dir/b.pid" >"$dir/b.log" 2>&1 || fail "vde_switch for $name's link"
  # In the foreground wirefilter reads commands from its standard input and ends at its end.
  wirefilter -v "$dir/a.ctl:$dir/b.ctl" -d "$ms" --daemon --pidfile "$dir/w.pid" >"$dir/w.log" 2>&1 ||
    fail "wirefilter for $name's link"
  taps_up() { ip link show "$ta" >/dev/null 2>&1 && ip link show "$tb" >/dev/null 2>&1; }
  wait_for "$name's wire taps" 10 taps_up || fail "no taps for $name's link"
  mac_a=$(ip -o link show "$ta" | grep -o 'link/ether [^ ]*' | cut -d' ' -f2)
  mac_b=$(ip -o link show "$tb" | grep -o 'link/ether [^ ]*' | cut -d' ' -f2)
  for t in "$ta" "$tb"; do
    ip link set "$t" up
    echo 0 > "/proc/sys/net/ipv4/conf/$t/rp_filter"
  done
  # Next hops that are nobody's address, answered by the other tap's hardware address.
  ip route replace "$site_net" via 169.254.86.2 dev "$ta" onlink table 86
  ip neigh replace 169.254.86.2 lladdr "$mac_b" dev "$ta" nud permanent
  ip rule add iif "$bridge" to "$site_net" table 86 pref 86
  ip route replace "$dc_net" via 169.254.86.1 dev "$tb" onlink table 87
  ip neigh replace 169.254.86.1 lladdr "$mac_a" dev "$tb" nud permanent
  ip rule add iif "${name}br0" to "$dc_net" table 87 pref 87
}
images_link_undelay() {
  local dir="$run/site-$1/vde" f
  ip rule del pref 86 2>/dev/null || true
  ip rule del pref 87 2>/dev/null || true
  for f in "$dir"/w.pid "$dir"/a.pid "$dir"/b.pid; do
    [[ -s $f ]] && kill "$(cat "$f")" 2>/dev/null || true
  done
}

# Node I's link sends at most RATE (tc's units) until images_unthrottle I: a transfer from it
# lasts long enough to be cut halfway.
images_throttle() { on "$1" tc qdisc replace dev eth0 root tbf rate "$2" burst 256kb latency 2s || fail "cannot throttle node $1"; }
images_unthrottle() { on "$1" tc qdisc del dev eth0 root 2>/dev/null || true; }

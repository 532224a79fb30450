#!/bin/sh
# Undoes what an interrupted "mavo-storage-util --add-node" changed in the cluster, as its flags
# say: the node's bricks leave the cluster's volume (each lowering the replica count), the node
# leaves the volume manager and the trusted pool, and its console and configuration records go.
# Runs on the controller, a member of the trusted pool; reads the installation's settings
# (mavo_gluster_volume, mavo_heketi_cli) from the playbooks' group_vars/all.yml.
#   roll_back_add_node.sh --hostIp IP --hostName NAME --removeBrick B --removeHeketi B
#                         --removeRabbitmq B --removeCockpit B        (B: "true" or "false")
settings=/usr/share/cockpit/virtualization/ansible/group_vars/all.yml
setting() { sed -n "s/^$1: *\"\{0,1\}\([^\"]*\)\"\{0,1\} *$/\1/p" "$settings" | tail -n 1; }
ip='' name='' brick=false heketi=false rabbitmq=false cockpit=false
while [ $# -ge 2 ]; do
  case $1 in
    --hostIp) ip=$2 ;;
    --hostName) name=$2 ;;
    --removeBrick) brick=$2 ;;
    --removeHeketi) heketi=$2 ;;
    --removeRabbitmq) rabbitmq=$2 ;;
    --removeCockpit) cockpit=$2 ;;
    *) echo "roll_back_add_node.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
[ -n "$ip" ] || { echo "roll_back_add_node.sh: no --hostIp" >&2; exit 2; }
echo "roll back add node $ip ($name): brick=$brick heketi=$heketi rabbitmq=$rabbitmq cockpit=$cockpit"
volume=$(setting mavo_gluster_volume)
heketi_cli=$(setting mavo_heketi_cli)
status=0

# The node's glusterd id: the peer that has the address among its names.
peer_uuid() {
  gluster --mode=script peer status --xml | awk -v h="$ip" '
    /<uuid>/ { gsub(/.*<uuid>|<\/uuid>.*/, ""); u = $0 }
    /<hostname>/ { gsub(/.*<hostname>|<\/hostname>.*/, ""); if ($0 == h) { print u; exit } }'
}
uuid=$(peer_uuid)

if [ "$brick" = true ] && [ -n "$uuid" ] && [ -n "$volume" ]; then
  info=$(gluster --mode=script volume info "$volume" --xml)
  replica=$(printf '%s\n' "$info" | sed -n 's:.*<replicaCount>\([0-9]*\)</replicaCount>.*:\1:p')
  for b in $(printf '%s\n' "$info" | sed -n "s:.*<name>\([^<]*\)</name><hostUuid>$uuid</hostUuid>.*:\1:p"); do
    replica=$((replica - 1))
    gluster --mode=script volume remove-brick "$volume" replica "$replica" "$b" force || status=1
  done
fi
if [ "$heketi" = true ]; then
  if [ -n "$heketi_cli" ]; then
    for id in $("$heketi_cli" node list | awk -v h="$ip" '$NF == h && $(NF - 1) == "Management:" { sub(/^Id:/, "", $1); print $1 }'); do
      "$heketi_cli" node delete "$id" || status=1
    done
  fi
  [ -n "$uuid" ] && { gluster --mode=script peer detach "$ip" || status=1; }
fi
records=/var/lib/mavo/storage-standins
[ "$cockpit" = true ] && rm -f "$records/add_node_info_to_cockpit.json"
[ "$rabbitmq" = true ] && rm -f "$records/initail-server.json" "$records/restart_mavo.json"
exit $status

# shellcheck shell=bash disable=SC2034,SC2154
# The storage-node tool's playbooks beside the demo's cluster (scripts/demo-cluster.sh), sourced
# after it inside the sandbox: mavo-storage-util, the playbooks and product scripts it runs
# (tests/fakes/storage-ansible, tests/fakes/storage-bin) in its fixed directories under
# /usr/share/cockpit/virtualization (an overlay of the sandbox's /usr/share), the installation's
# settings for them (the cluster's GlusterFS volume, its mount point, each node's brick),
# and the stand-in of the volume manager's client (tests/fakes/heketi-cli). The nodes are the
# playbooks' hosts through the namespace connection (connection_plugins/mavo_nsenter.py): what
# SSH is to an installation.
#
# Needs what demo-cluster.sh needs. storage_tools_install before cluster_nodes (the nodes copy
# the sandbox's mounts when they start), storage_tools_hosts after it.

storage_dir=/usr/share/cockpit/virtualization
# The installation's settings the playbooks read: the cluster's volume (scripts/demo-storage.sh)
# and where the nodes mount it; each node's brick directory is its own (storage_tools_hosts).
storage_volume=$gluster_volume
storage_mount=$svc_home
# Ansible's own files (its temporary and cache directories) of the tool's runs.
storage_home=${storage_home:-$run/storage-home}

# The tool, its playbooks and scripts, the installation's settings, the volume manager's client.
#   storage_tools_install
storage_tools_install() {
  local layer
  layer=$(mktemp -d "$run/usr-share.XXXXXX")
  mount -t tmpfs -o mode=0755 tmpfs "$layer" && mkdir "$layer/upper" "$layer/work" &&
    mount -t overlay overlay -o "lowerdir=/usr/share,upperdir=$layer/upper,workdir=$layer/work" /usr/share ||
    fail "cannot lay a writable layer over /usr/share"
  umount -l "$layer"
  rmdir "$layer"
  mkdir -p "$storage_dir/ansible/group_vars" "$storage_dir/ansible/host_vars" "$storage_dir/bin"
  cp -r "$root/tests/fakes/storage-ansible/." "$storage_dir/ansible/"
  install -m 0755 "$root/tests/fakes/storage-bin/"*.sh "$storage_dir/bin/"
  install -m 0755 "$build/src/tools/mavo-storage-util" "$bin/mavo-storage-util"
  install -m 0755 "$root/tests/fakes/heketi-cli" "$bin/heketi-cli"
  [[ -e $bin/mavo-common-cli.sh ]] || install -m 0755 "$root/tests/fakes/mavo-common-cli.sh" "$bin/mavo-common-cli.sh"
  cat > "$storage_dir/ansible/group_vars/all.yml" <<EOT
ansible_python_interpreter: /usr/bin/python3
mavo_gluster_volume: "$storage_volume"
mavo_gluster_mount: "$storage_mount"
mavo_heketi_cli: "$bin/heketi-cli"
EOT
}

# Every node of the N is a host of the playbooks at its address, reached in its namespaces, with
# the directory of its first brick of the volume (which a node without a brick gets when it
# joins).
#   storage_tools_hosts N
storage_tools_hosts() {
  local n=$1 i
  for ((i = 1; i <= n; i++)); do
    printf 'ansible_connection: mavo_nsenter\nansible_pipelining: true\nansible_nsenter_pid: %s\nmavo_gluster_brick: "%s"\n' "${holder[$i]}" \
      "$(gluster_brick "$i" 1)" > "$storage_dir/ansible/host_vars/$(node_addr "$i").yml"
  done
}

# mavo-storage-util on node i, as an operator runs it there.
#   storage_util I ARG...
storage_util() {
  local i=$1; shift
  mkdir -p "$storage_home"
  on "$i" env HOME="$storage_home" ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 "$bin/mavo-storage-util" "$@"
}

#!/usr/bin/env bash
# Runs a command inside the test sandbox, the same one the GoogleTest programs get
# (tests/support/sandbox.h): private mount, PID, network and UTS namespaces, a fresh /proc,
# lo up, host name "pelor-test" (127.0.0.1 in a copy of /etc/hosts), empty tmpfs over
# /var/run/mavo, /var/lib/mavo, /var/log/mavo (with 1/), /usr/lib/mavo (with bin/, etc/, doc/,
# GPL/bin/) and /home, and the service account (PELOR_MC_USER, default "marun-mavo") in
# bind-mounted copies of /etc/passwd and /etc/group.
# The machine's own copies of those directories are never touched.
#
# usage: tests/support/sandbox.sh <command> [args...]
# The exit status is the command's.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "sandbox.sh: must run as root (it makes private mount, PID, network and UTS namespaces)" >&2
  exit 1
fi

if [[ "$1" != "--pelor-sandbox-inner" ]]; then
  exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    --net --uts -- bash "${BASH_SOURCE[0]}" --pelor-sandbox-inner "$@"
fi
shift

# From here on we are pid 1 of the new PID namespace: bash reaps the orphans of the command.
die() { echo "sandbox.sh: $*" >&2; exit 1; }

ip link set lo up || die "cannot bring up lo"
echo pelor-test > /proc/sys/kernel/hostname || die "cannot set the host name"

mount_tmpfs() {
  local dir=$1; shift
  mkdir -p "$dir"
  mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$dir" || die "cannot mount tmpfs on $dir"
  local sub
  for sub in "$@"; do mkdir -p "$dir/$sub"; done
}
mount_tmpfs /var/run/mavo
mount_tmpfs /var/lib/mavo
mount_tmpfs /var/log/mavo 1
mount_tmpfs /usr/lib/mavo bin etc doc GPL/bin
mount_tmpfs /home

user=${PELOR_MC_USER:-marun-mavo}
if [[ -z "$user" || "$user" == *[:/]* ]]; then die "bad PELOR_MC_USER \"$user\""; fi
declare -A used=()
while IFS=: read -r _ _ id _; do [[ -n "$id" ]] && used[$id]=1; done < /etc/passwd
while IFS=: read -r _ _ id _; do [[ -n "$id" ]] && used[$id]=1; done < /etc/group
id=999
while [[ $id -ge 100 && -n "${used[$id]:-}" ]]; do id=$((id - 1)); done
[[ $id -ge 100 ]] || die "no free uid/gid for the service account"

# The copies live on a tmpfs that is detached from its staging directory at once.
staging=$(mktemp -d "${TMPDIR:-/tmp}/pelor-sandbox-XXXXXX")
mount -t tmpfs -o mode=0755,size=16m tmpfs "$staging"
{ grep -v "^${user}:" /etc/passwd || true; echo "${user}:x:${id}:${id}:mavo service:/home/${user}:/bin/sh"; } \
  > "$staging/passwd"
{ grep -v "^${user}:" /etc/group || true; echo "${user}:x:${id}:"; } > "$staging/group"
{ awk '{ for (i = 2; i <= NF; i++) if ($i == "pelor-test") next } 1' /etc/hosts
  printf '127.0.0.1\tpelor-test\n'; } > "$staging/hosts"
chmod 0644 "$staging/passwd" "$staging/group" "$staging/hosts"
for f in passwd group hosts; do mount --bind "$staging/$f" "/etc/$f"; done
umount -l "$staging"
rmdir "$staging"

mkdir -p "/home/${user}"
chown "${id}:${id}" "/home/${user}"

set +e
"$@"
exit $?

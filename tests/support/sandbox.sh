#!/usr/bin/env bash
# Runs a command inside the test sandbox, the same one the GoogleTest programs get
# (tests/support/sandbox.h): private mount, PID, network and UTS namespaces, a fresh /proc,
# lo up with the kernel's own port choices above every fixed port (tests/support/loopback_ports.h),
# host name "pelor-test" (127.0.0.1 in a copy of /etc/hosts), empty tmpfs over
# /var/run/mavo, /var/lib/mavo, /var/log/mavo (with 1/), /usr/lib/mavo (with bin/, etc/, doc/,
# GPL/bin/) and /home, and the service account (PELOR_MC_USER, default "marun-mavo") in
# bind-mounted copies of /etc/passwd and /etc/group; this script's checkout and the build tree it
# is run in reachable by every account (a checkout under a home of mode 0700 is not, outside).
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

# The checkout of this script and the build tree the command runs in (ctest runs a test in its
# build directory), as they lie on the machine, held open before the mounts below hide any of
# them: the command runs their programs, and reads their fixtures, as other accounts.
declare -a trees=() tree_fds=()
hold_tree() {
  local dir t
  dir=$(realpath -- "$1") || return 0
  for t in "${trees[@]}"; do [[ $dir == "$t" || $dir == "$t"/* ]] && return 0; done
  exec {fd}<"$dir"
  trees+=("$dir")
  tree_fds+=("$fd")
}
hold_tree "$(dirname "${BASH_SOURCE[0]}")/../.."
build_tree=$(pwd -P)
while [[ $build_tree != / && ! -e $build_tree/CMakeCache.txt ]]; do build_tree=$(dirname "$build_tree"); done
[[ $build_tree == / ]] || hold_tree "$build_tree"

ip link set lo up || die "cannot bring up lo"
# The kernel's own port choices kept off the fixed ports and the picked band, as the
# GoogleTest programs' sandbox does (tests/support/loopback_ports.h holds the bands).
echo "50000 62999" > /proc/sys/net/ipv4/ip_local_port_range || die "cannot narrow the automatic ports"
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

# The trees, reachable at their own paths for every account: bound back where a mount above
# hides them (a checkout under /home), and each directory above them that other accounts cannot
# pass (a home of mode 0700: root's, a user's) opened in this mount namespace only.
bind_back() {
  mkdir -p -- "${trees[$1]}"
  # The source is the open descriptor itself: canonicalising it would name the path it hides.
  mount --no-canonicalize --rbind "/proc/self/fd/${tree_fds[$1]}" "${trees[$1]}" || die "cannot bind ${trees[$1]} back"
}
# Accounts other than a directory's owner pass it with the x bits of its group and of others: a
# process that keeps root's group is judged by the group's.
passable() { (( (8#$(stat -c %a -- "$1") & 8#11) == 8#11 )); }
# An overlay over the directory whose own directory lets every account pass: what lies there
# stays visible, and the machine's directory keeps its mode. The overlay's layer is a tmpfs,
# detached once the overlay holds it (by descriptor: the directory may lie above its staging
# directory, which is then removed from under the overlay); the lower layer is named by
# descriptor too, as a comma or colon in its path would end the option.
open_to_others() {
  local dir=$1 lower layer staging
  exec {lower}<"$dir"
  staging=$(mktemp -d /tmp/pelor-sandbox-XXXXXX)
  mount -t tmpfs -o mode=0700,nosuid,nodev tmpfs "$staging" || die "cannot mount tmpfs on $staging"
  mkdir -m 0700 "$staging/upper" "$staging/work"
  chown --reference="$dir" "$staging/upper" && chmod --reference="$dir" "$staging/upper" && chmod go+x "$staging/upper" ||
    die "cannot set the owner and mode of $dir's overlay"
  exec {layer}<"$staging"
  mount -t overlay overlay -o "lowerdir=/proc/self/fd/$lower,upperdir=$staging/upper,workdir=$staging/work" "$dir" ||
    die "cannot lay an overlay over $dir (it is closed to other accounts)"
  umount --no-canonicalize -l "/proc/self/fd/$layer" || die "cannot detach $staging"
  if [[ $staging == "$dir"/* ]]; then rmdir "/proc/self/fd/$lower/${staging#"$dir"/}"; else rmdir "$staging"; fi
  exec {lower}<&- {layer}<&-
}
for i in "${!trees[@]}"; do
  [[ ${trees[$i]} -ef /proc/self/fd/${tree_fds[$i]} ]] || bind_back "$i"
done
for i in "${!trees[@]}"; do
  closed="" dir=""
  IFS=/ read -ra parts <<< "${trees[$i]#/}"
  for part in "${parts[@]:0:${#parts[@]}-1}"; do
    dir+=/$part
    passable "$dir" && continue
    if [[ -z $closed ]]; then
      closed=$dir
      open_to_others "$dir"
    else
      # Below the overlay, in the overlay's layer.
      chmod go+x -- "$dir" || die "cannot chmod $dir in the overlay"
    fi
  done
  [[ -n $closed ]] || continue
  # The overlay shows the trees under it as copies would be: the machine's own come back.
  for j in "${!trees[@]}"; do [[ ${trees[$j]} == "$closed"/* ]] && bind_back "$j"; done
done
for fd in "${tree_fds[@]}"; do exec {fd}<&-; done

set +e
"$@"
exit $?

#!/usr/bin/env bash
# Mounts an empty tmpfs over /tmp in the caller's mount namespace (which must be private: the
# test sandbox's, say) and binds back each given directory that lies under /tmp, at its own
# path, so that a checkout or build tree in /tmp stays reachable.
#
# usage: tests/support/private-tmp.sh [DIR...]
set -euo pipefail

declare -a keep=() fds=()
for dir in "$@"; do
  dir=$(realpath -- "$dir")
  [[ $dir == /tmp/* ]] || continue
  inside=0
  for k in "${keep[@]}"; do [[ $dir == "$k" || $dir == "$k"/* ]] && inside=1; done
  [[ $inside == 1 ]] && continue
  # Held open across the mount, which hides the path until it is bound back.
  exec {fd}<"$dir"
  keep+=("$dir")
  fds+=("$fd")
done
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
for i in "${!keep[@]}"; do
  mkdir -p -- "${keep[$i]}"
  # The source is the open descriptor itself: canonicalising it would name the new, empty path.
  mount --no-canonicalize --rbind "/proc/self/fd/${fds[$i]}" "${keep[$i]}"
done

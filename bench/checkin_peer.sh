#!/bin/sh
# The qemu-img work of one checkin and nothing else: the peer of the checkin benchmark.
#   checkin_peer.sh WORKING_COPY_DIR GOLD_DIR VERSION [LIMIT]
# Moves the new layer into the gold and points it at the layer below by relative name; with a
# LIMIT below VERSION it also flattens the older versions into the base and renumbers the rest,
# as a merge at checkin does.
set -e
work=$1 gold=$2 v=$3 limit=${4:-0}
name() { if [ "$1" -eq 1 ]; then echo GUEST.IMG; else echo "GUEST-$1.IMG"; fi; }
mv "$work/$(name "$v")" "$gold/$(name "$v")"
qemu-img rebase -u -F qcow2 -b "$(name $((v - 1)))" "$gold/$(name "$v")"
if [ "$limit" -ge 1 ] && [ "$limit" -lt "$v" ]; then
  k=$((v - limit))
  qemu-img convert "$gold/$(name $((k + 1)))" -O qcow2 "$gold/GUEST.IMG.merge"
  mv "$gold/GUEST.IMG.merge" "$gold/GUEST.IMG"
  i=2
  while [ "$i" -le $((k + 1)) ]; do rm -f "$gold/$(name "$i")"; i=$((i + 1)); done
  i=$((k + 2))
  while [ "$i" -le "$v" ]; do
    mv "$gold/$(name "$i")" "$gold/$(name $((i - k)))"
    qemu-img rebase -u -F qcow2 -b "$(name $((i - k - 1)))" "$gold/$(name $((i - k)))"
    i=$((i + 1))
  done
fi

#!/bin/sh
# The qemu-img work of an image-tool checkout or checkin and nothing else: the peer of the
# checkout-and-checkin benchmark.
#   mavo-img_peer.sh checkout GOLD_DIR WORK_DIR VERSION   new layer VERSION+1 over the gold's head
#   mavo-img_peer.sh checkin GOLD_DIR WORK_DIR VERSION    that layer moved into the gold, renamed below
set -e
op=$1 gold=$2 work=$3 v=$4
name() { if [ "$1" -eq 1 ]; then echo GUEST.IMG; else echo "GUEST-$1.IMG"; fi; }
n=$((v + 1))
case $op in
checkout)
  mkdir -p "$work"
  qemu-img create -q -f qcow2 -b "$gold/$(name "$v")" -F qcow2 "$work/$(name "$n")"
  ;;
checkin)
  mv "$work/$(name "$n")" "$gold/$(name "$n")"
  qemu-img rebase -u -F qcow2 -b "$(name "$v")" "$gold/$(name "$n")"
  rm -rf "$work"
  ;;
esac

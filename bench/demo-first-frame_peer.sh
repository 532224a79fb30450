#!/usr/bin/env bash
# The peer of the demo's first-frame benchmark: the demo's tiny guest started by hand under the
# same QEMU (stock qemu-system-x86_64 under TCG, what the QEMU stand-in runs) with the parts of
# the desktop's machine the display depends on (256 MB, one vCPU, QXL, the guest image's chain on
# virtio, the user-mode network forwarding a host port to the guest's VNC server at 5901, QEMU's
# own VNC display on port 5900 that the guest's server relays), and the demo's viewer connected
# straight to the forwarded port, retrying as a user at a viewer would.
#   demo-first-frame_peer.sh GUEST_DIR VIEWER
# Prints "first frame after <ms> ms" counted from QEMU's start. Run inside the test sandbox
# (tests/support/sandbox.sh): its private network namespace holds the ports.
set -euo pipefail
guest=$1 viewer=$2
work=$(mktemp -d /tmp/demo-first-frame-peer.XXXXXX)
qemu=""
trap '[[ -z "$qemu" ]] || kill "$qemu" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
# A fresh top layer, as the desktop gets one over the gold's image.
qemu-img create -q -f qcow2 -b "$guest/GUEST-2.IMG" -F qcow2 "$work/disk.qcow2"
port=15901
t0=$(date +%s%N)
qemu-system-x86_64 -accel tcg -m 256 -smp 1 -display none -vga qxl -serial null -monitor none \
  -drive "file=$work/disk.qcow2,if=virtio" \
  -netdev "user,id=hostnet1,hostfwd=tcp:127.0.0.1:$port-:5901" -device virtio-net-pci,netdev=hostnet1 \
  -vnc 127.0.0.1:0 2>"$work/qemu.log" &
qemu=$!
t1=$(date +%s%N)
out=$("$viewer" -rfb "127.0.0.1:$port" -retry-ms 200 -png "$work/frame.png" -timeout 180) ||
  { cat "$work/qemu.log" >&2; exit 1; }
ms=$(sed -n 's/^first frame after \([0-9]*\) ms.*/\1/p' <<<"$out")
[[ -n "$ms" ]] || { echo "demo-first-frame_peer.sh: the viewer printed: $out" >&2; exit 1; }
echo "first frame after $(( (t1 - t0) / 1000000 + ms )) ms"

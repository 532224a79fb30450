#!/usr/bin/env bash
# The peer of the demo's first-frame benchmark: the demo's tiny guest started by hand under the
# same QEMU (stock qemu-system-x86_64 under KVM or TCG, what the QEMU stand-in runs) with the runtime's
# machine as far as the boot and the display depend on it (memory, vCPU, machine and CPU model,
# clock, the boot menu's wait, QXL with its globals, CD-ROMs, balloon, the system disk on
# virtio-blk over the gold's chain), its user-mode network forwarding a host port to the
# guest's VNC server at 5901, QEMU's own VNC display on a unix socket forwarded to the guest as
# 10.0.2.6:5900 (as the QEMU stand-in does) that the guest's server
# relays, and the demo's viewer connected straight to the forwarded port, retrying as a user at
# a viewer would. Left out: what needs the node (the tap card, SPICE and its channels, the
# runtime's descriptors and monitors).
#   demo-first-frame_peer.sh GUEST_DIR VIEWER [ACCEL]     (ACCEL: kvm or tcg, the default)
# Prints "first frame after <ms> ms" counted from QEMU's start. Run inside the test sandbox
# (tests/support/sandbox.sh): its private network namespace holds the ports.
set -euo pipefail
guest=$1 viewer=$2 accel=${3:-tcg}
[[ $accel == kvm || $accel == tcg ]] || { echo "demo-first-frame_peer.sh: ACCEL is kvm or tcg" >&2; exit 2; }
work=$(mktemp -d /tmp/demo-first-frame-peer.XXXXXX)
qemu=""
trap '[[ -z "$qemu" ]] || kill "$qemu" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
# A fresh top layer, as the desktop gets one over the gold's image.
qemu-img create -q -f qcow2 -b "$guest/GUEST-2.IMG" -F qcow2 "$work/disk.qcow2"
port=15901
t0=$(date +%s%N)
qemu-system-x86_64 -machine "accel=$accel" -rtc base=utc,clock=host,driftfix=slew -nodefaults -m 128 \
  -smp 1,maxcpus=1,sockets=1,cores=1 -M pc -cpu Skylake-Client -device virtio-balloon \
  -drive if=none,id=ide1-cd0,media=cdrom -device ide-cd,drive=ide1-cd0,bus=ide.1,unit=0 \
  -boot c,menu=on,splash-time=800 -vga qxl -global qxl-vga.max_outputs=4 -global qxl-vga.vgamem_mb=32 \
  -global qxl-vga.revision=4 -global qxl-vga.ram_size=134217728 -global qxl-vga.vram_size=134217728 \
  -device virtio-serial -serial null -monitor none -display none \
  -drive "if=none,id=virtio0-hd0,file=$work/disk.qcow2,cache=unsafe,aio=threads" \
  -device virtio-blk-pci,drive=virtio0-hd0,bootindex=1 \
  -netdev "user,id=hostnet1,hostfwd=tcp:127.0.0.1:$port-:5901,guestfwd=tcp:10.0.2.6:5900-cmd:socat STDIO UNIX-CONNECT:$work/vnc.sock" \
  -device virtio-net-pci,netdev=hostnet1,id=net1 -vnc "unix:$work/vnc.sock" 2>"$work/qemu.log" &
qemu=$!
t1=$(date +%s%N)
out=$("$viewer" -rfb "127.0.0.1:$port" -retry-ms 200 -png "$work/frame.png" -timeout 180) ||
  { cat "$work/qemu.log" >&2; exit 1; }
ms=$(sed -n 's/^first frame after \([0-9]*\) ms.*/\1/p' <<<"$out")
[[ -n "$ms" ]] || { echo "demo-first-frame_peer.sh: the viewer printed: $out" >&2; exit 1; }
echo "first frame after $(( (t1 - t0) / 1000000 + ms )) ms"

#!/bin/bash
# Builds the tiny test guest that real-QEMU tests boot: a Debian kernel, a busybox-static
# initramfs and SYSLINUX on an unpartitioned 16 MiB FAT16 disk, as a compressed qcow2 "GUEST.IMG"
# under an empty qcow2 layer "GUEST-2.IMG" (backing file named relatively, so the pair can be
# copied together).
#
# Usage: make-test-guest.sh [--add HOST-FILE:PATH-IN-GUEST]... CACHE-DIR
#   Prints the directory that holds GUEST.IMG and GUEST-2.IMG. Without --add that is CACHE-DIR
#   itself; each set of extra initramfs files gets its own CACHE-DIR/variant-<digest>, keyed on
#   this script, the package files and the extra files' paths and contents, so a variant is
#   built once and rebuilt when any of them changes.
#
# Nothing is installed, mounted or partitioned: the two packages are fetched with apt-get download
# into CACHE-DIR/debs (kept, so later variants build without a network) and unpacked with
# dpkg-deb. Same package versions give the same image digests: one fixed timestamp on every file,
# GNU cpio --reproducible, gzip -n, an invariant FAT with a fixed volume id, and SYSLINUX
# installed under a fixed fake clock.
#
# The guest: banner "*** PELOR TEST GUEST *** ..." and below it the desktop's own marker
# "*** PELOR-DESKTOP <serial> ***" (the SMBIOS system serial of QEMU's line: the runtime gives
# each desktop its own), then a root shell with the prompt "pelor-guest:<dir># " on tty1,
# "PELOR-GUEST-READY uptime=<s>" in the kernel log; in the background the disk and NIC modules,
# udhcpc on every NIC and "PELOR-GUEST-HELLO port=<p> uptime=<s> leases=<list>" answered on TCP
# 22 and 5901 (by /bin/pelor-hello-22 and /bin/pelor-hello-5901, which --add may replace). Nothing
# uses ttyS0, except an executable /bin/pelor-test-agent added with --add, which is started on it.
#
# The guest writes its disk all the time it runs: every 0.2 s a numbered record, synced, to the
# desktop's user disk (the virtio disk whose serial ends in "-user", else the largest one above
# 16 MiB that is not the boot disk; never the boot disk). A record is one 512-byte sector
# "PELOR-RECORD <seq> boot <b> up <uptime>", padded with blanks and ended by a line feed; record
# <seq> lies in sector 2048 + (<seq> - 1) mod 16384 (a ring of 8 MiB from 1 MiB on). At boot the guest reads the ring and goes on from the highest record there: <seq> by one,
# <b> counting the boots that wrote the disk. scripts/demo-cluster.sh reads them back
# (guest_records, guest_records_check).
set -euo pipefail

adds=()
while [ $# -gt 1 ]; do
    case $1 in
    --add)
        case ${2-} in
        *:/*) adds+=("$2") ;;
        *) echo "make-test-guest.sh: --add wants HOST-FILE:/PATH-IN-GUEST, got '${2-}'" >&2; exit 2 ;;
        esac
        shift 2 ;;
    *) break ;;
    esac
done
if [ $# -ne 1 ]; then
    echo "usage: make-test-guest.sh [--add HOST-FILE:PATH-IN-GUEST]... CACHE-DIR" >&2
    exit 2
fi
cache=$1
for a in ${adds[@]+"${adds[@]}"}; do
    host=${a%%:/*}
    if [ ! -f "$host" ]; then
        echo "make-test-guest.sh: no file $host" >&2
        exit 2
    fi
done
mkdir -p "$cache/debs"
cache=$(cd "$cache" && pwd)
export LC_ALL=C TZ=UTC SOURCE_DATE_EPOCH=1577836800
stamp=@$SOURCE_DATE_EPOCH
fake_clock='2020-01-01 00:00:00'

# One builder at a time per cache: tests may ask for variants side by side.
exec 9>"$cache/.lock"
flock 9

debs=$cache/debs
kernel_deb=$(ls "$debs"/linux-image-*-amd64_*.deb 2>/dev/null | head -n 1 || true)
busybox_deb=$(ls "$debs"/busybox-static_*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$kernel_deb" ] || [ -z "$busybox_deb" ]; then
    # The metapackage names the kernel's ABI, which changes with point releases.
    abi=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
    if [ -z "$abi" ]; then
        echo "make-test-guest.sh: cannot tell which kernel linux-image-amd64 depends on" >&2
        exit 1
    fi
    (cd "$debs" && apt-get download -q "$abi" busybox-static 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2) || true
    kernel_deb=$(ls "$debs"/linux-image-*-amd64_*.deb 2>/dev/null | head -n 1 || true)
    busybox_deb=$(ls "$debs"/busybox-static_*.deb 2>/dev/null | head -n 1 || true)
    if [ -z "$kernel_deb" ] || [ -z "$busybox_deb" ]; then
        echo "make-test-guest.sh: apt-get download of $abi and busybox-static failed" >&2
        exit 1
    fi
fi

key=$({
    sha256sum "$0" "$kernel_deb" "$busybox_deb" | cut -d' ' -f1
    for a in ${adds[@]+"${adds[@]}"}; do
        printf '%s\n' "/${a#*:/}"
        sha256sum < "${a%%:/*}" | cut -d' ' -f1
        [ -x "${a%%:/*}" ] && echo x || echo -
    done
} | sha256sum | cut -c1-64)
if [ ${#adds[@]} -eq 0 ]; then
    out=$cache
else
    out=$cache/variant-${key:0:16}
fi
if [ -f "$out/KEY" ] && [ "$(cat "$out/KEY")" = "$key" ] && [ -f "$out/GUEST.IMG" ] && [ -f "$out/GUEST-2.IMG" ]; then
    echo "$out"
    exit 0
fi
mkdir -p "$out"

work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,run,tmp,lib/modules,etc}

# Only what the guest runs: the kernel and the NIC modules (no modules.dep: init loads them in
# dependency order).
modules="virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk failover net_failover virtio_net virtio_console mii 8139cp 8139too e1000"
mkdir -p "$work/kernel"
dpkg-deb --fsys-tarfile "$kernel_deb" > "$work/kernel.tar"
members=$(tar -tf "$work/kernel.tar" | grep -E "^\./boot/vmlinuz-|/($(echo $modules | tr ' ' '|'))\.ko\$")
tar -xf "$work/kernel.tar" -C "$work/kernel" $members
rm -f "$work/kernel.tar"
vmlinuz=$(ls "$work"/kernel/boot/vmlinuz-* | head -n 1)
find "$work/kernel/lib/modules" -name '*.ko' -exec cp {} "$root/lib/modules/" \; 2>/dev/null || true

dpkg-deb -x "$busybox_deb" "$work/busybox"
cp "$work/busybox/bin/busybox" "$root/bin/busybox"
for applet in $("$root/bin/busybox" --list); do
    [ "$applet" = busybox ] || ln -s busybox "$root/bin/$applet"
done

cat > "$root/init" <<'EOF'
#!/bin/sh
export PATH=/bin HOME=/ TERM=linux PS1='pelor-guest:$PWD# '
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
read up _ < /proc/uptime
echo "*** PELOR TEST GUEST *** kernel $(uname -r), busybox, up ${up}s" > /dev/tty1
serial=$(cat /sys/class/dmi/id/product_serial 2>/dev/null)
echo "*** PELOR-DESKTOP ${serial:-none} ***" > /dev/tty1
read up _ < /proc/uptime
echo "PELOR-GUEST-READY uptime=$up" > /dev/kmsg
/bin/pelor-guest-net < /dev/null > /dev/null 2>&1 &
if [ -x /bin/pelor-test-agent ]; then
    setsid /bin/pelor-test-agent < /dev/ttyS0 > /dev/ttyS0 2> /dev/null &
fi
cd /
while :; do
    setsid -c sh < /dev/tty1 > /dev/tty1 2>&1
done
EOF

cat > "$root/bin/pelor-guest-net" <<'EOF'
#!/bin/sh
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk failover net_failover virtio_net virtio_console mii 8139cp 8139too e1000; do
    [ -f /lib/modules/$m.ko ] && insmod /lib/modules/$m.ko
done
/bin/pelor-guest-records &
: > /run/leases
ifconfig lo 127.0.0.1 up
nc -ll -p 22 -e /bin/pelor-hello-22 &
nc -ll -p 5901 -e /bin/pelor-hello-5901 &
for dev in /sys/class/net/*; do
    nic=${dev##*/}
    [ "$nic" = lo ] && continue
    ifconfig "$nic" up
    udhcpc -i "$nic" -s /bin/pelor-udhcpc -q -n -t 20 -T 1 &
done
wait
EOF

cat > "$root/bin/pelor-guest-records" <<'EOF'
#!/bin/sh
# The records the guest writes to its disk (their format: make-test-guest.sh). The disk: the
# virtio disk whose serial ends in "-user" (the runtime's user disk), else the largest one above
# 16 MiB that is not the boot disk (its FAT is labelled PELORGUEST). The system disk may be the
# larger one, and records there would overwrite the boot files.
first=2048 slots=16384
disk=
for _ in $(seq 30); do
    best=32768
    for d in /sys/block/vd*; do
        [ -f "$d/size" ] || continue
        case $(cat "$d/serial" 2>/dev/null) in
        *-user) disk=/dev/${d##*/}; break ;;
        esac
        dd if=/dev/${d##*/} bs=512 count=1 2>/dev/null | grep -q PELORGUEST && continue
        n=$(cat "$d/size")
        if [ "$n" -gt "$best" ]; then
            best=$n
            disk=/dev/${d##*/}
        fi
    done
    [ -n "$disk" ] && break
    sleep 1
done
[ -n "$disk" ] || exit 0
last=$(dd if="$disk" bs=512 skip=$first count=$slots 2>/dev/null | tr -d '\000' |
    awk '$1 == "PELOR-RECORD" && $3 == "boot" { print $2, $4 }' | sort -n | tail -n 1)
seq=$(( ${last%% *} + 1 ))
boot=$(( ${last##* } + 1 ))
while :; do
    read up _ < /proc/uptime
    printf '%-511s\n' "PELOR-RECORD $seq boot $boot up $up" |
        dd of="$disk" bs=512 seek=$(( first + (seq - 1) % slots )) conv=notrunc,fsync 2>/dev/null &&
        seq=$((seq + 1))
    sleep 0.2 2>/dev/null || sleep 1
done
EOF

cat > "$root/bin/pelor-udhcpc" <<'EOF'
#!/bin/sh
case $1 in
bound|renew)
    ifconfig "$interface" "$ip" ${subnet:+netmask $subnet} up
    for r in $router; do
        route add default gw "$r" dev "$interface"
        break
    done
    echo "$interface=$ip" >> /run/leases ;;
deconfig)
    ifconfig "$interface" 0.0.0.0 ;;
esac
EOF

cat > "$root/bin/pelor-hello" <<'EOF'
#!/bin/sh
read up _ < /proc/uptime
leases=$(tr '\n' ',' < /run/leases)
echo "PELOR-GUEST-HELLO port=${0##*-} uptime=$up leases=${leases%,}"
EOF
ln -s pelor-hello "$root/bin/pelor-hello-22"
ln -s pelor-hello "$root/bin/pelor-hello-5901"
chmod 0755 "$root/init" "$root/bin/pelor-guest-net" "$root/bin/pelor-guest-records" "$root/bin/pelor-udhcpc" \
    "$root/bin/pelor-hello"

for a in ${adds[@]+"${adds[@]}"}; do
    host=${a%%:/*}
    guest=/${a#*:/}
    mkdir -p "$root$(dirname "$guest")"
    # An added file takes the place of the guest's own (never writing through its links).
    rm -f "$root$guest"
    cp "$host" "$root$guest"
    if [ -x "$host" ]; then chmod 0755 "$root$guest"; else chmod 0644 "$root$guest"; fi
done

find "$root" -exec touch -h -d "$stamp" {} +
(cd "$root" && find . -mindepth 1 | sort | cpio --quiet --reproducible -o -H newc -R 0:0) | gzip -n -9 > "$work/initrd.gz"

cat > "$work/syslinux.cfg" <<'EOF'
DEFAULT guest
PROMPT 0
TIMEOUT 0
LABEL guest
  KERNEL vmlinuz
  INITRD initrd.gz
  APPEND quiet loglevel=3 nokaslr console=tty0 panic=5
EOF
cp "$vmlinuz" "$work/vmlinuz"
touch -d "$stamp" "$work/vmlinuz" "$work/initrd.gz" "$work/syslinux.cfg"

fat=$work/fat.img
mkfs.fat -C -F 16 -i 50454c52 -n PELORGUEST --invariant "$fat" 16384 > /dev/null
faketime -f "$fake_clock" mcopy -m -i "$fat" "$work/vmlinuz" "$work/initrd.gz" "$work/syslinux.cfg" ::/
faketime -f "$fake_clock" syslinux --install "$fat"

qemu-img convert -q -c -f raw -O qcow2 "$fat" "$work/GUEST.IMG"
(cd "$work" && qemu-img create -q -f qcow2 -F qcow2 -b GUEST.IMG GUEST-2.IMG)
mv "$work/GUEST.IMG" "$work/GUEST-2.IMG" "$out/"
echo "$key" > "$out/KEY"
echo "$out"

#!/bin/sh
# Stand-in for the product's storage helper: "--get_storage_ip_by_ip ADDR" prints the storage
# address written in /var/lib/mavo/fake-storage-ip/ADDR, or nothing when there is no such file.
[ "$1" = "--get_storage_ip_by_ip" ] || exit 2
f="/var/lib/mavo/fake-storage-ip/$2"
[ -f "$f" ] && cat "$f"
exit 0

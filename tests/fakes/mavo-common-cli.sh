#!/bin/sh
# Stand-in for the product's storage helper: "--get_storage_ip_by_ip ADDR" prints the storage
# address written in /var/lib/mavo/fake-storage-ip/ADDR, or nothing when there is no such file.
# While ADDR.hold exists it first leaves ADDR.asked and waits (at most 60 s) for the hold to go,
# so a test can look at the cluster master while a switched-off test is under way.
[ "$1" = "--get_storage_ip_by_ip" ] || exit 2
f="/var/lib/mavo/fake-storage-ip/$2"
if [ -e "$f.hold" ]; then
  : > "$f.asked"
  n=0
  while [ -e "$f.hold" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
fi
[ -f "$f" ] && cat "$f"
exit 0

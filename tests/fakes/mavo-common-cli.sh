#!/bin/sh
# Stand-in for the product's storage helper: "--get_storage_ip_by_ip ADDR" prints the storage
# address written in /var/lib/mavo/fake-storage-ip/ADDR, or nothing when there is no such file.
# While ADDR.hold exists it first leaves ADDR.asked and waits (at most 60 s) for the hold to go,
# so a test can look at the cluster master while a switched-off test is under way.
# "--check_system_disk_size ADDR" and "--check_vt_iommu ADDR" append their arguments as one line
# to /var/lib/mavo/fake-common-cli.args and end as /var/lib/mavo/fake-common-cli<FLAG> says:
# a number is the exit status, "kill" ends the script by SIGKILL; no file: 0.
case "$1" in
  --check_system_disk_size|--check_vt_iommu)
    echo "$*" >> /var/lib/mavo/fake-common-cli.args
    outcome=$(cat "/var/lib/mavo/fake-common-cli$1" 2>/dev/null || echo 0)
    [ "$outcome" = kill ] && kill -KILL $$
    exit "$outcome" ;;
esac
[ "$1" = "--get_storage_ip_by_ip" ] || exit 2
f="/var/lib/mavo/fake-storage-ip/$2"
if [ -e "$f.hold" ]; then
  : > "$f.asked"
  n=0
  while [ -e "$f.hold" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
fi
[ -f "$f" ] && cat "$f"
exit 0

#!/bin/sh
# The host programs and files that one host-statistics sample reads, run bare: the peer of the
# statistics benchmark in node-service_bench.cpp. Output is thrown away; only the work counts.
iostat -d -k -x >/dev/null
cat /proc/loadavg /proc/meminfo /proc/stat /proc/cpuinfo /proc/diskstats /proc/partitions /etc/mtab >/dev/null
virt=$(ls /sys/devices/virtual/net/)
for i in $(ls /sys/class/net/); do
  skip=
  for v in $virt bonding_masters; do case $i in *"$v"*) skip=1 ;; esac; done
  [ -n "$skip" ] && continue
  cat "/sys/class/net/$i/statistics/rx_bytes" "/sys/class/net/$i/statistics/tx_bytes" >/dev/null
  # two link-speed queries for the ratios, one for duplex and link
  ethtool "$i" >/dev/null 2>&1; ethtool "$i" >/dev/null 2>&1; ethtool "$i" >/dev/null 2>&1
done
disks=$(awk 'NR > 2 && ($4 !~ /[0-9]$/ || ($4 ~ /^nvme/ && $4 !~ /p/)) { print $4 }' /proc/partitions)
[ -n "$disks" ] && lsblk -d -o name,rota,tran >/dev/null
for d in $disks; do cat "/sys/block/$d/size" >/dev/null; done
if [ -S /var/run/openvswitch/db.sock ]; then
  /usr/lib/mavo/bin/ovs-vsctl --db=unix:/var/run/openvswitch/db.sock list-br >/dev/null
fi
exit 0

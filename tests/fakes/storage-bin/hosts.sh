#!/bin/sh
# Stand-in for the product's host-address script: "--action change_host_ip --parameters IP"
# records its arguments in /var/lib/mavo/storage-standins/hosts.sh.args (a test cluster's
# addresses are the cluster code's to set).
mkdir -p /var/lib/mavo/storage-standins && echo "$*" >> /var/lib/mavo/storage-standins/hosts.sh.args

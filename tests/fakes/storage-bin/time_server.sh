#!/bin/sh
# Stand-in for the product's time-server script: "update-servers" records that the cluster's
# time servers were pushed (there is no chrony in a test cluster) in
# /var/lib/mavo/storage-standins/time_server.sh.args.
mkdir -p /var/lib/mavo/storage-standins && echo "$*" >> /var/lib/mavo/storage-standins/time_server.sh.args

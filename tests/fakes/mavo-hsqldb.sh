#!/bin/sh
# Stand-in for the product's database control script. "startfg" is the cluster-master
# database, run in the foreground by the role monitor for as long as it holds the role; here
# a process that waits until it is killed. Every other action succeeds at once.
[ "$1" = startfg ] || exit 0
echo "database stand-in up"
exec sleep 2147483647

#!/bin/sh
# Stand-in for the product's DHCP server on the node's internal NAT bridge. The demo's guests
# take their addresses from QEMU's user network, so it serves nobody; like the real one under
# "-d" it stays in the foreground until the node service ends it.
echo "dhcpd stand-in on ${7:-mavoinat0}: no leases to serve" >&2
exec sleep 2147483647

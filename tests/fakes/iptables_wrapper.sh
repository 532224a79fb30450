#!/bin/sh
# Stand-in for the product's iptables wrapper: appends its arguments (one line per call) to
# /var/log/mavo/fake/iptables_wrapper.log; exits with the number in
# /var/lib/mavo/fake/iptables_wrapper.exit when that file exists, else runs the real iptables
# with the same arguments (in the test's own network namespace).
mkdir -p /var/log/mavo/fake
echo "$*" >> /var/log/mavo/fake/iptables_wrapper.log
if [ -f /var/lib/mavo/fake/iptables_wrapper.exit ]; then
    exit "$(cat /var/lib/mavo/fake/iptables_wrapper.exit)"
fi
exec /usr/sbin/iptables "$@"

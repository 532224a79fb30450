#!/bin/sh
# Stand-in for the product's guest print hand-off program, which the desktop runtime names in
# its configuration and runs when a guest prints. The demo's guest never prints; a call is
# noted in the node's log directory and succeeds.
echo "$(date '+%F %T') pelor-print $*" >> /var/log/mavo/pelor-print-standin.log
exit 0

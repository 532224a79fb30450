#!/bin/sh
# Stand-in for the product's guest print hand-off program, which the desktop runtime names in
# its configuration and runs when a guest prints. A call is noted in the node's log directory
# and succeeds. With PELOR_PRINT_RECORD set, each call also appends one line there: its
# arguments separated by "|" and the byte count of the job file it was given, read at once,
# so that a test sees which job the program got even after the runtime moved on.
echo "$(date '+%F %T') pelor-print $*" >> /var/log/mavo/pelor-print-standin.log
if [ -n "$PELOR_PRINT_RECORD" ]; then
    bytes=$(wc -c < "$1" 2>/dev/null || echo missing)
    echo "$0|$1|$2|$3|$bytes" >> "$PELOR_PRINT_RECORD"
fi
exit 0

#!/bin/sh
# Stand-in for the client's guest configuration script "/usr/bin/guestconfig.sh", which the
# backup-profile editor runs as root after a save. It applies nothing: it appends to its log
# one record per call (the call's number, the user id, the arguments) with the profile as it
# stood when it ran, so that a test sees who ran it, with what, and after which other steps.
# sudo clears the environment, so the log's place is fixed (a tmpfs of the test sandbox).
log=/var/run/mavo/guestconfig.log
n=$(grep -c '^call ' "$log" 2>/dev/null || true)
{
    echo "call $((${n:-0} + 1)) uid=$(id -u) args=$*"
    cat /etc/.stayconf.ini 2>/dev/null
    echo "end"
} >>"$log"

#!/bin/sh
# The bare TLS peer of the branch's RAZ3 benchmark: the same file, in the same direction (data
# centre -> branch), over the same veth. s_server on the branch side writes what it receives;
# s_client on the data-centre side sends the file and closes at its end.
#   branch_raz3_peer.sh receive PEM ADDR:PORT OUT   one connection, its data into OUT
#   branch_raz3_peer.sh send CA ADDR:PORT FILE      sends FILE
set -e
case "$1" in
receive)
    # s_server ends the connection at the end of its own input: a FIFO held open for reading
    # and writing never ends, so only the client's close ends it.
    rm -f "$4.in"
    mkfifo "$4.in"
    rc=0
    openssl s_server -quiet -naccept 1 -cert "$2" -accept "$3" >"$4" <>"$4.in" || rc=$?
    rm -f "$4.in"
    exit $rc
    ;;
send)
    exec openssl s_client -quiet -no_ign_eof -nocommands -CAfile "$2" -connect "$3" <"$4" >/dev/null 2>&1
    ;;
*)
    echo "usage: $0 receive PEM ADDR:PORT OUT | send CA ADDR:PORT FILE" >&2
    exit 2
    ;;
esac

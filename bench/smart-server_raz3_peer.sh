#!/bin/sh
# The peers of the RAZ3 download benchmark, between the same two namespaces:
#   smart-server_raz3_peer.sh serve FILE PEM PORT    one bare TLS connection on 10.99.0.1:PORT
#   smart-server_raz3_peer.sh fetch CA PORT OUT      copies it into OUT
#   smart-server_raz3_peer.sh update PORT SRC OUT    rsync of SRC from the daemon onto OUT in place
set -e
case "$1" in
serve)
    exec socat -u "OPEN:$2,rdonly" "OPENSSL-LISTEN:$4,bind=10.99.0.1,reuseaddr,cert=$3,verify=0"
    ;;
fetch)
    exec socat -u "OPENSSL:10.99.0.1:$3,cafile=$2,verify=1" "CREATE:$4"
    ;;
update)
    exec rsync -q --inplace --no-whole-file "rsync://10.99.0.1:$2/$3" "$4"
    ;;
*)
    echo "usage: $0 serve FILE PEM PORT | fetch CA PORT OUT | update PORT SRC OUT" >&2
    exit 2
    ;;
esac

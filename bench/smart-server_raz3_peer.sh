#!/bin/sh
# The peers of the image download and upload benchmarks, between the same two namespaces:
#   smart-server_raz3_peer.sh serve FILE PEM PORT    one bare TLS connection on 10.99.0.1:PORT
#   smart-server_raz3_peer.sh fetch CA PORT OUT      copies it into OUT
#   smart-server_raz3_peer.sh update PORT SRC OUT    rsync of SRC from the daemon onto OUT in place
#   smart-server_raz3_peer.sh receive OUT PEM PORT   one bare TLS connection into OUT
#   smart-server_raz3_peer.sh send CA PORT FILE      sends FILE to it
#   smart-server_raz3_peer.sh push PORT FILE DEST    rsync of FILE onto DEST of the daemon in place
set -e
case "$1" in
serve)
    exec socat -u "OPEN:$2,rdonly" "OPENSSL-LISTEN:$4,bind=10.99.0.1,reuseaddr,cert=$3,verify=0"
    ;;
fetch)
    exec socat -u "OPENSSL:10.99.0.1:$3,cafile=$2,verify=1" "CREATE:$4"
    ;;
update)
    exec rsync -q --ignore-times --inplace --no-whole-file "rsync://10.99.0.1:$2/$3" "$4"
    ;;
receive)
    exec socat -u "OPENSSL-LISTEN:$4,bind=10.99.0.1,reuseaddr,cert=$3,verify=0" "CREATE:$2"
    ;;
send)
    exec socat -u "OPEN:$4,rdonly" "OPENSSL:10.99.0.1:$3,cafile=$2,verify=1"
    ;;
push)
    exec rsync -q --inplace --no-whole-file "$3" "rsync://10.99.0.1:$2/$4"
    ;;
*)
    echo "usage: $0 serve FILE PEM PORT | fetch CA PORT OUT | update PORT SRC OUT |" \
        "receive OUT PEM PORT | send CA PORT FILE | push PORT FILE DEST" >&2
    exit 2
    ;;
esac

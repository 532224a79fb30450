#!/bin/sh
# The peer of the application-layer benchmark: the same package copied over bare TLS with socat
# and unpacked with Debian's unzip, as an installer without the image-transfer protocol would.
#   smart-server_layer_peer.sh serve PACKAGE PEM PORT    one connection on 10.99.0.1:PORT
#   smart-server_layer_peer.sh fetch CA PORT OUT DIR     copies into OUT, unpacks into DIR
set -e
case "$1" in
serve)
    exec socat -u "OPEN:$2,rdonly" "OPENSSL-LISTEN:$4,bind=10.99.0.1,reuseaddr,cert=$3,verify=0"
    ;;
fetch)
    socat -u "OPENSSL:10.99.0.1:$3,cafile=$2,verify=1" "CREATE:$4"
    exec /usr/bin/unzip -q -d "$5" "$4"
    ;;
*)
    echo "usage: $0 serve PACKAGE PEM PORT | fetch CA PORT OUT DIR" >&2
    exit 2
    ;;
esac

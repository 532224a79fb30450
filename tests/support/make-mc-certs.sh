#!/bin/sh
# TLS material of the stand-in console tests in OUTDIR: everything make-test-ca.sh makes, plus
#   selfsigned.pem selfsigned.key   a self-signed certificate for 127.0.0.1 (no authority)
#   wronghost.pem wronghost.key     signed by the test CA, but for the name wrong.invalid only
#   second.pem second.key           signed by the test CA for 127.0.0.2 (a second console host)
# Usage: make-mc-certs.sh OUTDIR
set -eu
out=$1
here=$(cd "$(dirname "$0")" && pwd)
sh "$here/make-test-ca.sh" "$out"
cd "$out"
umask 077
if [ ! -s selfsigned.pem ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key -out selfsigned.pem -days 3650 \
        -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
fi
if [ ! -s wronghost.pem ]; then
    openssl req -newkey rsa:2048 -nodes -keyout wronghost.key -out wronghost.csr \
        -subj "/CN=wrong.invalid" 2>/dev/null
    printf 'subjectAltName=DNS:wrong.invalid\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > wronghost.ext
    openssl x509 -req -in wronghost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
        -extfile wronghost.ext -out wronghost.pem 2>/dev/null
    rm -f wronghost.csr wronghost.ext
fi
if [ ! -s second.pem ]; then
    openssl req -newkey rsa:2048 -nodes -keyout second.key -out second.csr -subj "/CN=127.0.0.2" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.2\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > second.ext
    openssl x509 -req -in second.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
        -extfile second.ext -out second.pem 2>/dev/null
    rm -f second.csr second.ext
fi
chmod 0644 selfsigned.pem wronghost.pem second.pem
chmod 0644 server.key selfsigned.key wronghost.key second.key

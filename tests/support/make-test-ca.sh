#!/bin/sh
# Makes throw-away TLS material for tests in OUTDIR:
#   ca.key ca.pem           a test certificate authority
#   server.key server.pem   a server certificate for 127.0.0.1 and localhost, signed by the CA
#   server-bundle.pem       server.pem followed by its private key (encrypted with PASSPHRASE
#                           when one is given, else plain)
#   dh2048.pem              2048-bit Diffie-Hellman parameters (the RFC 7919 group: no search)
# Usage: make-test-ca.sh OUTDIR [PASSPHRASE [EXTRA_SAN]]
#   EXTRA_SAN: further subjectAltName entries of the server certificate, for example
#   "IP:10.99.0.1,DNS:smart.test" (only when the certificate is made).
# Existing files are kept, so several tests may share one directory.
set -eu
out=$1
pass=${2-}
extra_san=${3-}
mkdir -p "$out"
cd "$out"
umask 077
if [ ! -s ca.pem ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
        -subj "/CN=mavo test CA" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
fi
if [ ! -s server.pem ]; then
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
        -subj "/CN=127.0.0.1" 2>/dev/null
    san="IP:127.0.0.1,DNS:localhost${extra_san:+,$extra_san}"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n' "$san" > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
        -extfile server.ext -out server.pem 2>/dev/null
    rm -f server.csr server.ext
fi
if [ ! -s server-bundle.pem ]; then
    if [ -n "$pass" ]; then
        openssl pkey -in server.key -aes256 -passout "pass:$pass" -out server-key.enc.pem
        cat server.pem server-key.enc.pem > server-bundle.pem
        rm -f server-key.enc.pem
    else
        cat server.pem server.key > server-bundle.pem
    fi
fi
if [ ! -s dh2048.pem ]; then
    openssl genpkey -genparam -algorithm DH -pkeyopt dh_param:ffdhe2048 -out dh2048.pem 2>/dev/null
fi
chmod 0644 ca.pem server.pem dh2048.pem

#!/bin/sh
# make_test_ca.sh OUTDIR HOST...
#
# A throwaway certificate authority and one server certificate signed by it, for
# the stand-in publisher. Writes OUTDIR/ca.pem, ca.key, server.pem, server.key.
# The server certificate names every HOST (an IP literal becomes an IP entry),
# plus localhost and 127.0.0.1, so the same files work for a test that connects
# by name and one that connects to the loopback address.
#
# EC P-256 keys, SHA-256 signatures, valid for 2 days; the CA is marked CA:TRUE
# with keyCertSign and the server certificate CA:FALSE, digitalSignature and
# serverAuth, which is what OpenSSL 3's and libcurl's strict checks expect.
# Silent on success; on failure openssl's messages go to stderr and the exit
# status is non-zero.
set -eu

if [ $# -lt 2 ]; then
    echo "usage: $0 OUTDIR HOST..." >&2
    exit 2
fi
out=$1
shift

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/log

# Every name once; localhost and 127.0.0.1 always.
san=""
seen=" "
for h in "$@" localhost 127.0.0.1; do
    case $seen in *" $h "*) continue ;; esac
    seen="$seen$h "
    case $h in
        *[!0-9.]*|'') case $h in *:*) kind=IP ;; *) kind=DNS ;; esac ;;
        *) kind=IP ;;
    esac
    san="${san:+$san,}$kind:$h"
done

cat >"$work/ca.cnf" <<CNF
[req]
distinguished_name = dn
prompt = no
x509_extensions = ca_ext
[dn]
CN = Fjelltavlaren test CA (throwaway)
[ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF

cat >"$work/server.cnf" <<CNF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = $1
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $san
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF

serial() { echo "0x7$(openssl rand -hex 15)"; }

run() {
    if ! "$@" >>"$log" 2>&1; then
        cat "$log" >&2
        echo "$0: failed: $*" >&2
        exit 1
    fi
}

umask 077
run openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ca.key"
run openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/server.key"
umask 022
run openssl req -new -x509 -config "$work/ca.cnf" -key "$work/ca.key" -sha256 -days 2 \
    -set_serial "$(serial)" -out "$work/ca.pem"
run openssl req -new -config "$work/server.cnf" -key "$work/server.key" -sha256 -out "$work/server.csr"
run openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -set_serial "$(serial)" -days 2 -sha256 -extfile "$work/server.cnf" -extensions server_ext \
    -out "$work/server.pem"
run openssl verify -CAfile "$work/ca.pem" -purpose sslserver "$work/server.pem"

for f in ca.pem ca.key server.pem server.key; do
    run cp "$work/$f" "$out/$f.tmp"
    run mv -f "$out/$f.tmp" "$out/$f"
done

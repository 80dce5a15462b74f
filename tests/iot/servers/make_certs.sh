#!/usr/bin/env bash
# Makes throwaway certificates for the TLS tests in the given folder:
#   ca.crt            the test CA that the client is told to trust
#   server.crt/.key   a server certificate for "localhost", signed by ca.crt, valid two days
#   expired.crt       the same key and name, signed by ca.crt, already expired
#   other_ca.crt      an unrelated CA (the server is not signed by it)
set -euo pipefail
dir=$1
cd "$dir"
curve=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${curve[@]}" -keyout ca.key -out ca.crt -days 2 -subj "/CN=Tarn Test CA" 2>/dev/null
openssl req -x509 "${curve[@]}" -keyout other_ca.key -out other_ca.crt -days 2 \
  -subj "/CN=Tarn Other CA" 2>/dev/null
openssl req "${curve[@]}" -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n' > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt \
  -days 2 -extfile server.ext 2>/dev/null
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out expired.crt \
  -days -1 -extfile server.ext 2>/dev/null
# For the policy table (tests/iot/tls_policy.py):
#   ip.crt            for the address 127.0.0.1 alone (an iPAddress entry, no DNS name)
#   wildcard.crt      for DNS:*.0.0.1, which a client must not take for 127.0.0.1
#   rsa.crt/.key      an RSA key for "localhost", for a server of RSA key exchange only
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > ip.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out ip.crt \
  -days 2 -extfile ip.ext 2>/dev/null
printf 'subjectAltName=DNS:*.0.0.1\nbasicConstraints=CA:FALSE\n' > wildcard.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out wildcard.crt \
  -days 2 -extfile wildcard.ext 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj "/CN=localhost" 2>/dev/null
openssl x509 -req -in rsa.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out rsa.crt \
  -days 2 -extfile server.ext 2>/dev/null

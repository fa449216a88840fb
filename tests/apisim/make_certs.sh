#!/usr/bin/env bash
# Generates throw-away test certificates with the openssl command line:
#   server-ca.pem/.key        CA that issues the simulator's certificate
#   server.pem/.key           server certificate for every --server-name given
#   selfsigned.pem/.key       self-signed server certificate for the same names
#   server-expired.pem/.key   like server.pem, but expired a day ago
#   server-otherhost.pem/.key issued by server-ca for other.example only
#   server-otherca.pem/.key   for the same names, issued by other-ca
#   server-inter-ca.pem/.key  an intermediate CA issued by server-ca
#   server-inter.pem/.key     for the same names, issued by server-inter-ca
#   server-inter-chain.pem    server-inter.pem followed by server-inter-ca.pem
#   server-ca-twin.pem/.key   a CA with server-ca's subject and a key of its own
#   puppet-ca.pem/.key        CA that issues the host (client) certificates
#   other-ca.pem/.key         an unrelated CA (issuer-list and trust tests)
#   client.pem                host certificate for --client-cn, RSA key in
#   client.key                  PKCS #8 ("PRIVATE KEY") and in
#   client-rsa1.key             PKCS #1 ("RSA PRIVATE KEY")
#   client-chain.pem          client.pem followed by puppet-ca.pem
#   client-ec.pem             the same CN with a P-256 key in
#   client-ec.key               SEC 1 ("EC PRIVATE KEY") and in
#   client-ec-pk8.key           PKCS #8
#   client-ed25519.pem/.key   the same CN with an Ed25519 key (PKCS #8)
#   client-other.pem/.key     the same CN, issued by other-ca (P-256 key)
#   unrelated.key             an RSA key that belongs to no certificate
#   nocn.pem/.key             a certificate whose subject has no CN
# The CAs and server certificates use P-256 keys, which are quick to make.
#
# usage: make_certs.sh OUTDIR [--server-name NAME]... [--client-cn CN] [--days N]
#   NAME is a DNS name or an IP address (default: localhost and 127.0.0.1);
#   CN defaults to host1.customer1.example.
set -euo pipefail

out=${1:?usage: make_certs.sh OUTDIR [--server-name NAME]... [--client-cn CN] [--days N]}
shift
names=()
cn=host1.customer1.example
days=2
while [ $# -gt 0 ]; do
  case $1 in
    --server-name) names+=("$2"); shift 2 ;;
    --client-cn) cn=$2; shift 2 ;;
    --days) days=$2; shift 2 ;;
    *) echo "make_certs.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ ${#names[@]} -gt 0 ] || names=(localhost 127.0.0.1)

mkdir -p "$out"
cd "$out"
umask 077

san=""
for n in "${names[@]}"; do
  if [[ $n =~ ^[0-9.]+$ || $n == *:* ]]; then san+="IP:$n,"; else san+="DNS:$n,"; fi
done
san=${san%,}

ossl() { openssl "$@" 2>/dev/null; }

# req reads its own configuration, not the machine's: OpenSSL 1.1.1 adds the
# machine's v3_ca extensions to those given with -addext, and a CA
# certificate with two basicConstraints is no CA to a verifier.
req_conf=$(mktemp)
trap 'rm -f "$req_conf"' EXIT
printf '%s\n' '[req]' 'distinguished_name = dn' '[dn]' >"$req_conf"
req() { ossl req -config "$req_conf" "$@"; }

ca() {  # ca NAME SUBJECT
  req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days "$days" -subj "$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$1.key" -out "$1.pem"
}

issue() {  # issue NAME KEYFILE SUBJECT CA EXTENSIONS...
  local name=$1 key=$2 subj=$3 ca=$4
  shift 4
  local ext
  ext=$(mktemp)
  printf '%s\n' "$@" >"$ext"
  req -new -key "$key" -subj "$subj" -out "$name.csr"
  ossl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -sha256 \
    -days "$days" -extfile "$ext" -out "$name.pem"
  rm -f "$name.csr" "$ext"
}

ca server-ca "/CN=Kestrum Test Server CA"
ca puppet-ca "/CN=Puppet CA: test"
ca other-ca "/CN=Unrelated Test CA"
ca server-ca-twin "/CN=Kestrum Test Server CA"

ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out server.key
issue server server.key "/CN=${names[0]}" server-ca \
  "subjectAltName=$san" "extendedKeyUsage=serverAuth" "basicConstraints=CA:FALSE"
req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days "$days" \
  -subj "/CN=${names[0]}" \
  -addext "subjectAltName=$san" -keyout selfsigned.key -out selfsigned.pem
# Issued by server-ca but expired a day ago, and valid but for another host.
days=-1 issue server-expired server.key "/CN=${names[0]}" server-ca \
  "subjectAltName=$san" "extendedKeyUsage=serverAuth" "basicConstraints=CA:FALSE"
cp server.key server-expired.key
issue server-otherhost server.key "/CN=other.example" server-ca \
  "subjectAltName=DNS:other.example,DNS:*.other.example" "extendedKeyUsage=serverAuth" "basicConstraints=CA:FALSE"
cp server.key server-otherhost.key
issue server-otherca server.key "/CN=${names[0]}" other-ca \
  "subjectAltName=$san" "extendedKeyUsage=serverAuth" "basicConstraints=CA:FALSE"
cp server.key server-otherca.key
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out server-inter-ca.key
issue server-inter-ca server-inter-ca.key "/CN=Kestrum Test Intermediate CA" server-ca \
  "basicConstraints=critical,CA:TRUE" "keyUsage=critical,keyCertSign,cRLSign"
issue server-inter server.key "/CN=${names[0]}" server-inter-ca \
  "subjectAltName=$san" "extendedKeyUsage=serverAuth" "basicConstraints=CA:FALSE"
cp server.key server-inter.key
cat server-inter.pem server-inter-ca.pem >server-inter-chain.pem

client_ext=("extendedKeyUsage=clientAuth,serverAuth" "basicConstraints=CA:FALSE")

ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out client.key
# PKCS #1 from pkey -traditional: OpenSSL 3 and 1.1.1 both have it (rsa -traditional is 3 only).
ossl pkey -in client.key -traditional -out client-rsa1.key
issue client client.key "/CN=$cn" puppet-ca "${client_ext[@]}"
cat client.pem puppet-ca.pem >client-chain.pem

ossl ecparam -name prime256v1 -genkey -noout -out client-ec.key
ossl pkcs8 -topk8 -nocrypt -in client-ec.key -out client-ec-pk8.key
issue client-ec client-ec.key "/CN=$cn" puppet-ca "${client_ext[@]}"

ossl genpkey -algorithm ED25519 -out client-ed25519.key
issue client-ed25519 client-ed25519.key "/CN=$cn" puppet-ca "${client_ext[@]}"

ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out client-other.key
issue client-other client-other.key "/CN=$cn" other-ca "${client_ext[@]}"

ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out unrelated.key
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out nocn.key
issue nocn nocn.key "/O=No Common Name" puppet-ca "${client_ext[@]}"
rm -f ./*.srl
chmod 644 ./*.pem

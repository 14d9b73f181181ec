#!/bin/sh
# Stand-in for the OpenSSL command line on the failure paths of request generation and of the QR's
# public key. Tests copy it into a PATH folder of their own as "openssl"; the file fake-openssl-mode
# beside the copy says which step misbehaves and how. Every call appends its working folder and
# arguments to calls.log there. For the public key, "x509 -in F -pubkey -noout" copies F to its
# output (and to cert-seen), with a warning on standard error, and "pkey -pubin -in F ... -out D"
# keeps F as pub-seen and writes "DER-BYTES" to D.
# In the mode "wait" the key run first reads one line from the fifo fake-openssl-wait there.
# The server hands its runs a PATH of its own; the tools of this script come from the system.
PATH=/usr/bin:/bin
here=$(dirname "$0")
mode=$(cat "$here/fake-openssl-mode" 2>/dev/null)
echo "$PWD|$*" >>"$here/calls.log"
last=
for a; do last=$a; done
repeat() { i=0; while [ "$i" -lt "$2" ]; do printf '%s' "$1"; i=$((i + 1)); done; }
step=other
case "$1 $2" in
  "ecparam -name") step=key ;;
  "req -new") step=request ;;
  "req -in") step=verify ;;
  "x509 -in") step=pubkey ;;
  "pkey -pubin") step=der ;;
esac
in=
prev=
for a; do
  if [ "$prev" = "-in" ]; then in=$a; fi
  prev=$a
done
case "$mode:$step" in
  key-fails:key) repeat a 500; repeat b 1000; exit 1 ;;
  key-fails-long:key) repeat a 1100; repeat b 900; exit 1 ;;
  key-silent:key) exit 1 ;;
  wait:key) read -r _ <"$here/fake-openssl-wait"; printf -- '-----BEGIN EC PRIVATE KEY-----\nMHQCAQEEIA==\n-----END EC PRIVATE KEY-----\n' >"$last"; exit 0 ;;
  key-no-file:key) echo "nothing written"; exit 0 ;;
  no-key-header:key) echo "not a key" >"$last"; exit 0 ;;
  slow:key) exec sleep 30 ;;
  leftovers:key) ls -A . >"$here/listing"; cp ./*csr-config.cnf "$here/config-seen"; exit 1 ;;
  request-fails:request) repeat c 300; repeat d 1200; exit 2 ;;
  verify-fails:verify) echo "verify failure"; exit 1 ;;
  verify-cannot-start:request) printf -- '-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n' >"$last"; chmod a-x "$0"; exit 0 ;;
  no-header:request) echo "garbage" >"$last"; exit 0 ;;
  non-ascii:request) printf -- '-----BEGIN CERTIFICATE REQUEST-----\nMI\303\251B\n-----END CERTIFICATE REQUEST-----\n' >"$last"; exit 0 ;;
  pubkey-fails:pubkey) echo "unable to load certificate"; exit 1 ;;
  pubkey-silent:pubkey) exit 0 ;;
  slow:pubkey) exec sleep 30 ;;
  der-fails:der) echo "bad key"; exit 1 ;;
  no-der:der) exit 0 ;;
  empty-der:der) : >"$last"; exit 0 ;;
  *:pubkey) cp "$in" "$here/cert-seen"; echo "warning: fake key" >&2; cat "$in"; exit 0 ;;
  *:der) cp "$in" "$here/pub-seen"; printf 'DER-BYTES' >"$last"; exit 0 ;;
  *:key) printf -- '-----BEGIN EC PRIVATE KEY-----\nMHQCAQEEIA==\n-----END EC PRIVATE KEY-----\n' >"$last"; exit 0 ;;
  *:request) printf -- '-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n' >"$last"; exit 0 ;;
  *:verify) echo "verify OK"; exit 0 ;;
esac
echo "unexpected call: $*" >&2
exit 3

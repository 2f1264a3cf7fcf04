#!/usr/bin/env bash
# Downloads a generated file of a few hundred MiB from a local nginx with the
# example host, split into blocks, and checks it byte for byte.
set -euo pipefail
build=$(cd "${1:?usage: demo.sh <build-dir>}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/local-nginx.sh"

work=$(mktemp -d)
cleanup() {
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

size=$((300 * 1024 * 1024))
head -c "$size" /dev/urandom > "$work/served.bin"
mkdir -p "$work/nginx/www"
mv "$work/served.bin" "$work/nginx/www/big.bin"
nginx_start "$work/nginx"
echo "nginx serves a $((size / 1024 / 1024)) MiB file on 127.0.0.1:$NGINX_PORT"

start=$(date +%s.%N)
"$build/examples/Haulmaster/haulmaster_download" -s "$size" \
  "http://127.0.0.1:$NGINX_PORT/big.bin" "$work/big.bin"
end=$(date +%s.%N)

expected=$(sha256sum < "$work/nginx/www/big.bin" | cut -d' ' -f1)
actual=$(sha256sum < "$work/big.bin" | cut -d' ' -f1)
echo "expected SHA-256 $expected"
echo "received SHA-256 $actual"
leftover=$(find "$work" -maxdepth 1 -name 'big.bin_*' | wc -l)
if [[ $expected != "$actual" || $leftover -ne 0 ]]; then
  echo "demo failed: the file differs or $leftover block files were left" >&2
  exit 1
fi
awk -v s="$start" -v e="$end" 'BEGIN { printf "downloaded and verified in %.2f s\n", e - s }'

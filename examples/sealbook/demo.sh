#!/usr/bin/env bash
# Runs a host that writes an encrypted log through the secure logger and
# reads it back with the file tool, then shows the raw file's first bytes.
set -euo pipefail
build=$(cd "$1" && pwd)
host="$build/examples/sealbook/sealbook_host"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$host" "$work"
log=$(ls "$work"/host_*.log)
echo "-- the first record on disk (length, IV, ciphertext):"
head -c 64 "$log" | od -A d -t x1

#!/usr/bin/env bash
# Times encrypt_folder and decrypt_folder in place on a folder of small logs,
# in a private temporary folder below TMPDIR (default /tmp): put TMPDIR on the
# file system to be measured, since syncing costs nothing on a tmpfs.
# Usage: folder_tools.sh <build-dir> [logs] [rounds]
set -euo pipefail

build=${1:?usage: folder_tools.sh <build-dir> [logs] [rounds]}
program="$build/bench/sealbook/bench_folder_tools"
[[ -x $program ]] || { echo "missing $program; build the target bench_folder_tools" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$program" "$work" "${2:-1000}" "${3:-5}"

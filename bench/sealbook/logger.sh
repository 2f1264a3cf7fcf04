#!/usr/bin/env bash
# Compares the encrypted logger with spdlog's plain file sink (1 and 4
# threads) and times decrypt_file on the result, then compares the two on a
# log that 4 processes share, each record flushed (a tenth as many records),
# in one run, in a private temporary folder.
# Usage: logger.sh <build-dir> [records] [rounds]
set -euo pipefail

build=${1:?usage: logger.sh <build-dir> [records] [rounds]}
program="$build/bench/sealbook/bench_logger"
[[ -x $program ]] || { echo "missing $program; build the target bench_logger" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$program" "$work" "${2:-1000000}" "${3:-3}"

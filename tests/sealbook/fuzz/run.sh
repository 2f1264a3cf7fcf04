#!/usr/bin/env bash
# Runs the reader's fuzz target for a fixed time on a copy of the seed
# corpus, in a private folder. Usage: run.sh FUZZER SEED-FOLDER SECONDS
set -euo pipefail
fuzzer=$1
seeds=$2
seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$seeds"/* "$work"/
if ! "$fuzzer" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work"; then
  trap - EXIT
  echo "The failing input is kept in $work" >&2
  exit 1
fi

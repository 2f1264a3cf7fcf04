#!/usr/bin/env bash
# Compares the throughput of sha256_file and md5_file with sha256sum and
# md5sum on the same file (1 GiB of random bytes by default), in one run,
# from a warm page cache. Usage: digest.sh <build-dir> [size-in-MiB] [rounds]
set -euo pipefail

build=${1:?usage: digest.sh <build-dir> [size-in-MiB] [rounds]}
size_mib=${2:-1024}
rounds=${3:-3}
program="$build/bench/sealbook/bench_digest"
[[ -x $program ]] || { echo "missing $program; build the target bench_digest" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/data.bin"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null

# Best wall-clock seconds of `rounds` runs of a command; its output is kept
# in $work/out for the digest check.
best_seconds() {
    local best="" start end elapsed
    for ((i = 0; i < rounds; i++)); do
        start=$(date +%s.%N)
        "$@" > "$work/out"
        end=$(date +%s.%N)
        elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
        if [[ -z $best ]] || awk -v e="$elapsed" -v b="$best" 'BEGIN { exit !(e < b) }'; then
            best=$elapsed
        fi
    done
    echo "$best"
}

sha_tool=$(best_seconds sha256sum "$file"); sha_tool_digest=$(cut -d' ' -f1 "$work/out")
md5_tool=$(best_seconds md5sum "$file"); md5_tool_digest=$(cut -d' ' -f1 "$work/out")
"$program" "$file" "$rounds" > "$work/ours"
read -r _ sha_ours sha_ours_digest < <(grep '^sha256_file ' "$work/ours")
read -r _ md5_ours md5_ours_digest < <(grep '^md5_file ' "$work/ours")

[[ $sha_ours_digest == "$sha_tool_digest" ]] || { echo "SHA-256 digests differ" >&2; exit 1; }
[[ $md5_ours_digest == "$md5_tool_digest" ]] || { echo "MD5 digests differ" >&2; exit 1; }

report() {
    awk -v name="$1" -v ours="$2" -v tool="$3" -v tname="$4" -v mib="$size_mib" 'BEGIN {
        printf "%-12s %8.1f MiB/s   %-10s %8.1f MiB/s   ratio %.2f\n",
               name, mib / ours, tname, mib / tool, tool / ours }'
}
echo "file: $size_mib MiB, best of $rounds rounds"
report sha256_file "$sha_ours" "$sha_tool" sha256sum
report md5_file "$md5_ours" "$md5_tool" md5sum

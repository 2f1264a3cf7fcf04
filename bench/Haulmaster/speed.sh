#!/usr/bin/env bash
# Times the example host against curl (one stream) and aria2c (16 streams,
# 30 MiB pieces) on files served by a local nginx, and prints the medians
# and ratios of wall time and peak memory.
#
#   bench/Haulmaster/speed.sh <build-dir> [runs]
#
# Case 1: a 1 GiB file, plain HTTP, no rate limit.
# Case 2: a 600 MiB file, plain HTTP, nginx limiting every request to
#         RATE (default 10m), so that a single stream is slow.
# Not run by CI: it needs a few GiB of free space and minutes of time.
set -euo pipefail
build=$(cd "${1:?usage: speed.sh <build-dir> [runs]}" && pwd)
runs=${2:-3}
rate=${RATE:-10m}
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/examples/Haulmaster/local-nginx.sh"
example="$build/examples/Haulmaster/haulmaster_download"
[[ -x $example ]] || { echo "build the example first: $example" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

# time_one TOOL URL SIZE OUTPUT: runs one download under GNU time and prints
# "seconds kilobytes".
time_one() {
  local tool=$1 url=$2 size=$3 output=$4
  rm -f "$output"
  local command
  case $tool in
    example) command=("$example" -s "$size" "$url" "$output") ;;
    curl) command=(curl -sS -o "$output" "$url") ;;
    aria2c) command=(aria2c -q -x16 -s16 -k30M --allow-overwrite=true --auto-file-renaming=false
                     -d "$(dirname "$output")" -o "$(basename "$output")" "$url") ;;
  esac
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "${command[@]}" > /dev/null 2>&1 || {
    echo "$tool failed" >&2
    return 1
  }
  cat "$work/time.txt"
}

# run_case NAME SIZE_BYTES [DIRECTIVE...]
run_case() {
  local name=$1 size=$2
  shift 2
  nginx_start "$work/nginx" "$@"
  head -c "$size" /dev/urandom > "$work/nginx/www/file.bin"
  local expected url="http://127.0.0.1:$NGINX_PORT/file.bin"
  expected=$(sha256sum < "$work/nginx/www/file.bin" | cut -d' ' -f1)
  echo "== $name: $((size / 1024 / 1024)) MiB${*:+ with $*}, $runs runs each"
  local tool run
  for tool in example curl aria2c; do
    : > "$work/$tool.times"
    for run in $(seq "$runs"); do
      time_one "$tool" "$url" "$size" "$work/out.bin" >> "$work/$tool.times"
      if [[ $run -eq 1 && $(sha256sum < "$work/out.bin" | cut -d' ' -f1) != "$expected" ]]; then
        echo "$tool delivered a wrong file" >&2
        exit 1
      fi
    done
    rm -f "$work/out.bin"
  done
  python3 - "$work" <<'PY'
import statistics, sys
work = sys.argv[1]
med = {}
for tool in ("example", "curl", "aria2c"):
    rows = [line.split() for line in open(f"{work}/{tool}.times") if line.strip()]
    med[tool] = (statistics.median(float(r[0]) for r in rows),
                 statistics.median(int(r[1]) for r in rows))
    print(f"  {tool:8} median wall {med[tool][0]:8.2f} s   median peak RSS {med[tool][1] / 1024:8.1f} MiB")
ex = med["example"]
print(f"  wall time example/curl   {ex[0] / med['curl'][0]:.3f}  (curl/example {med['curl'][0] / ex[0]:.2f}x)")
print(f"  wall time example/aria2c {ex[0] / med['aria2c'][0]:.3f}")
print(f"  peak memory example/curl {ex[1] / med['curl'][1]:.3f}")
PY
  rm -f "$work/nginx/www/file.bin"
  nginx_stop
}

run_case "case 1" $((1024 * 1024 * 1024))
run_case "case 2" $((600 * 1024 * 1024)) "limit_rate $rate"

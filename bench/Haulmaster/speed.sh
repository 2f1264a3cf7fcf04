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
# Case 3: nine files over HTTPS with HTTP/2, six of given size (100 B to
#         100 MiB, around the 30 MiB block size) and three whose size the
#         host does not give (1 MiB, 60 MiB, 0 B), against curl fetching
#         them all at once (-Z --http2). No rate limit.
# Not run by CI: it needs a few GiB of free space and minutes of time, and
# root for case 3, whose test authority goes into the system's CA folder
# (libcurl's default) for the run.
set -euo pipefail
build=$(cd "${1:?usage: speed.sh <build-dir> [runs]}" && pwd)
runs=${2:-3}
rate=${RATE:-10m}
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/examples/Haulmaster/local-nginx.sh"
example="$build/examples/Haulmaster/haulmaster_download"
[[ -x $example ]] || { echo "build the example first: $example" >&2; exit 1; }

work=$(mktemp -d)
trusted=
cleanup() {
  nginx_stop
  [[ -n $trusted ]] && rm -f "$trusted"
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

# summarize TOOL...: medians of each tool's times, and the first tool's
# ratios to the others.
summarize() {
  python3 - "$work" "$@" <<'PY'
import statistics, sys
work, tools = sys.argv[1], sys.argv[2:]
med = {}
for tool in tools:
    rows = [line.split() for line in open(f"{work}/{tool}.times") if line.strip()]
    med[tool] = (statistics.median(float(r[0]) for r in rows),
                 statistics.median(int(r[1]) for r in rows))
    print(f"  {tool:8} median wall {med[tool][0]:8.2f} s   median peak RSS {med[tool][1] / 1024:8.1f} MiB")
ex = med[tools[0]]
for tool in tools[1:]:
    print(f"  wall time {tools[0]}/{tool:6} {ex[0] / med[tool][0]:.3f}  ({tool}/{tools[0]} {med[tool][0] / ex[0]:.2f}x)")
print(f"  peak memory {tools[0]}/curl {ex[1] / med['curl'][1]:.3f}")
PY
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
  summarize example curl aria2c
  rm -f "$work/nginx/www/file.bin"
  nginx_stop
}

# make_tls DIR: a test authority and a certificate for 127.0.0.1 in DIR; the
# authority is trusted in libcurl's default CA folder until the script ends.
make_tls() {
  local dir=$1 hash index
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  mkdir -p "$dir"
  openssl req -x509 -days 2 -subj "/CN=speed.sh authority $$ $RANDOM" "${key[@]}" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2> /dev/null
  openssl req -subj /CN=127.0.0.1 "${key[@]}" -keyout "$dir/server.key" \
    -out "$dir/server.csr" 2> /dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    > "$dir/server.ext"
  openssl x509 -req -days 2 -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -extfile "$dir/server.ext" -out "$dir/server.pem" 2> /dev/null
  hash=$(openssl x509 -hash -noout -in "$dir/ca.pem")
  for index in $(seq 0 9); do
    [[ -e /etc/ssl/certs/$hash.$index ]] && continue
    cp "$dir/ca.pem" "/etc/ssl/certs/$hash.$index" 2> /dev/null || break
    trusted=/etc/ssl/certs/$hash.$index
    return 0
  done
  echo "cannot trust the test authority in /etc/ssl/certs (run as root)" >&2
  return 1
}

# time_set TOOL BASE_URL OUTPUT_DIR: fetches every file of $work/files.txt
# ("name size" lines, no size when the host does not give it) at once under
# GNU time and prints "seconds kilobytes".
time_set() {
  local tool=$1 base=$2 out=$3 name size command
  rm -rf "$out"
  mkdir -p "$out"
  case $tool in
    example) command=("$example") ;;
    curl) command=(curl -sS -Z --http2 --cacert "$work/tls/ca.pem") ;;
  esac
  while read -r name size; do
    case $tool in
      example) command+=(${size:+-s "$size"} "$base/$name" "$out/$name") ;;
      curl) command+=(-o "$out/$name" "$base/$name") ;;
    esac
  done < "$work/files.txt"
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "${command[@]}" > /dev/null 2>&1 || {
    echo "$tool failed" >&2
    return 1
  }
  cat "$work/time.txt"
}

# run_set_case NAME SIZE...: one generated file per SIZE, served over HTTPS
# with HTTP/2 and fetched all at once. A size written "?N" is not given to
# the example host, whose engine then probes the file.
run_set_case() {
  local name=$1 entry size index=0 total=0
  shift
  make_tls "$work/tls"
  NGINX_LISTEN="ssl http2" nginx_start "$work/nginx" \
    "ssl_certificate $work/tls/server.pem" "ssl_certificate_key $work/tls/server.key"
  : > "$work/files.txt"
  for entry in "$@"; do
    size=${entry#\?}
    head -c "$size" /dev/urandom > "$work/nginx/www/f$index.bin"
    echo "f$index.bin ${entry%%\?*}" >> "$work/files.txt"
    total=$((total + size))
    index=$((index + 1))
  done
  echo "== $name: $# files, $((total / 1024 / 1024)) MiB, HTTPS with HTTP/2, $runs runs each"
  local tool run file
  for tool in example curl; do
    : > "$work/$tool.times"
    for run in $(seq "$runs"); do
      time_set "$tool" "https://127.0.0.1:$NGINX_PORT" "$work/out" >> "$work/$tool.times"
      [[ $run -eq 1 ]] || continue
      while read -r file _; do
        if ! cmp -s "$work/nginx/www/$file" "$work/out/$file"; then
          echo "$tool delivered a wrong file: $file" >&2
          exit 1
        fi
      done < "$work/files.txt"
    done
    rm -rf "$work/out"
  done
  summarize example curl
  rm -f "$work"/nginx/www/f*.bin
  nginx_stop
}

mib=$((1024 * 1024))
run_case "case 1" $((1024 * mib))
run_case "case 2" $((600 * mib)) "limit_rate $rate"
run_set_case "case 3" 100 $((30 * mib - 1)) $((30 * mib)) $((30 * mib + 1)) $((60 * mib)) \
  $((100 * mib)) "?$mib" "?$((60 * mib))" "?0"

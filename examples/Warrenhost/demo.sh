#!/usr/bin/env bash
# Starts the helper as a host does, shows its result lines, then asks it to
# terminate and shows its closing lines and its log.
set -euo pipefail
build=$(cd "$1" && pwd)
helper="$build/Warrenhost/Warrenhost"
module="$build/examples/Warrenhost/libwidevinecdm.dylib"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs" "$work/cdm"
cp "$module" "$work/cdm/libwidevinecdm.dylib"
: >"$work/stdout"

echo "-- starting Warrenhost (log folder $work/logs, library folder $work/cdm)"
LOG_DIR=$(printf '%s' "$work/logs" | base64 -w0) \
DECRYPT_LIB_DIR=$(printf '%s' "$work/cdm" | base64 -w0) \
  "$helper" >"$work/stdout" 2>&1 &
pid=$!

for _ in $(seq 100); do
  grep -q '^result=start loader._9$' "$work/stdout" && break
  sleep 0.1
done
echo "-- its result lines while it runs:"
cat "$work/stdout"
if ! grep -q '^result=Succeed to loader.$' "$work/stdout"; then
  kill -KILL "$pid"
  echo "demo failed: the helper did not report the library loaded" >&2
  exit 1
fi

echo "-- asking it to terminate (SIGTERM)"
lines=$(wc -l <"$work/stdout")
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
echo "-- its closing lines (exit status $status):"
tail -n +"$((lines + 1))" "$work/stdout"

echo "-- its log file $work/logs/loader.log:"
cat "$work/logs/loader.log"
if [[ $status -ne 0 ]] || ! grep -q '^result=The loader has exited.$' "$work/stdout"; then
  echo "demo failed: the helper did not end as asked" >&2
  exit 1
fi

#!/usr/bin/env bash
# Fan-out of the Windows build under Wine against the Linux build, in the same run, runs interleaved.
#   bench/fanout-windows.sh [RUNS] [CLIENTS] [LINES]
# Both are bench_fanout --serve (CTCPServer on loopback, one warm-up pass first), read by the same
# Linux-side clients (bench_peer_client, which times from its trigger until every client holds every
# byte); the trigger is a file that each server waits for. Defaults: 5 runs of 100 clients x 20 000
# lines of 140 bytes. Needs build/ (bench_fanout, bench_peer_client) and build-windows/ (bench_fanout.exe,
# scripts/build-windows); prints each run and the medians in deliveries per second, and their ratio.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
clients=${2:-100}
lines=${3:-20000}
size=140
linux="$root/build/bench/bench_fanout"
windows="$root/build-windows/bench/bench_fanout.exe"
reader="$root/build/bench/bench_peer_client"
for program in "$linux" "$windows" "$reader"; do
  [ -f "$program" ] || { echo "no $program: build bench_fanout and bench_peer_client in build/ and build-windows/" >&2; exit 1; }
done

scratch=$(mktemp -d)
export WINEPREFIX=$root/build-windows/wineprefix WINEDEBUG=-all
wine=/usr/lib/wine
mkdir -p "$WINEPREFIX"
"$wine/wineserver" -p
trap '"$wine/wineserver" -k; rm -rf "$scratch"' EXIT
"$wine/wine64" cmd /c ver </dev/null >/dev/null

field() { sed -n "s/.*[ ^]$1=\([^ ]*\).*/\1/p" | head -1; }

served_run() {  # command... -> deliveries per second, as the Linux-side reader timed them
  local port ready="$scratch/ready" go="$scratch/go" out
  port=$("$reader" --free-port)
  rm -f "$ready" "$go"
  "$@" --serve "$port" --lines "$lines" --line-size "$size" --clients "$clients" --ready-file "$ready" \
    --go-file "$go" > "$scratch/serve.out" 2>&1 </dev/null &
  local server=$!
  for _ in $(seq 1200); do [ -s "$ready" ] && break; sleep 0.05; done
  [ -s "$ready" ] || { echo "the server did not get ready: $(cat "$scratch/serve.out")" >&2; kill "$server"; return 1; }
  out=$("$reader" --port "$port" --clients "$clients" --bytes-per-client $((lines * size)) \
    --trigger "touch '$go'" --timeout 120 2> /dev/null || true)
  wait "$server" || true
  local elapsed
  elapsed=$(echo "$out" | grep '^RESULT' | grep 'status=ok' | field elapsed_s)
  [ -n "$elapsed" ] || { echo "a run failed: $out $(cat "$scratch/serve.out")" >&2; return 1; }
  awk -v n=$((clients * lines)) -v t="$elapsed" 'BEGIN { printf "%.0f\n", n / t }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : 0) }'; }

linux_rates=() windows_rates=()
for run in $(seq "$runs"); do
  linux_rates+=("$(served_run "$linux")")
  windows_rates+=("$(served_run "$wine/wine64" "$windows")")
  echo "run $run: linux ${linux_rates[-1]}/s  windows under wine ${windows_rates[-1]}/s"
done
l=$(printf '%s\n' "${linux_rates[@]}" | median)
w=$(printf '%s\n' "${windows_rates[@]}" | median)
printf '%s clients x %s lines of %s bytes, median of %s: linux %s/s, windows under wine %s/s, ratio %s\n' \
  "$clients" "$lines" "$size" "$runs" "$l" "$w" "$(awk -v a="$w" -v b="$l" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"

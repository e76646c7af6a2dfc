#!/usr/bin/env bash
# Fan-out, CTCPServer against the reference ideal writer, same cases, same run, runs interleaved.
#   bench/fanout.sh [BUILD_DIR] [RUNS]
# BUILD_DIR holds bench/bench_fanout (default: build). The reference harness is copied from
# REFERENCE_BENCH (default: ../shared/bench beside the repository) and built in a scratch folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
runs=${2:-3}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
ours="$build/bench/bench_fanout"
[ -x "$ours" ] || { echo "no $ours: build the target bench_fanout first" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -r "${REFERENCE_BENCH:-$root/../shared/bench}/." "$scratch/"
bash "$scratch/build.sh" > /dev/null
ref="$scratch/bin/fanout"

field() { sed -n "s/.*[ ^]$1=\([^ ]*\).*/\1/p" | head -1; }

reference_run() {  # clients lines -> deliveries per second, measured by the clients
  local clients=$1 lines=$2 port ready="$scratch/ready" out
  port=$("$ref" --free-port)
  rm -f "$ready"
  "$ref" --serve "$port" --lines "$lines" --line-size 140 --clients "$clients" --ready-file "$ready" \
    > "$scratch/serve.out" 2> /dev/null &
  local server=$!
  for _ in $(seq 100); do [ -s "$ready" ] && break; sleep 0.05; done
  out=$("$ref" --port "$port" --clients "$clients" --bytes-per-client $((lines * 140)) --line-size 140 \
    --trigger "kill -USR1 $(cat "$ready")" --timeout 60 2> /dev/null || true)
  wait "$server" || true
  echo "$out" | grep '^RESULT' | field deliveries_per_s
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : 0) }'; }

# Ours: the warm pass (steady traffic); the cold pass of a fresh server is shown beside it.
printf '%-16s %14s %14s %7s %14s\n' "clients x lines" "ours/s" "reference/s" "ratio" "ours cold/s"
for spec in "1 200000" "100 20000" "1000 2000"; do
  set -- $spec
  mine=() cold=() theirs=()
  for _ in $(seq "$runs"); do
    line=$("$ours" --clients "$1" --lines "$2" --runs 1)
    mine+=("$(echo "$line" | field deliveries_per_s)")
    cold+=("$(echo "$line" | field cold_deliveries_per_s)")
    theirs+=("$(reference_run "$1" "$2")")
  done
  a=$(printf '%s\n' "${mine[@]}" | median)
  b=$(printf '%s\n' "${theirs[@]}" | median)
  c=$(printf '%s\n' "${cold[@]}" | median)
  printf '%-16s %14.0f %14.0f %7.2f %14.0f   ours: %s  reference: %s\n' "$1 x $2" "$a" "$b" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { print (b > 0 ? a / b : 0) }')" "$c" "${mine[*]}" "${theirs[*]}"
done

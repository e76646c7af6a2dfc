#!/usr/bin/env bash
# Fan-out, CTCPServer against the reference ideal writer, same cases, same run, runs interleaved.
#   bench/fanout.sh [BUILD_DIR] [RUNS]
# BUILD_DIR holds bench/bench_fanout (default: build). The reference harness is copied from
# REFERENCE_BENCH (default: ../shared/bench beside the repository) and built in a scratch folder;
# without it only the in-process figures are printed.
#
# Columns: ours/s, the warm pass timed by the in-process reader; ours cold/s, the first pass of a
# fresh server; with the reference harness, reference/s, its ideal writer timed by its own reader,
# and served/s, bench_fanout --serve timed by that same reader, with the ratio of the two writers
# under one reader (served ratio) beside the ratio of the two readers' figures (ratio).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
runs=${2:-3}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
ours="$build/bench/bench_fanout"
[ -x "$ours" ] || { echo "no $ours: build the target bench_fanout first" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
reference_dir=${REFERENCE_BENCH:-$root/../shared/bench}
ref=""
if [ -f "$reference_dir/build.sh" ]; then
  cp -r "$reference_dir/." "$scratch/"
  chmod -R u+w "$scratch"
  bash "$scratch/build.sh" > /dev/null
  ref="$scratch/bin/fanout"
else
  echo "no reference harness at $reference_dir: in-process figures only" >&2
fi

field() { sed -n "s/.*[ ^]$1=\([^ ]*\).*/\1/p" | head -1; }

served_run() {  # writer clients lines -> deliveries per second, measured by the reference reader
  local writer=$1 clients=$2 lines=$3 port ready="$scratch/ready" out
  port=$("$ref" --free-port)
  rm -f "$ready"
  "$writer" --serve "$port" --lines "$lines" --line-size 140 --clients "$clients" --ready-file "$ready" \
    > "$scratch/serve.out" 2> /dev/null &
  local server=$!
  for _ in $(seq 600); do [ -s "$ready" ] && break; sleep 0.05; done
  out=$("$ref" --port "$port" --clients "$clients" --bytes-per-client $((lines * 140)) --line-size 140 \
    --trigger "kill -USR1 $(cat "$ready")" --timeout 60 2> /dev/null || true)
  wait "$server" || true
  echo "$out" | grep '^RESULT' | field deliveries_per_s
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : 0) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# Ours: the warm pass (steady traffic); the cold pass of a fresh server is shown beside it.
printf '%-16s %14s %14s %7s %14s %14s %7s\n' "clients x lines" "ours/s" "reference/s" "ratio" "ours cold/s" \
  "served/s" "served ratio"
for spec in "1 200000" "100 20000" "1000 2000"; do
  set -- $spec
  mine=() cold=() theirs=() served=()
  for _ in $(seq "$runs"); do
    line=$("$ours" --clients "$1" --lines "$2" --runs 1)
    mine+=("$(echo "$line" | field deliveries_per_s)")
    cold+=("$(echo "$line" | field cold_deliveries_per_s)")
    if [ -n "$ref" ]; then
      theirs+=("$(served_run "$ref" "$1" "$2")")
      served+=("$(served_run "$ours" "$1" "$2")")
    fi
  done
  a=$(printf '%s\n' "${mine[@]}" | median)
  c=$(printf '%s\n' "${cold[@]}" | median)
  if [ -n "$ref" ]; then
    b=$(printf '%s\n' "${theirs[@]}" | median)
    s=$(printf '%s\n' "${served[@]}" | median)
    printf '%-16s %14.0f %14.0f %7.2f %14.0f %14.0f %7.2f   ours: %s  reference: %s  served: %s\n' "$1 x $2" \
      "$a" "$b" "$(ratio "$a" "$b")" "$c" "$s" "$(ratio "$s" "$b")" "${mine[*]}" "${theirs[*]}" "${served[*]}"
  else
    printf '%-16s %14.0f %14s %7s %14.0f %14s %7s   ours: %s\n' "$1 x $2" "$a" "-" "-" "$c" "-" "-" "${mine[*]}"
  fi
done

#!/bin/bash
# Throughput of tarvik-data check and dump --csv over a day of high files
# at freq 50 (24 files of 3.3 MB), against cat of the same files.
#   bench/tools_throughput.sh [BUILD_DIR]     (default build/release)
# The files are made in a temporary directory and removed afterwards. Each
# figure is the best of RUNS runs (default 3) from a warm page cache.
set -euo pipefail

build=${1:-build/release}
runs=${RUNS:-3}
tool=$build/tools/tarvik-data
gen=$build/tests/tools/tools_fixture_gen
for p in "$tool" "$gen"; do
  [[ -x $p ]] || { echo "$0: $p not built (cmake --build $build --target tarvik-data tools_fixture_gen)" >&2; exit 2; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$gen" "$dir" 2024 05 01 50 24
files=("$dir"/2024/05/*.high)
bytes=$(cat "${files[@]}" | wc -c)
cat "${files[@]}" > /dev/null   # warm the page cache

# best_of NAME COMMAND...: runs the command $runs times, prints the best time and rate.
best_of() {
  local name=$1; shift
  local best=
  for ((i = 0; i < runs; i++)); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" > /dev/null || [[ $? -eq 1 && $name == check ]]
    t1=$(date +%s%N)
    local ns=$((t1 - t0))
    [[ -z $best || $ns -lt $best ]] && best=$ns
  done
  awk -v n="$name" -v ns="$best" -v b="$bytes" \
    'BEGIN { printf "%-12s %8.3f s %9.1f MB/s\n", n, ns / 1e9, b / 1e6 / (ns / 1e9) }'
  eval "ns_${name//[^a-z]/_}=$best"
}

echo "${#files[@]} high files, $bytes bytes"
best_of cat cat "${files[@]}"
best_of check "$tool" check "${files[@]}"
best_of dump_csv "$tool" dump --csv "${files[@]}"
awk -v c="$ns_cat" -v k="$ns_check" 'BEGIN { printf "check runs at %.2f of cat'"'"'s rate (goal: at least 0.5)\n", c / k }'

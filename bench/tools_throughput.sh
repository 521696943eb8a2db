#!/bin/bash
# Throughput of tarvik-data over a day of high files at freq 50 (24 files
# of 3.3 MB): check, dump --csv and mseed, against cat of the same files,
# and mseed against libmseed packing the same samples from memory alone
# (bench/tools_pack_bench: the limit of the conversion).
#   bench/tools_throughput.sh [BUILD_DIR]     (default build/release)
# The files are made in a temporary directory and removed afterwards. Each
# figure is the best of RUNS runs (default 5) from a warm page cache.
set -euo pipefail

build=${1:-build/release}
runs=${RUNS:-5}
tool=$build/tools/tarvik-data
gen=$build/tests/tools/tools_fixture_gen
pack=$build/bench/tools_pack_bench
for p in "$tool" "$gen" "$pack"; do
  [[ -x $p ]] || { echo "$0: $p not built (cmake --preset release && cmake --build --preset release)" >&2; exit 2; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$gen" "$dir" 2024 05 01 50 24
files=("$dir"/2024/05/*.high)
bytes=$(cat "${files[@]}" | wc -c)
cat "${files[@]}" > /dev/null   # warm the page cache

# best_of NAME COMMAND...: runs the command $runs times, prints the best time
# and rate, and keeps the best time in ns_NAME.
best_of() {
  local name=$1; shift
  local best=
  for ((i = 0; i < runs; i++)); do
    rm -f "$dir/out.mseed"
    local t0 t1
    t0=$(date +%s%N)
    "$@" > /dev/null 2>&1 || [[ $? -eq 1 && $name == check ]]
    t1=$(date +%s%N)
    local ns=$((t1 - t0))
    [[ -z $best || $ns -lt $best ]] && best=$ns
  done
  awk -v n="$name" -v ns="$best" -v b="$bytes" \
    'BEGIN { printf "%-14s %8.3f s %9.1f MB/s\n", n, ns / 1e9, b / 1e6 / (ns / 1e9) }'
  eval "ns_${name//[^a-z]/_}=$best"
}

echo "${#files[@]} high files, $bytes bytes"
best_of cat cat "${files[@]}"
best_of check "$tool" check "${files[@]}"
best_of dump_csv "$tool" dump --csv "${files[@]}"
best_of mseed "$tool" mseed -o "$dir/out.mseed" "${files[@]}"
# libmseed alone: the same samples packed from memory, 4096-byte Steim-2
# records, nothing written (Google Benchmark, mean of its iterations).
ns_pack=$("$pack" --benchmark_format=csv 2> /dev/null |
  awk -F, '/BM_PackDayFromMemory/ { printf "%.0f", $3 * ($5 == "ms" ? 1e6 : $5 == "us" ? 1e3 : 1) }')
awk -v ns="$ns_pack" -v b="$bytes" \
  'BEGIN { printf "%-14s %8.3f s %9.1f MB/s\n", "pack alone", ns / 1e9, b / 1e6 / (ns / 1e9) }'
awk -v c="$ns_cat" -v k="$ns_check" -v d="$ns_dump_csv" -v m="$ns_mseed" -v p="$ns_pack" -v b="$bytes" 'BEGIN {
  printf "check runs at %.2f of cat'"'"'s rate (goal: at least 0.75)\n", c / k
  printf "dump --csv: %.0f MB/s of input (goal: 500)\n", b / 1e6 / (d / 1e9)
  printf "mseed takes %.2f times as long as packing alone (goal: at most 1.5), %.0f times cat\n", m / p, m / c
}'

#!/bin/bash
# A window of one hour out of 30 days of files at freq 50 (720 high files of
# 3.3 MB and 30 sec files, 2.4 GB): tarvik-data mseed --from/--to over the whole tree against
# converting just that hour's file, which it should stay within 2x of (it
# opens only the files whose names can hold the window); and check of the
# 30 days against cat of the same files (goal: at least 0.75 of cat's rate;
# check reads up to four files at once, so on a busy machine it depends on
# free cores: CHECK_CPUS=N pins the check and cat to N cores, e.g. 1).
#   bench/tools_window.sh [BUILD_DIR]     (default build/release)
# The tree is made in a temporary directory and removed afterwards. Each
# figure is the best of RUNS runs (default 5; 3 for the 30-day reads) from a
# warm page cache.
set -euo pipefail

build=${1:-build/release}
runs=${RUNS:-5}
long_runs=${LONG_RUNS:-3}
tool=$build/tools/tarvik-data
gen=$build/tests/tools/tools_fixture_gen
for p in "$tool" "$gen"; do
  [[ -x $p ]] || { echo "$0: $p not built (cmake --preset release && cmake --build --preset release)" >&2; exit 2; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-window.XXXXXX")
trap 'rm -rf "$dir"' EXIT
for day in $(seq 1 30); do
  "$gen" "$dir/data" 2024 06 "$(printf %02d "$day")" 50 24
done
# Every file check reads: the 720 high files and the 30 sec files.
files=("$dir"/data/2024/06/*)
bytes=$(cat "${files[@]}" | wc -c)
cat "${files[@]}" > /dev/null   # warm the page cache
hour=$dir/data/2024/06/2024061512.high

# best_of KEY LABEL RUNS COMMAND...: the best time of RUNS runs, kept in
# ns_KEY.
best_of() {
  local key=$1 label=$2 n=$3; shift 3
  local best=
  for ((i = 0; i < n; i++)); do
    rm -f "$dir/out.mseed"
    local t0 t1
    t0=$(date +%s%N)
    "$@" > /dev/null 2>&1 || echo "$label: exit status $?" >&2
    t1=$(date +%s%N)
    local ns=$((t1 - t0))
    [[ -z $best || $ns -lt $best ]] && best=$ns
  done
  printf '%-22s %8.3f s\n' "$label" "$(awk -v ns="$best" 'BEGIN { print ns / 1e9 }')"
  eval "ns_$key=$best"
}

echo "${#files[@]} files, $bytes bytes"
best_of hour "mseed of the hour file" "$runs" "$tool" mseed -o "$dir/out.mseed" "$hour"
best_of window "mseed window of tree" "$runs" "$tool" mseed --from 2024-06-15T12 --to 2024-06-15T13 \
  -o "$dir/out.mseed" "$dir/data"
pin=()
[[ -n ${CHECK_CPUS:-} ]] && pin=(taskset -c "0-$((CHECK_CPUS - 1))")
best_of cat "cat of 30 days" "$long_runs" "${pin[@]}" cat "${files[@]}"
best_of check "check of 30 days" "$long_runs" "${pin[@]}" "$tool" check --quiet "$dir/data"
awk -v h="$ns_hour" -v w="$ns_window" -v c="$ns_cat" -v k="$ns_check" -v b="$bytes" 'BEGIN {
  printf "mseed of the window takes %.2f times as long as of the hour file alone (goal: at most 2)\n", w / h
  printf "check runs at %.2f of cat'"'"'s rate, %.0f MB/s (goal: at least 0.75)\n", c / k, b / 1e6 / (k / 1e9)
}'

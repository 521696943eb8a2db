#!/usr/bin/env bash
# A simulated day of the daemon at the board's own cadence (86,400 frames at
# one a second, the recorder's 10 ms steps, the display's 100 ms polls, the
# new month's 3-second wait at midnight), measured on this machine:
#   1. the wall time of the day (goal: under 3 minutes; aim: 1 minute);
#   2. that nothing was lost (the launcher's summary) and that
#      `tarvik-data check` finds the files clean;
#   3. that the run repeats byte for byte: the same day again, pinned to one
#      core with a busy loop on that core, gives the same data files and
#      observations (SHA-256 of every file).
# Usage: bench/sim_day.sh [BUILD]     (BUILD: a built tree, default build/release;
#                                     as root: the launcher needs it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
launcher=$build/sim/tarvik-sim
tool=$build/tools/tarvik-data
for f in "$launcher" "$tool"; do
    [ -x "$f" ] || { echo "$f is missing: cmake --preset ${build#build/} && cmake --build --preset ${build#build/}" >&2; exit 2; }
done
work=$(mktemp -d /tmp/tarvik-day.XXXXXX)
busy=
trap '[ -n "$busy" ] && kill "$busy" 2>/dev/null; rm -rf "$work"' EXIT

# Noon of the last day of February to noon of the first of March: a day
# change, a month change with its new directory, 24 hourly files.
day=(--sim-time --summary --frames 86400 --start "2024-02-29 12:00:00"
     --conf packaging/tarvik.conf --wave 1:noise:5000000:1 --wave 2:sine:3000000:17)

run() { # run NAME [PREFIX...]: the day into $work/NAME, wall seconds in NAME/wall
    local name=$1
    shift
    mkdir -p "$work/$name"
    local t0 t1
    t0=$(date +%s.%N)
    "$@" "$launcher" "${day[@]}" --data "$work/$name/data" --out "$work/$name/out" \
        >"$work/$name.summary" 2>"$work/$name.stderr"
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", b - a }' >"$work/$name.wall"
    # The summary, but for where this run's folders are, is compared too.
    sed "s|$work/$name/|RUN/|g" "$work/$name.summary" >"$work/$name/summary"
}

hashes() { # hashes DIR: one line per file, path relative to DIR
    (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
}

echo "== a simulated day, $build, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
run free
sed 's/^/  /' "$work/free.summary"
echo "  wall time: $(cat "$work/free.wall") s (goal: under 180 s; aim: 60 s)"
if [ -s "$work/free.stderr" ]; then
    sed 's/^/  launcher: /' "$work/free.stderr"
fi
if "$tool" check --quiet "$work/free/data" >"$work/check" 2>&1; then
    echo "  tarvik-data check: clean ($(tail -1 "$work/check"))"
else
    echo "  tarvik-data check: PROBLEMS"
    sed 's/^/    /' "$work/check"
fi

echo
echo "== the same day pinned to core 0, with a busy loop on core 0"
taskset -c 0 sh -c 'while :; do :; done' &
busy=$!
run pinned taskset -c 0
kill "$busy"
busy=
echo "  wall time: $(cat "$work/pinned.wall") s"
hashes "$work/free" >"$work/free.sha256"
hashes "$work/pinned" >"$work/pinned.sha256"
files=$(wc -l <"$work/free.sha256")
if diff "$work/free.sha256" "$work/pinned.sha256" >"$work/diff"; then
    echo "  identical: each of the $files files (data, observations, summary) has the same SHA-256"
else
    echo "  DIFFERENT:"
    sed 's/^/    /' "$work/diff"
    exit 1
fi

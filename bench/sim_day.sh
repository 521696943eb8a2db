#!/usr/bin/env bash
# A simulated day of the daemon at the board's own cadence (86,400 frames at
# one a second, the recorder's 10 ms steps, the display's 100 ms polls, the
# new month's 3-second wait at midnight), measured on this machine:
#   1. the wall time of the day as the simulator places the daemon, with the
#      load average beside it (goal: under 30 s, whatever the load);
#   2. that nothing was lost (the launcher's summary) and that
#      `tarvik-data check` finds the files clean;
#   3. the same day on two cores shared with a build loop (a busy loop on
#      each), and that it repeats byte for byte: the same data files and
#      observations (SHA-256 of every file).
# Usage: bench/sim_day.sh [BUILD]     (BUILD: a built tree, default build/release;
#                                     as root: the launcher needs it)
# SIM_DAY_CORES=A,B picks the two cores of 3. (default: the last two allowed).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
launcher=$build/sim/tarvik-sim
tool=$build/tools/tarvik-data
for f in "$launcher" "$tool"; do
    [ -x "$f" ] || { echo "$f is missing: cmake --preset ${build#build/} && cmake --build --preset ${build#build/}" >&2; exit 2; }
done
work=$(mktemp -d /tmp/tarvik-day.XXXXXX)
busy=()
stop_busy() {
    for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${busy[@]}"; do wait "$p" 2>/dev/null || true; done
    busy=()
}
trap 'stop_busy; rm -rf "$work"' EXIT

# Noon of the last day of February to noon of the first of March: a day
# change, a month change with its new directory, 24 hourly files.
day=(--sim-time --summary --frames 86400 --start "2024-02-29 12:00:00"
     --conf packaging/tarvik.conf --wave 1:noise:5000000:1 --wave 2:sine:3000000:17)

load() { cut -d' ' -f1-3 /proc/loadavg; }

run() { # run NAME [PREFIX...]: the day into $work/NAME, wall seconds in NAME.wall
    local name=$1
    shift
    mkdir -p "$work/$name"
    local t0 t1
    load >"$work/$name.load0"
    t0=$(date +%s.%N)
    "$@" "$launcher" "${day[@]}" --data "$work/$name/data" --out "$work/$name/out" \
        >"$work/$name.summary" 2>"$work/$name.stderr"
    t1=$(date +%s.%N)
    load >"$work/$name.load1"
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", b - a }' >"$work/$name.wall"
    # The summary, but for where this run's folders are, is compared too.
    sed "s|$work/$name/|RUN/|g" "$work/$name.summary" >"$work/$name/summary"
}

said() { # said NAME: the wall time and the load averages around it
    echo "  wall time: $(cat "$work/$1.wall") s ($(awk '{ printf "%.0fx", 86400 / $1 }' "$work/$1.wall") real time)," \
         "load average $(cat "$work/$1.load0") before, $(cat "$work/$1.load1") after"
}

hashes() { # hashes DIR: one line per file, path relative to DIR
    (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
}

echo "== a simulated day, $build, $(nproc) cores"
run free
sed 's/^/  /' "$work/free.summary"
said free
echo "  goal: under 30 s"
if [ -s "$work/free.stderr" ]; then
    sed 's/^/  launcher: /' "$work/free.stderr"
fi
if "$tool" check --quiet "$work/free/data" >"$work/check" 2>&1; then
    echo "  tarvik-data check: clean ($(tail -1 "$work/check"))"
else
    echo "  tarvik-data check: PROBLEMS"
    sed 's/^/    /' "$work/check"
fi

cores=${SIM_DAY_CORES:-$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); ++c) print c }' | tail -2 | paste -sd,)}
echo
echo "== the same day on cores $cores, each shared with a busy loop (a build's load)"
for c in ${cores//,/ }; do
    taskset -c "$c" nice -n 0 sh -c 'while :; do :; done' &
    busy+=($!)
done
run shared taskset -c "$cores"
stop_busy
said shared
hashes "$work/free" >"$work/free.sha256"
hashes "$work/shared" >"$work/shared.sha256"
files=$(wc -l <"$work/free.sha256")
if diff "$work/free.sha256" "$work/shared.sha256" >"$work/diff"; then
    echo "  identical: each of the $files files (data, observations, summary) has the same SHA-256"
else
    echo "  DIFFERENT:"
    sed 's/^/    /' "$work/diff"
    exit 1
fi

#!/usr/bin/env bash
# How soon a live record reaches a SeedLink client: for every data record,
# from the board's time of its last sample to its arrival at slinktool (the
# field's own client, built into build/peers), against the goals: 95 % of
# the records within 1.5 s, every one within 2.5 s.
#   natively: the recorder through the simulator at one frame a second in
#     real time (the board's time the wall clock's, each frame arriving as
#     its second begins), tarvik-seedlink reading its live tap;
#   --board: the packages on the board test bed's booted guest
#     (scripts/test-board --perf N), slinktool on this machine through the
#     forwarded port, the guest's clock set from this machine's.
# Usage: bench/live_delay.sh [--minutes N] [--no-tap] [--board [--debian 12|13]]
#   --minutes N  how long to measure (default 10)
#   --no-tap     natively, the server on the high files alone (as before the
#                tap), for comparison
# Needs root (the simulator's private mount namespace). Builds what it needs
# in build/dev (TARVIK_HOST_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
host=${TARVIK_HOST_BUILD:-build/dev}
minutes=10
tap=true
board=false
release=12
while [ $# -gt 0 ]; do
    case $1 in
    --minutes) minutes=${2:?}; shift 2 ;;
    --no-tap) tap=false; shift ;;
    --board) board=true; shift ;;
    --debian) release=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: bench/live_delay.sh [--minutes N] [--no-tap] [--board [--debian 12|13]]" >&2; exit 2 ;;
    esac
done
case $minutes in ''|*[!0-9]*) echo "--minutes takes a whole number" >&2; exit 2 ;; esac

if $board; then
    # The guest's perf boot runs slinktool from here while it records at one
    # frame a second, and prints the same figures.
    exec scripts/test-board --debian "$release" --scenarios install --perf "$minutes"
fi

[ -f "$host/CMakeCache.txt" ] || cmake --preset dev >/dev/null
cmake --build "$host" -j "$(nproc)" --target tarvik tarvik-sim tarvik-seedlink >/dev/null
slinktool=$top/build/peers/bin/slinktool
if [ ! -x "$slinktool" ]; then
    ctest --test-dir "$host" -R '^sl_peers_setup$' >/dev/null || true
fi
[ -x "$slinktool" ] || { echo "live_delay: no slinktool in build/peers (see cmake/peers.cmake)" >&2; exit 1; }

work=$(mktemp -d /tmp/tarvik-live.XXXXXX)
pids=()
finish() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap finish EXIT
port=$(( 20000 + RANDOM % 20000 ))
while ss -Htln "sport = :$port" | grep -q .; do port=$(( 20000 + RANDOM % 20000 )); done
secs=$((minutes * 60))

"$host/sim/tarvik-sim" --data "$work/data" --out "$work/out" --rate 1 --seconds $((secs + 90)) \
    >"$work/sim.log" 2>&1 &
pids+=($!)
tap_opt=""
$tap && tap_opt=$work/out/run-tarvik/tap
"$host/seedlink/tarvik-seedlink" --config "" --data "$work/data" --state "$work/state" --tap "$tap_opt" \
    --listen "127.0.0.1:$port" --no-web >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
    ss -Htln "sport = :$port" | grep -q . && break
    sleep 0.1
done
# The first records of a run come from the files: the server takes the tap
# up once the recorder's first batch has met it. The measurement begins
# after that, with the records that begin after it.
sleep 30
echo "live delay: $minutes min, the recorder through the simulator at one frame a second," \
    "tarvik-seedlink $($tap && echo "with its live tap" || echo "on the high files alone")," \
    "slinktool $("$slinktool" -V 2>&1 | head -n 1 | awk '{print $NF}') on every data stream"
python3 bench/sl_delay.py "$slinktool" "127.0.0.1:$port" "$secs"

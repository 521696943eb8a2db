#!/usr/bin/env bash
# Whole-daemon figures for the board, measured on this machine:
#   1. the stripped size of the armhf daemon (goal: under 200 KB);
#   2. its resident memory after a minute of recording under qemu-arm,
#      through the simulator (goal: under 3 MB);
#   3. its CPU time per hour of records, natively (goal: under 1 s).
# Usage: bench/board_measure.sh        (about two minutes; builds what it needs)
# Environment: TARVIK_HOST_BUILD as for scripts/test-armhf (default build/dev).
#
# How the figures are taken:
# - Memory. qemu-arm keeps the whole 32-bit address space of the daemon in
#   one reserved window of its own; the daemon's resident memory is the sum of
#   the Rss of the mappings inside that window (qemu's own code, heap and
#   translation cache lie outside it). The window's base is read from qemu's
#   page log (-d page). Read after 60 s at the board's rate of one frame a
#   second, and again after 60 s at 20 frames a second, when the ring of 300
#   records has been filled and reused (the steady state of a long run).
# - CPU. The native daemon through the simulator: 3600 frames (an hour of
#   records) at 200 frames a second, and 60 s at one frame a second (which
#   adds the polling of the recorder and the display for the real length of
#   an hour). utime + stime of the daemon process (all its threads) from
#   /proc, read until it exits.
# Both are upper bounds: the simulator runs inside the daemon's process (it
# is a preload library), so its frame synthesis, LCD model and observation
# files count as the daemon's.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
host=${TARVIK_HOST_BUILD:-build/dev}

scripts/test-armhf --build-only >/dev/null

launcher=$top/$host/sim/tarvik-sim
qemu=$(command -v qemu-arm)
# the target's loader and libraries for qemu-arm -L, as cmake/armhf.cmake chooses
sysroot=/usr/arm-linux-gnueabihf
[ -e /lib/ld-linux-armhf.so.3 ] && sysroot=/
arm_daemon=$top/build/armhf/src/tarvik
e2e_root=$top/build/armhf/e2e-root
work=$(mktemp -d /tmp/tarvik-measure.XXXXXX)
trap 'rm -rf "$work"' EXIT
hz=$(getconf CLK_TCK)

echo "daemon sources present: $(cd src && ls ./*.cpp | sed 's|^\./||' | tr '\n' ' ')"

# 1. Size.
arm-linux-gnueabihf-strip -o "$work/tarvik.stripped" "$arm_daemon"
size=$(stat -c %s "$work/tarvik.stripped")
echo
echo "== size of the stripped armhf daemon (build/armhf, $(grep -m1 CMAKE_BUILD_TYPE: build/armhf/CMakeCache.txt | cut -d= -f2))"
awk -v b="$size" 'BEGIN { printf "  %d bytes (%.1f KB); goal < 200 KB\n", b, b / 1024 }'
arm-linux-gnueabihf-size "$work/tarvik.stripped" | sed 's/^/  /'
pkg=build/h-pkg-armhf/tarvik_*_armhf.deb
if compgen -G "$pkg" >/dev/null; then
    mkdir -p "$work/pkg"
    dpkg-deb -x $pkg "$work/pkg"
    echo "  packaged (hardening flags, scripts/package): $(stat -c %s "$work/pkg/usr/sbin/tarvik") bytes"
fi

child_of() { # the launcher's child: the daemon (under qemu-arm, qemu's process)
    local c
    for _ in $(seq 1 200); do
        c=$(cat /proc/"$1"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -m1 . || true)
        [ -n "$c" ] && { echo "$c"; return 0; }
        sleep 0.05
    done
    return 1
}

guest_rss() { # guest_rss PID QEMU_LOG: kB resident inside the guest's window, and the breakdown
    python3 - "$1" "$2" <<'EOF'
import re, sys
pid, log = sys.argv[1], sys.argv[2]
base = None
for line in open(log):
    m = re.match(r'guest_base\s+(0x[0-9a-f]+)', line)
    if m:
        base = int(m.group(1), 16)
if base is None:
    sys.exit("no guest_base in the qemu log")
top = base + (1 << 32)
total = 0
parts = {}
inside = False
name = ''
for line in open(f'/proc/{pid}/smaps'):
    m = re.match(r'^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$', line)
    if m:
        s, e = int(m.group(1), 16), int(m.group(2), 16)
        inside = s >= base and e <= top
        name = m.group(3).rsplit('/', 1)[-1] or '[anonymous]'
        continue
    if inside and line.startswith('Rss:'):
        kb = int(line.split()[1])
        total += kb
        parts[name] = parts.get(name, 0) + kb
print(total)
for k, v in sorted(parts.items(), key=lambda kv: -kv[1]):
    if v:
        print(f'    {v:6d} kB  {k}')
EOF
}

mem_run() { # mem_run NAME RATE: resident memory of the armhf daemon after 60 s
    local dir=$work/$1 rate=$2
    mkdir -p "$dir"
    "$launcher" --daemon "$qemu" --lib "$e2e_root/\$LIB/libtarvik-sim.so" --data "$dir/data" \
        --out "$dir/out" --rate "$rate" --seconds 64 \
        -- -L "$sysroot" -d page -D "$dir/qemu.log" "$arm_daemon" >/dev/null &
    local lpid=$!
    local qpid
    qpid=$(child_of "$lpid")
    sleep 60
    guest_rss "$qpid" "$dir/qemu.log" >"$dir/rss"
    grep VmRSS /proc/"$qpid"/status | awk '{print $2}' >"$dir/vmrss"
    wait "$lpid" || true
}

cpu_run() { # cpu_run NAME LAUNCHER-OPTION...: CPU time of the native daemon
    # Written to NAME/cpu: nanoseconds on the CPU of all its threads
    # (schedstat), then utime + stime in clock ticks, the last values read
    # before it exited.
    local dir=$work/$1
    shift
    mkdir -p "$dir"
    "$launcher" --daemon "$top/$host/src/tarvik" --data "$dir/data" --out "$dir/out" "$@" >/dev/null &
    local lpid=$!
    local pid
    pid=$(child_of "$lpid")
    # The largest values seen: the threads' counters vanish with them as the
    # process ends.
    local ns=0 ticks=0 t
    while t=$( (cat /proc/"$pid"/task/*/schedstat | awk '{ns += $1} END {printf "%d", ns}'
                awk '{printf " %d\n", $14 + $15}' /proc/"$pid"/stat) 2>/dev/null) &&
          [ "$(wc -w <<<"$t")" -eq 2 ]; do
        set -- $t
        [ "$1" -gt "$ns" ] && ns=$1
        [ "$2" -gt "$ticks" ] && ticks=$2
        sleep 0.1
    done
    wait "$lpid" || true
    echo "$ns $ticks" >"$dir/cpu"
}

echo
echo "== running: armhf under qemu-arm at 1 and 20 frames/s, native at 1 frame/s (60 s each, in parallel)"
mem_run mem1 1 &
m1=$!
mem_run mem20 20 &
m20=$!
cpu_run cpu1 --rate 1 --seconds 60 &
c1=$!
wait $m1 $m20 $c1
echo "== running: native, 3600 frames at 200 frames/s"
cpu_run cpu3600 --rate 200 --frames 3600 --grace 2

echo
echo "== resident memory of the armhf daemon under qemu-arm (goal < 3 MB)"
for r in mem1:1 mem20:20; do
    n=${r%%:*}
    rate=${r##*:}
    kb=$(head -n 1 "$work/$n/rss")
    awk -v r="$rate" -v k="$kb" -v q="$(cat "$work/$n/vmrss")" 'BEGIN {
        printf "  after 60 s at %2s frame(s)/s: %d kB (%.2f MB); qemu process as a whole: %s kB\n", r, k, k / 1024, q }'
    tail -n +2 "$work/$n/rss"
done

echo
echo "== CPU time of the native daemon (goal < 1 s per hour of records)"
fetched=$(awk '$1 == "fetched" {print $2}' "$work/cpu3600/out/frames.txt")
read -r fast_ns fast_ticks <"$work/cpu3600/cpu"
awk -v ns="$fast_ns" -v t="$fast_ticks" -v hz="$hz" -v f="$fetched" 'BEGIN {
    printf "  3600 frames at 200/s: %.3f s on the CPU (%.2f s user+sys in ticks; %s frames fetched)\n", ns / 1e9, t / hz, f }'
read -r slow_ns slow_ticks <"$work/cpu1/cpu"
awk -v ns="$slow_ns" -v t="$slow_ticks" -v hz="$hz" 'BEGIN {
    printf "  60 s at 1/s: %.3f s on the CPU (%.2f s in ticks), so %.2f s per hour at the board\47s rate\n", ns / 1e9, t / hz, ns / 1e9 * 60 }'

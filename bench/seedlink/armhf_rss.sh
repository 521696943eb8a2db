#!/usr/bin/env bash
# Resident memory of the board's build of tarvik-seedlink under qemu-arm
# with 10 clients following a live stream.
#   bench/seedlink/armhf_rss.sh [ARMHF_BUILD] [HOST_BUILD]
# (defaults build/h-pkg-armhf, the server of the board's package, which
# scripts/package builds, and build/release; the host build provides the
# fixture writer). Prints VmRSS and VmHWM of the qemu-arm process, which
# include the emulator's own memory, and of the native server for comparison.
set -euo pipefail
cd "$(dirname "$0")/../.."
arm=${1:-build/h-pkg-armhf}/seedlink/tarvik-seedlink
host=${2:-build/release}
gen=$host/tests/tools/tools_fixture_gen
native=$host/seedlink/tarvik-seedlink
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

"$gen" "$work/src" 2024 05 01 50 1
src=$work/src/2024/05/2024050100.high
rec=914 # bytes of a 50 Hz high record

measure() { # NAME PORT COMMAND...
    local name=$1 port=$2
    shift 2
    rm -rf "$work/data" "$work/state"
    mkdir -p "$work/data/2024/05"
    head -c $((rec * 10)) "$src" > "$work/data/2024/05/2024050100.high"
    "$@" --data "$work/data" --state "$work/state" --listen "127.0.0.1:$port" 2> "$work/$name.log" &
    local pid=$!
    for _ in $(seq 100); do grep -q "on port" "$work/$name.log" && break; sleep 0.1; done
    local readers=()
    for i in $(seq 10); do
        ( exec 3<>"/dev/tcp/127.0.0.1/$port"; printf 'DATA\r\n' >&3; cat <&3 > /dev/null ) &
        readers+=($!)
    done
    # Ten minutes of data in the recorder's batches of ten records.
    for s in $(seq 10 10 600); do
        dd if="$src" bs=$rec skip=$s count=10 status=none >> "$work/data/2024/05/2024050100.high"
        sleep 0.05
    done
    sleep 2
    echo "$name: $(grep -E 'VmRSS|VmHWM' /proc/$pid/status | tr -s ' \n' ' ')"
    kill "${readers[@]}" 2>/dev/null || true
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}

measure armhf-qemu 18771 qemu-arm -L /usr/arm-linux-gnueabihf "$arm"
[ -x "$native" ] && measure native 18772 "$native"

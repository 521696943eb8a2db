# What recording costs the board: the guest at rest (no daemon, no device
# server) for PERF_MINUTES, then the daemon recording at one frame a second
# for as long. Per process: CPU time (user and system, from /proc/PID/stat)
# scaled to an hour, and memory (VmRSS at the end, VmHWM). The guest's whole
# CPU use from /proc/stat. Under TCG these are the emulated processor's
# seconds, not a real board's. While it records, the host runs a SeedLink
# client (io/ready) that measures how soon each record reaches it.
. /io/guest/lib.sh
. /io/env
. /io/guest/scenarios.sh
min=${PERF_MINUTES:-10}
secs=$((min * 60))
hz=$(getconf CLK_TCK)
busy() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9, $5 + $6}' /proc/stat; } # busy, idle ticks
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
mem() { awk '/^VmRSS|^VmHWM/ {printf "%s %s kB ", $1, $2}' "/proc/$1/status"; }
per_hour() { awk -v t="$1" -v hz="$hz" -v s="$secs" 'BEGIN {printf "%.2f", t / hz * 3600 / s}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b ? a / b : 0}'; }
pct() { awk -v b="$1" -v i="$2" 'BEGIN {printf "%.2f", 100 * b / (b + i)}'; }

# the guest at rest, after the boot has settled
wait_for 120 status_is RECORDING
b=$(board_now)
systemctl stop tarvik tarvik-board
sleep 60
read -r b0 i0 < <(busy)
sleep "$secs"
read -r b1 i1 < <(busy)
idle_busy=$((b1 - b0))
echo "perf: idle guest (tarvik and tarvik-board stopped, tarvik-seedlink idle): $(pct "$idle_busy" $((i1 - i0))) % busy over $min min, $(per_hour "$idle_busy") s of CPU per hour"

# recording at one frame a second
# (the board's time going on after the records of the boot)
sed -i -E "s|--rate [0-9]+|--rate 1|; s|--start @[0-9]+|--start @$((${b:-$(date +%s)} + secs + 120))|" \
    /etc/systemd/system/tarvik-board.service
systemctl daemon-reload
systemctl start tarvik-board tarvik
check "perf: tarvik RECORDING at one frame a second" recording_within 120
sleep 60
touch /io/ready
daemon=$(prop tarvik MainPID)
board=$(prop tarvik-board MainPID)
seedlink=$(prop tarvik-seedlink MainPID)
lines0=$(sec_lines)
d0=$(ticks "$daemon")
t0=$(ticks "$board")
s0=$(ticks "$seedlink")
read -r b0 i0 < <(busy)
sleep "$secs"
read -r b1 i1 < <(busy)
d1=$(ticks "$daemon")
t1=$(ticks "$board")
s1=$(ticks "$seedlink")
lines1=$(sec_lines)
rec_busy=$((b1 - b0))
daemon_cpu=$(per_hour $((d1 - d0)))
idle_cpu=$(per_hour "$idle_busy")
echo "perf: guest while recording: $(pct "$rec_busy" $((i1 - i0))) % busy, $(per_hour "$rec_busy") s of CPU per hour ($(ratio "$rec_busy" "$idle_busy")x the idle guest)"
echo "perf: tarvik: $daemon_cpu s of CPU per hour ($(ratio "$daemon_cpu" "$idle_cpu")x the idle guest's), $(mem "$daemon")"
echo "perf: tarvik-board: $(per_hour $((t1 - t0))) s of CPU per hour, $(mem "$board")"
echo "perf: tarvik-seedlink: $(per_hour $((s1 - s0))) s of CPU per hour, $(mem "$seedlink")"
throughout() {
    echo "sec lines $lines0 -> $lines1 over $secs s; tarvik pid $daemon -> $(prop tarvik MainPID)"
    [ "$(prop tarvik MainPID)" = "$daemon" ] && [ $((lines1 - lines0)) -ge $((secs - 5)) ]
}
check "perf: the daemon recorded every second of the measurement, without a restart" throughout
board_start_later
finish

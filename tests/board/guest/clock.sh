# The host's clock as the guest sees it: the host answers a connection to
# 10.0.2.100:37 (qemu's guestfwd) with its time, "SECONDS.NANOSECONDS". Bash's
# $EPOCHREALTIME is read around it without starting a process, so the round
# trip bounds the error.
HOST_TIME_ADDR=10.0.2.100
HOST_TIME_PORT=37
us_of() { local t=${1/./}; echo $((10#$t)); } # "S.UUUUUU" to microseconds
host_offset_once() { # prints OFFSET-US RTT-US: the host's clock minus the guest's
    local t1 t2 h
    t1=$EPOCHREALTIME
    exec 3<>"/dev/tcp/$HOST_TIME_ADDR/$HOST_TIME_PORT" || return 1
    read -r h <&3 || { exec 3<&-; return 1; }
    t2=$EPOCHREALTIME
    exec 3<&-
    case $h in [0-9]*.[0-9][0-9][0-9][0-9][0-9][0-9]*) ;; *) return 1 ;; esac
    h=${h%"${h#*.??????}"} # microseconds
    local a b c
    a=$(us_of "$t1") b=$(us_of "$t2") c=$(us_of "$h")
    echo "$((c - (a + b) / 2)) $((b - a))"
}
host_offset() { # host_offset [TRIES]: the offset of the try with the shortest round trip
    local n=${1:-5} best= off rtt
    while [ "$n" -gt 0 ]; do
        n=$((n - 1))
        read -r off rtt < <(host_offset_once) || continue
        [ -n "$off" ] || continue
        if [ -z "$best" ] || [ "$rtt" -lt "${best#* }" ]; then best="$off $rtt"; fi
    done
    [ -n "$best" ] && echo "$best"
}
fmt_us() { # microseconds as signed seconds with three decimals
    local v=$1 s=
    [ "$v" -lt 0 ] && { s=-; v=$((-v)); }
    printf '%s%d.%03d' "$s" $((v / 1000000)) $(((v % 1000000) / 1000))
}
# Steps the guest's clock to the host's. `date -s` starts a process, which
# takes a while under emulation: the second step adds the lag the first one
# left.
clock_from_host() {
    local off rtt lag=0 round
    for round in 1 2; do
        read -r off rtt < <(host_offset) || { echo "clock: no answer from the host's time at $HOST_TIME_ADDR:$HOST_TIME_PORT"; return 1; }
        [ "$round" = 2 ] && lag=$off
        local now; now=$(( $(us_of "$EPOCHREALTIME") + off + lag ))
        date -u -s "@$((now / 1000000)).$(printf %06d $((now % 1000000)))" >/dev/null || return 1
    done
    read -r off rtt < <(host_offset) || return 1
    echo "clock: set from the host's; now $(fmt_us "$off") s behind it (round trip $(fmt_us "$rtt") s)"
}

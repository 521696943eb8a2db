# Before the device server starts (its ExecStartPre): the guest's network
# for the host's time service, and the guest's clock set from the host's, so
# that the board's time, taken from the guest's clock as its frames begin,
# is the host's (the board's GPS).
. /io/guest/clock.sh
# Early in the boot eth0 may not be there yet, or its link not up ("Cannot
# find device", "Network is unreachable"): tried again for a while, until
# the host's time answers, before the clock is set from it.
for _ in $(seq 60); do
    ip link set eth0 up 2>/dev/null && ip addr replace 10.0.2.15/24 dev eth0 2>/dev/null &&
        host_offset 1 >/dev/null 2>&1 && break
    sleep 0.5
done
clock_from_host

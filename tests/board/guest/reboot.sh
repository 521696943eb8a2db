# Second boot: what the packages start at boot, with the device server (when
# there is one) started before the daemon. With the board: the watchdog and
# the clock.
. /io/guest/lib.sh
. /io/env
. /io/guest/scenarios.sh
for u in tarvik-prune.timer tarvik-seedlink.service; do
    active() { wait_for 30 systemctl is-active "$1"; systemctl is-active "$1"; }
    check "$u started at boot" active "$u"
done
# The host reaches tarvik-seedlink through its forwarded port meanwhile; its
# client asks for `tarvik-data dump` of the high files to compare with what
# it received (io/dump-request, answered by io/files.csv and io/dump-done).
net_up || bad "eth0 up at 10.0.2.15"
touch /io/ready
end=$(( $(uptime_s) + 420 ))
while [ ! -e /io/host-done ]; do
    if [ -e /io/dump-request ]; then
        rm -f /io/dump-request
        find /home/data -name '*.high' | sort | xargs -r tarvik-data dump --csv --long >/io/files.csv 2>/io/files.err
        touch /io/dump-done
    fi
    if [ "$(uptime_s)" -ge "$end" ]; then
        bad "the host's checks ended within 420 s"
        break
    fi
    sleep 1
done
if ! have_board; then
    echo "(no tarvik-board: the daemon's run at boot, the watchdog and the clock not checked)"
    finish
    exit 0
fi
check "tarvik started at boot: StatusText RECORDING" recording_within 90
# The same units on a card mounted at /home/data: nothing changes.
on_card() {
    findmnt -no SOURCE,TARGET,FSTYPE /home/data
    local u rc=0
    for u in tarvik tarvik-seedlink; do
        echo "$u: $(prop "$u" ActiveState), NRestarts $(prop "$u" NRestarts)"
        [ "$(prop "$u" NRestarts)" = 0 ] || rc=1
    done
    wait_for 30 sh -c 'find /home/data -name "*.high" -mmin -1 | grep -q .' || { echo "no high file written within 30 s"; rc=1; }
    find /home/data -name '*.high' -mmin -1
    [ "$(findmnt -no SOURCE /home/data)" = /dev/vdb ] || rc=1
    return $rc
}
check "with the data card mounted at /home/data: both started at boot without a restart, records on the card" on_card
ready_at() { # the daemon's READY=1, in seconds since the kernel started
    local us; us=$(prop tarvik ActiveEnterTimestampMonotonic)
    printf 'boot to READY=1: %d.%03d s (kernel start to tarvik active)\n' $((us / 1000000)) $(( (us / 1000) % 1000 ))
    [ "$us" -gt 0 ]
}
check "tarvik's READY=1 after boot" ready_at
check "watchdog: a frozen daemon is killed and restarted, the journal says why, recording goes on" scenario_watchdog
check "clock: set from the board's time, at the record whose second is 10" scenario_clock
finish

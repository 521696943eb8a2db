# Second boot: what the packages start at boot, with the device server (when
# there is one) started before the daemon. With the board: the watchdog and
# the clock.
. /io/guest/lib.sh
. /io/env
for u in tarvik-prune.timer tarvik-seedlink.service; do
    active() { wait_for 30 systemctl is-active "$1"; systemctl is-active "$1"; }
    check "$u started at boot" active "$u"
done
# The host reaches tarvik-seedlink through its forwarded port meanwhile.
net_up || bad "eth0 up at 10.0.2.15"
touch /io/ready
wait_for 120 test -e /io/host-done || bad "the host's checks ended within 120 s"
if ! have_board; then
    echo "(no tarvik-board: the daemon's run at boot, the watchdog and the clock not checked)"
    finish
    exit 0
fi
recording() { wait_for 90 status_is RECORDING; prop tarvik StatusText; status_is RECORDING; }
check "tarvik started at boot: StatusText RECORDING" recording
ready_at() { # the daemon's READY=1, in seconds since the kernel started
    local us; us=$(prop tarvik ActiveEnterTimestampMonotonic)
    echo "boot to READY=1: $((us / 1000000)).$(( (us / 1000) % 1000 )) s (kernel start to tarvik active)"
    [ "$us" -gt 0 ]
}
check "tarvik's READY=1 after boot" ready_at
# The watchdog: the daemon frozen, systemd kills it within WatchdogSec and
# starts it again after RestartSec.
watchdog() {
    local pid n0 t0 t1
    pid=$(prop tarvik MainPID)
    n0=$(prop tarvik NRestarts)
    t0=$(date +%s)
    kill -STOP "$pid"
    wait_for 60 sh -c "[ \"\$(systemctl show -p NRestarts --value tarvik)\" -gt $n0 ]" || return 1
    wait_for 60 sh -c 'systemctl show -p StatusText --value tarvik | grep -q ^RECORDING' || return 1
    t1=$(date +%s)
    echo "frozen pid $pid at $t0, RECORDING again at $t1 ($((t1 - t0)) s; WatchdogSec 30 + RestartSec 5 + start)"
    journalctl -b -u tarvik --no-pager --since "@$t0" | grep -iE 'watchdog|restart' | head -n 5
    journalctl -b -u tarvik --no-pager --since "@$t0" | grep -qi 'watchdog timeout'
}
check "watchdog: a frozen daemon is killed and restarted, the journal says why" watchdog
finish

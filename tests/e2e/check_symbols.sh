#!/bin/sh
# Fails when the daemon imports a function the simulator has to serve and
# the preload library does not define it. Usage: check_symbols.sh NM DAEMON LIB
set -eu
nm_tool=$1
daemon=$2
lib=$3

# What the simulator serves (or, for the wait calls other than select,
# would have to serve for frames to arrive on time).
served='open open64 __open_2 __open64_2 openat openat64 __openat_2 __openat64_2
ioctl __ioctl_time64 select __select64 write close
clock_settime __clock_settime64 settimeofday __settimeofday64 stime
syslog vsyslog __syslog_chk __vsyslog_chk
poll __poll_chk ppoll __ppoll64 pselect __pselect64 epoll_wait epoll_pwait
clock_adjtime __clock_adjtime64 adjtimex ntp_adjtime'

imports=$("$nm_tool" -D --undefined-only "$daemon" | awk '{print $NF}' | sed 's/@.*//')
defined=$("$nm_tool" -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//')

# A daemon built with a sanitizer that links its runtime statically defines
# these functions itself (its interceptors); what it really calls is hidden.
if "$nm_tool" -D --defined-only "$daemon" | awk '{print $NF}' | grep -qx -e open -e ioctl -e __tsan_init -e __asan_init; then
    echo "the daemon defines the intercepted functions itself (sanitizer runtime): nothing to compare"
    exit 77
fi

missing=0
checked=0
for s in $served; do
    if printf '%s\n' "$imports" | grep -qx "$s"; then
        checked=$((checked + 1))
        if printf '%s\n' "$defined" | grep -qx "$s"; then
            echo "served: $s"
        else
            echo "NOT SERVED by $(basename "$lib"): $s (imported by $(basename "$daemon"))"
            missing=$((missing + 1))
        fi
    fi
done
if [ "$checked" -eq 0 ]; then
    echo "the daemon imports none of the functions the simulator serves: cannot check"
    exit 1
fi
[ "$missing" -eq 0 ]

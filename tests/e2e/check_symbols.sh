#!/bin/sh
# Fails when the daemon imports a function the simulator has to serve and
# the preload library does not define it. Usage: check_symbols.sh NM DAEMON LIB
set -eu
nm_tool=$1
daemon=$2
lib=$3

# What the simulator serves: the devices, the clock settings and syslog;
# under simulated time every clock read, sleep, wait with a timeout, wait
# for another thread or a signal, thread and process start (a call that
# waits outside the simulated clock would hold up every thread). The last
# lines name calls it does not serve yet: a daemon importing one of them
# fails here until it does.
served='open open64 __open_2 __open64_2 openat openat64 __openat_2 __openat64_2
ioctl __ioctl_time64 select __select64 write close send sendto sendmsg
clock_settime __clock_settime64 settimeofday __settimeofday64 stime
syslog vsyslog __syslog_chk __vsyslog_chk
clock_gettime __clock_gettime64 gettimeofday __gettimeofday64 time __time64
nanosleep __nanosleep64 clock_nanosleep __clock_nanosleep_time64 usleep sleep
poll __poll_chk ppoll __ppoll64 __ppoll_chk __ppoll64_chk pselect __pselect64
pthread_create pthread_exit pthread_join sched_yield syscall
pthread_cond_init pthread_cond_wait pthread_cond_timedwait __pthread_cond_timedwait64
pthread_cond_clockwait __pthread_cond_clockwait64 pthread_cond_signal pthread_cond_broadcast
pthread_mutex_lock pthread_mutex_timedlock __pthread_mutex_timedlock64 pthread_mutex_clocklock
__pthread_mutex_clocklock64 sigwait sigwaitinfo sigtimedwait __sigtimedwait64
posix_spawn posix_spawnp system fork
sem_wait sem_timedwait __sem_timedwait64 sem_clockwait __sem_clockwait64 sem_post
epoll_wait epoll_pwait epoll_pwait2 timerfd_settime __timerfd_settime64 timer_settime
__timer_settime64
pthread_timedjoin_np __pthread_timedjoin_np64 pthread_clockjoin_np __pthread_clockjoin_np64
pthread_rwlock_timedrdlock pthread_rwlock_timedwrlock pthread_barrier_wait pause sigsuspend
timespec_get __timespec_get64 clock_adjtime __clock_adjtime64 adjtimex ntp_adjtime'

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

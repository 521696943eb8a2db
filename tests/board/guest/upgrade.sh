# Third boot: an edited /etc/tarvik.conf through the upgrade to N+1, then the
# purge.
. /io/guest/lib.sh
. /io/env
. /io/guest/scenarios.sh
cd /io/next || exit 1
wait_for 30 systemctl is-active tarvik-seedlink
sed -i 's/^freq = 50$/freq = 10/' /etc/tarvik.conf
grep -n '^freq' /etc/tarvik.conf | evidence
old_daemon=$(prop tarvik InvocationID)
if have_board; then
    wait_for 90 status_is RECORDING
    b0=$(board_now)
    t0=$(uptime_s)
fi
old_seedlink=$(prop tarvik-seedlink MainPID)
upgrade() {
    DEBIAN_FRONTEND=noninteractive apt-get install -y "$PWD"/tarvik_*.deb "$PWD"/tarvik-tools_*.deb "$PWD"/tarvik-seedlink_*.deb >/io/apt-upgrade.log 2>&1
    local rc=$?
    grep -E 'Unpacking|Setting up' /io/apt-upgrade.log
    [ $rc -eq 0 ] && ! grep -iE '^(W|E):|warning' /io/apt-upgrade.log
}
check "apt-get install of version N+1 over N" upgrade
versions() { dpkg-query -W tarvik tarvik-tools tarvik-seedlink; ! dpkg-query -W -f '${Version}\n' tarvik tarvik-tools tarvik-seedlink | grep -v '+1$'; }
check "all three at N+1" versions
kept() { grep -n '^freq' /etc/tarvik.conf; grep -qx 'freq = 10' /etc/tarvik.conf && [ ! -e /etc/tarvik.conf.dpkg-new ] && [ ! -e /etc/tarvik.conf.dpkg-old ]; }
check "the edited /etc/tarvik.conf kept" kept
restarted() {
    echo "tarvik invocation $old_daemon -> $(prop tarvik InvocationID); tarvik-seedlink pid $old_seedlink -> $(prop tarvik-seedlink MainPID)"
    [ "$(prop tarvik InvocationID)" != "$old_daemon" ] && [ "$(prop tarvik-seedlink MainPID)" != "$old_seedlink" ] &&
        systemctl is-active tarvik-seedlink tarvik-prune.timer
}
check "the upgrade restarted the services" restarted
if have_board; then
    recording() { wait_for 60 status_is RECORDING; prop tarvik StatusText; journalctl -b -u tarvik --no-pager | grep 'freq=' | tail -n 2; journalctl -b -u tarvik --no-pager | grep -q 'freq=10'; }
    check "the new daemon records with the kept setting" recording
    # Frames the board sent while no daemon read them wait in its driver's
    # buffer: the gap in the files is at most as long as the restart took.
    t1=$(uptime_s)
    no_loss() {
        local worst
        sleep 15
        worst=$(worst_gap_since "$b0")
        echo "the longest gap in the high files since the upgrade began: $worst s; from the upgrade's start to RECORDING again: $((t1 - t0)) s"
        [ -n "$b0" ] && [ "$worst" -le $((t1 - t0)) ]
    }
    check "no record lost beyond the restart" no_loss
fi

# The data as the stopped daemon left them, and a file of the user's.
systemctl stop tarvik
mkdir -p /home/data/keep && echo kept >/home/data/keep/mark
find /home/data -type f | sort | xargs md5sum >/tmp/data.before
purge() {
    DEBIAN_FRONTEND=noninteractive apt-get purge -y tarvik tarvik-tools tarvik-seedlink >/io/apt-purge.log 2>&1
    local rc=$?
    grep -E 'Removing|Purging|warning' /io/apt-purge.log
    [ $rc -eq 0 ] && ! grep -iE '^(W|E):|warning' /io/apt-purge.log
}
check "apt-get purge of the three packages, without a warning" purge
units_gone() {
    systemctl daemon-reload
    ls /usr/lib/systemd/system/tarvik* /etc/systemd/system/*/tarvik* /var/lib/systemd/deb-systemd-helper-*/tarvik* \
        /var/lib/systemd/deb-systemd-helper-enabled/*/tarvik* 2>&1 | grep -v 'No such file'
    systemctl list-unit-files 'tarvik*' --no-legend --no-pager | grep -v tarvik-test | grep -v tarvik-board
    ! ls /usr/lib/systemd/system/tarvik* /etc/systemd/system/*/tarvik.service /etc/systemd/system/*/tarvik-seedlink.service \
        /etc/systemd/system/*/tarvik-prune.timer /var/lib/systemd/deb-systemd-helper-enabled/*/tarvik* >/dev/null 2>&1 &&
        ! systemctl list-unit-files 'tarvik*' --no-legend --no-pager | grep -v -e tarvik-test -e tarvik-board | grep -q .
}
check "units gone, with their enablement" units_gone
stopped() { ! pidof tarvik tarvik-seedlink; }
check "nothing of them runs" stopped
state_gone() {
    ls -d /etc/tarvik.conf* /var/lib/tarvik-seedlink /var/lib/private/tarvik-seedlink 2>&1 | grep -v 'No such'
    getent passwd tarvik-seedlink tarvik
    [ ! -e /etc/tarvik.conf ] && [ ! -e /var/lib/tarvik-seedlink ] && [ ! -e /var/lib/private/tarvik-seedlink ] &&
        ! getent passwd tarvik-seedlink tarvik >/dev/null
}
check "configuration, users and state gone" state_gone
data_kept() { find /home/data -type f | sort | xargs md5sum | diff /tmp/data.before - && echo "$(wc -l </tmp/data.before) files unchanged"; }
check "/home/data untouched" data_kept
finish

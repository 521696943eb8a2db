# First boot of a fresh guest, a stock Debian system with no /home/data and
# no data card mounted: the release's lintian on the packages, their
# installation with apt, where the units land, what runs afterwards and the
# journal of its first start. At the end the data card goes into fstab, with
# the records of the first start moved onto it, for the boots after this one.
. /io/guest/lib.sh
cd /io/debs || exit 1
debs=(tarvik_*.deb tarvik-tools_*.deb tarvik-seedlink_*.deb)
echo "guest: $(. /etc/os-release; echo "$PRETTY_NAME"), kernel $(uname -r), systemd $(systemctl --version | head -n 1 | cut -d' ' -f2), lintian $(lintian --version 2>/dev/null | cut -d' ' -f2)"
release=$(cut -d. -f1 /etc/debian_version)
# One lintian run for the three (its start-up is slow under emulation), as an
# unprivileged user, as lintian wants to be run.
lint() { runuser -u nobody -- env HOME=/tmp lintian --info --fail-on error,warning "${debs[@]}"; }
if command -v lintian >/dev/null; then
    check "lintian of Debian $release on ${debs[*]}: no error, no warning" lint
else
    echo "(no lintian in this guest)"
fi
if have_board; then
    board_devices() { board_unit "$BOARD_OPTS" && ls -l /dev/vorel-ad /dev/i2c-3; }
    check "tarvik-board serves /dev/vorel-ad and /dev/i2c-3" board_devices
fi
stock() {
    cat /etc/fstab
    ls -ld /home /home/data 2>&1
    [ ! -e /home/data ] && ! grep -q /home/data /etc/fstab
}
check "a stock system: no /home/data, nothing mounted there" stock
since=$(date +%s)
install_all() {
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${debs[@]/#/$PWD/}" >/io/apt-install.log 2>&1
    local rc=$?
    tail -n 4 /io/apt-install.log
    [ $rc -eq 0 ] && ! grep -iE '^(W|E):|warning' /io/apt-install.log
}
check "apt-get install ./tarvik_*.deb ./tarvik-tools_*.deb ./tarvik-seedlink_*.deb" install_all
# (Debian 12's systemd looks in /lib/systemd/system first, which on its
# merged /usr is the same directory.)
unit_at() {
    local p; p=$(systemctl show -p FragmentPath --value "$1")
    echo "systemd reads $p = $(readlink -f "$p"); dpkg: $(dpkg -S "/usr/lib/systemd/system/$1")"
    [ "$(readlink -f "$p")" = "/usr/lib/systemd/system/$1" ] && dpkg -S "/usr/lib/systemd/system/$1" >/dev/null
}
for u in tarvik.service tarvik-prune.service tarvik-prune.timer tarvik-seedlink.service; do
    check "$u read from /usr/lib/systemd/system" unit_at "$u"
done
outside_usr() { dpkg -L tarvik tarvik-tools tarvik-seedlink >/tmp/files && ! grep -E '^/(lib|bin|sbin)/' /tmp/files; }
check "no file of the packages under /lib, /bin or /sbin" outside_usr
for u in tarvik.service tarvik-prune.timer tarvik-seedlink.service; do
    check "$u enabled" systemctl is-enabled "$u"
done
timer_waits() { systemctl is-active tarvik-prune.timer && systemctl list-timers --no-pager tarvik-prune.timer | head -n 2; }
check "tarvik-prune.timer waits" timer_waits
seedlink_runs() { wait_for 20 systemctl is-active tarvik-seedlink && ps -o user=,pid=,args= -C tarvik-seedlink; }
check "tarvik-seedlink runs, as a dynamic user" seedlink_runs
if have_board; then
    check "tarvik: StatusText RECORDING" recording_within 90
    records() {
        wait_for 60 sh -c 'find /home/data -name "*.high" | grep -q .'
        ls -ld /home/data
        findmnt -no SOURCE,TARGET -T /home/data
        find /home/data -type f | head
        find /home/data -name "*.high" | grep -q .
    }
    check "records under /home/data, made by the unit on the root file system" records
else
    echo "(no tarvik-board: recording not checked)"
    { systemctl show -p NRestarts -p ExecMainStatus tarvik; journalctl -b -u tarvik --no-pager | tail -n 4; } | evidence
fi
# What a client sees: the server answers on its port inside the guest.
hello() {
    local out
    out=$( { exec 3<>/dev/tcp/127.0.0.1/18000 && printf 'HELLO\r\n' >&3 && timeout 20 head -n 2 <&3; } 2>&1)
    printf '%s\n' "$out"
    grep -q '^SeedLink' <<<"$out"
}
check "tarvik-seedlink serves: HELLO answered on port 18000" hello
# ... and over TLS on port 18500, with the snakeoil certificate that
# ssl-cert made for this host, its key read as the group ssl-cert.
tls_hello() {
    local out
    # s_client's own remarks go apart: the reply's two lines are counted.
    out=$(printf 'HELLO\r\n' | timeout 20 openssl s_client -quiet -connect 127.0.0.1:18500 \
        -CAfile /etc/ssl/certs/ssl-cert-snakeoil.pem -verify_return_error 2>/tmp/s_client.err |
        head -n 2)
    printf '%s\n' "$out"
    sed 's/^/s_client: /' /tmp/s_client.err
    grep -q '^SeedLink' <<<"$out"
}
check "tarvik-seedlink serves: HELLO answered over TLS on port 18500" tls_hello
# Both started once and stayed up: no restart, no failed start.
first_start() {
    local u rc=0
    for u in tarvik tarvik-seedlink; do
        echo "$u: $(prop "$u" ActiveState), NRestarts $(prop "$u" NRestarts), ExecMainStatus $(prop "$u" ExecMainStatus)"
        [ "$(prop "$u" NRestarts)" = 0 ] && [ "$(prop "$u" ActiveState)" = active ] || rc=1
    done
    if journalctl -b --no-pager -u tarvik -u tarvik-seedlink | grep -E 'NAMESPACE|not there|Failed to set up'; then rc=1; fi
    return $rc
}
check "tarvik and tarvik-seedlink started at the first try, without a restart" first_start
# The journal of the first start, for the run's notes.
journalctl --no-pager -o short-precise --since "@$since" -u tarvik -u tarvik-seedlink >/io/first-start.journal
echo "journal of the first start (tarvik, tarvik-seedlink):"
head -n 40 /io/first-start.journal | evidence
# The data card from the next boot on: the records of the first start moved
# onto it, as someone who puts a card into the board would, so that
# tarvik-seedlink's archive index still finds every record it numbered.
card() {
    systemctl stop tarvik tarvik-seedlink || return 1
    mkdir -p /mnt/card && mount /dev/vdb /mnt/card || return 1
    cp -a /home/data/. /mnt/card/ && umount /mnt/card || return 1
    find /home/data -mindepth 1 -delete
    echo '/dev/vdb /home/data ext4 rw,nofail,x-systemd.device-timeout=90s 0 2' >>/etc/fstab
    grep /home/data /etc/fstab
}
check "the data card into fstab, the records moved onto it" card
finish

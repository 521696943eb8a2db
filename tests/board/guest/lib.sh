# Helpers of the guest's steps (sourced by /io/step): checks that print
# "ok: WHAT" or "FAILED: WHAT" followed by their evidence, indented.
passed=0
failed=0
evidence() { sed 's/^/    /'; }
ok() { echo "ok: $*"; passed=$((passed + 1)); }
bad() { echo "FAILED: $*"; failed=$((failed + 1)); }
check() { # check WHAT COMMAND...: the command's output is the evidence
    what=$1
    shift
    if out=$("$@" 2>&1); then ok "$what"; else bad "$what"; fi
    [ -n "$out" ] && printf '%s\n' "$out" | tail -n 20 | evidence
    return 0
}
# Seconds since boot: the daemon may set the wall clock meanwhile.
uptime_s() { cut -d. -f1 /proc/uptime; }
wait_for() { # wait_for SECONDS COMMAND...: true once the command is, within SECONDS
    local limit=$1 end
    shift
    end=$(( $(uptime_s) + limit ))
    while ! "$@" >/dev/null 2>&1; do
        [ "$(uptime_s)" -lt "$end" ] || return 1
        sleep 1
    done
}
prop() { systemctl show -p "$2" --value "$1"; } # prop UNIT PROPERTY
status_is() { prop tarvik StatusText | grep -q "^$1"; } # status_is WORD
recording_within() { # recording_within SECONDS: the status reaches RECORDING; the status is the evidence
    wait_for "$1" status_is RECORDING
    prop tarvik StatusText
    status_is RECORDING
}
have_board() { [ -x /io/bin/tarvik-board ]; }
# The device server for the daemon, as a unit of its own that starts
# before it (at every boot once the unit file is in place).
board_unit() { # board_unit [OPTIONS]: writes and starts tarvik-board.service
    cat >/etc/systemd/system/tarvik-board.service <<UNIT
[Unit]
Description=ADC board and LCD bridge of the test bed (CUSE)
Before=tarvik.service
RequiresMountsFor=/io
[Service]
Type=notify
Environment=LD_LIBRARY_PATH=/io/lib
ExecStartPre=-/bin/bash /io/guest/clock-sync.sh
ExecStart=/io/bin/tarvik-board --out /io/board $*
[Install]
WantedBy=multi-user.target
UNIT
    mkdir -p /io/board
    systemctl daemon-reload
    systemctl enable --now tarvik-board.service
    wait_for 20 test -c /dev/vorel-ad && wait_for 20 test -c /dev/i2c-3
}
finish() { echo "end of step: $passed ok, $failed FAILED"; sync; }
# The guest's address on qemu's user network, where the host's forward to
# port 18000 points.
net_up() { ip link set eth0 up && ip addr replace 10.0.2.15/24 dev eth0; }
# The data card, once the scenarios have put it into fstab, is mounted
# without holding up the boot (nofail): after a power cut its check may
# finish after the step has started.
card_in_fstab() { grep -q '^/dev/vdb /home/data ' /etc/fstab; }
if card_in_fstab; then
    wait_for 120 mountpoint -q /home/data || bad "/home/data mounted within 120 s"
fi

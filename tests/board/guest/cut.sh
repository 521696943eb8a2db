# One boot of the power-cut scenario: checks what the previous cut left
# (when there was one), then records at the board's high rate while the
# status goes to the shared folder every second, until the host kills the
# guest. With CUT_LAST=1 (the boot after the last cut) it ends with the
# full-card scenario instead, and powers off.
. /io/guest/lib.sh
. /io/env
. /io/guest/scenarios.sh
# The daemon is left disabled during the cuts, so that the files are counted
# before it runs again.
systemctl stop tarvik
have=$(sec_lines)
# The board at 10 frames a second, its time going on from where the last run
# stopped; the daemon's clock setting off meanwhile (the board's time runs
# ten times as fast as the guest's).
lastb=
[ -s /io/cut-status ] && lastb=$(status_time "$(tail -n 1 /io/cut-status)")
rate=10
if [ "${CUT_LAST:-0}" = 1 ]; then rate=1; fi
sed -i "s|^ExecStart=.*|ExecStart=/io/bin/tarvik-board --out /io/board --rate $rate --start @$(( ${lastb:-$(date +%s)} + 60 ))|" \
    /etc/systemd/system/tarvik-board.service
sed -i 's/^linux_time_set = 1$/linux_time_set = 0/' /etc/tarvik.conf
systemctl daemon-reload
systemctl restart tarvik-board
wait_for 20 test -c /dev/vorel-ad
systemctl start tarvik
check "tarvik RECORDING after the boot" recording_within 120
if [ -s /io/cut-status ]; then
    last=$(tail -n 1 /io/cut-status)
    echo "last status before the cut: $last"
    ext4() { journalctl -b -k --no-pager | grep -E 'EXT4-fs \(vdb\)'; findmnt -no OPTIONS /home/data | grep -q '^rw'; }
    check "the data card's ext4 recovered, mounted read-write" ext4
    torn() { journalctl -b -u tarvik --no-pager -o cat | grep 'ended in an incomplete' || echo "(no torn tail this time)"; }
    torn | evidence
    damage() {
        local out; out=$(tarvik-data check --all /home/data 2>&1)
        printf '%s\n' "$out" | grep -iE 'damag|torn|implausible|layout|not belong|empty' | head -n 10
        printf '%s\n' "$out" | tail -n 6
        ! printf '%s\n' "$out" | grep -qiE 'damag|torn|implausible|layout|not belong|empty file'
    }
    check "tarvik-data check: no damage inside any file" damage
    # Every record of a batch the recorder finished before the cut is still
    # there: the daemon counts a record written once its batch is synced, so
    # the sec files hold at least as many lines as the last status before
    # the cut said, plus what the runs before it wrote.
    kept() {
        local before written
        before=$(sed -n '1s/^lines-before //p' /io/cut-status)
        written=$(printf '%s\n' "$last" | sed -nE 's/.*, ([0-9]+) written,.*/\1/p')
        echo "sec lines before that run $before, written by it (status) $written, lines after the cut $have"
        [ -n "$written" ] && [ "$have" -ge $((before + written)) ]
    }
    check "every record of a completed batch survived the cut" kept
fi
if [ "${CUT_LAST:-0}" = 1 ]; then
    # after the last cut: the daemon enabled again, and the full card
    systemctl enable tarvik 2>/dev/null
    check "a torn tail is cut back at start-up and logged" scenario_torn_tail
    check "full card: WRITE ERROR, watchdog restart, the prune frees the oldest days, recording resumes" scenario_full_card
    sed -i 's/^linux_time_set = 0$/linux_time_set = 1/' /etc/tarvik.conf
    board_start_later
    finish
    exit 0
fi
# The sampler: the line count when this run started, then the status every
# second (the shared folder is the host's disk: what is there survives the cut).
echo "lines-before $have" >/io/cut-status
systemctl disable tarvik 2>/dev/null
echo "end of step: $passed ok, $failed FAILED"
sync
touch /io/ready
while :; do
    prop tarvik StatusText >>/io/cut-status
    sleep 1
done

# The scenarios that need the ADC board (tarvik-board), as functions for the
# steps; each is one check with its evidence.

# The board's time of the newest record, from the daemon's status, in
# seconds since the epoch.
board_now() { status_time "$(prop tarvik StatusText)"; }
status_time() { # status_time STATUS-TEXT: its board time, in seconds since the epoch
    local t
    t=$(printf '%s\n' "$1" | sed -nE 's/^[A-Z ]+ ([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}),.*/\1/p')
    [ -n "$t" ] && date -u -d "$t" +%s
}
# The board starts from the time its unit names at every boot: moved on to
# SECONDS (default 600) past the newest record's board time, so that the
# next boot's records come after every record already in the files.
board_start_later() { # board_start_later [SECONDS]
    local b
    b=$(board_now) || return 0
    sed -i -E "s|--start @[0-9]+|--start @$((b + ${1:-600}))|" /etc/systemd/system/tarvik-board.service
    systemctl daemon-reload
}

# Number of records in the sec files (one line each).
sec_lines() { find /home/data -name '*.sec' -exec cat {} + 2>/dev/null | wc -l; }

# The longest gap (in seconds) between the high records that follow board
# time B (seconds since the epoch), as `tarvik-data check` reports them; the
# gaps themselves go to standard error.
worst_gap_since() { # worst_gap_since B
    local out gap worst=0 after
    out=$(tarvik-data check --all $(find /home/data -name '*.high') 2>&1)
    printf '%s\n' "$out" | grep -E 'gap of' | head -n 6 >&2
    while read -r gap after; do
        [ "$(date -u -d "${after//\//-}" +%s)" -ge $(($1 - 10)) ] || continue
        [ "$gap" -le "$worst" ] || worst=$gap
    done < <(printf '%s\n' "$out" | sed -nE 's/.*gap of ([0-9]+) s after ([0-9/]+ [0-9:]+).*/\1 \2/p')
    echo "$worst"
}

# The daemon frozen: systemd kills it within WatchdogSec, starts it again
# after RestartSec, the journal says why, and recording goes on in the same
# files with no more lost than the freeze lasted.
scenario_watchdog() {
    local pid n0 t0 t1 b0 b1 since
    pid=$(prop tarvik MainPID)
    n0=$(prop tarvik NRestarts)
    b0=$(board_now)
    t0=$(uptime_s)
    since=$(date +%s)
    kill -STOP "$pid"
    wait_for 60 sh -c "[ \"\$(systemctl show -p NRestarts --value tarvik)\" -gt $n0 ]" || { echo "no restart within 60 s"; return 1; }
    wait_for 60 status_is RECORDING || { echo "not RECORDING again"; return 1; }
    t1=$(uptime_s)
    b1=$(board_now)
    echo "froze pid $pid; RECORDING again after $((t1 - t0)) s (WatchdogSec 30 + RestartSec 5 + start-up), pid $(prop tarvik MainPID)"
    journalctl -b -u tarvik --no-pager --since "@$since" | grep -iE 'watchdog|start' | head -n 6
    journalctl -b -u tarvik --no-pager --since "@$since" | grep -qi 'watchdog timeout' || { echo "no watchdog line in the journal"; return 1; }
    [ $((t1 - t0)) -le 70 ] || return 1
    # The records go on in the same files (the high files: batches of 10);
    # what is missing is bounded by the freeze (the frames the board sent
    # meanwhile wait in its driver's buffer, so less is).
    sleep 20
    local worst
    worst=$(worst_gap_since "$b0")
    echo "board time when frozen $(date -u -d "@$b0" '+%F %T'), RECORDING again at $(date -u -d "@$b1" '+%F %T'); the longest gap since: $worst s, the freeze: $((t1 - t0)) s"
    [ "$worst" -le $((t1 - t0)) ]
}

# The clock: set an hour wrong, it follows the board's time again at the
# next record whose second is 10, and not before (it stays off meanwhile);
# then it is close to the host's clock, whose time the board's is (the
# board's frames arrive as their seconds begin). The daemon sets whole
# seconds when its display thread, which looks every 100 ms, has shown the
# record: on the board that leaves it up to a little over 0.1 s behind, and
# in an emulated guest on a busy machine the LCD's transfers through CUSE
# add a few tenths (0.03 to 0.09 s seen on a quiet machine, 0.23 s with both
# cores busy). The check's bound is 0.5 s; the figure is printed, and a board
# time taken when tarvik-board launched, not when frames begin, put it 4 s
# off.
scenario_clock() {
    . /io/guest/clock.sh
    local off sec n=0 before
    before=$(host_offset) && echo "before: the guest's clock $(fmt_us "${before% *}") s behind the host's (round trip $(fmt_us "${before#* }") s)"
    date -u -s "@$(( $(date +%s) - 3600 ))" >/dev/null
    echo "guest clock set back to $(date -u '+%F %T')"
    while [ $n -lt 90 ]; do
        b=$(board_now) || { sleep 1; n=$((n + 1)); continue; }
        off=$(( $(date +%s) - b ))
        if [ "${off#-}" -le 3 ]; then
            sec=$(date -u -d "@$b" +%S)
            echo "after $n s: guest clock $(date -u '+%F %T'), board $(date -u -d "@$b" '+%F %T') (offset $off s, board second $sec)"
            journalctl -b --no-pager -n 200 | grep -iE 'time (has been )?changed|clock' | tail -n 3
            # The status names the newest record the recorder has taken,
            # which may trail the display thread's by a second or two.
            case $sec in 0[89]|1[0-3]) ;; *) echo "the clock was set away from second 10"; return 1 ;; esac
            local host rtt
            read -r host rtt < <(host_offset 7) || { echo "no answer from the host's time"; return 1; }
            echo "after the daemon set it: the guest's clock $(fmt_us "$host") s behind the host's (round trip $(fmt_us "$rtt") s)"
            echo "$host $rtt" >/io/clock-offset
            # How fast the guest's clock goes against the host's meanwhile
            # (the next setting is a minute away): the board's time runs on
            # the guest's monotonic clock.
            local later lrtt
            sleep 20
            if read -r later lrtt < <(host_offset 7); then
                echo "20 s later: $(fmt_us "$later") s behind (round trip $(fmt_us "$lrtt") s), clocksource $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)"
            fi
            [ "${host#-}" -le 500000 ] || { echo "more than 0.5 s off the host's clock"; return 1; }
            return 0
        fi
        sleep 1
        n=$((n + 1))
    done
    echo "the guest clock stayed off by $off s"
    return 1
}

# A full card: the write error in the status, the watchdog restarts, the
# prune service frees the oldest days, recording resumes; one journal line
# per removed file.
scenario_full_card() {
    local n0 i t0
    # old days, filling the card
    i=1
    while [ $i -le 28 ]; do
        mkdir -p /home/data/2020/01
        dd if=/dev/urandom of="/home/data/2020/01/202001$(printf %02d $i).sec" bs=1M count=20 status=none 2>/dev/null || break
        i=$((i + 1))
    done
    dd if=/dev/zero of=/home/data/2020/01/20200129.sec bs=1M status=none 2>/dev/null
    # Old days have old modification times (the prune keeps what changed
    # within the last hour).
    for f in /home/data/2020/01/*.sec; do
        touch -d "$(basename "$f" .sec | sed -E 's/(....)(..)(..)/\1-\2-\3/') 23:59:59" "$f"
    done
    df -h /home/data | tail -n 1
    n0=$(prop tarvik NRestarts)
    wait_for 120 status_is 'WRITE ERROR' || { echo "no WRITE ERROR: $(prop tarvik StatusText)"; return 1; }
    echo "status: $(prop tarvik StatusText)"
    wait_for 90 sh -c "[ \"\$(systemctl show -p NRestarts --value tarvik)\" -gt $n0 ]" || { echo "no restart"; return 1; }
    echo "restarted by the watchdog: NRestarts $n0 -> $(prop tarvik NRestarts)"
    t0=$(date +%s)
    local before_n; before_n=$(find /home/data/2020 -name '*.sec' | wc -l)
    systemctl start tarvik-prune.service
    df -h /home/data | tail -n 1
    journalctl -u tarvik-prune --no-pager --since "@$t0" -o cat | grep -c '^removed .* bytes)$' | sed 's/^/journal lines "removed ... (N bytes)": /'
    journalctl -u tarvik-prune --no-pager --since "@$t0" -o cat | head -n 4
    local gone lines rc=0
    gone=$(( before_n - $(find /home/data/2020 -name '*.sec' 2>/dev/null | wc -l) ))
    lines=$(journalctl -u tarvik-prune --no-pager --since "@$t0" -o cat | grep -c '^removed .* bytes)$')
    echo "files removed: $gone, journal lines naming a removal: $lines"
    [ "$gone" -gt 0 ] && [ "$lines" -eq "$gone" ] || rc=1
    if wait_for 120 status_is RECORDING; then
        echo "status: $(prop tarvik StatusText)"
    else
        echo "not RECORDING after the prune: $(prop tarvik StatusText)"
        rc=1
    fi
    rm -rf /home/data/2020
    return $rc
}

# A torn tail, as a cut in the middle of a write leaves it: with the daemon
# stopped, the newest sec file gets half a line and the newest high file the
# first 400 bytes of a record (its last one's); the daemon, started again,
# cuts both back to their last whole line and record before it appends, and
# says so in the journal.
scenario_torn_tail() {
    local sec high since rc=0
    systemctl stop tarvik
    sec=$(find /home/data -name '*.sec' -printf '%T@ %p\n' | sort -n | tail -n 1 | cut -d' ' -f2)
    high=$(find /home/data -name '*.high' -printf '%T@ %p\n' | sort -n | tail -n 1 | cut -d' ' -f2)
    [ -n "$sec" ] && [ -n "$high" ] || { echo "no sec or high file to tear"; return 1; }
    tail -n 1 "$sec" | head -c 20 >>"$sec"
    # 50 frames a second: 914-byte high records
    tail -c 914 "$high" | head -c 400 >>"$high"
    echo "torn: $sec (20 bytes of a line), $high (400 bytes of a record)"
    since=$(date +%s)
    systemctl start tarvik
    wait_for 120 status_is RECORDING || { echo "not RECORDING: $(prop tarvik StatusText)"; return 1; }
    local log; log=$(journalctl -b -u tarvik --no-pager --since "@$since" -o cat)
    printf '%s\n' "$log" | grep 'ended in an incomplete'
    grep -qF "$sec ended in an incomplete line: 20 bytes cut" <<<"$log" || rc=1
    grep -qF "$high ended in an incomplete record: 400 bytes cut" <<<"$log" || rc=1
    sleep 3
    local out; out=$(tarvik-data check --all "$sec" "$high" 2>&1)
    printf '%s\n' "$out" | tail -n 4
    printf '%s\n' "$out" | grep -qiE 'damag|torn|implausible|layout|not belong|cut short' && rc=1
    return $rc
}

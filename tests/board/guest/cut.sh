# One boot of the power-cut scenario: checks what the previous cut left
# (when there was one), then records while the status goes to the shared
# folder every second, until the host kills the guest. On the plain card
# the board sends 10 frames a second from where the last run stopped; on
# the lossy card (CARD=lossy) one a second, its time starting 5 to 40 s
# before a new month, so that the cut may come while the month's folder
# and the new files are young. With CUT_LAST=1 (the boot after the last
# cut) it ends with the torn tail and the full card (unless CUT_FULL=0)
# instead, and powers off.
. /io/guest/lib.sh
. /io/env
. /io/guest/scenarios.sh
# The daemon is left disabled during the cuts, so that the files are counted
# before it runs again.
systemctl stop tarvik
have=$(sec_lines)
# The newest record of a kind on the card, in seconds since the epoch (a
# torn tail is not one): newest_record sec|high
newest_record() {
    local f t
    f=$(find /home/data -name "*.$1" | sort | tail -n 1)
    [ -n "$f" ] || return 1
    t=$(tarvik-data dump "$f" 2>/dev/null | grep -v '^#' | tail -n 1 | cut -c1-19)
    [ -n "$t" ] && date -u -d "${t//\//-}" +%s
}
# The high records on the card between two board times (seconds since the
# epoch), each time once.
records_between() { # records_between FIRST LAST
    local a b ha hb f n
    a=$(date -u -d "@$1" '+%Y/%m/%d %H:%M:%S') b=$(date -u -d "@$2" '+%Y/%m/%d %H:%M:%S')
    ha=$(date -u -d "@$1" +%Y%m%d%H) hb=$(date -u -d "@$2" +%Y%m%d%H)
    for f in $(find /home/data -name '*.high' | sort); do
        n=$(basename "$f" .high)
        [[ $n < $ha || $n > $hb ]] || echo "$f"
    done | xargs -r tarvik-data dump 2>/dev/null | awk -v a="$a" -v b="$b" '{t = $1 " " $2} t >= a && t <= b {print t}' | sort -u | wc -l
}
if [ -s /io/cut-status ]; then
    newest_high=$(newest_record high || echo 0)
    newest_sec=$(newest_record sec || echo 0)
fi
# The board from where the last run stopped; the daemon's clock setting off
# meanwhile (the board's time is not the guest's).
lastb=
[ -s /io/cut-status ] && lastb=$(status_time "$(tail -n 1 /io/cut-status)")
from=$(( ${lastb:-$(date +%s)} + 60 ))
rate=10
if [ "${CARD:-plain}" = lossy ]; then
    rate=1
    month=$(date -u -d "$(date -u -d "@$from" +%Y-%m-01) +1 month" +%s)
    from=$(( month - 5 - RANDOM % 36 ))
fi
if [ "${CUT_LAST:-0}" = 1 ]; then rate=1; fi
sed -i "s|^ExecStart=.*|ExecStart=/io/bin/tarvik-board --out /io/board --rate $rate --start @$from|" \
    /etc/systemd/system/tarvik-board.service
sed -i 's/^linux_time_set = 1$/linux_time_set = 0/' /etc/tarvik.conf
systemctl daemon-reload
systemctl restart tarvik-board
wait_for 20 test -c /dev/vorel-ad
since=$(date +%s)
systemctl start tarvik
check "tarvik RECORDING after the boot" recording_within 120
if [ -s /io/cut-status ]; then
    last=$(tail -n 1 /io/cut-status)
    echo "last status before the cut: $last"
    ext4() { journalctl -b -k --no-pager | grep -E 'EXT4-fs \(vdb\)'; findmnt -no OPTIONS /home/data | grep -q '^rw'; }
    check "the data card's ext4 recovered, mounted read-write" ext4
    tails=$(journalctl -b -u tarvik --no-pager -o cat --since "@$since" | grep 'ended in an incomplete')
    printf '%s\n' "${tails:-(no torn tail this time)}" | evidence
    damage() {
        local out; out=$(tarvik-data check --all /home/data 2>&1)
        printf '%s\n' "$out" | grep -iE 'damag|torn|implausible|layout|not belong|empty' | head -n 10
        printf '%s\n' "$out" | tail -n 6
        ! printf '%s\n' "$out" | grep -qiE 'damag|torn|implausible|layout|not belong|empty file'
    }
    check "tarvik-data check: no damage inside any file (a torn tail cut by the daemon aside)" damage
    # Every record of a batch the recorder finished before the cut is still
    # there: the daemon counts a record written once its batch is synced, so
    # the sec files hold at least as many lines as the last status before
    # the cut said, plus what the runs before it wrote.
    kept() {
        local before written
        before=$(sed -nE '1s/^lines-before ([0-9]+).*/\1/p' /io/cut-status)
        written=$(printf '%s\n' "$last" | sed -nE 's/.*, ([0-9]+) written,.*/\1/p')
        echo "sec lines before that run $before, written by it (status) $written, lines after the cut $have"
        [ -n "$written" ] && [ "$have" -ge $((before + written)) ]
    }
    check "every record of a completed batch survived the cut" kept
    # tarvik-seedlink's state file and archive index (on the root disk)
    # came through: neither set aside as damaged at its start.
    seedlink_state() {
        wait_for 60 systemctl is-active tarvik-seedlink
        local log; log=$(journalctl -b -u tarvik-seedlink --no-pager -o cat)
        printf '%s\n' "$log" | grep -E 'set aside|archive index|state file' | head -n 5
        ls -l /var/lib/private/tarvik-seedlink/ 2>&1 | tail -n +2
        ! grep -q 'set aside' <<<"$log"
    }
    check "tarvik-seedlink's state file and archive index intact after the cut" seedlink_state
    # What the host's SeedLink client received more than a batch period
    # before the cut (io/cut-host: first and last board time in ms, how
    # many records, of how many) is on the card.
    if [ -s /io/cut-host ]; then
        read -r h_first h_last h_safe h_all h_cut </io/cut-host
        received() {
            if [ "$h_first" = - ]; then
                echo "none of the $h_all records the host received came more than 10 s before the cut"
                return 0
            fi
            local a=$((h_first / 1000)) b=$((h_last / 1000)) n
            n=$(records_between "$a" "$b")
            echo "the host received $h_safe records more than 10 s before the cut (of $h_all), board time $(date -u -d "@$a" '+%F %T') to $(date -u -d "@$b" '+%F %T'): $((b - a + 1)) seconds; on the card: $n of them"
            [ "$n" -eq $((b - a + 1)) ]
        }
        check "every record the host's SeedLink client received more than one batch period before the cut is on the card" received
    fi
    # The seconds lost: from the newest record the daemon had taken (its
    # status, sampled once a second, so up to a second late, or the newest
    # on the card when that is newer) to the newest
    # whole record of each kind on the card, or to the run's start when
    # none of the run's is there.
    taken=$(status_time "$last")
    # (A record on the card newer than the status sampled last was taken
    # after that sample: at 10 frames a second the sample may be ten or
    # more behind.)
    [ "$taken" -ge "$newest_high" ] || taken=$newest_high
    [ "$taken" -ge "$newest_sec" ] || taken=$newest_sec
    run_from=$(sed -nE '1s/.* from ([0-9]+)$/\1/p' /io/cut-status)
    [ "${run_from:-0}" -le "$newest_high" ] || newest_high=$run_from
    [ "${run_from:-0}" -le "$newest_sec" ] || newest_sec=$run_from
    lost_high=$(( taken - newest_high ))
    lost_sec=$(( taken - newest_sec ))
    within() {
        echo "newest taken $(date -u -d "@$taken" '+%F %T'); high records lost: $lost_high s, sec lines lost: $lost_sec s"
        [ "$lost_high" -le 12 ] && [ "$lost_sec" -le 62 ]
    }
    check "the loss within the man page's limits: 10 s of high records, 60 s of sec lines (+2 s: the status is sampled once a second)" within
    n=1
    [ ! -f /io/cut-figures ] || n=$(( $(wc -l </io/cut-figures) + 1 ))
    {
        printf 'cut %d: high %d s lost, sec %d s lost' "$n" "$lost_high" "$lost_sec"
        if [ -n "$tails" ]; then
            printf '; torn tails cut: %s' "$(printf '%s\n' "$tails" | sed -E 's/.*\/([0-9]+\.(sec|high)) ended in an incomplete (line|record): ([0-9]+) bytes cut.*/\1 \4 bytes/' | paste -sd, -)"
        else
            printf '; no torn tail'
        fi
        if [ -s /io/card.log ]; then
            printf '; data card: %s' "$(grep '^data cut: ' /io/card.log | tail -n 1 | sed -E 's/^data cut: //; s/ \(seed [0-9]+\)//')"
            printf '; root: %s' "$(grep '^root cut: ' /io/card.log | tail -n 1 | sed -E 's/^root cut: //; s/ \(seed [0-9]+\)//')"
        fi
        [ -s /io/cut-host ] && [ "$h_first" != - ] && printf '; host received %s records more than 10 s before' "$h_safe"
        printf '\n'
    } >>/io/cut-figures
    tail -n 1 /io/cut-figures | evidence
fi
if [ "${CUT_LAST:-0}" = 1 ]; then
    # after the last cut: the daemon enabled again, and the full card
    systemctl enable tarvik 2>/dev/null
    if [ "${CUT_FULL:-1}" = 1 ]; then
        check "a torn tail is cut back at start-up and logged" scenario_torn_tail
        check "full card: WRITE ERROR, watchdog restart, the prune frees the oldest days, recording resumes" scenario_full_card
    fi
    sed -i 's/^linux_time_set = 0$/linux_time_set = 1/' /etc/tarvik.conf
    board_start_later
    finish
    exit 0
fi
# The sampler: the line count when this run started, then the status every
# second (the shared folder is the host's disk: what is there survives the cut).
echo "lines-before $have from $from" >/io/cut-status
systemctl disable tarvik 2>/dev/null
echo "end of step: $passed ok, $failed FAILED"
sync
touch /io/ready
while :; do
    prop tarvik StatusText >>/io/cut-status
    sleep 1
done

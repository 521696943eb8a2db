#!/usr/bin/env bash
# The lossy card's nbdkit plugin behind qemu's own NBD client, as the board
# test bed uses it (qemu-io with a write-back cache, as qemu's -drive has):
# a connection that ends cleanly has flushed and loses nothing; one killed
# with writes since its last flush loses them or keeps some, each sector
# whole, old or new, and the log says how many of them it kept.
# Usage: card_plugin_test.sh PLUGIN
set -u
plugin=$1
for p in nbdkit qemu-io; do
    command -v "$p" >/dev/null || { echo "skipped: $p is not installed (Debian: nbdkit, qemu-utils)"; exit 77; }
done
t=$(mktemp -d)
nbd=
cleanup() { [ -z "$nbd" ] || kill -TERM "$nbd" 2>/dev/null; wait 2>/dev/null; rm -rf "$t"; }
trap cleanup EXIT
seed=${CARD_TEST_SEED:-$(( (RANDOM << 15) | RANDOM ))}
echo "seed $seed"
truncate -s 1M "$t/img"
nbdkit -f -U "$t/sock" "$plugin" file="$t/img" seed="$seed" log="$t/log" name=data 2>"$t/nbdkit.err" &
nbd=$!
n=0
while [ ! -S "$t/sock" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
[ -S "$t/sock" ] || { echo "FAILED: nbdkit did not start"; cat "$t/nbdkit.err"; exit 1; }
url="nbd+unix:///?socket=$t/sock"
failed=0
fail() { echo "FAILED: $*"; failed=1; }
ends() { grep -c '^data cut: ' "$t/log" 2>/dev/null || true; }
wait_end() { # wait_end N: the log holds N ends of connections
    local i=0
    while [ "$(ends)" -lt "$1" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
}
# The first byte of each sector, "-" for a sector not all one byte.
sectors() { od -An -v -tx1 -w512 "$t/img" | awk '{ v = $1; for (i = 2; i <= NF; i++) if ($i != v) { v = "-"; break } print v }'; }

# A clean end: the second write, never flushed by hand, is flushed by
# qemu as it closes.
qemu-io -t writeback -f raw "$url" -c 'write -P 0x11 0 64k' -c flush -c 'write -P 0x22 0 32k' >/dev/null ||
    fail "qemu-io wrote"
wait_end 1
line=$(grep '^data cut: ' "$t/log" | tail -n 1)
echo "$line"
grep -q '^data cut: 0 sector writes since the last flush, nothing to lose' <<<"$line" || fail "a clean end had nothing to lose"
want=$( { yes 22 | head -n 64; yes 11 | head -n 64; yes 00 | head -n $((2048 - 128)); } )
[ "$(sectors)" = "$want" ] || fail "after a clean end the image holds every write"

# A power cut: 64 KiB written after the last flush, then qemu killed.
stdbuf -oL qemu-io -t writeback -f raw "$url" -c 'write -P 0x33 0 64k' -c 'sleep 600000' >"$t/qemu-io.out" 2>&1 &
q=$!
# qemu-io says so once the write has come back from the card
n=0
while ! grep -q '^wrote 65536/65536' "$t/qemu-io.out" && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
grep -q '^wrote 65536/65536' "$t/qemu-io.out" || fail "qemu-io wrote within 60 s"
kill -KILL $q
wait $q 2>/dev/null
wait_end 2
line=$(grep '^data cut: ' "$t/log" | tail -n 1)
echo "$line"
grep -qE '^data cut: 128 sector writes since the last flush, (all dropped|[0-9]+ kept in random order) \(seed [0-9]+\), after 0 flushes$' <<<"$line" ||
    fail "the cut found the 128 sector writes since the flush"
kept=0
[[ $line =~ ([0-9]+)\ kept ]] && kept=${BASH_REMATCH[1]}
s=$(sectors)
new=$(head -n 128 <<<"$s" | grep -c '^33$' || true)
odd=$(head -n 128 <<<"$s" | awk 'NR <= 64 && $1 != "33" && $1 != "22" || NR > 64 && $1 != "33" && $1 != "11"' | wc -l)
echo "sectors with the write after the flush: $new, kept by the cut: $kept; sectors neither old nor new: $odd"
[ "$odd" -eq 0 ] || fail "each sector whole, its old content or the new"
[ "$new" -eq "$kept" ] || fail "as many sectors new as the cut kept"
[ "$(tail -n +129 <<<"$s" | sort -u)" = 00 ] || fail "nothing written beyond the requests"
[ "$failed" -eq 0 ] || { echo "(seed $seed; CARD_TEST_SEED=$seed repeats it)"; exit 1; }
echo "ok: the lossy card's plugin"

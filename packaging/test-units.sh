#!/bin/sh
# Installs the build tree under a scratch prefix, so that the units name
# programs that exist, and checks every unit with systemd-analyze verify:
# it must pass and say nothing (unknown keys and bad values are only
# warnings to it).
# Usage: test-units.sh CMAKE BUILD-DIR SCRATCH-DIR UNITDIR
set -eu
cmake=$1
build=$2
scratch=$3
dir=$4

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "skipped: systemd-analyze is not installed (Debian: systemd)"
    exit 77
fi
rm -rf "$scratch"
mkdir -p "$scratch"
"$cmake" --install "$build" --prefix "$scratch/usr" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; exit 1; }
case $dir in
/*) echo "the build puts its units in $dir, outside any prefix: cannot install them here"; exit 1 ;;
esac
dir=$scratch/usr/$dir

fail=0
skipped=
for u in "$dir"/*.service "$dir"/*.timer; do
    [ -e "$u" ] || continue
    name=$(basename "$u")
    # A service whose program this build lacks cannot be verified.
    exe=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$u" | tail -n 1)
    if [ -n "$exe" ] && [ ! -x "$exe" ]; then
        elsewhere=$(find "$scratch/usr" -type f -name "$(basename "$exe")" | head -n 1)
        if [ -n "$elsewhere" ]; then
            echo "FAILED: $name starts $exe, but the install put it at $elsewhere"
            fail=1
        else
            echo "not verified: $name (its program $exe is not built here)"
            skipped="$skipped $name"
        fi
        continue
    fi
    if systemd-analyze verify --man=no "$u" >"$scratch/out" 2>&1 && [ ! -s "$scratch/out" ]; then
        echo "ok: systemd-analyze verify $name"
    else
        echo "FAILED: systemd-analyze verify $name"
        sed 's/^/    /' "$scratch/out"
        fail=1
    fi
done
[ "$fail" -eq 0 ] || exit 1
rm -rf "$scratch"
if [ -n "$skipped" ]; then
    echo "skipped:$skipped: their programs are not built (the data tools need libmseed)"
    exit 77
fi

#!/usr/bin/env bash
# Runs the README's walk-through as a reader would: every fenced block that
# follows a "<!-- readme-test -->" line, in order, in one shell, from the top
# of the source tree. Any command that fails fails the test. The run folder
# the walk-through made is removed afterwards and run/latest is put back.
# Usage: readme_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: readme_test.sh SOURCE_DIR}
cd "$src"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the walk-through runs the simulator's launcher, which needs root"
    exit 77
fi

script=$(mktemp /tmp/tarvik-readme.XXXXXX)
log=$(mktemp /tmp/tarvik-readme-log.XXXXXX)
before=$(readlink run/latest 2>/dev/null || true)
cleanup() {
    local now
    now=$(readlink run/latest 2>/dev/null || true)
    if [ -n "$now" ] && [ "$now" != "$before" ]; then
        rm -rf "run/$now"
    fi
    if [ -n "$before" ]; then
        ln -sfn "$before" run/latest
    elif [ -n "$now" ]; then
        rm -f run/latest
        rmdir run 2>/dev/null || true
    fi
    rm -f "$script" "$log"
}
trap cleanup EXIT

# The blocks, as they stand; bash -v shows each line as it runs, so a
# failure can be found in the log.
{
    echo 'set -e'
    echo 'trap '\''kill $(jobs -p) 2>/dev/null || true'\'' EXIT'
    awk '
        /^<!-- readme-test -->$/ { armed = 1; next }
        armed && /^```/ && !inside { inside = 1; next }
        inside && /^```$/ { inside = 0; armed = 0; next }
        inside { print }
    ' README.md
} >"$script"
blocks=$(grep -c '^<!-- readme-test -->$' README.md)
if [ "$blocks" -eq 0 ]; then
    echo "README.md has no block marked <!-- readme-test -->"
    exit 1
fi

rc=0
bash -v "$script" >"$log" 2>&1 || rc=$?
cat "$log"
if [ "$rc" -ne 0 ]; then
    echo "the walk-through failed (exit $rc) at the last command shown above"
    exit 1
fi

# What the walk-through promises a reader ends up there.
now=$(readlink run/latest)
fail=0
expect() { # expect DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi
}
expect "a fresh run folder" test "$now" != "$before"
expect "two hours of high files" test -s "run/$now/data/2024/05/2024050113.high"
expect "the plot" test -s "run/$now/hour12.png"
expect "the miniSEED file" test -s "run/$now/hour12.mseed"
expect "the event cut" test -s "run/$now/event.mseed"
expect "an SDS archive" test -n "$(find "run/$now/sds" -type f -name '*.D.2024.122')"
expect "the page answered 200" grep -qx 200 "$log"
expect "the records of the two hours, 12:00:01 to 13:59:59" \
    grep -q "high files: 2, 7199 records, 2024/05/01 12:00:01 to 2024/05/01 13:59:59" "$log"

# The three manual pages carry this release's version and date, the ones
# the build puts into the installed pages, and no placeholder.
version=$(sed -n 's/^project(tarvik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
date=$(sed -n 's/^set(TARVIK_RELEASE_DATE "\(.*\)")$/\1/p' cmake/man_page.cmake)
for page in packaging/tarvik.8 tools/tarvik-data.1 seedlink/tarvik-seedlink.8; do
    title=$(head -n 1 "$page")
    expect "$page: \"$date\" \"tarvik $version\" in its title line" \
        grep -qF "\"$date\" \"tarvik $version\"" <<<"$title"
    expect "$page: no placeholder" test -z "$(grep -o '@[A-Z_]*@' "$page" | head -n 1)"
done
exit "$fail"

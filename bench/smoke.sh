#!/bin/sh
# A benchmark program's smoke run under ctest (label bench): every case once,
# for a moment, so that a benchmark that no longer builds its fixture, stops
# half-way or crashes is seen. Google Benchmark ends with status 0 even when
# a case gave up (SkipWithError): its "ERROR OCCURRED" line fails the run
# here. The figures mean nothing: speed is read from full runs, by hand.
#   smoke.sh PROGRAM [ARG...]
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" --benchmark_min_time=0.001 >"$out" 2>&1
rc=$?
cat "$out"
if [ "$rc" -ne 0 ]; then
    echo "smoke run: $1 ended with status $rc"
    exit 1
fi
if grep -q "ERROR OCCURRED" "$out"; then
    echo "smoke run: a case of $1 gave up (ERROR OCCURRED above)"
    exit 1
fi

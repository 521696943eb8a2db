#!/usr/bin/env bash
# Makes version N+1 of the packages for the upgrade scenario: the same files
# under the version N+1 (N with "+1" appended), the daemon's dependency on
# the tools of its own version moved along.
# Usage: tests/board/next-version.sh SRC-DIR DST-DIR
set -euo pipefail
src=$1
dst=$2
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
for deb in "$src"/*.deb; do
    rm -rf "$t/pkg"
    dpkg-deb -R "$deb" "$t/pkg"
    v=$(sed -n 's/^Version: //p' "$t/pkg/DEBIAN/control")
    sed -i -e "s/^Version: .*/Version: $v+1/" -e "s/(= $v)/(= $v+1)/g" "$t/pkg/DEBIAN/control"
    dpkg-deb --root-owner-group -Zxz -b "$t/pkg" "$dst/" >/dev/null
done
ls "$dst"

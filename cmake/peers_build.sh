#!/bin/sh
# Builds the field's SeedLink tools (slinktool, slclient, slarchive,
# ringserver) from their source archives once for every preset:
#   peers_build.sh SOURCE_DIR BUILD_DIR
# A build of the same archives (the checksums of the archives and of their
# build script, kept in BUILD_DIR/stamp) is taken as it is; two presets
# asking at once build once, the second waiting on the lock. Exits 77 (a
# skip for ctest) when SOURCE_DIR is not there.
set -eu
src=$1
build=$2
if [ ! -f "$src/build.sh" ]; then
    echo "$src is not there: the field's SeedLink clients are not tested"
    exit 77
fi
mkdir -p "$build"
exec 9>"$build/.lock"
flock 9
sums=$(cd "$src" && sha256sum build.sh ./*.tar.gz)
built() {
    [ -f "$build/stamp" ] || return 1
    [ "$(cat "$build/stamp")" = "$sums" ] || return 1
    for p in slinktool slclient slarchive ringserver; do
        [ -x "$build/bin/$p" ] || return 1
    done
}
if built; then
    echo "peers: up to date in $build/bin"
    exit 0
fi
# Other archives than the stamp names: nothing of the old build is kept
# (build.sh unpacks an archive only where its folder is missing).
rm -rf "$build/src" "$build/bin" "$build/stamp"
JOBS=${JOBS:-2} sh "$src/build.sh" "$build"
printf '%s\n' "$sums" >"$build/stamp"
echo "peers: built in $build/bin"

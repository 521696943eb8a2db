#!/bin/sh
# Makes the Node packages of the seisplotjs test, exactly as the lock file
# names them, available in a folder: NODE_DIR/node_modules links to their
# entry in the npm store that every build tree shares (cmake/npm_store.sh),
# which is installed on first use only.
#   npm_setup.sh SOURCE_DIR NODE_DIR
# The store: $TARVIK_NPM_STORE, by default build/npm at the top of the tree.
set -eu
src=$(cd "$1" && pwd)
dst=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
store=${TARVIK_NPM_STORE:-$top/build/npm}
key=$(sha256sum "$src/package-lock.json" | cut -c1-16)
entry=$store/seisplotjs-$key
sh "$top/cmake/npm_store.sh" "$entry" "$src"
mkdir -p "$dst"
# An installed tree of an earlier layout is a folder, not a link.
[ -L "$dst/node_modules" ] || rm -rf "$dst/node_modules"
ln -sfn "$entry/node_modules" "$dst/node_modules"
echo "node packages: $entry/node_modules"

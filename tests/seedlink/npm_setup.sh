#!/bin/sh
# Installs the Node packages of the seisplotjs test, exactly as the lock file
# names them, into a folder of the build tree.
#   npm_setup.sh SOURCE_DIR NODE_DIR
set -eu
src=$1
dst=$2
mkdir -p "$dst"
cp "$src/package.json" "$src/package-lock.json" "$dst/"
cd "$dst"
# Skips the download when the installed tree matches the lock file.
if [ -f node_modules/.package-lock.json ] && cmp -s package-lock.json node_modules/.lock-copy 2>/dev/null; then
    echo "node packages: up to date"
    exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json node_modules/.lock-copy
echo "node packages: installed"

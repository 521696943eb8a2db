#!/bin/sh
# The npm packages of one lock file, installed once for every build tree and
# test that wants them: `npm ci` into ENTRY/node_modules, unless an earlier
# run left it complete there. Build trees configured side by side may ask at
# the same moment: the first installs (into a scratch folder renamed when
# done, so that no one sees half a tree), the others wait on a lock and then
# find it there.
#   npm_store.sh ENTRY PACKAGE_DIR [NPM_CI_OPTION...]
# PACKAGE_DIR holds package.json and package-lock.json; ENTRY is named by
# the caller after the lock file and the options, so that a new lock file
# gets an entry of its own.
set -eu
entry=$1
pkg=$2
shift 2
mkdir -p "$(dirname "$entry")"
exec 9>"$entry.lock"
flock 9
if [ -f "$entry/complete" ] && cmp -s "$pkg/package-lock.json" "$entry/package-lock.json"; then
    exit 0
fi
rm -rf "$entry" "$entry.part"
mkdir -p "$entry.part"
cp "$pkg/package.json" "$pkg/package-lock.json" "$entry.part/"
(
    cd "$entry.part"
    npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false \
        npm ci --no-audit --no-fund --loglevel=error "$@"
)
touch "$entry.part/complete"
mv "$entry.part" "$entry"
echo "npm packages of $pkg/package-lock.json installed in $entry"

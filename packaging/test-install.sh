#!/bin/sh
# Installs the build tree into a scratch DESTDIR with a prefix of its own and
# lists every file: each must lie under DESTDIR and the prefix (or under an
# absolute directory the build was configured with), each install component
# must hold its own files and no other, the units must start the programs
# from the prefix, and a second install keeps an edited configuration.
# Usage: test-install.sh CMAKE BUILD-DIR SCRATCH-DIR SBINDIR BINDIR SYSCONFDIR MANDIR DATAROOTDIR UNITDIR DEB-RELEASE
#   (the directories as the build is configured: relative to the prefix, or
#   absolute; DEB-RELEASE: the Debian release the packages are for, whose
#   lintian overrides go with them up to Debian 12)
set -eu
cmake=$1
build=$2
scratch=$3
prefix=/opt/tarvik-test

# where a configured directory lands under DESTDIR, as find lists it
at() {
    case $1 in
    /*) echo ".$1" ;;
    *) echo ".$prefix/$1" ;;
    esac
}
sbin=$(at "$4")
bin=$(at "$5")
etc=$(at "$6")
man=$(at "$7")
share=$(at "$8")
units=$(at "$9")
release=${10}
overrides() { # overrides PACKAGE: its lintian overrides, in packages for Debian 12 and older
    if [ "$release" -lt 13 ]; then echo "$share/lintian/overrides/$1"; fi
}

rm -rf "$scratch"
mkdir -p "$scratch"
fail=0
check() { # check WHAT COMMAND...
    what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}
same() { # same EXPECTED ACTUAL: two sorted lists
    diff -u "$1" "$2" >"$scratch/diff" || { sed 's/^/    /' "$scratch/diff"; return 1; }
}
inst() { # inst NAME [cmake --install options]: into $scratch/NAME, listed in NAME.list
    name=$1
    shift
    DESTDIR=$scratch/$name "$cmake" --install "$build" --prefix "$prefix" "$@" >"$scratch/$name.log" 2>&1 ||
        { cat "$scratch/$name.log"; return 1; }
    mkdir -p "$scratch/$name"
    (cd "$scratch/$name" && find . ! -type d | sort) >"$scratch/$name.list"
}

inst all
inst daemon --component daemon
inst tools --component tools
inst seedlink --component seedlink
inst unspecified --component Unspecified
echo "installed with DESTDIR=$scratch/all --prefix $prefix:"
sed 's/^/    /' "$scratch/all.list"

sort >"$scratch/want-daemon" <<LIST
$sbin/tarvik
$etc/tarvik.conf
$units/tarvik.service
$units/tarvik-prune.service
$units/tarvik-prune.timer
$man/man8/tarvik.8.gz
$share/doc/tarvik/changelog.gz
$share/doc/tarvik/copyright
$(overrides tarvik)
LIST
sed -i '/^$/d' "$scratch/want-daemon"
if [ -x "$build/tools/tarvik-data" ]; then
    sort >"$scratch/want-tools" <<LIST
$bin/tarvik-data
$man/man1/tarvik-data.1.gz
$share/doc/tarvik-tools/changelog.gz
$share/doc/tarvik-tools/copyright
LIST
else
    echo "(no data tools in this build: the tools component is empty)"
    : >"$scratch/want-tools"
fi

if [ -x "$build/seedlink/tarvik-seedlink" ]; then
    # With the live view built in, the licences of the npm packages in its
    # script go with it.
    {
        cat <<LIST
$bin/tarvik-seedlink
$etc/tarvik-seedlink.conf
$units/tarvik-seedlink.service
$man/man8/tarvik-seedlink.8.gz
$share/doc/tarvik-seedlink/changelog.gz
$share/doc/tarvik-seedlink/copyright
LIST
        overrides tarvik-seedlink
        if [ -f "$build/web/dist/third-party.txt" ]; then
            echo "$share/doc/tarvik-seedlink/third-party.txt"
        fi
    } | sort >"$scratch/want-seedlink"
else
    echo "(no SeedLink server in this build: the seedlink component is empty)"
    : >"$scratch/want-seedlink"
fi

check "nothing outside DESTDIR and the prefix" \
    sh -c "! grep -v '^\\.$prefix/' '$scratch/all.list' | grep -v -e '^$etc/' -e '^$units/'"
check "the daemon's component: the daemon, its units, configuration, manual and documents" \
    same "$scratch/want-daemon" "$scratch/daemon.list"
check "the tools' component: tarvik-data, its manual and documents, nothing that starts" \
    same "$scratch/want-tools" "$scratch/tools.list"
check "the SeedLink server's component: the server, its configuration, unit, manual and documents" \
    same "$scratch/want-seedlink" "$scratch/seedlink.list"
check "no file outside a component" same /dev/null "$scratch/unspecified.list"
sort -m "$scratch/daemon.list" "$scratch/tools.list" "$scratch/seedlink.list" | uniq -d >"$scratch/twice"
check "no file in two components" same /dev/null "$scratch/twice"
sort -m "$scratch/daemon.list" "$scratch/tools.list" "$scratch/seedlink.list" >"$scratch/parts"
check "the whole install is its components together" same "$scratch/parts" "$scratch/all.list"

unit() { grep -x "$2" "$scratch/all/$units/$1" >/dev/null; }
check "tarvik.service starts the daemon from the prefix" \
    unit tarvik.service "ExecStart=${sbin#.}/tarvik"
check "tarvik-prune.service starts tarvik-data from the prefix" \
    unit tarvik-prune.service \
    "ExecStart=${bin#.}/tarvik-data prune \$TARVIK_PRUNE_OPTIONS /home/data"
if [ -s "$scratch/want-seedlink" ]; then
    check "tarvik-seedlink.service starts the server from the prefix" \
        sh -c "grep '^ExecStart=' '$scratch/all/$units/tarvik-seedlink.service' | grep -q '^ExecStart=${bin#.}/tarvik-seedlink '"
fi
check "no template name left in a unit" \
    sh -c "! grep -n '@[A-Z_]*@' '$scratch/all/$units/'*"

# Another prefix: its units start the programs of that prefix, not those of
# the first install.
DESTDIR=$scratch/other "$cmake" --install "$build" --prefix /opt/other >"$scratch/other.log" 2>&1 ||
    { cat "$scratch/other.log"; fail=1; }
other=$(echo "$units" | sed "s|^\.$prefix/|./opt/other/|")
check "a second prefix: its tarvik.service starts its own daemon" \
    grep -qx "ExecStart=$(echo "${sbin#.}" | sed "s|^$prefix/|/opt/other/|")/tarvik" \
    "$scratch/other/$other/tarvik.service"

# An edited configuration survives the next install.
echo "freq = 10" >"$scratch/all/$etc/tarvik.conf"
inst all
check "a second install keeps the edited configuration" \
    sh -c "[ \"\$(cat '$scratch/all/$etc/tarvik.conf')\" = 'freq = 10' ]"

if [ "$fail" -eq 0 ]; then rm -rf "$scratch"; fi
exit "$fail"

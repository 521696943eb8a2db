#!/bin/sh
# Installs the build tree into a scratch DESTDIR with a prefix of its own and
# lists every file: each must lie under DESTDIR and the prefix (or under an
# absolute directory the build was configured with), each install component
# must hold its own files and no other, the units must start the programs
# from the prefix, and a second install keeps an edited configuration.
# Usage: test-install.sh CMAKE BUILD-DIR SCRATCH-DIR SBINDIR BINDIR SYSCONFDIR MANDIR DATAROOTDIR UNITDIR
#   (the directories as the build is configured: relative to the prefix, or absolute)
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
$share/lintian/overrides/tarvik
LIST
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

check "nothing outside DESTDIR and the prefix" \
    sh -c "! grep -v '^\\.$prefix/' '$scratch/all.list' | grep -v -e '^$etc/' -e '^$units/'"
check "the daemon's component: the daemon, its units, configuration, manual and documents" \
    same "$scratch/want-daemon" "$scratch/daemon.list"
check "the tools' component: tarvik-data, its manual and documents, nothing that starts" \
    same "$scratch/want-tools" "$scratch/tools.list"
check "no file outside a component" same /dev/null "$scratch/unspecified.list"
# Whatever else the whole install holds belongs to another component
# (tarvik-seedlink's): nothing of the daemon's or the tools' twice.
sort -m "$scratch/daemon.list" "$scratch/tools.list" | uniq -d >"$scratch/both"
check "no file in both components" same /dev/null "$scratch/both"
comm -23 "$scratch/all.list" "$scratch/daemon.list" | comm -23 - "$scratch/tools.list" >"$scratch/rest"
if [ -s "$scratch/rest" ]; then
    echo "files of further components:"
    sed 's/^/    /' "$scratch/rest"
fi

unit() { grep -x "$2" "$scratch/all/$units/$1" >/dev/null; }
check "tarvik.service starts the daemon from the prefix" \
    unit tarvik.service "ExecStart=${sbin#.}/tarvik"
check "tarvik-prune.service starts tarvik-data from the prefix" \
    unit tarvik-prune.service \
    "ExecStart=${bin#.}/tarvik-data prune \$TARVIK_PRUNE_OPTIONS /home/data"
check "no template name left in a unit" \
    sh -c "! grep -n '@[A-Z_]*@' '$scratch/all/$units/'*"

# An edited configuration survives the next install.
echo "freq = 10" >"$scratch/all/$etc/tarvik.conf"
inst all
check "a second install keeps the edited configuration" \
    sh -c "[ \"\$(cat '$scratch/all/$etc/tarvik.conf')\" = 'freq = 10' ]"

if [ "$fail" -eq 0 ]; then rm -rf "$scratch"; fi
exit "$fail"
